// The daemon as a process: the built program in a folder of the test's own, with the fake worker
// under the launcher's file name (it hands every other command to the real program beside it),
// a temporary HOME, the fake service managers first on PATH and base ports free for the test.
// The daemon's sweeps stop every `--serve` of the user, so each case first fails when a program
// process that it did not start is running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../core/capture.hpp"
#include "core/fileio.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "service_managers.hpp"
#include "supervisor/ports.hpp"
#include "supervisor/processes.hpp"
#include "supervisor_testkit.hpp"
#include "testkit/ports.hpp"
#include "testkit/program_copy.hpp"

namespace zv::supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The listening sockets on `port`, from the kernel's table.
int listeners(int port) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream ss(line);
      std::string sl, local, remote, st;
      ss >> sl >> local >> remote >> st;
      auto colon = local.rfind(':');
      if (colon == std::string::npos || st != "0A") continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return n;
}

std::vector<std::string> cmdline(pid_t pid) {
  std::string raw = core::read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

class DaemonProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon and every program process of a case run under a user id of the case's own, so
    // the daemon's sweeps see (and can stop) nothing but them.
    for (const auto& p : own_procs())
      FAIL() << "a program process this test did not start is running (pid " << p.pid << ": "
             << p.cmdline << "); the daemon's sweeps would stop it";
    testkit::install_program_copy(bin(), ZV_TEST_LAUNCHER, ZV_TEST_CORE_LIB, "zelvane.real");
    fs::copy_file(ZV_TEST_FAKE_LAUNCHER, bin() / "zelvane");
    fs::create_directories(state());
    scenario(json::object());
    if (root_) {
      ASSERT_TRUE(testkit::give_trees_to({dir_.path(), home()}, uid_)) << std::strerror(errno);
    }
  }
  // The program processes of the case's user.
  ProcList own_procs() const {
    auto r = core::run_process({"ps", "-ww", "-U", std::to_string(uid_), "-o", "pid=,command="});
    return detail::parse_ps_listing(r.out, launcher().string());
  }
  std::vector<std::string> as_user() const {
    if (!root_) return {};
    std::string id = std::to_string(uid_);
    return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  }
  void TearDown() override {
    for (const auto& g : groups_) g.kill_group(SIGKILL);
    for (const auto& p : journal_procs()) p.kill(SIGKILL);
    EXPECT_TRUE(env_.tools().journal().empty()) << "the daemon calls no service manager";
  }

  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path launcher() const { return bin() / "zelvane"; }
  fs::path home() const { return env_.home(); }
  fs::path state() const { return home() / ".zelvane"; }
  fs::path logs() const { return state() / "logs"; }
  fs::path journal() const { return dir_.path() / "journal"; }
  fs::path scenario_file() const { return dir_.path() / "scenario.json"; }

  void worker_count(int n) {
    std::ofstream(state() / "research_config.json") << json{{"workerCount", n}}.dump();
  }
  void scenario(json s) {
    s["journal"] = journal().string();
    std::ofstream(scenario_file()) << s.dump();
  }
  std::vector<json> starts() const {
    std::vector<json> out;
    std::ifstream in(journal());
    std::string line;
    while (std::getline(in, line))
      if (!core::strip(line).empty()) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> starts_of(int worker) const {
    std::vector<json> out;
    for (auto& s : starts())
      if (s["worker"] == worker) out.push_back(s);
    return out;
  }
  // The workers the daemons started, each as it journalled itself.
  std::vector<testkit::StartedProcess> journal_procs() const {
    std::vector<testkit::StartedProcess> out;
    for (auto& s : starts()) out.emplace_back(s["pid"].get<pid_t>(), s.value("ticks", std::string()));
    return out;
  }

  // Starts a daemon (in a session of its own) on `port`; its output goes to daemon-<n>.out.
  core::Child start_daemon(int port, std::map<std::string, std::string> env = {}) {
    fs::path out = dir_.path() / ("daemon-" + std::to_string(++daemons_) + ".out");
    outs_.push_back(out);
    core::ProcOptions o;
    o.out = core::Stdio::File;
    o.err = core::Stdio::File;
    o.out_path = out.string();
    o.err_path = out.string();
    o.new_session = true;
    o.env_set = std::move(env);
    o.env_set["ZVTEST_WORKER_SCENARIO"] = scenario_file().string();
    o.env_set["HOME"] = home().string();
    std::string error;
    std::vector<std::string> argv = as_user();
    for (std::string a : {launcher().string(), std::string("--daemon-loop"), std::string("--port"),
                          std::to_string(port)})
      argv.push_back(a);
    auto c = core::Child::start(argv, o, &error);
    EXPECT_TRUE(c) << error;
    groups_.emplace_back(c->pid());
    return std::move(*c);
  }
  std::string output(int n = 1) const {
    return core::read_file(outs_.at(static_cast<size_t>(n - 1))).value_or("");
  }
  bool logged(const std::string& part, int n = 1) const {
    return output(n).find(part) != std::string::npos;
  }
  // Waits for a line of daemon `n`'s output.
  void await(const std::string& part, std::chrono::milliseconds limit = 30s, int n = 1) {
    EXPECT_TRUE(testkit::wait_until([&] { return logged(part, n); }, limit, 20ms))
        << "no \"" << part << "\" in:\n"
        << output(n);
  }
  static int wait_exit(core::Child& c, std::chrono::milliseconds limit = 20s) {
    auto rc = c.wait_for(limit);
    EXPECT_TRUE(rc) << "the daemon did not end";
    return rc.value_or(-1000);
  }
  // An old-style fake program process (test switches), started as an orphan.
  pid_t fake(std::vector<std::string> args) {
    fs::path ready = dir_.path() / ("ready-" + std::to_string(++fakes_));
    std::vector<std::string> argv = {"sh", "-c", "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 & echo $!"};
    for (const auto& a : as_user()) argv.push_back(a);
    argv.push_back(launcher().string());
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--ready");
    argv.push_back(ready.string());
    core::ProcResult r = core::run_process(argv, {.err = core::Stdio::Null});
    pid_t pid = static_cast<pid_t>(std::stol(core::strip(r.out)));
    started_.emplace_back(pid);
    EXPECT_TRUE(testkit::wait_until([&] { return fs::exists(ready); })) << "fake not ready";
    return pid;
  }

  // `program` run as the case's user with `args` (behind `prefix`, such as env's settings), as
  // an orphan; returned once it is set up.
  testkit::StartedProcess program_process(const fs::path& program, std::vector<std::string> args,
                                          const std::vector<std::string>& prefix = {}) {
    fs::path ready = dir_.path() / ("ready-" + std::to_string(++fakes_));
    std::vector<std::string> argv = {"sh", "-c", "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 & echo $!"};
    for (const auto& a : as_user()) argv.push_back(a);
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back(program.string());
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--ready");
    argv.push_back(ready.string());
    core::ProcResult r = core::run_process(argv, {.err = core::Stdio::Null});
    pid_t pid = static_cast<pid_t>(std::stol(core::strip(r.out)));
    EXPECT_TRUE(testkit::wait_until([&] { return fs::exists(ready); })) << "not ready";
    started_.emplace_back(pid);
    return testkit::StartedProcess(pid);
  }
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

  // As root, a user id of this run's own; otherwise the user's own.
  const bool root_ = ::geteuid() == 0;
  const uid_t uid_ = root_ ? static_cast<uid_t>(40000 + ::getpid() % 20000) : ::geteuid();
  testkit::TempDir dir_;
  test::ServiceManagerEnv env_;
  // Signalled only while their pids still name them: a pid comes round again on a busy machine.
  std::vector<testkit::StartedProcess> groups_, started_;
  std::vector<fs::path> outs_;
  int daemons_ = 0, fakes_ = 0;

 public:
  ~DaemonProcess() override {
    for (const auto& p : started_) p.kill(SIGKILL);
  }
};

