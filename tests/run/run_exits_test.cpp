// The run's failure exits through `run_pipeline` with a scripted stage: the silent crash
// retries and their budget, a retry of another failure, the two crash cards, Ctrl+C that passes
// on untouched; every road of the user's stop ending in the one stop exit; and every other end
// of a served run (the real stages with their phase work scripted, the research document on
// the emulator) leaving the research final.
#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/module_load.hpp"
#include "cloud/events.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/storage.hpp"
#include "cloud/terminal_status.hpp"
#include "control/command_listener.hpp"
#include "control/commands.hpp"
#include "control/controls.hpp"
#include "control/failure_cards.hpp"
#include "control/runtime.hpp"
#include "core/api_keys.hpp"
#include "core/capture.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/interrupt.hpp"
#include "core/login_marker.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "outside/auth.hpp"
#include "run/budget.hpp"
#include "run/checkpoint.hpp"
#include "run/phase0.hpp"
#include "run/pipeline.hpp"
#include "run/stage_util.hpp"
#include "run/stages.hpp"
#include "testkit/emulators.hpp"
#include "testkit/firebase_emulators.hpp"
#include "testkit/http_server.hpp"
#include "testkit/records.hpp"
#include "testkit/research_run.hpp"
#include "testkit/run_final.hpp"
#include "testkit/testkit.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::test::captured;
using core::test::lines_with;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const char* const kClosed = "Target page, context or browser has been closed";

// What one call of the stage saw.
struct Call {
  std::optional<fs::path> resume_dir;
  int crash_retries;
  bool operator==(const Call&) const = default;
};

class RunExits : public testkit::HomeTest {
 public:
  void SetUp() override {
    core::_set_program_dir_for_tests(home());
    core::_init_paths();
    cli::install_program_hooks();
    control::_controls.reset();
    control::_runtime.reset();
    cloud::detail::clear_recent_events();
    set_run_stages({[this](RunContext& ctx) -> asio::awaitable<void> {
      calls.push_back({ctx.params.resume_dir, ctx.params._crash_retries});
      const auto step = steps.at(std::min(calls.size(), steps.size()) - 1);
      step(ctx);
      if (then_in_stage) co_await then_in_stage(ctx);
    }});
  }
  void TearDown() override {
    set_run_stages({});
    core::_clear_login_marker();
    core::_set_program_dir_for_tests({});
  }
  // Runs one run to its end; what it raised, if anything, lands in `raised`.
  std::string run() {
    RunParams p;
    p.topic = "Tidal power";
    p.run_id = "run-1";
    p.api_key = "sk-ant-test-key";
    return captured([&] {
      asio::io_context io;
      auto fut = asio::co_spawn(io, run_pipeline(std::move(p)), asio::use_future);
      io.run();
      try {
        fut.get();
      } catch (const core::KeyboardInterrupt&) {
        raised = "KeyboardInterrupt";
      } catch (const std::exception& e) {
        raised = e.what();
      }
    });
  }
  // A table's next case starts from nothing that the last one left.
  void next_case() {
    TearDown();
    SetUp();
    fs::remove_all(folder());
    calls.clear();
    then_in_stage = nullptr;
    raised.clear();
    clock.clear_sleeps();
    clock.on_sleep = nullptr;
  }
  fs::path folder() const { return core::_queues_dir() / "run-1"; }
  // A run folder whose brief is done: the resume starts at phase 2.
  static void brief_done(RunContext& ctx) {
    core::write_file_atomic(ctx.queue_dir / "documents" / "brief.md", "# Research Brief\n\n" + std::string(300, 'b'));
    save_checkpoint(ctx.queue_dir, 1, Record{{"topic", ctx.params.topic}});
  }
  static std::function<void(RunContext&)> fails(std::string what, int phase, bool brief = true) {
    return [what, phase, brief](RunContext& ctx) {
      if (brief) brief_done(ctx);
      control::_runtime.phase = phase;
      throw std::runtime_error(what);
    };
  }
  // What the run left, for the final-state check (a terminal run: no research document).
  testkit::RunLeft left() const {
    auto json = [this](const char* name) {
      return Record::parse(core::read_file(folder() / name).value_or("null"));
    };
    return testkit::RunLeft{.meta = json("meta.json"), .delivery = json("delivery.json"), .events = testkit::recent_events()};
  }
  static std::vector<std::string> alert_ids() {
    std::vector<std::string> out;
    for (const auto& e : testkit::recent_events_of("pipeline_error")) out.push_back(e["data"]["alert_id"]);
    return out;
  }

  testkit::ScaledClock clock{1000};
  std::vector<std::function<void(RunContext&)>> steps;
  std::function<asio::awaitable<void>(RunContext&)> then_in_stage;  // after the step, in the stage
  std::vector<Call> calls;
  std::string raised;
};

// What the retry of a run found held for its agents.
std::string held_at_retry;

