// The share step of a recorded agent on the Gemini and ChatGPT share fixture pages in the
// worker's own headless browser: scripted first-tier extractors, the loopback Anthropic peer as
// the second tier's model. No desktop here; the page's own clipboard works. Time runs at a
// twentieth.
#include <gmock/gmock.h>

#include "browser/hooks.hpp"
#include "cloud/events.hpp"
#include "control/runtime.hpp"
#include "control/tier_escalation.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "phases/brief/artifact.hpp"
#include "phases/recording/record_agent.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/records.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using testkit::FixtureServer;
namespace anthropic = peers::anthropic;

// A scripted first tier: its result, or a wait far past any limit.
LinkExtractor first_tier(LinkResult r, bool hang = false) {
  // The captures live in the closure, not in the coroutine frame, so whatever holds this extractor
  // must outlive the await on it. That is why the result and the flag are captured by value: the
  // extractor outlives the call that built it.
  return [r, hang](browser::BrowserPtr, const core::llm::AnthropicClient*, LinkExtractOptions) -> asio::awaitable<LinkResult> {
    // The wait goes through the wait clock, so 3600 s still costs 180 s at a twentieth, against
    // the one second that the step's 20 s limit takes. A hung extractor can therefore only end by
    // being cut off.
    if (hang) co_await core::wait_clock().sleep(3600s);
    co_return r;
  };
}

class ShareStep : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    // Both display variables are cleared before the session opens, so neither an X nor a Wayland
    // desktop is in reach and a link the mission copies can only be read from the page's own
    // clipboard.
    display_.emplace("DISPLAY", std::nullopt);
    wayland_.emplace("WAYLAND_DISPLAY", std::nullopt);
    ASSERT_NO_FATAL_FAILURE(prepare());
    server.serve_prefix("gemini.google.com", "/app/", "share.html");
    // Gives the row whose mission follows a share link a fixture page to land on, so that the
    // tab's address becomes the share address.
    server.serve_prefix("gemini.google.com", "/share/", "preview.html");
    server.serve_prefix("chatgpt.com", "/c/", "share.html");
    // The extractor table is global and the cases overwrite its entries, so the whole table is
    // kept here and put back in TearDown.
    saved_ = _SHARE_LINK_EXTRACTORS;
    control::_runtime.phase = 2;
    control::_runtime.agent_share_urls = Record::object();
    control::reset_tier_escalations();
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    browser::set_browser_hooks({.grant_clipboard_permission = &_grant_clipboard_permission});
    open_session(true);
    // Scaled last, so that the browser starts on real time; TearDown drops the clock before it
    // closes the session for the same reason.
    clock.emplace(20);
  }
  void TearDown() override {
    _SHARE_LINK_EXTRACTORS = saved_;
    // These are literals, not saved values as with the extractors: the tests that follow in this
    // process run with 90 s and 75 s, whatever a test set here.
    _P2_SHARE_LINK_LIMIT = 90s;
    _P2_SHARE_CUA_CAP = 75s;
    clock.reset();
    close_session();
    browser::set_browser_hooks({});
    core::clear_tracks();
  }
  cdp::PagePtr show(const std::string& site, const std::string& key, const std::string& page_html,
                    const std::string& path) {
    // The page's content is set before the navigation, which loads it.
    server.set_state(key, Record{{"page", page_html}});
    run(b->navigate(FixtureServer::url(site, path)));
    auto page = b->page;
    EXPECT_TRUE(testkit::pump_until([&] {
      try {
        // The script can throw while the navigation is replacing the document, and gives null
        // while there is no body yet. Both count as not ready, so the poll goes on instead of
        // failing the test.
        return run(page->evaluate("() => document.body && document.body.dataset.ready === '1'")) == true;
      } catch (const std::exception&) {
        return false;
      }
    }));
    return page;
  }
  std::optional<testkit::ScopedEnv> display_, wayland_;
  std::optional<testkit::ScaledClock> clock;
  std::map<std::string, LinkExtractor> saved_;
};

const std::string kGemConv = FixtureServer::url("gemini.google.com", "/app/conv-1");
const std::string kGemLink = "https://gemini.google.com/share/step-1";
// A control filling the window's top left, so a click at (100, 40) lands on it.
std::string top_left(const std::string& tag, const std::string& attrs, const std::string& text) {
  return "<" + tag + " " + attrs + " style=\"position: fixed; left: 0; top: 0; width: 300px; height: 120px; "
         "display: block\">" + text + "</" + tag + ">";
}

