// The sign-in walk over the worker profiles and the `--login` command around it, in a child
// process typed into through a pipe, with the one-profile sign-in scripted (ZV_TEST_SIGNINS).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "cli/chrome_profile.hpp"
#include "core/epoch_clock.hpp"
#include "core/proc.hpp"

#include "cli/chrome_ready.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "testkit/terminal.hpp"
#include "testkit/testkit.hpp"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string profile_dir(const fs::path& home, int n) {
  return (home / ".zelvane" / (n == 1 ? "browser-profile" : "browser-profile-" + std::to_string(n))).string();
}

// The output as a terminal would leave it: every spinner frame ("  ⠋  label…   0s" and the
// blanks that wipe it) is dropped (the pipe keeps no carriage returns to show where they end).
std::string without_spinner(const std::string& out) {
  std::string r;
  size_t i = 0;
  while (i < out.size()) {
    bool frame = out.compare(i, 2, "  ") == 0 && i + 5 < out.size() &&
                 static_cast<unsigned char>(out[i + 2]) == 0xE2 &&
                 (static_cast<unsigned char>(out[i + 3]) & 0xFC) == 0xA0 && out.compare(i + 5, 2, "  ") == 0;
    if (!frame) {
      r += out[i++];
      continue;
    }
    size_t end = out.find("s ", out.find("\u2026   ", i));
    if (end == std::string::npos) {
      r += out.substr(i);
      break;
    }
    i = out.find_first_not_of(' ', end + 1);
    if (i == std::string::npos) i = out.size();
    // The blanks run into the indent of what comes next (a frame or a line; every line of
    // the command starts with two blanks).
    if (i < out.size() && out[i] != '\n') i -= 2;
  }
  return r;
}

class LoginFlowTest : public testkit::HomeTest {
 protected:
  std::unique_ptr<test::ChildTerminal> start(std::vector<std::string> args, const std::string& script) {
    std::vector<std::string> argv = {ZV_TEST_LOGIN_CHILD};
    argv.insert(argv.end(), args.begin(), args.end());
    fs::create_directories(home() / "program");
    return std::make_unique<test::ChildTerminal>(
        argv, false, false,
        std::vector<std::pair<std::string, std::string>>{
            {"ZV_TEST_SIGNINS", script},
            {"ZV_TEST_PROGRAM_DIR", (home() / "program").string()},
            {"PATH", (home() / "bin").string()}});
  }
  fs::path config() const { return home() / ".zelvane" / "research_config.json"; }
  long long worker_count() const {
    std::ifstream in(config());
    if (!in) return -1;
    Record cfg = Record::parse(in, nullptr, false);
    return cfg.is_object() && cfg.contains("workerCount") ? cfg["workerCount"].get<long long>() : -1;
  }
  static std::string prompt(int n) {
    return "  >  Add another browser profile (profile " + std::to_string(n) + ")? [y/N]: ";
  }
};

TEST_F(LoginFlowTest, TheWalkLabelsEachProfileAndPrintsRowsAndFailures) {
  auto child = start({"flow", "1,2,3"}, "rows error no_chrome");
  ASSERT_EQ(child->wait_exit(), 0);
  const std::string& out = child->output();
  const std::string error_text = "scripted failure " + std::string(130, 'x');
  EXPECT_THAT(out, HasSubstr("\n  3 browser profiles detected \u2014 walking through each so you can "
                             "check its sign-ins and solve any human-check.\n"));
  for (int n = 1; n <= 3; ++n) {
    EXPECT_THAT(out, HasSubstr("\n  Profile " + std::to_string(n) + "  " + profile_dir(home(), n) + "\n"));
    EXPECT_THAT(out, HasSubstr("SIGNIN " + fs::path(profile_dir(home(), n)).filename().string() +
                               " label=profile " + std::to_string(n) + " reopen=1 mode=skip\n"));
  }
  // The rows: the label column is as wide as "NotebookLM"; an empty detail ends the line.
  EXPECT_THAT(out, HasSubstr("\n        [ok]  ChatGPT     Pro \u2713\n"));
  EXPECT_THAT(out, HasSubstr("\n        [--]  Claude      not signed in\n"));
  EXPECT_THAT(out, HasSubstr("\n        [ok]  NotebookLM\n"));
  // A failing sign-in is one profile's "error", cut in the line and whole in the log.
  EXPECT_THAT(out, HasSubstr("[WARN] login: profile 2 failed: " + error_text + "\n"));
  EXPECT_THAT(out, HasSubstr("\n  Could not complete this profile: " + error_text.substr(0, 120) + "\n"));
  // Every profile is recorded, "error" and "no_chrome" included; the walk alone writes nothing.
  EXPECT_THAT(out, HasSubstr("RESULT {\"1\":{\"chatgpt\":true,\"claude\":true,\"gemini\":true,\"notebooklm\":true},"
                             "\"2\":{},\"3\":{\"chatgpt\":false,\"claude\":false,\"gemini\":false,\"notebooklm\":false}}\n"
                             "SEEDED 1\n"));
  EXPECT_FALSE(fs::exists(config()));
}

