// The run-command listener on the Firestore emulator: the start-up sweep, the first
// snapshot's staleness rule, ping, actions without a handler, the acknowledgements as they
// land in the event log, and the run-level rows with their sentinels, config.json merges and
// events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../core/capture.hpp"
#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "tests/firebase/fixture.hpp"
#include "cloud/research_doc.hpp"
#include "control/command_listener.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/device_config.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "testkit/sim_clock.hpp"
#include "testkit/writes.hpp"

namespace zv::control {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

// The listener only ever closes the run's browser; the stand-in counts the closes.
class NoopBrowser : public RunBrowser {
 public:
  asio::awaitable<void> close() override {
    ++closes;
    co_return;
  }
  std::atomic<int> closes{0};
  bool context_set() const override { return false; }
  asio::awaitable<void> start() override { co_return; }
  asio::awaitable<PagePtr> new_tab(std::string) override { co_return nullptr; }
};

class CommandListenerTest : public firebase::FirestoreTest {
 protected:
  void SetUp() override {
    cloud::_firebase_db.store(std::make_shared<firebase::FirestoreClient>(db_));
    // The paired device whose id the listener's marks carry, as the rules of the user's tree ask.
    core::_init_paths();
    core::_device_id.reset();
    core::save_device_config("dev-cmd", "u1");
    _controls.reset();
    _runtime.phase = 0;
    set_command_wall_clock([] { return kNow; });
    set_server_exit_hook([this](const std::string& source, const ServerExitOptions& o) {
      std::lock_guard lk(mu);
      names.push_back("exit " + source);
      exit_after_run = o.after_run;
      cv.notify_all();
    });
  }
  void TearDown() override {
    _stop_command_listener();
    EXPECT_TRUE(testkit::drain_writes());
    set_server_exit_hook(nullptr);
    set_command_wall_clock(nullptr);
    _active_browser_ref.store(nullptr);
    cloud::clear_run_identity();
    core::clear_tracks();
    core::_set_program_dir_for_tests({});
    cloud::_firebase_db.store(nullptr);
    core::_device_id.reset();
    _controls.reset();
    _runtime.phase = 0;
  }
  // Arms a run for u/r: its folder in the queues folder (sentinels, config.json) and the
  // identity its events are written under.
  void arm_run(const std::string& uid, const std::string& rid) {
    core::_set_program_dir_for_tests(home());
    core::init_tracks("cmd_run");
    run_dir = core::_queues_dir() / "cmd_run";
    std::filesystem::create_directories(run_dir);
    cloud::set_run_identity(uid, rid);
  }
  // The events of u/r once everything emitted so far has landed, in emission order.
  std::vector<Record> events(const std::string& uid, const std::string& rid) {
    EXPECT_TRUE(testkit::drain_writes());
    std::vector<Record> out;
    for (auto& d : db_.collection(cloud::research_doc_path(uid, rid) + "/pipeline_events")
                       .order_by("seq")
                       .get())
      out.push_back(d.data());
    return out;
  }
  std::vector<std::string> posted() {
    std::lock_guard lk(mu);
    return names;
  }
  std::filesystem::path run_dir;
  bool exit_after_run = false;  // of the last exit scheduled
  PostFn poster() {
    return [this](std::string what, std::function<void()> fn) {
      std::lock_guard lk(mu);
      names.push_back(std::move(what));
      calls.push_back(std::move(fn));
      cv.notify_all();
    };
  }
  // Runs the posted calls in order on the process's loop, as the run would, until the loop
  // has nothing left to do (a browser close the calls started included).
  void run_posted() {
    std::vector<std::function<void()>> todo;
    {
      std::lock_guard lk(mu);
      todo.swap(calls);
    }
    for (auto& fn : todo) asio::post(core::loop(), std::move(fn));
    core::loop().restart();
    core::loop().run_for(std::chrono::seconds(10));
  }
  bool wait_name(const std::string& name) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20),
                       [&] { return std::find(names.begin(), names.end(), name) != names.end(); });
  }
  // Starts the listener and waits until it answers a ping. The emulator can miss a write that
  // lands while a listen is still being set up, so a test that writes commands straight after
  // the start waits for this first; a ping is never acknowledged, so the event log is
  // unchanged. A ping that goes unanswered is written again under a new name.
  bool start_listening(const std::string& uid, const std::string& rid, PostFn post) {
    _start_command_listener(uid, rid, std::move(post));
    auto commands = db_.collection("users/" + uid + "/researches/" + rid + "/commands");
    for (int attempt = 0; attempt < 10; ++attempt) {
      auto warm = commands.document("warm_up_" + std::to_string(attempt));
      warm.set({{"action", "ping"}});
      if (testkit::wait_until([&] { return warm.get().data().contains("pongedAt"); },
                              std::chrono::seconds(2)))
        return true;
    }
    return false;
  }
  // Waits for the listener to have finished with a document it deletes.
  bool wait_gone(const firebase::DocumentReference& ref) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ref.get().exists()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> names;
  std::vector<std::function<void()>> calls;
};

