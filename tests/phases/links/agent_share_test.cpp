// The conversation share links of ChatGPT, Gemini and Claude on their share fixture pages in
// the worker's own headless browser, with the loopback Anthropic peer as the mission's model.
// No desktop here: the desktop clipboard reads nothing, the page's own clipboard works. Time
// runs at a twentieth.
#include <gmock/gmock.h>

#include "browser/hooks.hpp"
#include "browser/page_script.hpp"
#include "control/runtime.hpp"
#include "control/tier_escalation.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "phases/brief/artifact.hpp"
#include "phases/extraction/claude_publish.hpp"
#include "phases/links/agent_share.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {

// Google Test finds this through argument-dependent lookup, so it stands in zv::phases itself and
// not in the unnamed namespace below, where that lookup would miss it. A failed EXPECT_EQ on a
// LinkResult then names each field. The order here is also the order of the positional
// initialisers in the cases: url, label, platform, verified, error, cua_attempted.
void PrintTo(const LinkResult& r, std::ostream* os) {
  *os << "{url=" << r.url << ", label=" << r.label << ", platform=" << r.platform
      << ", verified=" << r.verified << ", error=" << r.error << ", cua_attempted=" << r.cua_attempted << "}";
}

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::FixtureServer;
namespace anthropic = peers::anthropic;

// Each test follows one pattern: show() loads a fixture page built from a state record, replies
// are queued on the peer, one extract call runs, and then the result, the page's own counters, the
// log lines and the number of model requests are compared. Tests that loop over cases share one
// session, so anything that accumulates there is measured as a difference from a count taken
// beforehand.
class AgentShare : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    // No desktop: the clipboard tools fail, arming empties no one's clipboard.
    display_.emplace("DISPLAY", std::nullopt);
    wayland_.emplace("WAYLAND_DISPLAY", std::nullopt);
    // A fatal failure inside prepare() only returns from prepare(); this wrapper makes SetUp stop
    // as well, before the server and the session are used.
    ASSERT_NO_FATAL_FAILURE(prepare());
    server.serve_prefix("chatgpt.com", "/c/", "share.html");
    server.serve_prefix("chatgpt.com", "/share/", "share.html");
    server.serve_prefix("gemini.google.com", "/app/", "share.html");
    server.serve_prefix("gemini.google.com", "/share/", "preview.html");
    server.serve_prefix("g.co", "/gemini/", "preview.html");
    server.serve_prefix("claude.ai", "/chat/", "share.html");
    control::_runtime.phase = 2;
    // Escalation records are global. Without the reset, a test that expects exactly one history
    // entry could also count entries of an earlier test in the same process.
    control::reset_tier_escalations();
    core::init_tracks("run_20260101_120000");
    // As the module load does: the session grants the pages clipboard access.
    browser::set_browser_hooks({.grant_clipboard_permission = &_grant_clipboard_permission});
    open_session(true);
    // The clock is scaled only once the session is open, so the browser starts at normal speed.
    // From here a wait of 5s takes 5s / 20 = 250ms.
    clock.emplace(20);
  }
  // Undoes the global changes, since the caps, the publisher and the hooks outlive the fixture
  // object. The scaled clock goes before close_session(), so the session closes at normal speed,
  // as it opened.
  void TearDown() override {
    _GEMINI_SHARE_CUA_CAP = 90s;
    _CLAUDE_SHARE_CUA_CAP = 90s;
    _claude_share_publisher = publish_open_claude_artifact;
    clock.reset();
    close_session();
    browser::set_browser_hooks({});
    core::clear_tracks();
  }
  cdp::PagePtr show(const std::string& site, const std::string& key, const Record& state,
                    const std::string& path) {
    // The state has to be on the server before the navigation, because the page is built from it
    // as it loads. A later set_state under the same key doesn't redraw a page that is already
    // loaded.
    server.set_state(key, state);
    run(b->navigate(FixtureServer::url(site, path)));
    auto page = b->page;
    // Polls until the page's script has set its ready flag; a click before that could meet a
    // half-built page. EXPECT rather than ASSERT, as ASSERT can't be used in a function that
    // returns a value.
    EXPECT_TRUE(testkit::pump_until([&] {
      try {
        return run(page->evaluate("() => document.body && document.body.dataset.ready === '1'")) == true;
      } catch (const std::exception&) {
        // An evaluate can throw while the document is being replaced. That counts as "not ready
        // yet" and the next round asks again.
        return false;
      }
    }));
    return page;
  }
  // The same in a tab the page opened itself: only such a tab can close itself.
  cdp::PagePtr show_in_popup(const std::string& site, const std::string& key, const Record& state,
                             const std::string& path) {
    server.set_state(key, state);
    // Counted before window.open, so that one tab more than this is the sign that the popup
    // exists. The newest tab is then taken from the back of the list.
    const size_t open = b->context->pages().size();
    run(b->page->evaluate("(u) => { window.open(u, '_blank'); }", Record(FixtureServer::url(site, path))));
    EXPECT_TRUE(testkit::pump_until([&] { return b->context->pages().size() == open + 1; }));
    auto page = b->context->pages().back();
    // The extract calls receive only the browser, not a page, so the popup must be made its
    // current page first.
    run(b->switch_to_page(page));
    EXPECT_TRUE(testkit::pump_until([&] {
      try {
        return run(page->evaluate("() => document.body && document.body.dataset.ready === '1'")) == true;
      } catch (const std::exception&) {
        return false;
      }
    }));
    return page;
  }
  // Reads what the fixture page noted about itself on its body element. A key that was never set
  // comes back as an empty string, so an expected clicks value of "" means that no marked element
  // was clicked.
  std::string body_data(const cdp::PagePtr& page, const std::string& key) {
    const Record v = run(page->evaluate("(k) => document.body.dataset[k] || ''", Record(key)));
    return v.get<std::string>();
  }
  // Plants a text as if it had been copied earlier. It relies on the clipboard permission that the
  // hook in SetUp grants.
  void page_clipboard(const cdp::PagePtr& page, const std::string& text) {
    run(page->evaluate("(t) => navigator.clipboard.writeText(t)", Record(text)));
  }
  // rfind(prefix, 0) can match at position 0 only, so this is a starts-with test; the same text
  // further along a line doesn't count. Take `from` from lines().size() before the call, or lines
  // of earlier cases match too.
  bool has_line(size_t from, const std::string& prefix) {
    auto l = lines_since(from);
    return std::any_of(l.begin(), l.end(), [&](auto& s) { return s.rfind(prefix, 0) == 0; });
  }
  // Optional, so that SetUp can choose when each takes effect and TearDown can end the clock
  // early. The two environment overrides stay until the fixture object is destroyed, after
  // TearDown.
  std::optional<testkit::ScopedEnv> display_, wayland_;
  std::optional<testkit::ScaledClock> clock;
};

