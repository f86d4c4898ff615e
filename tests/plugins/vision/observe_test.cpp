// The two observers (beside computer use on the miss path, and after a page step that worked)
// and the fallback wrapper, against the loopback Messages API on a host call of the test's.
#include <gmock/gmock.h>

#include <filesystem>

#include "page_call.hpp"
#include "peers/anthropic_peer.hpp"
#include "plugins/vision/default_client.hpp"
#include "plugins/vision/fallback.hpp"
#include "plugins/vision/observe.hpp"

namespace zv::vision {
namespace {

using test::Outcome;
using test::PageCall;
using testkit::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::StartsWith;
namespace anthropic = peers::anthropic;
using namespace std::chrono_literals;

Record proposal(const std::string& action, double confidence = 0.9, const std::string& reason = "r") {
  return {{"action", action}, {"reason", reason}, {"confidence", confidence}, {"next_expected_state", "next"}};
}
Record click(double x, double y, double confidence = 0.9) {
  Record p = proposal("click", confidence, "the button");
  p["x_ratio"] = x;
  p["y_ratio"] = y;
  return p;
}
peers::Reply say(const Record& input) { return anthropic::tool_use("propose_action", input); }
Record flow() { return {{"workflow_name", "unblock"}, {"phase", 1}, {"platform", "chatgpt"}}; }

class Observers : public ::testing::Test {
 protected:
  void SetUp() override {
    host.answer(test::kKey);
    host.load();
  }
  std::vector<Record> records() const { return test::shadow_lines(log_file); }

  struct Shadowed {
    std::exception_ptr err;
    Record value;
    int leg_runs = 0;
  };
  // A shadow observation whose computer-use leg answers `leg_answer` (or raises `leg_error`)
  // after `leg_delay` on the loop's timer.
  Shadowed shadow(std::shared_ptr<PageCall> call, Record leg_answer, std::exception_ptr leg_error = nullptr,
                  Record ctx = flow()) {
    auto runs = std::make_shared<int>(0);
    plugin::ShadowArgs args;
    args.flow_context = std::move(ctx);
    args.hotspot_id = "poll-fix";
    args.run_id = "run-3";
    args.cua_leg = [runs, leg_answer, leg_error](plugin::DoneWith<Record> done) {
      ++*runs;
      asio::post(core::loop(), [done, leg_answer, leg_error] { done(leg_error, leg_error ? Record() : leg_answer); });
    };
    Outcome<Record> out;
    shadow_observe_then_cua(call, std::move(args), out.done());
    out.wait(std::chrono::seconds(30));
    return {out.err(), out.value(), *runs};
  }
  Outcome<Record> observe(std::shared_ptr<PageCall> call, Record truth = Record::object()) {
    plugin::ObserveArgs args;
    args.flow_context = flow();
    args.hotspot_id = "7c";
    args.dom_ground_truth = std::move(truth);
    Outcome<Record> out;
    observe_only(call, std::move(args), out.done());
    out.wait(std::chrono::seconds(30));
    return out;
  }

  peers::AnthropicPeer peer;
  ScopedEnv base{"ANTHROPIC_BASE_URL", peer.url()};
  testkit::TempDir dir;
  std::filesystem::path log_file = dir.path() / "shadow.jsonl";
  ScopedEnv shadow_env{"VX_VISION_SHADOW_LOG", log_file.string()};
  test::TestHost host;
  test::LogLines lines;
};

TEST_F(Observers, TheComputerUseRecordComesBackUnchanged) {
  peer.push(say(click(0.2, 0.26)));
  Record answer = {{"status", "done"}, {"text", std::string(500, 't')}, {"extra", {1, 2}}};
  Shadowed s = shadow(std::make_shared<PageCall>(), answer);
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.value, answer);
  EXPECT_EQ(s.leg_runs, 1);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : recs[0].items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("ts", "run_id", "hotspot_id", "phase", "agent", "vision", "cua"));
  EXPECT_EQ(recs[0]["vision"]["action"], "click");
  EXPECT_EQ(recs[0]["vision"]["x_ratio"], 0.2);
  EXPECT_EQ(recs[0]["cua"]["text_head"], std::string(200, 't'));
  EXPECT_TRUE(recs[0]["cua"]["latency_ms"].is_number_integer());

  // A record without text, and no record at all.
  peer.push(say(click(0.2, 0.26)));
  peer.push(say(click(0.2, 0.26)));
  shadow(std::make_shared<PageCall>(), Record{{"status", "done"}});
  shadow(std::make_shared<PageCall>(), Record("plain"));
  recs = records();
  EXPECT_EQ(recs[1]["cua"]["text_head"], "");
  EXPECT_EQ(recs[2]["cua"]["text_head"], "");
}