TEST_F(CommandListenerTest, FirstSnapshotSweepStalenessPingAndUnknownActions) {
  auto commands = db_.collection("users/u1/researches/r1/commands");
  auto processed = commands.document("processed");
  processed.set({{"action", "pause"}, {"processed", true}});
  auto stale = commands.document("stale");
  stale.set({{"action", "skip_init_verify"}, {"timestamp", kNow - 30001}});
  auto fresh = commands.document("fresh");
  fresh.set({{"action", "retry_init_verify"}, {"timestamp", kNow - 30000}});
  auto text_stamp = commands.document("text_stamp");
  text_stamp.set({{"action", "continue_anyway"}, {"timestamp", "0"}});
  auto ping = commands.document("ping");
  ping.set({{"action", "ping"}, {"command_id", "c1"}});
  auto crash = commands.document("crash");
  crash.set({{"action", "resume_from_checkpoint"}, {"command_id", "c2"}});
  // A Firestore timestamp, however old, and 0 are no numeric stamps: both run.
  auto ts_value = commands.document("ts_value");
  ts_value.set({{"action", "pause"}, {"timestamp", firebase::Timestamp::from_epoch_ms(1000).to_record()}});
  auto zero = commands.document("zero");
  zero.set({{"action", "add_context"}, {"text", "more"}, {"timestamp", 0}});
  // A float stamp past the 64-bit range is clamped, not cast: far in the future, it runs.
  auto huge = commands.document("huge");
  huge.set({{"action", "dismiss_alert"}, {"alert_id", "h1"}, {"timestamp", 1e30}});

  _start_command_listener("u1", "r1", poster());
  ASSERT_TRUE(wait_name("request_retry_init_verify"));
  ASSERT_TRUE(wait_name("set_continue_anyway"));
  ASSERT_TRUE(wait_name("request_user_pause"));
  ASSERT_TRUE(wait_name("add_context"));
  EXPECT_TRUE(wait_gone(ts_value));
  EXPECT_TRUE(wait_gone(zero));
  EXPECT_TRUE(wait_gone(huge));
  EXPECT_TRUE(wait_gone(fresh));
  EXPECT_TRUE(wait_gone(text_stamp));
  EXPECT_TRUE(wait_gone(crash));
  EXPECT_FALSE(processed.get().exists());  // swept before the subscription

  const auto stale_doc = stale.get();
  ASSERT_TRUE(stale_doc.exists());
  EXPECT_EQ(stale_doc.data()["staleSkipped"], true);
  EXPECT_EQ(stale_doc.data()["processed"], true);
  EXPECT_EQ(stale_doc.data()["deviceId"], "dev-cmd");
  const auto ping_doc = ping.get();
  ASSERT_TRUE(ping_doc.exists());
  EXPECT_EQ(ping_doc.data()["pongedAt"], kNow);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(std::count(names.begin(), names.end(), "request_skip_init_verify"), 0);
  }

  // A later snapshot: however old, a command runs.
  auto later = commands.document("later");
  later.set({{"action", "skip_init_verify"}, {"timestamp", 1}});
  ASSERT_TRUE(wait_name("request_skip_init_verify"));
  EXPECT_TRUE(wait_gone(later));
}

