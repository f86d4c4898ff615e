// The sign-in command's look at the local machine: the runs the workers' claim locks point at,
// whether a backend process runs, and the any-sign-in flag.
#include "cli/backend_state.hpp"
#include "supervisor/process_kill.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/epoch_clock.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "core/proc.hpp"
#include "core/process_table.hpp"
#include "core/record.hpp"
#include "tests/cdp/harness.hpp"
#include "testkit/step_clock.hpp"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are made on the way, so a test can name a file in a run folder that does
// not exist yet. The temporary stream closes at the end of its statement, so the text can be read
// as soon as this returns.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A pid that no process holds: a child that has ended and been collected.
pid_t dead_pid() {
  auto r = core::spawn_detached({"/bin/true"});
  // An ended child that nobody has waited for is a zombie and still holds its pid, so the wait is
  // what frees the number.
  int status = 0;
  ::waitpid(*r, &status, 0);
  return *r;
}

// Points the program folder at a place under the test's home, so the lister reads the locks
// written here and not those of a real installation.
class OngoingRunsTest : public testkit::HomeTest {
 protected:
  void SetUp() override {
    core::_set_program_dir_for_tests(home() / "program");
    queues = home() / "program" / "queues";
  }
  // Both overrides outlive a single test. The table loader is reset here too, because one test
  // replaces it with a loader that throws.
  void TearDown() override {
    core::_set_program_dir_for_tests({});
    core::_set_process_table_loader_for_tests({});
  }
  fs::path queues;
};

