// The program as its users and the supervisor start it: the built launcher as a child process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli/standins.hpp"
#include "core/fileio.hpp"
#include "core/hostfacts.hpp"
#include "core/proc.hpp"
#include "peers/package_index_peer.hpp"
#include "peers/web_app_peer.hpp"
#include "testkit/ports.hpp"
#include "testkit/program_copy.hpp"
#include "testkit/terminal.hpp"
#include "testkit/testkit.hpp"

using zv::core::ProcOptions;
using zv::core::ProcResult;
using zv::peers::PackageIndexPeer;
using zv::testkit::TempDir;

namespace {

const std::string kLauncher = ZV_LAUNCHER;

// A port held by a plain listening socket for as long as the value lives.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot hold a port";
    port_ = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

const std::string kUsageHead = "usage: zelvane [-h] [--pdf PDF]";

class Launcher : public ::testing::Test {
 protected:
  Launcher() { peer_.publish("0.1.12"); }

  // Runs the program (by default the test's copy, see install_copy) with its own HOME, the
  // loopback index and no colour (output is a pipe).
  ProcResult run(std::vector<std::string> args, const std::string& program = {},
                 std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), program.empty() ? (install_copy() / "zelvane").string() : program);
    return without_plugin_lines(zv::core::run_process(args, options(std::move(env))));
  }
  ProcOptions options(std::map<std::string, std::string> env = {}) {
    ProcOptions o;
    o.timeout = std::chrono::seconds(30);
    o.env_set = std::move(env);
    o.env_set["HOME"] = home_.path().string();
    o.env_set["VX_PACKAGE_INDEX_URL"] = peer_.url();
    o.env_unset = {"COLUMNS", "LINES"};
    // The account service's settings come from the test's own environment or env file only.
    for (const char* name : {"PROJECT_ID", "WEB_API_KEY", "FE_BASE_URL"})
      if (!o.env_set.contains(name)) o.env_unset.emplace_back(name);
    return o;
  }

  // A copy of the program without the mendrel plug-in reports it missing first. The vision
  // plug-in beside the program loads silently.
  static ProcResult without_plugin_lines(ProcResult r) {
    for (const char* prefix : {"[mendrel] import failed"}) {
      if (r.out.rfind(prefix, 0) == 0) {
        size_t nl = r.out.find('\n');
        r.out.erase(0, nl == std::string::npos ? r.out.size() : nl + 1);
      }
    }
    return r;
  }

  // The version record of a live worker (this test process) running `version`.
  void live_worker(const std::string& version) {
    auto dir = home_.path() / ".zelvane";
    std::filesystem::create_directories(dir);
    zv::core::write_file_in_place(
        dir / "running-version.json",
        "{\"version\": \"" + version + "\", \"pid\": " + std::to_string(::getpid()) + "}");
  }

  // A copy of the program in its own folder, made on first use, so that files beside it (the
  // env file, run folders) belong to the test and none of the build's folder is read or written.
  std::filesystem::path install_copy() {
    auto bin = install_.path() / "bin";
    if (!std::filesystem::exists(bin)) zv::testkit::install_program_copy(bin, kLauncher, ZV_CORE_LIB);
    return bin;
  }

  TempDir home_;
  TempDir install_;
  PackageIndexPeer peer_;
};

