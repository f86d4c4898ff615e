// Sign-in markers and session expiry on the fixture sites.
#include "browser/login_check.hpp"
#include "signin_fixture.hpp"

namespace zv::browser::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks the two sign-in functions on fixture pages served under real host names: verify_login
// answers yes or no, while check_auth throws SessionExpiredError when the session is gone. The
// table tests pick the page's state with face(), then load it with open(), in that order, because
// the state belongs to the fixture site and not to the page object. outcome() wraps the call so
// that its value, its error and the lines it logged can be compared together. Page state set by
// one row stays in force until another row changes it.
class LoginCheck : public SessionPageTest {};

// An address on a sign-in host outranks a marker, a marker outranks a password field, and only a
// page with neither kind of signal reaches the ambiguous case. There the default is yes with a
// warning: "wall_below" on chatgpt.com gives true and one WARN line. The platform matches in
// either letter case, and the log line repeats it as the caller spelled it.
TEST_F(LoginCheck, SignalsDecideInOrder) {
  struct Case {
    std::string platform;  // as the caller passes it
    std::string site;      // fixture state of the page's face
    std::string face;
    std::string host, path;
    // Matters for a page that shows no signal either way: a "loading" page gives false and an INFO
    // line when strict, and true with a WARN line when not.
    bool strict;
    bool want;
    std::string line;  // the one line logged, or none
  } cases[] = {
      {"chatgpt", "chatgpt", "app", "chatgpt.com", "/session.html", false, true, ""},
      // Markers come before the password field of the negative signals.
      {"chatgpt", "chatgpt", "app_form", "chatgpt.com", "/session.html", false, true, ""},
      {"chatgpt", "chatgpt", "wall", "chatgpt.com", "/session.html", false, false, ""},
      {"chatgpt", "chatgpt", "wall_caps", "chatgpt.com", "/session.html", false, false, ""},
      {"chatgpt", "chatgpt", "form", "chatgpt.com", "/session.html", false, false, ""},
      // Below the window, or longer than 40 characters: not a sign-in control.
      {"chatgpt", "chatgpt", "wall_below", "chatgpt.com", "/session.html", false, true,
       "[WARN] [verify_login] chatgpt: ambiguous (no markers + no negative signals) — assuming "
       "logged in"},
      {"chatgpt", "chatgpt", "wall_long", "chatgpt.com", "/session.html", false, true,
       "[WARN] [verify_login] chatgpt: ambiguous (no markers + no negative signals) — assuming "
       "logged in"},
      {"ChatGPT", "chatgpt", "loading", "chatgpt.com", "/session.html", true, false,
       "[INFO] [verify_login:strict] ChatGPT: no login markers yet — waiting"},
      {"Gemini", "gemini", "app", "gemini.google.com", "/session.html", false, true, ""},
      {"Gemini", "gemini", "loading", "gemini.google.com", "/session.html", false, true,
       "[WARN] [verify_login] Gemini: ambiguous (no markers + no negative signals) — assuming "
       "logged in"},
      {"gemini", "gemini", "wall", "gemini.google.com", "/session.html", false, false, ""},
      {"claude", "claude", "app", "claude.ai", "/session.html", false, true, ""},
      {"claude", "claude", "wall", "claude.ai", "/session.html", false, false, ""},
      {"notebooklm", "notebooklm", "app", "notebooklm.google.com", "/session.html", false, true,
       ""},
      {"notebooklm", "notebooklm", "wall", "notebooklm.google.com", "/session.html", false, false,
       ""},
      // A sign-in host says no even where a marker shows.
      {"chatgpt", "chatgpt", "app", "auth.openai.com", "/log-in.html", false, false, ""},
      {"gemini", "gemini", "app", "accounts.google.com", "/signin.html?continue=x", false, false,
       ""},
      {"chatgpt", "chatgpt", "app", "login.live.com", "/login.html", false, false, ""},
      {"claude", "claude", "app", "claude.ai", "/login", false, false, ""},
  };
  for (const auto& c : cases) {
    face(c.site, c.face);
    auto page = open(c.host, c.path);
    // Only strict is set per row, so the verdict concerns the page that open() has just loaded.
    VerifyLoginOptions opts;
    opts.strict = c.strict;
    auto o = outcome(verify_login(page, c.platform, opts));
    const std::string what = c.platform + " " + c.face + " " + c.host + c.path;
    // The value is dereferenced on the next line, so an error has to end the test here; the
    // remaining rows then do not run.
    ASSERT_FALSE(o.error) << what << ": " << error_text(o.error);
    EXPECT_EQ(*o.value, c.want) << what;
    // An empty line demands silence. Otherwise ElementsAre demands exactly one line, so an extra
    // message fails the row as much as a wrong one.
    if (c.line.empty())
      EXPECT_TRUE(o.lines.empty()) << what << ": " << ::testing::PrintToString(o.lines);
    else
      EXPECT_THAT(o.lines, ElementsAre(c.line)) << what;
  }
}