TEST_F(LoginFlowTest, OneProfileIsCalledProfileAndNoChromeAnywhereOffersNoAdd) {
  auto child = start({"flow", "1", "add"}, "no_chrome");
  ASSERT_EQ(child->wait_exit(), 0);
  const std::string& out = child->output();
  EXPECT_THAT(out, HasSubstr("\n  1 browser profile detected \u2014 walking"));
  EXPECT_THAT(out, HasSubstr("label=profile reopen=1"));
  EXPECT_THAT(out, Not(HasSubstr("Add another")));
  EXPECT_THAT(out, HasSubstr("SEEDED 0\n"));
  EXPECT_FALSE(fs::exists(config()));
}

TEST_F(LoginFlowTest, AddedProfilesRaiseTheCountOnlyWhenComplete) {
  // Walk 1 and 2, then profile 3 complete, profile 4 missing Gemini, profile 4 again complete.
  auto child = start({"flow", "1,2", "add"}, "ok:all ok:all ok:all ok:chatgpt+claude+notebooklm ok:all");
  ASSERT_TRUE(child->wait_for(prompt(3)));
  EXPECT_THAT(child->output(), HasSubstr("\n  Each browser profile = 1 concurrent run slot. Recommended: 2 total.\n"
                                         "  Past your slot count, fired runs go into the queue.\n\n"));
  EXPECT_EQ(worker_count(), 2);
  child->type(" YES ");
  ASSERT_TRUE(child->wait_for(prompt(4)));
  EXPECT_THAT(child->output(), HasSubstr("label=profile 3 reopen=0"));
  EXPECT_THAT(child->output(), HasSubstr("\n  \u2713  Profile 3 ready \u2014 concurrent capacity is now 3.\n"));
  EXPECT_EQ(worker_count(), 3);
  size_t mark = child->output().size();
  child->type("y");
  ASSERT_TRUE(child->wait_for(prompt(4), mark));
  EXPECT_THAT(child->output().substr(mark), HasSubstr("\n  \u26a0  Profile 4 incomplete \u2014 keeping workerCount=3.\n"));
  EXPECT_EQ(worker_count(), 3);
  child->type("y");
  ASSERT_TRUE(child->wait_for(prompt(5)));
  EXPECT_EQ(worker_count(), 4);
  child->type("ye");
  ASSERT_EQ(child->wait_exit(), 0);
  EXPECT_THAT(child->output(), HasSubstr("\"4\":{\"chatgpt\":true,\"claude\":true,\"gemini\":true,\"notebooklm\":true}}"));
  EXPECT_EQ(worker_count(), 4);
}

TEST_F(LoginFlowTest, EndOfInputAtTheOfferKeepsTheCount) {
  auto child = start({"flow", "1,2", "add"}, "ok:all");
  ASSERT_TRUE(child->wait_for(prompt(3)));
  child->end_input();
  ASSERT_EQ(child->wait_exit(), 0);
  EXPECT_THAT(child->output(),
              HasSubstr(prompt(3) + "\n[" ));
  EXPECT_THAT(child->output(),
              HasSubstr("[INFO] login add-loop: cancel at profile 3 prompt \u2014 keeping workerCount=2\n"));
  EXPECT_THAT(child->output(), HasSubstr("RESULT {\"1\":"));
  EXPECT_EQ(worker_count(), 2);
}

TEST_F(LoginFlowTest, EndOfInputInsideAnAddedProfileKeepsTheCountAndInTheWalkReachesTheCaller) {
  {
    auto child = start({"flow", "1", "add"}, "ok:all eof");
    ASSERT_TRUE(child->wait_for(prompt(2)));
    child->type("y");
    ASSERT_EQ(child->wait_exit(), 0);
    EXPECT_THAT(child->output(),
                HasSubstr("[INFO] login add-loop: cancel during profile 2 \u2014 keeping workerCount=1\n"));
    EXPECT_THAT(child->output(), HasSubstr("RESULT {\"1\":"));
    EXPECT_THAT(child->output(), Not(HasSubstr("\"2\":")));
  }
  auto child = start({"flow", "1,2", "add"}, "eof");
  ASSERT_EQ(child->wait_exit(), 0);
  EXPECT_THAT(child->output(), HasSubstr("STATUS eof\n"));
  EXPECT_THAT(child->output(), Not(HasSubstr("Profile 2  ")));
}

