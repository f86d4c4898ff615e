// The hotspot dispatch and the success-path observer against the stand-in vision plug-in:
// which legs run in each mode, what the plug-in is handed, and what the caller gets back.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "browser/cua/hotspot.hpp"
#include "browser/cua/hotspot_hints.hpp"
#include "control/controls.hpp"
#include "control/tier_escalation.hpp"
#include "tests/core/capture.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "tests/browser/cua/fake_vision.hpp"
#include "tests/browser/cua/real_vision.hpp"
#include "tests/cdp/harness.hpp"

namespace zv::browser {
namespace {

using testkit::FakeVision;
using testkit::RealVision;
using testkit::pump_until;
using testkit::run_on_loop;
using testkit::ScopedEnv;

class LegError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a computer-use leg did: how often it ran and the exception it threw.
struct LegLog {
  int runs = 0;
  std::exception_ptr thrown;
};

Record cua_done(const std::string& text) { return Record{{"status", "done"}, {"text", text}}; }

// The run is counted when the body starts, so a leg that throws counts as well. Merely creating
// the coroutine does not count, because an awaitable runs only once it is awaited.
asio::awaitable<Record> counted_leg(std::shared_ptr<LegLog> log, Record result, bool raise) {
  ++log->runs;
  if (raise) {
    // The pointer is stored before the throw, so the log refers to the very exception object that
    // then travels to the caller.
    log->thrown = std::make_exception_ptr(LegError("computer use broke"));
    std::rethrow_exception(log->thrown);
  }
  co_return result;
}

// Stands in for the check made between a vision leg that did not succeed and the computer-use
// safety net. No answer lets the net run; a record vetoes it and becomes the dispatch's result.
asio::awaitable<std::optional<Record>> probe_answer(std::shared_ptr<int> runs,
                                                    std::optional<Record> answer, bool raise) {
  ++*runs;
  if (raise) throw std::runtime_error("probe blew up");
  co_return answer;
}

// Runs the dispatch without a browser. The script decides what the plug-in does, the leg only
// counts its runs, and standard output goes to a file so that tests can compare the exact log
// lines.
class HotspotTest : public testkit::HomeTest {
 protected:
  void SetUp() override {
    // Controls, escalation records and the hint table are process-wide, so each test begins by
    // putting them into a known state.
    control::_controls.reset();
    control::reset_tier_escalations();
    _init_hotspot_hints();
    out.emplace(home() / "stdout.log");
  }
  void TearDown() override {
    core::_vision.reset();
    control::_controls.reset();
    control::reset_tier_escalations();
    // The text is read while the capture still exists and printed only after it has ended. A
    // passing test stays quiet, and a failing one shows what the dispatch logged.
    auto text = out->text();
    out.reset();
    if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
  }
  std::vector<std::string> lines() const {
    // Trailing empty entries are dropped, so the newline that ends the last message does not count
    // as a line of its own.
    auto l = core::test::log_tails(out->text());
    while (!l.empty() && l.back().empty()) l.pop_back();
    return l;
  }
  HotspotStep step(std::string id = "p2-share", bool raise = false) {
    HotspotStep s;
    s.hotspot_id = std::move(id);
    s.phase = 2;
    s.platform = "chatgpt";
    s.current_step = "share";
    s.context_hint = "report of run 7";
    // The factory keeps the log that is current at this moment. A test that swaps `leg` for a
    // fresh one must do so before it calls step(), or the runs are counted on the old log.
    auto log = leg;
    s.cua_coro_factory = [log, raise] { return counted_leg(log, cua_done("CUA did it"), raise); };
    return s;
  }
  Record dispatch(HotspotStep s) {
    return run_on_loop(_shadow_observed_cua(nullptr, std::move(s)), std::chrono::seconds(30));
  }

