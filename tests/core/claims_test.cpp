/*
 * Exercises the files by which workers tell each other what they are running: locks, dead markers
 * and serving claims. The fixture points the program folder and HOME at places of its own, and the
 * tests either call the writers and compare exact bytes or place hand-made records and call the
 * scans. Live and dead owners are real processes: this one, sleeping children and a child that has
 * ended. Paths and the worker-count reader are state of the whole process, so the fixture sets
 * them up before each test and resets them after it.
 */
#include "core/claims.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "capture.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/proc.hpp"
#include "core/serving_claim.hpp"
#include "core/worker.hpp"
#include "testkit/records.hpp"
#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

namespace fs = std::filesystem;

// Wall-clock milliseconds, the scale of `started_at` and `died_at`.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Each test owns a program folder (so its own `queues`) and a HOME.
class ClaimsTest : public testkit::HomeTest {
 protected:
  ClaimsTest() {
    _set_program_dir_for_tests(prog_.path());
    _init_paths();  // the device configuration's path follows this test's HOME
    _init_profile_dir();  // and so do the slots' serving claims
  }
  // These settings outlive the fixture, and a test that follows in the same process would
  // otherwise inherit the folder or a reader that throws.
  ~ClaimsTest() override {
    _set_program_dir_for_tests({});
    set_worker_count_reader(nullptr);
  }
  fs::path queues() const { return prog_.path() / "queues"; }
  // Writes the text as given, so broken records can be placed too. It creates the folder on
  // demand; tests about a missing `queues` must not call it first.
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(queues());
    std::ofstream(queues() / name, std::ios::binary) << text;
  }
  // Takes the whole text of the file rather than a number, which lets a test store a wrong type or
  // invalid JSON.
  void set_worker_count(const std::string& config) {
    fs::create_directories(home() / ".zelvane");
    std::ofstream(home() / ".zelvane" / "research_config.json") << config;
  }
  testkit::TempDir prog_;
};

// The pid of a process that has ended (and been reaped).
long long ended_pid() {
  auto pid = spawn_detached({"/bin/true"});
  // Waiting matters: an ended child that has not been reaped keeps its pid and can still be
  // signalled, so it could pass for a live process.
  int st = 0;
  ::waitpid(*pid, &st, 0);
  return *pid;
}

// Working out a path must not create the folder.
TEST_F(ClaimsTest, PathNames) {
  EXPECT_EQ(_worker_lock_path(12), queues() / ".worker.12.lock");
  EXPECT_EQ(_worker_dead_marker_path(1), queues() / ".worker.1.dead");
  EXPECT_FALSE(fs::exists(queues()));
}

// A temporary file left by an interrupted write must not get in the way: the new write takes its
// place and leaves only the finished lock.
TEST_F(ClaimsTest, LockBytesAndReplacement) {
  put(".worker.2.lock.tmp", "left over from a killed write");
  std::int64_t before = now_ms();
  _write_worker_lock(2, "r\u00e9s-1", "Topic_20260101");
  std::int64_t after = now_ms();
  auto text = read_file(_worker_lock_path(2));
  ASSERT_TRUE(text);
  auto rec = parse_record(*text);
  ASSERT_TRUE(rec);
  std::int64_t started = (*rec)["started_at"].get<std::int64_t>();
  EXPECT_GE(started, before);
  EXPECT_LE(started, after);
  EXPECT_EQ(
      *text,
      "{\"pid\": " + std::to_string(::getpid()) +
          ", \"worker_id\": 2, \"research_id\": \"r\\u00e9s-1\", \"run_id\": \"Topic_20260101\", "
          "\"started_at\": " +
          std::to_string(started) + "}");
  EXPECT_FALSE(fs::exists(queues() / ".worker.2.lock.tmp"));
  _write_worker_lock(2, "other", "run-2");
  EXPECT_NE(read_file(_worker_lock_path(2))->find("\"research_id\": \"other\""), std::string::npos);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(queues()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{".worker.2.lock"});

  _delete_worker_lock(2);
  EXPECT_FALSE(fs::exists(_worker_lock_path(2)));
  _delete_worker_lock(2);  // missing: nothing
  // No marker was written for worker 9; clearing a missing one is no error, just as with the lock
  // above.
  _clear_worker_dead_marker(9);
}