TEST_F(DaemonProcess, TwoWorkersAreRestartedAfterACrashAndByTheWatchdog) {
  const int port = testkit::unused_ports(2);
  ASSERT_GT(port, 0);
  worker_count(2);
  // Worker 2: a frozen tick, then a frozen tick that also ignores SIGTERM, then a sound one.
  scenario({{"workers",
             {{"2", json::array({{{"tick_age_s", 500}},
                                 {{"tick_age_s", 500}, {"ignore_term", true}},
                                 json::object()})}}}});
  std::atomic<bool> sampling{true};
  std::atomic<int> doubled{0};
  std::thread sampler([&] {
    while (sampling) {
      if (listeners(port) > 1 || listeners(port + 1) > 1) ++doubled;
      std::this_thread::sleep_for(100ms);
    }
  });
  core::Child daemon = start_daemon(port);
  ASSERT_TRUE(testkit::wait_until([&] { return starts().size() >= 2; }, 20s)) << output();
  auto one = starts_of(1).at(0), two = starts_of(2).at(0);
  EXPECT_EQ(cmdline(one["pid"]), (std::vector<std::string>{launcher().string(), "--serve", "--port",
                                                           std::to_string(port), "--worker-id", "1"}));
  EXPECT_EQ(two["port"], port + 1);
  EXPECT_TRUE(fs::exists(logs() / "backend.log"));
  EXPECT_TRUE(fs::exists(logs() / "backend.err.log"));
  EXPECT_TRUE(fs::exists(logs() / "backend-2.log"));
  EXPECT_TRUE(fs::exists(logs() / "backend-2.err.log"));

  // A crash of worker 1: a new worker on its port about 5 s later.
  auto killed_at = std::chrono::system_clock::now();
  ::kill(one["pid"].get<pid_t>(), SIGKILL);
  await("[daemon-loop] worker 1: exited with code -9");
  ASSERT_TRUE(testkit::wait_until([&] { return starts_of(1).size() >= 2; }, 20s)) << output();
  auto again = starts_of(1).at(1);
  EXPECT_EQ(again["port"], port);
  long long after_ms = again["time"].get<long long>() -
                       std::chrono::duration_cast<std::chrono::milliseconds>(
                           killed_at.time_since_epoch())
                           .count();
  EXPECT_GE(after_ms, 5000);
  EXPECT_LT(after_ms, 12000);

  // Worker 2: the watchdog restarts it; the one that ignores SIGTERM is killed after the grace.
  await("[watchdog] worker 2: force-respawning — reconnect-loop pulse frozen");
  await("[daemon-loop] worker 2: exited with code -15");
  await("[daemon-loop] worker 2: respawning after watchdog terminate");
  await("[watchdog] worker 2: still running 10s after the terminate request — sending the kill "
        "signal", 40s);
  ASSERT_TRUE(testkit::wait_until([&] { return starts_of(2).size() >= 3; }, 20s)) << output();
  EXPECT_TRUE(logged("[daemon-loop] worker 2: exited with code -9"));
  EXPECT_FALSE(logged("crash loop"));
  EXPECT_FALSE(logged("worker 2: restarting (restart #")) << "a watchdog exit counts no restart";
  auto last2 = starts_of(2).at(2);
  ASSERT_TRUE(testkit::wait_until([&] { return listeners(port + 1) == 1; }, 10s));

  // Ctrl+C: every worker is terminated and the daemon ends with status 0.
  ::kill(daemon.pid(), SIGINT);
  EXPECT_EQ(wait_exit(daemon), 0) << output();
  EXPECT_TRUE(logged("[daemon-loop] Interrupted — terminating all workers"));
  EXPECT_FALSE(logged("Cancelled."));
  EXPECT_TRUE(testkit::wait_until([&] { return test::ended(again["pid"]) && test::ended(last2["pid"]); }, 10s));
  sampling = false;
  sampler.join();
  EXPECT_EQ(doubled, 0) << "a port had two listeners";
}

