// One profile's sign-in in a child typed into through a pty, with real Chromium headful under
// the browser tests' Xvfb display: the user's Chrome is Chromium behind a `google-chrome`
// wrapper on the child's PATH, the automated browser the session tests' Chromium, the services'
// home pages fixture pages on their hosts, and the Anthropic peer the vision model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "browser/session_harness.hpp"
#include "cli/chrome_profile.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/proc.hpp"
#include "core/process_table.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "testkit/own_display.hpp"
#include "testkit/terminal.hpp"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace peer = zv::peers::anthropic;

const char* const kSeedPrompt = "Press Enter when you are signed in and done  ";
const std::string kAll = "ChatGPT, Gemini, Claude, NotebookLM";

std::string display() { return zv::testkit::own_display(); }

// The session cookie each service's page sets once "signed in".
struct Session {
  std::string host, set_cookie, domain, name;
};
const std::map<std::string, Session> kSessions = {
    {"chatgpt", {"chatgpt.com", "__Secure-next-auth.session-token=s; Path=/; Secure; Max-Age=3600",
                 ".chatgpt.com", "__Secure-next-auth.session-token"}},
    {"gemini", {"gemini.google.com", "SID=s; Domain=google.com; Path=/; Secure; Max-Age=3600", ".google.com", "SID"}},
    {"claude", {"claude.ai", "sessionKey=s; Path=/; Secure; Max-Age=3600", ".claude.ai", "sessionKey"}},
    {"notebooklm", {"notebooklm.google.com", "__Secure-3PSID=s; Domain=google.com; Path=/; Secure; Max-Age=3600",
                    ".google.com", "__Secure-3PSID"}},
};

// Whether `parts` occur in `out` in this order (log lines, the browsers' own messages and
// spinner frames may come between them).
::testing::AssertionResult in_order(const std::string& out, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& p : parts) {
    size_t found = out.find(p, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing after byte " << at << ": " << p << "\nin:\n" << out;
    at = found + p.size();
  }
  return ::testing::AssertionSuccess();
}