TEST_F(ClaimsTest, DeadMarkerBytes) {
  _write_worker_dead_marker(3, 4242, 5);
  // The marker is the first thing written here, so the folder's mode is the one the writer itself
  // gave it.
  struct stat st {};
  ASSERT_EQ(::stat(queues().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "queues holds research content: owner only";
  auto text = read_file(_worker_dead_marker_path(3)).value_or("");
  auto rec = parse_record(text);
  ASSERT_TRUE(rec);
  EXPECT_EQ(text, "{\"worker_id\": 3, \"pid\": 4242, \"died_at\": " +
                      std::to_string((*rec)["died_at"].get<std::int64_t>()) +
                      ", \"reason\": \"crash_loop\", \"crash_count\": 5, \"supervisor_pid\": " +
                      std::to_string(::getpid()) + "}");
  // Without a pid and a count the keys are still written, as null and 0.
  _write_worker_dead_marker(4);
  rec = parse_record(read_file(_worker_dead_marker_path(4)).value_or(""));
  ASSERT_TRUE(rec);
  EXPECT_TRUE((*rec)["pid"].is_null());
  EXPECT_EQ((*rec)["crash_count"], 0);
  _clear_worker_dead_marker(4);
  EXPECT_FALSE(fs::exists(_worker_dead_marker_path(4)));
}

TEST_F(ClaimsTest, FailedWriteLogsAndLeavesTheTargetAndNoTemporary) {
  // A folder where the lock should be: the rename fails with an error other than a denial.
  fs::create_directories(queues() / ".worker.5.lock" / "inside");
  std::string out = test::captured([] { _write_worker_lock(5, "r", "run"); });
  auto lines = test::log_tails(out);
  ASSERT_EQ(lines.size(), 1u) << out;
  EXPECT_TRUE(lines[0].starts_with("[DEBUG] [worker-lock] write failed for worker 5 (non-fatal): "))
      << lines[0];
  EXPECT_TRUE(fs::is_directory(queues() / ".worker.5.lock" / "inside"));
  // A failed write also removes its temporary file, and the folder standing in the lock's place
  // keeps its content.
  EXPECT_FALSE(fs::exists(queues() / ".worker.5.lock.tmp"));

  fs::create_directories(queues() / ".worker.6.dead" / "inside");
  out = test::captured([] { _write_worker_dead_marker(6); });
  EXPECT_NE(out.find("[DEBUG] [dead-marker] write failed for worker 6 (non-fatal): "),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(queues() / ".worker.6.dead.tmp"));
}

// Reading and deleting treat a missing folder as an empty one and do not create it.
TEST_F(ClaimsTest, WithoutQueuesReadersAreEmpty) {
  EXPECT_TRUE(_read_dead_worker_ids().empty());
  EXPECT_TRUE(_scan_sibling_locks_for_research("", 1).empty());
  _delete_worker_lock(1);
  EXPECT_FALSE(fs::exists(queues()));
}

// Most rows that are not returned break a single condition: the owner is gone, the lock is too
// old, a field is missing or zero, or the research differs. Rows 4 and 5 lie one minute on either
// side of the age limit.
TEST_F(ClaimsTest, SiblingScanGates) {
  const std::int64_t now = now_ms();
  const std::string me = std::to_string(::getpid());
  const std::string gone = std::to_string(ended_pid());
  auto lock = [](const std::string& body) { return "{" + body + "}"; };
  struct Case {
    const char* file;
    std::string body;
    bool returned;  // for the scan of "r1" excluding worker 1
  } cases[] = {
      {".worker.2.lock",
       "\"pid\": " + me + ", \"worker_id\": 2, \"research_id\": \"r1\", \"started_at\": " +
           std::to_string(now - 1000),
       true},
      {".worker.1.lock",
       "\"pid\": " + me +
           ", \"worker_id\": 1, \"research_id\": \"r1\", \"started_at\": " + std::to_string(now),
       false},  // the caller's own
      {".worker.3.lock",
       "\"pid\": " + gone +
           ", \"worker_id\": 3, \"research_id\": \"r1\", \"started_at\": " + std::to_string(now),
       false},  // process gone
      {".worker.4.lock",
       "\"pid\": " + me + ", \"worker_id\": 4, \"research_id\": \"r1\", \"started_at\": " +
           std::to_string(now - _WORKER_LOCK_PID_REUSE_MAX_AGE_MS + 60'000),
       true},
      {".worker.5.lock",
       "\"pid\": " + me + ", \"worker_id\": 5, \"research_id\": \"r1\", \"started_at\": " +
           std::to_string(now - _WORKER_LOCK_PID_REUSE_MAX_AGE_MS - 60'000),
       false},  // stale
      {".worker.6.lock", "\"pid\": " + me + ", \"worker_id\": 6, \"research_id\": \"r1\"",
       false},  // no started_at
      {".worker.7.lock",
       "\"pid\": " + me + ", \"worker_id\": 7, \"research_id\": \"r1\", \"started_at\": 0", false},
      {".worker.8.lock",
       "\"pid\": 0, \"worker_id\": 8, \"research_id\": \"r1\", \"started_at\": " +
           std::to_string(now),
       false},
      {".worker.9.lock",
       "\"worker_id\": 9, \"research_id\": \"r1\", \"started_at\": " + std::to_string(now), false},
      {".worker.10.lock",
       "\"pid\": " + me + ", \"worker_id\": 10, \"started_at\": " + std::to_string(now), false},
      {".worker.11.lock",
       "\"pid\": " + me +
           ", \"worker_id\": 11, \"research_id\": \"r2\", \"started_at\": " + std::to_string(now),
       false},  // another research
      {".worker.12.lock",
       "\"pid\": " + me + ", \"research_id\": \"r1\", \"started_at\": " + std::to_string(now),
       false},
      {".worker.13.lock",
       "\"pid\": " + me + ", \"worker_id\": \"1\", \"research_id\": \"r1\", \"started_at\": " +
           std::to_string(now),
       true},  // "1" is not the number 1
  };
  for (const auto& c : cases) put(c.file, lock(c.body));
  // These three must be passed over without an error: broken JSON, an empty file, and a good
  // record whose name ends in ".tmp", which is a write not yet finished.
  put(".worker.14.lock", "{not json");
  put(".worker.15.lock", "");
  put(".worker.16.lock.tmp",
      lock("\"pid\": " + me +
           ", \"worker_id\": 16, \"research_id\": \"r1\", \"started_at\": " + std::to_string(now)));

  // Ids are compared as JSON text, which keeps the number 1 apart from the string "1", and as
  // sets, because a folder is listed in no fixed order. For "r1" the expected ids are 2, 4 and
  // "1".
  std::set<std::string> want, got;
  for (const auto& c : cases) {
    if (c.returned) want.insert(parse_record(lock(c.body)).value()["worker_id"].dump());
  }
  auto claims = _scan_sibling_locks_for_research("r1", 1);
  for (const auto& claim : claims) {
    got.insert(claim["worker_id"].dump());
    const std::vector<std::string> keys = testkit::keys_of(claim);
    EXPECT_EQ(keys, (std::vector<std::string>{"worker_id", "pid", "research_id", "started_at"}));
    EXPECT_EQ(claim["research_id"], "r1");
  }
  EXPECT_EQ(got, want);

  // An empty research id matches every live lock, also those that name none.
  got.clear();
  // Dropping the research filter adds worker 10, whose lock names no research, and worker 11,
  // which runs "r2". The pid, age and worker id conditions still apply, so the other rows stay
  // out.
  for (const auto& claim : _scan_sibling_locks_for_research("", 1))
    got.insert(claim["worker_id"].dump());
  EXPECT_EQ(got, (std::set<std::string>{"2", "4", "10", "11", "\"1\""}));
}

// A worker's own lock is left out only when this process wrote it: a live lock of the same
// worker id written by another process (a second `--serve` of the slot, one run by hand) is a
// run this process does not hold, and the scan reports it.
TEST_F(ClaimsTest, SiblingScanLeavesOutOnlyThisProcesssOwnLock) {
  // The sleeping child is a live process other than this one. It sleeps far longer than the test
  // needs and is killed and reaped at the end.
  auto other = spawn_detached({"/bin/sleep", "300"});
  ASSERT_TRUE(other);
  const std::int64_t now = now_ms();
  struct Case {
    const char* name;
    long long pid;
    bool returned;
  } cases[] = {
      {"this process", ::getpid(), false},
      {"another live process", *other, true},
      {"an ended process", ended_pid(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same lock file, so the pid is all that differs. No serving claim is
    // taken in this test, which leaves the decision to the pid.
    put(".worker.1.lock", "{\"pid\": " + std::to_string(c.pid) +
                              ", \"worker_id\": 1, \"research_id\": \"r1\", \"run_id\": \"run-a\", \"started_at\": " +
                              std::to_string(now) + "}");
    const auto claims = _scan_sibling_locks_for_research("r1", 1);
    if (c.returned) {
      ASSERT_EQ(claims.size(), 1u);
      EXPECT_EQ(claims[0]["worker_id"], 1);
      EXPECT_EQ(claims[0]["pid"], c.pid);
    } else {
      // The streamed text is evaluated only if the check fails, and then `claims` has a first
      // element to show.
      EXPECT_TRUE(claims.empty()) << claims.front().dump();
    }
  }
  ::kill(static_cast<pid_t>(*other), SIGKILL);
  ::waitpid(static_cast<pid_t>(*other), nullptr, 0);
}

// A lock is judged by its slot's serving claim before its pid: this process's own slot, whose
// claim it holds, has no live lock but its own (one naming another process is a dead run's and
// goes, though that pid is alive again); another slot's lock stands while that slot's claim is
// held, whatever pid it names, and is dead once the claim is free; only a slot with no claim
// file is left to the pid and age rule.
TEST_F(ClaimsTest, ALockIsJudgedByItsSlotsServingClaim) {
  auto unrelated = spawn_detached({"/bin/sleep", "300"});
  ASSERT_TRUE(unrelated);
  // The rows for the own slot rely on this process being worker 1, the slot whose claim it takes
  // next.
  ASSERT_EQ(WORKER_ID, 1);
  ASSERT_EQ(_take_serving_claim(1).state, ServingClaimOutcome::State::held);
  // Slot 2 served by another process, slot 3's claim left by a server that has ended.
  fs::create_directories(_serving_claim_path(2).parent_path());
  // The flock command holds an exclusive lock on the claim file while its sleep runs, which makes
  // slot 2 look served by another process.
  auto server2 = spawn_detached({"flock", "-x", _serving_claim_path(2).string(), "/bin/sleep", "300"});
  ASSERT_TRUE(server2);
  // The child takes its lock some time after it is started; without this wait slot 2 could still
  // look free to the first rows.
  ASSERT_TRUE(testkit::wait_until([] { return _slot_serving(2) == SlotServing::held; })) << "slot 2's server";
  // The file has a pid in it but nobody holds a lock on it, so the slot is free: the lock decides,
  // not the content. Slot 4 has no file at all, which gives a third answer, `cannot_tell`.
  std::ofstream(_serving_claim_path(3)) << "4242\n";
  EXPECT_EQ(_slot_serving(3), SlotServing::free);
  EXPECT_EQ(_slot_serving(4), SlotServing::cannot_tell);

  const std::int64_t now = now_ms();
  const long long live = *unrelated, gone = ended_pid();
  struct Case {
    const char* name;
    int worker;
    long long pid;
    bool returned;
    // Whether the lock file is still there after the scan. Only the own slot's locks of other
    // processes are removed; a dead lock of another slot is left out of the result but stays on
    // disk.
    bool kept;
  } cases[] = {
      {"own slot, this process", 1, ::getpid(), false, true},
      {"own slot, a live unrelated process", 1, live, false, false},
      {"own slot, an ended process", 1, gone, false, false},
      {"a served slot, an ended process", 2, gone, true, true},
      {"a slot whose claim is free, a live process", 3, live, false, true},
      {"no claim file, a live process", 4, live, true, true},
      {"no claim file, an ended process", 4, gone, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = ".worker." + std::to_string(c.worker) + ".lock";
    put(name, "{\"pid\": " + std::to_string(c.pid) + ", \"worker_id\": " + std::to_string(c.worker) +
                  ", \"research_id\": \"r1\", \"run_id\": \"run-" + std::to_string(c.worker) +
                  "\", \"started_at\": " + std::to_string(now) + "}");
    const auto claims = _scan_sibling_locks_for_research("r1", 1);
    EXPECT_EQ(claims.size(), c.returned ? 1u : 0u);
    // The set of live runs also includes this process's own run, which the scan leaves out. In the
    // first row nothing is returned, yet "run-1" must be in the set.
    EXPECT_EQ(_live_claim_run_ids().count("run-" + std::to_string(c.worker)) == 1, c.returned || (c.worker == 1 && c.kept));
    EXPECT_EQ(fs::exists(queues() / name), c.kept);
    // Each row starts without the previous lock, which could otherwise show up as an extra claim.
    fs::remove(queues() / name);
  }
  for (pid_t pid : {static_cast<pid_t>(*unrelated), static_cast<pid_t>(*server2)}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// The limit is tested from both sides. Time passing before the scan only makes a lock older, so
// the stale case needs no margin.
TEST_F(ClaimsTest, LockAgeBoundary) {
  // The scan reads its clock after these are written: allow for the time between.
  const std::int64_t now = now_ms();
  const std::string me = std::to_string(::getpid());
  put(".worker.2.lock", "{\"pid\": " + me +
                            ", \"worker_id\": 2, \"research_id\": \"r\", \"started_at\": " +
                            std::to_string(now - _WORKER_LOCK_PID_REUSE_MAX_AGE_MS - 1) + "}");
  EXPECT_TRUE(_scan_sibling_locks_for_research("r", 1).empty()) << "one ms past 8 hours is stale";
  // This lock is 2000 ms inside the limit, so it is still found if the scan reads its clock up to
  // two seconds later.
  put(".worker.2.lock", "{\"pid\": " + me +
                            ", \"worker_id\": 2, \"research_id\": \"r\", \"started_at\": " +
                            std::to_string(now - _WORKER_LOCK_PID_REUSE_MAX_AGE_MS + 2000) + "}");
  EXPECT_EQ(_scan_sibling_locks_for_research("r", 1).size(), 1u);
}

TEST_F(ClaimsTest, DeadWorkerIds) {
  const std::int64_t now = now_ms();
  // Both arguments are raw JSON, so an id can be given as a quoted string and a time as null; an
  // empty `died` leaves the key out.
  auto marker = [](const std::string& wid, const std::string& died) {
    return "{\"worker_id\": " + wid + (died.empty() ? "" : ", \"died_at\": " + died) +
           ", \"reason\": \"crash_loop\"}";
  };
  put(".worker.2.dead", marker("2", std::to_string(now - 59'000)));      // too young
  put(".worker.3.dead", marker("3", std::to_string(now - 61'000)));      // old enough
  put(".worker.4.dead", marker("4", ""));                                // no died_at: at once
  put(".worker.5.dead", marker("\"5\"", std::to_string(now - 61'000)));  // not an integer
  put(".worker.1.dead", marker("1", std::to_string(now - 61'000)));      // worker 1 never
  put(".worker.6.dead", marker("6", "null"));                            // beyond the count below
  put(".worker.7.dead", "garbage");
  put(".worker.8.dead", "");
  put(".worker.9.dead.tmp", marker("9", ""));

  // The worker count caps the ids: 3 lets only worker 3 through, and 4.9 is cut to 4 and adds
  // worker 4. The text "6" is read as a number and adds worker 6, whose null `died_at` counts like
  // a missing one. A count that cannot be read yields no ids, as with a single worker.
  struct Case {
    std::string config;
    std::set<long long> want;
  } cases[] = {
      {"", {}},  // no config: one worker
      {"{\"workerCount\": 3}", {3}},
      {"{\"workerCount\": 4.9}", {3, 4}},
      {"{\"workerCount\": \"6\"}", {3, 4, 6}},
      {"{\"workerCount\": \"six\"}", {}},
      {"{\"workerCount\": null}", {}},
      {"[6]", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // Removed before each row, so the empty config really means that there is no file and not the
    // one from the row before.
    fs::remove(home() / ".zelvane" / "research_config.json");
    if (!c.config.empty()) set_worker_count(c.config);
    EXPECT_EQ(_read_dead_worker_ids(), c.want);
  }
  // A reader set by code replaces the file as the source of the count. If it throws, the result is
  // empty and the error does not reach the caller.
  set_worker_count_reader([]() -> long long { throw std::runtime_error("config unreadable"); });
  EXPECT_TRUE(_read_dead_worker_ids().empty());
  set_worker_count_reader([] { return 10LL; });
  // Ten workers would admit every marker's number, so what is missing was refused for its own
  // sake: 1 is never reported, 2 is too young, 5 is a string, 7 and 8 do not parse, and 9 is only
  // a temporary file.
  EXPECT_EQ(_read_dead_worker_ids(), (std::set<long long>{3, 4, 6}));
}

}  // namespace
}  // namespace zv::core
