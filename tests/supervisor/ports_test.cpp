// Worker ports: freeing a port held by a real listener, waiting for a port, the health probe
// against real loopback servers, the port-conflict test on error logs, and the parsers.
#include "supervisor/ports.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <limits>

#include "core/proc.hpp"
#include "core/text.hpp"
#include "supervisor_testkit.hpp"
#include "testkit/held_port.hpp"
#include "testkit/ports.hpp"

namespace zv::supervisor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::exited;
using test::ScriptedCommands;

TEST(FreePort, KillsTheListenerAndLeavesAConnectedProcess) {
  test::FakeLaunchers fakes;
  // The worker names its port, as every worker the daemon starts does.
  const std::string port_text = std::to_string(testkit::unused_port());
  const int port = std::stoi(port_text);
  pid_t listener = fakes.start({"--serve", "--listen", "--port", port_text});
  pid_t client = fakes.start({"--doctor", "--connect", port_text});

  EXPECT_EQ(_free_port(port), (PortFreeing{{listener}, {}, true}));
  EXPECT_TRUE(testkit::wait_until([&] { return test::ended(listener); }));
  EXPECT_TRUE(test::alive(client));
  // Nothing holds it now.
  EXPECT_EQ(_free_port(port), PortFreeing{});
}

// What holds the worker's port, and whether the freeing ends it: only a listener on the
// worker's own address (127.0.0.1, or every address, IPv6's taking IPv4 too) keeps the worker
// from binding, and of those only this installation's own worker for that port is ended. Any
// other program (of this user and home folder alike), a run of the program that is no
// `--serve`, a worker that serves another port and another home folder's worker are named and
// stay.
TEST(FreePort, OnlyAListenerOnTheWorkersAddressHoldsThePort) {
  testkit::TempDir other_home;
  struct Case {
    const char* what;
    const char* program;  // "zelvane" (the launcher's name) or another program's
    std::vector<std::string> args;  // before "--port P"
    bool other_home = false;
    bool holds = true;
    bool ended = false;
  };
  const Case cases[] = {
      {"another program on 127.0.0.1", "devserver", {"--listen-at", "127.0.0.1"}},
      {"another program on every IPv4 address", "devserver", {"--listen-at", "0.0.0.0"}},
      {"another program on every address", "devserver", {"--listen-at", "::"}},
      {"another program on 127.0.0.2", "devserver", {"--listen-at", "127.0.0.2"}, false, false},
      {"this installation's worker for the port", "zelvane", {"--serve", "--listen-at", "0.0.0.0"}, false, true, true},
      {"a run of the program that is no --serve", "zelvane", {"--doctor", "--listen"}},
      {"another home folder's worker", "zelvane", {"--serve", "--listen"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeLaunchers fakes;
    const fs::path program = fakes.program_dir() / c.program;
    if (!fs::exists(program)) fs::copy_file(ZV_TEST_FAKE_LAUNCHER, program);
    const int port = testkit::unused_port();
    const fs::path ready = fakes.run_dir() / "ready";
    std::vector<std::string> argv;
    if (c.other_home) argv = {"env", "HOME=" + other_home.path().string()};
    argv.push_back(program.string());
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    for (std::string a : {std::string("--port"), std::to_string(port), std::string("--ready"), ready.string()})
      argv.push_back(a);
    const pid_t listener = fakes.start_command(argv);
    ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(ready); })) << "not ready";
    EXPECT_EQ(_wait_for_port_free(port, 1.0), !c.holds);
    const PortFreeing freeing = _free_port(port);
    if (c.ended) {
      EXPECT_EQ(freeing, (PortFreeing{{listener}, {}, true}));
      EXPECT_TRUE(testkit::wait_until([&] { return test::ended(listener); })) << "the worker's end";
    } else {
      const std::vector<PortHolder> named =
          c.holds ? std::vector<PortHolder>{{listener, c.program}} : std::vector<PortHolder>{};
      EXPECT_EQ(freeing, (PortFreeing{{}, named, true}));
      EXPECT_EQ(_foreign_port_holders(port), named);
      EXPECT_TRUE(test::alive(listener));
      EXPECT_FALSE(test::ended(listener));
    }
  }
}

