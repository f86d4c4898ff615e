// Device commands against the Firestore emulator: a paired device (owner "owner-1") whose
// listener runs on the client's thread, with its own `queues` folder and a fixed epoch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>

#include "../cloud/device_cloud_fixture.hpp"
#include "../core/capture.hpp"
#include "cli/module_load.hpp"
#include "cloud/research_doc.hpp"
#include "core/claims.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "core/worker.hpp"
#include "firebase/faults.hpp"
#include "serve/device_commands.hpp"
#include "serve/enqueue.hpp"
#include "serve/intake.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "serve/job_queue.hpp"
#include "serve/job_worker.hpp"
#include "serve/pending_snapshot.hpp"
#include "serve/server.hpp"
#include "serve/server_exit.hpp"
#include "serve/update_command.hpp"
#include "serve/update_status.hpp"
#include "serve/update_reconcile.hpp"
#include "serve/version_hooks.hpp"
#include "run/pipeline.hpp"
#include "run/stage_util.hpp"
#include "testkit/folder_holder.hpp"
#include "testkit/run_final.hpp"
#include "testkit/sim_clock.hpp"
#include "testkit/writes.hpp"

namespace zv::serve {
namespace {

namespace fs = std::filesystem;
using core::test::lines_with;

void write_text(const fs::path& p, const std::string& text) { core::write_file_in_place(p, text); }
std::string read_text(const fs::path& p) { return core::read_file(p).value_or(""); }

// How many log lines (without their time) are exactly `line`.
size_t count_line(const std::string& out, const std::string& line) {
  size_t n = 0;
  for (const auto& l : core::test::log_tails(out)) n += l == line;
  return n;
}
// The received lines of document `id`.
std::vector<std::string> received(const std::string& out, const std::string& id) {
  std::vector<std::string> hits;
  const std::string tail = " doc=" + id;
  for (const auto& l : lines_with(out, "received action="))
    if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) hits.push_back(l);
  return hits;
}

constexpr std::int64_t T = 1'800'000'000'000;

Record command(const std::string& action, Record extra = Record::object()) {
  Record r = extra;
  r["action"] = action;
  if (!r.contains("submittedBy")) r["submittedBy"] = "owner-1";
  return r;
}

struct ExitSeen {
  static inline std::mutex mu;
  static inline std::vector<double> sleeps;
  static inline std::promise<int>* ended = nullptr;
};

class DeviceCommandsTest : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    cloud::test::DeviceCloudTest::SetUp();
    core::_set_program_dir_for_tests(program_.path());
    core::_init_queue_state();
    core::clear_tracks();
    saved_worker_ = core::WORKER_ID;
    core::WORKER_ID = 1;
    clock_ = std::make_unique<testkit::SimClock>();
    core::rebase_epoch_clock(T);
    pair_device_user("dev-1");
    configure_device("dev-1");
    ASSERT_TRUE(cloud::init_firebase());
    admin().document("devices/dev-1").set({{"name", "mac"}});
    set_serve_hooks({.detect_supervised = [this] { return supervised_; }});
    set_version_hooks({.installed_version = [] { return std::string("1.4.0"); }});
    detail::reset_exit_scheduled();
    saved_sleep_ = detail::exit_sleep;
    saved_exit_ = detail::exit_process;
    ExitSeen::sleeps.clear();
    ExitSeen::ended = &ended_;
    detail::exit_sleep = [](double s) {
      std::lock_guard lock(ExitSeen::mu);
      ExitSeen::sleeps.push_back(s);
    };
    detail::exit_process = [](int status) { ExitSeen::ended->set_value(status); };
  }
  void TearDown() override {
    if (reg_) reg_->unsubscribe();
    firebase::clear_faults();
    detail::exit_sleep = saved_sleep_;
    detail::exit_process = saved_exit_;
    detail::reset_exit_scheduled();
    set_serve_hooks({});
    set_version_hooks({});
    core::WORKER_ID = saved_worker_;
    core::clear_tracks();
    core::_init_queue_state();
    clock_.reset();
    core::_set_program_dir_for_tests({});
    cloud::test::DeviceCloudTest::TearDown();
  }
  firebase::FirestoreClient& admin() {
    if (!admin_)
      admin_ = std::make_unique<firebase::FirestoreClient>(firebase::FirestoreOptions{.project = project_});
    return *admin_;
  }
  firebase::DocumentReference cmd(const std::string& id) { return admin().document("devices/dev-1/commands/" + id); }
  std::optional<Record> cmd_data(const std::string& id) {
    auto snap = cmd(id).get();
    if (!snap.exists()) return std::nullopt;
    return snap.data();
  }
  // Starts the listener and waits until the document `last` (an unknown action, handled after
  // every document before it in the delivery) is gone.
  std::string start_and_wait(const std::string& last, const std::function<void()>& before_start = {}) {
    cmd(last).set(command("noop"));
    if (before_start) before_start();
    return core::test::captured([&] {
      reg_ = _start_device_command_listener("owner-1", "dev-1", std::nullopt);
      ASSERT_TRUE(reg_.has_value());
      wait_gone(last);
    });
  }
  void wait_gone(const std::string& id) {
    ASSERT_TRUE(testkit::wait_until([&] { return !cmd_data(id).has_value(); }, std::chrono::seconds(30))) << id;
  }
  fs::path queues() { return core::_queues_dir(); }
  Record update_status() { return admin().document("devices/dev-1").get().data().value("updateStatus", Record()); }

  bool supervised_ = false;
  std::optional<firebase::ListenerRegistration> reg_;
  std::promise<int> ended_;
  std::unique_ptr<testkit::SimClock> clock_;

 private:
  testkit::TempDir program_;
  int saved_worker_ = 1;
  std::unique_ptr<firebase::FirestoreClient> admin_;
  void (*saved_sleep_)(double) = nullptr;
  void (*saved_exit_)(int) = nullptr;
};

