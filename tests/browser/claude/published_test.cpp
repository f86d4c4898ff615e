// The published-page route of Claude report extraction in a real browser session: the
// publishing step and the HTML-to-Markdown route are hook doubles, the published page is the
// claude.site fixture.
#include <gmock/gmock.h>

#include "browser/claude/artifact.hpp"
#include "tests/browser/claude/session.hpp"

using zv::Record;
using namespace zv::browser;
namespace cdp = zv::cdp;
using namespace zv::browser::claude;
using namespace std::chrono_literals;

namespace {

// Filled in by the hook doubles and read by the tests. Tests with several cases assign a fresh
// value before each one, so that nothing from an earlier case satisfies a later check.
struct Seen {
  int publishes = 0;
  std::vector<std::string> selectors;
  std::string label;
  std::string url;       // the tab the route was handed
  bool admitted = false;  // the popup guard had admitted that tab
};

// The route double: waits (on events, with a deadline) until the session's popup guard has
// judged the tab, then answers the first `article`'s text, if any.
asio::awaitable<std::string> read_published(zv::browser::BrowserPtr b, cdp::PagePtr tab,
                                            std::vector<std::string> selectors, std::string label,
                                            Seen* seen) {
  // The arguments were taken by value because they have to survive the waits below inside the
  // coroutine. The record is only pointed to and belongs to the fixture, which outlives the run.
  seen->selectors = std::move(selectors);
  seen->label = std::move(label);
  // An address recorded here also proves that the route ran at all. Tests check for an empty one
  // to show that it did not.
  seen->url = tab->url();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The loop ends on admission, on closing or at the deadline, so a tab that is never judged
  // cannot hang the test.
  while (!b->is_known(tab) && !tab->is_closed() && std::chrono::steady_clock::now() < deadline)
    co_await zv::core::sleep_for(20ms);
  // Asked again because the loop does not say which of its three conditions ended it.
  seen->admitted = b->is_known(tab) && !tab->is_closed();
  // A page without an article gives an empty string instead of a script error, which is how the
  // bare page stands for "nothing usable".
  Record text = co_await eval_script(
      tab, "() => { const a = document.querySelector('article'); return a ? a.innerText : ''; }");
  co_return text.get<std::string>();
}

asio::awaitable<std::string> answer(std::string url) { co_return url; }
// The co_return that is never reached makes this a coroutine. The exception therefore appears when
// the result is awaited, as it would from a real publishing step, and not while the hook is being
// called.
asio::awaitable<std::string> raise(std::string what) {
  throw std::runtime_error(what);
  co_return std::string();
}

class ClaudePublished : public zv::testkit::ClaudeSessionTest {
 protected:
  // Publishing answers `url` (or raises `publish_error`); the route double reads the tab.
  void hooks(const std::string& url, const std::string& publish_error = "") {
    // The address and error text are copied into the hook, since the callers pass temporaries. The
    // fixture itself is captured by pointer, so the hooks must not be run after it is gone.
    ExtractionHooks h;
    h.publish_open_claude_artifact = [this, url, publish_error](cdp::PagePtr, BrowserPtr,
                                                                const zv::core::llm::AnthropicClient*,
                                                                bool) {
      // Counted before the outcome is chosen, so a publish that raises is counted too.
      ++seen.publishes;
      return publish_error.empty() ? answer(url) : raise(publish_error);
    };
    h._extract_html_to_md = [this](cdp::PagePtr tab, std::vector<std::string> selectors,
                                   std::string label) {
      // Admission is judged by the fixture's own session, whichever browser was handed to extract.
      return read_published(b, std::move(tab), std::move(selectors), std::move(label), &seen);
    };
    set_extraction_hooks(std::move(h));
  }
  // The browser may be null or a different session, while the page is still the fixture's. The
  // client is local, which works because run returns only after the extraction has finished with
  // the pointer.
  std::string extract(BrowserPtr browser) {
    auto c = client();
    return run(_extract_claude_via_published_page(b->page, std::move(browser), &c, "Claude"));
  }
  size_t tabs() const { return b->context->pages().size(); }
  // Requests for the published page. The browser makes requests of its own meanwhile (an
  // account check on Google's sign-in host), so all requests are no measure.
  size_t published_requests() const {
    // The space before the path ties the match to where the path begins, and a query string after
    // it still matches.
    size_t n = 0;
    for (const auto& r : server.requests())
      if (r.find(" /published.html") != std::string::npos) ++n;
    return n;
  }