// --- ChatGPT ---

const std::string kChatUrl = FixtureServer::url("chatgpt.com", "/c/conv-1");
// On a click, data-reveal names the part of the state to show next and data-mark is the word added
// to the body's clicks list. A click on Share and then on a button marked "create" gives
// "share,create", so the tests check the order of clicks too.
const std::string kShareBtn = "<button aria-label=\"Share\" data-reveal=\"dialog\" data-mark=\"share\">Share</button>";
std::string chat_dialog(const std::string& inner) {
  return "<div role=\"dialog\" data-escape>" + inner + "</div>";
}

// Walks the sources of a ChatGPT link: the dialog's field, the page's clipboard, the page's own
// address when it is already a share address, and last the mission. A link found by the earlier
// means must cost no model request.
TEST_F(AgentShare, ChatgptTakesTheLinkFromTheFieldThePageClipboardOrTheMission) {
  struct Case {
    const char* what;
    Record state;
    std::string path;
    std::vector<peers::Reply> replies;
    LinkResult want;
    std::string clicks, escapes;
    std::vector<std::string> lines;  // prefixes, in this order among the flow's lines
  };
  // The flow puts its label in brackets at the head of its messages. The label passed to the call
  // below has to match this text, or the filter on the tag finds no lines.
  const std::string tag = "[ChatGPT public share] ";
  const std::string fallback = "[INFO] " + tag + "CUA fallback for share link...";
  const std::string in_link = "https://chatgpt.com/share/in-1";
  const std::string clip_link = "https://chatgpt.com/share/pc-2";
  // In the last case the mission clicks at (100, 40), the centre of a button fixed at the top left
  // corner and 200 by 80 pixels in size: 200 / 2 and 80 / 2. Moving or resizing the button means
  // changing the click. In the second case &#10; is a line break in HTML, so the copied text ends
  // in one and the expected link shows that it is trimmed.
  const std::vector<Case> cases = {
      {"Create link, then the read-only field",
       {{"page", kShareBtn},
        {"dialog", chat_dialog("<button data-mark=\"create\">Create link</button>"
                               "<input readonly value=\"" + in_link + "\">")}},
       "/c/conv-1", {}, {in_link, "ChatGPT public share", "chatgpt", true, "", false}, "share,create", "1", {}},
      {"Copy link onto the page's clipboard, a line break after it",
       {{"page", "<div role=\"button\" data-testid=\"share-chat-button\" data-reveal=\"dialog\" data-mark=\"share\">S</div>"},
        {"dialog", chat_dialog("<button data-mark=\"copy\" data-copy-text=\"" + clip_link + "&#10;\">Copy link</button>")}},
       "/c/conv-1", {}, {clip_link, "ChatGPT public share", "chatgpt", true, "", false}, "share,copy", "1",
       {"[INFO] " + tag + "Share URL recovered from browser clipboard: " + clip_link}},
      {"no link button: no second click; the field still read",
       {{"page", "<div role=\"button\" data-testid=\"share-chat-button\" data-reveal=\"dialog\" data-mark=\"share\">S</div>"},
        {"dialog", chat_dialog("<input readonly value=\"" + in_link + "\">")}},
       "/c/conv-1", {}, {in_link, "ChatGPT public share", "chatgpt", true, "", false}, "share", "1", {}},
      {"no Share button: the mission at once, no Escape; its link without the full stop",
       {{"page", "<p>report</p>"}}, "/c/conv-1",
       {anthropic::text("Shared: https://chatgpt.com/share/m-3.")},
       {"https://chatgpt.com/share/m-3", "ChatGPT public share", "chatgpt", true, "", true}, "", "0", {fallback}},
      {"an address already shared: no mission",
       {{"page", "<p>report</p>"}}, "/share/abc-1", {},
       {FixtureServer::url("chatgpt.com", "/share/abc-1"), "ChatGPT public share", "chatgpt", true, "", false},
       "", "0", {}},
      {"the mission's copy on the page's clipboard",
       {{"page", "<button style=\"position: fixed; left: 0; top: 0; width: 200px; height: 80px\" "
                 "data-mark=\"copy\" data-copy-text=\"" + clip_link + "\">Copy link</button>"}},
       "/c/conv-1",
       {anthropic::computer(anthropic::left_click(100, 40), "Copying"), anthropic::text("Done.")},
       {clip_link, "ChatGPT public share", "chatgpt", true, "", true}, "copy", "0",
       {fallback, "[INFO] " + tag + "Share URL recovered from clipboard after CUA share click: " + clip_link}},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto page = show("chatgpt.com", "chatgpt-share", k.state, k.path);
    // Queued before the call, in the order in which the model is to answer: the click must come
    // before the closing text.
    for (const auto& r : k.replies) peer.push(r);
    const size_t before = peer.request_count();
    const size_t from = lines().size();
    const LinkResult got = run(extract_share_link_chatgpt(b, &c, {.label = "ChatGPT public share"}));
    EXPECT_EQ(got, k.want);
    EXPECT_EQ(body_data(page, "clicks"), k.clicks);
    EXPECT_EQ(body_data(page, "escapes"), k.escapes);
    // One request for each scripted reply. The clipboard case has two, the click and then "Done.",
    // and a case without replies must not reach the model at all.
    EXPECT_EQ(peer.request_count() - before, k.replies.size());
    std::vector<std::string> flow;
    for (auto& l : lines_since(from))
      if (l.find(tag) != std::string::npos) flow.push_back(l);
    // Whole lines are compared, and the full list of them, so an additional tagged line fails the
    // case just as a missing one does.
    EXPECT_EQ(flow, k.lines);
  }
}

