// The plain-Chrome sign-in typed into through a pty, with a stand-in for Chrome (a still process
// named google-chrome on the child's PATH that never answers its control pipe).
#include "cli/login_seed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "cli/chrome_profile.hpp"
#include "cli/chrome_ready.hpp"
#include "core/proc.hpp"
#include "core/process_table.hpp"
#include "core/text.hpp"
#include "tests/cdp/harness.hpp"
#include "testkit/terminal.hpp"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class SeedTest : public testkit::HomeTest {
 protected:
  void SetUp() override {
    profile = (home() / ".zelvane" / "browser-profile").string();
    bin = home() / "bin";
    fs::create_directories(bin);
  }
  void install_stub() {
    fs::copy_file(std::string(ZV_TEST_CLI_STUB_DIR) + "/google-chrome", bin / "google-chrome");
  }
  std::unique_ptr<test::ChildTerminal> start(std::vector<std::string> extra = {},
                                             const std::string& urls = "") {
    std::vector<std::string> argv = {ZV_TEST_SEED_CHILD, profile};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<test::ChildTerminal>(
        argv, true, false,
        std::vector<std::pair<std::string, std::string>>{
            {"PATH", bin.string()}, {"ZV_TEST_PLATFORM", "Linux"}, {"ZV_TEST_SEED_URLS", urls}});
  }
  // The command line of the one Chrome on the profile.
  std::vector<std::string> chrome_cmdline() {
    for (auto& p : _chrome_procs_for_profile(profile)) {
      for (auto& info : core::ProcessTable().processes())
        if (info.pid == p.pid()) return info.cmdline;
    }
    return {};
  }
  std::string profile;
  fs::path bin;
};

TEST_F(SeedTest, NoChromePrintsTheTwoLinesAndStartsNothing) {
  auto child = start();
  ASSERT_EQ(child->wait_exit(), 0);
  EXPECT_EQ(child->lines_from(0),
            (std::vector<std::string>{
                "  Google Chrome not found \u2014 cannot open a real browser to sign in.",
                "       " + _chrome_install_hint(), "RESULT false"}));
}

TEST_F(SeedTest, AChromeOnTheProfileIsLeftAloneAndNothingStarts) {
  install_stub();
  auto holder = core::spawn_detached({(bin / "google-chrome").string(), "--user-data-dir=" + profile});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(testkit::wait_until([&] { return _count_chrome_for_profile(profile) == 1; }));
  auto child = start();
  ASSERT_EQ(child->wait_exit(), 0);
  auto lines = child->lines_from(0);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("ERROR the profile " + profile + " is open in another Chrome"));
  EXPECT_EQ(_count_chrome_for_profile(profile), 1);
  EXPECT_TRUE(core::Process(*holder).is_running());
  ::kill(*holder, SIGKILL);
  int status = 0;
  ::waitpid(*holder, &status, 0);
}

TEST_F(SeedTest, EnterEndOfInputAndCtrlCEachCloseChrome) {
  install_stub();
  const std::string urls = "https://chatgpt.com/ https://claude.ai/";
  const std::string prompt = "  >  Press Enter when you are signed in and done  ";
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::function<void(test::ChildTerminal&)> act;
    std::string opening;
    std::vector<std::string> after_prompt;
  };
  const std::string opening = "  Opening your real Chrome \u2014 profile 1. Sign in normally.";
  const std::string reopening =
      "  Reopening your real Chrome \u2014 fix the flagged platforms (sign in / switch to Pro).";
  const std::vector<Case> cases = {
      {"enter", {}, [](test::ChildTerminal& t) { t.type(""); }, opening, {"RESULT true"}},
      {"end of input", {"reopen"}, [](test::ChildTerminal& t) { t.end_input(); }, reopening,
       {"", "STATUS eof"}},
      {"ctrl+c", {}, [](test::ChildTerminal& t) { t.interrupt(); }, opening,
       {"", "STATUS interrupted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = start(c.extra, urls);
    ASSERT_TRUE(child->wait_for("Press Enter when you are signed in and done  "))
        << child->output();
    EXPECT_EQ(chrome_cmdline(),
              (std::vector<std::string>{(bin / "google-chrome").string(),
                                        "--user-data-dir=" + profile, "--no-first-run",
                                        "--no-default-browser-check", "--remote-debugging-pipe",
                                        "--disable-blink-features=AutomationControlled",
                                        "https://chatgpt.com/", "https://claude.ai/"}));
    c.act(*child);
    ASSERT_EQ(child->wait_exit(30s), 0) << child->output();
    auto lines = child->lines_from(0);
    // The log line, then the screen.
    ASSERT_GE(lines.size(), 9u) << child->output();
    EXPECT_THAT(lines[0], HasSubstr("[INFO] [login] seed plain-Chrome profile_dir=" + profile +
                                    " home=" + home().string() + " invocation=" +
                                    (bin / "google-chrome").string() + " --user-data-dir="));
    std::vector<std::string> screen(lines.begin() + 1, lines.end());
    std::vector<std::string> expected = {
        c.opening,
        "",
        "  In the Chrome window that just opened:",
        "    1. Sign in to each platform (ChatGPT, Gemini, Claude, NotebookLM).",
        "    2. Complete any \"verify you are human\" check yourself.",
        "    3. Use your Pro / paid account where you have one.",
        "",
    };
    // The prompt and what follows it share the prompt's line.
    expected.push_back(prompt + (c.after_prompt.size() > 1 ? "" : c.after_prompt[0]));
    if (c.after_prompt.size() > 1) expected.push_back(c.after_prompt[1]);
    EXPECT_EQ(screen, expected);
    EXPECT_EQ(_count_chrome_for_profile(profile), 0);
  }
}

TEST_F(SeedTest, ALongLaunchErrorIsCutTo120Characters) {
  // An executable that cannot run, deep in a folder with a long name of two-byte letters.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "\u00fc";
  bin = home() / deep;
  fs::create_directories(bin);
  {
    std::ofstream(bin / "google-chrome") << "\x7f" "ELF not really";
  }
  fs::permissions(bin / "google-chrome", fs::perms::owner_all);
  auto child = start();
  ASSERT_EQ(child->wait_exit(), 0);
  const std::string error =
      "could not start " + (bin / "google-chrome").string() + ": Exec format error";
  auto lines = child->lines_from(0);
  ASSERT_EQ(lines.size(), 5u) << child->output();
  EXPECT_THAT(lines[2], HasSubstr("[WARN] login: failed to launch plain Chrome: " + error));
  EXPECT_EQ(lines[3], "  Could not launch Chrome: " + core::cut_chars(error, 120));
  EXPECT_EQ(core::char_count(lines[3]), 2 + 25 + 120u);
  EXPECT_EQ(lines[4], "RESULT false");
}

}  // namespace
}  // namespace zv::cli