class LoginOneTest : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display().empty()) << "the row has no display of its own";
    display_.emplace("DISPLAY", display());
    outside::models::init_models();
    // A home page shows the app; "signed" also sets the service's session cookie, "signin"
    // sends the tab to the service's sign-in page.
    server.handle("/", [this](const testkit::FixtureRequest& req) {
      testkit::FixtureResponse r;
      std::string face = "app";
      std::string key;
      for (auto& [k, s] : kSessions)
        if (s.host == req.host) key = k;
      {
        std::lock_guard lock(mu_);
        if (faces_.count(key)) face = faces_[key];
        ++home_visits_;
      }
      if (face == "signin") {
        r.status = 302;
        r.headers["Location"] = key == "chatgpt" ? "https://auth.openai.com/log-in"
                                : key == "claude"  ? "https://claude.ai/login"
                                                   : "https://accounts.google.com/signin/v2/identifier";
        return r;
      }
      if (face == "signed" && !key.empty()) r.headers["Set-Cookie"] = kSessions.at(key).set_cookie;
      r.body = "<!doctype html><title>App</title><main><p>How can I help you today?</p></main>";
      return r;
    });
    auto sign_in_page = [](const testkit::FixtureRequest&) {
      return testkit::FixtureResponse{200, "text/html", "<!doctype html><title>Sign in</title>", {}};
    };
    server.handle("/login", sign_in_page);
    server.handle("/log-in", sign_in_page);
    server.handle("/signin/v2/identifier", sign_in_page);
    ASSERT_NO_FATAL_FAILURE(prepare());
    profile = (home() / "profile").string();
    // The user's Chrome: Chromium with the fixture sites' switches.
    bin = home() / "bin";
    fs::create_directories(bin);
    {
      std::ofstream script(bin / "google-chrome");
      script << "#!/bin/sh\nexec '" << chromium << "'";
      for (auto& a : server.browser_args()) script << " '" << a << "'";
      if (::geteuid() == 0) script << " --no-sandbox";  // as the automated launch does
      script << " \"$@\"\n";
    }
    fs::permissions(bin / "google-chrome", fs::perms::owner_all);
  }
  void TearDown() override { close_session(); }

  void faces(std::map<std::string, std::string> f) {
    std::lock_guard lock(mu_);
    faces_ = std::move(f);
  }
  int home_visits() {
    std::lock_guard lock(mu_);
    return home_visits_;
  }
  // Signs the profile in to `keys` with a headless session, closed again.
  void plant(const std::vector<std::string>& keys) {
    open_session();
    std::vector<Record> jar;
    const double expires = static_cast<double>(core::epoch_now_ms() / 1000 + 3600);
    for (auto& k : keys)
      jar.push_back(Record{{"name", kSessions.at(k).name}, {"value", "s"}, {"domain", kSessions.at(k).domain},
                           {"path", "/"}, {"expires", expires}, {"secure", true}});
    run(b->context->add_cookies(std::move(jar)));
    run(b->close());
    b.reset();
    out.reset();
  }
  // `mode` "login": `--login` through the program's entry, typed into through a pipe (a pty
  // would turn the colours on).
  std::unique_ptr<test::ChildTerminal> start(const std::string& mode, bool gate,
                                             std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::string args;
    for (auto& a : server.browser_args()) args += a + "\n";
    std::vector<std::pair<std::string, std::string>> env = {
        {"PATH", bin.string() + ":/usr/bin:/bin"}, {"DISPLAY", display()},
        {"TMPDIR", (home() / "tmp").string()},     {"ZV_TEST_PLATFORM", "Linux"},
        {"ZV_TEST_CHROMIUM", chromium},            {"ZV_TEST_CHROMIUM_ARGS", args}};
    env.insert(env.end(), extra.begin(), extra.end());
    if (mode == "login") {
      env.emplace_back("ZV_TEST_PROGRAM_DIR", (home() / "program").string());
      return std::make_unique<test::ChildTerminal>(std::vector<std::string>{ZV_TEST_LOGIN_CHILD, "login"},
                                                   false, false, env);
    }
    return std::make_unique<test::ChildTerminal>(
        std::vector<std::string>{ZV_TEST_LOGIN_CHILD, "one", mode, gate ? "gate" : "nogate", profile}, true,
        false, env);
  }
  std::vector<std::pair<std::string, std::string>> with_model() {
    return {{"ZV_TEST_ANTHROPIC_URL", peer.url()}, {"ZV_TEST_ANTHROPIC_KEY", testkit::kPeerKey},
            {"ZV_TEST_WAIT_DIVISOR", "4"}};
  }
  // Waits for the user's Chrome to have loaded the four pages, then presses Enter.
  void sign_in(test::ChildTerminal& child, size_t from, int visits_before) {
    ASSERT_TRUE(child.wait_for(kSeedPrompt, from, 90s)) << child.output();
    ASSERT_TRUE(testkit::wait_until([&] { return home_visits() >= visits_before + 4; }, 60s));
    child.type("");
  }

  std::optional<testkit::ScopedEnv> display_;
  std::string profile;
  fs::path bin;
  std::mutex mu_;
  std::map<std::string, std::string> faces_;
  int home_visits_ = 0;
};