TEST_F(DaemonProcess, AStaleWorkersPortConflictIsFreedUncountedAndThreeCrashesStopSlotTwo) {
  const int port = testkit::unused_ports(2);
  ASSERT_GT(port, 0);
  worker_count(2);
  // Worker 2's port is held by this installation's stale worker for it; after it, three crashes.
  pid_t holder = fake({"--serve", "--listen", "--port", std::to_string(port + 1)});
  scenario({{"workers", {{"2", json::array({json::object(), {{"exit", 1}}})}}}});
  core::Child daemon = start_daemon(port);
  await("[daemon-loop] worker 2: exited with code 3", 40s);
  await("[daemon-loop] worker 2: port " + std::to_string(port + 1) +
        " was occupied (EADDRINUSE) — freed [" + std::to_string(holder) +
        "]; respawning (not counted as a crash)");
  EXPECT_TRUE(testkit::wait_until([&] { return test::ended(holder); }, 5s));
  await("[daemon-loop] worker 2: crash loop (3 non-zero exits in <30s) — STOPPING respawn", 60s);
  // The bind failure's line is still in the log's tail: only the exit it belongs to reads it.
  EXPECT_NE(core::read_file(logs() / "backend-2.err.log").value_or("").find("EADDRINUSE"),
            std::string::npos);
  auto two = starts_of(2);
  ASSERT_EQ(two.size(), 4u) << output();
  auto marker = json::parse(core::read_file(bin() / "queues" / ".worker.2.dead").value_or("{}"));
  EXPECT_EQ(marker["crash_count"], 3);
  EXPECT_EQ(marker["pid"], two[3]["pid"]);
  EXPECT_NE(core::read_file(logs() / "backend.log")
                .value_or("")
                .find("[daemon-loop] worker 2 crash loop (3 non-zero exits in <30s) — STOPPING "
                      "respawn; see backend-2.err.log"),
            std::string::npos);
  auto one = starts_of(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(test::ended(one[0]["pid"])) << "slot 1 runs on";
  ::kill(daemon.pid(), SIGINT);
  EXPECT_EQ(wait_exit(daemon), 0);
  EXPECT_EQ(starts_of(2).size(), 4u) << "a stopped slot is not started again";
}

// A program that is not this installation's worker holds worker 1's port on a one- or
// two-worker device: the worker's start is refused, the daemon names the holder once (not at
// each retry), leaves it running and counts no crash; on two workers worker 2 serves meanwhile,
// and worker 1 serves once the holder has ended. One row per holder and loop, each with its own
// daemon and ports.
struct ForeignHolder {
  const char* name;
  int workers;                     // the device's worker count: 1 is the single-worker loop
  const char* program;             // "zelvane" (the launcher's name) or another program's
  std::vector<std::string> args;   // before "--port P"
  bool other_home = false;
};
const ForeignHolder kForeignHolders[] = {
    {"APlainListenerOnLoopback", 2, "devserver", {"--listen-at", "127.0.0.1"}},
    {"APlainListenerOnEveryAddress", 2, "devserver", {"--listen-at", "0.0.0.0"}},
    {"AnotherHomesWorker", 2, "zelvane", {"--serve", "--listen"}, true},
    {"OneWorkerBesideAPlainListenerOnLoopback", 1, "devserver", {"--listen-at", "127.0.0.1"}},
    {"OneWorkerBesideAnotherHomesWorker", 1, "zelvane", {"--serve", "--listen"}, true},
};

void PrintTo(const ForeignHolder& h, std::ostream* os) { *os << h.name; }

class DaemonBesideAForeignHolder : public DaemonProcess, public ::testing::WithParamInterface<ForeignHolder> {};

TEST_P(DaemonBesideAForeignHolder, ItStaysAndTheWorkerServesAfterIt) {
  const ForeignHolder& c = GetParam();
  testkit::TempDir other_home;
  if (root_) {
    ASSERT_TRUE(testkit::give_trees_to({other_home.path()}, uid_)) << std::strerror(errno);
  }
  fs::copy_file(ZV_TEST_FAKE_LAUNCHER, bin() / "devserver");
  const int port = testkit::unused_ports(2);
  ASSERT_GT(port, 0);
  worker_count(c.workers);
  std::vector<std::string> prefix;
  if (c.other_home) prefix = {"env", "HOME=" + other_home.path().string()};
  std::vector<std::string> args = c.args;
  for (std::string a : {std::string("--port"), std::to_string(port), std::string("--for"), std::string("600")})
    args.push_back(a);
  testkit::StartedProcess holder = program_process(bin() / c.program, args, prefix);
  const std::string held = "[ERROR] [daemon-loop] worker 1: port " + std::to_string(port) + " is held by " +
                           c.program + " (PID " + std::to_string(holder.pid()) +
                           "), another program: left running; the worker serves once it stops (waiting, "
                           "not counted as a crash)";
  core::Child daemon = start_daemon(port);
  await(held, 60s);
  // Worker 2 serves beside the refused slot.
  if (c.workers > 1) {
    EXPECT_TRUE(testkit::wait_until([&] { return _port_answers_health(port + 1); }, 30s)) << output();
  }
  // Retries after the first refusal: the holder is still named once, and stays.
  const std::string refused = c.workers > 1 ? "worker 1: exited with code 3" : "--serve exited with code 3";
  EXPECT_TRUE(testkit::wait_until([&] { return count(output(), refused) >= 2; }, 60s)) << output();
  EXPECT_EQ(count(output(), " is held by "), 1u) << output();
  EXPECT_FALSE(test::ended(holder.pid())) << "the other program was ended";
  EXPECT_EQ(count(core::to_lower_ascii(output()), "crash loop"), 0u) << output();
  EXPECT_EQ(count(core::read_file(logs() / "backend.log").value_or(""), "crash loop"), 0u);
  // Its end frees the port: worker 1 serves within a retry.
  holder.kill(SIGKILL);
  ASSERT_TRUE(testkit::wait_until([&] { return test::ended(holder.pid()); }, 10s));
  EXPECT_TRUE(testkit::wait_until([&] { return _port_answers_health(port); }, 30s)) << output();
  EXPECT_EQ(count(output(), " is held by "), 1u) << output();
  ::kill(daemon.pid(), SIGINT);
  EXPECT_EQ(wait_exit(daemon), 0) << output();
}

INSTANTIATE_TEST_SUITE_P(Holders, DaemonBesideAForeignHolder, ::testing::ValuesIn(kForeignHolders),
                         [](const ::testing::TestParamInfo<ForeignHolder>& i) { return std::string(i.param.name); });

TEST_F(DaemonProcess, OneWorkerIsRestartedAndTheSweepStopsEveryOtherServe) {
  const int port = testkit::unused_ports(1);
  ASSERT_GT(port, 0);
  const int other = testkit::unused_port();
  // The first worker ends cleanly once the test has started a --serve by hand.
  fs::path go = dir_.path() / "go";
  scenario({{"workers", {{"1", json::array({{{"exit", 0}, {"after_ms", 1500}}, json::object()})}}}});
  core::Child daemon = start_daemon(port);
  await("[daemon-loop] Starting --serve (restart #0)");
  pid_t by_hand = fake({"--serve", "--listen", "--port", std::to_string(other)});
  await("[daemon-loop] --serve exited with code 0");
  await("[daemon-loop] Restarting in 5s…");
  await("[daemon-loop] Pre-restart sweep: killed 1/1 stale --serve procs ([" +
        std::to_string(by_hand) + "])", 15s);
  await("[daemon-loop] Starting --serve (restart #1)");
  EXPECT_TRUE(test::ended(by_hand));
  ASSERT_TRUE(testkit::wait_until([&] { return starts_of(1).size() == 2; }));
  EXPECT_EQ(cmdline(starts_of(1)[1]["pid"]),
            (std::vector<std::string>{launcher().string(), "--serve", "--port", std::to_string(port)}));
  ::kill(daemon.pid(), SIGINT);
  EXPECT_EQ(wait_exit(daemon), 0);
  EXPECT_TRUE(logged("[daemon-loop] Interrupted — exiting wrapper"));
  EXPECT_TRUE(testkit::wait_until([&] { return test::ended(starts_of(1)[1]["pid"]); }, 5s));
}

// The single-worker loop: this installation's leftover worker on the port is spared by the
// pre-flight sweep, refuses the fresh worker its port, and is then freed as the port's holder.
TEST_F(DaemonProcess, ALeftoverHealthyWorkerIsSparedThenFreedAfterTheBindFailure) {
  const int port = testkit::unused_ports(1);
  ASSERT_GT(port, 0);
  pid_t leftover = fake({"--serve", "--listen", "--port", std::to_string(port)});
  core::Child daemon = start_daemon(port);
  await("[daemon-loop] Pre-flight sweep: NOT reaping healthy in-range serve pid=" +
        std::to_string(leftover) + " (alive); leaving it to per-worker port-recovery if we collide.");
  await("[daemon-loop] --serve exited with code 3");
  await("[WARN] [daemon-loop] worker 1: port " + std::to_string(port) +
        " was occupied (EADDRINUSE) — freed [" + std::to_string(leftover) +
        "]; respawning (not counted as a crash)");
  EXPECT_TRUE(testkit::wait_until([&] { return test::ended(leftover); }, 5s));
  await("[daemon-loop] Starting --serve (restart #1)", 20s);
  EXPECT_FALSE(logged("Pre-restart sweep: killed")) << "nothing stale is left for the sweep";
  ASSERT_TRUE(testkit::wait_until([&] { return starts_of(1).size() == 2; }));
  pid_t serving = starts_of(1)[1]["pid"];
  EXPECT_TRUE(testkit::wait_until([&] { return _port_answers_health(port); }, 10s));
  EXPECT_FALSE(test::ended(serving));
  EXPECT_NE(core::read_file(logs() / "backend.err.log").value_or("").find(
                "[serve] bind failed: address already in use (EADDRINUSE) on port " +
                std::to_string(port)),
            std::string::npos);
  ::kill(daemon.pid(), SIGINT);
  EXPECT_EQ(wait_exit(daemon), 0);
}

TEST_F(DaemonProcess, ASecondDaemonIsRefusedBeforeAnySweep) {
  const int port = testkit::unused_ports(4);  // the last one for a serve outside the daemon's range
  ASSERT_GT(port, 0);
  core::Child first = start_daemon(port);
  ASSERT_TRUE(testkit::wait_until([&] { return starts().size() == 1; }, 20s)) << output();
  pid_t out_of_range = fake({"--serve", "--listen", "--port", std::to_string(port + 3)});
  core::Child second = start_daemon(port);
  EXPECT_EQ(wait_exit(second), 0) << output(2);
  std::string log = core::read_file(logs() / "backend.log").value_or("");
  EXPECT_NE(log.find("] [daemon-loop] supervisor up: pid=" + std::to_string(second.pid()) +
                     " exe=zelvane.real workerCount=1 port=" + std::to_string(port) + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] [daemon-loop] second supervisor refused: single-instance lock held by a "
                     "live supervisor (this pid=" +
                     std::to_string(second.pid()) + " exiting cleanly, no sweep)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(core::test::lines_with(output(2), "[WARN]").size(), 1u) << output(2);
  EXPECT_TRUE(logged("[WARN] [daemon-loop] Another supervisor is already running — exiting "
                     "(single-instance). The existing supervisor keeps the device alive.",
                     2));
  EXPECT_FALSE(test::ended(out_of_range)) << "nothing swept";
  EXPECT_FALSE(test::ended(starts()[0]["pid"]));
  EXPECT_EQ(starts().size(), 1u);
  ::kill(first.pid(), SIGINT);
  EXPECT_EQ(wait_exit(first), 0);
}

// A home folder on a file system that gives no locks: the daemon says so once and supervises
// unlocked; it does not take the failure for a live holder and exit.
TEST_F(DaemonProcess, AFileSystemWithoutLocksIsSupervisedUnlocked) {
  const int port = testkit::unused_ports(1);
  ASSERT_GT(port, 0);
  fs::copy_file(ZV_TEST_NO_LOCKS, bin() / "no_locks.so");
  if (root_) {
    ASSERT_EQ(::chown((bin() / "no_locks.so").c_str(), uid_, uid_), 0);
  }
  core::Child daemon = start_daemon(port, {{"LD_PRELOAD", (bin() / "no_locks.so").string()},
                                           {"ZVTEST_NO_LOCKS_DIR", home().string()},
                                           {"ZVTEST_NO_LOCKS_ERRNO", "ENOLCK"}});
  ASSERT_TRUE(testkit::wait_until([&] { return starts().size() == 1; }, 20s)) << output();
  EXPECT_EQ(core::test::lines_with(output(), "[WARN]"),
            (std::vector<std::string>{"[WARN] [daemon-loop] Single-instance lock unavailable (" +
                                      std::string(std::strerror(ENOLCK)) +
                                      ") — running without it; only the sweep's health check "
                                      "protects another supervisor's workers."}))
      << output();
  EXPECT_FALSE(logged("Another supervisor is already running"));
  ::kill(daemon.pid(), SIGINT);
  EXPECT_EQ(wait_exit(daemon), 0) << output();
}

TEST_F(DaemonProcess, PreflightSweepSparesHealthyInRangeWorkersAndPeerDaemons) {
  const int port = testkit::unused_ports(3);
  ASSERT_GT(port, 0);
  worker_count(2);
  pid_t healthy = fake({"--serve", "--listen", "--port", std::to_string(port + 1)});
  pid_t unhealthy = fake({"--serve", "--listen", "--health-status", "500", "--port", std::to_string(port)});
  pid_t outside = fake({"--serve", "--listen", "--port", std::to_string(port + 2)});
  pid_t peer = fake({"--daemon-loop"});
  core::Child daemon = start_daemon(port);
  await("[daemon-loop] Pre-flight sweep: NOT reaping healthy in-range serve pid=" +
        std::to_string(healthy));
  await("[daemon-loop] Pre-flight sweep: killed 2/2 stale --serve/orphan procs ([" +
        std::to_string(unhealthy) + ", " + std::to_string(outside) + "])");
  EXPECT_TRUE(test::ended(unhealthy));
  EXPECT_TRUE(test::ended(outside));
  EXPECT_FALSE(test::ended(peer));
  // The spared worker holds worker 2's port: its bind fails (on the first pass, after the port
  // waits of the first starts).
  await("[daemon-loop] worker 2: exited with code 3", 60s);
  ::kill(daemon.pid(), SIGINT);
  EXPECT_EQ(wait_exit(daemon), 0) << output();
  EXPECT_FALSE(test::ended(peer)) << "a peer daemon is never stopped";
}

TEST_F(DaemonProcess, OrphanAgeLimitComesFromTheEnvironment) {
  const int port = testkit::unused_ports(1);
  ASSERT_GT(port, 0);
  struct Case {
    const char* value;
    bool killed;
  } cases[] = {{"0.0001", true}, {"0", false}, {"-1", false}, {"abc", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    pid_t orphan = fake({"--login"});
    const testkit::StartedProcess orphan_process(orphan);
    std::this_thread::sleep_for(1500ms);  // older than 0.36 s, as `ps` counts whole seconds
    int n = daemons_ + 1;
    core::Child daemon = start_daemon(port, {{"VX_ORPHAN_MAX_AGE_HOURS", tc.value}});
    await("[daemon-loop] Starting --serve (restart #0)", 20s, n);
    EXPECT_EQ(logged("stale --serve/orphan procs ([" + std::to_string(orphan) + "])", n), tc.killed)
        << output(n);
    EXPECT_EQ(testkit::wait_until([&] { return test::ended(orphan); }, 2s), tc.killed);
    ::kill(daemon.pid(), SIGINT);
    EXPECT_EQ(wait_exit(daemon), 0);
    orphan_process.kill(SIGKILL);
    for (const auto& p : journal_procs()) p.kill(SIGKILL);
    ASSERT_TRUE(testkit::wait_until([&] { return listeners(port) == 0; }, 5s));
  }
}

TEST_F(DaemonProcess, AModuleMissingFromTheProgramStopsTheDaemonWithStatusTwo) {
  fs::remove(bin() / "libzv_firestore.so");
  const int port = testkit::unused_ports(1);
  core::Child daemon = start_daemon(port);
  EXPECT_EQ(wait_exit(daemon), 2) << output();
  auto errors = core::test::lines_with(output(), "[ERROR]");
  ASSERT_EQ(errors.size(), 1u) << output();
  const std::string head = "[ERROR] SUPERVISOR ABORT: 1 required import(s) failed under " +
                           launcher().string() + " (reinstall Zelvane";
  EXPECT_EQ(errors[0].rfind(head, 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find(". Missing: the Firestore client (std::runtime_error: the Firestore "
                           "client (" +
                           (bin() / "libzv_firestore.so").string() + ") could not be loaded: "),
            std::string::npos)
      << errors[0];
  std::string err = core::read_file(logs() / "backend.err.log").value_or("");
  std::string rule(80, '=');
  EXPECT_EQ(err.rfind("\n" + rule + "\n[", 0), 0u) << err;
  EXPECT_NE(err.find("] SUPERVISOR ABORT: 1 required import(s)"), std::string::npos);
  EXPECT_EQ(err.substr(err.size() - rule.size() - 1), rule + "\n");
  EXPECT_TRUE(starts().empty()) << "no worker";
}

TEST_F(DaemonProcess, WithoutAStateFolderTheLogsLieBesideTheLauncher) {
  fs::remove_all(state());
  std::ofstream(state()) << "not a folder";
  const int port = testkit::unused_ports(1);
  core::Child daemon = start_daemon(port);
  ASSERT_TRUE(testkit::wait_until([&] { return starts().size() == 1; }, 20s)) << output();
  EXPECT_NE(core::read_file(bin() / "backend.log").value_or("").find("[daemon-loop] supervisor up: pid="),
            std::string::npos);
  EXPECT_TRUE(testkit::wait_until([&] { return fs::exists(bin() / "backend.err.log"); }));
  ::kill(daemon.pid(), SIGINT);
  EXPECT_EQ(wait_exit(daemon), 0) << output();
}

}  // namespace
}  // namespace zv::supervisor