TEST_F(CommandListenerTest, StopStopsBeforeTheCloseMarksAndSchedulesTheExit) {
  arm_run("u2", "r2");
  auto browser = std::make_shared<NoopBrowser>();
  _active_browser_ref.store(browser);
  _start_command_listener("u2", "r2", poster());
  auto stop = db_.collection("users/u2/researches/r2/commands").document("stop");
  // Every version of the document the store had, as a listener of its own sees them.
  std::mutex seen_mu;
  std::vector<Record> seen;
  auto watch = stop.on_snapshot([&](const firebase::WatchSnapshot& snap) {
    std::lock_guard lk(seen_mu);
    seen.push_back(snap.docs.at(0).exists() ? snap.docs[0].data() : Record(nullptr));
  });
  ASSERT_TRUE(testkit::wait_until([&] {
    std::lock_guard lk(seen_mu);
    return !seen.empty();
  }));
  stop.set({{"action", "stop"}});
  ASSERT_TRUE(wait_name("exit firestore-command"));
  EXPECT_TRUE(wait_gone(stop));
  EXPECT_TRUE(std::filesystem::exists(run_dir / ".stop"));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(names,
              (std::vector<std::string>{"request_stop", "_close_now", "exit firestore-command"}));
  }
  // Run, the calls stop the run and close its browser once.
  run_posted();
  EXPECT_TRUE(_controls.is_stop());
  EXPECT_EQ(browser->closes.load(), 1);
  // Marked processed, with the device's id, before the tail delete removed it.
  const Record marked{{"action", "stop"}, {"deviceId", "dev-cmd"}, {"processed", true}};
  EXPECT_TRUE(testkit::wait_until(
      [&] {
        std::lock_guard lk(seen_mu);
        return std::find(seen.begin(), seen.end(), marked) != seen.end() &&
               seen.back().is_null();
      },
      std::chrono::seconds(20)))
      << [&] {
           std::lock_guard lk(seen_mu);
           std::string out;
           for (const auto& r : seen) out += r.dump() + "\n";
           return out;
         }();
  watch.unsubscribe();
}

// In phase 2 the browser stays open for the poll to read each agent's partial text, and the
// exit waits for the run to end; the stop is marked and consumed as in any phase. The web app's
// Stop and an agent card's Stop take that one road.
TEST_F(CommandListenerTest, AStopInPhase2LeavesTheBrowserToTheRunWhoseEndTheExitAwaits) {
  struct Row {
    const char* name;
    Record command;
    std::string exit;
    std::vector<std::string> want_posted;
  };
  const Row rows[] = {
      {"the web app's Stop", {{"action", "stop"}, {"commandId", "c-7"}}, "exit firestore-command",
       {"request_stop", "exit firestore-command"}},
      {"an agent card's Stop",
       {{"action", "agent_decision"}, {"decision", "stop"}, {"agent", "gemini"}, {"commandId", "c-8"}},
       "exit agent-decision-stop",
       {"set_agent_decision stop gemini", "request_stop", "exit agent-decision-stop", "end_card_pause"}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string rid = "r7" + std::to_string(++n);
    {
      std::lock_guard lk(mu);
      names.clear();
      calls.clear();
      exit_after_run = false;
    }
    _controls.reset();
    arm_run("u7", rid);
    _runtime.phase = 2;
    auto browser = std::make_shared<NoopBrowser>();
    _active_browser_ref.store(browser);
    // Already there when the listener starts: its first snapshot brings it.
    auto stop = db_.collection("users/u7/researches/" + rid + "/commands").document("stop");
    stop.set(row.command);
    _start_command_listener("u7", rid, poster());
    ASSERT_TRUE(wait_name(row.exit));
    EXPECT_TRUE(wait_gone(stop));
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(names, row.want_posted);
      EXPECT_TRUE(exit_after_run);
    }
    EXPECT_TRUE(std::filesystem::exists(run_dir / ".stop"));
    run_posted();
    EXPECT_TRUE(_controls.is_stop());
    EXPECT_EQ(browser->closes.load(), 0);
    _stop_command_listener();
    _active_browser_ref.store(nullptr);
  }
}