// With no options the label falls back to "Research Brief". The mission's answer holds no link, so
// the result is the chat's own address, unverified, with an empty error: finding nothing is not
// reported as a failure.
TEST_F(AgentShare, ChatgptWithoutAShareButtonReadsNothingBeforeTheMission) {
  auto page = show("chatgpt.com", "chatgpt-share", {{"page", "<p>report</p>"}}, "/c/conv-1");
  peer.push(anthropic::text("Done."));
  auto c = client();
  const LinkResult got = run(extract_share_link_chatgpt(b, &c));
  EXPECT_EQ(got, (LinkResult{kChatUrl, "Research Brief", "chatgpt", false, "", true}));
  // No read of the page's clipboard before the mission; none after it either, since the
  // mission made no input that could have copied.
  EXPECT_EQ(body_data(page, "reads"), "0");
  auto rec = control::find_tier_escalation("p2_share_extract:chatgpt");
  // ASSERT here and on the size, since the lines after them dereference the record and index its
  // history.
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->history.size(), 1u);
  EXPECT_EQ(rec->history[0]["tier"], "cua");
  EXPECT_EQ(rec->history[0]["reason"], "iframe_share_intercept");
}

// A link that was on the clipboard beforehand can't be told from a fresh one by its form, so the
// flow must not trust what it finds there unless the copy came from this call.
TEST_F(AgentShare, ChatgptNeverReturnsALinkLeftOnTheClipboardBeforeTheCall) {
  // Another conversation's link on the page's clipboard; the dialog and the mission give none.
  auto page = show("chatgpt.com", "chatgpt-share",
                   {{"page", kShareBtn}, {"dialog", chat_dialog("<button>Create link</button>")}}, "/c/conv-1");
  page_clipboard(page, "https://chatgpt.com/share/someone-elses");
  // The point (1000, 700) is away from the dialog's buttons and copies nothing, but it is an input
  // that could have copied. That is what makes the mission look at the clipboard, unlike the test
  // above, whose mission only answers in text.
  peer.push(anthropic::computer(anthropic::left_click(1000, 700), "Clicking Share"));
  peer.push(anthropic::text("I clicked it."));
  auto c = client();
  const LinkResult got = run(extract_share_link_chatgpt(b, &c, {.label = "ChatGPT public share"}));
  EXPECT_EQ(got, (LinkResult{kChatUrl, "ChatGPT public share", "chatgpt", false, "", true}));
  // The dialog's read, and the mission's looks while its guard watched after its click, which
  // copied nothing.
  EXPECT_GE(std::stoi(body_data(page, "reads")), 2);
  // The planted link is gone after the call: the flow empties the page's clipboard instead of
  // merely ignoring the old text. This read comes after the check of the reads counter, so it
  // can't help to satisfy it.
  EXPECT_EQ(run(page->evaluate("() => navigator.clipboard.readText()")), Record(""));
}

