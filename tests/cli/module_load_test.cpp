#include "cli/module_load.hpp"
#include "core/plugins.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <set>

#include "cli/version.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/proc.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "outside/models.hpp"
#include "testkit/terminal.hpp"
#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

namespace fs = std::filesystem;
using cli::_cancelled_text;
using cli::load_module;
using cli::module_loaded;
using testkit::TempDir;

const fs::path kPlugins = ZV_TEST_PLUGIN_DIR;

void put_plugin(const std::string& kind, const fs::path& dir, const std::string& as) {
  fs::copy_file(kPlugins / ("libzvtest_" + kind + ".so"), dir / ("lib" + as + ".so"),
                fs::copy_options::overwrite_existing);
}

TEST(PluginLoad, RealLibraries) {
  TempDir dir;
  TempDir marker_dir;
  testkit::ScopedEnv marker("ZV_TEST_PLUGIN_MARKER", (marker_dir.path() / "m").string());
  put_plugin("ok_plugin", dir.path(), "vision");
  put_plugin("throwing_plugin", dir.path(), "mendrel");
  put_plugin("no_entry_plugin", dir.path(), "narrate");

  std::string error;
  auto ok = _load_plugin("vision", dir.path(), &error);
  ASSERT_NE(ok, nullptr) << error;
  EXPECT_EQ(ok->name(), "vision");
  auto answer = reinterpret_cast<int (*)()>(ok->symbol("zv_test_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(read_file(marker_dir.path() / "m").value_or(""), "abi=1\n");

  struct Case {
    std::string name;
    std::string error_has;
  } failing[] = {
      {"mendrel", "selector store unavailable"},
      {"narrate", "zv_plugin_init"},
      {"absent", "No such file"},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    error.clear();
    EXPECT_EQ(_load_plugin(c.name, dir.path(), &error), nullptr);
    EXPECT_NE(error.find(c.error_has), std::string::npos) << error;
  }
  EXPECT_EQ(_load_plugin("vision", "relative/dir", &error), nullptr);
}

TEST(PluginLoad, HostTableLooksUpRegisteredFunctions) {
  static int calls = 0;
  register_host_function("zv_test_counter", reinterpret_cast<void*>(+[] { ++calls; }));
  TempDir dir;
  put_plugin("ok_plugin", dir.path(), "vision");
  std::string error;
  ASSERT_NE(_load_plugin("vision", dir.path(), &error), nullptr) << error;
  EXPECT_EQ(calls, 1);
}

// A copy of the installation (launcher, core and whatever else the build put beside them,
// without plug-ins) in a folder of its own.
struct Installation {
  TempDir root;
  fs::path bin = root.path() / "inst";
  fs::path home = root.path() / "home";
  fs::path cwd = root.path() / "cwd";
  Installation() {
    fs::create_directories(bin);
    fs::create_directories(home);
    fs::create_directories(cwd);
    const std::set<std::string> plugins = {"libvision.so", "libmendrel.so", "libnarrate.so"};
    for (const auto& e : fs::directory_iterator(ZV_TEST_BIN_DIR)) {
      if (e.is_regular_file() && !plugins.count(e.path().filename().string()))
        fs::copy_file(e.path(), bin / e.path().filename());
    }
  }
  ProcResult run(const std::vector<std::string>& args,
                 std::map<std::string, std::string> env = {}) const {
    std::vector<std::string> argv = {(bin / "zelvane").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    env["HOME"] = home.string();
    return run_process(argv,
                       {.timeout = std::chrono::seconds(30),
                        .cwd = cwd.string(),
                        .env_set = env,
                        .env_unset = {"POLL_PRO", "VX_VISION_TIER", "ZV_TEST_PLUGIN_MARKER"}});
  }
  std::set<std::string> listing() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root.path()))
      out.insert(e.path().string());
    return out;
  }
};

std::vector<std::string> lines_of(const std::string& s) { return splitlines(s); }

TEST(ModuleLoad, MissingPluginsPrintTheirLinesInOrderAndTheCommandStillRuns) {
  Installation inst;
  auto before = inst.listing();
  ProcResult r = inst.run({"--help"});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  const std::string vision = "[vision] import failed (shadow disabled): ";
  const std::string mendrel = "[mendrel] import failed (self-heal shadow disabled): ";
  EXPECT_TRUE(lines[0].starts_with(vision + (inst.bin / "libvision.so").string())) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(mendrel + (inst.bin / "libmendrel.so").string())) << lines[1];
  EXPECT_NE(r.out.find("zelvane --", lines[0].size() + lines[1].size()), std::string::npos)
      << "the command runs after the plug-in lines";
  // The command line's start-up steps (not the load) make the state folder and mark the
  // one-time key-name migration as done.
  before.insert((inst.home / ".zelvane").string());
  before.insert((inst.home / ".zelvane" / "env-migrated-v1").string());
  EXPECT_EQ(inst.listing(), before) << "loading must create no file or folder";
}