  std::shared_ptr<LegLog> leg = std::make_shared<LegLog>();
  std::optional<core::test::StdoutFile> out;
};

TEST_F(HotspotTest, ModesWithoutVisionWorkRunTheLegAloneAndSilently) {
  struct Case {
    const char* name;
    std::optional<Record> script;  // none: no plug-in loaded
    // The number of times the plug-in's mode entry is expected to be called. It is 0 both without
    // a plug-in and when the table lacks that entry, and 1 when the query is answered or throws.
    size_t mode_queries;
  } cases[] = {
      {"no plug-in", std::nullopt, 0},
      {"off", Record{{"mode", "off"}}, 1},
      {"tier3", Record{{"mode", "tier3"}}, 1},
      {"throwing query", Record{{"mode_throws", true}}, 1},
      {"no mode entry", Record{{"mode", "tier2"}, {"missing", {"is_vision_enabled"}}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each row, so that the count of one run below does not include the rows
    // before it.
    leg = std::make_shared<LegLog>();
    std::optional<FakeVision> fake;
    if (c.script) fake.emplace(*c.script);
    // A tracked hotspot with a recorded escalation: a built flow context would read it.
    control::get_tier_escalation("p2_share_extract", "chatgpt")->attempts["cua"] = 2;
    EXPECT_EQ(dispatch(step()), cua_done("CUA did it"));
    EXPECT_EQ(leg->runs, 1);
    EXPECT_TRUE(lines().empty()) << lines().front();
    if (fake) {
      // The vector holds mode_queries copies of that one name. Equality therefore also proves that
      // no act, shadow or other entry was called.
      EXPECT_EQ(fake->fns(), std::vector<std::string>(c.mode_queries, "is_vision_enabled"));
    }
  }
}

// The built plug-in, whose act and observation entries do not exist yet: in every mode the leg
// runs alone, after one line where the mode asks for an entry it lacks.
TEST_F(HotspotTest, TheBuiltPluginWithoutAKeyLeavesEveryModeToTheLeg) {
  const std::string no_key = "VisionClient: no API key. Pass api_key= or set ANTHROPIC_API_KEY.";
  struct Case {
    // No value means that the variable is removed from the environment, which is a different case
    // from a variable set to an empty text.
    std::optional<std::string> tier;
    std::vector<std::string> logged;
    int resolver_calls;
  } cases[] = {
      {std::nullopt, {}, 0},
      {"off", {}, 0},
      {"tier3", {}, 0},
      {"act", {"[WARN] [act:p2-share] act path failed (runtime_error: " + no_key + ") \u2014 CUA safety net takes over"}, 1},
      {"shadow", {"[WARN] [shadow:p2-share] shadow path failed, falling back to direct CUA: " + no_key}, 1},
  };
  // The key is removed for the whole test, so a key in the developer's own environment cannot let
  // the plug-in build a client.
  testkit::ScopedEnv unset_key("ANTHROPIC_API_KEY", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tier.value_or("(unset)"));
    leg = std::make_shared<LegLog>();
    RealVision vision(RealVision::Env{{"VX_VISION_TIER", c.tier}});
    ASSERT_TRUE(vision.loaded()) << vision.error();
    control::get_tier_escalation("p2_share_extract", "chatgpt")->attempts["cua"] = 2;
    // The captured output grows over all the rows, so each row compares only the lines that were
    // added after this count.
    size_t before = lines().size();
    EXPECT_EQ(dispatch(step()), cua_done("CUA did it"));
    EXPECT_EQ(leg->runs, 1);
    auto l = lines();
    EXPECT_EQ(std::vector<std::string>(l.begin() + static_cast<long>(before), l.end()), c.logged);
    EXPECT_TRUE(vision.lines().empty());
    // With the tier unset, "off" or "tier3" the count stays 0: the plug-in does not even look for
    // a key. The "act" and "shadow" rows look once, fail, and log the reason.
    EXPECT_EQ(RealVision::resolver_calls(), c.resolver_calls) << "a client is sought only where vision runs";
  }
}

TEST_F(HotspotTest, TheLegsOwnErrorReachesTheCallerInEveryMode) {
  for (const char* mode : {"off", "tier2", "shadow"}) {
    SCOPED_TRACE(mode);
    leg = std::make_shared<LegLog>();
    // The three modes reach the leg by different routes: directly when off, as the safety net
    // after the escalation in tier2, and through the plug-in in shadow. None of them may wrap or
    // replace the leg's exception.
    FakeVision fake(Record{{"mode", mode}, {"act", {{"action", "escalate_to_cua"}}}});
    std::exception_ptr caught;
    try {
      dispatch(step("p2-share", true));
    } catch (...) {
      caught = std::current_exception();
    }
    EXPECT_EQ(leg->runs, 1);
    ASSERT_TRUE(caught);
    // exception_ptr equality compares the object referred to, so a copy with the same type and
    // message would fail here.
    EXPECT_EQ(caught, leg->thrown);  // the very exception object
  }
}

// With a hint row, the row's text is the context and the caller's detail is appended as "(run
// detail: ...)", even when the detail is empty. Without a row, the detail is the whole context and
// the signals are an empty list. In both cases an outcome given by the caller replaces the row's.
TEST_F(HotspotTest, Tier2FlowContext) {
  FakeVision fake(Record{{"mode", "tier2"}, {"act", {{"action", "escalate_to_cua"}}}});
  // The record is kept under the operation's name, not the hotspot id. "p2-share" maps to it and
  // so reports 3 attempts, while the unknown id maps to nothing and reports 1.
  control::get_tier_escalation("p2_share_extract", "chatgpt")->attempts["cua"] = 3;
  const Record& share = _hotspot_hint("p2-share");
  struct Case {
    const char* name;
    std::string id, detail, expected;
    Record want;
  } cases[] = {
      {"hint row, caller's outcome wins",
       "p2-share",
       "report of run 7",
       "the link is on the clipboard",
       Record{{"workflow_name", "p2-share"},
              {"phase", 2},
              {"platform", "chatgpt"},
              {"current_step", "share"},
              {"expected_outcome", "the link is on the clipboard"},
              {"context_hint", share["context_hint"].get<std::string>() +
                                   " (run detail: report of run 7)"},
              {"success_signals", share["success_signals"]},
              {"attempts", 3}}},
      {"hint row, no caller detail",
       "p2-share",
       "",
       "",
       Record{{"workflow_name", "p2-share"},
              {"phase", 2},
              {"platform", "chatgpt"},
              {"current_step", "share"},
              {"expected_outcome", share["expected_outcome"]},
              {"context_hint", share["context_hint"].get<std::string>() + " (run detail: )"},
              {"success_signals", share["success_signals"]},
              {"attempts", 3}}},
      {"unknown id",
       "no-such-step",
       "report of run 7",
       "",
       Record{{"workflow_name", "no-such-step"},
              {"phase", 2},
              {"platform", "chatgpt"},
              {"current_step", "share"},
              {"expected_outcome", ""},
              {"context_hint", "report of run 7"},
              {"success_signals", Record::array()},
              {"attempts", 1}}},
      {"unknown id, caller's outcome",
       "no-such-step",
       "x",
       "done it",
       Record{{"workflow_name", "no-such-step"},
              {"phase", 2},
              {"platform", "chatgpt"},
              {"current_step", "share"},
              {"expected_outcome", "done it"},
              {"context_hint", "x"},
              {"success_signals", Record::array()},
              {"attempts", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = step(c.id);
    s.context_hint = c.detail;
    s.expected_outcome = c.expected;
    dispatch(std::move(s));
    // One plug-in serves all the rows, so the most recent act_loop call is the one that this row
    // made.
    Record got = fake.last("act_loop")["flow_context"];
    EXPECT_EQ(got.dump(), c.want.dump());  // keys in this order
  }
}

// The step limit follows three rules: a read-only step gets 1 even though the caller asks for 5, a
// limit of 0 means the plug-in's default, which is 8 here, and any other limit such as 3 is passed
// on as it is.
TEST_F(HotspotTest, Tier2ActArguments) {
  FakeVision fake(Record{{"mode", "tier2"}, {"act", {{"action", "declare_failure"}}}});
  struct Case {
    bool read_only;
    int act_max_steps;
    std::string mission;
    bool high_stakes;
    std::optional<std::string> run_id;
    int want_steps;
  } cases[] = {
      {true, 5, "", false, std::nullopt, 1},
      {false, 0, "", false, "run_1", 8},
      {false, 3, "Open the panel.", true, "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_steps);
    ScopedEnv env("VX_RUN_ID", c.run_id);
    auto s = step();
    s.read_only = c.read_only;
    s.act_max_steps = c.act_max_steps;
    s.mission_prompt = c.mission;
    s.high_stakes = c.high_stakes;
    dispatch(std::move(s));
    Record got = fake.last("act_loop");
    EXPECT_EQ(got["max_steps"], c.want_steps);
    EXPECT_EQ(got["read_only"], c.read_only);
    EXPECT_EQ(got["high_stakes"], c.high_stakes);
    EXPECT_EQ(got["hotspot_id"], "p2-share");
    // An empty mission is handed over as null, not as an empty string.
    EXPECT_EQ(got["mission_prompt"], c.mission.empty() ? Record(nullptr) : Record(c.mission));
    // The run id is treated differently from the mission: an unset variable gives null, but one
    // set to an empty text is passed on as the empty string.
    EXPECT_EQ(got["run_id"], c.run_id ? Record(*c.run_id) : Record(nullptr));
    EXPECT_EQ(got["should_abort"], true);
  }
}

// The reason stands alone if it already contains the success text, ignoring case: "The PANEL: Open
// now" contains "panel: open". Otherwise the success text goes first and the reason follows after
// "| vision: ". An empty success text is contained in any reason, so nothing is added to it.
TEST_F(HotspotTest, Tier2VisionSuccessText) {
  struct Case {
    std::string reason, success_text, want;
  } cases[] = {
      {"The PANEL: Open now", "panel: open", "The PANEL: Open now"},
      {"clicked the strip", "panel: open", "panel: open | vision: clicked the strip"},
      {"", "", ""},
      {"", "panel: open", "panel: open | vision: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason + "/" + c.success_text);
    leg = std::make_shared<LegLog>();
    FakeVision fake(
        Record{{"mode", "tier2"}, {"act", {{"action", "declare_success"}, {"reason", c.reason}}}});
    auto s = step("7c");
    s.success_text = c.success_text;
    auto probes = std::make_shared<int>(0);
    s.pre_cua_net_probe = [probes] { return probe_answer(probes, std::nullopt, false); };
    size_t before = lines().size();
    EXPECT_EQ(dispatch(std::move(s)),
              (Record{{"status", "vision_success"}, {"text", c.want}, {"vision_acted", true}}));
    EXPECT_EQ(leg->runs, 0);
    // The probe is there to decide about the safety net, so it is not asked when vision has
    // completed the mission.
    EXPECT_EQ(*probes, 0);
    auto l = lines();
    ASSERT_EQ(l.size(), before + 1);
    EXPECT_EQ(l.back(), "[INFO] [act:7c] Vision completed the mission — CUA not needed");
  }
}

TEST_F(HotspotTest, Tier2StopDuringTheActLegReturnsTheStopRecord) {
  FakeVision fake(Record{{"mode", "tier2"},
                         {"act", {{"until_abort", true}, {"action", "declare_success"}}}});
  auto s = step();
  auto probes = std::make_shared<int>(0);
  s.pre_cua_net_probe = [probes] { return probe_answer(probes, std::nullopt, false); };
  // Spawned with a future instead of going through dispatch(), because the test has to act while
  // the dispatch is still under way.
  auto fut = asio::co_spawn(core::loop(), _shadow_observed_cua(nullptr, std::move(s)),
                            asio::use_future);
  // The stop may only be requested once the act leg has started. Requested earlier, it would test
  // a dispatch that is stopped before any vision work.
  ASSERT_TRUE(pump_until([&] { return fake.saw("act_loop"); }));
  control::_controls.request_stop();
  ASSERT_TRUE(pump_until([&] { return testkit::ready(fut); }));
  // The script declares success as soon as it sees the abort, yet the stop wins: the caller gets
  // the stop record, and neither the probe nor the leg runs.
  EXPECT_EQ(fut.get(), (Record{{"status", "stopped"}, {"text", ""}}));
  EXPECT_TRUE(fake.saw("act_aborted"));
  EXPECT_EQ(*probes, 0);
  EXPECT_EQ(leg->runs, 0);
}

TEST_F(HotspotTest, Tier2PauseOnlyAbortsTheActLeg) {
  FakeVision fake(Record{{"mode", "tier2"},
                         {"act", {{"until_abort", true}, {"action", "escalate_to_cua"},
                                  {"reason", "aborted by caller before step 1"}}}});
  // The pause is already in force when the act leg begins, so the leg gives up before its first
  // step. Unlike a stop, a pause does not end the dispatch: the computer-use leg still runs and
  // its result is returned.
  control::_controls.request_pause("user");
  EXPECT_EQ(dispatch(step()), cua_done("CUA did it"));
  EXPECT_TRUE(fake.saw("act_aborted"));
  EXPECT_EQ(leg->runs, 1);
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "[INFO] [act:p2-share] Vision → escalate_to_cua (aborted by caller before "
                         "step 1) — CUA safety net takes over"});
}

TEST_F(HotspotTest, Tier2ActLegPastItsLimitIsCancelledThenTheNetRuns) {
  FakeVision fake(Record{{"mode", "tier2"}, {"act", {{"hang", true}}}});
  auto s = step();
  // The script never finishes by itself, so the 50 ms limit is what ends the act leg. The plug-in
  // sees a cancellation, and the dispatch goes on as after any other act failure, with the probe
  // and then the leg.
  s.act_timeout_s = 0.05;
  auto probes = std::make_shared<int>(0);
  s.pre_cua_net_probe = [probes] { return probe_answer(probes, std::nullopt, false); };
  EXPECT_EQ(dispatch(std::move(s)), cua_done("CUA did it"));
  EXPECT_TRUE(fake.saw("act_cancelled"));
  EXPECT_EQ(*probes, 1);
  EXPECT_EQ(leg->runs, 1);
  // The timeout carries no message of its own, which is why nothing follows the colon inside the
  // brackets.
  EXPECT_EQ(lines(), std::vector<std::string>{"[WARN] [act:p2-share] act path failed (TimeoutError: "
                                              ") — CUA safety net takes over"});
}

TEST_F(HotspotTest, Tier2ActFailuresAndTheProbe) {
  // Ten characters longer than the log line allows: the first row expects only the first 120 of
  // the 130.
  const std::string long_reason(130, 'r');
  struct Case {
    const char* name;
    Record script;
    // No value means that the probe does not object. A record is returned to the caller unchanged,
    // as the "extra" entry in the veto row shows.
    std::optional<Record> probe;  // the probe's answer
    bool probe_raises;
    std::optional<Record> want;   // none: the leg's result
    std::vector<std::string> logged;
  } cases[] = {
      {"escalation, no veto", Record{{"mode", "tier2"}, {"act", {{"action", "escalate_to_cua"}, {"reason", long_reason}}}},
       std::nullopt, false, std::nullopt,
       {"[INFO] [act:audio-generate] Vision → escalate_to_cua (" + long_reason.substr(0, 120) +
        ") — CUA safety net takes over"}},
      {"no action", Record{{"mode", "tier2"}, {"act", Record::object()}}, std::nullopt, false,
       std::nullopt, {"[INFO] [act:audio-generate] Vision → ? () — CUA safety net takes over"}},
      {"veto", Record{{"mode", "tier2"}, {"act", {{"action", "declare_failure"}, {"reason", "no"}}}},
       Record{{"status", "done"}, {"text", "already generating"}, {"extra", 1}}, false,
       Record{{"status", "done"}, {"text", "already generating"}, {"extra", 1}},
       {"[INFO] [act:audio-generate] Vision → declare_failure (no) — CUA safety net takes over",
        "[INFO] [act:audio-generate] pre-CUA-net probe vetoed the safety net (state already "
        "advanced) — skipping CUA"}},
      {"raising probe", Record{{"mode", "tier2"}, {"act", {{"raise", "boom"}}}}, std::nullopt, true,
       std::nullopt,
       {"[WARN] [act:audio-generate] act path failed (runtime_error: boom) — CUA safety net takes "
        "over",
        "[WARN] [act:audio-generate] pre-CUA-net probe errored (probe blew up) — proceeding to CUA "
        "net"}},
      {"no act entry", Record{{"mode", "tier2"}, {"missing", {"act_loop"}}}, std::nullopt, false,
       std::nullopt,
       {"[WARN] [act:audio-generate] act path failed (runtime_error: vision plug-in has no "
        "act_loop entry) — CUA safety net takes over"}},
      {"no default step cap", Record{{"mode", "tier2"}, {"missing", {"ACT_MAX_STEPS_DEFAULT"}}},
       std::nullopt, false, std::nullopt,
       {"[WARN] [act:audio-generate] act path failed (runtime_error: vision plug-in has no "
        "ACT_MAX_STEPS_DEFAULT entry) — CUA safety net takes over"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    leg = std::make_shared<LegLog>();
    FakeVision fake(c.script);
    auto s = step("audio-generate");
    auto probes = std::make_shared<int>(0);
    auto answer = c.probe;
    // The probe's coroutine may run after this statement, so the lambda takes plain copies instead
    // of a reference to the row.
    bool raise = c.probe_raises;
    s.pre_cua_net_probe = [probes, answer, raise] { return probe_answer(probes, answer, raise); };
    size_t before = lines().size();
    Record got = dispatch(std::move(s));
    EXPECT_EQ(got, c.want ? *c.want : cua_done("CUA did it"));
    // The probe is asked exactly once in each row, whether vision escalated, declared failure,
    // threw or had no entry to call. A probe that throws counts as no objection, so the leg still
    // runs.
    EXPECT_EQ(*probes, 1);
    EXPECT_EQ(leg->runs, c.want ? 0 : 1);
    auto l = lines();
    EXPECT_EQ(std::vector<std::string>(l.begin() + static_cast<long>(before), l.end()), c.logged);
  }
}

// Whatever the plug-in does, the leg must run exactly once, since a second run would repeat its
// actions on the page. The dispatch runs the leg itself only if the plug-in failed before starting
// it; once the leg has started, its own result or exception is what the caller gets.
TEST_F(HotspotTest, ShadowRunsTheLegOnce) {
  struct Case {
    const char* shadow;
    bool leg_raises;
    int want_runs;
    bool want_warn;
    bool late_leg = false;  // the plug-in asks for the leg after the direct run: refused
  } cases[] = {
      {"observe", false, 1, false},
      {"observe", true, 1, false},       // the leg's exception comes through unchanged
      {"fail_before", false, 1, true},   // direct run after one WARN
      {"fail_before", true, 1, true},
      {"fail_after", false, 1, false},   // the leg's own outcome, no second run
      {"fail_after", true, 1, false},
      {"fail_during", false, 1, false},  // the plug-in gave up while the leg still ran
      {"fail_before_late_leg", false, 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shadow) + (c.leg_raises ? " raising leg" : ""));
    leg = std::make_shared<LegLog>();
    FakeVision fake(Record{{"mode", "shadow"}, {"shadow", c.shadow}});
    ScopedEnv env("VX_RUN_ID", "run_42");
    size_t before = lines().size();
    std::exception_ptr caught;
    std::optional<Record> got;
    // Rows with a raising leg end in the handler and the others fill `got`, so exactly one of the
    // two is set when the checks begin.
    try {
      got = dispatch(step("7d", c.leg_raises));
    } catch (...) {
      caught = std::current_exception();
    }
    if (c.late_leg) {
      // The late request for the leg may come after the dispatch has returned, so the loop is
      // pumped until the plug-in reports it. It must have been answered with an error, and the run
      // count below must still be 1.
      ASSERT_TRUE(pump_until([&] { return fake.saw("leg_done"); }));
      EXPECT_EQ(fake.last("leg_done")["raised"], true);
    }
    EXPECT_EQ(leg->runs, c.want_runs);
    if (c.leg_raises) {
      ASSERT_TRUE(caught);
      EXPECT_EQ(caught, leg->thrown);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, cua_done("CUA did it"));
    }
    Record call = fake.last("shadow");
    EXPECT_EQ(call["hotspot_id"], "7d");
    EXPECT_EQ(call["run_id"], "run_42");
    EXPECT_EQ(call["flow_context"]["workflow_name"], "7d");
    auto l = lines();
    std::vector<std::string> logged(l.begin() + static_cast<long>(before), l.end());
    // Only a failure before the leg has started is logged. When the plug-in fails during or after
    // the leg, the caller still gets the leg's outcome and no line is written.
    if (c.want_warn) {
      EXPECT_EQ(logged, std::vector<std::string>{"[WARN] [shadow:7d] shadow path failed, falling "
                                                 "back to direct CUA: no vision client"});
    } else {
      EXPECT_TRUE(logged.empty());
    }
  }
}

TEST_F(HotspotTest, ShadowWithoutItsEntryRunsTheLegDirectly) {
  // A missing entry is handled like a plug-in that fails before the leg starts: one warning, then
  // the direct run.
  FakeVision fake(Record{{"mode", "shadow"}, {"missing", {"shadow_observe_then_cua"}}});
  EXPECT_EQ(dispatch(step("7d")), cua_done("CUA did it"));
  EXPECT_EQ(leg->runs, 1);
  EXPECT_EQ(lines(), std::vector<std::string>{"[WARN] [shadow:7d] shadow path failed, falling back "
                                              "to direct CUA: vision plug-in has no "
                                              "shadow_observe_then_cua entry"});
}

TEST_F(HotspotTest, AttemptsForHotspot) {
  // The count handed to the plug-in starts at 1. A missing record, a record without a "cua" count,
  // a count of 0 and an untracked hotspot all give 1, while a recorded 3 stays 3.
  EXPECT_EQ(_attempts_for_hotspot("p2-share", "ChatGPT"), 1);  // no record yet
  auto rec = control::get_tier_escalation("p2_share_extract", "chatgpt");
  // The record's key is the operation and the platform joined by a colon. The look-ups below pass
  // "ChatGPT" and still find the "chatgpt" record, so the platform's case does not matter, but
  // another platform has a record of its own.
  EXPECT_EQ(control::find_tier_escalation("p2_share_extract:chatgpt"), rec);
  EXPECT_EQ(_attempts_for_hotspot("p2-share", "ChatGPT"), 1);  // no "cua" bucket
  rec->attempts["cua"] = 0;
  EXPECT_EQ(_attempts_for_hotspot("p2-share", "ChatGPT"), 1);
  rec->attempts["cua"] = 3;
  EXPECT_EQ(_attempts_for_hotspot("p2-share", "ChatGPT"), 3);
  EXPECT_EQ(_attempts_for_hotspot("p2-share", "gemini"), 1);
  EXPECT_EQ(_attempts_for_hotspot("poll-diagnose", "ChatGPT"), 1);  // not a tracked hotspot
  EXPECT_EQ(_HOTSPOT_TO_OP.size(), 7u);
}

// The pad is the sum of the given limits in milliseconds, and it applies only in tier2: 110 s + 90
// s = 200 s = 200000 ms. In the other modes no act leg runs ahead of computer use, so there is no
// time to add.
TEST_F(HotspotTest, ActPad) {
  EXPECT_EQ(_act_pad_ms({110, 90}), 0);  // no plug-in
  for (const char* mode : {"off", "shadow", "tier2"}) {
    SCOPED_TRACE(mode);
    FakeVision fake(Record{{"mode", mode}});
    bool armed = std::string(mode) == "tier2";
    EXPECT_EQ(_act_tier_armed(), armed);
    EXPECT_EQ(_act_pad_ms({110, 90}), armed ? 200000 : 0);
    EXPECT_EQ(_act_pad_ms({}), 0);
    EXPECT_EQ(_act_pad_ms({0.0004}), 0);
    // Fractions of a millisecond are cut off, not rounded: 0.0016 s is 1.6 ms and gives 1, and
    // 0.0004 s above gives 0.
    EXPECT_EQ(_act_pad_ms({0.0016}), armed ? 1 : 0);
  }
  // A mode query that throws counts as not armed, so neither function lets the exception out.
  FakeVision broken(Record{{"mode_throws", true}});
  EXPECT_FALSE(_act_tier_armed());
  EXPECT_EQ(_act_pad_ms({110}), 0);
}

TEST_F(HotspotTest, ActPadWithTheBuiltPlugin) {
  struct Case {
    std::optional<std::string> tier;
    bool armed;
  } cases[] = {
      {std::nullopt, false}, {"off", false}, {"shadow", false}, {"tier3", false},
      {"tier2", true},       {" ACT ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tier.value_or("(unset)"));
    RealVision vision(RealVision::Env{{"VX_VISION_TIER", c.tier}});
    ASSERT_TRUE(vision.loaded()) << vision.error();
    EXPECT_EQ(_act_tier_armed(), c.armed);
    EXPECT_EQ(_act_pad_ms({110, 90}), c.armed ? 200000 : 0);
  }
}

// --- success-path observer ---

class ObserverTest : public HotspotTest {
 protected:
  // The base class unloads the plug-in first. The settings are then read again from the
  // environment, where each ScopedEnv has by now restored the old value, so the switch does not
  // leak into later tests.
  void TearDown() override {
    HotspotTest::TearDown();
    core::_read_security_settings();
  }
  void switch_to(std::optional<std::string> value) {
    // The variable is set only for the length of this call. That is enough, because the setting
    // keeps the value that was read and nothing looks at the variable afterwards.
    ScopedEnv env("VX_VISION_OBSERVE_SUCCESS", std::move(value));
    core::_read_security_settings();  // the switch is read at load
  }
  // Runs the loop until nothing is ready to run.
  static void drain() {
    // An io_context that runs out of work is stopped and would ignore further polls until
    // restarted, hence a restart before each one. poll() does not wait for timers that are still
    // running, so this suits only observations without a delay.
    auto& io = core::loop();
    io.restart();
    while (io.poll() > 0) io.restart();
  }
  // Without an argument the step has no ground truth at all, which is a different input from an
  // empty record. A later test passes the empty one as well.
  DomSuccess success(std::optional<Record> gt = std::nullopt) {
    return {.hotspot_id = "7d", .phase = 2, .platform = "claude", .current_step = "open artifact",
            .dom_ground_truth = std::move(gt)};
  }
};

TEST_F(ObserverTest, TheSwitch) {
  // Blanks and case are ignored, and of the values tried here only "true", "1" and "yes" turn the
  // switch on. "on" leaves it off.
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, false}, {"0", false}, {"no", false}, {"on", false},
               {" TRUE ", true},      {"1", true},  {"yes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    FakeVision fake;
    switch_to(c.value);
    EXPECT_EQ(core::observe_success_enabled(), c.on);
    _observe_dom_success(nullptr, success());
    // The loop has to run before the checks. Without it, the rows that expect no observation would
    // pass merely because nothing had had a chance to start.
    drain();
    EXPECT_EQ(fake.saw("observe_only"), c.on);
    EXPECT_EQ(fake.saw("observe_done"), c.on);
    EXPECT_TRUE(lines().empty());
  }
  switch_to("1");
  _observe_dom_success(nullptr, success());  // no plug-in: nothing happens
  EXPECT_TRUE(lines().empty());
}

TEST_F(ObserverTest, TheCallerReturnsWhileTheObservationRuns) {
  // The delay keeps the observation open for 50 ms, long enough to see the three stages apart: the
  // caller has returned, the observation has begun, the observation has finished.
  FakeVision fake(Record{{"observe_delay_s", 0.05}});
  switch_to("1");
  ScopedEnv env("VX_RUN_ID", "run_9");
  _observe_dom_success(nullptr, success());
  // Nothing has run the loop yet, so this shows that the call returned without waiting for the
  // result.
  EXPECT_FALSE(fake.saw("observe_done"));
  ASSERT_TRUE(pump_until([&] { return fake.saw("observe_only"); }));
  EXPECT_FALSE(fake.saw("observe_done"));  // its host timer still runs
  ASSERT_TRUE(pump_until([&] { return fake.saw("observe_done"); }));
  EXPECT_EQ(fake.last("observe_done")["cancelled"], false);
  Record call = fake.last("observe_only");
  const Record& hint = _hotspot_hint("7d");
  EXPECT_EQ(call["flow_context"].dump(),
            (Record{{"workflow_name", "7d"},
                    {"phase", 2},
                    {"platform", "claude"},
                    {"current_step", "open artifact"},
                    {"expected_outcome", hint["expected_outcome"]},
                    {"context_hint", hint["context_hint"]},
                    {"success_signals", hint["success_signals"]},
                    {"attempts", 1}})
                .dump());
  // The caller gave no ground truth, and the plug-in receives an empty object in its place, not
  // null.
  EXPECT_EQ(call["dom_ground_truth"], Record::object());
  EXPECT_EQ(call["run_id"], "run_9");
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST_F(ObserverTest, GroundTruthAndContextAsGiven) {
  FakeVision fake;
  switch_to("1");
  // The box gives the click point and the viewport in the same units: 640 / 1280 = 0.5 and 400 /
  // 800 = 0.5. The second record's entries are added after the two ratios.
  Record gt = _gt_from_box(Record{{"cx", 640}, {"cy", 400}, {"vw", 1280}, {"vh", 800}},
                           Record{{"url", "https://claude.ai/chat/1"}});
  auto s = success(gt);
  s.hotspot_id = "no-such-step";
  s.expected_outcome = "the panel shows";
  _observe_dom_success(nullptr, s);
  ASSERT_TRUE(pump_until([&] { return fake.saw("observe_done"); }));
  Record call = fake.last("observe_only");
  EXPECT_EQ(call["dom_ground_truth"], gt);
  EXPECT_EQ(call["flow_context"]["expected_outcome"], "the panel shows");
  // With neither a hint row nor a run detail to draw on, the context is an empty string and the
  // signals are an empty list.
  EXPECT_EQ(call["flow_context"]["context_hint"], "");
  EXPECT_EQ(call["flow_context"]["success_signals"], Record::array());
  _observe_dom_success(nullptr, success(Record::object()));  // an empty record: {}
  // Two observations with two entries each, observe_only and observe_done, make 4. The observer's
  // own switch decides, so no mode query appears among them.
  ASSERT_TRUE(pump_until([&] { return fake.fns().size() == 4; }));
  EXPECT_EQ(fake.last("observe_only")["dom_ground_truth"], Record::object());
}

// An observation must not disturb the step that succeeded. An error raised by the plug-in, at once
// or later, leaves no trace in the log, while an entry missing from its table gives one warning.
// In no row does the call throw.
TEST_F(ObserverTest, FailuresOfTheObservation) {
  struct Case {
    const char* name;
    Record script;
    std::vector<std::string> logged;
  } cases[] = {
      {"raises later", Record{{"observe", "raise"}}, {}},
      {"raises at once", Record{{"observe", "throw"}}, {}},
      {"no entry", Record{{"missing", {"observe_only"}}},
       {"[WARN] [observe:7d] schedule failed (non-fatal): vision plug-in has no observe_only "
        "entry"}},
  };
  switch_to("1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVision fake(c.script);
    size_t before = lines().size();
    _observe_dom_success(nullptr, success());
    drain();  // whatever was scheduled runs to its end
    auto l = lines();
    EXPECT_EQ(std::vector<std::string>(l.begin() + static_cast<long>(before), l.end()), c.logged);
  }
}

// Both ratios are null as soon as one part of the box is missing, zero as a divisor or not a
// number: with a width of 0 the vertical ratio is dropped too, although 2 / 3 could be computed.
TEST(GroundTruth, FromBoxAndClickResult) {
  const Record none = nullptr;
  // Ratios are rounded to four decimals, with exact ties going to the even digit: 1 / 32 = 0.03125
  // becomes 0.0312, and 3 / 32 = 0.09375 becomes 0.0938. An extra entry named like a ratio
  // replaces the value but keeps its place. From a click result only label, clickedTag and scope
  // are taken over, as null when absent, and other entries are left out.
  struct Case {
    const char* name;
    Record got;
    Record want;
  } cases[] = {
      {"no box", _gt_from_box(nullptr), Record{{"true_x_ratio", none}, {"true_y_ratio", none}}},
      {"centre", _gt_from_box(Record{{"cx", 640}, {"cy", 400}, {"vw", 1280}, {"vh", 800}}),
       Record{{"true_x_ratio", 0.5}, {"true_y_ratio", 0.5}}},
      {"thirds", _gt_from_box(Record{{"cx", 1}, {"cy", 2}, {"vw", 3}, {"vh", 3}}),
       Record{{"true_x_ratio", 0.3333}, {"true_y_ratio", 0.6667}}},
      {"ties to even", _gt_from_box(Record{{"cx", 1}, {"cy", 3}, {"vw", 32}, {"vh", 32}}),
       Record{{"true_x_ratio", 0.0312}, {"true_y_ratio", 0.0938}}},
      {"zero width", _gt_from_box(Record{{"cx", 1}, {"cy", 2}, {"vw", 0}, {"vh", 3}}),
       Record{{"true_x_ratio", none}, {"true_y_ratio", none}}},
      {"no height", _gt_from_box(Record{{"cx", 1}, {"cy", 2}, {"vw", 3}}),
       Record{{"true_x_ratio", none}, {"true_y_ratio", none}}},
      {"no cx", _gt_from_box(Record{{"cy", 2}, {"vw", 3}, {"vh", 3}}),
       Record{{"true_x_ratio", none}, {"true_y_ratio", none}}},
      {"not a number", _gt_from_box(Record{{"cx", "a"}, {"cy", 2}, {"vw", 3}, {"vh", 3}}),
       Record{{"true_x_ratio", none}, {"true_y_ratio", none}}},
      {"entries follow",
       _gt_from_box(Record{{"cx", 640}, {"cy", 400}, {"vw", 1280}, {"vh", 800}},
                    Record{{"url", "u"}, {"label", "Share"}}),
       Record{{"true_x_ratio", 0.5}, {"true_y_ratio", 0.5}, {"url", "u"}, {"label", "Share"}}},
      {"a ratio entry replaces",
       _gt_from_box(Record{{"cx", 640}, {"cy", 400}, {"vw", 1280}, {"vh", 800}},
                    Record{{"url", "u"}, {"true_x_ratio", 0.25}}),
       Record{{"true_x_ratio", 0.25}, {"true_y_ratio", 0.5}, {"url", "u"}}},
      {"click result without bbox",
       _dom_gt_from_res(Record{{"label", "Working"}, {"clickedTag", "BUTTON[button]"},
                               {"scope", "trailing"}, {"other", 1}}),
       Record{{"true_x_ratio", none},
              {"true_y_ratio", none},
              {"label", "Working"},
              {"clickedTag", "BUTTON[button]"},
              {"scope", "trailing"}}},
      {"click result with bbox",
       _dom_gt_from_res(Record{{"bbox", {{"cx", 1}, {"cy", 3}, {"vw", 32}, {"vh", 32}}},
                               {"label", "Working"}}),
       Record{{"true_x_ratio", 0.0312},
              {"true_y_ratio", 0.0938},
              {"label", "Working"},
              {"clickedTag", none},
              {"scope", none}}},
      {"no click result", _dom_gt_from_res(nullptr),
       Record{{"true_x_ratio", none},
              {"true_y_ratio", none},
              {"label", none},
              {"clickedTag", none},
              {"scope", none}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.dump(), c.want.dump());  // values and entry order
  }
}

}  // namespace
}  // namespace zv::browser
