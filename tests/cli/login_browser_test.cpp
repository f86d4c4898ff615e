// The sign-in's two looks at a profile with real Chromium, headful under the browser tests' Xvfb
// display, on temporary profiles in the test's home: the read-only probe of its sessions, and
// the plain Chrome the user signs in with (typed into through a pty), whose cookies the
// automated browser finds afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>

#include "browser/session_harness.hpp"
#include "cli/chrome_profile.hpp"
#include "cli/login_probe.hpp"
#include "control/signin.hpp"
#include "core/console.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "testkit/own_display.hpp"
#include "testkit/terminal.hpp"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An empty result means there is no display; SetUp stops the test on it before any browser starts.
std::string display() { return zv::testkit::own_display(); }

// The expiry is in whole seconds, one hour ahead: a clock of 1700000000500 ms gives 1700000000 +
// 3600 = 1700003600. A cookie with an expiry is written to the profile, so it outlives the session
// that planted it; without one it would end with that browser.
Record cookie(const std::string& domain, const std::string& name) {
  const double expires = static_cast<double>(core::epoch_now_ms() / 1000 + 3600);
  return Record{{"name", name},       {"value", "signed-in"}, {"domain", domain},
                {"path", "/"},        {"expires", expires},   {"secure", true}};
}

// Shared ground for the probe and sign-in tests: one temporary profile, fixture pages in place of
// the services, and a record of what those pages reported. Tests plant cookies or sign in first,
// let the browser go, and only then look at the profile again, since a profile open in another
// Chrome can't be probed.
class LoginBrowserTest : public testkit::BrowserSessionTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display().empty()) << "the row has no display of its own";
    display_.emplace("DISPLAY", display());
    // The pages the plain Chrome opens: each sets its service's session cookie (a name of the
    // cookie rules, with an expiry) and reports what the page sees of automation.
    server.handle("/zv-signin", [](const testkit::FixtureRequest& req) {
      static const std::map<std::string, std::string> names = {
          {"chatgpt.com", "__Secure-next-auth.session-token"},
          {"claude.ai", "sessionKey"},
          {"gemini.google.com", "SID"},
          {"notebooklm.google.com", "__Secure-3PSID"}};
      testkit::FixtureResponse r;
      // A host outside the table still gets the page and reports, but no cookie.
      auto it = names.find(req.host);
      if (it != names.end())
        r.headers["Set-Cookie"] = it->second + "=signed-in; Max-Age=3600; Path=/; Secure";
      // The cookie travels in the headers of the same response as this script, so a report from a
      // host means its cookie has already reached the browser. The plain Chrome test relies on
      // that order.
      r.body = "<!doctype html><title>sign in</title><script>"
               "fetch('/zv-signin-report?webdriver=' + navigator.webdriver);</script>";
      return r;
    });
    server.handle("/zv-signin-report", [this](const testkit::FixtureRequest& req) {
      std::lock_guard lock(mu_);
      auto it = req.query.find("webdriver");
      // Keyed by host, so a reloaded page overwrites its entry and the map's size counts distinct
      // hosts. A report without the parameter is stored as "?", which can't pass for "false".
      reports_[req.host] = it == req.query.end() ? "?" : it->second;
      return testkit::FixtureResponse{200, "text/plain", "ok", {}};
    });
    // A fatal assertion inside a helper only returns from that helper; the wrapper makes SetUp
    // stop too.
    ASSERT_NO_FATAL_FAILURE(prepare());
    profile = (home() / "profile").string();
  }
  void TearDown() override {
    close_session();
    // The flag is global to the process, so a test that failed while it was raised must not pass
    // it on to the next one.
    core::_BROWSER_SWEEP_QUIET = false;
  }
  // Signs the profile in to `cookies` with a headless session, closed again.
  void plant(std::vector<Record> cookies) {
    open_session();
    run(b->context->add_cookies(std::move(cookies)));
    // The close is awaited before the handle is dropped, so the profile is free when the probe
    // opens it.
    run(b->close());
    b.reset();
  }
  // Runs the probe to its end and checks what must hold after each outcome: the quiet flag is down
  // and no Chrome is left on the profile. A test that keeps its own Chrome on the profile has to
  // call the probe directly.
  std::string probe(SecurityCheck check, std::map<std::string, bool>& results) {
    auto p = _probe_profile_logins(profile, std::move(check), results);
    auto outcome = run(std::move(p));
    EXPECT_FALSE(core::_BROWSER_SWEEP_QUIET);
    EXPECT_EQ(_count_chrome_for_profile(profile), 0);
    return outcome;
  }
  // The probe's own WARN lines (a spinner frame may share their line).
  std::vector<std::string> warnings() const {
    std::vector<std::string> w;
    for (auto& l : lines())
      if (auto at = l.find("[WARN] login: "); at != std::string::npos) w.push_back(l.substr(at));
    return w;
  }
  std::map<std::string, std::string> reports() {
    // Returns a copy made under the lock, so callers can iterate while pages still report.
    std::lock_guard lock(mu_);
    return reports_;
  }

  std::optional<testkit::ScopedEnv> display_;
  std::string profile;
  std::mutex mu_;
  std::map<std::string, std::string> reports_;
};