TEST_F(OngoingRunsTest, OneTableOfLocks) {
  // The epoch stands still while the stepping clock does not move: the ages are exact.
  testkit::StepClock clock;
  // Milliseconds. at(1000) gives 1'799'999'999'000, a lock taken one second ago.
  const long long now = 1'800'000'000'000;
  core::rebase_epoch_clock(now);
  // The test's own pid stands for a live worker, so no helper process is needed.
  const long long live = ::getpid();
  const long long gone = dead_pid();
  auto lock = [&](Record fields) { return core::dumps(fields); };
  auto at = [&](long long age_ms) { return now - age_ms; };
  struct Lock {
    std::string file;
    std::string text;
    std::map<std::string, std::string> run_files;  // in the run folder named by the lock
  };
  // The first four are listed. Worker 10 is exactly 28'800'000 ms (eight hours) old, which still
  // counts, while worker 5 is one millisecond older and does not. Worker 2 shows that numbers may
  // come as strings and that a delivery without a status does not rule a run out. In
  // .worker.3.lock the number inside, 4, wins over the one in the file name. Among the skipped, a
  // .stop file outweighs an ongoing status, and the file name must end in .lock.
  const std::vector<Lock> locks = {
      {".worker.1.lock", lock({{"worker_id", 1}, {"pid", live}, {"started_at", at(1000)}, {"run_id", "r-one"}}),
       {{"meta.json", R"({"title": "First run", "topic": "t"})"}, {"delivery.json", R"({"status": "ongoing"})"}}},
      {".worker.10.lock", lock({{"worker_id", 10}, {"pid", live}, {"started_at", at(28'800'000)}, {"run_id", " r-ten "}}),
       {{"meta.json", R"({"title": "", "topic": "Topic ten"})"}}},
      {".worker.2.lock", lock({{"worker_id", "2"}, {"pid", std::to_string(live)}, {"started_at", at(5)}, {"run_id", "r-two"}}),
       {{"delivery.json", R"({"note": "no status"})"}, {"meta.json", "not json"}}},
      {".worker.3.lock", lock({{"worker_id", 4}, {"pid", live}, {"started_at", at(5)}, {"run_id", "r-three"}}), {}},
      // Each of these is skipped.
      {".worker.5.lock", lock({{"worker_id", 5}, {"pid", live}, {"started_at", at(28'800'001)}, {"run_id", "old"}}), {}},
      {".worker.6.lock", lock({{"worker_id", 6}, {"pid", gone}, {"started_at", at(5)}, {"run_id", "dead"}}), {}},
      {".worker.7.lock", lock({{"worker_id", 7}, {"pid", live}, {"run_id", "no-start"}}), {}},
      {".worker.8.lock", lock({{"worker_id", 0}, {"pid", live}, {"started_at", at(5)}, {"run_id", "no-worker"}}), {}},
      {".worker.9.lock", lock({{"worker_id", 9}, {"pid", live}, {"started_at", at(5)}, {"run_id", "   "}}), {}},
      {".worker.11.lock", lock({{"worker_id", 11}, {"pid", live}, {"started_at", at(5)}, {"run_id", "stopping"}}),
       {{".stop", ""}, {"delivery.json", R"({"status": "ongoing"})"}}},
      {".worker.12.lock", lock({{"worker_id", 12}, {"pid", live}, {"started_at", at(5)}, {"run_id", "done"}}),
       {{"delivery.json", R"({"status": "completed"})"}}},
      {".worker.13.lock", lock({{"worker_id", 13}, {"pid", live}, {"started_at", at(5)}, {"run_id", "stopped"}}),
       {{"delivery.json", R"({"status": "stopped"})"}}},
      {".worker.14.lock", lock({{"worker_id", 14}, {"pid", live}, {"started_at", at(5)}, {"run_id", "paused"}}),
       {{"delivery.json", R"({"status": "paused"})"}}},
      {".worker.15.lock", "{broken", {}},
      {".worker.16.lock", "[1, 2]", {}},
      {".worker.17.lock", lock({{"worker_id", "seven"}, {"pid", live}, {"started_at", at(5)}, {"run_id", "word"}}), {}},
      {".worker.18.lock.tmp", lock({{"worker_id", 18}, {"pid", live}, {"started_at", at(5)}, {"run_id", "tmp"}}), {}},
      {".worker.19.dead", lock({{"worker_id", 19}, {"pid", live}, {"started_at", at(5)}, {"run_id", "dead-marker"}}), {}},
  };
  for (auto& l : locks) {
    write(queues / l.file, l.text);
    auto rec = core::parse_record(l.text);
    // The broken text and the array name no run folder, so only their lock file is written.
    if (!rec || !rec->is_object() || !rec->contains("run_id")) continue;
    // The id is trimmed as the lister is expected to trim it: the files for " r-ten " go into
    // r-ten, where its topic must be found.
    auto run = core::strip((*rec)["run_id"].get<std::string>());
    for (auto& [name, text] : l.run_files) write(queues / run / name, text);
  }
  auto runs = _enumerate_ongoing_runs();
  std::vector<std::tuple<long long, std::string, std::string>> got;
  for (auto& r : runs) got.emplace_back(r.worker, r.run_id, r.title);
  // The order is that of the file names as text, so 10 comes before 2. A title falls back from
  // meta.json's title to its topic, then to the run id: r-ten has an empty title, r-two an
  // unreadable meta.json, r-three no folder at all.
  EXPECT_EQ(got, (std::vector<std::tuple<long long, std::string, std::string>>{
                     {1, "r-one", "First run"},
                     {10, "r-ten", "Topic ten"},
                     {2, "r-two", "r-two"},
                     {4, "r-three", "r-three"},
                 }));
}

TEST_F(OngoingRunsTest, NoQueuesOrNoFacilityIsNoRun) {
  // Nothing has created the queues folder yet; its absence must give an empty list, not an error.
  EXPECT_TRUE(_enumerate_ongoing_runs().empty());
  write(queues / ".worker.1.lock",
        core::dumps(Record{{"worker_id", 1}, {"pid", ::getpid()},
                           {"started_at", core::epoch_now_ms()}, {"run_id", "r"}}));
  // Shows that the lock is a good one, so the empty list further down can only come from the
  // failing process table.
  EXPECT_EQ(_enumerate_ongoing_runs().size(), 1u);
  // With no process table, no pid can be confirmed as live. Both functions must then answer "none"
  // and not let the exception out.
  core::_set_process_table_loader_for_tests([]() -> std::shared_ptr<const core::ProcessTable> {
    throw core::ProcessTableUnavailable("none");
  });
  EXPECT_TRUE(_enumerate_ongoing_runs().empty());
  EXPECT_FALSE(_backend_is_running());
}