TEST(ModuleLoad, TheSelfHealingPluginLoadsSilentlyAndCreatesNothing) {
  Installation without, with;
  fs::copy_file(fs::path(ZV_TEST_BIN_DIR) / "libmendrel.so", with.bin / "libmendrel.so");
  auto relative = [](const Installation& inst) {
    std::set<std::string> out;
    for (const auto& p : inst.listing()) out.insert(fs::relative(p, inst.root.path()).string());
    out.erase("inst/libmendrel.so");
    return out;
  };
  ProcResult a = without.run({"--help"});
  ProcResult b = with.run({"--help"});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_NE(a.out.find("[mendrel] import failed"), std::string::npos) << a.out;
  EXPECT_EQ(b.out.find("[mendrel] import failed"), std::string::npos) << b.out;
  EXPECT_EQ(b.out.find("[mendrel]"), std::string::npos) << b.out;
  EXPECT_EQ(b.err, a.err);
  EXPECT_EQ(relative(with), relative(without));
}

TEST(ModuleLoad, PluginsComeOnlyFromTheInstallationFolder) {
  Installation inst;
  put_plugin("ok_plugin", inst.bin, "vision");
  put_plugin("throwing_plugin", inst.bin, "mendrel");
  // Working copies elsewhere are never looked at.
  put_plugin("ok_plugin", inst.cwd, "mendrel");
  TempDir libpath;
  put_plugin("ok_plugin", libpath.path(), "mendrel");
  fs::path marker = inst.root.path() / "marker";
  ProcResult r = inst.run({"--help"}, {{"ZV_TEST_PLUGIN_MARKER", marker.string()},
                                       {"LD_LIBRARY_PATH", libpath.path().string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "[mendrel] import failed (self-heal shadow disabled): selector store unavailable");
  EXPECT_NE(r.out.find("zelvane --"), std::string::npos);
  EXPECT_EQ(read_file(marker).value_or(""), "abi=1\n") << "only the installation's vision may load";
}

TEST(ModuleLoad, BadSettingStopsTheLoadAndNamesTheValue) {
  Installation inst;
  auto before = inst.listing();
  ProcResult r = inst.run({"--help"}, {{"POLL_PRO", "12.5"}});
  ASSERT_TRUE(r.started);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("POLL_PRO"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("'12.5'"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("zelvane --"), std::string::npos) << "the command must not run";
  EXPECT_EQ(inst.listing(), before);
}

TEST(ModuleLoad, WithoutStandardOutputNothingIsPrinted) {
  Installation inst;
  ProcResult r =
      run_process({"/bin/sh", "-c", "exec \"$0\" --help >&-", (inst.bin / "zelvane").string()},
                  {.timeout = std::chrono::seconds(30),
                   .cwd = inst.cwd.string(),
                   .env_set = {{"HOME", inst.home.string()}}});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
}

TEST(ModuleLoad, InProcessLoadOnceThenValuesStay) {
  testkit::TempDir home;
  testkit::ScopedEnv h("HOME", home.path().string());
  testkit::ScopedEnv poll("POLL_PRO", "41");
  char arg0[] = "/opt/x/zelvane";
  char* argv[] = {arg0, nullptr};
  testing::internal::CaptureStdout();
  load_module(1, argv);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(module_loaded());
  EXPECT_EQ(POLL_PRO, 41);
  EXPECT_EQ(_PROG, "zelvane");
  EXPECT_EQ(WORKER_ID, 1);
  EXPECT_EQ(_QUEUE_STATE.keys().size(), 11u);
  EXPECT_FALSE(outside::models::CUA_MODEL.empty()) << "model identifiers are bound during the load";
  EXPECT_EQ(cli::_serving_version(), cli::_zv_version());
  testkit::ScopedEnv changed("POLL_PRO", "7");
  load_module(1, argv);
  EXPECT_EQ(POLL_PRO, 41);
  EXPECT_FALSE(fs::exists(home.path() / ".zelvane"));
}

TEST(DirectRun, CancelledText) {
  bool saved = _USE_COLOR;
  _USE_COLOR = false;
  EXPECT_EQ(_cancelled_text(), "\n  Cancelled.  Re-run when ready.\n");
  _USE_COLOR = true;
  EXPECT_EQ(_cancelled_text(), "\n  " + _DIM + "Cancelled." + _RESET + "  " + _DIM +
                                   "Re-run when ready." + _RESET + "\n");
  _USE_COLOR = saved;
}

struct StubRun {
  int status = -1;
  std::string out;
  std::string err;
  bool pending_left = false;  // the "wait" command's temporary file is still there
};

// Runs the stub launcher; with `interrupt` it is sent a real SIGINT once it says "ready".
StubRun run_stub(const std::vector<std::string>& args, bool interrupt) {
  TempDir dir;
  fs::path out = dir.path() / "out";
  fs::path err = dir.path() / "err";
  std::vector<std::string> argv = {ZV_TEST_SIGINT_STUB};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  auto pid = spawn_detached(argv,
                            {.out = Stdio::File,
                             .err = Stdio::File,
                             .out_path = out.string(),
                             .err_path = err.string(),
                             .env_set = {{"HOME", dir.path().string()}}},
                            &error);
  StubRun r;
  if (!pid) {
    ADD_FAILURE() << error;
    return r;
  }
  if (interrupt) {
    EXPECT_TRUE(testkit::wait_until(
        [&] { return read_file(out).value_or("").find("ready\n") != std::string::npos; }));
    if (args[0] == "wait") {
      EXPECT_TRUE(fs::exists(dir.path() / "pending.tmp"));
    }
    ::kill(*pid, SIGINT);
  }
  int st = 0;
  ::waitpid(*pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  r.out = read_file(out).value_or("");
  r.err = read_file(err).value_or("");
  r.pending_left = fs::exists(dir.path() / "pending.tmp");
  return r;
}

TEST(DirectRun, CtrlCPrintsTheTwoPhrasesAndExits130) {
  const std::string cancelled = "\n  Cancelled.  Re-run when ready.\n";
  struct Case {
    std::vector<std::string> args;
    bool sigint;
    int status;
    std::string out_ends;
  } cases[] = {
      {{"wait"}, true, 130, "ready\n" + cancelled},
      {{"interrupt"}, false, 130, cancelled},
      {{"exit", "7"}, false, 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    StubRun r = run_stub(c.args, c.sigint);
    EXPECT_EQ(r.status, c.status);
    // The stub's own module load prints the missing plug-in lines first.
    EXPECT_TRUE(r.out.ends_with(c.out_ends)) << r.out;
    EXPECT_FALSE(r.pending_left) << "the command's clean-up ran";
    if (c.out_ends.empty()) {
      EXPECT_EQ(r.out.find("Cancelled."), std::string::npos);
    }
  }
}

// A research at the terminal takes SIGTERM and SIGHUP as its Ctrl+C; a second signal while its
// clean-up runs ends the process at once only when it is a Ctrl+C the user typed: a hang-up or
// termination again (a closed terminal sends two hang-ups) lets the clean-up finish.
TEST(DirectRun, OnlyASecondCtrlCCutsTheCleanUpShort) {
  const std::string cancelled = "\n  Cancelled.  Re-run when ready.\n";
  struct Case {
    int first, second;
    bool cleaned;
  } cases[] = {
      {SIGHUP, SIGHUP, true},  {SIGTERM, SIGTERM, true}, {SIGHUP, SIGTERM, true},
      {SIGHUP, SIGINT, false}, {SIGINT, SIGINT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.first)) + " then " + strsignal(c.second));
    TempDir dir;
    test::ChildTerminal stub({ZV_TEST_SIGINT_STUB, "terminal"}, /*tty=*/false, false,
                             {{"HOME", dir.path().string()}});
    ASSERT_TRUE(stub.wait_for("ready\n")) << stub.output();
    ::kill(stub.pid(), c.first);
    ASSERT_TRUE(stub.wait_for("cleaning\n")) << stub.output();
    ::kill(stub.pid(), c.second);
    // The second signal is pending before the clean-up can read this line.
    stub.type("go");
    EXPECT_EQ(stub.wait_exit(), 130);
    EXPECT_TRUE(stub.output().ends_with("cleaning\n" + cancelled)) << stub.output();
    EXPECT_EQ(fs::exists(dir.path() / "pending.tmp"), !c.cleaned);
  }
}

TEST(DirectRun, AnErrorThatEscapesTheCommandIsOneLineAndStatusOne) {
  // Never an abort (SIGABRT, a core dump): the error's text on one line of standard error.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"throw", "cannot bind 127.0.0.1:80: Permission denied"},
       "build/bin/zelvane: error: cannot bind 127.0.0.1:80: Permission denied\n"},
      {{"throw", "trailing newline\n"}, "build/bin/zelvane: error: trailing newline\n"},
      {{"throw"}, "build/bin/zelvane: error: the command failed with an unknown error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    StubRun r = run_stub(c.args, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("Cancelled."), std::string::npos) << r.out;
    EXPECT_FALSE(r.pending_left);
  }
}

}  // namespace
}  // namespace zv::core