// Acknowledgements, as the web app reads them from the event log, and the rows that only log,
// mark the run folder or emit: an action without a handler (the crash card's among them) is
// acknowledged with `handled` false and deleted, as is context sent from phase 2 on, with why;
// ping is never acknowledged.
TEST_F(CommandListenerTest, AcksLandInTheEventLogAndTheRunLevelRowsTakeEffect) {
  arm_run("u3", "r3");
  _runtime.phase = 2;
  auto browser = std::make_shared<NoopBrowser>();
  _active_browser_ref.store(browser);
  // The log goes to a file while the commands run (test failures print there too, so the
  // waits only note what went wrong until the log is back on standard output).
  std::optional<core::test::StdoutFile> out(std::in_place, home() / "out.log");
  std::string missing;
  auto commands = db_.collection("users/u3/researches/r3/commands");
  if (!start_listening("u3", "r3", poster())) missing += " warm_up";

  struct Cmd {
    const char* id;
    Record data;
  };
  const std::vector<Cmd> cmds = {
      {"unknown", {{"action", "warp_drive"}, {"command_id", "k1"}}},
      {"crash", {{"action", "resume_from_checkpoint"}, {"commandId", "k2"}}},
      {"pause",
       {{"action", "pause"}, {"command_id", "k3"}, {"decisionId", "d3"}, {"decision_id", "x"}}},
      {"ping", {{"action", "ping"}, {"command_id", "k4"}}},
      {"dismiss", {{"action", "dismiss_alert"}, {"command_id", "k5"}}},
      {"dismiss_id", {{"action", "dismiss_alert"}, {"alert_id", "a7"}}},
      {"empty", {{"command_id", "k6"}}},
      {"late_context", {{"action", "add_context"}, {"text", "too late"}, {"command_id", "k7"}}},
      {"config", {{"action", "config"}, {"config", {{"model", "x"}}}}},
      {"config_empty", {{"action", "config"}, {"config", Record::object()}}},
      {"decision",
       {{"action", "agent_decision"}, {"decision", "Retry"}, {"agent", "gemini"},
        {"command_id", "k8"}}},
      {"bad_decision",
       {{"action", "agent_decision"}, {"decision", " retry"}, {"agent", "gemini"},
        {"command_id", "k9"}}},
      // Fields that would break or forge a line are shown escaped.
      {"forged", {{"action", "warp\n[ERROR] forged"}}},
      {"dismiss_escape", {{"action", "dismiss_alert"}, {"alert_id", "a8\x1b[2J"}}},
      {"discard", {{"action", "discard_run"}, {"alert_id", "w3"}}},
  };
  // One at a time, so that the event log's order is the commands' order.
  for (const auto& c : cmds) {
    auto ref = commands.document(c.id);
    ref.set(c.data);
    const bool done =
        std::string(c.id) == "ping"
            ? testkit::wait_until([&] { return ref.get().data().contains("pongedAt"); },
                                  std::chrono::seconds(20))
            : wait_gone(ref);
    if (!done) missing += std::string(" ") + c.id;
  }
  if (!wait_name("exit firestore-command-discard")) missing += " exit";
  const auto lines = core::test::log_tails(out->text());
  out.reset();
  ASSERT_EQ(missing, "") << "commands the listener did not finish";

  std::vector<Record> got;
  for (auto e : events("u3", "r3")) {
    Record kept{{"type", e["type"]}};
    if (e.contains("phase")) kept["phase"] = e["phase"];
    kept["data"] = e["data"];
    got.push_back(kept);
  }
  const std::vector<Record> want = {
      {{"type", "command_ack"},
       {"data",
        {{"command_id", "k1"}, {"decision_id", nullptr}, {"ack_action", "warp_drive"},
         {"handled", false}}}},
      {{"type", "command_ack"},
       {"data",
        {{"command_id", "k2"}, {"decision_id", nullptr}, {"ack_action", "resume_from_checkpoint"},
         {"handled", false}}}},
      {{"type", "command_ack"},
       {"data", {{"command_id", "k3"}, {"decision_id", "d3"}, {"ack_action", "pause"}}}},
      {{"type", "command_ack"},
       {"data", {{"command_id", "k5"}, {"decision_id", nullptr}, {"ack_action", "dismiss_alert"}}}},
      {{"type", "command_ack"},
       {"data",
        {{"command_id", "k7"}, {"decision_id", nullptr}, {"ack_action", "add_context"},
         {"handled", false}, {"reason", "input disabled from Phase 2 onward"}}}},
      {{"type", "config_updated"}, {"data", {{"config", {{"model", "x"}}}}}},
      {{"type", "command_ack"},
       {"data", {{"command_id", "k8"}, {"decision_id", nullptr}, {"ack_action", "agent_decision"}}}},
      {{"type", "pipeline_complete"},
       {"phase", 2},
       {"data",
        {{"status", "terminated_by_user_discard"}, {"reason", "user_discard_after_watchdog_t3"}}}},
  };
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(nlohmann::json::parse(got[i].dump()), nlohmann::json::parse(want[i].dump()))
        << "event " << i;

  EXPECT_EQ(posted(), (std::vector<std::string>{"request_user_pause", "update_config",
                                                "_write_config_to_disk",
                                                "set_agent_decision retry gemini",
                                                "end_card_pause", "request_stop",
                                                "_close_now_discard",
                                                "exit firestore-command-discard"}));
  EXPECT_TRUE(std::filesystem::exists(run_dir / ".pause"));
  EXPECT_TRUE(std::filesystem::exists(run_dir / ".stop"));
  // Run in order, the calls leave: the user's pause kept through the decision, the decision
  // for Gemini, the config merged in memory and on disk, the run stopped, the browser closed.
  run_posted();
  EXPECT_TRUE(_controls.is_pause());
  EXPECT_TRUE(_controls.is_stop());
  // The discard's stop keeps the web app's status; the exit waits for the run's end.
  EXPECT_TRUE(_controls.discarded);
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(exit_after_run);
  }
  EXPECT_EQ(_controls.pending_agent_decision_agent, "gemini");
  EXPECT_EQ(_controls.pop_agent_decision(), "retry");
  EXPECT_EQ(_controls.pop_config_updates(), (Record{{"model", "x"}}));
  EXPECT_EQ(core::parse_record(core::read_file(run_dir / "config.json").value_or("")),
            (Record{{"model", "x"}}));
  EXPECT_EQ(browser->closes.load(), 1);
  const auto ping = commands.document("ping").get().data();
  EXPECT_EQ(ping["processed"], true);
  EXPECT_EQ(ping["pongedAt"], kNow);

  const std::vector<std::string> want_lines = {
      "[INFO] Command received: warp_drive — no handler on the device",
      "[INFO] Command received: resume_from_checkpoint — no handler on the device",
      "[INFO] Command received: PAUSE",
      "[INFO] Command received: DISMISS_ALERT id=?",
      "[INFO] Command received: DISMISS_ALERT id=a7",
      "[WARN] Command received: ADD_CONTEXT IGNORED (phase=2 — input disabled from Phase 2 "
      "onward)",
      "[INFO] Command received: CONFIG update (written to disk + ack emitted)",
      "[INFO] Command received: AGENT_DECISION agent=gemini decision=retry",
      "[WARN] Command received: AGENT_DECISION agent=gemini INVALID decision= retry",
      "[INFO] Command received: 'warp\\n[ERROR] forged' — no handler on the device",
      "[INFO] Command received: DISMISS_ALERT id='a8\\x1b[2J'",
      "[INFO] Command received: DISCARD_RUN id=w3 — terminating; results saved so far are kept",
  };
  std::vector<std::string> command_lines;
  for (const auto& l : lines)
    if (l.find("Command received") != std::string::npos) command_lines.push_back(l);
  EXPECT_EQ(command_lines, want_lines);
}