// Which processes are this installation's own worker for a port: the listing's word on the
// command line, the process's own on its user and home folder.
TEST(OwnWorker, TheCommandLineNamesThePortOrItsWorkersPort) {
  testkit::TempDir other_home;
  test::FakeLaunchers fakes;
  // Worker 2 started without --port serves 8001: nothing listens, the command line says it.
  const pid_t two = fakes.start({"--serve", "--worker-id", "2"});
  const pid_t elsewhere = fakes.start({"--serve", "--worker-id", "2"},
                                      {"env", "HOME=" + other_home.path().string()});
  const std::optional<ProcList> procs = _list_research_py_procs();
  ASSERT_TRUE(procs);
  struct Case {
    pid_t pid;
    int port;
    bool own;
  } cases[] = {{two, 8001, true}, {two, 8000, false}, {elsewhere, 8001, false}, {::getpid(), 8001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pid) + " on " + std::to_string(c.port));
    EXPECT_EQ(_is_own_worker_for_port(c.pid, c.port, *procs), c.own);
    EXPECT_EQ(_is_own_worker_for_port(c.pid, c.port), c.own);
  }
  // Without a listing nobody is told to be the worker, so nobody is ended.
  ScriptedCommands cmds;
  cmds.on("ps", test::not_started());
  EXPECT_FALSE(_is_own_worker_for_port(two, 8001));
}

TEST(FreePort, NeverTheCallerItself) {
  testkit::HeldPort mine;
  // The listing must see this process's own listener, or the test would prove nothing.
  const std::string port = std::to_string(mine.port());
  auto listed = core::run_process({"lsof", "-a", "-t", "-iTCP:" + port, "-sTCP:LISTEN", "-u",
                                   std::to_string(::getuid())});
  ASSERT_TRUE(listed.started) << "lsof is required (scripts/install-deps.sh installs it): "
                              << listed.error;
  ASSERT_EQ(core::strip(listed.out), std::to_string(::getpid())) << listed.err;
  EXPECT_EQ(_free_port(mine.port()), PortFreeing{});
}

TEST(FreePort, ListingFailuresKillNothing) {
  for (const auto& answer : {test::not_started(), test::timed_out()}) {
    ScriptedCommands cmds;
    cmds.on("lsof", answer);
    cmds.on("netstat", answer);
    EXPECT_EQ(detail::free_port_on("Linux", 8000), PortFreeing{});
    EXPECT_EQ(detail::free_port_on("Windows", 8000), PortFreeing{});
    EXPECT_EQ(cmds.calls().size(), 2u);  // no taskkill followed
  }
  // Holders found, but no process listing to tell the worker by: nothing is ended, and the
  // answer says why.
  for (const auto& answer : {test::not_started(), test::timed_out()}) {
    ScriptedCommands cmds;
    cmds.on("lsof", exited(0, "p77\nczelvane\nn127.0.0.1:8000\n"));
    cmds.on("netstat", exited(0, "  TCP    127.0.0.1:8000   0.0.0.0:0      LISTENING       77\r\n"));
    cmds.on("ps", answer);
    cmds.on("wmic", answer);
    EXPECT_EQ(detail::free_port_on("Linux", 8000), (PortFreeing{{}, {}, false}));
    EXPECT_EQ(detail::free_port_on("Windows", 8000), (PortFreeing{{}, {}, false}));
    for (const auto& argv : cmds.argvs()) EXPECT_NE(argv.at(0), "taskkill");
  }
  ScriptedCommands cmds;
  EXPECT_EQ(detail::free_port_on("Unsupported", 8000), PortFreeing{});
  EXPECT_TRUE(cmds.calls().empty());
}