// A click that something else intercepts must end the call quickly with a named stage. The client
// is passed in although it must stay unused, which shows that the missing mission is a decision
// and not the lack of a model.
TEST_F(AgentShare, ChatgptAFailedClickEndsTheCallWithoutAMission) {
  struct Case {
    const char* what;
    Record state;
    std::string error_head, warn_head, clicks;
  };
  // Fills the whole viewport above the page, from another site, so the frame receives the click in
  // place of the button. Placed in the page it blocks Share itself; placed in the dialog it
  // appears only after Share was clicked, hence the clicks "" and "share".
  const std::string cover =
      "<iframe src=\"https://frame.test/inner.html\" style=\"position: fixed; left: 0; top: 0; "
      "width: 100%; height: 100%; border: 0; z-index: 50\"></iframe>";
  const std::vector<Case> cases = {
      {"a cross-site frame over Share", {{"page", kShareBtn + cover}}, "share_click_intercept: Timeout 3000ms exceeded",
       "[WARN] [Research Brief] Share click short-circuited (Timeout 3000ms exceeded", ""},
      {"a frame over the dialog's link button",
       {{"page", kShareBtn}, {"dialog", chat_dialog("<button>Copy link</button>") + cover}},
       "link_click_intercept: Timeout 3000ms exceeded",
       "[WARN] [Research Brief] Create/Copy link click short-circuited (Timeout 3000ms exceeded", "share"},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto page = show("chatgpt.com", "chatgpt-share", k.state, "/c/conv-1");
    const size_t from = lines().size();
    const auto t0 = std::chrono::steady_clock::now();
    const LinkResult got = run(extract_share_link_chatgpt(b, &c));
    // Measured on the real steady clock, not the scaled one, so this bounds what the call truly
    // takes.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(got.url, kChatUrl);
    EXPECT_FALSE(got.verified);
    EXPECT_FALSE(got.cua_attempted);
    EXPECT_THAT(got.error, StartsWith(k.error_head));
    EXPECT_TRUE(has_line(from, k.warn_head));
    EXPECT_EQ(body_data(page, "clicks"), k.clicks);
    EXPECT_EQ(body_data(page, "escapes"), "0");
    EXPECT_EQ(peer.request_count(), 0u);
  }
}

// --- Gemini ---

const std::string kGemUrl = FixtureServer::url("gemini.google.com", "/app/conv-1");
const std::string kGemShort = "https://g.co/gemini/share/pub-1";
const std::string kGemLink = "https://gemini.google.com/share/pub-2";