TEST_F(LoginFlowTest, AFailingSaveIsLoggedAndTheOfferStillMovesOn) {
  fs::create_directories(config());  // the configuration cannot be written
  auto child = start({"flow", "1", "add"}, "ok:all");
  ASSERT_TRUE(child->wait_for(prompt(2)));
  EXPECT_THAT(child->output(), HasSubstr("[WARN] save_worker_count(1) failed (continuing): "));
  child->type("y");
  ASSERT_TRUE(child->wait_for(prompt(3)));
  const std::string& out = child->output();
  size_t warn = out.find("[WARN] save_worker_count(2) failed (continuing): ");
  size_t ready = out.find("  \u2713  Profile 2 ready \u2014 concurrent capacity is now 2.");
  ASSERT_NE(warn, std::string::npos);
  ASSERT_NE(ready, std::string::npos);
  EXPECT_LT(warn, ready);
  child->type("");
  ASSERT_EQ(child->wait_exit(), 0);
}

// `--login` as the program's entry runs it.
class LoginCommandTest : public LoginFlowTest {
 protected:
  fs::path marker() const { return home() / ".zelvane" / "login_in_progress.json"; }
  // A serving stand-in under the launcher's name beside the program.
  pid_t start_backend() {
    auto launcher = home() / "program" / "zelvane";
    fs::create_directories(launcher.parent_path());
    fs::copy_file(ZV_TEST_FAKE_LAUNCHER, launcher);
    fs::permissions(launcher, fs::perms::owner_all);
    auto pid = core::spawn_detached({launcher.string(), "--serve", "--ignore-term"});
    EXPECT_TRUE(pid);
    spawned.emplace_back(*pid);
    return *pid;
  }
  // What the case started as orphans, while each still runs as itself.
  void TearDown() override {
    for (const auto& p : spawned) p.kill(SIGKILL);
  }
  std::vector<testkit::StartedProcess> spawned;
  static constexpr const char* kClosing =
      "\n  Next\n    \u203a zelvane --serve   # run the backend\n"
      "    \u203a zelvane --login   # re-run anytime a sign-in expires\n\n";
};

