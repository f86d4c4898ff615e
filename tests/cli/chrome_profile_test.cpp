// Finding the user's Chrome, and the Chrome processes of one profile, against a forced
// environment and compiled stand-ins for Chrome (real processes named like a browser, whose
// command line names a profile folder in the test's home).
#include "cli/chrome_profile.hpp"
#include "cli/profile_close.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>

#include "core/capture.hpp"
#include "core/fileio.hpp"
#include "core/platform.hpp"
#include "core/proc.hpp"
#include "core/process_table.hpp"
#include "supervisor/command_runner.hpp"
#include "tests/cdp/harness.hpp"
#include "testkit/step_clock.hpp"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kStubDir = ZV_TEST_CLI_STUB_DIR;  // google-chrome, chromium, helper

void write_exe(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), 0755);
}

// --- discovery ---

struct DiscoveryCase {
  std::string name;
  std::string platform;
  std::map<std::string, std::string> env;  // values may hold "$T" (the test's folder)
  std::vector<std::string> files;          // executables made under the test's folder
  std::vector<std::string> folders;        // folders made there
  std::string expected;                    // under the test's folder; "" for none
};

class DiscoveryTest : public testkit::HomeTest {
 protected:
  void TearDown() override { core::_set_supervisor_platform_for_tests(""); }
};