// Follows the dialog through its variants: how the Share button is labelled, whether a menu stands
// in between, and whether access is set by a list or by a switch. The clicks list shows which
// controls were used and in what order.
TEST_F(AgentShare, GeminiWorksTheDialogsStages) {
  struct Case {
    const char* what;
    Record state;
    std::string url;
    std::string clicks;
    bool set_line;
  };
  const std::string menu = "<div role=\"menu\"><div role=\"menuitem\" data-mark=\"public\" data-reveal=\"dialog\">Create public link</div></div>";
  // The options are a part of their own and not inside the dialog's markup, so the flow has to
  // find "Anyone with the link" outside the dialog element.
  const std::string pane = "<div class=\"cdk-overlay-pane\"><div role=\"option\">Restricted</div>"
                           "<div role=\"option\" data-mark=\"anyone\">Anyone with the link</div></div>";
  // The first dialog holds two links, the gemini.google.com one before the g.co one, and the short
  // one is expected, so position in the dialog doesn't decide. The log line about 'Anyone with the
  // link' belongs to the list form alone; turning the switch on doesn't write it.
  const std::vector<Case> cases = {
      {"the aria-label form, the public-link item, Restricted to Anyone, the short link in a field",
       {{"page", "<button aria-label=\"Share &amp; Export\" data-reveal=\"menu\" data-mark=\"open\">S</button>"},
        {"menu", menu},
        {"dialog", "<div role=\"dialog\"><button data-reveal=\"options\" data-mark=\"restricted\">Restricted</button>"
                   "<input value=\"" + kGemLink + "\"><input value=\"" + kGemShort + "\"></div>"},
        {"options", pane}},
       kGemShort, "open,public,restricted,anyone", true},
      {"a text-only button, a switch turned on, the link on the app host",
       {{"page", "<button data-reveal=\"dialog\" data-mark=\"open\">Share</button>"},
        {"dialog", "<div role=\"dialog\"><label>Public link <span role=\"switch\" aria-checked=\"false\" "
                   "data-mark=\"toggle\">o</span></label><input value=\"" + kGemLink + "\"></div>"}},
       kGemLink, "open,toggle", false},
      {"a switch already on is left alone",
       {{"page", "<button aria-label=\"Share\" data-reveal=\"dialog\" data-mark=\"open\">S</button>"},
        {"dialog", "<div role=\"dialog\"><label>Anyone can view <span role=\"switch\" aria-checked=\"true\" "
                   "data-mark=\"toggle\">o</span></label><input value=\"" + kGemLink + "\"></div>"}},
       kGemLink, "open", false},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto page = show("gemini.google.com", "gemini-share", k.state, "/app/conv-1");
    const size_t from = lines().size();
    const LinkResult got = run(extract_share_link_gemini(b, &c, {}));
    EXPECT_EQ(got, (LinkResult{k.url, "Gemini Deep Research", "gemini", true, "", false}));
    EXPECT_EQ(body_data(page, "clicks"), k.clicks);
    EXPECT_EQ(body_data(page, "escapes"), "1");
    EXPECT_EQ(has_line(from, "[INFO] [Gemini Deep Research] Set sharing to 'Anyone with the link'"), k.set_line);
    EXPECT_EQ(peer.request_count(), 0u);
  }
}