// A command whose fields are of the wrong type, or a retry of an agent that nothing retries, is
// refused with its id; the rest of its batch, here the first snapshot, still runs, the stop
// that follows it included.
TEST_F(CommandListenerTest, ABadCommandIsRefusedAndTheRestOfItsBatchRuns) {
  arm_run("u5", "r5");
  auto commands = db_.collection("users/u5/researches/r5/commands");
  // The first snapshot brings these in id order.
  const std::vector<std::pair<std::string, Record>> batch = {
      {"a_agent", {{"action", "retry_agent"}, {"agent", 5}}},
      {"b_mode", {{"action", "retry_agent"}, {"agent", "gemini"}, {"mode", {{"x", 1}}}}},
      {"b_unknown", {{"action", "retry_agent"}, {"agent", " NotebookLM "}, {"mode", "hard"}}},
      {"c_decision", {{"action", "agent_decision"}, {"agent", "claude"}, {"decision", true}}},
      {"d_skip", {{"action", "skip_agent"}, {"agent", "claude"}}},
      {"e_stop", {{"action", "stop"}}},
  };
  for (const auto& [id, data] : batch) commands.document(id).set(data);
  std::optional<core::test::StdoutFile> out(std::in_place, home() / "out.log");
  _start_command_listener("u5", "r5", poster());
  const bool stopped = wait_name("exit firestore-command");
  bool all_gone = true;
  for (const auto& [id, data] : batch) all_gone = wait_gone(commands.document(id)) && all_gone;
  const auto lines = core::test::log_tails(out->text());
  out.reset();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(all_gone);
  EXPECT_EQ(posted(), (std::vector<std::string>{"request_skip_agent claude", "end_card_pause",
                                                "_clear_pending_decision claude",
                                                "_AGENT_ERROR_CARD_TS erase claude",
                                                "request_stop", "exit firestore-command"}));
  std::vector<std::string> refused;
  for (const auto& l : lines)
    if (l.find("Command refused") != std::string::npos) refused.push_back(l);
  EXPECT_EQ(refused, (std::vector<std::string>{
                         "[WARN] Command refused: retry_agent id=a_agent — field 'agent' is not text",
                         "[WARN] Command refused: retry_agent id=b_mode — field 'mode' is not text",
                         "[WARN] Command refused: retry_agent id=b_unknown — unknown agent 'notebooklm'",
                         "[WARN] Command refused: agent_decision id=c_decision — field 'decision' "
                         "is not text",
                     }));
}