TEST_F(Launcher, VersionPrintsTheVersionLine) {
  auto r = run({"--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "  Zelvane  v0.1.12\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Launcher, VersionAddsTheRestartWarningAndTheUpdateNotice) {
  peer_.publish("0.1.13");
  live_worker("0.1.11");
  auto r = run({"--version", "--serve", "--env-file", "/nonexistent/zv.env"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "  Zelvane  v0.1.12\n"
      "  \u26a0  but the backend is still SERVING v0.1.11  \u2014 restart to apply:  zelvane --restart\n"
      "  \u2b06  v0.1.13 available \u2014 run  zelvane --update\n")
      << "nothing else runs: no env file warning, no serve";

  auto bad = run({"--version", "--bogus"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
}

TEST_F(Launcher, HelpPrintsTheGroupedCommandReference) {
  auto r = run({"--help"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string heavy = "  " + [] {
    std::string s;
    for (int i = 0; i < 62; ++i) s += "\u2501";
    return s;
  }() + "\n";
  const std::string rule = "  " + [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\u2500";
    return s;
  }() + "\n";
  const std::string expected =
      "\n" + heavy + "\n" +
      "                   ZELVANE\n"
      "                \u25c6  manuale \u00b7 command reference\n"
      "\n" +
      heavy +
      "\n"
      "  Daily\n" +
      rule +
      "  zelvane --pair      Pair this PC to your Zelvane account (5-stage guided setup)\n"
      "  zelvane --serve     Run the backend in the foreground (Ctrl+C to stop)\n"
      "  zelvane \"<topic>\"   One-shot CLI research run (no web app)\n"
      "\n"
      "  Lifecycle (supervised auto-restart)\n" +
      rule +
      "  zelvane --resurrect       Install OS-native supervisor \u2014 auto-start at login + restart on crash\n"
      "  zelvane --restart         Restart the backend onto a newly installed version (the step after --update / "
      "zv-apps upgrade); keeps On Startup on\n"
      "  zelvane --retire          Disable On Startup \u2014 removes the supervisor; foreground --serve unchanged\n"
      "  zelvane --unpair          Fully disconnect this PC (deletes token + device doc + local config)\n"
      "  zelvane --unpair --deep   Same as --unpair, but ALSO wipes browser-profile*/ dirs + pair-time API keys + "
      "stale worker-state files + resets workerCount\n"
      "\n"
      "  Agent \u2014 drive Zelvane from chat (Hermes / OpenClaw)\n" +
      rule +
      "  zelvane agent connect [hermes|openclaw]   Connect a chat runtime \u2014 branded 4-step flow (detects "
      "Windows + WSL; auto if omitted)\n"
      "  zelvane agent resurrect                   Run the bridge in the background + on every login (windowless)\n"
      "  zelvane agent retire                      Stop the background bridge + remove the login pin (session + "
      "skill untouched)\n"
      "  zelvane agent serve                       Run the bridge in the foreground (this terminal) \u2014 holds your "
      "account session\n"
      "  zelvane agent login                       Sign the agent in (add --remote to approve from your phone)\n"
      "  zelvane agent status                      Bridge + session + autostart + runtime at a glance\n"
      "  zelvane agent doctor                      Health + connectivity check (incl. WSL mirrored-networking "
      "prerequisite)\n"
      "  zelvane agent disconnect                  Full teardown \u2014 remove the skill from the runtime AND sign "
      "out (the app's Revoke twin)\n"
      "  zelvane agent --help                      Full agent command list (device / research / watch / skip / "
      "cancel / stop \u2026)\n"
      "\n"
      "  Advanced\n" +
      rule +
      "  zelvane --brief-file <path>              Skip Phase 1 \u2014 start from an existing brief.md\n"
      "  zelvane --pdf <file> [--pdf <file>...]   Attach PDF(s) to Phase 1 (repeatable)\n"
      "  zelvane --resume <queue-name|path>       Resume a previous run from its queue/ directory\n"
      "  zelvane --port <N>                       Override the default port 8000 for --serve\n"
      "  zelvane --env-file <path>                Load env vars from a custom file (default: .vx-supervisor.env)\n"
      "  zelvane --api-key <key>                  One-shot Anthropic key override (bypasses Firestore / env "
      "resolve)\n"
      "\n"
      "  Diagnostics\n" +
      rule +
      "  zelvane --doctor   Diagnose + auto-repair common issues (pair state / Chromium / supervisor / DISPLAY / "
      "port 8000)\n"
      "\n"
      "  Internal / Debug\n" +
      rule +
      "  zelvane --daemon-loop   Wrapper that keeps --serve alive; spawned by the supervisor\n"
      "  zelvane --verbose       Tee extra logs to stdout (combine with any other command)\n"
      "  zelvane --version       Print the installed version (+ any available update)\n"
      "\n"
      "  \u2022 Linux supervisor: ~/.config/systemd/user/vxresearch-supervisor.service\n"
      "    (Cross-platform: Windows Scheduled Task / macOS LaunchAgent / Linux systemd-user)\n"
      "  \u2022 Config file: .vx-supervisor.env  (template at scripts/vx-supervisor.env.example)\n"
      "  \u2022 Pipeline broken? Run  zelvane --doctor  to diagnose + auto-fix.\n"
      "  \u2022 Full docs: README.md   \u00b7   ARCHITECTURE.md\n"
      "\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no colour when output is not a terminal";

  EXPECT_EQ(run({"-h", "--update"}).out, expected) << "help wins over every other command";
}

TEST_F(Launcher, HelpAndVersionLeaveTheLibrariesOpenedOnFirstUseUnloaded) {
  struct Case {
    const char* word;
    std::vector<std::string> unloaded;
  } cases[] = {
      {"--help", {"libzv_firestore.so", "libgrpc", "libcurl", "libsecret", "libtag"}},
      // The update notice asks the package index over HTTP.
      {"--version", {"libzv_firestore.so", "libgrpc", "libsecret", "libtag"}},
  };
  for (const auto& c : cases) {
    auto r = run({c.word}, {}, {{"LD_DEBUG", "files"}});
    EXPECT_EQ(r.exit_code, 0) << c.word;
    EXPECT_NE(r.err.find("libzv_core.so"), std::string::npos) << "the loader's report: " << r.err;
    EXPECT_NE(r.err.find("libvision.so"), std::string::npos) << "the vision plug-in is opened";
    for (const auto& lib : c.unloaded)
      EXPECT_EQ(r.err.find(lib), std::string::npos) << c.word << " " << lib;
  }
}

TEST_F(Launcher, HelpFromASourceCheckoutKeepsTheCheckoutInvocation) {
  auto bin = install_copy();
  std::filesystem::rename(bin / "zelvane", bin / "zv-dev");
  auto r = run({"--help"}, (bin / "zv-dev").string());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string ci = zv::cli::standin::checkout_invocation();
  const std::string topic = ci + " \"<topic>\"";  // the widest command of its group
  auto row = [&](const std::string& cmd, const std::string& desc) {
    return "  " + cmd + std::string(topic.size() - cmd.size(), ' ') + "   " + desc + "\n";
  };
  EXPECT_NE(r.out.find(
                row(ci + " --pair", "Pair this PC to your Zelvane account (5-stage guided setup)")),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(row(topic, "One-shot CLI research run (no web app)")), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\u2022 Pipeline broken? Run  " + ci + " --doctor  to diagnose"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("  zelvane --"), std::string::npos) << r.out;
}

TEST_F(Launcher, UsageErrorsEndWithStatusTwo) {
  const std::filesystem::path missing = home_.path() / "no-such-brief.md";
  const std::filesystem::path pdf = home_.path() / "one.pdf";
  std::ofstream(pdf) << "%PDF-1.4\n";
  struct Case {
    std::vector<std::string> args;
    std::string error_line;
  } cases[] = {
      {{"--bogus"}, "zelvane: error: unrecognized arguments: --bogus\n"},
      {{"--port", "x", "--serve"}, "zelvane: error: argument --port: invalid int value: 'x'\n"},
      {{}, "zelvane: error: Provide topic: zelvane \"Your topic\"\n"},
      {{"--brief-file", "b.md"}, "zelvane: error: Provide topic: zelvane \"Your topic\"\n"},
      {{"--deep"}, "zelvane: error: Provide topic: zelvane \"Your topic\"\n"},
      // Values that parse but that nothing could use, refused before anything starts.
      {{"--serve", "--port", "-5"},
       "zelvane: error: argument --port: -5 is not a port number (choose one from 1 to 65535)\n"},
      {{"--serve", "--port", "99999"},
       "zelvane: error: argument --port: 99999 is not a port number (choose one from 1 to 65535)\n"},
      {{"--serve", "--port=0"},
       "zelvane: error: argument --port: 0 is not a port number (choose one from 1 to 65535)\n"},
      {{"--api-key", "   ", "Quantum batteries"},
       "zelvane: error: argument --api-key/-k: the key is blank (give the key itself, or leave the option "
       "out to use ANTHROPIC_API_KEY)\n"},
      {{"-k", "", "Quantum batteries"},
       "zelvane: error: argument --api-key/-k: the key is blank (give the key itself, or leave the option "
       "out to use ANTHROPIC_API_KEY)\n"},
      // A brief or PDF that cannot be read: before the run's folder, its browser or a paid call.
      {{"-b", missing.string(), "Quantum batteries"},
       "zelvane: error: argument --brief-file/-b: no such file: " + missing.string() + "\n"},
      {{"--brief-file", home_.path().string(), "Quantum batteries"},
       "zelvane: error: argument --brief-file/-b: is a folder, not a file: " + home_.path().string() + "\n"},
      {{"--pdf", pdf.string(), "--pdf", missing.string(), "Quantum batteries"},
       "zelvane: error: argument --pdf: no such file: " + missing.string() + "\n"},
      // The same for a resume: no run folder, no lock, no card.
      {{"--resume", "run-42", "-b", missing.string()},
       "zelvane: error: argument --brief-file/-b: no such file: " + missing.string() + "\n"},
      // A worker slot whose port is no port number.
      {{"--serve", "--worker-id", "60000"},
       "zelvane: error: argument --worker-id: worker 60000 would serve on port 67999, which is not a port "
       "number (choose a worker slot from 1 to 57536)\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, {}, {{"ANTHROPIC_API_KEY", "sk-ant-launcher-test"}});
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, 2) << what << "\n" << r.out << r.err;
    EXPECT_EQ(r.term_signal, 0) << what;
    EXPECT_EQ(r.err.rfind(kUsageHead, 0), 0u) << what << "\n" << r.err;
    ASSERT_GE(r.err.size(), c.error_line.size()) << what;
    EXPECT_EQ(r.err.substr(r.err.size() - c.error_line.size()), c.error_line) << what << "\n"
                                                                              << r.err;
    // Nothing started: no run folder, no worker banner, no browser.
    EXPECT_FALSE(std::filesystem::exists(install_copy() / "queues")) << what;
    EXPECT_EQ(r.out.find("Topic:"), std::string::npos) << what << "\n" << r.out;
  }
}

TEST_F(Launcher, PairNamesEachMissingSettingBeforeTheNetwork) {
  // The web app answers, so a pairing that reached it would show there.
  zv::peers::WebAppPeer web;
  const std::string env_file = (install_copy() / ".vx-supervisor.env").string();
  const std::map<std::string, std::string> all{
      {"PROJECT_ID", "demo-zv"}, {"WEB_API_KEY", "demo-key"}, {"FE_BASE_URL", web.url()}};
  struct Case {
    std::vector<std::string> blank;
    std::string names;
  } cases[] = {
      {{"PROJECT_ID"}, "PROJECT_ID (the Firebase project id) is"},
      {{"WEB_API_KEY"}, "WEB_API_KEY (the web app's Firebase web API key) is"},
      {{"FE_BASE_URL"}, "FE_BASE_URL (the web app's address) is"},
      {{"PROJECT_ID", "WEB_API_KEY", "FE_BASE_URL"},
       "PROJECT_ID (the Firebase project id), WEB_API_KEY (the web app's Firebase web API key) and "
       "FE_BASE_URL (the web app's address) are"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.blank));
    auto env = all;
    for (const auto& name : c.blank) env[name] = "  ";
    auto r = run({"--pair"}, {}, env);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "zelvane: cannot pair: " + c.names + " not set. Put " +
                         (c.blank.size() == 1 ? "it" : "them") + " in " + env_file +
                         " (one NAME=value a line, as scripts/vx-supervisor.env.example shows; or the file "
                         "--env-file names) or in the environment, then run zelvane --pair again.\n");
    EXPECT_EQ(r.out.find("Token setup"), std::string::npos) << r.out;
    EXPECT_EQ(web.request_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(home_.path() / ".zelvane" / "research_config.json"));
  }
}

// The env file the README names: the template copied beside the program with the account
// service's three lines filled in is all that pairing needs; a variable of the environment wins
// over the file's line.
TEST_F(Launcher, PairReadsTheAccountSettingsFromTheEnvFile) {
  zv::peers::WebAppPeer web;
  const auto tmpl = zv::core::read_file(std::filesystem::path(ZV_SOURCE_DIR) / "scripts" / "vx-supervisor.env.example");
  ASSERT_TRUE(tmpl);
  // The template with the three lines filled in, as a newcomer does it.
  auto filled = [&](const std::string& fe) {
    std::string text = *tmpl;
    for (const auto& [line, value] : std::vector<std::pair<std::string, std::string>>{
             {"# PROJECT_ID='your-firebase-project'", "PROJECT_ID='demo-zv'"},
             {"# WEB_API_KEY='AIza...'", "WEB_API_KEY='demo-key'"},
             {"# FE_BASE_URL='https://your-web-app.example'", "FE_BASE_URL='" + fe + "'"}}) {
      const size_t at = text.find(line);
      EXPECT_NE(at, std::string::npos) << line;
      if (at != std::string::npos) text.replace(at, line.size(), value);
    }
    return text;
  };
  const auto bin = install_copy();
  const auto custom = install_.path() / "custom.env";
  struct Case {
    const char* what;
    std::filesystem::path file;
    std::string fe_in_file;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"the default file beside the program", bin / ".vx-supervisor.env", web.url(), {"--pair"}, {}},
      {"the file --env-file names", custom, web.url(), {"--pair", "--env-file", custom.string()}, {}},
      // The file's address answers nothing; the environment's is the web app.
      {"the environment over the file", bin / ".vx-supervisor.env", "http://127.0.0.1:9", {"--pair"},
       {{"FE_BASE_URL", web.url()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(bin / ".vx-supervisor.env");
    std::filesystem::remove(custom);
    std::ofstream(c.file) << filled(c.fe_in_file);
    // The web app refuses the pair code, so the pairing ends right after it asked.
    web.push({503, R"({"error": "try later"})"});
    const size_t before = web.request_count();
    auto r = run(c.args, {}, c.env);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err.find("cannot pair"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Token setup"), std::string::npos) << r.out;
    const auto requests = web.requests();
    ASSERT_EQ(requests.size(), before + 1) << r.out;
    EXPECT_EQ(requests.back().path, "/api/devices/initiate-pair");
  }
}

// The settings the module load reads come from the env file too, and the environment wins.
TEST_F(Launcher, LoadTimeSettingsFromTheEnvFile) {
  const auto bin = install_copy();
  std::ofstream(bin / ".vx-supervisor.env") << "CUA_SCREEN_WIDTH=wide\n";
  auto r = run({"--help"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.err, "zelvane: error: invalid value for CUA_SCREEN_WIDTH: 'wide' is not a decimal integer\n");
  r = run({"--help"}, {}, {{"CUA_SCREEN_WIDTH", "1024"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run({"--version"}).exit_code, 0) << "--version reads no env file";
}

// Beside another installation's worker (the same program copy, serving with a home folder of
// its own) the doctor of a fresh home finds no backend of its own.
TEST_F(Launcher, DoctorLeavesAnotherHomesWorkerOut) {
  const auto bin = install_copy();
  TempDir other_home;
  // A port kept for this test: one a socket just let go may be another test's when the worker binds.
  const int port = zv::testkit::unused_port();
  ProcOptions o;
  o.out = zv::core::Stdio::File;
  o.err = zv::core::Stdio::File;
  o.out_path = o.err_path = (other_home.path() / "worker.log").string();
  o.env_set = {{"HOME", other_home.path().string()}, {"VX_PACKAGE_INDEX_URL", peer_.url()}};
  o.new_session = true;
  std::string why;
  auto worker = zv::core::Child::start({(bin / "zelvane").string(), "--serve", "--port", std::to_string(port)}, o, &why);
  ASSERT_TRUE(worker) << why;
  const bool serving = zv::testkit::wait_until([&] { return zv::core::_local_api_health(port, 1.0).first; },
                                               std::chrono::seconds(60));
  // Service managers that answer without reaching this machine's own.
  TempDir tools;
  for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
           {"systemctl", "case \"$*\" in *is-active*) echo inactive; exit 3;; esac\nexit 0\n"},
           {"loginctl", "echo Linger=yes\n"}}) {
    std::ofstream(tools.path() / name) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(tools.path() / name, std::filesystem::perms::owner_all);
  }
  auto r = run({"--doctor"}, {},
               {{"PATH", tools.path().string() + ":/usr/bin:/bin"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  worker->kill();
  worker->wait();
  ASSERT_TRUE(serving) << zv::core::read_file(other_home.path() / "worker.log").value_or("");
  EXPECT_NE(r.out.find("  \u26a0  daemon-loop not running"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  \u2717  --serve not running  \u00b7 no API server"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("--serve running  \u00b7 PID"), std::string::npos) << r.out;
}

TEST_F(Launcher, UninstallFromABuildFolderSaysItWasNeverInstalled) {
  // The build folder holds the installer beside the program; nothing there was installed by it.
  const auto bin = install_copy();
  std::ofstream(bin / "zv-apps") << "#!/bin/sh\necho \"$@\" >> '" << (home_.path() / "zv-apps.argv").string()
                                 << "'\nexit 0\n";
  std::filesystem::permissions(bin / "zv-apps", std::filesystem::perms::owner_all);
  auto r = run({"--uninstall"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  This copy runs from its build folder, not from an installation \u2014 nothing to "
                       "uninstall.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("An installed copy is removed with  " + (bin / "zv-apps").string() + " uninstall zelvane\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("not found"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "zv-apps.argv")) << "nothing was run";
}

TEST_F(Launcher, APairingThatFailsEndsNonZero) {
  // Every setting given, but the web app's address is plain HTTP to another host: the pair-code
  // request is refused before it is sent, and the command says so and fails.
  auto r = run({"--pair"}, {},
               {{"PROJECT_ID", "demo-zv"}, {"WEB_API_KEY", "demo-key"}, {"FE_BASE_URL", "http://app.example.test"}});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Token setup"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("s] could not contact backend: refusing to pair over plain HTTP"), std::string::npos)
      << r.out;
  // Nothing was sent: the address is to change, not the network.
  EXPECT_NE(r.out.find("] [ERROR]   FE_BASE_URL must be an https:// address (or one on this machine, such as "
                       "http://127.0.0.1:PORT): correct it where it is set, then run `zelvane --pair` again.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Check internet"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".zelvane" / "research_config.json"));
}

TEST_F(Launcher, ServeRecordsItsVersionBeforeTheServer) {
  const auto version_file = home_.path() / ".zelvane" / "running-version.json";
  const std::string program = (install_copy() / "zelvane").string();
  {
    // A worker that serves names itself the running version while it serves.
    const int port = zv::testkit::unused_port();
    ProcOptions o = options();
    o.out = zv::core::Stdio::Null;
    o.err = zv::core::Stdio::Null;
    auto pid = zv::core::spawn_detached({program, "--serve", "--worker-id", "3", "--port", std::to_string(port)}, o);
    ASSERT_TRUE(pid);
    const std::string named = "{\"version\": \"0.1.12\", \"pid\": " + std::to_string(*pid) + ",";
    const bool recorded = zv::testkit::wait_until(
        [&] { return zv::core::read_file(version_file).value_or("").rfind(named, 0) == 0; }, std::chrono::seconds(30));
    ::kill(*pid, SIGINT);
    int status = 0;
    const bool ended = zv::testkit::wait_until([&] { return ::waitpid(*pid, &status, WNOHANG) == *pid; },
                                               std::chrono::seconds(30));
    if (!ended) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
    }
    EXPECT_TRUE(recorded) << zv::core::read_file(version_file).value_or("(no file)");
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  {
    // One whose port another process holds ends with status 3 before it names itself anywhere.
    std::filesystem::remove(version_file);
    TakenPort taken;
    auto r = run({"--serve", "--worker-id", "3", "--port", std::to_string(taken.port())}, program);
    EXPECT_EQ(r.exit_code, 3) << "signal " << r.term_signal << (r.timed_out ? ", timed out" : "") << "\n"
                              << r.out << r.err;
    EXPECT_FALSE(std::filesystem::exists(version_file)) << zv::core::read_file(version_file).value_or("");
  }
}

TEST_F(Launcher, OneShotAndResumeLogWhatTheyRun) {
  // Both run the research run; without a key it ends at once, and a resume of a folder that
  // is not there ends at the folder: both failures, so neither ends with status 0.
  const std::map<std::string, std::string> no_key{{"ANTHROPIC_API_KEY", ""}};
  const std::map<std::string, std::string> key{{"ANTHROPIC_API_KEY", "sk-ant-launcher-test"}};
  const auto files = home_.path() / "files";
  std::filesystem::create_directories(files);
  for (const char* name : {"one.pdf", "two's.pdf", "brief.md"}) std::ofstream(files / name) << "x\n";
  const std::string brief = (files / "brief.md").string();
  auto r = run({"--pdf", (files / "one.pdf").string(), "--pdf", (files / "two's.pdf").string(), "-b", brief,
                "Quantum batteries"},
               {}, no_key);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find("] [INFO] Topic: Quantum batteries\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("] [INFO] Brief: " + brief + " (skipping Phase 1)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("] [INFO] PDFs: ['one.pdf', \"two's.pdf\"]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("] [ERROR] No API key (set ANTHROPIC_API_KEY)\n"), std::string::npos) << r.out;

  auto bin = install_copy();
  r = run({"--resume", "run-42", "-b", brief, "--pdf", "one.pdf"}, (bin / "zelvane").string(),
          key);
  const std::string folder = (bin / "queues" / "run-42").string();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find("] [INFO] Resuming from: " + folder + "\n"), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find(
          "] [WARN] --pdf not used: --resume continues from the run folder's own files\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("] [ERROR] Resume dir not found: " + folder + "\n"), std::string::npos) << r.out;
  r = run({"--resume", "/abs/run"}, {}, no_key);
  EXPECT_NE(r.out.find("] [INFO] Resuming from: /abs/run\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("not available"), std::string::npos) << r.err;
}

TEST_F(Launcher, RestartNudgeBeforeMostCommands) {
  live_worker("0.1.11");
  const std::string nudge = "  \u26a0  Running v0.1.11  \u2192  installed v0.1.12\n";
  EXPECT_EQ(run({"--uninstall"}).out.rfind("\n" + nudge, 0), 0u);
  EXPECT_EQ(run({}).out.rfind("\n" + nudge, 0), 0u)
      << "also before a bare invocation's usage error";
  EXPECT_EQ(run({"--help"}).out.rfind("\n" + nudge, 0), 0u);
  // The daemon-loop meets a supervisor lock that this test holds, so it is refused before it
  // lists or stops any process.
  auto lock_path = home_.path() / ".zelvane" / ".supervisor.lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_NE(run({"--daemon-loop"}).out.find("Another supervisor is already running"),
            std::string::npos);
  // (--retire and --unpair stop this user's backend processes: they are run only on scripted
  // tools, in their own tests.)
  for (const char* quiet : {"--daemon-loop", "--restart", "--update", "--resurrect"})
    EXPECT_EQ(run({quiet}).out.find("Running v"), std::string::npos) << quiet;
  TakenPort taken;
  EXPECT_EQ(run({"--serve", "--port", std::to_string(taken.port())}, (install_copy() / "zelvane").string())
                .out.find("Running v"),
            std::string::npos);
  ::close(lock_fd);
}

TEST_F(Launcher, EnvFileExplicitDefaultOrMissing) {
  // A line without "=" makes a load visible from outside.
  auto bin = install_copy();
  const std::string program = (bin / "zelvane").string();
  std::ofstream(bin / ".vx-supervisor.env") << "DEFAULT_FILE_LINE\n";
  std::ofstream(install_.path() / "custom.env") << "CUSTOM_FILE_LINE\n";
  auto def = (bin / ".vx-supervisor.env").string();
  auto custom = (install_.path() / "custom.env").string();

  auto r = run({"--uninstall"}, program);
  EXPECT_NE(r.out.find("[WARN] [env] " + def + ":1 skipped (no '=')"), std::string::npos) << r.out;

  r = run({"--uninstall", "--env-file", custom}, program);
  EXPECT_NE(r.out.find("[WARN] [env] " + custom + ":1 skipped (no '=')"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(def), std::string::npos) << "an explicit file replaces the default";

  r = run({"--uninstall", "--env-file="}, program);
  EXPECT_NE(r.out.find("[env] " + def + ":1"), std::string::npos)
      << "an empty value falls back to the default";

  r = run({"--uninstall", "--env-file", "/nonexistent/zv.env"}, program);
  EXPECT_NE(
      r.out.find(
          "] [WARN] [env] /nonexistent/zv.env not found \u2014 supervisor starts without persisted env "
          "vars\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  \u26a0  zv-apps not found (not on PATH, in ~/.local/bin or in "), std::string::npos)
      << "the command still runs\n" << r.out;
  EXPECT_EQ(r.out.find("uninstall manually"), std::string::npos) << "no advice to run what is not there";

  std::filesystem::remove(bin / ".vx-supervisor.env");
  r = run({"--uninstall"}, program);
  EXPECT_EQ(r.out.find("[env]"), std::string::npos) << "a missing default file is skipped silently";

  std::ofstream(bin / ".vx-supervisor.env") << "DEFAULT_FILE_LINE\n";
  EXPECT_EQ(run({"agent", "status"}, program).out.find("[env]"), std::string::npos)
      << "the agent command loads no env file";
  EXPECT_EQ(run({"--version"}, program).out, "  Zelvane  v0.1.12\n") << "neither does --version";
}

TEST_F(Launcher, SourceCheckoutHandsAgentToTheInTreeFrontDoor) {
  auto bin = install_copy();
  auto facade = bin / "agent" / "facade";
  std::filesystem::create_directories(facade);
  auto door = facade / "front-door";
  std::ofstream(door)
      << "#!/bin/sh\necho \"cwd=$(pwd)\"\nfor a in \"$@\"; do echo \"arg=$a\"; done\nexit 7\n";
  std::filesystem::permissions(door, std::filesystem::perms::owner_all);
  const std::string program = (bin / "zelvane").string();
  std::ofstream(bin / ".vx-supervisor.env") << "DEFAULT_FILE_LINE\n";

  auto r = run({"agent", "connect", "hermes", "--verbose"}, program);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "cwd=" + std::filesystem::canonical(bin / "agent").string() +
                       "\narg=connect\narg=hermes\narg=--verbose\n");

  r = run({"--agent"}, program);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "cwd=" + std::filesystem::canonical(bin / "agent").string() + "\n")
      << "no arguments at all";

  // A source checkout announces no published version and never asks the index.
  peer_.publish("0.1.13");
  r = run({"--version"}, program);
  EXPECT_EQ(r.out, "  Zelvane  v0.1.12\n");
  EXPECT_EQ(peer_.request_count(), 0u);
}

TEST_F(Launcher, InterruptDuringTheAgentHandOffEndsWith130) {
  auto bin = install_copy();
  auto facade = bin / "agent" / "facade";
  std::filesystem::create_directories(facade);
  auto door = facade / "front-door";
  auto started = install_.path() / "started";
  auto go = install_.path() / "go";
  // Tells who its parent is, then waits for the test's go-ahead and exits cleanly.
  std::ofstream(door) << "#!/bin/sh\necho $PPID > '" << started.string() << ".tmp'\nmv '"
                      << started.string() << ".tmp' '" << started.string() << "'\nwhile [ ! -e '"
                      << go.string() << "' ]; do sleep 0.02; done\nexit 0\n";
  std::filesystem::permissions(door, std::filesystem::perms::owner_all);

  ProcResult r;
  std::thread t([&] { r = run({"agent", "serve"}, (bin / "zelvane").string()); });
  bool up = zv::testkit::wait_until([&] { return std::filesystem::exists(started); },
                                    std::chrono::seconds(20));
  if (up) {
    pid_t launcher = std::stoi(zv::core::read_file(started).value_or("0"));
    EXPECT_GT(launcher, 1);
    if (launcher > 1) ::kill(launcher, SIGINT);
  }
  std::ofstream(go) << "";
  t.join();
  ASSERT_TRUE(up);
  EXPECT_EQ(r.exit_code, 130);
}

// `agent login` and `agent connect` ask at the terminal: the hand-off gives the agent the
// program's own standard input, in a source checkout and through the installer alike.
TEST_F(Launcher, TheAgentHandOffHasTheTerminal) {
  const std::string body =
      "[ -t 0 ] && echo 'stdin: terminal' || echo 'stdin: not a terminal'\n"
      "read answer\necho \"read: $answer\"\n";
  for (bool checkout : {true, false}) {
    SCOPED_TRACE(checkout ? "source checkout" : "installed");
    TempDir dir;
    auto bin = dir.path() / "bin";
    zv::testkit::install_program_copy(bin, kLauncher, ZV_CORE_LIB);
    auto tools = dir.path() / "tools";
    std::filesystem::create_directories(tools);
    if (checkout) {
      auto facade = bin / "agent" / "facade";
      std::filesystem::create_directories(facade);
      std::ofstream(facade / "front-door") << "#!/bin/sh\n" << body;
      std::filesystem::permissions(facade / "front-door", std::filesystem::perms::owner_all);
    } else {
      // The installer's `run zelvane-agent ARGS`.
      std::ofstream(tools / "zv-apps") << "#!/bin/sh\n[ \"$1 $2\" = 'run zelvane-agent' ] || exit 9\n" << body;
      std::filesystem::permissions(tools / "zv-apps", std::filesystem::perms::owner_all);
    }
    zv::test::ChildTerminal t({(bin / "zelvane").string(), "agent", "login"}, true, false,
                              {{"HOME", home_.path().string()},
                               {"VX_PACKAGE_INDEX_URL", peer_.url()},
                               {"PATH", tools.string() + ":" + std::string(std::getenv("PATH"))}});
    ASSERT_TRUE(t.wait_for("stdin: ")) << t.output();
    t.type("yes");
    ASSERT_TRUE(t.wait_for("read: ")) << t.output();
    EXPECT_EQ(t.wait_exit(), 0) << t.output();
    EXPECT_NE(t.output().find("stdin: terminal\n"), std::string::npos) << t.output();
    EXPECT_NE(t.output().find("read: yes\n"), std::string::npos) << t.output();
  }
}

}  // namespace