TEST(BackendTest, CommandLineTable) {
  struct Case {
    std::vector<std::string> cmdline;
    bool backend;
  };
  // A backend needs both a program name and a serving option in its command line. The python3 row
  // has the option without a name, the --login row the name without such an option.
  const std::vector<Case> cases = {
      {{"/opt/app/research", "--serve", "--port", "8001"}, true},
      {{"/usr/local/bin/zelvane", "--daemon-loop"}, true},
      {{"/usr/local/bin/ZELVANE", "--daemon-loop"}, true},  // the program name in any case
      {{"/usr/local/bin/zelvane", "--SERVE"}, false},       // the option as written
      {{"/opt/app/research", "--serve-forever"}, true},    // a plain substring test
      {{"/home/u/zelvane-src/tool", "--serve"}, true},      // inside a path counts
      {{"/usr/bin/python3", "other.py", "--serve"}, false},
      {{"/usr/local/bin/zelvane", "--login"}, false},
      {{}, false},
  };
  for (auto& c : cases) {
    std::string shown;
    for (auto& a : c.cmdline) shown += a + " ";
    SCOPED_TRACE(shown);
    core::ProcessInfo info;
    info.pid = 4242;
    info.cmdline = c.cmdline;
    // The second argument is the caller's pid. It is 1 here, so 4242 is judged by its command line
    // alone; the next check changes only that pid.
    EXPECT_EQ(detail::backend_in({info}, 1, "research"), c.backend);
    // The calling process itself never counts.
    EXPECT_FALSE(detail::backend_in({info}, 4242, "research"));
  }
}

// Here the program folder is the home itself, so the launcher copied there is the one the program
// takes for its own.
class BackendProcessTest : public testkit::HomeTest {
 protected:
  void SetUp() override { core::_set_program_dir_for_tests(home()); }
  void TearDown() override { core::_set_program_dir_for_tests({}); }
};

TEST_F(BackendProcessTest, AFakeLauncherServingIsABackend) {
  // The launcher beside the program, under its own name.
  auto launcher = home() / "zelvane";
  fs::copy_file(ZV_TEST_FAKE_LAUNCHER, launcher);
  fs::permissions(launcher, fs::perms::owner_all);
  ASSERT_EQ(fs::path(core::_launcher_path()).filename(), "zelvane");
  // SIGKILL, since the launcher is started with --ignore-term. Collecting the child removes it
  // from the process table before the next check.
  auto stop = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  };
  // A worker of another home folder (another installation under this account) is none of ours.
  testkit::TempDir elsewhere;
  core::ProcOptions theirs;
  theirs.env_set = {{"HOME", elsewhere.path().string()}};
  auto other = core::spawn_detached({launcher.string(), "--serve", "--ignore-term"}, theirs);
  ASSERT_TRUE(other);
  // Without this wait the check below could pass merely because the child had not started yet.
  // Once its HOME can be read, a "no" means it was seen and left out.
  ASSERT_TRUE(testkit::wait_until([&] {
    return supervisor::detail::process_home(*other) == std::optional<std::string>(elsewhere.path().string());
  }));
  EXPECT_FALSE(_backend_is_running());
  stop(*other);
  // The same command line without the HOME override, so the home folder alone decides between the
  // two answers.
  auto pid = core::spawn_detached({launcher.string(), "--serve", "--ignore-term"});
  ASSERT_TRUE(pid);
  // Polled, because the new process may take a moment to show up with its command line.
  EXPECT_TRUE(testkit::wait_until([] { return _backend_is_running(); }));
  stop(*pid);
}

// One success at any worker is enough. No workers, or a worker with no results, counts as no
// sign-in.
TEST(AnyOkTest, Table) {
  using Results = std::map<long long, std::map<std::string, bool>>;
  EXPECT_TRUE(_any_ok(Results{{1, {{"chatgpt", false}, {"gemini", false}}}, {2, {{"claude", true}}}}));
  EXPECT_FALSE(_any_ok(Results{}));
  EXPECT_FALSE(_any_ok(Results{{1, {}}}));
  EXPECT_FALSE(_any_ok(Results{{1, {{"chatgpt", false}}}, {2, {{"claude", false}}}}));
  EXPECT_TRUE(_any_ok(Results{{3, {{"notebooklm", true}}}}));
}

}  // namespace
}  // namespace zv::cli