TEST_F(LoginCommandTest, WithoutABackendItAsksNothingAndSummarises) {
  struct Case {
    std::string script;
    bool add_prompt;
    std::vector<std::string> shown, not_shown;
  };
  const std::string done =
      "\n  \u2713  Done. Signed-in platforms are saved to the profile \u2014 runs will reuse them.\n";
  const std::vector<Case> cases = {
      {"ok:all", true, {done}, {"No session found for", "Could not open", "did not complete"}},
      {"ok:chatgpt",
       true,
       {done + "  \u26a0  No session found for: Claude, Gemini, NotebookLM\n"
               "       Re-run  zelvane --login  to sign in there (or sign in during the next run).\n"},
       {"Could not open"}},
      {"no_chrome",
       false,
       {"\n  \u26a0  Could not open Google Chrome.\n       " + _chrome_install_hint() + "\n"},
       {"Done.", "did not complete"}},
      {"refused",
       true,
       {"\n  \u26a0  Sign-in did not complete.\n"
        "       If Chrome kept looping the human-check, it is likely your network/IP\n"
        "       (VPN / datacenter). Try a residential, non-VPN connection and re-run.\n"},
       {"Done.", "Could not open"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = start({"login"}, c.script);
    if (c.add_prompt) {
      ASSERT_TRUE(child->wait_for(prompt(2)));
      child->type("n");
    }
    // Only a walk that ended with every platform signed in is a success.
    ASSERT_EQ(child->wait_exit(), c.script == "ok:all" ? 0 : 1);
    const std::string out = without_spinner(child->output());
    EXPECT_THAT(out, HasSubstr("\n  We open your real Chrome \u2014 sign in to each platform (+ solve any check).\n"
                               "  Your sign-ins are saved to the profile; runs pick them up directly.\n"));
    EXPECT_THAT(out, HasSubstr("label=profile reopen=1 mode=skip"));
    EXPECT_THAT(out, Not(HasSubstr("Continue anyway")));
    for (const auto& s : c.shown) EXPECT_THAT(out, HasSubstr(s));
    for (const auto& s : c.not_shown) EXPECT_THAT(out, Not(HasSubstr(s)));
    EXPECT_TRUE(out.size() > std::string(kClosing).size() &&
                out.compare(out.size() - std::string(kClosing).size(), std::string::npos, kClosing) == 0)
        << out;
    EXPECT_FALSE(fs::exists(marker()));
  }
}

TEST_F(LoginCommandTest, ABackendIsConfirmedFirstAndAnUnansweredOrDeclinedPromptEndsIt) {
  start_backend();
  for (const std::string answer : {"<eof>", "ye", ""}) {
    SCOPED_TRACE(answer);
    auto child = start({"login"}, "ok:all");
    const std::string ask = "  >  Continue anyway? [y/N]: ";
    ASSERT_TRUE(child->wait_for(ask));
    EXPECT_THAT(without_spinner(child->output()),
                HasSubstr("\n\n  \u26a0  A Zelvane backend is running.\n"
                          "       --login pauses any ongoing research at a checkpoint and closes its browser.\n"
                          "       Interrupted runs can be resumed from the app (Retry on the alert) after login.\n" + ask));
    if (answer == "<eof>") child->end_input();
    else child->type(answer);
    ASSERT_EQ(child->wait_exit(), 0);
    const std::string& out = child->output();
    const std::string tail = out.substr(out.find(ask) + ask.size());
    if (answer == "<eof>") EXPECT_EQ(tail, "\n");
    else EXPECT_EQ(tail, "  Aborted. Stop the backend, then re-run  zelvane --login.\n");
    EXPECT_THAT(out, Not(HasSubstr("SIGNIN")));
    EXPECT_FALSE(fs::exists(marker()));
  }
}

TEST_F(LoginCommandTest, AConfirmedLoginMarksItselfAndClosesTheRunsInFlight) {
  pid_t backend = start_backend();
  // Worker 1 runs "r1", whose title carries terminal controls; its profile has a Chrome.
  const std::string title = "Q\x1b[2Juarterly review of the regional supply chain!!!?\x07";
  auto queues = home() / "program" / "queues";
  fs::create_directories(queues / "r1");
  std::ofstream(queues / ".worker.1.lock")
      << core::dumps(Record{{"worker_id", 1}, {"pid", backend}, {"started_at", core::epoch_now_ms()}, {"run_id", "r1"}});
  std::ofstream(queues / "r1" / "meta.json") << core::dumps(Record{{"title", title}});
  const std::string profile = profile_dir(home(), 1);
  auto chrome = core::spawn_detached({std::string(ZV_TEST_CLI_STUB_DIR) + "/google-chrome", "--user-data-dir=" + profile});
  ASSERT_TRUE(chrome);
  spawned.emplace_back(*chrome);
  ASSERT_TRUE(testkit::wait_until([&] { return _count_chrome_for_profile(profile) == 1; }));

  auto child = start({"login"}, "ok:all");
  ASSERT_TRUE(child->wait_for("Continue anyway? [y/N]: "));
  child->type("  YES ");
  ASSERT_TRUE(child->wait_for(prompt(2), 0, std::chrono::seconds(60)));
  const std::string out = without_spinner(child->output());
  // The title is shown without its controls: "[2J" is plain text once the ESC is gone, so the
  // title is 52 characters, cut to 47 and "…".
  const std::string shown = core::cut_chars("Q[2Juarterly review of the regional supply chain!!!?", 47) + "\u2026";
  EXPECT_THAT(out, HasSubstr("[y/N]: \n  Found 1 ongoing run(s) \u2014 closing each at a checkpoint (resume from the app after login).\n"));
  EXPECT_THAT(out, HasSubstr("(resume from the app after login).\n  \u2713  Closing Run 1 \u2014 " + shown +
                             " \u2192 Browser closed ("));
  EXPECT_THAT(out, Not(HasSubstr("\x1b")));
  EXPECT_THAT(out, Not(HasSubstr("\x07")));
  EXPECT_EQ(_count_chrome_for_profile(profile), 0);
  // The marker names this command while the flow runs.
  std::ifstream in(marker());
  Record mark = Record::parse(in, nullptr, false);
  size_t at = out.find("PID ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(mark.value("pid", -1LL), std::stoll(out.substr(at + 4)));
  child->type("");
  ASSERT_EQ(child->wait_exit(), 0);
  EXPECT_THAT(child->output(), HasSubstr("Done."));
  EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
}  // namespace zv::cli