TEST(FreePort, CommandsAsRun) {
  ScriptedCommands cmds;
  cmds.on("lsof", exited(1, ""));
  EXPECT_EQ(_free_port_8000(), PortFreeing{});
  ASSERT_EQ(cmds.calls().size(), 1u);
  EXPECT_EQ(cmds.calls()[0].argv,
            (std::vector<std::string>{"lsof", "-a", "-n", "-P", "-F", "pcn", "-iTCP:8000", "-sTCP:LISTEN", "-u",
                                      std::to_string(::getuid())}));
  EXPECT_EQ(cmds.calls()[0].timeout, std::chrono::seconds(8));

  // On Windows the owners found are told apart by the launcher images' listing: the worker of
  // the port is handed to taskkill, every other owner is named by tasklist and left running.
  cmds.on("netstat", exited(1,
                            "  TCP    0.0.0.0:8000     0.0.0.0:0      LISTENING       912\r\n"
                            "  TCP    [::]:8000        [::]:0         LISTENING       912\r\n"
                            "  TCP    127.0.0.1:8000   0.0.0.0:0      LISTENING       77\r\n"
                            "  TCP    127.0.0.2:8000   0.0.0.0:0      LISTENING       78\r\n"
                            "  TCP    [::1]:8000       [::]:0         LISTENING       79\r\n"));
  cmds.on("wmic", exited(0,
                         "CommandLine=C:\\Zelvane\\zelvane.exe --serve --port 8000\r\nProcessId=77\r\n\r\n"
                         "CommandLine=C:\\Zelvane\\zelvane.exe --serve --port 8001 --worker-id 2\r\nProcessId=78\r\n"));
  cmds.on("taskkill", exited(0));
  cmds.on("tasklist", exited(0, "\"python.exe\",\"912\",\"Console\",\"1\",\"12,345 K\"\r\n"));
  EXPECT_EQ(detail::free_port_on("Windows", 8000), (PortFreeing{{77}, {{912, "python.exe"}}, true}));
  auto argvs = cmds.argvs();
  ASSERT_EQ(argvs.size(), 5u);
  EXPECT_EQ(argvs[1], (std::vector<std::string>{"netstat", "-ano", "-p", "TCP"}));
  EXPECT_EQ(argvs[2].at(0), "wmic");
  EXPECT_EQ(argvs[3], (std::vector<std::string>{"tasklist", "/FI", "PID eq 912", "/FO", "CSV", "/NH"}));
  EXPECT_EQ(argvs[4], (std::vector<std::string>{"taskkill", "/F", "/PID", "77"}));
  EXPECT_EQ(detail::parse_tasklist_image("INFO: No tasks are running which match the specified criteria.\r\n"), "");
}

TEST(NetstatListing, ListenersOfThePort) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::string out;
    std::vector<pid_t> want;
  };
  const Case cases[] = {
      {"any_and_loopback_listeners",
       "  TCP    0.0.0.0:8000           0.0.0.0:0              LISTENING       4242\r\n"
       "  TCP    127.0.0.1:8000         0.0.0.0:0              LISTENING       4243\r\n",
       {4242, 4243}},
      {"other_states_ignored",
       "  TCP    127.0.0.1:8000         127.0.0.1:51000        ESTABLISHED     100\r\n"
       "  TCP    127.0.0.1:8000         127.0.0.1:51001        TIME_WAIT       0\r\n"
       "  TCP    127.0.0.1:51000        127.0.0.1:8000         ESTABLISHED     101\r\n",
       {}},
      {"other_ports_ignored",
       "  TCP    127.0.0.1:80001        0.0.0.0:0              LISTENING       5\r\n"
       "  TCP    0.0.0.0:18000          0.0.0.0:0              LISTENING       6\r\n",
       {}},
      {"ipv6_any",
       "  TCP    [::]:8000              [::]:0                 LISTENING       7\n",
       {7}},
      {"tab_after_the_port", "TCP :8000\tx LISTENING 8\n", {8}},
      {"line_ending_in_the_port", "LISTENING 9 :8000\n", {}},
      {"pid_zero_self_and_junk_skipped",
       "  TCP    0.0.0.0:8000   0.0.0.0:0   LISTENING   0\n"
       "  TCP    0.0.0.0:8000   0.0.0.0:0   LISTENING   " +
           self +
           "\n"
           "  TCP    0.0.0.0:8000   0.0.0.0:0   LISTENING   abc\n",
       {}},
      {"letter_case_of_the_state", "  TCP    0.0.0.0:8000   0.0.0.0:0   listening   3\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::parse_netstat_listeners(c.out, 8000), c.want);
  }
}

TEST(LsofListing, Pids) {
  std::string self = std::to_string(::getpid());
  EXPECT_EQ(detail::parse_lsof_pids(" 30\n12\n\n30\nx\n0\n" + self + "\n"),
            (std::vector<pid_t>{12, 30}));
}