using Results = std::map<std::string, bool>;

// The hosts of the sign-in services' home pages ("https://<host>/").
std::vector<std::string> service_hosts() {
  std::vector<std::string> hosts;
  for (const auto& service : core::_LOGIN_SERVICES) {
    std::string url(service.home_page);
    url = url.substr(std::string("https://").size());
    hosts.push_back(url.substr(0, url.find('/')));
  }
  return hosts;
}

// Drops the outcome text to give the void coroutine the task takes. Profile and check are held by
// value in the coroutine's frame; results is only pointed to and must outlive the task.
asio::awaitable<void> probe_into(std::string profile, SecurityCheck check, Results* results) {
  co_await _probe_profile_logins(std::move(profile), std::move(check), *results);
}

TEST_F(LoginBrowserTest, ProbeReadsTheSessionCookiesAndKeepsOtherKeys) {
  plant({cookie(".chatgpt.com", "__Secure-next-auth.session-token"), cookie(".claude.ai", "sessionKey")});
  out.emplace(home() / "probe.log");
  // The stale true for gemini must turn false, while a key that belongs to no service stays as it
  // was.
  Results results = {{"gemini", true}, {"foreign", true}};
  EXPECT_EQ(probe(nullptr, results), "ok");
  EXPECT_EQ(results, (Results{{"chatgpt", true}, {"claude", true}, {"foreign", true},
                              {"gemini", false}, {"notebooklm", false}}));
  EXPECT_TRUE(warnings().empty());
  // Nothing navigated: no service was asked for a page.
  for (auto& r : server.requests())
    for (auto& host : service_hosts()) EXPECT_NE(r.rfind(host + " ", 0), 0u) << r;
}

TEST_F(LoginBrowserTest, ProbeHookRefusingOrFailing) {
  plant({cookie(".claude.ai", "sessionKey")});
  out.emplace(home() / "probe.log");
  bool saw_browser = false;
  SecurityCheck refuse = [&](std::shared_ptr<browser::Browser> br) -> asio::awaitable<bool> {
    saw_browser = br && br->context_set();
    // True from the hook means refuse: the probe ends with "refused" and writes no results.
    co_return true;
  };
  Results results;
  EXPECT_EQ(probe(refuse, results), "refused");
  EXPECT_TRUE(saw_browser);
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(warnings().empty());

  SecurityCheck fail = [](std::shared_ptr<browser::Browser>) -> asio::awaitable<bool> {
    throw std::runtime_error("no account list");
    // Never reached, but it makes the lambda a coroutine, so the exception is thrown inside the
    // awaited hook and not by the call that creates it.
    co_return false;
  };
  // A hook that throws doesn't count as a refusal: the cookies are still read, and the error shows
  // up only as a warning.
  EXPECT_EQ(probe(fail, results), "ok");
  EXPECT_EQ(results, (Results{{"chatgpt", false}, {"claude", true}, {"gemini", false},
                              {"notebooklm", false}}));
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "[WARN] login: security check errored (continuing): no account list"});
}

TEST_F(LoginBrowserTest, ProbeOfAHeldProfileStartsNothingAndTheHolderLives) {
  auto holder = core::spawn_detached(
      {std::string(ZV_TEST_CLI_STUB_DIR) + "/google-chrome", "--user-data-dir=" + profile});
  ASSERT_TRUE(holder);
  // The spawn can return before the holder is visible as a Chrome on this profile.
  ASSERT_TRUE(testkit::wait_until([&] { return _count_chrome_for_profile(profile) == 1; }));
  out.emplace(home() / "probe.log");
  Results results = {{"chatgpt", true}};
  auto p = _probe_profile_logins(profile, nullptr, results);
  EXPECT_EQ(run(std::move(p)), "probe_failed");
  EXPECT_FALSE(core::_BROWSER_SWEEP_QUIET);
  // A failed probe leaves earlier results alone; it doesn't reset them to false.
  EXPECT_EQ(results, (Results{{"chatgpt", true}}));
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "[WARN] login: cookie probe unavailable (the profile is open in "
                            "another Chrome) \u2014 sessions not checked"});
  EXPECT_EQ(_count_chrome_for_profile(profile), 1);
  EXPECT_TRUE(core::Process(*holder).is_running());
  ::kill(*holder, SIGKILL);
  int status = 0;
  ::waitpid(*holder, &status, 0);
}