// resume: a config map is handed to the loop and merged into config.json before the resume is
// posted; `.pause` goes and a stop's `.stop` stays. Without a map only the resume is posted.
TEST_F(CommandListenerTest, ResumeMergesItsConfigBeforeTheResumeRuns) {
  arm_run("u4", "r4");
  core::write_file_in_place(run_dir / "config.json", R"({"keep": 1, "model": "old"})");
  // Runs each posted call at once, in order, noting config.json as the resume runs.
  std::mutex calls_mu;
  std::vector<std::string> order;
  std::string config_at_resume;
  PostFn run_in_order = [&](std::string what, std::function<void()> fn) {
    std::lock_guard lk(calls_mu);
    if (what == "request_resume")
      config_at_resume = core::read_file(run_dir / "config.json").value_or("");
    fn();
    order.push_back(std::move(what));
  };
  auto commands = db_.collection("users/u4/researches/r4/commands");
  ASSERT_TRUE(start_listening("u4", "r4", run_in_order));
  struct Case {
    const char* id;
    Record data;
    std::vector<std::string> posts;
    const char* line;
  };
  const Case cases[] = {
      {"with_config",
       {{"action", "resume"}, {"config", {{"model", "new"}, {"depth", 3}}}},
       {"update_config", "_write_config_to_disk", "request_resume"},
       "[INFO] Command received: RESUME (with config update)"},
      {"plain", {{"action", "resume"}, {"config", Record::object()}}, {"request_resume"},
       "[INFO] Command received: RESUME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    core::write_file_in_place(run_dir / ".pause", "");
    core::write_file_in_place(run_dir / ".stop", "");
    {
      std::lock_guard lk(calls_mu);
      order.clear();
      config_at_resume.clear();
    }
    auto ref = commands.document(c.id);
    std::optional<core::test::StdoutFile> out(std::in_place, home() / "out.log");
    ref.set(c.data);
    const bool gone = wait_gone(ref);
    const auto lines = core::test::log_tails(out->text());
    out.reset();
    ASSERT_TRUE(gone);
    std::lock_guard lk(calls_mu);
    EXPECT_EQ(order, c.posts);
    EXPECT_EQ(nlohmann::json::parse(config_at_resume),
              nlohmann::json::parse(R"({"keep": 1, "model": "new", "depth": 3})"));
    EXPECT_FALSE(std::filesystem::exists(run_dir / ".pause"));
    EXPECT_TRUE(std::filesystem::exists(run_dir / ".stop"));
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
  }
  EXPECT_EQ(nlohmann::json::parse(_controls.pop_config_updates().dump()),
            nlohmann::json::parse(R"({"model": "new", "depth": 3})"));
}

// The control words through the listener's rows and the run's waits, each in the order it came:
// the commands of a row land one by one, and their calls run on the loop a second into the wait
// the row sets up (all of them in that one turn). Each row then checks what the run holds, the
// folder's sentinels, the research's phase statuses and the run's events.
TEST_F(CommandListenerTest, ControlWordsAreTakenInTheOrderTheyCame) {
  enum class Wait { none, pause, card };
  struct Row {
    const char* name;
    std::function<void()> before;  // the run's state when the commands come
    Wait wait;
    int card_phase;
    std::vector<Record> commands;
    std::optional<std::string> card_answer;  // of the card wait
    bool wait_done;                          // the wait (then, after a card, the pause) ended
    bool paused, stopped, pause_file, stop_file;
    Record phases;  // the research's phase statuses afterwards
    std::vector<std::string> events;
    // When the request that started the run was made; the commands are then in the store
    // before the listener starts, and its first snapshot brings them.
    std::optional<std::int64_t> request_ms = std::nullopt;
  };
  const Record failed_phase2 = Record::array({{{"phase", 2}, {"status", "failed"}}});
  const Row rows[] = {
      // A double click, or a stale button: the Resume after a cancel leaves the cancel's stop.
      {"a resume after a cancel",
       [this] {
         _controls.request_user_pause();
         core::write_file_in_place(run_dir / ".pause", "");
         _controls.request_stop();
         core::write_file_in_place(run_dir / ".stop", "");
       },
       Wait::pause, 0, {{{"action", "resume"}, {"command_id", "c-r"}}}, std::nullopt, true,
       false, true, false, true, failed_phase2, {"command_ack"}},
      // The card's own pause ends with its answer; the user's Pause sent meanwhile holds the run
      // when the card ends.
      {"a pause during a card, then the card answered",
       [] { _controls.request_pause("phase_timeout"); }, Wait::card, 2,
       {{{"action", "pause"}, {"command_id", "c-p"}},
        {{"action", "retry_phase"}, {"phase", 2}, {"command_id", "c-t"}}},
       "retry", false, true, false, true, false,
       Record::array({{{"phase", 2}, {"status", "running"}}}), {"command_ack", "command_ack"}},
      {"a resume then a pause in one turn",
       [this] {
         _controls.request_user_pause();
         core::write_file_in_place(run_dir / ".pause", "");
       },
       Wait::pause, 0,
       {{{"action", "resume"}, {"command_id", "c-r"}}, {{"action", "pause"}, {"command_id", "c-p"}}},
       std::nullopt, false, true, false, true, false, failed_phase2, {"command_ack", "command_ack"}},
      // No card waits for it: the phase stays as its end left it.
      {"a late retry", [] {}, Wait::none, 0,
       {{{"action", "retry_phase"}, {"phase", 2}, {"command_id", "c-t"}}}, std::nullopt, true,
       false, false, false, false, failed_phase2, {"command_ack"}},
      // Pressed while the device was down, after the resume that brought the run back: the Stop
      // is obeyed; a Pause from before that resume is stale.
      {"a stop made 60 s before the listener starts, after the run's request", [] {}, Wait::none, 0,
       {{{"action", "pause"}, {"command_id", "c-p"}, {"timestamp", kNow - 130000}},
        {{"action", "stop"}, {"command_id", "c-s"}, {"timestamp", kNow - 60000}}},
       std::nullopt, true, false, true, false, true, failed_phase2, {"command_ack"}, kNow - 120000},
      // So are a card's Stop and a Discard: each ends the research this run continues.
      {"a card's Stop made 60 s before the listener starts, after the run's request", [] {}, Wait::none, 0,
       {{{"action", "pause"}, {"command_id", "c-p"}, {"timestamp", kNow - 130000}},
        {{"action", "agent_decision"}, {"agent", "gemini"}, {"decision", "Stop"}, {"command_id", "c-s"},
         {"timestamp", kNow - 60000}}},
       std::nullopt, true, false, true, false, true, failed_phase2, {"command_ack"}, kNow - 120000},
      {"a Discard made 60 s before the listener starts, after the run's request", [] {}, Wait::none, 0,
       {{{"action", "pause"}, {"command_id", "c-p"}, {"timestamp", kNow - 130000}},
        {{"action", "discard_run"}, {"alert_id", "phase2_watchdog"}, {"command_id", "c-d"}, {"timestamp", kNow - 60000}}},
       std::nullopt, true, false, true, false, true, failed_phase2, {"command_ack", "pipeline_complete"},
       kNow - 120000},
      // Any other answer to a card made as long ago is stale.
      {"a card's Retry made 60 s before the listener starts, after the run's request", [] {}, Wait::none, 0,
       {{{"action", "pause"}, {"command_id", "c-p"}, {"timestamp", kNow - 130000}},
        {{"action", "agent_decision"}, {"agent", "gemini"}, {"decision", "retry"}, {"command_id", "c-t"},
         {"timestamp", kNow - 60000}}},
       std::nullopt, true, false, false, false, false, failed_phase2, {}, kNow - 120000},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string rid = "rw" + std::to_string(++n);
    {
      std::lock_guard lk(mu);
      names.clear();
      calls.clear();
    }
    _controls.reset();
    arm_run("u8", rid);
    std::filesystem::remove(run_dir / ".pause");
    std::filesystem::remove(run_dir / ".stop");
    auto research = db_.document(cloud::research_doc_path("u8", rid));
    research.set({{"status", "ongoing"}, {"phase", 2}, {"phases", failed_phase2}});
    row.before();
    auto commands = db_.collection(cloud::research_doc_path("u8", rid) + "/commands");
    int k = 0;
    if (row.request_ms) {
      for (const auto& c : row.commands) commands.document("c" + std::to_string(++k)).set(c);
      _start_command_listener("u8", rid, poster(), row.request_ms);
      for (int i = 1; i <= k; ++i) {
        auto ref = commands.document("c" + std::to_string(i));
        // Done with once it is deleted (a command taken is marked processed before its row
        // posts its calls) or left marked stale.
        ASSERT_TRUE(testkit::wait_until([&] {
          const auto d = ref.get();
          return !d.exists() || d.data().value("staleSkipped", false);
        }));
      }
    } else {
      ASSERT_TRUE(start_listening("u8", rid, poster()));
      for (const auto& c : row.commands) {
        auto ref = commands.document("c" + std::to_string(++k));
        ref.set(c);
        ASSERT_TRUE(wait_gone(ref));
      }
    }
    std::vector<std::function<void()>> todo;
    {
      std::lock_guard lk(mu);
      todo.swap(calls);
    }
    std::optional<std::string> answer;
    bool done = false, ended = false;
    {
      testkit::SimClock clock;
      auto wait = [&]() -> asio::awaitable<void> {
        if (row.wait == Wait::card) {
          answer = co_await _controls.await_phase_decision(row.card_phase, 600);
          co_await _controls.wait_if_paused();
        } else if (row.wait == Wait::pause) {
          co_await _controls.wait_if_paused();
        }
        done = true;
      };
      asio::co_spawn(core::loop(), wait(), asio::detached);
      clock.at(std::chrono::seconds(1), [&] {
        for (auto& fn : todo) fn();
      });
      core::loop().restart();
      clock.run(core::loop());
      _stop_command_listener();
      ended = done;
      // A wait still held is let go before the clock goes.
      if (!done) {
        _controls.request_stop();
        core::loop().restart();
        clock.run(core::loop());
      }
    }
    EXPECT_EQ(answer, row.card_answer);
    EXPECT_EQ(ended, row.wait_done);
    EXPECT_EQ(_controls.is_pause(), row.paused);
    EXPECT_EQ(_controls.is_stop(), row.stopped || !row.wait_done);
    EXPECT_EQ(std::filesystem::exists(run_dir / ".pause"), row.pause_file);
    EXPECT_EQ(std::filesystem::exists(run_dir / ".stop"), row.stop_file);
    EXPECT_TRUE(testkit::drain_writes());
    EXPECT_EQ(research.get().data().value("phases", Record()), row.phases);
    std::vector<std::string> types;
    for (const auto& e : events("u8", rid)) types.push_back(e.value("type", std::string()));
    EXPECT_EQ(types, row.events);
    // Only a command from before the run's request was left as stale.
    if (row.request_ms) {
      const auto stale = commands.document("c1").get();
      ASSERT_TRUE(stale.exists());
      EXPECT_EQ(stale.data().value("staleSkipped", false), true);
    }
  }
}

}  // namespace
}  // namespace zv::control