TEST(LsofListing, HoldersOfTheWorkersAddress) {
  const std::string self = std::to_string(::getpid());
  // One process with sockets at several addresses, then others: each pid counts once, and only
  // for a socket on 127.0.0.1 or on every address of the port.
  const std::string out = "p41\nf3\nn127.0.0.2:8000\nf4\nn[::1]:8000\n"
                          "p42\nf5\nn*:8000\n"
                          "p43\nf6\nn127.0.0.1:8000\nf7\nn*:8000\n"
                          "p44\nf3\nn192.168.1.5:8000\n"
                          "p45\nf3\nn127.0.0.1:18000\n"
                          "p" + self + "\nf3\nn127.0.0.1:8000\n"
                          "px\nf3\nn127.0.0.1:8000\n";
  EXPECT_EQ(detail::parse_lsof_holders(out, 8000), (std::vector<pid_t>{42, 43}));
  EXPECT_TRUE(detail::parse_lsof_holders("", 8000).empty());
  // With the command field each holder is named (only the field of its own process).
  EXPECT_EQ(detail::parse_lsof_named_holders("p42\ncpython3\nf5\nn*:8000\np43\nf6\nn127.0.0.1:8000\n", 8000),
            (std::vector<PortHolder>{{42, "python3"}, {43, ""}}));
}

TEST(WaitForPortFree, FreeHeldAndFreedDuringTheWait) {
  testkit::HeldPort probe;
  int port = probe.port();
  probe.close();
  auto t0 = Clock::now();
  EXPECT_TRUE(_wait_for_port_free(port, 5.0));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(400));

  testkit::HeldPort held;
  t0 = Clock::now();
  EXPECT_FALSE(_wait_for_port_free(held.port(), 1.0));
  auto took = Clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(2000));

  t0 = Clock::now();
  EXPECT_FALSE(_wait_for_port_free(held.port(), 0.0));
  EXPECT_FALSE(_wait_for_port_free(held.port(), -1.0));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(100));

  auto waiting =
      std::async(std::launch::async, [&] { return _wait_for_port_free(held.port(), 10.0); });
  held.close();
  EXPECT_TRUE(waiting.get());

  EXPECT_THROW(_wait_for_port_free(70000, 1.0), std::invalid_argument);
  EXPECT_THROW(_wait_for_port_free(-1, 1.0), std::invalid_argument);
}

// Sockets of `port` in TIME_WAIT, from the kernel's table.
int time_waits(int port) {
  int n = 0;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    auto fields = core::split_whitespace(line);
    if (fields.size() < 4 || fields[3] != "06") continue;
    auto colon = fields[1].rfind(':');
    if (colon != std::string::npos && std::stoi(fields[1].substr(colon + 1), nullptr, 16) == port) ++n;
  }
  return n;
}

// A worker's server (SO_REUSEADDR) that answered one probe and closed the connection first,
// then stopped: its side of that connection lingers in TIME_WAIT, and the port is free for
// the next worker's bind.
TEST(WaitForPortFree, AConnectionInTimeWaitLeavesThePortFree) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t n = sizeof(a);
  ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &n);
  const int port = ntohs(a.sin_port);
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  int answered = ::accept(server, nullptr, nullptr);
  ASSERT_GE(answered, 0);
  ::close(answered);  // the server ends the exchange
  char c;
  EXPECT_EQ(::read(probe, &c, 1), 0);
  ::close(probe);
  ::close(server);
  ASSERT_TRUE(testkit::wait_until([&] { return time_waits(port) > 0; }, std::chrono::seconds(5)));

  auto t0 = Clock::now();
  EXPECT_TRUE(_wait_for_port_free(port, 1.0));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_GT(time_waits(port), 0) << "the probe ran while the connection lingered";
}

TEST(PortAnswersHealth, RealServers) {
  test::FakeLaunchers fakes;
  auto server = [&](std::vector<std::string> args) {
    std::string port;
    args.insert(args.begin(), "--listen");
    fakes.start(args, {}, &port);
    return std::stoi(port);
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool want;
  };
  const Case cases[] = {
      {"ok", {"--health-status", "200"}, true},
      {"no_content", {"--health-status", "204"}, true},
      {"not_found", {"--health-status", "404"}, false},
      {"server_error", {"--health-status", "500"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_port_answers_health(server(c.args)), c.want);
  }

  int hanging = server({"--health-hang"});
  auto t0 = Clock::now();
  EXPECT_FALSE(_port_answers_health(hanging, 0.5));
  auto took = Clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::milliseconds(1500));

  testkit::HeldPort probe;
  int nobody = probe.port();
  probe.close();
  t0 = Clock::now();
  EXPECT_FALSE(_port_answers_health(nobody));
  EXPECT_FALSE(_port_answers_health(0));
  EXPECT_FALSE(_port_answers_health(std::nullopt));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
}

