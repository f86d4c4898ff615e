// The act loop through the plug-in's table entry, against the loopback Messages API scripted
// step by step, on a host call that notes every page operation and pause: each run's terminal
// result, what reached the page, and the records it wrote to the shadow log.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "page_call.hpp"
#include "peers/anthropic_peer.hpp"
#include "plugins/vision/act.hpp"
#include "plugins/vision/default_client.hpp"

// Entry to the plug-in's function table. `run` goes through it as a host would, while the context
// and cancel tests call `act_loop` directly because they need to keep their own arguments or their
// own handle on a running call.
extern "C" const zv::plugin::VisionApi* zv_vision_api();

namespace zv::vision {
namespace {

using test::Outcome;
using test::PageCall;
using testkit::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace anthropic = peers::anthropic;

// Fills the four fields shared by the scripted steps. The default confidence of 0.9 gets past the
// loop's threshold; the cases with 0.45 for a click and 0.40 for a success claim show what is
// turned away. Called bare for "key", "scroll" or "wait", it leaves the action's own value out,
// which some tests rely on.
Record proposal(const std::string& action, double confidence = 0.9, const std::string& reason = "r") {
  return {{"action", action}, {"reason", reason}, {"confidence", confidence}, {"next_expected_state", "next"}};
}
// The ratios are fractions of the page. The fake page works as 1000 by 500, so click(0.2, 0.26)
// must arrive as "click 200,130" and click(0.5, 0.5) as "click 500,250".
Record click(double x, double y, double confidence = 0.9, const std::string& reason = "press it") {
  Record p = proposal("click", confidence, reason);
  p["x_ratio"] = x;
  p["y_ratio"] = y;
  return p;
}
// Sets an explicit length; a plain proposal("wait") carries none and so takes the loop's default
// pause instead.
Record wait_ms(long long ms) {
  Record p = proposal("wait");
  p["duration_ms"] = ms;
  return p;
}
// Wraps a step as the tool call the client looks for; a reply without this tool call is read as a
// failure to answer.
peers::Reply say(const Record& input) { return anthropic::tool_use("propose_action", input); }

// The final record takes its "phase" and its "agent" from here, the latter from "platform". There
// is no last_action, so the first request of a run must not show one.
Record flow() {
  return {{"workflow_name", "unblock"}, {"phase", 1}, {"platform", "chatgpt"}, {"current_step", "press"}};
}

// Fixture for one scripted peer, one shadow log and one loaded host per test. Several runs can
// share them within a test, so counts and records are compared with a reading taken before each
// run.
class ActLoop : public ::testing::Test {
 protected:
  // Runs after the members are built, so the base URL and the shadow log path are already in the
  // environment when the plug-in loads. The key answer is set before the load as well.
  void SetUp() override {
    host.answer(test::kKey);
    host.load();
  }
  // What one run left behind. `err` is null when the loop completed with a result, `result`
  // carries just the action and reason, and `records` holds the log lines of this run alone.
  struct Ran {
    ActionResult result;
    std::exception_ptr err;
    std::shared_ptr<PageCall> call;
    std::vector<Record> records;
  };
  // Queues the replies, builds default arguments, applies the two hooks and then starts the loop.
  // Both hooks run before the start, so `tweak` can override any argument and `page` can make the
  // fake page fail from its first operation.
  Ran run(std::vector<Record> script, std::function<void(plugin::ActArgs&)> tweak = nullptr,
          std::function<void(PageCall&)> page = nullptr) {
    // A string in the script becomes a prose reply, anything else a tool call. The peer hands
    // replies out in the order pushed, so entry i answers step i + 1.
    for (auto& s : script) peer.push(s.is_string() ? anthropic::text(s.get<std::string>()) : say(s));
    plugin::ActArgs args;
    args.flow_context = flow();
    args.hotspot_id = "poll-fix";
    args.run_id = "run-7";
    args.max_steps = ACT_MAX_STEPS_DEFAULT;
    if (tweak) tweak(args);
    auto call = std::make_shared<PageCall>();
    if (page) page(*call);
    // The log grows across the runs of a test. If earlier runs wrote two lines, `before` is 2 and
    // the slice returned below starts at index 2.
    const size_t before = test::shadow_lines(log_file).size();
    // Through the plug-in's table, as the host calls it.
    Outcome<plugin::ActResult> out;
    // The arguments are moved away here, so a test that wants to look at them afterwards has to
    // call the loop itself. The call is shared and stays readable.
    zv_vision_api()->act_loop(call, std::move(args), out.done());
    out.wait(std::chrono::seconds(30));
    auto all = test::shadow_lines(log_file);
    ActionResult result;
    result.action = out.value().action;
    result.reason = out.value().reason;
    return {result, out.err(), call, std::vector<Record>(all.begin() + static_cast<long>(before), all.end())};
  }

