// The worker's start-up against the Firestore emulator: the gate between runs judged by the
// previous run's research, and the queue snapshot put back through the enqueue funnel.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "../cloud/device_cloud_fixture.hpp"
#include "../core/capture.hpp"
#include "cloud/outbox.hpp"
#include "core/paths.hpp"
#include "cloud/end_writes.hpp"
#include "cloud/research_doc.hpp"
#include "core/fileio.hpp"
#include "core/state.hpp"
#include "firebase/faults.hpp"
#include "serve/enqueue.hpp"
#include "serve/intake.hpp"
#include "serve/job_queue.hpp"
#include "serve/pending_snapshot.hpp"
#include "serve/server.hpp"

namespace zv::serve {
namespace {

namespace fs = std::filesystem;
using core::test::captured;
using core::test::lines_with;
using core::test::log_tails;
using Lines = std::vector<std::string>;

class StartupTest : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    cloud::test::DeviceCloudTest::SetUp();
    core::_init_queue_state();
    detail::clear_held_jobs();
    detail::forget_hand_offs();
    saved_worker_ = core::WORKER_ID;
    core::WORKER_ID = 1;
    detail::set_pending_queue_path(queues_.path() / "_pending_queue.json");
  }
  void TearDown() override {
    firebase::clear_faults();
    detail::before_funnel_read = nullptr;
    detail::clear_held_jobs();
    _end_snapshot_carry();
    register_job_queue(nullptr);
    core::WORKER_ID = saved_worker_;
    detail::set_pending_queue_path(pending_queue_path_for(core::WORKER_ID));
    core::_init_queue_state();
    cloud::test::DeviceCloudTest::TearDown();
  }
  void connect(const std::optional<std::string>& claim = "dev-1") {
    pair_device_user(claim);
    configure_device("dev-1");
    captured([] { ASSERT_TRUE(cloud::init_firebase()); });
  }
  firebase::FirestoreClient& admin() {
    if (!admin_)
      admin_ = std::make_unique<firebase::FirestoreClient>(firebase::FirestoreOptions{.project = project_});
    return *admin_;
  }
  fs::path snapshot_path() const { return queues_.path() / "_pending_queue.json"; }
  // The worker's job queue and snapshot writer, as the serve process registers them.
  std::shared_ptr<JobQueue> registered_queue() {
    auto q = std::make_shared<JobQueue>();
    register_job_queue(q);
    core::_QUEUE_STATE.set("persist_fn",
                           PersistFn([](const std::optional<Record>& cur) { return _persist_pending_queue(cur); }));
    return q;
  }
  // The research ids the snapshot file names among its waiting jobs, sorted.
  std::vector<std::string> pending_rids() const {
    std::vector<std::string> out;
    const Record f = Record::parse(core::read_file(snapshot_path()).value_or("{}"));
    for (const Record& j : f.value("pending", Record::array())) out.push_back(j.value("research_id", ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  // What the worker's snapshot writer leaves, with the gate given.
  static Record snapshot_with(Record gate) {
    return Record{{"ts_ms", 1700000000000LL},
                  {"current", nullptr},
                  {"pending", Record::array({Record{{"topic", "Ünïcode"}, {"research_id", "next"}, {"uid", "U"}}})},
                  {"gate", std::move(gate)}};
  }
  static std::string gate_key(const char* key) { return core::_QUEUE_STATE.get_or<std::string>(key, "<none>"); }

  testkit::TempDir queues_;

 private:
  int saved_worker_ = 1;
  std::unique_ptr<firebase::FirestoreClient> admin_;
};

TEST_F(StartupTest, ThePreviousRunsResearchDecidesTheGate) {
  connect();
  struct Case {
    const char* rid;
    std::optional<Record> doc;  // none: no document
    bool gate_kept;
    std::string line;           // the queue-gate line
    std::optional<Record> after;  // the document's status and lastError afterwards
  };
  const std::string stopped_text = "Backend restarted before this run reached completion. Resubmit to retry.";
  const std::vector<Case> cases = {
      {"r-completed", Record{{"status", "completed"}}, true,
       "[INFO] [queue-gate] pre-worker rehydrate: prior-run r-comple…", Record{{"status", "completed"}}},
      {"r-paused", Record{{"status", "paused"}}, true, "[INFO] [queue-gate] pre-worker rehydrate: prior-run r-paused…",
       Record{{"status", "paused"}}},
      {"r-web-phases", Record{{"status", "ongoing"}, {"beDone", true}}, true,
       "[INFO] [queue-gate] pre-worker rehydrate: prior-run r-web-ph…", Record{{"status", "ongoing"}}},
      {"r-ongoing", Record{{"status", "ongoing"}}, false,
       "[INFO] [queue-gate] prior-run r-ongoin… orphaned (status=ongoing) — clearing gate state",
       Record{{"status", "stopped"}, {"lastError", stopped_text}}},
      {"r-queued", Record{{"status", "queued"}}, false,
       "[INFO] [queue-gate] prior-run r-queued… orphaned (status=queued) — clearing gate state",
       Record{{"status", "stopped"}, {"lastError", stopped_text}}},
      {"r-error", Record{{"status", "error"}, {"lastError", "Claude refused"}}, false,
       "[INFO] [queue-gate] prior-run r-error… orphaned (status=error) — clearing gate state",
       Record{{"status", "error"}, {"lastError", "Claude refused"}}},
      {"r-errored", Record{{"status", "errored"}}, false,
       "[INFO] [queue-gate] prior-run r-errore… orphaned (status=errored) — clearing gate state",
       Record{{"status", "errored"}}},
      {"r-stopped", Record{{"status", "stopped"}, {"lastError", "by the user"}}, false,
       "[INFO] [queue-gate] prior-run r-stoppe… orphaned (status=stopped) — clearing gate state",
       Record{{"status", "stopped"}, {"lastError", "by the user"}}},
      {"r-deleted", std::nullopt, false,
       "[INFO] [queue-gate] prior-run r-delete… orphaned (doc deleted) — clearing gate state", std::nullopt},
  };
  for (const auto& c : cases) {
    core::_init_queue_state();
    const std::string path = cloud::research_doc_path("U", c.rid);
    if (c.doc) admin().document(path).set(*c.doc);
    const Record gate{{"last_completed_uid", "U"}, {"last_completed_rid", c.rid}, {"last_be_done_at", 1700}};
    const std::string before = core::dumps_indented(snapshot_with(gate), 2);
    core::write_file_atomic(snapshot_path(), before);

    // The orphan's mark is an end in the outbox: the research is read once it landed.
    const std::string out = captured([] {
      detail::pre_worker_gate_rehydrate();
      EXPECT_TRUE(cloud::outbox::wait_settled(std::chrono::seconds(60)));
    });
    EXPECT_EQ(lines_with(out, "[queue-gate]"), Lines{c.line}) << c.rid << "\n" << out;
    if (c.gate_kept) {
      EXPECT_EQ(gate_key("last_completed_uid"), "U") << c.rid;
      EXPECT_EQ(gate_key("last_completed_rid"), c.rid) << c.rid;
      EXPECT_EQ(core::_QUEUE_STATE.get_or<long long>("last_be_done_at", -1), 1700) << c.rid;
      EXPECT_EQ(core::read_file(snapshot_path()), before) << c.rid << ": the snapshot is left as it was";
    } else {
      EXPECT_EQ(gate_key("last_completed_uid"), "<none>") << c.rid;
      EXPECT_EQ(gate_key("last_completed_rid"), "<none>") << c.rid;
      EXPECT_EQ(core::_QUEUE_STATE.get_or<long long>("last_be_done_at", -1), 0) << c.rid;
      const Record cleared{{"last_completed_uid", nullptr}, {"last_completed_rid", nullptr}, {"last_be_done_at", 0}};
      EXPECT_EQ(core::read_file(snapshot_path()), core::dumps_indented(snapshot_with(cleared), 2)) << c.rid;
    }
    auto snap = admin().document(path).get();
    ASSERT_EQ(snap.exists(), c.after.has_value()) << c.rid << ": a deleted research is not created";
    if (c.after) {
      const Record data = snap.data();
      EXPECT_EQ(data.value("status", ""), (*c.after)["status"]) << c.rid;
      EXPECT_EQ(data.value("lastError", ""), c.after->value("lastError", "")) << c.rid;
    }
  }
}

// The store still refuses the device's writes at the start, so the previous run's end has not
// landed: a prior run whose end is on its way (an end the outbox kept from the last process, or a
// hand-over its run folder began) keeps the gate, and no orphan mark is put over it, though the
// research still reads "ongoing".
TEST_F(StartupTest, APriorRunWhoseEndIsOnItsWayKeepsTheGateWhileTheStoreRefuses) {
  connect();
  {
    std::string rules = cloud::test::kUserTreeRules;
    const std::string write_rule =
        "allow create, update: if hasDevice() && request.resource.data.deviceId == request.auth.token.deviceId;";
    rules.replace(rules.find(write_rule), write_rule.size(), "allow create, update: if false;");
    testkit::set_firestore_rules(firestore_host_, project_, rules);
  }
  struct Case {
    const char* name;
    const char* rid;
    std::function<void(const std::string& rid)> on_its_way;
  };
  const std::vector<Case> cases = {
      {"an end the outbox kept", "r-kept-end",
       [](const std::string& rid) {
         cloud::StatusEnd end;
         end.patch = Record{{"status", "completed"}};
         end.what = "job end";
         captured([&] { cloud::outbox::put(cloud::status_end_entry("U", rid, end)); });
         cloud::outbox::forget_for_tests();  // the process ends; its file keeps the end
       }},
      {"a hand-over its folder began", "r-handing",
       [](const std::string& rid) {
         const fs::path dir = core::_queues_dir() / ("Topic_" + rid);
         fs::create_directories(dir);
         core::write_file_atomic(dir / "owner.json", core::dumps_compact(Record{{"uid", "U"}, {"researchId", rid}}));
         core::write_file_atomic(dir / "delivery.json", core::dumps_compact(Record{{"status", "handing over"}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::_init_queue_state();
    admin().document(cloud::research_doc_path("U", c.rid)).set({{"status", "ongoing"}, {"deviceId", "dev-1"}});
    c.on_its_way(c.rid);
    const Record gate{{"last_completed_uid", "U"}, {"last_completed_rid", c.rid}, {"last_be_done_at", 1700}};
    const std::string before = core::dumps_indented(snapshot_with(gate), 2);
    core::write_file_atomic(snapshot_path(), before);
    const std::string out = captured([] { detail::pre_worker_gate_rehydrate(); });
    EXPECT_EQ(lines_with(out, "[queue-gate]"),
              Lines{"[INFO] [queue-gate] pre-worker rehydrate: prior-run " + std::string(c.rid).substr(0, 8) + "…"})
        << out;
    EXPECT_EQ(gate_key("last_completed_rid"), c.rid);
    EXPECT_EQ(core::read_file(snapshot_path()), before) << "the snapshot is left as it was";
    for (const auto& e : cloud::outbox::entries()) EXPECT_NE(e.what, "orphan mark") << "an orphan mark was put";
    EXPECT_EQ(admin().document(cloud::research_doc_path("U", c.rid)).get().data().value("status", ""), "ongoing");
    cloud::outbox::forget_for_tests();
    fs::remove_all(core::_home_dir() / ".zelvane" / "outbox");
  }
}

TEST_F(StartupTest, AnUnreadablePreviousRunClearsTheGateWithoutAWrite) {
  connect(std::nullopt);  // a token without the device claim: the user tree refuses the read
  const Record gate{{"last_completed_uid", "U"}, {"last_completed_rid", "r-hidden"}, {"last_be_done_at", 5}};
  core::write_file_atomic(snapshot_path(), core::dumps_indented(snapshot_with(gate), 2));
  admin().document(cloud::research_doc_path("U", "r-hidden")).set({{"status", "ongoing"}});

  const std::string out = captured([] { detail::pre_worker_gate_rehydrate(); });
  EXPECT_EQ(lines_with(out, "prior-run"),
            Lines{"[INFO] [queue-gate] prior-run r-hidden… orphaned (read failed) — clearing gate state"})
      << out;
  EXPECT_EQ(lines_with(out, "orphan-check read failed — treating as orphan: ").size(), 1u) << out;
  EXPECT_EQ(gate_key("last_completed_rid"), "<none>");
  EXPECT_EQ(admin().document(cloud::research_doc_path("U", "r-hidden")).get().data().value("status", ""), "ongoing");
}

TEST_F(StartupTest, TheSnapshotsJobsGoBackThroughTheFunnel) {
  connect();
  for (auto [rid, status] : std::vector<std::pair<const char*, const char*>>{
           {"res-A", "ongoing"}, {"res-B", "queued"}, {"res-C", "queued"}, {"res-D", "paused"}, {"res-W", "queued"}})
    admin().document(cloud::research_doc_path("U", rid)).set({{"status", status}});
  auto job = [](const char* rid) { return Record{{"topic", "t"}, {"uid", "U"}, {"research_id", rid}}; };
  // A current A, then B, A again, C (rehydrated already), D (paused by the web app), W (waiting).
  const Record snap{{"ts_ms", 1},
                    {"current", job("res-A")},
                    {"pending", Record::array({job("res-B"), job("res-A"), job("res-C"), job("res-D"), job("res-W")})},
                    {"gate", {{"last_completed_uid", "U"}, {"last_completed_rid", "prior-1234567"}, {"last_be_done_at", nullptr}}}};
  core::write_file_atomic(snapshot_path(), core::dumps_indented(snap, 2));
  detail::carry_snapshot_jobs();
  auto q = std::make_shared<JobQueue>();
  q->put_nowait(job("res-W"));

  const std::string out = captured([&] {
    asio::io_context ctx;
    asio::co_spawn(ctx, detail::restore_pending_snapshot(q, {"res-C"}), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ctx.run();
  });
  std::vector<std::string> ids;
  for (const Record& j : q->snapshot()) ids.push_back(j.value("research_id", ""));
  // A, current and waiting in the file, takes one place.
  EXPECT_EQ(ids, (std::vector<std::string>{"res-W", "res-A", "res-B"})) << out;
  EXPECT_EQ(gate_key("last_completed_uid"), "U");
  EXPECT_EQ(gate_key("last_completed_rid"), "prior-1234567");
  EXPECT_EQ(core::_QUEUE_STATE.get_or<long long>("last_be_done_at", -1), 0);
  EXPECT_EQ(lines_with(out, "[queue-gate]"), Lines{"[INFO] [queue-gate] rehydrated prior-run state for prior-12…"});
  EXPECT_EQ(lines_with(out, "res-D").size(), 1u) << out;
  EXPECT_EQ(lines_with(out, "Disk snapshot"),
            Lines{"[INFO] [pending_queue] Disk snapshot processed: restored=3, skipped=1"})
      << out;

  // Everything known already: the empty line. A torn file: the failure line.
  const Record only_current{{"current", job("res-C")}, {"pending", Record::array()}};
  core::write_file_atomic(snapshot_path(), core::dumps_indented(only_current, 2));
  auto rerun = [&] {
    detail::carry_snapshot_jobs();
    return captured([&] {
      asio::io_context ctx;
      asio::co_spawn(ctx, detail::restore_pending_snapshot(q, {"res-C"}), asio::detached);
      ctx.run();
    });
  };
  EXPECT_EQ(lines_with(rerun(), "Disk snapshot"),
            Lines{"[INFO] [pending_queue] Disk snapshot empty — nothing to restore"});
  core::write_file_atomic(snapshot_path(), "{\"current\": ");
  EXPECT_EQ(lines_with(rerun(), "restore failed"),
            Lines{"[WARN] [pending_queue] restore failed: the snapshot _pending_queue.json is not valid JSON"});
}

// The snapshot keeps every job until it is on the queue or refused for good: while the restore
// goes through them, the file still names those it has not put back (a kill there loses none),
// and one whose check fails stays in it.
TEST_F(StartupTest, TheRestoreKeepsEveryJobInTheSnapshotUntilItIsBack) {
  connect();
  for (const char* rid : {"keep-A", "keep-B", "keep-C"})
    admin().document(cloud::research_doc_path("U", rid)).set({{"status", "queued"}});
  auto job = [](const char* rid) { return Record{{"topic", "t"}, {"uid", "U"}, {"research_id", rid}}; };
  const Record snap{{"ts_ms", 1},
                    {"current", nullptr},
                    {"pending", Record::array({job("keep-A"), job("keep-B"), job("keep-C")})},
                    {"gate", Record::object()}};
  core::write_file_atomic(snapshot_path(), core::dumps_indented(snap, 2));
  detail::carry_snapshot_jobs();
  auto q = registered_queue();
  // At each job's check: what the file names then; keep-B's read fails.
  std::vector<std::vector<std::string>> at_check;
  detail::before_funnel_read = [&] {
    at_check.push_back(pending_rids());
    if (at_check.size() == 2) firebase::inject_fault("BatchGetDocuments", firebase::StatusCode::UNAVAILABLE, 1);
  };
  const std::string out = captured([&] {
    asio::io_context ctx;
    asio::co_spawn(ctx, detail::restore_pending_snapshot(q, {}), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ctx.run();
  });
  detail::before_funnel_read = nullptr;
  const std::vector<std::string> all{"keep-A", "keep-B", "keep-C"};
  ASSERT_EQ(at_check.size(), 3u) << out;
  for (const auto& names : at_check) EXPECT_EQ(names, all) << out;
  std::vector<std::string> ids;
  for (const Record& j : q->snapshot()) ids.push_back(j.value("research_id", ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"keep-A", "keep-C"}));
  EXPECT_EQ(pending_rids(), all);
  EXPECT_EQ(lines_with(out, "held in the queue snapshot"),
            Lines{"[WARN] [safe_enqueue:disk-restore] keep-B… held in the queue snapshot for another try"});
  // Once the store answers, the held job goes on the queue and the file names each job once.
  asio::io_context ctx;
  auto put = asio::co_spawn(ctx, _retry_held_jobs(q), asio::use_future);
  captured([&] { ctx.run(); });
  EXPECT_EQ(put.get(), 1);
  EXPECT_EQ(q->qsize(), 3u);
  EXPECT_EQ(pending_rids(), all);
}

// The listener starts before the start-up offers the snapshot's jobs again, and its first
// hand-off writes the snapshot: what the previous process left is neither lost by that write nor
// joined by the new job, which its own funnel offers.
TEST_F(StartupTest, AHandOffBeforeTheRestoreNeitherLosesNorDoublesAJob) {
  connect();
  for (const char* rid : {"prev-A", "prev-B", "new-N"})
    admin().document(cloud::research_doc_path("U", rid)).set({{"status", "queued"}});
  auto job = [](const char* rid) { return Record{{"topic", "t"}, {"uid", "U"}, {"research_id", rid}}; };
  core::write_file_atomic(snapshot_path(), core::dumps_indented(Record{{"ts_ms", 1},
                                                                       {"current", job("prev-A")},
                                                                       {"pending", Record::array({job("prev-B")})},
                                                                       {"gate", Record::object()}},
                                                                2));
  auto q = registered_queue();
  detail::carry_snapshot_jobs();
  // The listener's hand-off of a new request: held, and the snapshot written, as the intake does.
  _hold_jobs({job("new-N")}, kDefaultAllowedStatuses);
  persist_queue_snapshot();
  EXPECT_EQ(pending_rids(), (std::vector<std::string>{"new-N", "prev-A", "prev-B"}));
  const std::string out = captured([&] {
    asio::io_context ctx;
    asio::co_spawn(ctx, detail::restore_pending_snapshot(q, {}), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ctx.run();
  });
  std::vector<std::string> ids;
  for (const Record& j : q->snapshot()) ids.push_back(j.value("research_id", ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"prev-A", "prev-B"})) << out;
  EXPECT_EQ(lines_with(out, "Disk snapshot"),
            Lines{"[INFO] [pending_queue] Disk snapshot processed: restored=2, skipped=0"})
      << out;
  // The new job is still its own funnel's, once; the file names each job once.
  const std::vector<Record> held = _held_jobs();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].value("research_id", ""), "new-N");
  persist_queue_snapshot();
  EXPECT_EQ(pending_rids(), (std::vector<std::string>{"new-N", "prev-A", "prev-B"}));
}

}  // namespace
}  // namespace zv::serve