// What became of one document: run (received, deleted) or stale (marked, no line).
enum class Fate { run, stale };

TEST_F(DeviceCommandsTest, DispatchGatesEachDocumentOnItsOwn) {
  struct Row {
    const char* id;
    Record fields;
    Fate fate;
    const char* quoted;
  };
  const std::vector<Row> rows = {
      {"t30000", command("noop", {{"timestamp", T - 30'000}}), Fate::run, "'noop'"},
      {"t30001", command("noop", {{"timestamp", T - 30'001}}), Fate::stale, nullptr},
      {"t-float", command("noop", {{"timestamp", double(T - 40'000) + 0.5}}), Fate::stale, nullptr},
      {"ts-missing", command("noop"), Fate::run, "'noop'"},
      {"ts-zero", command("noop", {{"timestamp", 0}}), Fate::run, "'noop'"},
      {"ts-negative", command("noop", {{"timestamp", -5}}), Fate::run, "'noop'"},
      {"ts-text", command("noop", {{"timestamp", "1"}}), Fate::run, "'noop'"},
      {"ts-future", command("noop", {{"timestamp", T + 600'000}}), Fate::run, "'noop'"},
      {"ts-infinite", command("noop", {{"timestamp", std::numeric_limits<double>::infinity()}}), Fate::run, "'noop'"},
      {"capital", command("Restart"), Fate::run, "'Restart'"},
      {"blank", Record{{"submittedBy", "owner-1"}}, Fate::run, "''"},
      {"not-text", Record{{"action", 42}, {"submittedBy", "owner-1"}}, Fate::run, "'42'"},
  };
  for (const auto& r : rows) cmd(r.id).set(r.fields);
  const std::string out = start_and_wait("zz-last");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    const auto data = cmd_data(r.id);
    const auto lines = received(out, r.id);
    switch (r.fate) {
      case Fate::run:
        EXPECT_FALSE(data.has_value());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string("[INFO] [device-cmds] received action=") + r.quoted + " doc=" + r.id);
        break;
      case Fate::stale:
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ((*data)["processed"], true);
        EXPECT_EQ((*data)["staleSkipped"], true);
        EXPECT_TRUE(lines.empty());
        break;
    }
  }
  // Neither the capitalised word nor anything else restarted or reported.
  EXPECT_TRUE(lines_with(out, "RESTART").empty());
  EXPECT_TRUE(update_status().is_null());

  // A document already marked processed (the start-up sweep takes those present at start).
  const std::string later = core::test::captured([&] {
    cmd("processed").set(command("restart", {{"processed", true}, {"timestamp", T}}));
    cmd("zz-after").set(command("noop"));
    wait_gone("zz-after");
  });
  const auto data = cmd_data("processed");
  ASSERT_TRUE(data.has_value());
  EXPECT_FALSE(data->contains("staleSkipped"));
  EXPECT_TRUE(received(later, "processed").empty());
  EXPECT_TRUE(lines_with(later, "RESTART").empty());
}

TEST_F(DeviceCommandsTest, WorkerTwoLeavesTheWorkerOneCommands) {
  core::WORKER_ID = 2;
  for (const char* a : {"update", "check-update", "restart"}) cmd(a).set(command(std::string(" ") + a + " "));
  const std::string out = start_and_wait("zz-noop");
  for (const char* a : {"update", "check-update", "restart"}) {
    SCOPED_TRACE(a);
    EXPECT_EQ(count_line(out, std::string("[INFO] [device-cmds] received action='") + a + "' doc=" + a), 1u);
    auto data = cmd_data(a);
    ASSERT_TRUE(data.has_value());
    EXPECT_FALSE(data->contains("processed"));
  }
  EXPECT_TRUE(lines_with(out, "RESTART").empty());
}

TEST_F(DeviceCommandsTest, AFailedDeleteIsMarkedAndTheCommandStillRuns) {
  fs::create_directories(queues() / "old-run");
  cmd("wipe").set(command("clear_local_storage"));
  const std::string out =
      start_and_wait("zz-last", [] { firebase::inject_fault("Commit", firebase::StatusCode::UNAVAILABLE, 1); });
  auto data = cmd_data("wipe");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ((*data)["processed"], true);
  EXPECT_EQ(lines_with(out, "[WARN] [device-cmds] doc cleanup failed for wipe: ").size(), 1u);
  EXPECT_FALSE(fs::exists(queues() / "old-run"));
}

TEST_F(DeviceCommandsTest, OnlyTheOwnerResetsOrWipes) {
  fs::create_directories(queues() / "old-run");
  cmd("a-reset").set(command("hard_reset", {{"submittedBy", "sharer-1"}}));
  cmd("b-wipe").set(command("clear_local_storage", {{"submittedBy", "sharer-1"}}));
  cmd("c-wipe-anon").set(Record{{"action", "clear_local_storage"}});
  std::string out = start_and_wait("zz-noop");
  EXPECT_EQ(lines_with(out, "[WARN] [device-cmds] HARD_RESET: refusing — submittedBy is not the device owner").size(), 1u);
  EXPECT_EQ(lines_with(out, "[WARN] [device-cmds] CLEAR_LOCAL_STORAGE: refusing — submittedBy is not the device owner").size(), 2u);
  for (const char* id : {"a-reset", "b-wipe", "c-wipe-anon"}) EXPECT_FALSE(cmd_data(id).has_value()) << id;
  EXPECT_TRUE(fs::exists(queues() / "old-run"));
  EXPECT_TRUE(lines_with(out, "CLEAR_LOCAL_STORAGE: wiped").empty());

  // The owner's wipe, on the same listener.
  out = core::test::captured([&] {
    cmd("d-wipe").set(command("clear_local_storage"));
    cmd("zz-after").set(command("noop"));
    wait_gone("zz-after");
  });
  EXPECT_EQ(count_line(out, "[INFO] [device-cmds] CLEAR_LOCAL_STORAGE: wiped 1 dir(s)"), 1u);
  EXPECT_FALSE(fs::exists(queues() / "old-run"));
}

TEST_F(DeviceCommandsTest, ListenerStartSweepsProcessedDocumentsAndNamesTheDevice) {
  cmd("done-1").set(Record{{"action", "noop"}, {"processed", true}});
  cmd("done-2").set(Record{{"action", "restart"}, {"processed", true}, {"staleSkipped", true}});
  const std::string out = start_and_wait("zz-new");
  EXPECT_FALSE(cmd_data("done-1").has_value());
  EXPECT_FALSE(cmd_data("done-2").has_value());
  EXPECT_TRUE(lines_with(out, "doc=done-").empty());
  EXPECT_EQ(count_line(out, "[INFO] Device command listener started for device dev-1…"), 1u);
  EXPECT_TRUE(reg_->active());
}

TEST_F(DeviceCommandsTest, ListenerNeedsADeviceIdAndAClient) {
  std::string out = core::test::captured([&] { EXPECT_FALSE(_start_device_command_listener("owner-1", "", std::nullopt)); });
  EXPECT_EQ(lines_with(out, "[DEBUG] [device-cmds] not starting — missing device_id/firebase").size(), 1u);
  cloud::_firebase_db.store(nullptr);
  out = core::test::captured([&] { EXPECT_FALSE(_start_device_command_listener("owner-1", "dev-1", std::nullopt)); });
  EXPECT_EQ(lines_with(out, "[DEBUG] [device-cmds] not starting — missing device_id/firebase").size(), 1u);
  EXPECT_TRUE(lines_with(out, "listener started").empty());
}

TEST_F(DeviceCommandsTest, StartLineShowsTwentyFourCharactersOfTheId) {
  const std::string id = "abcdefghijklmnopqrstuvwxyz0123";  // 30 characters
  admin().document("devices/" + id).set({{"name", "long"}});
  const std::string out = core::test::captured([&] { reg_ = _start_device_command_listener("owner-1", id, std::nullopt); });
  EXPECT_EQ(count_line(out, "[INFO] Device command listener started for device abcdefghijklmnopqrstuvwx…"), 1u);
}

TEST_F(DeviceCommandsTest, RestartRefusesDefersOrExits) {
  // Unsupervised: "failed", no exit.
  std::string out = core::test::captured([&] { _handle_restart_command("dev-1"); });
  EXPECT_EQ(lines_with(out, "[WARN] [device-cmds] RESTART: not supervised").size(), 1u);
  Record s = update_status();
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["current"], "1.4.0");
  EXPECT_TRUE(s["latest"].is_null());
  EXPECT_EQ(s["reason"], "not supervised — restart it on the machine");
  EXPECT_FALSE(_exit_scheduled.load());

  // Supervised with a job waiting and none running: "deferred".
  supervised_ = true;
  auto q = std::make_shared<JobQueue>();
  q->put_nowait(Record{{"research_id", "r1"}});
  register_job_queue(q);
  out = core::test::captured([&] { _handle_restart_command("dev-1"); });
  EXPECT_EQ(lines_with(out, "[WARN] [device-cmds] RESTART: deferred — a run is in progress").size(), 1u);
  s = update_status();
  EXPECT_EQ(s["state"], "deferred");
  EXPECT_EQ(s["reason"], "a research run is in progress");
  EXPECT_FALSE(_exit_scheduled.load());

  // Idle: the exit after 1.5 s.
  register_job_queue(nullptr);
  auto done = ended_.get_future();
  out = core::test::captured([&] {
    _handle_restart_command("dev-1");
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  });
  EXPECT_EQ(lines_with(out, "[INFO] [device-cmds] RESTART: cycling this worker").size(), 1u);
  std::lock_guard lock(ExitSeen::mu);
  ASSERT_FALSE(ExitSeen::sleeps.empty());
  EXPECT_EQ(ExitSeen::sleeps.front(), 1.5);
}

TEST_F(DeviceCommandsTest, UpdateGuardsInTheirOrder) {
  struct Row {
    const char* name;
    Record device;     // fields of the device document besides its name
    Record command;    // the command's field map
    bool in_flight;    // a live waiter's launch record
    bool supervised;
    bool running;      // this worker runs a job
    bool waiting;      // a job waits in this worker's queue
    std::optional<Record> result;  // what the self-update returns; none: not in this build
    const char* state;
    const char* reason;
    bool exits;
    bool stop_posted;
  };
  const Record owner{{"ownerUid", "owner-1"}};
  const Record by_owner{{"submittedBy", "owner-1"}};
  const Record forced{{"submittedBy", "owner-1"}, {"force", true}};
  const Record started{{"state", "started"}, {"current", "1.4.0"}, {"latest", "1.5.0"}, {"reason", ""}, {"waiter_pid", 4242}};
  const Record started_no_pid{{"state", "started"}, {"current", "1.4.0"}, {"latest", "1.5.0"}};
  const Record already{{"state", "already"}, {"current", "1.5.0"}, {"latest", "1.5.0"}, {"reason", ""}};
  const Record refused{{"state", "failed"}, {"current", "1.4.0"}, {"latest", nullptr}, {"reason", "pipx not found"}};
  const char* kNotSup = "not supervised — run `zelvane --update` on the machine";
  const char* kBusy = "a research run is in progress";
  const std::vector<Row> rows = {
      {"no owner recorded", Record::object(), by_owner, false, true, false, false, started, "failed", "not the device owner", false, false},
      {"no sender", owner, Record::object(), false, true, false, false, started, "failed", "not the device owner", false, false},
      {"a sharer", Record{{"ownerUid", "sharer-1"}}, Record{{"submittedBy", "sharer-1"}}, false, true, false, false, started,
       "failed", "not the device owner", false, false},
      {"in flight, unforced, unsupervised and busy", owner, by_owner, true, false, true, false, started, "installing", "", false, false},
      {"in flight, forced, unsupervised", owner, forced, true, false, false, false, started, "failed", kNotSup, false, false},
      {"unsupervised", owner, by_owner, false, false, false, false, started, "failed", kNotSup, false, false},
      {"running", owner, by_owner, false, true, true, false, started, "deferred", kBusy, false, false},
      {"waiting jobs", owner, by_owner, false, true, false, true, started, "deferred", kBusy, false, false},
      {"only another worker busy", Record{{"ownerUid", "owner-1"}, {"busyWorkerIds", Record::array({2})}}, by_owner, false, true,
       false, false, started, "deferred", kBusy, false, false},
      {"another worker busy, forced", Record{{"ownerUid", "owner-1"}, {"busyWorkerIds", Record::array({2})}}, forced, false,
       true, false, false, started, "started", "", true, false},
      {"this worker busy, forced", owner, forced, false, true, true, false, started, "started", "", true, true},
      {"in flight, forced, idle", owner, forced, true, true, false, false, started_no_pid, "started", "", true, false},
      {"already newest", owner, by_owner, false, true, false, false, already, "already", "", false, false},
      {"upgrade refused", owner, by_owner, false, true, false, false, refused, "failed", "pipx not found", false, false},
      {"no self-update in this build", owner, by_owner, false, true, false, false, std::nullopt, "failed",
       "self-update is not available in this build", false, false},
  };
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::thread loop([&] { ctx.run(); });
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Record dev = r.device;
    dev["name"] = "mac";
    admin().document("devices/dev-1").set(dev);
    if (r.in_flight)
      core::write_file_in_place(core::_UPDATE_INTENT_PATH,
                                core::dumps(Record{{"action", "upgrade"}, {"waiter_pid", 4242}, {"at", T - 60'000},
                                                   {"current", "1.3.0"}, {"latest", "1.5.0"}}));
    else
      fs::remove(core::_UPDATE_INTENT_PATH);
    supervised_ = r.supervised;
    int launches = 0;
    ServeHooks hooks{.detect_supervised = [this] { return supervised_; }};
    if (r.result)
      hooks.perform_self_update = [&launches, res = *r.result](bool force_check, bool restart_after) {
        EXPECT_TRUE(force_check && restart_after);
        ++launches;
        return res;
      };
    set_serve_hooks(hooks);
    set_version_hooks({.installed_version = [] { return std::string("1.4.0"); },
                       .pid_alive = [](long long pid) { return pid == 4242; }});
    core::_QUEUE_STATE.set("running", r.running);
    auto q = std::make_shared<JobQueue>();
    if (r.waiting) q->put_nowait(Record{{"research_id", "w"}});
    register_job_queue(q);
    control::_controls.reset();
    detail::reset_exit_scheduled();
    std::promise<int> ended;
    {
      std::lock_guard lock(ExitSeen::mu);
      ExitSeen::sleeps.clear();
      ExitSeen::ended = &ended;
    }
    Record data = r.command;
    data["action"] = "update";
    core::test::captured([&] { _handle_update_command(data, "dev-1", ctx.get_executor()); });
    const Record s = update_status();
    EXPECT_EQ(s["state"], r.state);
    EXPECT_EQ(s["reason"], r.reason);
    EXPECT_TRUE(s["at"].is_number_integer());
    EXPECT_FALSE(s.contains("waiter_pid"));
    // The self-update ran when the guards let the command through to it.
    const bool launched = r.result && s["state"] != "installing" && s["reason"] != "not the device owner" &&
                          s["reason"] != kNotSup && s["reason"] != kBusy;
    EXPECT_EQ(launches, launched ? 1 : 0);
    if (std::string(r.state) == "installing") {
      EXPECT_EQ(s["current"], "1.3.0");
      EXPECT_EQ(s["latest"], "1.5.0");
    } else if (launched) {
      EXPECT_EQ(s["current"], r.result->value("current", Record()));
      EXPECT_EQ(s["latest"], r.result->value("latest", Record()));
    } else {
      EXPECT_EQ(s["current"], "1.4.0");
      EXPECT_TRUE(s["latest"].is_null());
    }
    EXPECT_EQ(_exit_scheduled.load(), r.exits);
    if (r.exits) {
      ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
      std::lock_guard lock(ExitSeen::mu);
      EXPECT_EQ(ExitSeen::sleeps.front(), 1.5);
    }
    // The stop is posted before the exit is scheduled; the loop has run it by now or soon.
    if (r.stop_posted)
      EXPECT_TRUE(testkit::wait_until([] { return control::_controls.is_stop(); }));
    else
      EXPECT_FALSE(control::_controls.is_stop());
    // A forced launch past a live record discards the record; a refusal leaves it.
    if (r.in_flight) {
      EXPECT_EQ(fs::exists(core::_UPDATE_INTENT_PATH), !r.exits);
    }
  }
  work.reset();
  ctx.stop();
  loop.join();
  register_job_queue(nullptr);
  control::_controls.reset();
}

TEST_F(DeviceCommandsTest, StatusWritesReplaceTheMapAndTheCheckStampsItsTime) {
  // The whole map replaced, a caller's `at` overwritten.
  admin().document("devices/dev-1").update({{"updateStatus", {{"state", "installed"}, {"needsRestart", true}, {"at", 1}}}});
  EXPECT_TRUE(_write_update_status("dev-1", Record{{"state", "failed"}, {"reason", "x"}, {"at", 7}}));
  Record s = update_status();
  EXPECT_EQ(s.size(), 3u) << s.dump();
  EXPECT_EQ(s["at"], T);

  struct Row {
    const char* name;
    std::function<Record()> fields;
    Record expect;  // the version fields after the check (besides versionCheckedAt)
  };
  const Record before{{"version", "1.4.0"}, {"updateAvailable", "1.5.0"}, {"sourceCheckout", false}};
  const std::vector<Row> rows = {
      {"a newer version", [] { return Record{{"version", "1.4.0"}, {"updateAvailable", "1.6.0"}, {"sourceCheckout", false}}; },
       Record{{"version", "1.4.0"}, {"updateAvailable", "1.6.0"}, {"sourceCheckout", false}}},
      {"a source checkout", [] { return Record{{"version", nullptr}, {"updateAvailable", nullptr}, {"sourceCheckout", true}}; },
       Record{{"version", nullptr}, {"updateAvailable", nullptr}, {"sourceCheckout", true}}},
      {"the index unreachable", [] { return Record{{"version", "1.4.0"}, {"updateAvailable", nullptr}, {"sourceCheckout", false}}; },
       Record{{"version", "1.4.0"}, {"updateAvailable", nullptr}, {"sourceCheckout", false}}},
      {"the computation raises", []() -> Record { throw std::runtime_error("boom"); }, before},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Record dev = before;
    dev["name"] = "mac";
    admin().document("devices/dev-1").set(dev);
    set_version_hooks({.device_version_fields_fresh = r.fields});
    _handle_check_update_command("dev-1");
    Record d = admin().document("devices/dev-1").get().data();
    EXPECT_EQ(d["versionCheckedAt"], T);
    for (const auto& [k, v] : r.expect.items()) EXPECT_EQ(d[k], v) << k;
  }

  // Firestore down: false and nothing raised.
  cloud::_firebase_db.store(nullptr);
  EXPECT_FALSE(_write_update_status("dev-1", Record{{"state", "failed"}}));
  const std::string out = core::test::captured([] { _handle_check_update_command("dev-1"); });
  EXPECT_EQ(lines_with(out, "[DEBUG] [device-cmds] check-update publish skipped: ").size(), 1u);
}

// A reset with the job worker's queue and snapshot in place, a run in flight and two waiting.
class HardResetTest : public DeviceCommandsTest {
 protected:
  void SetUp() override {
    DeviceCommandsTest::SetUp();
    control::_controls.reset();
    detail::set_pending_queue_path(pending_queue_path_for(core::WORKER_ID));
    queue_ = prepare_job_worker();
    work_.emplace(ctx_.get_executor());
    loop_ = std::thread([this] { ctx_.run(); });
  }
  void TearDown() override {
    stop_main_loop();
    if (reg_) reg_->unsubscribe();
    reg_.reset();
    work_.reset();
    ctx_.stop();
    if (loop_.joinable()) loop_.join();
    {
      std::lock_guard lock(core::_inflight_uploads_lock);
      core::_inflight_uploads = 0;
    }
    register_job_queue(nullptr);
    detail::clear_held_jobs();
    detail::forget_hand_offs();
    control::_controls.reset();
    DeviceCommandsTest::TearDown();
  }
  firebase::DocumentReference research(const std::string& rid) {
    return admin().document(cloud::research_doc_path("owner-1", rid));
  }
  // Lays out the worker's state: the armed run r-active, jobs r-q1 and r-q2 waiting with their
  // requests, a request of another worker, the gate armed, two local run records.
  void lay_out() {
    fs::create_directories(queues() / "active-run");
    core::init_tracks("active-run");
    for (const char* rid : {"r-active", "r-q1", "r-q2", "r-held"})
      research(rid).set({{"status", rid == std::string("r-active") ? "ongoing" : "queued"}, {"queuePosition", 2}});
    for (const char* rid : {"r-q1", "r-q2", "r-other"})
      admin().document("devices/dev-1/queue/req-" + std::string(rid)).set({{"researchId", rid}, {"uid", "owner-1"}});
    core::_QUEUE_STATE.set("current_job", Record{{"uid", "owner-1"}, {"research_id", "r-active"}});
    core::_QUEUE_STATE.set("running", true);
    queue_->put_nowait(Record{{"uid", "owner-1"}, {"research_id", "r-q1"}});
    queue_->put_nowait(Record{{"uid", "owner-1"}, {"research_id", "r-q2"}});
    core::_QUEUE_STATE.set("last_completed_uid", std::string("owner-1"));
    core::_QUEUE_STATE.set("last_completed_rid", std::string("r-old"));
    core::_QUEUE_STATE.set("last_be_done_at", 5LL);
    // Handed over and held in the snapshot for another try of the funnel.
    _hold_jobs({Record{{"uid", "owner-1"}, {"research_id", "r-held"}}}, kDefaultAllowedStatuses);
    ASSERT_TRUE(_persist_pending_queue(std::nullopt));
    ASSERT_EQ(core::parse_record(read_text(detail::pending_queue_path())).value()["pending"].size(), 3u);
    for (auto [dir, status] : {std::pair{"paused-run", "Paused"}, std::pair{"queued-run", "queued"}}) {
      fs::create_directories(queues() / dir);
      write_text(queues() / dir / "meta.json", core::dumps(Record{{"status", status}, {"topic", "t"}}));
    }
  }
  Record meta(const char* dir) { return core::parse_record(read_text(queues() / dir / "meta.json")).value(); }
  // Sends the owner's reset and waits until its document is gone and the finish has run.
  std::string reset_and_wait(const std::string& finish_line) {
    cmd("reset").set(command("hard_reset"));
    std::string out = core::test::captured([&] {
      reg_ = _start_device_command_listener("owner-1", "dev-1", ctx_.get_executor());
      ASSERT_TRUE(testkit::wait_until([&] { return !cmd_data("reset").has_value(); }, std::chrono::seconds(30)));
      // The finish follows the delete on the same thread: one more document marks its end.
      cmd("zz-after").set(command("noop"));
      wait_gone("zz-after");
    });
    EXPECT_EQ(count_line(out, finish_line), 1u) << out;
    return out;
  }

  // The process's own loop, on which an exit that waits for the run's end counts its grace.
  void run_main_loop() {
    main_guard_.emplace(core::loop().get_executor());
    main_loop_ = std::thread([] { core::loop().run(); });
  }
  void stop_main_loop() {
    if (!main_loop_.joinable()) return;
    main_guard_.reset();
    core::loop().stop();
    main_loop_.join();
    core::loop().restart();
  }

  std::shared_ptr<JobQueue> queue_;
  asio::io_context ctx_;

 private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> main_guard_;
  std::thread main_loop_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread loop_;
};

TEST_F(HardResetTest, ForegroundResetOnWorkerOneClearsEverythingAndStaysUp) {
  lay_out();
  // A run at the terminal works in a folder of its own: its records are its own.
  fs::create_directories(queues() / "terminal-run");
  write_text(queues() / "terminal-run" / "meta.json", core::dumps(Record{{"status", "ongoing"}, {"topic", "t"}}));
  const std::string terminal = "the run at the terminal in worker slot 1 (process 4242)";
  testkit::FolderHolder at_terminal(queues() / "terminal-run", terminal);
  {
    std::lock_guard lock(core::_inflight_uploads_lock);
    core::_inflight_uploads = 3;
  }
  const std::string out = reset_and_wait(
      "[INFO] [device-cmds] HARD_RESET: complete — active run signalled to stop, gate cleared, BE staying up");

  EXPECT_TRUE(fs::exists(queues() / "active-run" / ".stop"));
  EXPECT_EQ(count_line(out, "[INFO] [device-cmds] HARD_RESET: marked .stop on active run active-run"), 1u);
  EXPECT_EQ(count_line(out, "[WARN] [device-cmds] HARD_RESET: 3 upload(s) still in flight after 5s — exiting anyway"), 1u);
  for (auto [rid, by] : {std::pair{"r-active", "hard_reset_active"}, std::pair{"r-q1", "hard_reset_drained"},
                         std::pair{"r-q2", "hard_reset_drained"}, std::pair{"r-held", "hard_reset_drained"}}) {
    SCOPED_TRACE(rid);
    const Record d = research(rid).get().data();
    EXPECT_EQ(d["status"], "stopped");
    EXPECT_EQ(d["summary"], "Stopped by Reset Backend");
    EXPECT_EQ(d["stoppedBy"], by);
    EXPECT_EQ(d["stoppedAt"], T);
    EXPECT_FALSE(d.contains("queuePosition"));
  }
  EXPECT_EQ(queue_->qsize(), 0u);
  EXPECT_TRUE(_held_jobs().empty());
  EXPECT_EQ(count_line(out, "[INFO] [device-cmds] HARD_RESET: drain found 3 queued job(s) (1 held)"), 1u) << out;
  // Worker 1 empties the device's whole queue collection, the other worker's request included.
  EXPECT_TRUE(admin().collection("devices/dev-1/queue").get().empty());
  // The gate and the snapshot: no current job, nothing waiting, no previous run.
  EXPECT_TRUE(core::_QUEUE_STATE.get("last_completed_rid").has_value() == false);
  EXPECT_EQ(core::_QUEUE_STATE.get_or<long long>("last_be_done_at", -1), 0);
  const Record snap = core::parse_record(read_text(detail::pending_queue_path())).value();
  EXPECT_TRUE(snap["current"].is_null()) << snap.dump();
  EXPECT_EQ(snap["pending"], Record::array()) << snap.dump();
  EXPECT_TRUE(snap["gate"]["last_completed_rid"].is_null()) << snap.dump();
  EXPECT_EQ(snap["gate"]["last_be_done_at"], 0) << snap.dump();
  // Local run records: "Paused" swept, "queued" kept.
  EXPECT_EQ(meta("paused-run")["status"], "stopped");
  EXPECT_EQ(meta("paused-run")["stoppedBy"], "hard_reset_sweep");
  EXPECT_EQ(meta("queued-run")["status"], "queued");
  EXPECT_EQ(meta("terminal-run"), (Record{{"status", "ongoing"}, {"topic", "t"}}));
  EXPECT_EQ(count_line(out, "[INFO] [device-cmds] HARD_RESET: local meta.json sweep skipped terminal-run: its run is in "
                            "use by " + terminal),
            1u)
      << out;
  // The stop reached the loop; the worker stays up; the flag waits for the job in flight.
  EXPECT_TRUE(testkit::wait_until([] { return control::_controls.is_stop(); }));
  EXPECT_FALSE(_exit_scheduled.load());
  EXPECT_TRUE(core::_QUEUE_STATE.get_or<bool>("_hard_reset_in_progress", false));
}

// Heard while a resume's job is taken up, before its run armed the folder: the reset stops the
// job's own folder by its run id, and the records the resume flipped say "stopped".
TEST_F(HardResetTest, AResetDuringTakeUpStopsTheJobsOwnFolder) {
  core::clear_tracks();
  const fs::path dir = queues() / "take-run";
  fs::create_directories(dir);
  write_text(dir / "meta.json", core::dumps(Record{{"status", "ongoing"}, {"topic", "t"}}));
  write_text(dir / "delivery.json", core::dumps(Record{{"status", "ongoing"}}));
  research("r-take").set({{"status", "ongoing"}, {"phase", 2}, {"backendRunId", "take-run"}});
  core::_QUEUE_STATE.set("current_job", Record{{"uid", "owner-1"}, {"research_id", "r-take"}, {"run_id", "take-run"},
                                               {"resume_dir", dir.string()}});
  core::_QUEUE_STATE.set("running", true);
  const std::string out = reset_and_wait(
      "[INFO] [device-cmds] HARD_RESET: complete — active run signalled to stop, gate cleared, BE staying up");
  EXPECT_TRUE(fs::exists(dir / ".stop"));
  EXPECT_EQ(count_line(out, "[INFO] [device-cmds] HARD_RESET: marked .stop on active run take-run"), 1u) << out;
  EXPECT_EQ(meta("take-run")["status"], "stopped");
  EXPECT_EQ(research("r-take").get().data()["summary"], "Stopped by Reset Backend");
  testkit::expect_final(admin(), cloud::research_doc_path("owner-1", "r-take"), dir);
}

TEST_F(HardResetTest, SupervisedResetOnWorkerTwoLeavesTheDeviceWideSweepsAndExits) {
  core::WORKER_ID = 2;
  detail::set_pending_queue_path(pending_queue_path_for(2));
  set_serve_hooks({.enumerate_research_py_procs = [] {
    return std::vector<ProgramProc>{{static_cast<long long>(::getpid()), "daemon-loop"}, {1, "daemon-loop"}};
  }});
  lay_out();
  clock_.reset();  // the exit's wait for the run polls in real time
  run_main_loop();
  auto done = ended_.get_future();
  const std::string out =
      reset_and_wait("[INFO] [device-cmds] HARD_RESET: scheduling exit in 1.5s — daemon-loop will respawn");
  // The run in flight is stopped, and the exit waits for its end.
  EXPECT_TRUE(testkit::wait_until([] { return control::_controls.is_stop(); }));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  core::_QUEUE_STATE.erase("current_job");
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  {
    std::lock_guard lock(ExitSeen::mu);
    EXPECT_EQ(ExitSeen::sleeps.front(), 1.5);
  }
  // Its own run and queue are stopped; the other worker's request and the local records stay.
  EXPECT_EQ(research("r-active").get().data()["stoppedBy"], "hard_reset_active");
  EXPECT_EQ(queue_->qsize(), 0u);
  EXPECT_TRUE(admin().document("devices/dev-1/queue/req-r-other").get().exists());
  EXPECT_FALSE(admin().document("devices/dev-1/queue/req-r-q1").get().exists());
  EXPECT_EQ(meta("paused-run")["status"], "Paused");
  EXPECT_TRUE(lines_with(out, "Firestore sweep").empty());
  EXPECT_TRUE(lines_with(out, "queue-collection").empty());
}

// A supervised reset stops the run in flight and leaves only once that run has ended: the run
// writes its end as a stopped run does, so its meta.json and delivery.json say "stopped" beside
// the reset's research, as after a foreground reset.
TEST_F(HardResetTest, ASupervisedResetEndsItsRunBeforeItExits) {
  clock_.reset();  // the run's own waits are real
  run_main_loop();
  cli::install_program_hooks();
  set_serve_hooks({.enumerate_research_py_procs = [] { return std::vector<ProgramProc>{{1, "daemon-loop"}}; }});
  auto armed = std::make_shared<std::atomic<bool>>(false);
  // A run in phase 1 that goes on until it is stopped.
  run::set_run_stages({[armed](run::RunContext& ctx) -> asio::awaitable<void> {
    control::_runtime.phase = 1;
    co_await run::stage::meta(ctx, 1, "ongoing");
    ctx.update_delivery(Record{{"status", "ongoing"}});
    *armed = true;
    co_await control::_controls.stop_event.wait(std::chrono::seconds(60));
  }});
  set_run_slot([](run::RunParams p) {
    p.api_key = "sk-ant-test-key";
    return run::run_pipeline(std::move(p));
  });
  research("r-run").set({{"status", "queued"}, {"topic", "Tidal power"}});
  const Record job{{"topic", "Tidal power"}, {"email", ""},        {"config", Record::object()},
                   {"run_id", "reset-run"},  {"uid", "owner-1"}, {"research_id", "r-run"},
                   {"brief_text", ""},       {"user_sources", Record::array()}, {"user_links", Record::array()}};
  core::Task worker = start_job_worker(queue_, ctx_.get_executor());
  asio::post(ctx_, [q = queue_, job] { q->put_nowait(job); });
  auto done = ended_.get_future();
  std::string out = core::test::captured([&] {
    ASSERT_TRUE(testkit::wait_until([&] { return armed->load(); }, std::chrono::seconds(30)));
  });
  out += reset_and_wait("[INFO] [device-cmds] HARD_RESET: scheduling exit in 1.5s — daemon-loop will respawn");
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << out;
  // What the run left when the process went.
  const fs::path folder = queues() / "reset-run";
  EXPECT_EQ(meta("reset-run").value("status", ""), "stopped") << out;
  EXPECT_EQ(core::parse_record(read_text(folder / "delivery.json")).value_or(Record()).value("status", ""), "stopped");
  ASSERT_TRUE(testkit::drain_writes());
  const Record d = research("r-run").get().data();
  EXPECT_EQ(d.value("status", ""), "stopped");
  EXPECT_EQ(d.value("stoppedBy", ""), "hard_reset_active");
  testkit::expect_final(admin(), cloud::research_doc_path("owner-1", "r-run"), folder);
  worker.cancel();
  set_run_slot([](run::RunParams p) { return run::run_pipeline(std::move(p)); });
  run::set_run_stages({});
  cli::install_program_hooks();
}

TEST_F(HardResetTest, AnIdleForegroundResetClearsItsFlag) {
  const std::string out = reset_and_wait(
      "[INFO] [device-cmds] HARD_RESET: complete — active run signalled to stop, gate cleared, BE staying up");
  EXPECT_EQ(count_line(out, "[INFO] [device-cmds] HARD_RESET: drain found 0 queued job(s) (0 held)"), 1u);
  EXPECT_TRUE(lines_with(out, ".stop").empty());
  EXPECT_FALSE(core::_QUEUE_STATE.get_or<bool>("_hard_reset_in_progress", true));
}

// The wipe needs no store: run folders of `queues` against the armed run and the claim locks.
class LocalWipeTest : public testkit::HomeTest {
 protected:
  void SetUp() override {
    core::_set_program_dir_for_tests(program_.path());
    core::clear_tracks();
  }
  void TearDown() override {
    core::clear_tracks();
    core::_set_program_dir_for_tests({});
  }
  fs::path q() { return core::_queues_dir(); }
  testkit::TempDir program_;
};

TEST_F(LocalWipeTest, NoQueuesFolderWipesNothing) {
  const std::string out = core::test::captured([] { _clear_local_storage(); });
  EXPECT_EQ(count_line(out, "[INFO] [device-cmds] CLEAR_LOCAL_STORAGE: wiped 0 dir(s)"), 1u);
}

TEST_F(LocalWipeTest, KeepsArmedAndLiveRunsAndLooseFiles) {
  for (const char* d : {"armed-run", "sibling-run", "dead-run", "old-run"}) {
    fs::create_directories(q() / d);
    write_text(q() / d / "meta.json", "{}");
  }
  write_text(q() / "_pending_queue.json", "{}");
  fs::create_directory_symlink(q() / "old-run", q() / "link-run");
  core::init_tracks("armed-run");
  // A live sibling claim (this process's pid) and a dead one (no such pid).
  core::_write_worker_lock(2, "r-sib", "sibling-run");
  Record dead = core::parse_record(read_text(core::_worker_lock_path(2))).value();
  dead["worker_id"] = 3;
  dead["run_id"] = "dead-run";
  dead["pid"] = 999'999'999;
  write_text(core::_worker_lock_path(3), core::dumps(dead));

  const std::string out = core::test::captured([] { _clear_local_storage(); });
  EXPECT_TRUE(fs::exists(q() / "armed-run" / "meta.json"));
  EXPECT_TRUE(fs::exists(q() / "sibling-run" / "meta.json"));
  EXPECT_FALSE(fs::exists(q() / "dead-run"));
  EXPECT_FALSE(fs::exists(q() / "old-run"));
  EXPECT_TRUE(fs::is_symlink(q() / "link-run"));
  EXPECT_TRUE(fs::exists(q() / "_pending_queue.json"));
  EXPECT_TRUE(fs::exists(core::_worker_lock_path(2)));
  EXPECT_EQ(count_line(out, "[INFO] [device-cmds] CLEAR_LOCAL_STORAGE: kept sibling-run: a job of this device is still to run in it"), 1u);
  EXPECT_EQ(count_line(out, "[INFO] [device-cmds] CLEAR_LOCAL_STORAGE: wiped 2 dir(s); preserved active run armed-run"), 1u);
}

// Makes `file` one that nobody can remove: immutable as root, in a read-only folder otherwise.
// False when this machine allows neither.
bool make_unremovable(const fs::path& file) {
  if (::geteuid() != 0) {
    fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    return true;
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

void make_removable(const fs::path& file) {
  std::error_code ec;
  fs::permissions(file.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
    flags &= ~FS_IMMUTABLE_FL;
    (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
}

// A run folder holding a file that cannot be removed: the wipe removes everything else in it,
// warns for the folder it had to leave and does not count it; the other folders go.
TEST_F(LocalWipeTest, AFolderThatCannotGoIsNamedAndNotCounted) {
  const fs::path locked = q() / "stuck-run" / "locked" / "audio.mp3";
  fs::create_directories(locked.parent_path());
  write_text(locked, "mp3");
  for (const char* f : {"meta.json", "documents/chatgpt.md", "podcasts/a.m4a"}) {
    fs::create_directories((q() / "stuck-run" / f).parent_path());
    write_text(q() / "stuck-run" / f, "x");
  }
  fs::create_directories(q() / "done-run");
  write_text(q() / "done-run" / "meta.json", "{}");
  if (!make_unremovable(locked)) GTEST_SKIP() << "this file system cannot make a file unremovable";
  const std::string out = core::test::captured([] { _clear_local_storage(); });
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(q() / "stuck-run"))
    left.push_back(fs::relative(e.path(), q()).string());
  make_removable(locked);
  std::sort(left.begin(), left.end());
  // The run lock stays with what stayed: the folder is still a run's, and none takes it.
  EXPECT_EQ(left, (std::vector<std::string>{"stuck-run/.run.lock", "stuck-run/locked", "stuck-run/locked/audio.mp3"}));
  EXPECT_FALSE(fs::exists(q() / "done-run"));
  EXPECT_EQ(count_line(out, "[INFO] [device-cmds] CLEAR_LOCAL_STORAGE: wiped 1 dir(s)"), 1u) << out;
  EXPECT_EQ(lines_with(out, "[WARN] [device-cmds] CLEAR_LOCAL_STORAGE: failed to wipe stuck-run: ").size(), 1u)
      << out;
}

}  // namespace
}  // namespace zv::serve