TEST_F(LoginBrowserTest, ACancelledProbeLowersTheFlagAndClosesTheBrowser) {
  out.emplace(home() / "probe.log");
  bool in_hook = false;
  SecurityCheck wait_forever = [&](std::shared_ptr<browser::Browser>) -> asio::awaitable<bool> {
    in_hook = true;
    // Far longer than either wait below, so only the cancellation can end the hook in time.
    co_await core::sleep_for(std::chrono::hours(1));
    co_return false;
  };
  Results results;
  auto task = core::Task::start(probe_into(profile, wait_forever, &results));
  ASSERT_TRUE(testkit::pump_until([&] { return in_hook; }, 60s));
  EXPECT_TRUE(core::_BROWSER_SWEEP_QUIET);
  EXPECT_GT(_count_chrome_for_profile(profile), 0);
  task.cancel();
  ASSERT_TRUE(testkit::pump_until([&] { return task.done(); }, 30s));
  EXPECT_TRUE(task.cancelled());
  EXPECT_FALSE(core::_BROWSER_SWEEP_QUIET);
  // The browser's processes may take a moment to go after the task is done, hence the wait.
  EXPECT_TRUE(testkit::wait_until([&] { return _count_chrome_for_profile(profile) == 0; }));
  EXPECT_TRUE(results.empty());
}

TEST_F(LoginBrowserTest, PlainChromeSignInKeepsEveryCookieAndShowsNoAutomation) {
  // `google-chrome` on the child's PATH: Chromium with the fixture sites' switches.
  auto bin = home() / "bin";
  fs::create_directories(bin);
  {
    // The inner block closes the stream, so the script is fully written before anything runs it.
    std::ofstream script(bin / "google-chrome");
    // With exec the shell is replaced by Chromium and doesn't linger as its parent. Path and
    // switches stand in single quotes, so none may contain one.
    script << "#!/bin/sh\nexec '" << chromium << "'";
    for (auto& a : server.browser_args()) script << " '" << a << "'";
    // The sandbox cannot start as root (the automated launch adds the same switch).
    if (::geteuid() == 0) script << " --no-sandbox";
    // Passes on the arguments of whoever starts google-chrome, each kept whole, after the fixed
    // switches.
    script << " \"$@\"\n";
  }
  fs::permissions(bin / "google-chrome", fs::perms::owner_all);
  std::string urls;
  for (const auto& host : service_hosts()) urls += testkit::FixtureServer::url(host, "/zv-signin") + " ";

  // The test's bin directory comes first in PATH, so its google-chrome wins over an installed one.
  test::ChildTerminal child({ZV_TEST_SEED_CHILD, profile}, true, false,
                            {{"PATH", bin.string() + ":/usr/bin:/bin"},
                             {"ZV_TEST_PLATFORM", "Linux"},
                             {"ZV_TEST_SEED_URLS", urls},
                             {"DISPLAY", display()},
                             {"TMPDIR", (home() / "tmp").string()}});
  ASSERT_TRUE(child.wait_for("Press Enter when you are signed in and done  ", 0, 60s))
      << child.output();
  // Every page has set its cookie and reported; Enter right after the last one.
  ASSERT_TRUE(testkit::wait_until([&] { return reports().size() == 4; }, 60s)) << child.output();
  child.type("");
  ASSERT_EQ(child.wait_exit(60s), 0);
  EXPECT_THAT(child.output(), ::testing::HasSubstr("RESULT true"));
  EXPECT_EQ(_count_chrome_for_profile(profile), 0);
  // "true", "undefined" and "?" all fail here.
  for (auto& [host, webdriver] : reports()) EXPECT_EQ(webdriver, "false") << host;

  // Opened only after the plain Chrome has gone, so these cookies come from what it left in the
  // profile.
  open_session();
  auto cookies = run(b->context->cookies());
  for (const char* key : {"chatgpt", "claude", "gemini", "notebooklm"})
    EXPECT_TRUE(control::_auth_cookie_present_in(cookies, key)) << key;
  // A set folds a name that occurs under several domains, so a count of 1 means present at least
  // once.
  std::set<std::string> names;
  for (auto& c : cookies) names.insert(c["name"].get<std::string>());
  for (const char* name : {"__Secure-next-auth.session-token", "sessionKey", "SID", "__Secure-3PSID"})
    EXPECT_EQ(names.count(name), 1u) << name;
}

}  // namespace
}  // namespace zv::cli