  Seen seen;
};

// A null browser has to be noticed before the publishing step: no publish, no log line and no
// pause.
TEST_F(ClaudePublished, WithoutABrowserNothingIsDone) {
  zv::testkit::RecordingClock clock;
  hooks("https://claude.site/published.html");
  // Remembers the log position, so that lines(from) shows only what this extraction wrote.
  size_t from = lines().size();
  EXPECT_EQ(extract(nullptr), "");
  EXPECT_EQ(seen.publishes, 0);
  EXPECT_TRUE(lines(from).empty());
  EXPECT_TRUE(clock.sleeps().empty());
}

// The missing session is found only after publishing, hence one publish. The error ends as a
// warning and empty text, not as an exception for the caller.
TEST_F(ClaudePublished, AnUnstartedSessionOpensNoTab) {
  zv::testkit::RecordingClock clock;
  hooks("https://claude.site/published.html");
  auto unstarted = std::make_shared<Browser>((home() / "unstarted").string());
  size_t from = lines().size();
  EXPECT_EQ(extract(unstarted), "");
  EXPECT_EQ(seen.publishes, 1);
  EXPECT_THAT(lines(from), ::testing::Contains(::testing::AllOf(
                              ::testing::StartsWith("[WARN] [Claude] T2 published-page extraction "
                                                    "failed: "),
                              ::testing::EndsWith("the session is not started"))));
}

TEST_F(ClaudePublished, OnlyHttpsOnThePublishingHostIsOpened) {
  zv::testkit::RecordingClock clock;
  const std::string miss =
      "[DEBUG] [Claude] T2 publish didn't produce claude.site URL — fall through to Tier 3";
  // The refused addresses each break one rule: a wrong host, the right name as the front of a
  // longer host, the name only in the query, or plain http. Upper case and the www subdomain are
  // accepted, so the host has to be compared as a host and without regard to case.
  struct Case {
    const char* url;
    bool opened;
  } cases[] = {
      {"", false},
      {"https://claude.ai/chat/123", false},
      {"https://claude.site.elsewhere.test/published.html", false},
      {"https://elsewhere.test/published.html?from=claude.site", false},
      {"http://claude.site/published.html", false},
      {"HTTPS://CLAUDE.SITE/published.html", true},
      {"https://www.claude.site/published.html", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    hooks(c.url);
    // Assigned in place, since the route double keeps the address of this member.
    seen = Seen();
    size_t before = tabs(), from = lines().size();
    auto requests = published_requests();
    std::string md = extract(b);
    // The count of pages may lag behind the closing, so events are pumped until it is back where
    // it began.
    EXPECT_TRUE(zv::testkit::pump_until([&] { return tabs() == before; }));
    auto logged = lines(from);
    // A refusal leaves exactly one debug line, no request for the page and an unused route.
    if (!c.opened) {
      EXPECT_EQ(md, "");
      EXPECT_THAT(logged, ::testing::ElementsAre(miss));
      // The list of requests is built only if the comparison fails, because the streamed part of
      // the macro is not evaluated otherwise.
      EXPECT_EQ(published_requests(), requests) << [&] {
        std::string all;
        for (const auto& r : server.requests()) all += r + "\n";
        return all;
      }();
      EXPECT_TRUE(seen.url.empty());
      continue;
    }
    EXPECT_THAT(md, ::testing::HasSubstr("Prices fell by a fifth"));
    ASSERT_FALSE(logged.empty());
    // The address is logged as publishing gave it, upper case included.
    EXPECT_EQ(logged[0], "[INFO] [Claude] T2 published-page: navigating new tab to " +
                             std::string(c.url));
    EXPECT_TRUE(seen.admitted) << "the popup guard closed the tab";
    EXPECT_EQ(seen.label, "Claude");
    // The order is checked as well as the content.
    EXPECT_THAT(seen.selectors,
                ::testing::ElementsAre("article", "main article", "main",
                                       "[class*=\"artifact\"] [class*=\"content\"]",
                                       "[class*=\"content\"] article", ".prose", ".markdown",
                                       "body main", "body article"));
  }
  // The settle pause once per opened tab; the popup guard's polls of each new tab (0.5 s)
  // run on the same clock.
  EXPECT_EQ(clock.count(2500ms), 2u);
  // Any other length of pause fails here, so a new wait in the route must be added to this list.
  EXPECT_THAT(clock.sleeps(), ::testing::Each(::testing::AnyOf(::testing::Eq(2500ms),
                                                               ::testing::Eq(500ms))));
}

// Three ways to end with empty text. The first fails before a tab is opened, the second while
// opening the address, and the third finds a page without an article, which counts as a plain miss
// and gives no warning.
TEST_F(ClaudePublished, FailuresCloseTheTabAndGiveEmptyText) {
  zv::testkit::RecordingClock clock;
  // The part before the filler is 30 characters, so the address is 130 long and the logged one
  // ends after 50 of the 100 q's.
  const std::string long_url = "https://claude.site/bare.html?" + std::string(100, 'q');
  struct Case {
    const char* name;
    std::string url, publish_error;
    const char* warn;  // the WARN line's start, or none
  } cases[] = {
      {"publishing raised", "", "publish dialog gone", "[WARN] [Claude] T2 published-page extraction failed: publish dialog gone"},
      {"the navigation failed", "https://missing.claude.site/published.html", "",
       "[WARN] [Claude] T2 published-page extraction failed: "},
      {"no usable container", long_url, "", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks(c.url, c.publish_error);
    seen = Seen();
    size_t before = tabs(), from = lines().size();
    EXPECT_EQ(extract(b), "");
    EXPECT_TRUE(zv::testkit::pump_until([&] { return tabs() == before; }));
    std::vector<std::string> warns;
    for (auto& l : lines(from))
      if (l.rfind("[WARN]", 0) == 0) warns.push_back(l);
    // Exactly one warning is expected where a start is given, and the test stops before indexing
    // if there is none.
    if (c.warn) {
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_THAT(warns[0], ::testing::StartsWith(c.warn));
    } else {
      EXPECT_TRUE(warns.empty());
      // The address shown is cut to its first 80 characters.
      EXPECT_THAT(lines(from), ::testing::Contains("[INFO] [Claude] T2 published-page: navigating new tab to " +
                                                    long_url.substr(0, 80)));
    }
  }
}

// The client is held by value because the task runs on after the call that made it, and the
// extraction points into this copy.
asio::awaitable<void> extract_in_task(cdp::PagePtr page, BrowserPtr browser,
                                      zv::core::llm::AnthropicClient client) {
  co_await _extract_claude_via_published_page(page, browser, &client, "Claude");
}

// Nothing sets the event, so only a cancel can end this wait.
asio::awaitable<void> park_forever(const zv::core::Event* never) { co_await never->wait(); }

TEST_F(ClaudePublished, ACancelInTheSettlePauseClosesTheTabAndPropagates) {
  zv::testkit::RecordingClock clock;
  zv::core::Event never;
  bool settling = false;
  // Every sleep on this clock is parked, and the one of 2500 ms tells the test that the extraction
  // has reached the settle pause. It must be installed before the task starts.
  clock.on_sleep = [&](std::chrono::steady_clock::duration d) {
    if (d == 2500ms) settling = true;
    return park_forever(&never);
  };
  hooks("https://claude.site/published.html");
  size_t before = tabs();
  auto c = client();
  auto task = zv::core::Task::start(extract_in_task(b->page, b, c));
  ASSERT_TRUE(zv::testkit::pump_until([&] { return settling; }));
  // The tab is already open during the pause, so the cancel really has something to clean up.
  EXPECT_EQ(tabs(), before + 1);
  task.cancel();
  ASSERT_TRUE(zv::testkit::pump_until([&] { return task.done(); }));
  // Unlike the failures above, a cancel must not be turned into empty text: the task has to end as
  // cancelled, and the tab has to go as well.
  EXPECT_TRUE(task.cancelled());
  ASSERT_TRUE(zv::testkit::pump_until([&] { return tabs() == before; }));
  EXPECT_TRUE(seen.url.empty()) << "the route ran after the cancel";
}

}  // namespace
