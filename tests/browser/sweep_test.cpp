// The leftover-Chrome sweep against compiled stand-ins for Chrome (real processes whose
// name is "chrome" and whose command line names a profile folder).
#include "browser/sweep.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include "core/capture.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/proc.hpp"
#include "core/process_table.hpp"
#include "tests/cdp/harness.hpp"

namespace zv::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stub child; killed and reaped when the test ends.
struct Stub {
  pid_t pid = -1;
  Stub(const std::string& program, const fs::path& profile, bool ignore_term = false) {
    std::vector<std::string> argv = {program, "--type=browser",
                                     "--user-data-dir=" + profile.string()};
    if (ignore_term) argv.push_back("--ignore-sigterm");
    auto p = core::spawn_detached(argv);
    if (!p) throw std::runtime_error("could not start " + program);
    pid = *p;
    auto name = fs::path(program).filename().string();
    // Ready once the program runs under its own name and, when asked, ignores SIGTERM.
    core::ProcessTable t;
    EXPECT_TRUE(testkit::wait_until([&] {
      bool named = false;
      for (auto& info : t.processes())
        if (info.pid == pid && info.name == name) named = true;
      return named && (!ignore_term || ignores_term());
    }));
  }
  bool ignores_term() const {
    auto status = core::read_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) return false;
    auto at = status->find("SigIgn:");
    if (at == std::string::npos) return false;
    auto mask = std::strtoull(status->c_str() + at + 7, nullptr, 16);
    return (mask >> (SIGTERM - 1)) & 1;
  }
  ~Stub() {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  bool running() const {
    try {
      return core::Process(pid).is_running();
    } catch (const core::NoSuchProcess&) {
      return false;
    }
  }
  double started() const { return core::Process(pid).create_time(); }
};

class SweepTest : public testkit::HomeTest {
 protected:
  void SetUp() override {
    profile = home() / "browser-profile";
    fs::create_directories(profile);
  }
  void TearDown() override {
    _set_own_start_time_for_tests(std::nullopt);
    core::_set_process_table_loader_for_tests({});
    core::_BROWSER_SWEEP_QUIET = false;
  }
  SweepResult sweep(std::string* out) {
    SweepResult r;
    *out = core::test::captured(
        [&] { r = testkit::run_on_loop(_sweep_orphan_chrome(_profile_key(profile))); });
    return r;
  }
  fs::path profile;
  const std::string chrome = ZV_TEST_CHROME_STUB;
  const std::string helper = ZV_TEST_HELPER_STUB;
};

TEST_F(SweepTest, EndsOlderChromeAndSparesYounger) {
  Stub older(chrome, profile);
  Stub stubborn(chrome, profile, true);
  Stub other_worker(chrome, profile.string() + "-2");
  Stub not_chrome(helper, profile);
  // This process "started" just after the older ones: half a clock tick later.
  double own = std::max(older.started(), stubborn.started()) + 0.005;
  _set_own_start_time_for_tests(own);
  std::unique_ptr<Stub> younger;
  while (!younger || younger->started() < own)
    younger = std::make_unique<Stub>(chrome, profile / "");

  std::string out;
  auto r = sweep(&out);
  EXPECT_TRUE(r.swept);
  ASSERT_EQ(r.spared.size(), 1u);
  EXPECT_EQ(r.spared[0].pid(), younger->pid);
  EXPECT_FALSE(older.running());
  EXPECT_FALSE(stubborn.running());
  EXPECT_TRUE(younger->running());
  EXPECT_TRUE(other_worker.running());
  EXPECT_TRUE(not_chrome.running());

  auto lines = core::test::log_tails(out);
  auto has = [&](const std::string& l) {
    return std::count(lines.begin(), lines.end(), "[INFO] " + l) == 1;
  };
  auto id = [](const Stub& s) { return std::to_string(s.pid); };
  EXPECT_TRUE(has("Closing orphaned Chrome PID " + id(older) +
                  " (our profile) — graceful, hard-kill fallback"));
  EXPECT_TRUE(has("Closing orphaned Chrome PID " + id(stubborn) +
                  " (our profile) — graceful, hard-kill fallback"));
  EXPECT_TRUE(has("Killing orphaned Chrome PID " + id(stubborn) +
                  " (didn't exit within the graceful window)"));
  EXPECT_TRUE(
      has("Sparing sibling Chrome PID " + id(*younger) + " (younger than --serve, our profile)"));
  EXPECT_EQ(lines.size(), 4u) << out;
}

TEST_F(SweepTest, QuietDropsOnlyTheSweepLines) {
  Stub older(chrome, profile);
  _set_own_start_time_for_tests(older.started() + 0.005);
  fs::create_symlink("host-1", profile / "SingletonLock");
  core::_BROWSER_SWEEP_QUIET = true;
  auto t0 = std::chrono::steady_clock::now();
  std::string out;
  auto r = sweep(&out);
  out += core::test::captured([&] { _clean_profile_dir(profile, true); });
  EXPECT_TRUE(r.swept);
  EXPECT_FALSE(older.running());
  // The pause comes whether or not anything was found.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(core::test::log_tails(out),
            (std::vector<std::string>{"[INFO] Removed stale Chrome lock: SingletonLock"}));
}

TEST_F(SweepTest, NoTableNoSweep) {
  Stub older(chrome, profile);
  _set_own_start_time_for_tests(older.started() + 0.005);
  core::_set_process_table_loader_for_tests([]() -> std::shared_ptr<const core::ProcessTable> {
    throw core::ProcessTableUnavailable("none");
  });
  std::string out;
  auto r = sweep(&out);
  EXPECT_FALSE(r.swept);
  EXPECT_TRUE(older.running());
  EXPECT_EQ(out, "");
}

TEST_F(SweepTest, UnknownOwnStartSparesNothing) {
  Stub a(chrome, profile);
  _set_own_start_time_for_tests(0.0);
  std::string out;
  auto r = sweep(&out);
  EXPECT_TRUE(r.spared.empty());
  EXPECT_FALSE(a.running());
}

TEST_F(SweepTest, CloseFallbackKillsOnlyThisProfile) {
  Stub mine(chrome, profile);
  Stub other_worker(chrome, profile.string() + "-2");
  Stub not_chrome(helper, profile);
  _kill_profile_chrome(_profile_key(profile));
  EXPECT_TRUE(testkit::wait_until([&] { return !mine.running(); }));
  EXPECT_TRUE(other_worker.running());
  EXPECT_TRUE(not_chrome.running());
}

}  // namespace
}  // namespace zv::browser