// The error's head names the stage that failed, and cua_attempted tells whether the mission had
// been reached. It is true in the second case even though there was no client to run it with.
TEST_F(AgentShare, GeminiFailuresNameTheirStage) {
  struct Case {
    const char* what;
    Record state;
    bool with_client;
    std::string error_head;
    bool cua_attempted;
  };
  const std::vector<Case> cases = {
      {"the tab closes after the visibility stage: link_lookup",
       {{"page", "<button aria-label=\"Share\" data-reveal=\"dialog\">S</button>"},
        {"dialog", "<div role=\"dialog\"><button data-reveal=\"options\" data-close-window>Restricted</button></div>"}},
       true, "link_lookup: ", false},
      {"no dialog and no client for the mission: cua_fallback",
       {{"page", "<p>report</p>"}}, false, "cua_fallback: runtime_error: no computer-use client", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The first case closes its own tab, which can leave the browser without a usable current
    // page. The next round needs one to navigate, so it returns to the first tab still open.
    if (!b->page || b->page->is_closed()) run(b->switch_to_page(b->context->pages().front()));
    // The opener is loaded first under the same state key. show() waits until it is ready, so the
    // popup's state can then replace it on the server without changing the opener.
    show("gemini.google.com", "gemini-share", {{"page", "<p>opener</p>"}}, "/app/opener");
    show_in_popup("gemini.google.com", "gemini-share", k.state, "/app/conv-1");
    auto c = client();
    const LinkResult got = run(extract_share_link_gemini(b, k.with_client ? &c : nullptr, {.label = "Gemini public share"}));
    // The result still carries the chat's address, also in the case where its tab has closed by
    // the time the call returns.
    EXPECT_EQ(got.url, kGemUrl);
    EXPECT_FALSE(got.verified);
    EXPECT_THAT(got.error, StartsWith(k.error_head));
    EXPECT_EQ(got.cua_attempted, k.cua_attempted);
  }
}

TEST_F(AgentShare, GeminiMissionLinksAndItsCap) {
  show("gemini.google.com", "gemini-share", {{"page", "<p>report</p>"}}, "/app/conv-1");
  auto c = client();
  peer.push(anthropic::text("Here it is: (https://gemini.google.com/share/m-5)."));
  LinkResult got = run(extract_share_link_gemini(b, &c, {}));
  EXPECT_EQ(got, (LinkResult{"https://gemini.google.com/share/m-5", "Gemini Deep Research", "gemini", true, "", true}));

  // Past its cap: the WARN line, one clipboard read (nothing on it here), the success form.
  _GEMINI_SHARE_CUA_CAP = 5s;  // a quarter of a second at this clock
  auto held = anthropic::text("late");
  // Far longer than the 5s cap, so the cap and not the answer ends the mission.
  held.delay = 30s;
  peer.push(held);
  const size_t from = lines().size();
  got = run(extract_share_link_gemini(b, &c, {}));
  EXPECT_EQ(got, (LinkResult{kGemUrl, "Gemini Deep Research", "gemini", false, "", true}));
  EXPECT_TRUE(has_line(from, "[WARN] [Gemini Deep Research] CUA fallback exceeded 90s — using best-effort URL"));
}

// The guard and the sweep.
TEST_F(AgentShare, GeminiClosesPreviewsAsTheySettleAndSweepsTheOtherNewTabs) {
  // An empty closed_line means that no such line may appear at all.
  struct Case {
    const char* what;
    std::string tabs;  // opened by the Share click
    std::string closed_line;
  };
  // The address /sharer begins like /share but isn't below /share/, so it shows that the guard
  // doesn't take a mere common beginning for a preview. The sweep then closes it together with the
  // tab of the other site, which gives the count of 2.
  const std::vector<Case> cases = {
      {"two previews: closed by the guard while the mission runs; nothing left to sweep",
       "https://gemini.google.com/share/pv-1 https://g.co/gemini/share/pv-2", ""},
      {"two other tabs, one of another site: left by the guard, closed by the sweep",
       "https://gemini.google.com/sharer https://claude.ai/chat/other",
       "[INFO] [Gemini Deep Research] Closed 2 extra tab(s) opened during share extract (scoped guard "
       "caught what popup-guard's allowlist permits)"},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto page = show("gemini.google.com", "gemini-share",
                     {{"page", "<button aria-label=\"Share\" data-open-tabs=\"" + k.tabs + "\">S</button>"}},
                     "/app/conv-1");
    // Counted after show() and before Share opens its tabs, so it is the number that must remain
    // at the end.
    const size_t tabs_before = b->context->pages().size();
    // The mission's answer is held long enough for every closer to have settled.
    peer.push(anthropic::text("No link.").after(3000ms));
    const size_t from = lines().size();
    const LinkResult got = run(extract_share_link_gemini(b, &c, {}));
    EXPECT_TRUE(got.cua_attempted);
    std::vector<std::string> closed;
    for (auto& l : lines_since(from))
      if (l.find("] Closed ") != std::string::npos) closed.push_back(l);
    EXPECT_EQ(closed, k.closed_line.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.closed_line});
    // The count of tabs may lag behind the closing, hence the polling. Together with the next
    // check it shows that the extra tabs went and that the chat's own page is still the current
    // one.
    EXPECT_TRUE(testkit::pump_until([&] { return b->context->pages().size() == tabs_before; }));
    EXPECT_EQ(b->page, page);
  }
}