  // Member order matters: the peer must exist before its URL goes into the environment, and the
  // directory before the log path made from it. Destruction runs in reverse, so the variables are
  // restored before the peer and the directory go.
  peers::AnthropicPeer peer;
  ScopedEnv base{"ANTHROPIC_BASE_URL", peer.url()};
  testkit::TempDir dir;
  std::filesystem::path log_file = dir.path() / "shadow.jsonl";
  ScopedEnv shadow{"VX_VISION_SHADOW_LOG", log_file.string()};
  test::TestHost host;
  test::LogLines lines;
};

// The cases share one default client and thus one call budget. Their scripts add up to 31
// requests, under the budget of 50; adding many more steps here would make later cases end with a
// spent budget instead of their own reason.
TEST_F(ActLoop, ScriptedRuns) {
  // The dash takes three bytes in UTF-8, so substr(0, 4) keeps the leading space and the dash but
  // drops the trailing space. The texts appended to it begin with their own space.
  const std::string dash = " \u2014 ";
  struct Case {
    const char* name;
    std::vector<Record> script;
    std::function<void(plugin::ActArgs&)> tweak;
    std::function<void(PageCall&)> page;
    std::string action;
    std::string reason;
    // Page operations in order. Waits leave no entry, and neither does a step refused before
    // execution: the third identical click is proposed and logged but absent here.
    std::vector<std::string> ops;
    // Step records expected before the final one. A step gets its record once the model has
    // answered, so a hanging or failing screenshot gives 0, while an action that fails on the page
    // still gives 1.
    int step_records;
    std::string outcome;
    Record final_vision;  // null: the synthesized result's action record
  } cases[] = {
      {"success at step 1", {proposal("declare_success", 0.9, "Pressed")}, nullptr, nullptr,
       "declare_success", "Pressed", {}, 1, "success", {{"terminal", "declare_success"}}},
      {"the model's failure", {proposal("declare_failure", 0.3, "no button")}, nullptr, nullptr,
       "declare_failure", "no button", {}, 1, "failure", {{"terminal", "declare_failure"}}},
      {"the model's escalation, low confidence and all", {proposal("escalate_to_cua", 0.2, "captcha")}, nullptr,
       nullptr, "escalate_to_cua", "captcha", {}, 1, "escalate", {{"terminal", "escalate_to_cua"}}},
      {"a low-confidence success claim", {proposal("declare_success", 0.4, "probably pressed")}, nullptr, nullptr,
       "escalate_to_cua", "low-confidence success claim (0.40)" + dash.substr(0, 4) + " not trusted: probably pressed",
       {}, 1, "escalate", nullptr},
      {"a low-confidence action", {click(0.2, 0.26, 0.45, "maybe here")}, nullptr, nullptr, "escalate_to_cua",
       "low-confidence click proposal (0.45)" + dash.substr(0, 4) + " not acted on: maybe here", {}, 1, "escalate",
       nullptr},
      {"a click on a read-only hotspot", {click(0.2, 0.26)}, [](plugin::ActArgs& a) { a.read_only = true; }, nullptr,
       "escalate_to_cua", "read-only hotspot" + dash + "vision proposed click; deferring to CUA", {}, 1, "escalate",
       nullptr},
      {"a success on a read-only hotspot", {proposal("declare_success", 0.95, "it reads done")},
       [](plugin::ActArgs& a) { a.read_only = true; }, nullptr, "declare_success", "it reads done", {}, 1, "success",
       {{"terminal", "declare_success"}}},
      {"three identical clicks: two executed", {click(0.2, 0.26), click(0.2, 0.26), click(0.2, 0.26)}, nullptr,
       nullptr, "escalate_to_cua", "repeated identical click 3x with no progress",
       {"click 200,130", "click 200,130"}, 3, "escalate", nullptr},
      {"A-B-A is no repeat",
       {click(0.2, 0.26), click(0.5, 0.5), click(0.2, 0.26), proposal("declare_success", 0.9, "ok")}, nullptr,
       nullptr, "declare_success", "ok", {"click 200,130", "click 500,250", "click 200,130"}, 4, "success",
       {{"terminal", "declare_success"}}},
      {"0.421 and 0.424 round alike", {click(0.421, 0.5), click(0.424, 0.5), click(0.421, 0.5)}, nullptr, nullptr,
       "escalate_to_cua", "repeated identical click 3x with no progress", {"click 421,250", "click 424,250"}, 3,
       "escalate", nullptr},
      {"0.424 and 0.426 do not",
       {click(0.424, 0.5), click(0.426, 0.5), click(0.424, 0.5), proposal("declare_success", 0.9, "ok")}, nullptr,
       nullptr, "declare_success", "ok", {"click 424,250", "click 426,250", "click 424,250"}, 4, "success",
       {{"terminal", "declare_success"}}},
      {"three waits of different lengths", {wait_ms(100), wait_ms(200), wait_ms(300)}, nullptr, nullptr,
       "escalate_to_cua", "repeated identical wait 3x with no progress", {}, 3, "escalate", nullptr},
      {"the probe says stop before step 3", {click(0.2, 0.26), click(0.5, 0.5)},
       [](plugin::ActArgs& a) {
         // The counter sits behind a shared pointer so that copies of the probe count together.
         // The probe is asked once ahead of each step: calls 1 and 2 return false, call 3 returns
         // true, and the loop stops after two requests.
         auto n = std::make_shared<int>(0);
         a.should_abort = [n] { return ++*n == 3; };
       },
       nullptr, "escalate_to_cua", "aborted by caller before step 3", {"click 200,130", "click 500,250"}, 2,
       "escalate", nullptr},
      {"a probe that raises counts as false", {proposal("declare_success", 0.9, "fine")},
       [](plugin::ActArgs& a) { a.should_abort = []() -> bool { throw std::runtime_error("probe broke"); }; },
       nullptr, "declare_success", "fine", {}, 1, "success", {{"terminal", "declare_success"}}},
      {"a screenshot that hangs past the step's bound", {}, nullptr, [](PageCall& p) { p.screenshot_hangs = true; },
       "escalate_to_cua", "act step 1 timed out (screenshot hung?)", {}, 0, "escalate", nullptr},
      {"a failing screenshot", {}, nullptr, [](PageCall& p) { p.screenshot_error = "Target closed"; },
       "escalate_to_cua", "act step 1 error: RuntimeError: Target closed", {}, 0, "escalate", nullptr},
      {"a failing action", {click(0.2, 0.26)}, nullptr, [](PageCall& p) { p.input_error = "page closed"; },
       "escalate_to_cua", "execute_action(click) failed at step 1: RuntimeError: page closed", {"click 200,130"}, 1,
       "escalate", nullptr},
      {"an action missing its value", {proposal("key")}, nullptr, nullptr, "escalate_to_cua",
       "execute_action(key) failed at step 1: ValueError: key action requires key", {}, 1, "escalate", nullptr},
      {"max_steps 0", {}, [](plugin::ActArgs& a) { a.max_steps = 0; }, nullptr, "escalate_to_cua",
       "step cap (0) reached without a terminal action", {}, 0, "escalate", nullptr},
      {"the step cap", {click(0.2, 0.26), click(0.5, 0.5)}, [](plugin::ActArgs& a) { a.max_steps = 2; }, nullptr,
       "escalate_to_cua", "step cap (2) reached without a terminal action", {"click 200,130", "click 500,250"}, 2,
       "escalate", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer counts over the whole test, so the check below uses the difference.
    const size_t requests = peer.request_count();
    Ran r = run(c.script, c.tweak, c.page);
    ASSERT_FALSE(r.err) << error_text(r.err);
    EXPECT_EQ(r.result.action, c.action);
    EXPECT_EQ(r.result.reason, c.reason);
    EXPECT_EQ(r.call->ops, c.ops);
    // Holds both ways: no request beyond the script, and no reply left queued that the next case
    // would receive by mistake.
    EXPECT_EQ(peer.request_count() - requests, c.script.size());
    // The extra one is the final record, written even when no step ran, as with max_steps 0. This
    // must be an ASSERT since the loop below indexes into the records.
    ASSERT_EQ(r.records.size(), static_cast<size_t>(c.step_records) + 1);
    for (int i = 0; i < c.step_records; ++i) {
      const Record& s = r.records[static_cast<size_t>(i)];
      EXPECT_EQ(s["source"], "act");
      EXPECT_EQ(s["step"], i + 1);
      EXPECT_FALSE(s.contains("final"));
      // The step record keeps what the model proposed, even where the loop turned it into an
      // escalation: a refused click is still logged as "click".
      EXPECT_EQ(s["vision"]["action"], c.script[static_cast<size_t>(i)]["action"]);
    }
    const Record& f = r.records.back();
    std::vector<std::string> keys;
    for (auto& [k, v] : f.items()) keys.push_back(k);
    // The order of the keys is checked too, so inserting or moving a field in the final record
    // breaks this line.
    EXPECT_THAT(keys, ElementsAre("ts", "run_id", "hotspot_id", "phase", "agent", "source", "step", "max_steps",
                                  "vision", "final", "outcome", "steps_used"));
    EXPECT_EQ(f["run_id"], "run-7");
    EXPECT_EQ(f["hotspot_id"], "poll-fix");
    EXPECT_EQ(f["phase"], 1);
    EXPECT_EQ(f["agent"], "chatgpt");
    EXPECT_EQ(f["outcome"], c.outcome);
    EXPECT_EQ(f["step"], f["steps_used"]);
    // When the model ended the run, the final record just names its terminal action. When the loop
    // ended it, the record holds a result the loop made itself, marked with "act_loop" as its
    // model and carrying the same reason the caller got.
    if (c.final_vision.is_null()) {
      EXPECT_EQ(f["vision"]["model"], "act_loop");
      EXPECT_EQ(f["vision"]["reason"], c.reason);
    } else {
      EXPECT_EQ(f["vision"], c.final_vision);
    }
  }
}

TEST_F(ActLoop, PausesAndTheWaitCap) {
  Ran r = run({wait_ms(30000), click(0.2, 0.26), proposal("scroll"), proposal("wait"),
               proposal("declare_success", 0.9, "ok")});
  EXPECT_EQ(r.result.action, "declare_success");
  // 30000 ms waited as 10 s; a click settles 1 s, a scroll half of it; a wait of no length
  // waits 0.5 s and settles no further.
  EXPECT_EQ(r.call->slept(10.0), 1u);
  EXPECT_EQ(r.call->slept(1.0), 1u);
  // One of the two comes from the scroll's settling and the other from the wait without a length;
  // a settle pause after that wait would change the counts.
  EXPECT_EQ(r.call->slept(0.5), 2u);
  EXPECT_EQ(r.call->ops, (std::vector<std::string>{"click 200,130", "wheel 0,250"}));
}

// Checks the trail of earlier steps and the mission brief in the text sent to the model. The
// scroll's reason has 130 characters so that the cut to 120 shows.
TEST_F(ActLoop, BreadcrumbsAndTheMissionText) {
  Record key = proposal("key", 0.9, "submit it");
  key["key"] = "Enter";
  Record scroll = proposal("scroll", 0.9, std::string(130, 'w'));
  Ran r = run({click(0.42, 0.17, 0.9, "the Share button"), click(0.5, 0.5), key, scroll,
               proposal("declare_success", 0.9, "ok")},
              [](plugin::ActArgs& a) { a.mission_prompt = "Press the button."; });
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 5u);
  // Content item 0 is the screenshot and item 1 the text. Request i belongs to step i + 1, so
  // message(4) is what step 5 saw.
  auto message = [&](size_t i) { return reqs[i].json["messages"][0]["content"][1]["text"].get<std::string>(); };
  // The trail keeps the last three steps: at step 5 it starts with step 2, and step 1 has dropped
  // out. Ratios are printed with two decimals, and the newline right after the 120 letters shows
  // that nothing marks the cut.
  EXPECT_THAT(message(4), HasSubstr("last_action: step 2/8: click(0.50,0.50) \u2014 press it | step 3/8: key \u2014 "
                                    "submit it | step 4/8: scroll \u2014 " + std::string(120, 'w') + "\n"));
  EXPECT_THAT(message(1), HasSubstr("last_action: step 1/8: click(0.42,0.17) \u2014 the Share button\n"));
  EXPECT_THAT(message(0), Not(HasSubstr("last_action:"))) << "the caller's context had none";
  EXPECT_THAT(message(0), HasSubstr("# Task\nMULTI-STEP MISSION \u2014 you are driving this mission ONE action per "
                                    "response"));
  EXPECT_THAT(message(0), HasSubstr("--- MISSION BRIEF ---\nPress the button.\n--- END BRIEF ---\nIf the mission "
                                    "cannot proceed from what you can see (wrong page, target absent, "
                                    "captcha/human-verification), respond escalate_to_cua."));
  EXPECT_EQ(r.result.action, "declare_success");

  run({proposal("declare_success", 0.9, "ok")});
  EXPECT_THAT(peer.last_request().body, Not(HasSubstr("MISSION")));
  // An empty brief counts as no brief, the same as leaving it unset.
  run({proposal("declare_success", 0.9, "ok")}, [](plugin::ActArgs& a) { a.mission_prompt = ""; });
  EXPECT_THAT(peer.last_request().body, Not(HasSubstr("MISSION")));
}

// The loop updates last_action between steps, which must happen in its own copy. Two steps are
// scripted so that at least one such update takes place before the comparison.
TEST_F(ActLoop, TheCallersContextStaysAsItWas) {
  Record mine = flow();
  mine["last_action"] = "from before";
  plugin::ActArgs args;
  args.flow_context = mine;
  args.hotspot_id = "7c";
  args.max_steps = 3;
  peer.push(say(click(0.2, 0.26)));
  peer.push(say(proposal("declare_success", 0.9, "ok")));
  auto call = std::make_shared<PageCall>();
  Outcome<ActionResult> out;
  act_loop(call, args, out.done());
  out.wait();
  EXPECT_EQ(args.flow_context, mine);
  EXPECT_THAT(peer.requests()[0].body, HasSubstr("from before")) << "step 1 sees the caller's last_action";
}

TEST_F(ActLoop, ASpentBudgetAndNoClient) {
  Outcome<std::shared_ptr<VisionClient>> built;
  default_client(std::make_shared<PageCall>(), built.done());
  auto client = built.wait();
  ASSERT_TRUE(client);
  // The client obtained here is the one the loop will use, so raising its counter to the limit
  // makes the very first step hit the budget. The loop turns that error into an escalation and
  // still writes its final record.
  client->metrics.call_count = DEFAULT_CALL_BUDGET;
  Ran r = run({});
  EXPECT_EQ(r.result.reason, "vision budget exhausted: Vision call budget 50 exceeded \u2014 escalate to CUA");
  EXPECT_EQ(r.records.size(), 1u);

  // No client can be built: the set-up's error, and no record.
  _forget_default_client();
  // The host's answer and the environment variable are both removed, since either could supply a
  // key. Forgetting the cached client comes first, or the loop would go on using the one already
  // built.
  host.answer(std::nullopt);
  ScopedEnv no_env("ANTHROPIC_API_KEY", std::nullopt);
  Ran none = run({});
  ASSERT_TRUE(none.err);
  EXPECT_EQ(error_text(none.err), kNoKeyText);
  EXPECT_TRUE(none.records.empty());
  // The client is obtained before the first capture, so a failed set-up never touches the page.
  EXPECT_EQ(none.call->screenshots, 0);
}

// Cancels between two steps. With three steps allowed and one reply queued, the loop is still in
// its pause after the click when the cancel comes.
TEST_F(ActLoop, ACancelledLoopWritesNoFinalRecord) {
  peer.push(say(click(0.2, 0.26)));
  plugin::ActArgs args;
  args.flow_context = flow();
  args.hotspot_id = "7c";
  args.max_steps = 3;
  auto call = std::make_shared<PageCall>();
  call->scale = 1.0;  // the settle pause after the click lasts
  Outcome<ActionResult> out;
  act_loop(call, args, out.done());
  // The click on the page is the sign that step 1 has been answered and its record written;
  // cancelling earlier would test a different point.
  ASSERT_TRUE(test::pump_until([&] { return !call->ops.empty(); }));
  call->cancel();
  out.wait();
  EXPECT_TRUE(out.err());
  auto recs = test::shadow_lines(log_file);
  // The one line is the step record of the click. A cancelled run ends with an error, not a
  // result, so there is no outcome to log.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(recs[0].contains("final"));
}

}  // namespace
}  // namespace zv::vision
