// The outbox of the writes that end a research, through the real client against the Firestore
// emulator, as a paired device: faults are injected into the client's request path, refusals
// come from the store's rules.
#include "cloud/outbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "../core/capture.hpp"
#include "cloud/end_writes.hpp"
#include "cloud/research_doc.hpp"
#include "core/device_config.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/worker.hpp"
#include "device_cloud_fixture.hpp"
#include "firebase/faults.hpp"
#include "testkit/firebase_emulators.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::cloud {
namespace {

using core::test::captured;
using core::test::lines_with;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class OutboxTest : public test::DeviceCloudTest {
 protected:
  void SetUp() override {
    test::DeviceCloudTest::SetUp();
    saved_worker_ = core::WORKER_ID;
    core::WORKER_ID = 1;
  }
  void TearDown() override {
    outbox::set_handing_over_check(nullptr);
    firebase::clear_faults();
    outbox::forget_for_tests();
    core::WORKER_ID = saved_worker_;
    test::DeviceCloudTest::TearDown();
  }
  void connect() {
    pair_device_user("dev-1");
    configure_device("dev-1");
    captured([] { ASSERT_TRUE(init_firebase()); });
  }
  firebase::FirestoreClient& admin() {
    if (!admin_) admin_ = std::make_unique<firebase::FirestoreClient>(firebase::FirestoreOptions{.project = project_});
    return *admin_;
  }
  firebase::DocumentReference research(const std::string& rid) { return admin().document(research_doc_path("U", rid)); }
  // The research and the time of its last write.
  std::pair<Record, std::string> stored(const std::string& rid) {
    auto snap = research(rid).get();
    if (!snap.exists()) return {Record(), "(none)"};
    return {snap.data(), snap.update_time() ? snap.update_time()->rfc3339() : ""};
  }
  fs::path file(int worker) const { return home() / ".zelvane" / "outbox" / ("worker-" + std::to_string(worker) + ".json"); }
  // The entries the file keeps, as (what, patch) pairs.
  std::vector<std::pair<std::string, Record>> in_file(int worker) const {
    std::vector<std::pair<std::string, Record>> out;
    auto rec = core::parse_record(core::read_file(file(worker)).value_or("{}"));
    if (rec && rec->is_object())
      for (const auto& e : rec->value("entries", Record::array()))
        out.emplace_back(e.value("what", ""), e.value("args", Record::object()).value("patch", Record()));
    return out;
  }
  // The store's rules refuse the device's writes in the user's tree, or take them again.
  void deny_writes(bool deny) {
    std::string rules = test::kUserTreeRules;
    const std::string write_rule =
        "allow create, update: if hasDevice() && request.resource.data.deviceId == request.auth.token.deviceId;";
    if (deny) rules.replace(rules.find(write_rule), write_rule.size(), "allow create, update: if false;");
    testkit::set_firestore_rules(firestore_host_, project_, rules);
  }
  static outbox::Entry end_of(const std::string& rid, Record patch, std::vector<std::string> over = {},
                              std::string what = "stop") {
    StatusEnd end;
    end.patch = std::move(patch);
    end.over = std::move(over);
    end.what = std::move(what);
    return status_end_entry("U", rid, end);
  }

 private:
  int saved_worker_ = 1;
  std::unique_ptr<firebase::FirestoreClient> admin_;
};

// A store that refuses for a moment (UNAVAILABLE at the commit) gets the write once it takes it:
// the entry is kept on disk until then, and says once that it waits.
TEST_F(OutboxTest, AWriteTheStoreRefusesForAWhileLandsOnceItIsTaken) {
  connect();
  research("r-busy").set({{"status", "ongoing"}, {"phase", 2}, {"deviceId", "dev-1"}});
  firebase::inject_fault("Commit", firebase::StatusCode::UNAVAILABLE, 2);
  std::optional<outbox::Ended> ended;
  const std::string out = captured([&] {
    const auto seq = outbox::put(end_of("r-busy", Record{{"status", "stopped"}, {"summary", "Stopped by you"}}));
    EXPECT_EQ(in_file(1).size(), 1u);
    ended = outbox::wait(seq, 60s);
  });
  ASSERT_TRUE(ended) << out;
  EXPECT_EQ(ended->outcome, outbox::Outcome::landed);
  EXPECT_EQ(firebase::faults_fired("Commit"), 2);
  // Its end is told once the file without it is saved.
  EXPECT_TRUE(in_file(1).empty());
  const Record d = stored("r-busy").first;
  EXPECT_EQ(d["status"], "stopped");
  EXPECT_EQ(d["summary"], "Stopped by you");
  EXPECT_EQ(d["phase"], 2);
  EXPECT_EQ(lines_with(out, "[outbox]"),
            (Lines{"[INFO] [outbox] stop of research r-busy…: not written yet (UNAVAILABLE: injected fault before the request) — kept, "
                   "and tried again",
                   "[DEBUG] [outbox] stop of research r-busy…: still refused (UNAVAILABLE: injected fault before the request)",
                   "[INFO] [outbox] stop of research r-busy…: written after 3 tries"}));
}

// What a process leaves unwritten stays in its file; its next start writes it, in order, once.
// Worker 1 takes over the outbox of a worker the device no longer runs, and never that of one it
// runs, however it starts (a look at what it keeps starts it as well as the boot).
TEST_F(OutboxTest, EntriesLeftAtTheEndLandAtTheNextStartInOrderOnce) {
  research("r-left").set({{"status", "ongoing"}, {"deviceId", "dev-1"}});
  research("r-theirs").set({{"status", "ongoing"}, {"deviceId", "dev-1"}});
  // No store yet: nothing lands, and the process ends with its entries kept.
  const std::string before = captured([&] {
    outbox::put(end_of("r-left", Record{{"status", "paused"}, {"summary", "one"}}, {"ongoing"}, "first"));
    outbox::put(end_of("r-left", Record{{"summary", "two"}}, {"paused"}, "second"));
    outbox::stop_trying(1s);
  });
  EXPECT_EQ(lines_with(before, "kept for the next start"),
            (Lines{"[INFO] [outbox] 2 write(s) not landed yet — kept for the next start"}));
  EXPECT_EQ(in_file(1), (std::vector<std::pair<std::string, Record>>{
                            {"first", Record{{"status", "paused"}, {"summary", "one"}}},
                            {"second", Record{{"summary", "two"}}}}));
  research("r-sibling").set({{"status", "ongoing"}, {"deviceId", "dev-1"}});
  for (auto [worker, rid] : {std::pair{3, "r-theirs"}, std::pair{2, "r-sibling"}}) {
    outbox::forget_for_tests();
    core::WORKER_ID = worker;
    captured([&] {
      outbox::put(end_of(rid, Record{{"status", "stopped"}}, {}, "theirs"));
      outbox::stop_trying(1s);
    });
  }
  outbox::forget_for_tests();
  core::WORKER_ID = 1;

  connect();
  core::save_worker_count(2);  // worker 2 runs; worker 3 no longer does
  const std::string out = captured([&] {
    EXPECT_FALSE(outbox::holds("r-other"));
    EXPECT_TRUE(outbox::wait_settled(60s));
  });
  EXPECT_EQ(lines_with(out, "taking over"),
            (Lines{"[INFO] [outbox] worker 3 is no longer run — taking over its 1 kept write(s)"}));
  // The second entry's rule holds only over the first's status: it landed after it.
  const Record left = stored("r-left").first;
  EXPECT_EQ(left["status"], "paused");
  EXPECT_EQ(left["summary"], "two");
  EXPECT_EQ(stored("r-theirs").first["status"], "stopped");
  EXPECT_TRUE(in_file(1).empty());
  EXPECT_TRUE(testkit::wait_until([&] { return !fs::exists(file(3)); }, 10s)) << "the taken-over file stays";
  // The running sibling's write is its own: still in its file, not written by worker 1.
  EXPECT_EQ(in_file(2), (std::vector<std::pair<std::string, Record>>{{"theirs", Record{{"status", "stopped"}}}}));
  EXPECT_EQ(stored("r-sibling").first["status"], "ongoing");

  // Written once: a later start finds nothing to write again.
  research("r-left").update({{"summary", "the user's own"}});
  outbox::forget_for_tests();
  captured([&] {
    outbox::start();
    EXPECT_TRUE(outbox::tried_all(10s));
  });
  EXPECT_EQ(stored("r-left").first["summary"], "the user's own");
}

// An entry whose rule no longer applies when it is tried is dropped with one line, and the
// research is left exactly as it was.
TEST_F(OutboxTest, AnEntryWhoseRuleNoLongerAppliesIsDroppedWithoutAWrite) {
  connect();
  struct Case {
    const char* name;
    std::optional<Record> research;  // none: deleted meanwhile
    outbox::Entry entry;
    bool handing_over = false;
    const char* line;
  };
  const Case cases[] = {
      {"final", Record{{"status", "completed"}, {"deviceId", "dev-1"}},
       end_of("r-final", Record{{"status", "stopped"}}), false,
       "[INFO] [outbox] stop of research r-final…: dropped — the research is completed"},
      {"deleted", std::nullopt, end_of("r-gone", Record{{"status", "stopped"}}), false,
       "[INFO] [outbox] stop of research r-gone…: dropped — the research is gone"},
      {"resumed meanwhile", Record{{"status", "ongoing"}, {"deviceId", "dev-1"}},
       end_of("r-resume", Record{{"status", "paused_backend_restart"}}, {"paused"}, "restart mark"), false,
       "[INFO] [outbox] restart mark of research r-resume…: dropped — the research is ongoing, not paused"},
      {"handed over", Record{{"status", "ongoing"}, {"beDone", true}, {"deviceId", "dev-1"}},
       end_of("r-handed", Record{{"status", "stopped"}}), false,
       "[INFO] [outbox] stop of research r-handed…: dropped — the research was handed over"},
      {"handing over", Record{{"status", "ongoing"}, {"deviceId", "dev-1"}},
       end_of("r-handin", Record{{"status", "stopped"}}), true,
       "[INFO] [outbox] stop of research r-handin…: dropped — its run folder is handing the research over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.research) research(c.entry.rid).set(*c.research);
    const auto before = stored(c.entry.rid);
    outbox::set_handing_over_check(
        [&c](const std::string&, const std::string& rid) { return c.handing_over && rid == c.entry.rid; });
    std::optional<outbox::Ended> ended;
    const std::string out = captured([&] { ended = outbox::wait(outbox::put(c.entry), 30s); });
    ASSERT_TRUE(ended) << out;
    EXPECT_EQ(ended->outcome, outbox::Outcome::dropped);
    EXPECT_EQ(lines_with(out, "[outbox]"), (Lines{c.line}));
    EXPECT_EQ(stored(c.entry.rid), before);
  }
}

// A denial by the store's rules is tried again for as long as it lasts: the entry stays on disk,
// says after an hour (on a clock that runs fast) that it is still refused, in one ERROR line,
// and lands once the rules let it, without a restart.
TEST_F(OutboxTest, ADenialOfAnyLengthKeepsItsEntryUntilTheStoreTakesIt) {
  connect();
  research("r-denied").set({{"status", "ongoing"}, {"deviceId", "dev-1"}});
  deny_writes(true);
  testkit::FastClock clock(1000);  // an hour in 3.6 s
  core::test::StdoutFile log(home() / "log.txt");
  const auto seq = outbox::put(end_of("r-denied", Record{{"status", "stopped"}}));
  const std::string hour_line = "[ERROR] [outbox] stop of research r-denied…: refused for an hour (PERMISSION_DENIED";
  ASSERT_TRUE(testkit::wait_until([&] { return !lines_with(log.text(), hour_line).empty(); }, 120s)) << log.text();
  EXPECT_FALSE(outbox::wait(seq, 0s));
  EXPECT_EQ(in_file(1), (std::vector<std::pair<std::string, Record>>{{"stop", Record{{"status", "stopped"}}}}));
  EXPECT_EQ(stored("r-denied").first["status"], "ongoing");

  deny_writes(false);
  const auto ended = outbox::wait(seq, 120s);
  ASSERT_TRUE(ended) << log.text();
  EXPECT_EQ(ended->outcome, outbox::Outcome::landed);
  EXPECT_EQ(stored("r-denied").first["status"], "stopped");
  EXPECT_TRUE(in_file(1).empty());
  const std::string out = log.text();
  EXPECT_EQ(lines_with(out, "[ERROR]").size(), 1u) << out;
  EXPECT_EQ(lines_with(out, "not written yet").size(), 1u) << out;
  EXPECT_EQ(lines_with(out, "given up").size(), 0u) << out;
}

// One research is settled once its own entries ended and the file without them is saved; a write
// of another research the store refuses stays kept meanwhile, and holds back neither it nor the
// research's own look, only the outbox's as a whole.
TEST_F(OutboxTest, AResearchIsSettledOnceItsOwnEntriesEndedWhateverAnotherKeeps) {
  connect();
  {
    std::string rules = test::kUserTreeRules;
    const std::string write_rule = "allow create, update: if hasDevice() &&";
    rules.replace(rules.find(write_rule), write_rule.size(), write_rule + " uid != 'V' &&");
    testkit::set_firestore_rules(firestore_host_, project_, rules);
  }
  admin().document(research_doc_path("V", "r-refused")).set({{"status", "ongoing"}, {"deviceId", "dev-1"}});
  research("r-taken").set({{"status", "ongoing"}, {"deviceId", "dev-1"}});
  EXPECT_TRUE(outbox::settled("r-taken"));  // nothing of it was ever kept
  const std::string out = captured([&] {
    StatusEnd refused;
    refused.patch = Record{{"status", "stopped"}};
    refused.what = "cancel";
    outbox::put(status_end_entry("V", "r-refused", refused));
    outbox::put(end_of("r-taken", Record{{"status", "stopped"}}));
    ASSERT_TRUE(outbox::wait_settled("r-taken", 60s));
    // Its write is in the store and its entry out of the file; the refused one is still kept.
    EXPECT_EQ(stored("r-taken").first["status"], "stopped");
    EXPECT_EQ(in_file(1), (std::vector<std::pair<std::string, Record>>{{"cancel", Record{{"status", "stopped"}}}}));
    EXPECT_TRUE(outbox::settled("r-taken"));
    EXPECT_TRUE(outbox::holds("r-refused"));
    EXPECT_FALSE(outbox::settled("r-refused"));
    EXPECT_FALSE(outbox::wait_settled("r-refused", 0s));
    EXPECT_FALSE(outbox::settled());
  });
  EXPECT_EQ(admin().document(research_doc_path("V", "r-refused")).get().data()["status"], "ongoing") << out;
}

// What ends an entry that is refused: a week of refusals, or a code no retry can change; each
// with one ERROR line, the research left as it was and the file keeping nothing.
TEST_F(OutboxTest, OnlyAWeekOrARefusalNoRetryMendsEndsAnEntry) {
  connect();
  struct Case {
    const char* name;
    const char* rid;
    bool denied;                        // the rules deny the device (else a fault at the commit)
    std::int64_t age_ms;                // how long ago the entry was first put
    const char* line;
  };
  const Case cases[] = {
      {"a week of denials", "r-week", true, 8LL * 24 * 3600 * 1000,
       "[ERROR] [outbox] stop of research r-week…: refused for a week (PERMISSION_DENIED"},
      {"an invalid write", "r-bad", false, 0,
       "[ERROR] [outbox] stop of research r-bad…: refused for good (INVALID_ARGUMENT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    research(c.rid).set({{"status", "ongoing"}, {"deviceId", "dev-1"}});
    const auto before = stored(c.rid);
    deny_writes(c.denied);
    if (!c.denied) firebase::inject_fault("Commit", firebase::StatusCode::INVALID_ARGUMENT, 1);
    auto entry = end_of(c.rid, Record{{"status", "stopped"}});
    if (c.age_ms) entry.put_ms = core::epoch_now_ms() - c.age_ms;
    std::optional<outbox::Ended> ended;
    const std::string out = captured([&] { ended = outbox::wait(outbox::put(entry), 60s); });
    ASSERT_TRUE(ended) << out;
    EXPECT_EQ(ended->outcome, outbox::Outcome::refused);
    const auto errors = lines_with(out, "[ERROR]");
    ASSERT_EQ(errors.size(), 1u) << out;
    EXPECT_TRUE(errors[0].starts_with(c.line)) << errors[0];
    EXPECT_EQ(stored(c.rid), before);
    EXPECT_TRUE(in_file(1).empty());
    firebase::clear_faults();
  }
  deny_writes(false);
}

// A write put again while the store denies it is kept once: a restart mark put at every check
// of a long denial leaves one entry per research, and each put answers that entry. A different
// write between two copies keeps its place: the later copy goes behind it, as a new entry.
TEST_F(OutboxTest, AWritePutAgainDuringADenialIsKeptOnce) {
  connect();
  deny_writes(true);
  const auto mark = [](const std::string& rid) {
    return end_of(rid, Record{{"status", "paused_backend_restart"}, {"summary", "hit Resume"}}, {"ongoing"},
                  "restart mark");
  };
  struct Case {
    const char* name;
    std::vector<outbox::Entry> puts;
    std::vector<std::pair<std::string, std::string>> kept;  // (research, what), in order
    std::vector<size_t> same_as;  // for each put: the put whose entry it answers
  };
  const Case cases[] = {
      {"the same mark three times", {mark("r-a"), mark("r-a"), mark("r-a")}, {{"r-a", "restart mark"}}, {0, 0, 0}},
      {"a stop between two marks",
       {mark("r-b"), end_of("r-b", Record{{"status", "stopped"}}), mark("r-b"), mark("r-b")},
       {{"r-b", "restart mark"}, {"r-b", "stop"}, {"r-b", "restart mark"}},
       {0, 1, 2, 2}},
      {"another research's mark between", {mark("r-c"), mark("r-d"), mark("r-c")},
       {{"r-c", "restart mark"}, {"r-d", "restart mark"}}, {0, 1, 0}},
  };
  std::uint64_t last_third = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outbox::forget_for_tests();
    fs::remove(file(1));
    for (const auto& e : c.puts) research(e.rid).set({{"status", "ongoing"}, {"deviceId", "dev-1"}});
    std::vector<std::uint64_t> seqs;
    captured([&] {
      for (const auto& e : c.puts) seqs.push_back(outbox::put(e));
    });
    std::vector<std::pair<std::string, std::string>> kept, on_disk;
    for (const auto& e : outbox::entries()) kept.emplace_back(e.rid, e.what);
    EXPECT_EQ(kept, c.kept);
    auto rec = core::parse_record(core::read_file(file(1)).value_or("{}"));
    ASSERT_TRUE(rec && rec->is_object());
    for (const auto& e : rec->value("entries", Record::array())) on_disk.emplace_back(e.value("rid", ""), e.value("what", ""));
    EXPECT_EQ(on_disk, c.kept);
    for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[c.same_as[i]]) << "put " << i;
    last_third = seqs[2];
  }
  // Allowed again: the last case's entries land, and the waiter of its third put hears the end
  // of the one entry it answers.
  deny_writes(false);
  std::optional<outbox::Ended> ended;
  const std::string out = captured([&] { ended = outbox::wait(last_third, 60s); });
  ASSERT_TRUE(ended) << out;
  EXPECT_EQ(ended->outcome, outbox::Outcome::landed);
  EXPECT_EQ(stored("r-c").first["status"], "paused_backend_restart");
}

// One refused write does not spend the heal other writes need: its tries ask the heal at most
// once per cool-down, and its later failed heals never latch the heal off for the process.
TEST_F(OutboxTest, ARefusedEntryAsksTheHealOncePerCoolDownAndNeverLatchesIt) {
  connect();
  research("r-heal").set({{"status", "ongoing"}, {"deviceId", "dev-1"}});
  deny_writes(true);
  core::test::StdoutFile log(home() / "log.txt");
  const auto heals = [&] { return lines_with(log.text(), "re-minting token").size(); };
  const auto seq = outbox::put(end_of("r-heal", Record{{"status", "stopped"}}));
  // The second try comes within the cool-down: no heal.
  ASSERT_TRUE(testkit::wait_until([&] { return !lines_with(log.text(), "still refused").empty(); }, 60s))
      << log.text();
  EXPECT_EQ(heals(), 1u) << log.text();
  // Each time the cool-down passes, the next try asks it once more; three failed heals in all.
  for (size_t n : {2u, 3u}) {
    now_s += _GRPC_HEAL_COOLDOWN_S + 1;
    ASSERT_TRUE(testkit::wait_until([&] { return heals() >= n; }, 60s)) << log.text();
  }
  EXPECT_FALSE(detail::heal_state().structural);
  EXPECT_EQ(lines_with(log.text(), "STRUCTURAL").size(), 0u) << log.text();
  EXPECT_FALSE(outbox::wait(seq, 0s));
  deny_writes(false);
  const auto ended = outbox::wait(seq, 120s);
  ASSERT_TRUE(ended) << log.text();
  EXPECT_EQ(ended->outcome, outbox::Outcome::landed);
  EXPECT_EQ(heals(), 3u) << log.text();
}

}  // namespace
}  // namespace zv::cloud