TEST(PortConflict, SignaturesInTheLogsTail) {
  testkit::TempDir dir;
  auto log = [&](const std::string& name, const std::string& bytes) {
    fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  };
  const std::string bind_line =
      "[serve] bind failed: address already in use (EADDRINUSE) on port 8001\n";
  const std::string filler(4100, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    bool want;
  };
  const Case cases[] = {
      {"serve_bind_line", "starting\n" + bind_line, true},
      {"winerror", "OSError: [WinError 10048] ...", true},
      {"errno_10048", "socket.error: [Errno 10048]", true},
      {"windows_wording", "Only one usage of each socket address is normally permitted", true},
      {"linux_errno", "OSError: [Errno 98] Address in use", true},
      {"capitals", "ADDRESS ALREADY IN USE", true},
      {"crash_without_conflict", "Traceback: boom\nSegmentation fault\n", false},
      {"signature_just_inside_the_window", bind_line + std::string(4000 - bind_line.size(), 'x'),
       true},
      {"signature_just_outside_the_window", bind_line + filler, false},
      {"window_counts_characters_not_bytes",
       bind_line +
           [] {
             std::string s;
             for (int i = 0; i < 3900; ++i) s += "\xc3\xa9";  // é, two bytes each
             return s;
           }(),
       true},
      {"undecodable_bytes", "\xff\xfe\x80 address already in use \xc3", true},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_serve_exit_was_port_conflict(log(c.name, c.bytes)), c.want);
  }
  EXPECT_FALSE(_serve_exit_was_port_conflict(dir.path() / "missing.err.log"));
  EXPECT_FALSE(_serve_exit_was_port_conflict(dir.path()));  // a folder
}

TEST(PortConflict, OnlyWhatThisStartWrote) {
  testkit::TempDir dir;
  fs::path p = dir.path() / "backend-2.err.log";
  const std::string earlier =
      "[serve] bind failed: address already in use (EADDRINUSE) on port 8001\n";
  std::ofstream(p, std::ios::binary) << earlier;
  std::uintmax_t at_start = fs::file_size(p);
  std::ofstream(p, std::ios::binary | std::ios::app) << "Traceback: the real crash\n";
  // Without the offset the stale line of the earlier start decides.
  EXPECT_TRUE(_serve_exit_was_port_conflict(p));
  EXPECT_FALSE(_serve_exit_was_port_conflict(p, at_start));
  EXPECT_FALSE(_serve_exit_was_port_conflict(p, fs::file_size(p)));  // nothing new
  std::ofstream(p, std::ios::binary | std::ios::app) << earlier;
  EXPECT_TRUE(_serve_exit_was_port_conflict(p, at_start));
  // The window is the last 4,000 characters of what was written since the start.
  std::ofstream(p, std::ios::binary | std::ios::app) << std::string(4000, 'y');
  EXPECT_FALSE(_serve_exit_was_port_conflict(p, at_start));
  // A log that is now shorter than at the start was replaced: all of it is new.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << earlier;
  EXPECT_TRUE(_serve_exit_was_port_conflict(p, at_start + 10000));
}

TEST(ParseServePort, Forms) {
  struct Case {
    std::optional<std::string> cmd;
    std::optional<long long> want;
  };
  const Case cases[] = {
      {"zelvane --serve --port 8003", 8003},
      {"zelvane --serve --port  8003", 8003},
      {"zelvane --serve --port=8003", 8003},
      {"zelvane --serve --port= 8003", 8003},
      {"zelvane --serve --port8003", 8000},
      {"zelvane --port8003", std::nullopt},
      {"zelvane --serve --port 8001 --port 8002", 8001},
      {"zelvane --serve --port 08001", 8001},
      {"zelvane --serve --port 80a", 80},
      {"zelvane --port 9001", 9001},
      {"zelvane --serve", 8000},
      {"zelvane --serve --worker-id 2", 8001},
      {"zelvane --serve --worker-id=3", 8002},
      {"zelvane --serve --worker-id 1", 8000},
      {"zelvane --serve --worker-id 0", 8000},
      {"zelvane --serve --worker-id x", 8000},
      {"zelvane --serve --worker-id 99999999999999999999", std::numeric_limits<long long>::max()},
      {"zelvane --serve --port 9001 --worker-id 2", 9001},
      {"zelvane --worker-id 2", std::nullopt},
      {"zelvane --serve-all", 8000},
      {"zelvane --doctor", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd.value_or("(absent)"));
    std::optional<std::string_view> cmd;
    if (c.cmd) cmd = *c.cmd;
    EXPECT_EQ(_parse_serve_port_from_cmd(cmd), c.want);
  }
}

}  // namespace
}  // namespace zv::supervisor