TEST_F(Observers, TheLegsExceptionIsHandedOnAsTheSameObject) {
  peer.push(say(click(0.2, 0.26)));
  auto raised = std::make_exception_ptr(std::runtime_error("computer use broke " + std::string(300, 'x')));
  Shadowed s = shadow(std::make_shared<PageCall>(), Record(), raised);
  EXPECT_EQ(s.err, raised) << "the very exception object";
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["cua"], Record({{"error", "RuntimeError: computer use broke " + std::string(200 - 19, 'x')}}));
  EXPECT_EQ(recs[0]["vision"]["action"], "click");
}

TEST_F(Observers, TheVisionBlocksShapes) {
  struct Case {
    const char* name;
    std::function<void(PageCall&)> page;
    std::optional<peers::Reply> reply;
    std::vector<std::string> keys;
    std::string text_starts;  // of `reason` or `error`
  } cases[] = {
      {"the model's own time-out", nullptr, say(click(0.2, 0.26)).after(3s), {"timeout", "elapsed_ms", "reason"},
       "vision timeout after "},
      {"no tool call", nullptr, anthropic::text("I see a button."), {"error", "elapsed_ms"},
       "model did not return propose_action tool call"},
      {"a transport error, not retried", nullptr, anthropic::error(529), {"error", "elapsed_ms"}, "transport error: "},
      {"a failure the model declared", nullptr, say(proposal("declare_failure", 0.8, "the page is blank")),
       {"action", "reason", "confidence", "next_expected_state", "x_ratio", "y_ratio", "model", "latency_ms",
        "input_tokens", "output_tokens", "low_confidence"},
       ""},
      {"the outer bound", [](PageCall& p) { p.screenshot_hangs = true; }, std::nullopt, {"timeout", "elapsed_ms"}, ""},
      {"a closed page", [](PageCall& p) { p.screenshot_error = "Target closed"; }, std::nullopt,
       {"error", "elapsed_ms"}, "RuntimeError: Target closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) peer.push(*c.reply);
    const size_t before = peer.request_count();
    auto call = std::make_shared<PageCall>();
    if (c.page) c.page(*call);
    auto out = observe(call, Record{{"true_x_ratio", 0.2}, {"label", "Press"}});
    ASSERT_FALSE(out.err()) << out.error();
    const Record& rec = out.value();
    EXPECT_EQ(rec["source"], "dom_success");
    EXPECT_EQ(rec["dom_ground_truth"], Record({{"true_x_ratio", 0.2}, {"label", "Press"}}));
    std::vector<std::string> keys;
    for (auto& [k, v] : rec["vision"].items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    if (rec["vision"].contains("elapsed_ms")) {
      EXPECT_TRUE(rec["vision"]["elapsed_ms"].is_number_integer());
    }
    const Record& v = rec["vision"];
    std::string text = v.contains("reason") ? v["reason"].get<std::string>()
                       : v.contains("error") ? v["error"].get<std::string>() : "";
    EXPECT_THAT(text, StartsWith(c.text_starts));
    EXPECT_EQ(peer.request_count() - before, c.reply ? 1u : 0u) << "one attempt, no retry";
    EXPECT_EQ(records().back(), rec) << "the record returned is the one written";
  }
}

TEST_F(Observers, ASpentBudgetNoGroundTruthAndNoClient) {
  Outcome<std::shared_ptr<VisionClient>> built;
  default_client(std::make_shared<PageCall>(), built.done());
  built.wait()->metrics.call_count = DEFAULT_CALL_BUDGET;
  auto out = observe(std::make_shared<PageCall>(), Record());
  ASSERT_FALSE(out.err());
  EXPECT_THAT(out.value()["vision"]["error"].get<std::string>(), StartsWith("BudgetExceeded: Vision call budget 50"));
  EXPECT_EQ(out.value()["dom_ground_truth"], Record::object());
  EXPECT_EQ(out.value()["agent"], "chatgpt");

  // No client can be built: nothing runs, computer use included.
  _forget_default_client();
  host.answer(std::nullopt);
  ScopedEnv no_env("ANTHROPIC_API_KEY", std::nullopt);
  const size_t before = records().size();
  Shadowed s = shadow(std::make_shared<PageCall>(), Record{{"status", "done"}});
  EXPECT_TRUE(s.err);
  EXPECT_EQ(s.leg_runs, 0);
  auto none = observe(std::make_shared<PageCall>());
  EXPECT_TRUE(none.err());
  EXPECT_EQ(records().size(), before);
}

TEST_F(Observers, AContextWithoutPhaseOrPlatform) {
  peer.push(say(click(0.2, 0.26)));
  shadow(std::make_shared<PageCall>(), Record{{"text", "x"}}, nullptr, Record::object());
  auto rec = records().back();
  EXPECT_TRUE(rec["phase"].is_null());
  EXPECT_TRUE(rec["agent"].is_null());
}

// --- the fallback wrapper ---------------------------------------------------------------------

class Fallback : public Observers {
 protected:
  struct Ran {
    std::exception_ptr err;
    FallbackResult result;
    int primary_runs = 0;
    int cua_runs = 0;
    Record cua_ctx;
    std::string cua_reason;
    std::shared_ptr<PageCall> call;
  };
  // The operation fails `fails` times (with `error`), then answers {"ok": n}.
  Ran run(int fails, bool with_cua, std::string error = "selector not found") {
    auto ran = std::make_shared<Ran>();
    ran->call = std::make_shared<PageCall>();
    PrimaryFn primary = [ran, fails, error](plugin::DoneWith<Record> done) {
      const int n = ++ran->primary_runs;
      if (n <= fails) return done(std::make_exception_ptr(std::runtime_error(error)), Record());
      done(nullptr, Record{{"ok", n}});
    };
    CuaFallbackFn cua;
    if (with_cua)
      cua = [ran](Record ctx, std::string reason, plugin::DoneWith<Record> done) {
        ++ran->cua_runs;
        ran->cua_ctx = ctx;
        ran->cua_reason = reason;
        done(nullptr, Record{{"cua", true}});
      };
    Outcome<FallbackResult> out;
    with_vision_fallback(ran->call, primary, mine, cua, nullptr, false, out.done());
    out.wait();
    ran->err = out.err();
    ran->result = out.value();
    return *ran;
  }
  Record mine = {{"workflow_name", "share"}, {"context_hint", "the caller's own"}};
};

TEST_F(Fallback, TheCases) {
  // The operation works: its result, no vision call.
  Ran ok = run(0, true);
  EXPECT_EQ(ok.result.value, Record({{"ok", 1}}));
  EXPECT_EQ(peer.request_count(), 0u);

  // It fails and vision declares success (at any confidence): the vision result.
  peer.push(say(proposal("declare_success", 0.3, "already shared")));
  Ran success = run(1, true);
  ASSERT_TRUE(success.result.vision);
  EXPECT_EQ(success.result.vision->reason, "already shared");
  EXPECT_EQ(success.primary_runs, 1);
  EXPECT_EQ(success.cua_runs, 0);

  // Vision escalates: computer use with the copied context and vision's reason.
  peer.push(say(proposal("escalate_to_cua", 0.9, "captcha")));
  Ran escalated = run(1, true, std::string(250, 'e'));
  EXPECT_EQ(escalated.result.value, Record({{"cua", true}}));
  EXPECT_EQ(escalated.cua_reason, "captcha");
  EXPECT_EQ(escalated.cua_ctx["context_hint"], "playwright failed: RuntimeError: " + std::string(200, 'e'));
  EXPECT_EQ(mine["context_hint"], "the caller's own");

  // Without a computer-use run the operation's first error again.
  peer.push(say(proposal("declare_failure", 0.9, "no")));
  Ran rethrown = run(1, false);
  ASSERT_TRUE(rethrown.err);
  EXPECT_EQ(error_text(rethrown.err), "selector not found");

  // A low-confidence click is an escalation: nothing clicked.
  peer.push(say(click(0.2, 0.26, 0.3)));
  Ran unsure = run(1, true);
  EXPECT_EQ(unsure.cua_runs, 1);
  EXPECT_TRUE(unsure.call->ops.empty());

  // A sure click: one more screenshot, the click, the operation again.
  peer.push(say(click(0.2, 0.26, 0.9)));
  Ran clicked = run(1, true);
  EXPECT_EQ(clicked.result.value, Record({{"ok", 2}}));
  EXPECT_EQ(clicked.call->ops, std::vector<std::string>{"click 200,130"});
  EXPECT_EQ(clicked.call->screenshots, 2);

  // A second failure reaches the caller, computer use or not.
  peer.push(say(click(0.2, 0.26, 0.9)));
  Ran twice = run(2, true, "still missing");
  ASSERT_TRUE(twice.err);
  EXPECT_EQ(error_text(twice.err), "still missing");
  EXPECT_EQ(twice.cua_runs, 0);
}

TEST_F(Fallback, ASpentBudgetReachesTheCaller) {
  Outcome<std::shared_ptr<VisionClient>> built;
  default_client(std::make_shared<PageCall>(), built.done());
  built.wait()->metrics.call_count = DEFAULT_CALL_BUDGET;
  Ran r = run(1, true);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(error_type_name(r.err), "BudgetExceeded");
  EXPECT_EQ(r.cua_runs, 0);
}

TEST_F(Fallback, NoClientMeansTheOperationNeverRuns) {
  _forget_default_client();
  host.answer(std::nullopt);
  ScopedEnv no_env("ANTHROPIC_API_KEY", std::nullopt);
  Ran r = run(0, true);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.primary_runs, 0);
}

}  // namespace
}  // namespace zv::vision