// Cancelling from outside must run the same cleanup as a normal return, or tabs and guard would
// outlive the call.
TEST_F(AgentShare, GeminiCancelledStillRemovesTheGuardAndSweeps) {
  auto page = show("gemini.google.com", "gemini-share",
                   {{"page", "<button aria-label=\"Share\" data-open-tabs=\"https://gemini.google.com/app/other\">S</button>"}},
                   "/app/conv-1");
  const size_t tabs_before = b->context->pages().size();
  auto held = anthropic::text("late");
  held.delay = 30s;
  peer.push(held);
  auto c = client();
  const size_t from = lines().size();
  // The 20s limit has to lie below both the 30s of the held answer and the mission's own cap of
  // 90s. With a cap below 20s the call would return a result and nothing would be thrown.
  EXPECT_THROW(run(core::with_timeout(extract_share_link_gemini(b, &c, {}), 20s)), core::TimeoutError);
  EXPECT_TRUE(has_line(from, "[INFO] [Gemini Deep Research] Closed 1 extra tab(s)"));
  // Compared at once, without polling: the sweep must be finished by the time the exception
  // reaches the caller.
  EXPECT_EQ(b->context->pages().size(), tabs_before);
  // The guard is off: a preview opened now stays open.
  auto preview = run(b->context->new_page());
  run(preview->goto_("https://gemini.google.com/share/after-1", "load", cdp::Millis(10000)));
  // Gives a guard that was still active time to close the tab; checking at once would pass either
  // way. At this clock the wait takes a quarter of a second.
  run(core::wait_clock().sleep(5s));
  EXPECT_FALSE(preview->is_closed());
  run(preview->close());
}

// Calls the closer directly, without a Share flow around it: once on a tab with a preview address,
// which it closes, and once on a blank tab, which it has to leave open after giving up.
TEST_F(AgentShare, TheCloserOnRealTabs) {
  show("gemini.google.com", "gemini-share", {{"page", "<p>report</p>"}}, "/app/conv-1");
  auto preview = run(b->context->new_page());
  run(preview->goto_("https://gemini.google.com/share/real-1", "load", cdp::Millis(10000)));
  run(_gemini_share_closer(preview));
  EXPECT_TRUE(preview->is_closed());

  auto blank = run(b->context->new_page());
  const size_t gaps = clock->count(500ms);
  run(_gemini_share_closer(blank));
  EXPECT_FALSE(blank->is_closed());
  // The closer checks a blank tab again and again at gaps of 500ms. Eight gaps are 4s on the
  // scaled clock, about 200ms in real time. A lower bound is used because other waits of the same
  // length are counted too.
  EXPECT_GE(clock->count(500ms) - gaps, 8u);  // the popup guard may wait beside it
  run(blank->close());
}

// --- Claude ---

const std::string kClaudeUrl = FixtureServer::url("claude.ai", "/chat/conv-1");

// Runs with the real publisher. The plan's panel is open at first, so publishing straight away
// would take the wrong artifact. The page puts the id of the published card into the link, so
// report-7f in the result shows that the last card of the list was published.
TEST_F(AgentShare, ClaudeClosesThePlansPanelAndPublishesTheBottomCard) {
  auto page = show("claude.ai", "claude-share",
                   {{"cards", {"plan", "report"}},
                    {"open", "plan"},
                    {"publish", "<a href=\"https://claude.site/artifacts/{id}-7f\">published</a>"}},
                   "/chat/conv-1");
  auto c = client();
  const size_t from = lines().size();
  EXPECT_EQ(run(extract_share_link_claude(b, &c, {})),
            (LinkResult{"https://claude.site/artifacts/report-7f", "Claude Deep Research", "claude", true, "", false}));
  EXPECT_EQ(body_data(page, "closes"), "1");
  EXPECT_EQ(body_data(page, "opened"), "report");
  EXPECT_EQ(body_data(page, "published"), "report");
  EXPECT_FALSE(has_line(from, "[DEBUG] [Claude Deep Research] No clickable artifact cards"));
  EXPECT_EQ(peer.request_count(), 0u);
}

// The publisher's answer decides whether the mission runs.
std::string g_answer;
int g_publishes = 0;
asio::awaitable<std::string> g_answer_publisher(cdp::PagePtr, browser::BrowserPtr b,
                                                const core::llm::AnthropicClient*, bool, core::ClipboardWaitsPtr) {
  ++g_publishes;
  // Tells the extract call that no mission ran during publishing. With it false, cua_attempted in
  // the result can only come from the mission of the extract call itself.
  b->_claude_publish_cua_used = false;
  co_return g_answer;
}
// The co_return after the throw is never reached, but it makes this function a coroutine. The
// exception is therefore raised when the result is awaited, as with a real publisher, and not at
// the call itself.
asio::awaitable<std::string> raising_publisher(cdp::PagePtr, browser::BrowserPtr, const core::llm::AnthropicClient*,
                                               bool, core::ClipboardWaitsPtr) {
  throw core::TimeoutError("publishing took too long");
  co_return std::string();
}