// Starts from a first page that has not been sent to the site, so the final address proves that
// the call navigated by itself.
TEST_F(LoginCheck, NavigatesToTheStartPageFirstWhenAsked) {
  face("gemini", "app");
  auto page = first_page();
  VerifyLoginOptions opts;
  opts.ensure_nav = true;
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(verify_login(page, "Gemini", opts)));
  // The lower bound covers navigation and waiting together: a call that answers in under 1.5 s
  // fails even with the right verdict.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_EQ(page->url(), "https://gemini.google.com/app");

  // An unknown platform is false at once, and the page stays where it is.
  auto before = server.requests().size();
  EXPECT_FALSE(run(verify_login(page, "poe", opts)));
  // The address check alone would miss a reload of the same start page; an unchanged request count
  // rules that out as well.
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_EQ(page->url(), "https://gemini.google.com/app");
}

// check_auth looks at the address first by patterns that depend on the platform, so "/login"
// expires a claude page and leaves a gemini page valid. On an address that passes, a login form
// still expires the session, while the "text_only" face does not.
TEST_F(LoginCheck, SessionExpiryByAddressAndByLoginForm) {
  const std::string long_tail(120, 'q');
  struct Case {
    std::string platform;
    std::string host, path;
    std::string face;     // chatgpt page face when the page is the session page
    std::string message;  // empty: check_auth passes
  } cases[] = {
      // The redirect's query and fragment (a login hint, a state token) stay out of the message.
      {"ChatGPT", "chatgpt.com", "/c/expired", "",
       "ChatGPT session expired — page redirected to https://auth.openai.com/log-in.html"},
      {"chatgpt", "chatgpt.com", "/login?next=/c/1", "",
       "chatgpt session expired — page redirected to https://chatgpt.com/login"},
      {"chatgpt", "chat.openai.com", "/auth/login.html", "",
       "chatgpt session expired — page redirected to https://chat.openai.com/auth/login.html"},
      {"chatgpt", "chatgpt.com", "/login/" + long_tail, "",
       "chatgpt session expired — page redirected to " +
           ("https://chatgpt.com/login/" + long_tail).substr(0, 80)},
      {"gemini", "accounts.google.com", "/signin.html", "",
       "gemini session expired — page redirected to https://accounts.google.com/signin.html"},
      {"notebooklm", "accounts.google.com", "/signin.html", "",
       "notebooklm session expired — page redirected to https://accounts.google.com/signin.html"},
      {"claude", "claude.ai", "/login", "",
       "claude session expired — page redirected to https://claude.ai/login"},
      {"claude", "claude.ai", "/auth/callback", "",
       "claude session expired — page redirected to https://claude.ai/auth/callback"},
      // Keys without patterns of their own get "/login", "/signin" and "/auth".
      {"Poe", "cdp.test", "/signin", "",
       "Poe session expired — page redirected to https://cdp.test/signin"},
      // Gemini's patterns hold no "/login".
      {"gemini", "gemini.google.com", "/login", "", ""},
      {"chatgpt", "chatgpt.com", "/c/6780aa01", "", ""},
      {"chatgpt", "chatgpt.com", "/session.html", "form",
       "chatgpt session expired — login form detected"},
      {"chatgpt", "chatgpt.com", "/session.html", "text_only", ""},
      {"chatgpt", "chatgpt.com", "/session.html", "app", ""},
  };
  for (const auto& c : cases) {
    // Rows without a face open paths other than the session page, so the state left by an earlier
    // row does not matter to them.
    if (!c.face.empty()) face("chatgpt", c.face);
    auto page = open(c.host, c.path);
    auto o = outcome(check_auth(page, c.platform));
    const std::string what = c.platform + " " + c.host + c.path + " " + c.face;
    // Both verdicts are silent; a warning is expected only when the page cannot be read, as in
    // UnreadablePageFailsOpen.
    EXPECT_TRUE(o.lines.empty()) << what;
    if (c.message.empty()) {
      ASSERT_FALSE(o.error) << what << ": " << error_text(o.error);
      EXPECT_TRUE(*o.value) << what;
      continue;
    }
    // Rethrowing a null exception pointer is undefined behaviour, so a missing error must stop the
    // test before the next line.
    ASSERT_TRUE(o.error) << what;
    EXPECT_THROW(std::rethrow_exception(o.error), SessionExpiredError) << what;
    EXPECT_EQ(error_text(o.error), c.message) << what;
  }
}

TEST_F(LoginCheck, UnreadablePageFailsOpen) {
  auto page = open("chatgpt.com", "/c/6780aa01");
  // Closing the tab first makes the page unreadable for check_auth, though its address was an
  // ordinary conversation.
  run(page->close());
  auto o = outcome(check_auth(page, "chatgpt"));
  ASSERT_FALSE(o.error) << error_text(o.error);
  // A failed read counts as a valid session: the caller gets true and a warning, not an exception.
  EXPECT_TRUE(*o.value);
  // Guards the index into the list below. Only the start of the line is compared there, since the
  // rest is the failure's own text.
  ASSERT_EQ(o.lines.size(), 1u);
  EXPECT_TRUE(o.lines[0].starts_with("[WARN] [auth-check] chatgpt: ")) << o.lines[0];
}

}  // namespace
}  // namespace zv::browser::test