TEST_F(LoginOneTest, TheGateAsksFromWhatTheProfileHolds) {
  const std::string looks = "  >  Looks signed in \u2014 re-open anyway (usually to check / do Human "
                            "Verifications, if any)? [y/N]: ";
  const std::string open = "  >  Open Chrome to sign in? [Y/n]: ";
  struct Case {
    std::vector<std::string> planted;
    std::string held_line, question, answer;
    bool opens;
  };
  const std::vector<Case> cases = {
      {{"chatgpt", "gemini", "claude", "notebooklm"}, "  \u2713  Signed in: " + kAll + "\n", looks, "", false},
      {{"chatgpt", "gemini", "notebooklm"},
       "  \u2713  Signed in: ChatGPT, Gemini, NotebookLM\n  No session: Claude\n", open, "maybe", false},
      {{"chatgpt", "gemini", "claude", "notebooklm"}, "  \u2713  Signed in: " + kAll + "\n", looks, " YES ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    fs::remove_all(profile);
    plant(c.planted);
    faces({{"chatgpt", "signed"}, {"gemini", "signed"}, {"claude", "signed"}, {"notebooklm", "signed"}});
    const int visits = home_visits();
    auto child = start("skip", true);
    ASSERT_TRUE(child->wait_for(c.question, 0, 90s)) << child->output();
    EXPECT_THAT(child->output(), HasSubstr("\n" + c.held_line + c.question));
    child->type(c.answer);
    if (c.opens) {
      ASSERT_NO_FATAL_FAILURE(sign_in(*child, 0, visits));
    }
    ASSERT_EQ(child->wait_exit(120s), 0) << child->output();
    const std::string& out = child->output();
    if (c.opens) {
      EXPECT_THAT(out, HasSubstr("\n  Sessions found: " + kAll +
                                 " \u2014 trusting your sign-in (no automated verification).\nSTATUS ok\n"));
    } else {
      // The pty does not echo: the answer leaves no line break behind the question.
      EXPECT_THAT(out, HasSubstr(c.question + "  Left as-is \u2014 your sign-in is untouched.\nSTATUS ok\n"));
      EXPECT_EQ(home_visits(), visits);  // the user's Chrome never opened
    }
    EXPECT_EQ(_count_chrome_for_profile(profile), 0);
  }
}

TEST_F(LoginOneTest, AProfileTheProbeCannotReadIsNotCheckedAndGetsNoEntries) {
  // The automated browser cannot start: both probes fail; the user's Chrome still opens.
  faces({{"chatgpt", "signed"}, {"gemini", "signed"}, {"claude", "signed"}, {"notebooklm", "signed"}});
  auto child = start("skip", true, {{"ZV_TEST_CHROMIUM", (home() / "no-such-browser").string()}});
  ASSERT_NO_FATAL_FAILURE(sign_in(*child, 0, home_visits()));
  ASSERT_EQ(child->wait_exit(120s), 0) << child->output();
  const std::string& out = child->output();
  EXPECT_THAT(out, Not(HasSubstr("[y/N]")));
  EXPECT_THAT(out, Not(HasSubstr("[Y/n]")));
  EXPECT_THAT(out, HasSubstr(") \u2014 sessions not checked"));
  EXPECT_THAT(out, HasSubstr("\n  Not checked: " + kAll +
                             " \u2014 the profile could not be read; runs recheck at phase time.\nSTATUS ok\n"
                             "RESULTS {}\n"));
  EXPECT_THAT(out, Not(HasSubstr("Sessions found")));
}

TEST_F(LoginOneTest, VerifyFlagsMissingAndFreeAndRetryReopensWithoutAskingAgain) {
  faces({{"chatgpt", "signed"}, {"gemini", "signin"}, {"claude", "signed"}, {"notebooklm", "signed"}});
  for (auto r : {peer::text("YES"), peer::text("PRO"), peer::text("YES"), peer::text("FREE"), peer::text("YES")})
    peer.push(r);
  auto child = start("ask", false, with_model());
  ASSERT_NO_FATAL_FAILURE(sign_in(*child, 0, home_visits()));
  const std::string skip_q = "  >  Skip the verification step? [Y/n]: ";
  ASSERT_TRUE(child->wait_for(skip_q, 0, 30s)) << child->output();
  EXPECT_TRUE(in_order(child->output(),
                       {"\n\n  Optional: verify each sign-in with the automated browser (opens every\n"
                        "  platform once). On a fresh profile this can trip bot checks \u2014 skipping\n"
                        "  is recommended; runs recheck logins at phase time anyway.\n" + skip_q}));
  child->type("N");
  const std::string choose = "  >  Choose ";
  ASSERT_TRUE(child->wait_for(choose, 0, 120s)) << child->output();
  EXPECT_TRUE(in_order(child->output(),
                       {"Checking each sign-in\u2026\n", "ROW ChatGPT|1|Pro \u2713\n", "ROW Gemini|0|not signed in\n",
                        "ROW Claude|1|Free tier \u2014 Phase 1/2 quality will be degraded\n", "ROW NotebookLM|1|\n",
                        "\n\n  Not signed in: Gemini\n"
                        "  On Free tier (Phase 1/2 quality degraded): Claude\n"
                        "  [r] reopen Chrome to fix   \u00b7   [Enter] continue as-is (keep Free / skip missing)\n" +
                            choose}));
  EXPECT_EQ(_count_chrome_for_profile(profile), 0);  // the automated browser is closed
  // The second pass: Gemini signed in now; Claude's plan stays free and is kept.
  faces({{"chatgpt", "signed"}, {"gemini", "signed"}, {"claude", "signed"}, {"notebooklm", "signed"}});
  for (auto r : {peer::text("YES"), peer::text("PRO"), peer::text("YES"), peer::text("PRO"), peer::text("YES"),
                 peer::text("PRO"), peer::text("YES")})
    peer.push(r);
  const size_t mark = child->output().size();
  child->type("Retry");
  ASSERT_NO_FATAL_FAILURE(sign_in(*child, mark, home_visits()));
  ASSERT_EQ(child->wait_exit(120s), 0) << child->output();
  const std::string second = child->output().substr(mark);
  EXPECT_THAT(second, Not(HasSubstr("Skip the verification step")));
  EXPECT_THAT(second, HasSubstr("ROW Gemini|1|Pro \u2713\n"));
  EXPECT_THAT(second, Not(HasSubstr("Choose")));
  EXPECT_THAT(second, HasSubstr("STATUS ok\nRESULTS {\"chatgpt\":true,\"claude\":true,\"gemini\":true,\"notebooklm\":true}\n"));
}

TEST_F(LoginOneTest, CtrlCAtTheChoiceReachesTheCallerWithTheBrowserClosed) {
  faces({{"chatgpt", "signin"}, {"gemini", "signin"}, {"claude", "signin"}, {"notebooklm", "signin"}});
  auto child = start("verify", false, with_model());
  ASSERT_NO_FATAL_FAILURE(sign_in(*child, 0, home_visits()));
  ASSERT_TRUE(child->wait_for("  >  Choose ", 0, 120s)) << child->output();
  EXPECT_THAT(child->output(), HasSubstr("\n  Not signed in: " + kAll + "\n"));
  EXPECT_EQ(peer.request_count(), 0u);  // sign-in addresses decide without the model
  child->interrupt();
  ASSERT_EQ(child->wait_exit(60s), 0) << child->output();
  EXPECT_THAT(child->output(), HasSubstr("STATUS interrupted\n"));
  // The browser was told to close; on a loaded machine its helper processes take a moment more
  // to go than its main process, so the row waits for the profile to hold none.
  EXPECT_TRUE(testkit::wait_until([&] { return _count_chrome_for_profile(profile) == 0; }))
      << _count_chrome_for_profile(profile) << " Chrome processes still hold the profile";
}

TEST_F(LoginOneTest, AProfileAnotherChromeHoldsIsAnErrorAndItsHolderLives) {
  auto holder = core::spawn_detached({std::string(ZV_TEST_CLI_STUB_DIR) + "/google-chrome", "--user-data-dir=" + profile});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(testkit::wait_until([&] { return _count_chrome_for_profile(profile) == 1; }));
  const int visits = home_visits();
  auto child = start("verify", false, with_model());
  ASSERT_EQ(child->wait_exit(60s), 0) << child->output();
  EXPECT_THAT(child->output(), HasSubstr("STATUS error the profile " + profile + " is open in another Chrome"));
  EXPECT_TRUE(core::Process(*holder).is_running());
  EXPECT_EQ(home_visits(), visits);
  EXPECT_EQ(peer.request_count(), 0u);
  ::kill(*holder, SIGKILL);
  int status = 0;
  ::waitpid(*holder, &status, 0);
}

TEST_F(LoginOneTest, LoginOnAFreshHomeTrustsTheSessionsTheUserSignedIn) {
  faces({{"chatgpt", "signed"}, {"gemini", "signed"}, {"claude", "signed"}, {"notebooklm", "signed"}});
  profile = (home() / ".zelvane" / "browser-profile").string();
  auto child = start("login", false);
  const std::string open = "  >  Open Chrome to sign in? [Y/n]: ";
  ASSERT_TRUE(child->wait_for(open, 0, 90s)) << child->output();
  EXPECT_THAT(child->output(), HasSubstr("\n  No session: " + kAll + "\n" + open));
  child->type("");
  ASSERT_NO_FATAL_FAILURE(sign_in(*child, 0, home_visits()));
  const std::string add = "  >  Add another browser profile (profile 2)? [y/N]: ";
  ASSERT_TRUE(child->wait_for(add, 0, 90s)) << child->output();
  child->type("n");
  ASSERT_EQ(child->wait_exit(60s), 0) << child->output();
  EXPECT_TRUE(in_order(child->output(),
                       {"\n  Sessions found: " + kAll + " \u2014 trusting your sign-in (no automated verification).\n",
                        add,
                        "  \u2713  Done. Signed-in platforms are saved to the profile \u2014 runs will reuse them.\n\n"
                        "  Next\n"}));
  EXPECT_THAT(child->output(), Not(HasSubstr("No session found for")));
  EXPECT_EQ(_count_chrome_for_profile(profile), 0);
}

}  // namespace
}  // namespace zv::cli