// A missing card is only logged at debug level and doesn't end the call: the panel may already be
// open, as it is here, so the publisher is still asked, once.
TEST_F(AgentShare, ClaudeWithoutACardStillPublishes) {
  show("claude.ai", "claude-share", {{"open", "report"}}, "/chat/conv-1");
  _claude_share_publisher = g_answer_publisher;
  g_answer = "https://claude.site/artifacts/open-1";
  g_publishes = 0;
  auto c = client();
  const size_t from = lines().size();
  EXPECT_EQ(run(extract_share_link_claude(b, &c, {})),
            (LinkResult{g_answer, "Claude Deep Research", "claude", true, "", false}));
  EXPECT_EQ(g_publishes, 1);
  EXPECT_TRUE(has_line(from, "[DEBUG] [Claude Deep Research] No clickable artifact cards found via unified helper"));
  // An absolute count is enough, as the clock is new for each test.
  EXPECT_EQ(clock->count(1500ms), 0u);  // no wait for a panel
}

// The host of the publisher's answer decides. A claude.site address counts as verified, a
// claude.ai one is accepted but stays unverified, and anything else, an empty answer included,
// leads to the mission. If that finds nothing either, the chat's own address is returned.
TEST_F(AgentShare, ClaudeTheMissionRunsOnlyWithoutAClaudeAddress) {
  struct Case {
    const char* what;
    std::string answer;
    std::vector<peers::Reply> replies;
    LinkResult want;
  };
  const std::vector<Case> cases = {
      {"an app-host answer is taken, unverified, without a mission", "https://claude.ai/chat/abc", {},
       {"https://claude.ai/chat/abc", "Claude Deep Research", "claude", false, "", false}},
      {"another host: the mission; its link loses the closing punctuation", "https://example.test/x",
       {anthropic::text("Published (https://claude.site/artifacts/ab-12).")},
       {"https://claude.site/artifacts/ab-12", "Claude Deep Research", "claude", true, "", true}},
      {"nothing: the mission; no link in its answer, none on the clipboard", "",
       {anthropic::text("I could not find it.")},
       {kClaudeUrl, "Claude Deep Research", "claude", false, "", true}},
  };
  _claude_share_publisher = g_answer_publisher;
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    show("claude.ai", "claude-share", {{"cards", {"report"}}}, "/chat/conv-1");
    g_answer = k.answer;
    for (const auto& r : k.replies) peer.push(r);
    const size_t before = peer.request_count();
    EXPECT_EQ(run(extract_share_link_claude(b, &c, {})), k.want);
    EXPECT_EQ(peer.request_count() - before, k.replies.size());
  }
}

// An exception from the publisher becomes an error text made of the stage, the type and the
// message, and no mission follows. Running past the mission's cap is treated differently: the
// error stays empty and cua_attempted is true.
TEST_F(AgentShare, ClaudeFailuresAndTheTimeOut) {
  show("claude.ai", "claude-share", {{"cards", {"report"}}}, "/chat/conv-1");
  auto c = client();
  _claude_share_publisher = raising_publisher;
  EXPECT_EQ(run(extract_share_link_claude(b, &c, {.label = "Claude public share"})),
            (LinkResult{kClaudeUrl, "Claude public share", "claude", false,
                        "publish_dom: TimeoutError: publishing took too long", false}));

  // The mission past its cap: the WARN line, the clipboard (empty here), the success form.
  _claude_share_publisher = g_answer_publisher;
  // An empty answer is what sends the call on to the mission, whose cap is under test here.
  g_answer = "";
  _CLAUDE_SHARE_CUA_CAP = 5s;
  auto held = anthropic::text("late");
  held.delay = 30s;
  peer.push(held);
  const size_t from = lines().size();
  EXPECT_EQ(run(extract_share_link_claude(b, &c, {})),
            (LinkResult{kClaudeUrl, "Claude Deep Research", "claude", false, "", true}));
  EXPECT_TRUE(has_line(from, "[WARN] [Claude Deep Research] CUA fallback exceeded 90s — using best-effort URL"));
}

// Here cua_attempted is true because of the mission inside the publisher. The single request shows
// that its address is accepted and that the extract call doesn't start a second mission.
TEST_F(AgentShare, ClaudeReportsThePublishersOwnMission) {
  // A Publish control that yields no link: the publisher's own mission names the address.
  show("claude.ai", "claude-share", {{"cards", {"report"}}}, "/chat/conv-1");
  peer.push(anthropic::text("Published at https://claude.site/artifacts/aa11"));
  auto c = client();
  const LinkResult got = run(extract_share_link_claude(b, &c, {}));
  EXPECT_EQ(got, (LinkResult{"https://claude.site/artifacts/aa11", "Claude Deep Research", "claude", true, "", true}));
  EXPECT_EQ(peer.request_count(), 1u);
}

}  // namespace
}  // namespace zv::phases
