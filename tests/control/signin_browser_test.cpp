// Sign-in evidence on real Chromium: the wall probe on the fixture sign-in pages and work
// pages, the work-tab preflight with a flickering and a lasting wall, the cookie-jar probe on
// planted cookies and on a failed read, and the phase-time trust check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cdp/harness.hpp"
#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/pending_decision.hpp"
#include "cloud/research_doc.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/signin.hpp"
#include "core/capture.hpp"
#include "core/settings.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "testkit/records.hpp"
#include "testkit/step_clock.hpp"

namespace zv::control {
namespace {

using core::test::captured;
using core::test::lines_with;
using core::test::log_tails;
using testkit::FixtureServer;

// Fixture for tests that drive a real browser tab against the fixture server. The control state,
// the event ring and the log tracks are shared beyond one test, so they are reset on the way in,
// and the state and tracks again on the way out. A test opens a page or swaps the cookie jar, runs
// one probe to its end, then compares the result with the log lines, the ring and the control
// state.
class SignInBrowserTest : public testkit::BrowserTest {
 protected:
  void SetUp() override {
    // The whole accounts.google.com host serves the sign-in page, so the /myaccount case in
    // WallProbeOnEachPage gets the same page as the sign-in addresses and differs from them by its
    // URL alone. The two claude.ai prefixes leave other paths there, such as /new, to the server's
    // other rules.
    server.serve_prefix("accounts.google.com", "/", "signin.html");
    server.serve_prefix("claude.ai", "/login", "signin.html");
    server.serve_prefix("claude.ai", "/signup", "signin.html");
    testkit::BrowserTest::SetUp();
    // With no database, run identity or emitter hooks carried over from an earlier test, events
    // are read back from the recent-event ring, which is emptied here as well.
    cloud::_firebase_db.store(nullptr);
    cloud::clear_run_identity();
    cloud::detail::clear_recent_events();
    cloud::set_emitter_hooks({});
    _controls.reset();
    core::init_tracks("run_20260101_120000");
  }
  void TearDown() override {
    // Undone in reverse: the tracks and controls go before the base fixture does, so that a stop
    // or a broken trust mark set by one test does not reach the next.
    core::clear_tracks();
    _controls.reset();
    testkit::BrowserTest::TearDown();
  }
  static std::vector<Record> ring() { return testkit::recent_events(); }
  // Returns once the DOM is parsed, without waiting for images or other late resources.
  void open(const std::string& url) { run(first_page()->goto_(url, "domcontentloaded")); }
  std::optional<std::string> wall() { return run(_page_shows_login_wall(first_page())); }
  // The whole jar is emptied first, so a case sees no cookie but its own. An empty list therefore
  // means an empty jar.
  void plant(std::vector<Record> cookies) {
    run(ctx->clear_cookies(std::nullopt));
    run(ctx->add_cookies(std::move(cookies)));
  }
};

// Leaves out "expires", which makes it a session cookie; a case that needs an expiry adds the
// field itself. The secure flag has to be set because browsers refuse a cookie whose name starts
// with "__Secure-" without it.
Record cookie(const std::string& domain, const std::string& name, const std::string& value = "v") {
  return Record{{"name", name}, {"value", value}, {"domain", domain}, {"path", "/"}, {"secure", true}};
}

// Takes one tab through sign-in addresses, near misses and the signed-out landing. The detail
// names the matched table fragment in lower case even where the address is in mixed case:
// /ServiceLogin?service=mail is reported as accounts.google.com/servicelogin.
TEST_F(SignInBrowserTest, WallProbeOnEachPage) {
  struct Case {
    std::string url;
    std::optional<std::string> detail;
  };
  // The same text is expected for all three landing selectors, so the detail does not tell which
  // of them matched.
  const std::string landing = "logged-out landing (Log in button visible)";
  const std::vector<Case> cases = {
      {"https://auth.openai.com/log-in.html", "login page (auth.openai.com)"},
      {"https://accounts.google.com/signin/v2/identifier", "login page (accounts.google.com/signin)"},
      {"https://accounts.google.com/ServiceLogin?service=mail", "login page (accounts.google.com/servicelogin)"},
      {"https://accounts.google.com/v3/signin/identifier", "login page (accounts.google.com/v3/signin)"},
      {"https://accounts.google.com/InteractiveLogin", "login page (accounts.google.com/interactivelogin)"},
      {"https://accounts.google.com/AccountChooser?continue=x", "login page (accounts.google.com/accountchooser)"},
      {"https://login.live.com/login.html", "login page (login.live.com)"},
      {"https://claude.ai/login", "login page (claude.ai/login)"},
      {"https://claude.ai/signup?returnTo=%2Fnew", "login page (claude.ai/signup)"},
      // Two fragments: the earlier in table order is named, the query string counts.
      {"https://claude.ai/login?next=https://accounts.google.com/signin", "login page (accounts.google.com/signin)"},
      // Another Google account page is no sign-in page.
      {"https://accounts.google.com/myaccount", std::nullopt},
      {"https://chatgpt.com/work.html", std::nullopt},
      {"https://session.test/throws.html", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    open(c.url);
    EXPECT_EQ(wall(), c.detail);
  }
  // After a URL match the page script is not run: the page counts its element queries.
  open("https://claude.ai/login");
  // The zero before the probe shows that loading the page makes no counted query, so the zero
  // after it speaks for the probe itself.
  EXPECT_EQ(run(first_page()->evaluate("window.__queries")), 0);
  EXPECT_EQ(wall(), "login page (claude.ai/login)");
  EXPECT_EQ(run(first_page()->evaluate("window.__queries")), 0);
  open("https://claude.ai/new");  // no fragment: the script runs and finds nothing
  EXPECT_EQ(wall(), std::nullopt);

  // The signed-out landing on the platforms' own hosts, by each of the script's selectors.
  for (const std::string site : {"chatgpt.com", "notebooklm.google.com"}) {
    // "app" is the control case: the address stays the same and only the face changes, so here the
    // page content decides and not the URL.
    for (const std::string face : {"login_button", "signup_button", "auth_link", "app"}) {
      SCOPED_TRACE(site + " " + face);
      // Set before the page is opened, so that the load that follows shows this face.
      server.set_state(site + "-work", Record{{"face", face}});
      open("https://" + site + "/work.html");
      EXPECT_EQ(wall(), face == "app" ? std::nullopt : std::optional<std::string>(landing));
    }
  }
  // A null page is accepted and gives no wall.
  EXPECT_EQ(run(_page_shows_login_wall(nullptr)), std::nullopt);
}

// A tab closed before the probe gives the same empty result as a page without a wall. An empty
// result is therefore no proof of a sign-in on its own.
TEST_F(SignInBrowserTest, WallProbeOnAClosedTabGivesNone) {
  auto page = run(ctx->new_page());
  run(page->goto_("https://chatgpt.com/work.html", "domcontentloaded"));
  run(page->close());
  EXPECT_EQ(run(_page_shows_login_wall(page)), std::nullopt);
}

// The preflight probes the tab, and if it sees a wall it sleeps 3 s and probes again; only a wall
// seen both times is returned. In the flickering case the login button is swapped for the app face
// during that sleep, so the second probe finds nothing and the trust in the cookie stays whole.
TEST_F(SignInBrowserTest, WorkTabPreflight) {
  struct Case {
    const char* what;
    std::string face;
    std::optional<std::string> swap_on_settle;  // the face shown once the 3 s settle is over
    std::optional<std::string> detail;
    // Empty when the first probe finds no wall, because there is then nothing to let settle.
    std::vector<double> sleeps;
    // Whether the agent must end up in cookie_trust_broken.
    bool broken;
  };
  const std::string landing = "logged-out landing (Log in button visible)";
  const std::vector<Case> cases = {
      {"no wall", "app", std::nullopt, std::nullopt, {}, false},
      {"flickering wall", "login_button", "app", std::nullopt, {3.0}, false},
      {"lasting wall", "signup_button", std::nullopt, landing, {3.0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each case, so that a trust mark left by one cannot answer the check of another.
    _controls.reset();
    server.set_state("chatgpt.com-work", Record{{"face", c.face}});
    open("https://chatgpt.com/work.html");
    // Stands in for real waiting and keeps a list of the sleeps asked for. The script that
    // on_sleep returns changes the tab between the two probes; an empty optional leaves the tab as
    // it is.
    testkit::StepClock clock;
    clock.page = first_page();
    const auto swap = c.swap_on_settle;
    clock.on_sleep = [swap](auto, auto) -> std::optional<std::string> {
      if (!swap) return std::nullopt;
      return "window.zvFace('" + *swap + "')";
    };
    std::optional<std::string> got;
    // The probe runs inside the capture, so that its log lines end up in the text checked below.
    const std::string out = captured([&] {
      got = run(_work_tab_signed_out(first_page(), "chatgpt", "ChatGPT"));
    });
    EXPECT_EQ(got, c.detail);
    EXPECT_EQ(clock.sleep_seconds(), c.sleeps);
    // The mark outlives the call. PhaseTimeGate shows its effect: with it set, even a live cookie
    // gives "unverified".
    EXPECT_EQ(_controls.cookie_trust_broken.count("chatgpt") > 0, c.broken);
    std::vector<std::string> lines;
    // Empty tails are dropped, after which the whole list is compared, so one unexpected log line
    // fails the case.
    for (auto& l : log_tails(out))
      if (!l.empty()) lines.push_back(l);
    if (c.broken) {
      EXPECT_EQ(lines, (std::vector<std::string>{"[WARN] [ChatGPT] work tab shows " + landing +
                                                 " — session is signed out (survived settle re-probe)"}));
    } else if (c.swap_on_settle) {
      EXPECT_EQ(lines, (std::vector<std::string>{"[DEBUG] [ChatGPT] login-wall read cleared on the "
                                                 "settle re-probe — treating as signed in"}));
    } else {
      EXPECT_TRUE(lines.empty()) << out;
    }
  }
}

// Sends the cookies through the browser's own jar and reads them back by way of the context, so
// the fields have the form the browser gives them. A cookie counts when its host is the platform's
// or lies under it, its name is the expected one or a numbered chunk of it, and its value is not
// empty.
TEST_F(SignInBrowserTest, CookieJarProbe) {
  const std::string token = "__Secure-next-auth.session-token";
  struct Case {
    const char* what;
    std::vector<Record> cookies;
    std::string agent;
    bool present;
  };
  // Not const, because the expired cookie and the Google names are appended below.
  std::vector<Case> cases = {
      {"leading dot", {cookie(".chatgpt.com", token)}, "chatgpt", true},
      {"subdomain", {cookie("auth.chatgpt.com", token)}, "chatgpt", true},
      {"look-alike host", {cookie("evilchatgpt.com", token)}, "chatgpt", false},
      {"chunked name", {cookie(".chatgpt.com", token + ".0"), cookie(".chatgpt.com", token + ".1")}, "chatgpt", true},
      {"empty value", {cookie(".chatgpt.com", token, "")}, "chatgpt", false},
      {"claude", {cookie(".claude.ai", "sessionKey")}, "claude", true},
      {"other platform's jar", {cookie(".claude.ai", "sessionKey")}, "chatgpt", false},
  };
  {
    Record expired = cookie(".chatgpt.com", token);
    expired["expires"] = 1000000.0;  // long past: the jar keeps no such cookie
    cases.push_back({"expired", {expired}, "chatgpt", false});
  }
  // Each name is tried on the apex host for one agent and on a subdomain for the other, which
  // covers both host forms without doubling the table.
  for (auto name : core::_SECURITY_GOOGLE_AUTH_COOKIE_NAMES) {
    cases.push_back({"google name", {cookie(".google.com", std::string(name))}, "gemini", true});
    cases.push_back({"google name", {cookie("accounts.google.com", std::string(name))}, "notebooklm", true});
  }
  for (const auto& c : cases) {
    // front() needs at least one cookie in each case, so a case with an empty list cannot join
    // this table as the trace stands.
    SCOPED_TRACE(std::string(c.what) + " " + c.cookies.front()["name"].get<std::string>());
    plant(c.cookies);
    EXPECT_EQ(run(_platform_auth_cookie_present(ctx, c.agent)), c.present);
  }
  // The session cookie as the real jar reports it: no expiry means -1.
  plant({cookie(".chatgpt.com", token)});
  auto jar = run(ctx->cookies());
  ASSERT_EQ(jar.size(), 1u);
  // The -1 has to be read as "no expiry". Compared with the clock like a timestamp it would lie in
  // the past, and a live session cookie would count as expired.
  EXPECT_EQ(jar[0]["expires"], -1);
}

// Runs the probe on a closed context and on a null one. The cookie is planted first, so that the
// false comes from the failed read and not from an empty jar.
TEST_F(SignInBrowserTest, FailedCookieReadIsAMissingCookie) {
  plant({cookie(".chatgpt.com", "__Secure-next-auth.session-token")});
  run(ctx->close());
  for (auto context : {ctx, std::shared_ptr<cdp::BrowserContext>()}) {
    // Starts as true, so that a probe that assigned nothing would fail the check.
    bool got = true;
    const std::string out = captured([&] { got = run(_platform_auth_cookie_present(context, "chatgpt")); });
    EXPECT_FALSE(got);
    auto lines = lines_with(out, "[gate]");
    ASSERT_EQ(lines.size(), 1u) << out;
    // Just the start and the end of the line are pinned. The error text between the parentheses is
    // left open, since a closed context and a null one need not fail with the same words.
    EXPECT_EQ(lines[0].rfind("[DEBUG] [gate] cookie probe failed (", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(") — falling back to full verify"), std::string::npos);
  }
  // A key without a rule reads nothing, so a dead context logs nothing.
  const std::string out = captured([&] { EXPECT_FALSE(run(_platform_auth_cookie_present(ctx, "youtube"))); });
  EXPECT_TRUE(lines_with(out, "[gate]").empty());
}

// Walks the gate's checks in their order: verification already done, stop, skipped agent, broken
// trust, then the cookie. The first that applies decides. In "stop before skip" both flags are set
// and the result is "stop"; in the first case the same two flags are set but the result is "ok",
// because skip_init_verify is false.
TEST_F(SignInBrowserTest, PhaseTimeGate) {
  struct Case {
    const char* what;
    bool skip_init_verify;
    bool stop;
    bool skipped;
    bool broken;
    // The planted cookie is ChatGPT's in each case, so the youtube case has a full jar and still
    // no rule to match it.
    bool cookie;
    std::string agent;
    std::string result;
    std::optional<std::string> status;  // the progress event, when one is emitted
    // The one expected log line, empty in just those cases that have no status.
    std::string log;
  };
  const std::vector<Case> cases = {
      {"verification ran, even with a stop", false, true, true, false, true, "chatgpt", "ok", std::nullopt, ""},
      {"stop before skip", true, true, true, false, true, "chatgpt", "stop", std::nullopt, ""},
      {"skipped earlier", true, false, true, false, true, "chatgpt", "skipped", std::nullopt, ""},
      {"live cookie", true, false, false, false, true, "chatgpt", "ok", "verified",
       "[INFO] Phase 1: ChatGPT session cookie present — trusting sign-in (no verify tab)"},
      {"broken trust, live cookie", true, false, false, true, true, "chatgpt", "ok", "unverified",
       "[INFO] Phase 1: ChatGPT sign-in unconfirmed (no session cookie) — the work-tab preflight will confirm"},
      {"no cookie", true, false, false, false, false, "chatgpt", "ok", "unverified",
       "[INFO] Phase 1: ChatGPT sign-in unconfirmed (no session cookie) — the work-tab preflight will confirm"},
      {"no cookie rule", true, false, false, false, true, "youtube", "ok", "unverified",
       "[INFO] Phase 1: Youtube sign-in unconfirmed (no session cookie) — the work-tab preflight will confirm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    _controls.reset();
    _controls.skip_init_verify = c.skip_init_verify;
    if (c.stop) _controls.request_stop();
    if (c.skipped) _controls.skipped_agents.add(c.agent);
    if (c.broken) _controls.cookie_trust_broken.insert(c.agent);
    plant(c.cookie ? std::vector<Record>{cookie(".chatgpt.com", "__Secure-next-auth.session-token")}
                   : std::vector<Record>{});
    // The ring still holds the events of earlier cases, so the check is on how far it grew.
    const size_t before = ring().size();
    std::string result;
    const std::string out = captured([&] { result = run(_phase_verify_gate(1, c.agent, ctx, std::any())); });
    EXPECT_EQ(result, c.result);
    const auto events = ring();
    ASSERT_EQ(events.size() - before, c.status ? 1u : 0u);
    std::vector<std::string> lines;
    for (auto& l : log_tails(out))
      if (!l.empty()) lines.push_back(l);
    // The early exits are silent: they return a result with no event and no log line.
    if (!c.status) {
      EXPECT_TRUE(lines.empty()) << out;
      continue;
    }
    EXPECT_EQ(lines, std::vector<std::string>{c.log});
    const Record& ev = events.back();
    EXPECT_EQ(ev["type"], "agent_progress");
    EXPECT_EQ(ev["phase"], 1);
    EXPECT_EQ(ev["agent"], c.agent);
    const std::string label = c.agent == "chatgpt" ? "ChatGPT" : "Youtube";
    const std::string progress = *c.status == "verified"
                                     ? label + ": sign-in trusted ✓"
                                     : label + ": sign-in unconfirmed — will confirm on the work page";
    // Compared as serialised text, so the order of the two keys counts and a third key would fail.
    EXPECT_EQ(ev["data"].dump(), Record({{"status", *c.status}, {"progress", progress}}).dump());
    EXPECT_EQ(_controls.cookie_trust_broken.count(c.agent) > 0, c.broken);  // the gate writes nothing
  }
  // A broken key is never read: with a dead jar there is no probe line.
  _controls.reset();
  _controls.skip_init_verify = true;
  _controls.cookie_trust_broken.insert("chatgpt");
  // A probe on a null context logs a "[gate]" line, as FailedCookieReadIsAMissingCookie shows. Its
  // absence here proves that the trust mark is looked at before the jar.
  const std::string out = captured([&] { run(_phase_verify_gate(1, "chatgpt", nullptr, std::any(42))); });
  EXPECT_EQ(out.find("[gate]"), std::string::npos);
}

}  // namespace
}  // namespace zv::control