TEST_F(RunExits, Failures) {
  struct Case {
    const char* name;
    std::function<void(RunExits&)> given;
    std::function<void(RunExits&, const std::string& log)> then;
  };
  const Case cases[] = {
      {"two browser crashes retry silently, the third run completes",
       [](RunExits& t) {
         t.steps = {fails(kClosed, 2), fails(kClosed, 2), [](RunContext& ctx) {
                      ctx.update_delivery(Record{{"status", "completed"}});
                      ctx.completed = true;
                    }};
       },
       [](RunExits& t, const std::string& log) {
         EXPECT_THAT(t.calls, ElementsAre(Call{std::nullopt, 0}, Call{t.folder(), 1}, Call{t.folder(), 2}));
         EXPECT_THAT(lines_with(log, "Fatal: "), SizeIs(2));
         EXPECT_THAT(lines_with(log, "Browser crash at phase 2 (attempt "),
                     ElementsAre(HasSubstr("(attempt 1/3) — auto-retrying from checkpoint, no card shown"),
                                 HasSubstr("(attempt 2/3)")));
         EXPECT_THAT(lines_with(log, "Pipeline browser-crash — auto-retrying from checkpoint"),
                     ElementsAre(HasSubstr("(crash_retries=0)..."), HasSubstr("(crash_retries=1)...")));
         EXPECT_THAT(alert_ids(), IsEmpty());
         EXPECT_EQ(t.clock.count(5s), 2u);
         EXPECT_EQ(t.raised, "");
       }},
      {"a browser crash in phase 1 with words sent: the silent retry holds them for the agents, once",
       [](RunExits& t) {
         held_at_retry = "<not retried>";
         t.steps = {[](RunContext&) {
                      control::_runtime.phase = 1;
                      auto& c = control::_controls;
                      c.add_context("Into ChatGPT's chat.");
                      c.note_landed(c.pop_into_note().second);  // the dispatcher's follow-up
                      c.add_context("Also compare the two harbours.");
                      throw std::runtime_error(kClosed);
                    },
                    [](RunContext& ctx) {
                      held_at_retry = ctx.held_context;
                      ctx.update_delivery(Record{{"status", "completed"}});
                      ctx.completed = true;
                    }};
       },
       [](RunExits& t, const std::string&) {
         ASSERT_THAT(t.calls, SizeIs(2));
         EXPECT_EQ(held_at_retry, "Into ChatGPT's chat.\n\nAlso compare the two harbours.");
         EXPECT_EQ(core::read_file(t.folder() / "held_context.txt").value_or(""),
                   "Into ChatGPT's chat.\n\nAlso compare the two harbours.");
         EXPECT_FALSE(fs::exists(t.folder() / "context_in_flight.json"));
       }},
      {"a browser crash in phase 1, words sent while the run cleans up: the retry holds them, once",
       [](RunExits& t) {
         held_at_retry = "<not retried>";
         t.steps = {[](RunContext&) {
                      control::_runtime.phase = 1;
                      throw std::runtime_error(kClosed);
                    },
                    [](RunContext& ctx) {
                      held_at_retry = ctx.held_context;
                      ctx.update_delivery(Record{{"status", "completed"}});
                      ctx.completed = true;
                    }};
         // The words come while the retry waits to start: the attempt that had them is over.
         t.clock.on_sleep = [](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
           if (d == 5s) control::_controls.add_context("Sent while the run cleaned up.");
           co_return;
         };
       },
       [](RunExits& t, const std::string&) {
         ASSERT_THAT(t.calls, SizeIs(2));
         EXPECT_EQ(held_at_retry, "Sent while the run cleaned up.");
         EXPECT_FALSE(fs::exists(t.folder() / "context_in_flight.json"));
       }},
      {"a third crash finds the budget spent: the crash-loop card, the phase errored",
       [](RunExits& t) { t.steps = {fails(kClosed, 2)}; },
       [](RunExits& t, const std::string&) {
         EXPECT_THAT(t.calls, SizeIs(3));
         EXPECT_THAT(alert_ids(), ElementsAre("phase2_crash_loop"));
         const Record card = testkit::recent_events_of("pipeline_error")[0]["data"];
         EXPECT_EQ(card["error"], "The run kept hitting errors");
         EXPECT_EQ(card["intent"], "crash_loop");
         EXPECT_EQ(card["actions"].size(), 2u);
         EXPECT_NE(delivery_status(t.folder()), "paused");
       }},
      {"another failure past phase 1 retries once, its crash count unchanged",
       [](RunExits& t) { t.steps = {fails("disk full", 2)}; },
       [](RunExits& t, const std::string& log) {
         EXPECT_THAT(t.calls, ElementsAre(Call{std::nullopt, 0}, Call{t.folder(), 0}));
         EXPECT_THAT(lines_with(log, "Pipeline failed at phase 2 — auto-retrying from checkpoint (crash_retries=0)..."),
                     SizeIs(1));
         EXPECT_THAT(lines_with(log, "Browser crash at phase 2 (attempt 1/3)"), SizeIs(1));
         EXPECT_THAT(alert_ids(), ElementsAre("phase2_crash_loop"));
       }},
      {"a failure before any phase names phase 0 and is not retried",
       [](RunExits& t) { t.steps = {fails("bad config", 0, false)}; },
       [](RunExits& t, const std::string&) {
         EXPECT_THAT(t.calls, SizeIs(1));
         EXPECT_THAT(alert_ids(), ElementsAre("phase0_crash_loop"));
       }},
      {"the login command closed the browser: a pause and the quiet login card, no retry",
       [](RunExits& t) {
         core::_write_login_marker();
         t.steps = {[](RunContext& ctx) {
           brief_done(ctx);
           control::_runtime.phase = 2;
           control::_runtime.last_failure_kind = "login_interrupt";
           throw std::runtime_error("agent tab went away");
         }};
       },
       [](RunExits& t, const std::string& log) {
         EXPECT_THAT(t.calls, SizeIs(1));
         EXPECT_THAT(lines_with(log, "Browser closed by the login command at phase 2"), SizeIs(1));
         const auto paused = testkit::recent_events_of("pipeline_paused");
         ASSERT_THAT(paused, SizeIs(1));
         EXPECT_EQ(paused[0]["data"]["reason"], "login_interrupt");
         EXPECT_EQ(delivery_status(t.folder()), "paused");
         EXPECT_THAT(alert_ids(), ElementsAre("phase2_login_interrupt"));
         const Record card = testkit::recent_events_of("pipeline_error")[0]["data"];
         EXPECT_EQ(card["intent"], "crash_login_interrupt");
         EXPECT_EQ(card["quiet"], true);  // mirrored all the same (the writer takes its flag)
       }},
      {"a stop that is not the user's (an update's) inside a budgeted phase passes on: no exit, Fatal line, "
       "retry or card",
       [](RunExits& t) {
         t.steps = {[](RunContext& ctx) {
           brief_done(ctx);
           control::_controls.request_stop();
           throw PhaseStopped(2);
         }};
       },
       [](RunExits& t, const std::string& log) {
         EXPECT_EQ(t.raised, "phase 2 stopped by user");
         EXPECT_THAT(t.calls, SizeIs(1));
         EXPECT_THAT(lines_with(log, "Fatal: "), IsEmpty());
         EXPECT_THAT(alert_ids(), IsEmpty());
         EXPECT_THAT(testkit::recent_events_of("pipeline_stopped"), IsEmpty());
         EXPECT_NE(delivery_status(t.folder()), "stopped");
       }},
      {"Ctrl+C passes on after its line",
       [](RunExits& t) { t.steps = {[](RunContext&) { throw core::KeyboardInterrupt{}; }}; },
       [](RunExits& t, const std::string& log) {
         EXPECT_EQ(t.raised, "KeyboardInterrupt");
         EXPECT_THAT(lines_with(log, "Interrupted — progress saved to checkpoint"), SizeIs(1));
         EXPECT_THAT(alert_ids(), IsEmpty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    c.given(*this);
    const std::string log = run();
    c.then(*this, log);
    // An end that passes an interrupt on leaves the run to resume; every other is final.
    if (raised.empty()) testkit::expect_final(left());
    // Every exit cleans up.
    EXPECT_FALSE(core::_tracks_dir().has_value());
    EXPECT_FALSE(control::_runtime.dispatcher_task);
  }
}

// Whatever road the user's stop took, the run ends through one stop exit of the phase it was
// in: the meta and delivery records "stopped", "pipeline_stopped" once, no crash handling, and
// the run ends well (the worker takes it as a normal end).
TEST_F(RunExits, EveryStopEndsThroughTheStopExit) {
  auto stop_in = [](int phase, std::function<void(RunContext&)> then) {
    return [phase, then](RunContext& ctx) {
      brief_done(ctx);
      control::_runtime.phase = phase;
      control::_controls.user_stop = true;
      control::_controls.request_stop();
      then(ctx);
    };
  };
  auto report = [](RunContext& ctx, const char* key, size_t chars) {
    core::write_file_atomic(ctx.queue_dir / "documents" / (std::string(key) + ".md"), std::string(chars, 'r'));
  };
  struct Case {
    const char* name;
    int phase;
    std::function<void(RunContext&)> step;
    std::function<asio::awaitable<void>(RunContext&)> in_stage;
    std::vector<std::string> want_reasons;  // of "pipeline_stopped"
    std::string want_meta_status = "stopped";
    Record want_partial = Record();  // the stop event's partial agents, when it lists them
  };
  const Case cases[] = {
      {"inside phase 1's budget", 1, stop_in(1, [](RunContext&) { throw PhaseStopped(1); }), nullptr, {"stop"}},
      {"inside phase 3's budget, the notebook's links kept", 3,
       stop_in(3, [](RunContext& ctx) {
         core::write_file_atomic(ctx.queue_dir / "links.json", R"({"ChatGPT":"https://chatgpt.com/s/1"})");
         throw PhaseStopped(3);
       }),
       nullptr, {"stop"}},
      {"inside phase 2, after the grace: the partial reports named", 2,
       stop_in(2, [report](RunContext& ctx) {
         report(ctx, "chatgpt", 400);
         report(ctx, "gemini", 50);
         report(ctx, "claude", 300);
         throw PhaseStopped(2);
       }),
       nullptr, {"stop"}, "stopped", Record::array({"ChatGPT", "Claude"})},
      {"phase 0's card answered stop: its own event, then the exit", 0,
       stop_in(0, [](RunContext& ctx) {
         stage::stopped(0, "user_stop_cua_probe");
         ctx.ended = true;
       }),
       nullptr, {"user_stop_cua_probe"}},
      {"a failure after the stop (the browser it closed) is the stop's", 3,
       stop_in(3, [](RunContext&) { throw std::runtime_error(kClosed); }), nullptr, {"stop"}},
      {"a stage that wrote the exit itself: nothing written twice", 1, stop_in(1, [](RunContext&) {}),
       [](RunContext& ctx) -> asio::awaitable<void> {
         co_await stage::stop_exit(ctx, 1, "stop");
         ctx.ended = true;
       },
       {"stop"}},
      {"a discard keeps the web app's status and its own end event", 2,
       stop_in(2, [](RunContext&) {
         control::_controls.discarded = true;
         throw PhaseStopped(2);
       }),
       nullptr, {}, "terminated_by_user_discard"},
      {"a discard seen inside a phase's wait: the wait announces no stop of its own", 2,
       stop_in(2, [](RunContext&) {
         control::_controls.discarded = true;
         cloud::emit_event("pipeline_stopped", Record(2), {}, Record{{"reason", "stopped during login_required"}});
         throw PhaseStopped(2);
       }),
       nullptr, {}, "terminated_by_user_discard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    steps = {c.step};
    then_in_stage = c.in_stage;
    const std::string log = run();
    EXPECT_EQ(raised, "");
    EXPECT_THAT(calls, SizeIs(1));  // no retry
    EXPECT_THAT(lines_with(log, "Fatal: "), IsEmpty());
    EXPECT_THAT(alert_ids(), IsEmpty());
    EXPECT_EQ(delivery_status(folder()), "stopped");
    const Record meta = Record::parse(core::read_file(folder() / "meta.json").value_or("{}"));
    EXPECT_EQ(meta.value("status", ""), c.want_meta_status);
    EXPECT_EQ(meta.value("phase", -1), c.phase);
    const auto stops = testkit::recent_events_of("pipeline_stopped");
    std::vector<std::string> reasons;
    for (const auto& e : stops) reasons.push_back(e["data"]["reason"]);
    EXPECT_EQ(reasons, c.want_reasons);
    for (const auto& e : stops) EXPECT_EQ(e["phase"], c.phase);
    if (!c.want_partial.is_null() && !stops.empty()) {
      EXPECT_EQ(stops[0]["data"]["partial_agents"], c.want_partial);
    }
    // What the phase saved stays.
    EXPECT_TRUE(fs::exists(folder() / "documents" / "brief.md"));
    testkit::expect_final(left());
    if (c.phase == 3 && fs::exists(folder() / "links.json")) {
      EXPECT_EQ(core::read_file(folder() / "links.json").value_or(""), R"({"ChatGPT":"https://chatgpt.com/s/1"})");
    }
    EXPECT_FALSE(core::_tracks_dir().has_value());
  }
}

// A served run bound to research "r1" through the program's wiring, on a clock whose time runs
// as fast as its cut sleeps (a card's 24 hours pass in under a second); the stages are the
// real ones after phase 0, with their phase work scripted to answer nothing.
class RunEnds : public testkit::HomeTest, protected testkit::EmulatorResearch {
 public:
  void SetUp() override {
    core::_set_program_dir_for_tests(home());
    core::_init_paths();
    control::_controls.reset();
    control::_runtime.reset();
    cloud::detail::clear_recent_events();
    core::_reset_resolved_key_cache();
    connect_emulator();
    cli::install_program_hooks();
    StagePhaseCalls calls = default_stage_phase_calls();
    calls.run_phase1 = [](phases::Phase1Args) -> asio::awaitable<std::optional<phases::Phase1Result>> {
      co_return std::nullopt;
    };
    calls.run_phase2 = [](browser::BrowserPtr, const core::llm::AnthropicClient*, std::string, bool,
                          std::optional<std::vector<std::string>>)
        -> asio::awaitable<phases::NamedMap<phases::AgentResult>> { co_return phases::NamedMap<phases::AgentResult>{}; };
    set_stage_phase_calls(std::move(calls));
  }
  void TearDown() override {
    restore_emitter_hooks();
    core::_clear_login_marker();
    set_run_stages({});
    set_stage_phase_calls(default_stage_phase_calls());
    cli::install_program_hooks();
    control::_stop_command_listener();
    control::_controls.reset();
    leave_emulator();
    core::_set_program_dir_for_tests({});
  }
  RunParams served(const std::string& run_id) const {
    RunParams p;
    p.topic = "Tidal power";
    p.uid = "u1";
    p.research_id = "r1";
    p.run_id = run_id;
    p.api_key = "sk-ant-test-key";
    return p;
  }
  // One run to its end; what it raised lands in `raised`.
  std::string run(RunParams p) {
    return captured([&] {
      asio::io_context io;
      io_ = &io;
      auto fut = asio::co_spawn(io, run_pipeline(std::move(p)), asio::use_future);
      io.run();
      io_ = nullptr;
      try {
        fut.get();
      } catch (const std::exception& e) {
        raised = e.what();
      }
    });
  }
  Record file(const std::string& name) const {
    return Record::parse(core::read_file(core::_queues_dir() / "run-1" / name).value_or("{}"));
  }
  // The cards the run raised: alert id or title -> its buttons.
  static std::map<std::string, Record> cards() {
    std::map<std::string, Record> out;
    for (const auto& e : testkit::recent_events_of("pipeline_error")) {
      const Record d = e.value("data", Record::object());
      out[d.value("error", "")] = d.value("actions", Record::array());
    }
    return out;
  }

  void patch_doc(const Record& fields) { db_->document(doc_path()).update(fields); }

  // Posts to the run's loop, as the command listener's thread does.
  control::PostFn poster() {
    return [this](std::string, std::function<void()> fn) { asio::post(*io_, std::move(fn)); };
  }
  // The web app's Stop as the command listener takes it: `.stop` at once, the flags posted.
  void user_stop_heard() {
    control::set_server_exit_hook([](const std::string&, const control::ServerExitOptions&) {});
    control::request_user_stop(poster(), "firestore-command");
  }
  // The cancel of the running request as the listener's thread makes it: the stop posted, the
  // run's `.stop`, then the research's status written before the run's loop takes the flag.
  void cancel_heard() {
    asio::post(*io_, [] { control::_controls.request_stop(); });
    control::touch_run_sentinel(".stop");
    cloud::_update_research_doc("u1", "r1",
                                Record{{"status", "stopped"}, {"summary", "Cancelled"}, {"cancelled", true}});
  }
  // `act` runs once, as the run announces its first event of `type` (before it is sent).
  void on_event(std::string type, std::function<void()> act) {
    if (!saved_hooks_) saved_hooks_ = cloud::emitter_hooks();
    cloud::EmitterHooks hooks = cloud::emitter_hooks();
    auto fired = std::make_shared<bool>(false);
    hooks.set_last_event_id = [next = hooks.set_last_event_id, type, act, fired](const std::string& id) {
      if (next) next(id);
      if (!*fired && id.ends_with("_" + type)) {
        *fired = true;
        act();
      }
    };
    cloud::set_emitter_hooks(std::move(hooks));
  }
  void restore_emitter_hooks() {
    if (saved_hooks_) cloud::set_emitter_hooks(*std::exchange(saved_hooks_, std::nullopt));
  }

  testkit::FastClock clock{100000};
  std::string raised;
  asio::io_context* io_ = nullptr;  // the loop of the run in progress
  std::optional<cloud::EmitterHooks> saved_hooks_;
};

// Every end of a served run is final: the research "stopped" in the phase the run was in, with
// why in the user's words when no Stop ended it, meta.json and delivery.json "stopped", the end
// announced once, no card left whose buttons no run hears; a cancel's own status stands; and the
// worker's next job runs as usual.
TEST_F(RunEnds, EveryEndLeavesTheResearchFinal) {
  using Prep = std::function<void(RunContext&)>;
  auto stages = [](Prep prep, std::vector<RunStage> real) {
    std::vector<RunStage> all{[prep](RunContext& ctx) -> asio::awaitable<void> {
      prep(ctx);
      co_return;
    }};
    all.insert(all.end(), real.begin(), real.end());
    return all;
  };
  auto user_stop = [] {
    control::_controls.user_stop = true;
    control::_controls.request_stop();
  };
  struct Case {
    const char* name;
    std::function<void(RunEnds&, RunParams&)> given;  // before the run: its stages, its job
    Record want;                                       // the research's status, phase, summary
    int stops = 1;                                     // "pipeline_stopped" events
    std::map<std::string, Record> want_cards = {};     // cards raised: title -> buttons
    bool files = true;                                 // the run folder holds the end's records
    std::string pending = "";                          // the card that waits on the web app's answer
    std::function<void(RunEnds&, const std::string& log)> then = nullptr;  // what else the end shows
    std::string raises = "";  // what the run passes on: a stop not the user's inside a budgeted phase
  };
  // A fresh run whose browser crashed in phase 2 (or that failed with `what`), so that a silent
  // retry is planned; `in_clean_up` lands while the failed run cleans up, between the retry's
  // two asks. `retry` is the retry's own run, when one is to come.
  auto failed_run = [](std::function<void()> in_clean_up, std::string what = kClosed,
                       std::function<void(RunContext&)> retry = nullptr) {
    auto runs = std::make_shared<int>(0);
    return std::vector<RunStage>{[runs, in_clean_up, what, retry](RunContext& ctx) -> asio::awaitable<void> {
      if (++*runs > 1) {
        if (retry)
          retry(ctx);
        else
          ADD_FAILURE() << "the retry ran";
        co_return;
      }
      core::write_file_atomic(ctx.queue_dir / "documents" / "brief.md", "# Research Brief\n\n" + std::string(300, 'b'));
      save_checkpoint(ctx.queue_dir, 1, Record{{"topic", ctx.params.topic}});
      control::_runtime.phase = 2;
      auto ex = co_await asio::this_coro::executor;
      asio::post(ex, in_clean_up);
      throw std::runtime_error(what);
    }};
  };
  // The Pause command as the listener takes it: `.pause` at once, the flag posted.
  auto pause_heard = [] {
    control::touch_run_sentinel(".pause");
    control::_controls.request_user_pause();
  };
  auto events_of = [](const char* type) {
    std::vector<int> phases;
    for (const auto& e : testkit::recent_events_of(type)) phases.push_back(e.value("phase", -1));
    return phases;
  };
  const Record none = Record::array();
  const Case cases[] = {
      {"a Skip of phase 1 before the brief request: no brief to research",
       [&](RunEnds&, RunParams&) {
         set_run_stages(stages([](RunContext&) { control::_controls.request_skip_phase(Record(1)); },
                               {run_phase1_stage, run_phase2_stage}));
       },
       Record{{"status", "stopped"}, {"phase", 2}, {"summary", "No brief to research"}}, 1,
       {{"No brief to research", none}}},
      {"every agent skipped before launch",
       [&](RunEnds&, RunParams&) {
         set_run_stages(stages(
             [](RunContext& ctx) {
               ctx.brief_text = "A brief of some length about tidal power.";
               for (const char* a : {"chatgpt", "gemini", "claude"}) control::_controls.skipped_agents.add(a);
             },
             {run_phase2_stage}));
       },
       Record{{"status", "stopped"}, {"phase", 2}, {"summary", "Every research agent was skipped"}}},
      {"the manual brief's backstop after the sign-in gate's Skip: its card has no buttons",
       [&](RunEnds&, RunParams&) {
         set_run_stages(stages(
             [](RunContext&) {
               control::_controls.skip_init_verify = true;
               control::_controls.skipped_agents.add("chatgpt");
             },
             {run_phase1_stage, run_phase2_stage}));
       },
       Record{{"status", "stopped"}, {"phase", 1}, {"summary", "No brief arrived within 3 hours"}}, 1,
       {{"No brief received", none}}},
      {"the no-documents gate unanswered for a day",
       [&](RunEnds&, RunParams&) {
         set_run_stages(stages([](RunContext&) { control::_runtime.phase = 2; }, {run_phase3_stage}));
       },
       Record{{"status", "stopped"}, {"phase", 3}, {"summary", "No answer to a card within its time"}}},
      {"a Stop at the no-documents gate stops phase 3, not phase 2",
       [&](RunEnds&, RunParams&) {
         set_run_stages(stages(
             [user_stop](RunContext&) {
               control::_runtime.phase = 2;
               user_stop();
             },
             {run_phase3_stage}));
       },
       Record{{"status", "stopped"}, {"phase", 3}}},
      {"every attached file failed: the run ends with a card without buttons",
       [&](RunEnds&, RunParams& p) {
         set_run_stages(stages([](RunContext&) { ADD_FAILURE() << "a stage ran"; }, {}));
         p.user_sources = Record::array(
             {Record{{"name", "notes.pdf"}, {"storagePath", "users/someone-else/researches/r9/sources/notes.pdf"}}});
       },
       Record{{"status", "stopped"}, {"phase", 0}, {"summary", "Couldn't open your attached files"}}, 1,
       {{"Couldn't open your attached files", none}}},
      {"a Stop while the job was starting, before phase 0 holds the browser",
       [&](RunEnds&, RunParams&) {
         set_run_stages(stages([](RunContext&) { ADD_FAILURE() << "a stage ran"; }, {}));
         user_stop();
       },
       Record{{"status", "stopped"}, {"phase", 0}}},
      {"a Stop heard after a failure was handled, before its silent retry",
       [&](RunEnds&, RunParams&) {
         auto runs = std::make_shared<int>(0);
         set_run_stages({[runs, user_stop](RunContext& ctx) -> asio::awaitable<void> {
           if (++*runs > 1) ADD_FAILURE() << "the retry ran its stages";
           core::write_file_atomic(ctx.queue_dir / "documents" / "brief.md",
                                   "# Research Brief\n\n" + std::string(300, 'b'));
           save_checkpoint(ctx.queue_dir, 1, Record{{"topic", ctx.params.topic}});
           control::_runtime.phase = 2;
           // The web app's Stop, posted as the listener posts it: it lands after the handler.
           auto ex = co_await asio::this_coro::executor;
           asio::post(ex, user_stop);
           throw std::runtime_error(kClosed);
         }});
       },
       Record{{"status", "stopped"}, {"phase", 2}}},
      {"the web app's Stop heard while a failed run cleans up: its silent retry refused, the run stopped",
       [&](RunEnds&, RunParams&) {
         control::set_server_exit_hook([](const std::string&, const control::ServerExitOptions&) {});
         set_run_stages({[](RunContext& ctx) -> asio::awaitable<void> {
           core::write_file_atomic(ctx.queue_dir / "documents" / "brief.md",
                                   "# Research Brief\n\n" + std::string(300, 'b'));
           save_checkpoint(ctx.queue_dir, 1, Record{{"topic", ctx.params.topic}});
           control::_runtime.phase = 2;
           // As the command listener takes it: `.stop` at once, the flags posted to the loop.
           auto ex = co_await asio::this_coro::executor;
           control::request_user_stop(
               [ex](std::string, std::function<void()> fn) { asio::post(ex, std::move(fn)); }, "firestore-command");
           throw std::runtime_error(kClosed);
         }});
       },
       Record{{"status", "stopped"}, {"phase", 2}, {"currentPhase", 2}}},
      {"stages that end without an end of their own",
       [&](RunEnds&, RunParams&) {
         set_run_stages(stages([](RunContext&) { control::_runtime.phase = 1; }, {}));
       },
       Record{{"status", "stopped"}, {"phase", 1}, {"summary", "The run ended before it finished"}}},
      {"a resume whose run folder is gone",
       [&](RunEnds&, RunParams& p) {
         set_run_stages(stages([](RunContext&) { ADD_FAILURE() << "a stage ran"; }, {}));
         p.resume_dir = core::_queues_dir() / "gone";
       },
       Record{{"status", "stopped"}, {"phase", 0}, {"summary", "The run ended before it finished: its run folder is gone"}},
       1, {}, false},
      {"a cancel heard as phase 0 began, its flag landing during the phase's first write: the cancel's status "
       "stands",
       [&](RunEnds& t, RunParams&) {
         set_run_stages({run_phase0});
         t.on_event("phase_start", [&t] { t.cancel_heard(); });
       },
       Record{{"status", "stopped"}, {"phase", Record()}, {"summary", "Cancelled"}, {"cancelled", true}}, 1, {}, false},
      {"a cancel heard at phase 1's start, between its announcement and its \"ongoing\" write",
       [&](RunEnds& t, RunParams&) {
         set_run_stages(stages([](RunContext&) {}, {run_phase1_stage}));
         t.on_event("phase_start", [&t] { t.cancel_heard(); });
       },
       Record{{"status", "stopped"}, {"phase", Record()}, {"summary", "Cancelled"}, {"cancelled", true}}, 1, {}, false,
       "", nullptr, "phase 1 stopped by user"},
      {"a Stop heard as phase 0 began: stopped in phase 0 before its browser starts",
       [&](RunEnds& t, RunParams&) {
         set_run_stages({run_phase0});
         t.on_event("phase_start", [&t] { t.user_stop_heard(); });
       },
       Record{{"status", "stopped"}, {"phase", 0}, {"currentPhase", 0}}, 1, {}, true, "",
       [](RunEnds&, const std::string& log) { EXPECT_THAT(lines_with(log, "[browser] launch"), IsEmpty()); }},
      {"the login command's marker appearing while a failed run cleans up: its silent retry refused, the "
       "login pause",
       [&](RunEnds&, RunParams&) { set_run_stages(failed_run([] { core::_write_login_marker(); })); },
       Record{{"status", "ongoing"}, {"phase", Record()}}, 0, {}, true, "phase2_login_interrupt",
       [&](RunEnds&, const std::string&) {
         EXPECT_THAT(events_of("pipeline_paused"), ElementsAre(2));
         EXPECT_EQ(file("delivery.json").value("status", ""), "paused");
       }},
      {"a failed run's folder losing its resume point while it cleans up: its silent retry refused, the crash "
       "card",
       [&](RunEnds&, RunParams&) {
         set_run_stages(failed_run(
             [] {
               fs::remove(core::_queues_dir() / "run-1" / "checkpoint.json");
               fs::remove(core::_queues_dir() / "run-1" / "documents" / "brief.md");
             },
             "disk full"));
       },
       Record{{"status", "ongoing"}, {"phase", Record()}}, 0, {}, true, "phase2_crash_loop"},
      {"a Pause heard while a failed run cleans up: paused at its checkpoint, then the user's Stop",
       [&](RunEnds& t, RunParams&) {
         set_run_stages(failed_run(pause_heard));
         t.on_event("pipeline_paused", [&t] { t.user_stop_heard(); });
       },
       Record{{"status", "stopped"}, {"phase", 2}, {"currentPhase", 2}}, 1, {}, true, "",
       [&](RunEnds&, const std::string&) { EXPECT_THAT(events_of("pipeline_paused"), ElementsAre(2)); }},
      {"a Pause heard while a failed run cleans up: paused at its checkpoint, then the user's Resume takes the "
       "silent retry",
       [&](RunEnds& t, RunParams&) {
         set_run_stages(failed_run(pause_heard, kClosed, [](RunContext& ctx) {
           EXPECT_EQ(ctx.params.resume_dir, core::_queues_dir() / "run-1");
           control::_runtime.phase = 2;
         }));
         t.on_event("pipeline_paused", [&t] {
           // The Resume command's row: the flag posted, `.pause` gone.
           asio::post(*t.io_, [] { control::_controls.request_resume(); });
           control::remove_run_sentinel(".pause");
         });
       },
       Record{{"status", "stopped"}, {"phase", 2}, {"summary", "The run ended before it finished"}}, 1, {}, true, "",
       [&](RunEnds&, const std::string& log) {
         EXPECT_THAT(events_of("pipeline_paused"), ElementsAre(2));
         EXPECT_THAT(events_of("pipeline_resumed"), ::testing::Contains(2));
         EXPECT_THAT(lines_with(log, "Pipeline browser-crash — auto-retrying from checkpoint"), SizeIs(1));
       }},
      {"a cancel of the request as it starts: its status stands, the run writes nothing",
       [&](RunEnds& t, RunParams&) {
         set_run_stages(stages([](RunContext&) { ADD_FAILURE() << "a stage ran"; }, {}));
         t.patch_doc(Record{{"status", "stopped"}, {"summary", "Cancelled"}});
         control::_controls.request_stop();
       },
       Record{{"status", "stopped"}, {"phase", Record()}, {"summary", "Cancelled"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restore_emitter_hooks();
    core::_clear_login_marker();
    fs::remove_all(core::_queues_dir());
    put_research_doc();
    cloud::detail::clear_recent_events();
    control::_controls.reset();
    control::_runtime.reset();
    raised.clear();
    RunParams p = served("run-1");
    c.given(*this, p);
    const std::string log = run(std::move(p));
    EXPECT_EQ(raised, c.raises) << log;
    drain();
    const Record d = doc();
    for (const auto& [key, want] : c.want.items()) EXPECT_EQ(d.value(key, Record()), want) << key << "\n" << log;
    EXPECT_FALSE(d.contains("lastError"));
    EXPECT_EQ(d.value("pendingDecision", Record::object()).value("alert_id", ""), c.pending);
    // The research's events collection outlives a case: the run's own are those of the ring.
    testkit::expect_final(testkit::RunLeft{.research = d, .meta = file("meta.json"), .delivery = file("delivery.json"),
                                           .events = testkit::recent_events()});
    EXPECT_EQ(testkit::recent_events_of("pipeline_stopped").size(), static_cast<size_t>(c.stops)) << log;
    // The run's end names the phase it ended in (a cancel's status has none of its own).
    for (const auto& e : testkit::recent_events_of("pipeline_stopped"))
      if (!c.want["phase"].is_null()) {
        EXPECT_EQ(e["phase"], c.want["phase"]);
      }
    if (c.stops > 0 && c.files) {
      for (const char* f : {"meta.json", "delivery.json"}) EXPECT_EQ(file(f).value("status", ""), "stopped") << f;
      EXPECT_EQ(file("meta.json").value("phase", -1), c.want["phase"]);
      EXPECT_EQ(file("meta.json").value("summary", ""), c.want.value("summary", ""));
    } else {
      EXPECT_NE(file("delivery.json").value("status", ""), "ongoing");
      EXPECT_FALSE(fs::exists(core::_queues_dir() / "run-1" / "meta.json"));
    }
    if (!c.want_cards.empty()) {
      EXPECT_EQ(cards(), c.want_cards);
    }
    if (c.then) c.then(*this, log);
    // The worker's next job runs as usual (the worker resets the controls when it takes it).
    restore_emitter_hooks();
    core::_clear_login_marker();
    control::_controls.reset();
    bool next_ran = false;
    set_run_stages({[&next_ran](RunContext& ctx) -> asio::awaitable<void> {
      next_ran = !control::_controls.is_stop();
      ctx.completed = true;
      co_return;
    }});
    run(served("run-2"));
    EXPECT_TRUE(next_ran);
    EXPECT_FALSE(core::_tracks_dir().has_value());
  }
}

// No card outlives its run: a discard heard while a card on the research waits for its answer
// takes that card with it (the wait's stop announcement, which the discard swallows, clears it in
// order behind the card's own write); and a cancel whose status lands as a failed run pauses
// before its retry keeps it: neither the run's "paused" nor its meta copy lands over it while the
// run waits paused, and the cancel's stop heard then ends the run.
TEST_F(RunEnds, NoCardOutlivesItsRun) {
  // The web app's discard as the command listener takes it: its end announced, then the stop.
  auto discard_heard = [this] {
    control::set_server_exit_hook([](const std::string&, const control::ServerExitOptions&) {});
    cloud::emit_event("pipeline_complete", Record(control::_runtime.phase.load()), {},
                      Record{{"status", "terminated_by_user_discard"}, {"reason", "user_discard_after_watchdog_t3"}});
    control::request_user_discard(poster(), "firestore-command-discard");
  };
  std::string while_paused;  // the research's status as the run waited paused
  struct Case {
    const char* name;
    std::function<void(RunEnds&)> given;
    Record want;          // the research's status, phase and summary
    std::string records;  // what meta.json says
    std::function<void(const std::string& log)> then;
  };
  // A phase-2 agent's card up (its errored tile written), then `stop` heard while the card's own
  // write may still be on its way; phase 2's agents end as the stop reaches them.
  auto card_then = [](std::function<void(RunEnds&)> stop) {
    return [stop](RunEnds& t) {
      set_run_stages({[](RunContext& ctx) -> asio::awaitable<void> {
                        ctx.brief_text = "A brief of some length about tidal power.";
                        control::_runtime.phase = 2;
                        ctx.update_delivery(Record{{"status", "ongoing"}});
                        co_return;
                      },
                      run_phase2_stage});
      StagePhaseCalls calls = stage_phase_calls();
      calls.run_phase2 = [&t, stop](browser::BrowserPtr, const core::llm::AnthropicClient*, std::string, bool,
                                    std::optional<std::vector<std::string>>)
          -> asio::awaitable<phases::NamedMap<phases::AgentResult>> {
        control::FailAgentArgs card;
        card.auto_skip_deadline = core::epoch_now_ms() + 1800000;
        control::fail_agent("chatgpt", "ChatGPT seems stuck", card);
        stop(t);
        while (!control::_controls.is_stop()) co_await core::sleep_for(10ms);
        co_return phases::NamedMap<phases::AgentResult>{};
      };
      set_stage_phase_calls(std::move(calls));
    };
  };
  // What the cancel, the owner's Stop and the reset do to a running research, as the listener's
  // thread does it: the stop posted, `.stop` in the run folder, the stop's own status written.
  auto stop_heard = [](Record patch) {
    return [patch](RunEnds& t) {
      asio::post(*t.io_, [] { control::_controls.request_stop(); });
      control::touch_run_sentinel(".stop");
      cloud::_update_research_doc("u1", "r1", patch);
    };
  };
  const auto one_stop_in_phase_2 = [](const std::string& log) {
    const auto stops = testkit::recent_events_of("pipeline_stopped");
    ASSERT_EQ(stops.size(), 1u) << log;
    EXPECT_EQ(stops[0]["phase"], 2);
    EXPECT_EQ(stops[0]["data"]["reason"], "stop");
    EXPECT_THAT(lines_with(log, "[pending-decision] persisted kind=pipeline_error phase=2 agent=chatgpt"), SizeIs(1))
        << log;
  };
  const Case cases[] = {
      {"a cancel while a phase-2 agent's card waits on the research",
       card_then(stop_heard(Record{{"status", "stopped"}, {"summary", "Cancelled"}, {"cancelled", true}})),
       Record{{"status", "stopped"}, {"summary", "Cancelled"}, {"cancelled", true}}, "stopped", one_stop_in_phase_2},
      {"an owner's Stop while a phase-2 agent's card waits on the research",
       card_then(stop_heard(Record{{"status", "stopped"}, {"summary", "Stopped by the device owner"}, {"stoppedBy", "owner_stop"}})),
       Record{{"status", "stopped"}, {"summary", "Stopped by the device owner"}, {"stoppedBy", "owner_stop"}}, "stopped",
       one_stop_in_phase_2},
      {"a Reset Backend while a phase-2 agent's card waits on the research",
       card_then(stop_heard(Record{{"status", "stopped"}, {"summary", "Stopped by Reset Backend"}, {"stoppedBy", "hard_reset_active"}})),
       Record{{"status", "stopped"}, {"summary", "Stopped by Reset Backend"}, {"stoppedBy", "hard_reset_active"}}, "stopped",
       one_stop_in_phase_2},
      {"a discard while phase 1's no-brief card waits on the research for its answer",
       [&](RunEnds& t) {
         set_run_stages({run_phase1_stage});
         t.on_event("pipeline_error", discard_heard);
       },
       Record{{"status", "terminated_by_user_discard"}, {"phase", 1}}, "terminated_by_user_discard",
       [](const std::string& log) {
         // The card was the research's own (its buttons on the document), not only an event.
         EXPECT_THAT(lines_with(log, "[pending-decision] persisted kind=pipeline_error phase=1"), SizeIs(1)) << log;
       }},
      {"a cancel whose status lands as a failed run pauses before its retry, its stop heard once it waits paused",
       [&](RunEnds& t) {
         auto runs = std::make_shared<int>(0);
         set_run_stages({[runs](RunContext& ctx) -> asio::awaitable<void> {
           if (++*runs > 1) ADD_FAILURE() << "the retry ran";
           core::write_file_atomic(ctx.queue_dir / "documents" / "brief.md",
                                   "# Research Brief\n\n" + std::string(300, 'b'));
           save_checkpoint(ctx.queue_dir, 1, Record{{"topic", ctx.params.topic}});
           control::_runtime.phase = 2;
           // The Pause as the listener takes it, and the cancel's status on the research.
           auto ex = co_await asio::this_coro::executor;
           asio::post(ex, [] {
             control::touch_run_sentinel(".pause");
             control::_controls.request_pause();
             cloud::_update_research_doc("u1", "r1",
                                         Record{{"status", "stopped"}, {"summary", "Cancelled"}, {"cancelled", true}});
           });
           throw std::runtime_error(kClosed);
         }});
         // The run has written its pause (its meta copy landed too): the research is as the
         // cancel left it. Then the cancel's stop reaches the run.
         t.on_event("pipeline_paused", [this, &while_paused] {
           drain();
           while_paused = doc().value("status", "");
           control::touch_run_sentinel(".stop");
           asio::post(*io_, [] { control::_controls.request_stop(); });
         });
       },
       Record{{"status", "stopped"}, {"phase", 2}, {"summary", "Cancelled"}}, "stopped",
       [&while_paused](const std::string& log) { EXPECT_EQ(while_paused, "stopped") << log; }},
  };
  const StagePhaseCalls scripted = stage_phase_calls();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restore_emitter_hooks();
    set_stage_phase_calls(scripted);
    fs::remove_all(core::_queues_dir());
    put_research_doc();
    cloud::detail::clear_recent_events();
    control::_controls.reset();
    control::_runtime.reset();
    raised.clear();
    while_paused.clear();
    cloud::detail::clear_status_memos();  // the phase statuses the last case's run recorded
    c.given(*this);
    const std::string log = run(served("run-1"));
    EXPECT_EQ(raised, "") << log;
    drain();
    const Record d = doc();
    for (const auto& [key, want] : c.want.items()) EXPECT_EQ(d.value(key, Record()), want) << key << "\n" << log;
    EXPECT_FALSE(d.contains("pendingDecision")) << d.dump();
    EXPECT_EQ(file("meta.json").value("status", ""), c.records);
    EXPECT_EQ(file("delivery.json").value("status", ""), "stopped");
    testkit::expect_final(testkit::RunLeft{.research = d, .meta = file("meta.json"), .delivery = file("delivery.json"),
                                           .events = testkit::recent_events()});
    c.then(log);
    restore_emitter_hooks();
    control::_controls.reset();
  }
}

// A stop heard at phase 1's card is announced only when it ends the research: an update's stop
// sends no "pipeline_stopped", leaves the card on the research and marks nothing errored, and the
// research resumes; the user's Stop at that card in the resumed run sends its one.
TEST_F(RunEnds, OnlyAStopThatEndsTheResearchAnnouncesIt) {
  const fs::path folder = core::_queues_dir() / "run-1";
  fs::remove_all(core::_queues_dir());
  put_research_doc();
  cloud::detail::clear_recent_events();
  core::_QUEUE_STATE.erase("_errored");
  set_run_stages({run_phase1_stage});
  // The update's stop as its command posts it to the loop: no `.stop`, not the user's.
  on_event("pipeline_error", [this] { asio::post(*io_, [] { control::_controls.request_stop(); }); });
  std::string log = run(served("run-1"));
  EXPECT_EQ(raised, "") << log;
  drain();
  EXPECT_THAT(testkit::recent_events_of("pipeline_stopped"), IsEmpty()) << log;
  Record d = doc();
  EXPECT_EQ(d.value("status", ""), "ongoing");
  EXPECT_EQ(d.value("pendingDecision", Record::object()).value("title", ""), "No brief was generated") << d.dump();
  EXPECT_FALSE(core::_QUEUE_STATE.get_or<bool>("_errored", false));
  EXPECT_NE(file("delivery.json").value("status", ""), "stopped");
  EXPECT_NE(file("meta.json").value("status", ""), "stopped");

  // The next start resumes the research in its folder; the card comes again, and the user's
  // Stop there ends the research.
  restore_emitter_hooks();
  cloud::detail::clear_recent_events();
  control::_controls.reset();
  control::_runtime.reset();
  on_event("pipeline_error", [this] { user_stop_heard(); });
  RunParams p = served("run-1");
  p.resume_dir = folder;
  log = run(std::move(p));
  EXPECT_EQ(raised, "") << log;
  drain();
  const auto stops = testkit::recent_events_of("pipeline_stopped");
  ASSERT_EQ(stops.size(), 1u) << log;
  EXPECT_EQ(stops[0]["phase"], 1);
  EXPECT_EQ(stops[0]["data"]["reason"], "user_stop_after_error");
  d = doc();
  EXPECT_EQ(d.value("status", ""), "stopped");
  EXPECT_EQ(d.value("phase", -1), 1);
  EXPECT_FALSE(d.contains("pendingDecision")) << d.dump();
  EXPECT_TRUE(core::_QUEUE_STATE.get_or<bool>("_errored", false));
  core::_QUEUE_STATE.erase("_errored");
  testkit::expect_final(testkit::RunLeft{.research = d, .meta = file("meta.json"), .delivery = file("delivery.json"),
                                         .events = testkit::recent_events()});
}

// A Stop while an attached file downloads gives the download up at once: the run ends stopped
// in phase 0 while the file's server still sends it, long before the download's own time-out,
// and the transfer is cut; the file never lands in the run folder.
TEST_F(RunEnds, AStopGivesUpAnAttachedFilesDownloadAtOnce) {
  // The device user whose token the download carries, on the Auth emulator.
  const std::string auth_host = testkit::emulator_host("auth");
  testkit::ScopedEnv auth_env("FIREBASE_AUTH_EMULATOR_HOST", auth_host);
  testkit::ScopedEnv key_env("WEB_API_KEY", "demo-key");
  outside::auth::v2_flow::init_auth();
  const testkit::AuthUser user = testkit::sign_up_auth_user(auth_host);
  outside::auth::keystore::store_refresh_token(outside::auth::keystore::install_uuid(), user.refresh_token);

  // The file's server: the first part of the file, then a byte every 100 ms for as long as the
  // client reads. The user presses Stop once the first part is on its way.
  struct Slow {
    std::mutex mu;
    std::condition_variable cv;
    bool hung_up = false, done = false;
    std::chrono::steady_clock::time_point stopped_at;
  };
  auto slow = std::make_shared<Slow>();
  testkit::LoopbackServer storage;
  storage.server().Get(".*", [this, slow](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/pdf", [this, slow](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        const std::string head = "%PDF-1.7\n" + std::string(4096, 'p');
        if (!sink.write(head.data(), head.size())) return false;
        {
          std::lock_guard lock(slow->mu);
          slow->stopped_at = std::chrono::steady_clock::now();
        }
        user_stop_heard();
        return true;
      }
      std::unique_lock lock(slow->mu);
      if (slow->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return slow->done; })) return false;
      lock.unlock();
      return sink.write("p", 1);
    }, [slow](bool) {
      // The answer ended before the test let it: the client hung up.
      std::lock_guard lock(slow->mu);
      slow->hung_up = !slow->done;
      slow->cv.notify_all();
    });
  });
  storage.start();
  testkit::ScopedEnv storage_env("FIREBASE_STORAGE_EMULATOR_HOST", "127.0.0.1:" + std::to_string(storage.port()));
  testkit::ScopedEnv bucket_env("FIREBASE_STORAGE_BUCKET", "demo-test.appspot.com");
  cloud::detail::storage_timeouts().download = std::chrono::seconds(20);

  put_research_doc();
  set_run_stages({[](RunContext&) -> asio::awaitable<void> {
    ADD_FAILURE() << "a stage ran";
    co_return;
  }});
  RunParams p = served("run-1");
  p.user_sources = Record::array(
      {Record{{"name", "notes.pdf"}, {"storagePath", "users/u1/researches/r1/sources/notes.pdf"}}});
  const std::string log = run(std::move(p));
  const auto ended_at = std::chrono::steady_clock::now();
  cloud::detail::storage_timeouts() = {};
  EXPECT_EQ(raised, "") << log;
  EXPECT_THAT(lines_with(log, "Flow B source download given up at the Stop"), SizeIs(1)) << log;
  {
    std::unique_lock lock(slow->mu);
    ASSERT_NE(slow->stopped_at, std::chrono::steady_clock::time_point{}) << log;
    // The run did not wait for the download's own end.
    EXPECT_LT(ended_at - slow->stopped_at, std::chrono::seconds(20));
    EXPECT_TRUE(slow->cv.wait_for(lock, std::chrono::seconds(30), [&] { return slow->hung_up; }))
        << "the transfer went on after the Stop";
    slow->done = true;
    slow->cv.notify_all();
  }
  drain();
  const Record d = doc();
  EXPECT_EQ(d.value("status", ""), "stopped");
  EXPECT_EQ(d.value("phase", -1), 0);
  EXPECT_THAT(testkit::recent_events_of("pipeline_stopped"), SizeIs(1));
  EXPECT_FALSE(fs::exists(core::_queues_dir() / "run-1" / "documents" / "notes.pdf"));
  testkit::expect_final(testkit::RunLeft{.research = d, .meta = file("meta.json"), .delivery = file("delivery.json"),
                                         .events = testkit::recent_events()});
}

}  // namespace
}  // namespace zv::run