TEST_F(DiscoveryTest, OneTablePerPlatform) {
  const std::string pf = "pf/Google/Chrome/Application/chrome.exe";
  const std::string pf86 = "pf86/Google/Chrome/Application/chrome.exe";
  const std::string local = "local/Google/Chrome/Application/chrome.exe";
  const std::string mac_user = "home/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
  const std::map<std::string, std::string> win = {
      {"ProgramFiles", "$T/pf"}, {"ProgramFiles(x86)", "$T/pf86"}, {"LOCALAPPDATA", "$T/local"}};
  auto win_without = [&](const std::string& key) {
    auto e = win;
    e.erase(key);
    return e;
  };
  const std::vector<DiscoveryCase> cases = {
      {"windows: ProgramFiles before (x86)", "Windows", win, {pf, pf86, local}, {}, pf},
      {"windows: per-user install last", "Windows", win, {local}, {}, local},
      {"windows: a candidate that is a folder is skipped", "Windows", win, {pf86},
       {"pf/Google/Chrome/Application/chrome.exe"}, pf86},
      {"windows: no LOCALAPPDATA, then the search path", "Windows", win_without("LOCALAPPDATA"),
       {local, "bin/chrome.exe"}, {}, "bin/chrome.exe"},
      {"windows: nothing", "Windows", win, {}, {}, ""},
      {"macos: the home's Applications", "Darwin", {}, {mac_user, "bin/chrome"}, {}, mac_user},
      {"macos: no app, chrome on the path", "Darwin", {}, {"bin/chrome"}, {}, "bin/chrome"},
      {"linux: google-chrome first", "Linux", {}, {"bin/google-chrome-stable", "bin/google-chrome"},
       {}, "bin/google-chrome"},
      {"linux: the stable name", "Linux", {}, {"bin/google-chrome-stable", "bin/chrome"}, {},
       "bin/google-chrome-stable"},
      {"linux: chrome last", "Linux", {}, {"bin/chrome"}, {}, "bin/chrome"},
      {"linux: Chromium alone is none", "Linux", {},
       {"bin/chromium", "bin/chromium-browser", pf}, {}, ""},
      {"unsupported: as Linux", "Unsupported", {}, {"bin/google-chrome", mac_user}, {},
       "bin/google-chrome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir t;
    auto sub = [&](std::string v) {
      if (auto at = v.find("$T"); at != std::string::npos) v.replace(at, 2, t.path().string());
      return v;
    };
    std::vector<std::unique_ptr<testkit::ScopedEnv>> env;
    for (const char* key : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
      auto it = c.env.find(key);
      env.push_back(std::make_unique<testkit::ScopedEnv>(
          key, it == c.env.end() ? std::nullopt : std::optional<std::string>(sub(it->second))));
    }
    env.push_back(std::make_unique<testkit::ScopedEnv>("HOME", (t.path() / "home").string()));
    env.push_back(std::make_unique<testkit::ScopedEnv>("PATH", (t.path() / "bin").string()));
    fs::create_directories(t.path() / "bin");
    for (auto& f : c.files) write_exe(t.path() / f);
    for (auto& d : c.folders) fs::create_directories(t.path() / d);
    core::_set_supervisor_platform_for_tests(c.platform);
    auto found = _find_chrome_executable();
    if (c.expected.empty())
      EXPECT_EQ(found, std::nullopt);
    else
      EXPECT_EQ(found, (t.path() / c.expected).string());
  }
}

TEST_F(DiscoveryTest, CandidatesAreAFunctionOfPlatformEnvironmentAndHome) {
  EnvLookup none = [](const std::string&) { return std::nullopt; };
  EXPECT_EQ(_chrome_candidate_paths("Windows", none, "/h"),
            (std::vector<std::string>{
                "C:\\Program Files/Google/Chrome/Application/chrome.exe",
                "C:\\Program Files (x86)/Google/Chrome/Application/chrome.exe"}));
  EnvLookup empty_local = [](const std::string& k) -> std::optional<std::string> {
    return k == "LOCALAPPDATA" ? std::optional<std::string>("") : std::nullopt;
  };
  EXPECT_EQ(_chrome_candidate_paths("Windows", empty_local, "/h").size(), 2u);
  EXPECT_EQ(_chrome_candidate_paths("Darwin", none, "/h"),
            (std::vector<std::string>{
                "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                "/h/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"}));
  EXPECT_TRUE(_chrome_candidate_paths("Linux", none, "/h").empty());
  EXPECT_TRUE(_chrome_candidate_paths("Unsupported", none, "/h").empty());
}

// --- scan, count, kill ---

// A stand-in child; killed and reaped when the test ends.
struct Stub {
  pid_t pid = -1;
  Stub(const std::string& name, const std::vector<std::string>& args, bool ignore_term = false) {
    std::vector<std::string> argv = {kStubDir + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    if (ignore_term) argv.push_back("--ignore-sigterm");
    auto p = core::spawn_detached(argv);
    if (!p) throw std::runtime_error("could not start " + name);
    pid = *p;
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
};

std::string upper_backslashed(std::string s) {
  for (auto& ch : s) {
    if (ch == '/') ch = '\\';
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  return s;
}

class ScanTest : public testkit::HomeTest {
 protected:
  void SetUp() override {
    state = home() / ".zelvane";
    profile = (state / "browser-profile").string();
    fs::create_directories(profile);
  }
  void TearDown() override {
    core::_set_process_table_loader_for_tests({});
    core::_set_supervisor_platform_for_tests("");
  }
  std::vector<pid_t> listed(const std::string& p) {
    std::vector<pid_t> out;
    for (auto& proc : _chrome_procs_for_profile(p)) out.push_back(proc.pid());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path state;
  std::string profile;
};

TEST_F(ScanTest, MatchesTheProfileAsAWholeSegmentOnly) {
  const std::string udd = "--user-data-dir=";
  Stub plain("google-chrome", {"--type=browser", udd + profile});
  Stub sub("google-chrome", {"--type=renderer", udd + profile + "/Default"});
  Stub spaced("google-chrome", {udd + profile, "--no-first-run"});
  Stub shouting("google-chrome", {udd + upper_backslashed(profile)});
  Stub sibling("chromium", {udd + profile + "-2"});
  Stub not_chrome("helper", {udd + profile});
  Stub personal("google-chrome", {udd + (home() / ".config/google-chrome").string()});
  std::vector<pid_t> ours = {plain.pid, sub.pid, spaced.pid, shouting.pid};
  std::sort(ours.begin(), ours.end());

  for (const auto& given : {profile, profile + "/", profile + "//"}) {
    SCOPED_TRACE(given);
    EXPECT_EQ(_count_chrome_for_profile(given), 4);
    EXPECT_EQ(listed(given), ours);
  }
  // Worker 2's profile sees only its own Chromium.
  EXPECT_EQ(listed(profile + "-2"), std::vector<pid_t>{sibling.pid});

  std::string out = core::test::captured([&] { EXPECT_EQ(_kill_chrome_for_profile(profile), 4); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(testkit::wait_until([&] {
    return !plain.running() && !sub.running() && !spaced.running() && !shouting.running();
  }));
  EXPECT_TRUE(sibling.running());
  EXPECT_TRUE(not_chrome.running());
  EXPECT_TRUE(personal.running());
  EXPECT_EQ(_count_chrome_for_profile(profile), 0);
  EXPECT_EQ(_kill_chrome_for_profile(profile), 0);
}

TEST_F(ScanTest, AHomeBehindALinkMatchesByBothForms) {
  auto real = home() / "real-home";
  fs::create_directories(real / "browser-profile");
  auto linked = home() / "linked-home";
  fs::create_directory_symlink(real, linked);
  const std::string given = (linked / "browser-profile").string();
  Stub by_link("google-chrome", {"--user-data-dir=" + given});
  Stub by_target("google-chrome", {"--user-data-dir=" + (real / "browser-profile").string()});
  EXPECT_EQ(_profile_match_forms(given).size(), 2u);
  EXPECT_EQ(_count_chrome_for_profile(given), 2);
}

TEST_F(ScanTest, FiveProcessesCountFive) {
  std::vector<std::unique_ptr<Stub>> chrome;
  for (const char* type : {"browser", "renderer", "renderer", "gpu-process", "utility"})
    chrome.push_back(std::make_unique<Stub>(
        "google-chrome", std::vector<std::string>{"--type=" + std::string(type),
                                                  "--user-data-dir=" + profile}));
  EXPECT_EQ(_count_chrome_for_profile(profile), 5);
  EXPECT_EQ(_chrome_procs_for_profile(profile).size(), 5u);
  EXPECT_EQ(_kill_chrome_for_profile(profile), 5);
}

TEST_F(ScanTest, GracefulAsksAndDoesNotFollowUp) {
  Stub polite("google-chrome", {"--user-data-dir=" + profile});
  Stub stubborn("google-chrome", {"--user-data-dir=" + profile}, true);
  EXPECT_EQ(_kill_chrome_for_profile(profile, true), 2);
  EXPECT_TRUE(testkit::wait_until([&] { return !polite.running(); }));
  EXPECT_TRUE(stubborn.running());
}

TEST_F(ScanTest, WindowsAsksThroughTaskkillWithoutForce) {
  Stub a("google-chrome", {"--user-data-dir=" + profile});
  Stub b("google-chrome", {"--user-data-dir=" + profile});
  std::vector<std::vector<std::string>> runs;
  supervisor::ScopedCommandRunner runner(
      [&](const std::vector<std::string>& argv, std::chrono::milliseconds) {
        runs.push_back(argv);
        core::ProcResult r;
        r.started = true;
        r.exit_code = 0;
        return r;
      });
  EXPECT_EQ(detail::kill_chrome_for_profile_on("Windows", profile, true), 2);
  auto id = [](const Stub& s) { return std::to_string(s.pid); };
  std::vector<std::vector<std::string>> one_each = {{"taskkill", "/PID", id(a), "/T"},
                                                   {"taskkill", "/PID", id(b), "/T"}};
  std::sort(runs.begin(), runs.end());
  std::sort(one_each.begin(), one_each.end());
  EXPECT_EQ(runs, one_each);

  runs.clear();
  auto procs = _chrome_procs_for_profile(profile);
  ASSERT_EQ(procs.size(), 2u);
  detail::graceful_signal_all_on("Windows", procs);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"taskkill", "/PID", std::to_string(procs[0].pid()),
                                               "/PID", std::to_string(procs[1].pid()), "/T"}));
  EXPECT_TRUE(a.running());
  EXPECT_TRUE(b.running());
}

TEST_F(ScanTest, SignalAllSkipsTheGone) {
  auto gone = std::make_unique<Stub>("google-chrome",
                                     std::vector<std::string>{"--user-data-dir=" + profile});
  Stub live("google-chrome", {"--user-data-dir=" + profile});
  auto procs = _chrome_procs_for_profile(profile);
  ASSERT_EQ(procs.size(), 2u);
  gone.reset();
  _graceful_signal_all(procs);
  EXPECT_TRUE(testkit::wait_until([&] { return !live.running(); }));
}

TEST_F(ScanTest, NoFacilityIsNothingRunning) {
  Stub chrome("google-chrome", {"--user-data-dir=" + profile});
  core::_set_process_table_loader_for_tests([]() -> std::shared_ptr<const core::ProcessTable> {
    throw core::ProcessTableUnavailable("none");
  });
  std::string out = core::test::captured([&] {
    EXPECT_EQ(_kill_chrome_for_profile(profile), 0);
    EXPECT_EQ(_count_chrome_for_profile(profile), 0);
    EXPECT_TRUE(_chrome_procs_for_profile(profile).empty());
  });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(chrome.running());
}

// --- the close of a plain Chrome ---

class PlainCloseTest : public ScanTest {};

TEST_F(PlainCloseTest, ASilentPipeGetsTheRequestTheWaitAndTheSweep) {
  testkit::StepClock clock;
  std::string why;
  auto chrome = _start_plain_chrome(
      {kStubDir + "/google-chrome", "--user-data-dir=" + profile, "--ignore-sigterm"}, &why);
  ASSERT_TRUE(chrome) << why;
  const pid_t pid = chrome->child->pid();
  // Ready once it ignores SIGTERM, so the request reaches a stand-in that outlives it.
  ASSERT_TRUE(testkit::wait_until([&] {
    auto status = core::read_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) return false;
    auto at = status->find("SigIgn:");
    return at != std::string::npos &&
           ((std::strtoull(status->c_str() + at + 7, nullptr, 16) >> (SIGTERM - 1)) & 1);
  }));
  testkit::run_on_loop(_close_chrome_gracefully(&*chrome, profile));
  // 16 exit tests half a second apart after the protocol close found no answer, the sweep,
  // then the pause.
  const auto& sleeps = clock.sleeps();
  ASSERT_GE(sleeps.size(), 17u);
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 500ms), 16);
  EXPECT_EQ(sleeps.back(), 1500ms);
  EXPECT_TRUE(testkit::wait_until([&] { return !core::ProcessTable().pid_exists(pid); }));
}

TEST_F(PlainCloseTest, AChromeThatEndsOnTheRequestIsNotWaitedFor) {
  testkit::ScaledClock clock(10);
  std::string why;
  auto chrome = _start_plain_chrome({kStubDir + "/google-chrome", "--user-data-dir=" + profile}, &why);
  ASSERT_TRUE(chrome) << why;
  const pid_t pid = chrome->child->pid();
  ASSERT_TRUE(testkit::wait_until([&] {
    for (auto& info : core::ProcessTable().processes())
      if (info.pid == pid && info.name == "google-chrome") return true;
    return false;
  }));
  auto before = std::chrono::steady_clock::now();
  testkit::run_on_loop(_close_chrome_gracefully(&*chrome, profile));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  const auto& sleeps = clock.sleeps();
  EXPECT_LE(std::count(sleeps.begin(), sleeps.end(), 500ms), 2);
  EXPECT_EQ(sleeps.back(), 1500ms);
}

TEST_F(PlainCloseTest, WindowsAsksTheProcessTreeWithoutForceWhenThePipeIsSilent) {
  testkit::StepClock clock;
  std::vector<std::vector<std::string>> runs;
  supervisor::ScopedCommandRunner runner(
      [&](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
        runs.push_back(argv);
        EXPECT_EQ(timeout, 15s);
        core::ProcResult r;
        r.started = true;
        r.exit_code = 0;
        return r;
      });
  std::string why;
  auto chrome = _start_plain_chrome({kStubDir + "/google-chrome", "--user-data-dir=" + profile}, &why);
  ASSERT_TRUE(chrome) << why;
  const pid_t pid = chrome->child->pid();
  testkit::run_on_loop(detail::close_chrome_gracefully_on("Windows", &*chrome, profile));
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{
                      {"taskkill", "/PID", std::to_string(pid), "/T"}}));
  // The stand-in took no notice of the scripted command: the whole wait, then the sweep.
  EXPECT_EQ(std::count(clock.sleeps().begin(), clock.sleeps().end(), 500ms), 16);
  EXPECT_TRUE(testkit::wait_until([&] { return !core::ProcessTable().pid_exists(pid); }));
}

TEST_F(PlainCloseTest, NoHandleSweepsAtOnce) {
  testkit::StepClock clock;
  Stub left_over("google-chrome", {"--user-data-dir=" + profile}, true);
  testkit::run_on_loop(_close_chrome_gracefully(nullptr, profile));
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::steady_clock::duration>{1500ms});
  EXPECT_TRUE(testkit::wait_until([&] { return !left_over.running(); }));
}

TEST_F(PlainCloseTest, MacosAsksTheProfileAndWaitsSixSeconds) {
  testkit::StepClock clock;
  Stub polite("google-chrome", {"--user-data-dir=" + profile});
  testkit::run_on_loop(detail::close_chrome_gracefully_on("Darwin", nullptr, profile));
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::steady_clock::duration>{6s, 1500ms}));
  EXPECT_FALSE(polite.running());
}