TEST_F(ShareStep, TheTiersAndWhatTheyRecord) {
  struct Case {
    const char* what;
    std::string name;
    LinkExtractor first;
    std::string page;
    // Both the model's scripted turns and the expected number of requests: an empty list also
    // states that no mission ran.
    std::vector<peers::Reply> replies;
    Record share;  // the run-state entry
    std::vector<std::string> lines;  // prefixes that must appear
    bool public_event;
  };
  const std::string copy = top_left("button", "data-copy-text=\"" + kGemLink + "\"", "Copy link");
  // The values of a scripted LinkResult are, in order, the link, its label, the platform, whether
  // it was verified, the reason logged when it was not, and whether the extractor already spent a
  // mission of its own. Only an unverified Gemini result with that last flag false leads to the
  // second tier here.
  const std::vector<Case> cases = {
      {"a valid first-tier link without a label", "Gemini",
       first_tier({kGemLink, "", "gemini", true, "", false}), "<p>report</p>", {},
       {{"url", kGemLink}, {"kind", "public"}, {"label", "Gemini public share"}, {"verified", true}},
       {"[INFO] [Gemini] Inline share-link extracted (", "[WARN] [security] PUBLIC SHARE LINK EMITTED for Gemini: " + kGemLink},
       true},
      {"ChatGPT unverified: the conversation address, no mission", "ChatGPT",
       first_tier({"https://chatgpt.com/c/conv-1", "", "chatgpt", false, "", false}), "<p>report</p>", {},
       {{"url", FixtureServer::url("chatgpt.com", "/c/conv-1")}, {"kind", "conversation"},
        {"label", "ChatGPT conversation"}, {"verified", false}},
       {"[INFO] [ChatGPT] Inline share-link unverified (, "}, false},
      {"the first tier spent its own mission: none more", "Gemini",
       first_tier({"", "", "gemini", false, "cua_fallback: x", true}), copy, {},
       {{"url", kGemConv}, {"kind", "conversation"}, {"label", "Gemini conversation"}, {"verified", false}},
       {"[INFO] [Gemini] Inline share-link unverified (cua_fallback: x, "}, false},
      {"the first tier timed out: no mission", "Gemini", first_tier({}, true), copy, {},
       {{"url", kGemConv}, {"kind", "conversation"}, {"label", "Gemini conversation"}, {"verified", false}},
       {"[INFO] [Gemini] Inline share-link timed out (90s) — falling back to conversation URL silently"}, false},
      {"the mission's copy on the page's clipboard", "Gemini", first_tier({"", "", "gemini", false, "no dialog", false}),
       copy, {anthropic::computer(anthropic::left_click(100, 40), "Copying"), anthropic::text("Done.")},
       {{"url", kGemLink}, {"kind", "public"}, {"label", "Gemini public share"}, {"verified", true}},
       {"[INFO] [Gemini] CUA share-link extracted ("}, false},
      {"the mission opened the share page: the tab's address", "Gemini",
       first_tier({"", "", "gemini", false, "no dialog", false}),
       top_left("a", "href=\"https://gemini.google.com/share/opened-2\"", "Shared"),
       {anthropic::computer(anthropic::left_click(100, 40), "Opening"), anthropic::text("Done.")},
       {{"url", "https://gemini.google.com/share/opened-2"}, {"kind", "public"}, {"label", "Gemini public share"},
        {"verified", true}},
       {"[INFO] [Gemini] CUA share-link extracted ("}, false},
      {"the mission found nothing", "Gemini", first_tier({"", "", "gemini", false, "no dialog", false}), "<p>report</p>",
       {anthropic::text("I could not share it.")},
       {{"url", kGemConv}, {"kind", "conversation"}, {"label", "Gemini conversation"}, {"verified", false}},
       {"[INFO] [Gemini] CUA share-link unverified ("}, false},
  };
  // The time-out row still expects "(90s)" in its log line: that text does not follow the limit
  // set here.
  _P2_SHARE_LINK_LIMIT = 20s;  // one second at this clock
  // The browser bounds a screenshot in real time (10 s, then one retry): Chromium drops one taken
  // while a click's navigation begins, so the mission needs room for the retry at this clock.
  _P2_SHARE_CUA_CAP = 600s;
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const bool chatgpt = k.name == "ChatGPT";
    auto page = chatgpt ? show("chatgpt.com", "chatgpt-share", k.page, "/c/conv-1")
                        : show("gemini.google.com", "gemini-share", k.page, "/app/conv-1");
    _SHARE_LINK_EXTRACTORS[k.name] = k.first;
    for (const auto& r : k.replies) peer.push(r);
    // Several rows share the key "gemini", so events and tier moves left by one row would satisfy
    // or break the checks of the next.
    cloud::detail::clear_recent_events();
    control::reset_tier_escalations();
    // The peer's request count and the log both grow over the whole test, so each row measures
    // from where it began.
    const size_t before = peer.request_count();
    const size_t from = lines().size();
    const std::string key = chatgpt ? "chatgpt" : "gemini";
    // The last argument is read before the step starts. It stays the conversation's address even
    // when the mission's click takes the tab elsewhere, and it is what the unverified rows expect
    // to find recorded.
    run(_record_share_link(k.name, key, page, b, &c, false, page->url()));
    EXPECT_EQ(control::_runtime.agent_share_urls[k.name], k.share);
    // Equality catches both a mission that should not have run and one that stopped early: the
    // copy row needs exactly two requests, one answered by the click and one by the closing text.
    EXPECT_EQ(peer.request_count() - before, k.replies.size());
    const auto l = lines_since(from);
    for (const auto& want : k.lines)
      EXPECT_TRUE(std::any_of(l.begin(), l.end(), [&](auto& s) { return s.rfind(want, 0) == 0; })) << want;
    const auto events = testkit::recent_events_of("public_share_detected");
    // Only a link from the first tier is expected to raise this event. The two rows where the
    // mission gets a public link record it as public and verified, yet expect no event.
    if (k.public_event) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0]["agent"], key);
      EXPECT_EQ(events[0]["data"]["severity"], "HIGH");
      EXPECT_EQ(events[0]["data"]["label"], "Gemini public share");
    } else {
      EXPECT_TRUE(events.empty());
    }
    // The mission's tier move is recorded exactly when the mission ran.
    EXPECT_EQ(static_cast<bool>(control::find_tier_escalation("p2_share_extract:" + key)), !k.replies.empty());
  }
}

}  // namespace
}  // namespace zv::phases
