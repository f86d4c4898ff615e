// The wall and session probes on the wall fixture in real headless Chromium, as tables: every
// finding and their order, the editor rule, the Claude-only phrase, the length bound of an
// "access denied" page, the sign-in form; then the probes on pages they cannot read, and the
// closing of a skipped agent's tab.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "browser/browser.hpp"
#include "tests/cdp/harness.hpp"
#include "control/runtime.hpp"
#include "core/capture.hpp"
#include "phases/hv/autoskip.hpp"
#include "phases/hv/detect.hpp"

namespace zv::phases {
namespace {

using core::test::captured;
using core::test::lines_with;

const std::string kWall = "https://claude.ai/wall.html";

// Loads the wall page once per test and then swaps what it shows by script, so the rows of a table
// share one page and need no reload. The probes are called directly, with no clock or controls
// involved.
class HvDetectTest : public testkit::BrowserTest {
 protected:
  void SetUp() override {
    testkit::BrowserTest::SetUp();
    run(first_page()->goto_(kWall, "load"));
  }
  // Shows `state` (the fixture's face and options) on the open page.
  void show(const Record& state) {
    // Passes the state twice: its face as the first argument and the whole record as the options,
    // such as the text, the editor's content or the padding. The face may be one name or a list of
    // names shown together.
    run(first_page()->evaluate("(s) => window.zvWall(s.face, s)", state));
  }
  // Counts the rendered text, as innerText leaves out what is not displayed.
  size_t text_length() {
    return run(first_page()->evaluate("() => document.body.innerText.length")).get<size_t>();
  }
};

// Rows with several faces settle the order: the expected kind is the finding that wins. Cloudflare
// goes before reCAPTCHA, reCAPTCHA before hCaptcha, a captcha before the phrases, and the phrases
// before "access denied", whichever face is listed first.
TEST_F(HvDetectTest, FindingsInTheirOrder) {
  struct Case {
    std::string name, platform;
    Record state;
    std::string kind;  // empty: no wall
  };
  // The kind of a phrase wall carries the agent's label. The loop passes the label "Claude" on
  // every row, so the chatgpt and gemini rows expect this same text.
  const std::string hv = "Claude human verification";
  const std::vector<Case> cases = {
      {"the chat", "claude", {{"face", "app"}}, ""},
      {"challenge widget", "chatgpt", {{"face", "turnstile"}}, "Cloudflare"},
      {"interstitial words", "gemini", {{"face", "cf_text"}}, "Cloudflare"},
      {"'just a moment' alone", "claude", {{"face", "text"}, {"text", "Just a moment, loading your chats"}}, ""},
      {"checking your browser", "chatgpt", {{"face", "checking"}}, "Cloudflare"},
      {"connection check", "chatgpt", {{"face", "connection"}}, "Cloudflare"},
      {"security verification on Claude", "claude", {{"face", "security"}}, "Cloudflare"},
      {"security verification elsewhere", "chatgpt", {{"face", "security"}}, ""},
      {"security verification beside a composer", "claude", {{"face", {"app", "security"}}}, ""},
      {"reCAPTCHA frame", "gemini", {{"face", "recaptcha"}}, "reCAPTCHA"},
      {"hCaptcha frame", "claude", {{"face", "hcaptcha"}}, "hCaptcha"},
      // Only a widget the user can see is a wall.
      {"the invisible reCAPTCHA's badge", "gemini", {{"face", "recaptcha_badge"}}, ""},
      {"a hidden reCAPTCHA frame", "gemini", {{"face", "recaptcha_hidden"}}, ""},
      {"a reCAPTCHA frame of opacity 0", "gemini", {{"face", "recaptcha_clear"}}, ""},
      {"a zero-size challenge frame", "chatgpt", {{"face", "turnstile_invisible"}}, ""},
      {"an hCaptcha widget not displayed", "claude", {{"face", "hcaptcha_none"}}, ""},
      {"an hCaptcha frame off the page", "claude", {{"face", "hcaptcha_offpage"}}, ""},
      {"an invisible badge beside a shown widget", "claude",
       {{"face", {"recaptcha_badge", "hcaptcha"}}}, "hCaptcha"},
      {"reCAPTCHA before hCaptcha", "claude", {{"face", {"hcaptcha", "recaptcha"}}}, "reCAPTCHA"},
      {"Cloudflare before reCAPTCHA", "claude", {{"face", {"recaptcha", "turnstile"}}}, "Cloudflare"},
      {"captcha before phrases", "claude", {{"face", {"text", "hcaptcha"}}, {"text", "Press and hold"}}, "hCaptcha"},
      {"verify you are human", "chatgpt", {{"face", "text"}, {"text", "Please verify you are human."}}, hv},
      {"are you a human", "gemini", {{"face", "text"}, {"text", "Are you a human?"}}, hv},
      {"security check", "claude", {{"face", "text"}, {"text", "Please complete the security check to go on"}}, hv},
      {"press and hold", "claude", {{"face", "text"}, {"text", "Press and hold the button"}}, hv},
      {"tap and hold", "claude", {{"face", "text"}, {"text", "TAP AND HOLD"}}, hv},
      {"phrases before access denied", "claude",
       {{"face", {"denied", "text"}}, {"text", "Please complete the security check"}}, hv},
      {"short access denied", "chatgpt", {{"face", "denied"}}, "Access denied"},
      // The composer's own text counts up to 20 characters; a longer prompt is the user's.
      {"composer of 20 characters", "claude", {{"face", "app"}, {"editor", "verify you are human"}}, hv},
      {"composer of 21 characters", "claude", {{"face", "app"}, {"editor", "verify you are human!"}}, ""},
      {"long prompt quoting a wall", "claude",
       {{"face", "app"}, {"editor", "Why does a site say access denied or ask me to press and hold?"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    show(c.state);
    std::pair<bool, std::string> got;
    // The log is captured to show that a readable page gives no output, wall or not; a warning
    // here would mean that the probe failed and fell back to finding nothing.
    auto out = captured([&] { got = run(detect_human_verification(first_page(), c.platform, "Claude")); });
    // The flag and the kind must agree: an empty kind goes with false, any other with true.
    EXPECT_EQ(got, std::make_pair(!c.kind.empty(), c.kind));
    EXPECT_EQ(out, "");
  }
}

// Both sides of the bound: at 999 characters the phrase makes the page a wall, at 1000 it no
// longer does. `pad` is the total length wanted, not the number of characters added.
TEST_F(HvDetectTest, AccessDeniedCountsOnlyOnAPageUnderAThousandCharacters) {
  for (const auto& [length, blocked] : std::vector<std::pair<size_t, bool>>{{999, true}, {1000, false}}) {
    SCOPED_TRACE(length);
    show(Record{{"face", "denied"}, {"pad", length}});
    ASSERT_EQ(text_length(), length);  // the fixture holds what the case says
    auto got = run(detect_human_verification(first_page(), "chatgpt", "ChatGPT"));
    EXPECT_EQ(got, std::make_pair(blocked, std::string(blocked ? "Access denied" : "")));
  }
}

TEST_F(HvDetectTest, ProbeKeepsTheWallsTitle) {
  show(Record{{"face", "turnstile"}});
  // The probe behind the detection also gives the page's title, which the pair returned by
  // detect_human_verification has no place for.
  HvProbe p = run(_hv_probe(first_page(), "claude", "Claude"));
  EXPECT_TRUE(p.blocked);
  EXPECT_EQ(p.kind, "Cloudflare");
  EXPECT_EQ(p.title, "Just a moment...");
}

// Two ways lead to an expired session. On the page it takes a password field that can be seen, a
// sign-in phrase and no composer, and each negative row breaks one of these or shows the plain
// chat. The address alone is enough in the second part.
TEST_F(HvDetectTest, SessionExpiryFromTheAddressOrASignInForm) {
  struct Case {
    std::string name;
    Record state;
    std::pair<bool, std::string> want;
  };
  const std::vector<Case> cases = {
      {"sign-in form", {{"face", "login_form"}}, {true, "login_form_appeared"}},
      {"sign-in form beside the composer", {{"face", {"app", "login_form"}}}, {false, ""}},
      {"hidden password field", {{"face", "hidden_password"}}, {false, ""}},
      {"password field without a sign-in phrase", {{"face", "password_only"}}, {false, ""}},
      {"the chat", {{"face", "app"}}, {false, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    show(c.state);
    EXPECT_EQ(run(detect_session_expiry(first_page(), "claude", "Claude")), c.want);
  }
  // A redirect to the sign-in page decides without the page script.
  server.serve_prefix("claude.ai", "/login", "wall.html");
  run(first_page()->goto_("https://claude.ai/login?returnTo=%2Fchat%2F1", "load"));
  // This face gave "not expired" in the table, so the finding below can come from nothing but the
  // address.
  show(Record{{"face", "app"}});
  EXPECT_EQ(run(detect_session_expiry(first_page(), "claude", "Claude")),
            std::make_pair(true, std::string("redirect_to_login_url")));
}

TEST_F(HvDetectTest, ProbesOfAPageTheyCannotReadFindNothingAndWarn) {
  // A tab of its own is closed, which leaves the base fixture's first page open.
  auto spare = run(ctx->new_page());
  run(spare->close());
  struct Case {
    std::string name;
    cdp::PagePtr page;
  };
  for (const auto& c : std::vector<Case>{{"closed tab", spare}, {"no tab", nullptr}}) {
    SCOPED_TRACE(c.name);
    std::pair<bool, std::string> hv, expiry;
    auto out = captured([&] {
      hv = run(detect_human_verification(c.page, "claude", "Claude"));
      expiry = run(detect_session_expiry(c.page, "claude", "Claude"));
    });
    // An unreadable page counts as no wall and no expiry, and neither probe throws. Both ran under
    // one capture, so each must have left exactly one warning of its own.
    EXPECT_EQ(hv, std::make_pair(false, std::string()));
    EXPECT_EQ(expiry, std::make_pair(false, std::string()));
    EXPECT_EQ(lines_with(out, "[WARN] [Claude] human-verification detect error: ").size(), 1u) << out;
    EXPECT_EQ(lines_with(out, "[WARN] [Claude] session-expiry detect error: ").size(), 1u) << out;
  }
}

// A skipped agent's tab is closed unless the caller preserves it, it is the main page or it is the
// context's last one. The bookkeeping does not depend on that: in every row the agent loses its
// active page and gets the given status, even with no tab at all.
TEST_F(HvDetectTest, SkippedAgentsTabClosesUnlessItMustStay) {
  auto b = std::make_shared<browser::Browser>(profile.path() / "unused", true);
  b->context = ctx;
  b->page = first_page();
  struct Case {
    std::string name;
    bool preserve = false;
    bool main = false;   // the agent's tab is the browser's current page
    bool closed = false;  // already closed before the skip
    bool none = false;    // no tab at all
    std::string line;     // the one log line; empty: none
    bool front = false;   // a tab of its own, made the browser's current page
  };
  const std::vector<Case> cases = {
      {"another tab", false, false, false, false, "[INFO] [Gemini] Skip: closed the gemini tab"},
      {"preserved", true, false, false, false, "[INFO] [Gemini] Skip: leaving the gemini tab open (main/last tab)"},
      {"the current page", false, true, false, false,
       "[INFO] [Gemini] Skip: leaving the gemini tab open (main/last tab)"},
      {"already closed", false, false, true, false, ""},
      {"no tab", false, false, false, true, ""},
      // In front beside another tab: the browser steps off to the other tab, then it closes.
      {"in front beside another tab", false, false, false, false, "[INFO] [Gemini] Skip: closed the gemini tab", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::_runtime.reset();
    cdp::PagePtr tab;
    // With `main` the agent shares the browser's first page; otherwise it gets a new tab beside
    // it. With `none` the pointer stays null and is registered like that.
    if (!c.none) tab = c.main ? first_page() : run(ctx->new_page());
    if (c.closed) run(tab->close());
    if (c.front) b->page = tab;
    control::_runtime.register_page("gemini", tab, "https://gemini.google.com/app/1");
    // Counted after the row's own tab was opened or closed, so "already closed" expects no change,
    // while a tab closed by the skip takes the count from 2 to 1.
    const size_t before = ctx->pages().size();
    auto out = captured([&] { run(_close_skipped_agent_tab(b, tab, "gemini", "Gemini", c.preserve, "done")); });
    EXPECT_EQ(core::test::log_tails(out),
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    EXPECT_FALSE(control::_runtime.active_pages.contains("gemini"));
    EXPECT_EQ(control::_runtime.agent_statuses["gemini"], "done");
    // Derived from the expected log line, so a row states its outcome once and the page count is
    // checked against it.
    const bool closes = c.line.find("closed the") != std::string::npos;
    EXPECT_EQ(ctx->pages().size(), closes ? before - 1 : before);
    if (c.front) {
      EXPECT_TRUE(tab->is_closed());
      // The browser must not be left pointing at a closed tab: it has moved to the other one.
      EXPECT_EQ(b->page, first_page());
    }
    b->page = first_page();
    // Closes the tab that "preserved" leaves open. Without this the context would hold two pages,
    // and the last-page check below could not start from one.
    if (tab && !c.closed && !closes && !c.main) run(tab->close());
  }

  // The context's last page stays open even when it is not the current page.
  auto last = first_page();
  // With no current page set, the rule about the current page cannot be what keeps the tab; only
  // its being the last one can.
  b->page = nullptr;
  ASSERT_EQ(ctx->pages().size(), 1u);
  auto out = captured([&] { run(_close_skipped_agent_tab(b, last, "gemini", "Gemini")); });
  EXPECT_EQ(core::test::log_tails(out),
            std::vector<std::string>{"[INFO] [Gemini] Skip: leaving the gemini tab open (main/last tab)"});
  EXPECT_FALSE(last->is_closed());
  // This call gave no status, so the agent gets the default "skipped" instead of the "done" passed
  // in the table.
  EXPECT_EQ(control::_runtime.agent_statuses["gemini"], "skipped");
}

}  // namespace
}  // namespace zv::phases