// --- the neat close (the watch that closes a run's browser is tested with a real session) ---

class NeatCloseTest : public ScanTest {};

TEST_F(NeatCloseTest, NothingToCloseIsAllZeros) {
  const std::string zeros = core::dumps(Record{{"procs", 0}, {"elapsed_sec", 0.0}, {"hard_killed", 0}});
  Stub sibling("chromium", {"--user-data-dir=" + profile + "-2"});
  EXPECT_EQ(core::dumps(testkit::run_on_loop(_close_profile_browser_neatly(profile))), zeros);
  Stub ours("google-chrome", {"--user-data-dir=" + profile});
  core::_set_process_table_loader_for_tests([]() -> std::shared_ptr<const core::ProcessTable> {
    throw core::ProcessTableUnavailable("none");
  });
  EXPECT_EQ(core::dumps(testkit::run_on_loop(_close_profile_browser_neatly(profile))), zeros);
  EXPECT_TRUE(ours.running());
  EXPECT_TRUE(sibling.running());
}

TEST_F(NeatCloseTest, WhatOutlivesBothWaitsIsKilled) {
  Stub stubborn("google-chrome", {"--type=browser", "--user-data-dir=" + profile}, true);
  Stub polite("google-chrome", {"--type=renderer", "--user-data-dir=" + profile});
  NeatCloseTimes times{300ms, 300ms};
  auto rec = testkit::run_on_loop(_close_profile_browser_neatly(profile, times));
  EXPECT_EQ(rec["procs"], 2);
  EXPECT_EQ(rec["hard_killed"], 1);
  EXPECT_GE(rec["elapsed_sec"].get<double>(), 0.6);
  EXPECT_TRUE(testkit::wait_until([&] { return !stubborn.running() && !polite.running(); }));
}

}  // namespace
}  // namespace zv::cli
