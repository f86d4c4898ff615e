// Launch, evaluation, tabs, closed tabs, a killed browser and the profile across relaunches.
#include <signal.h>

#include <gmock/gmock.h>

#include "tests/cdp/harness.hpp"

namespace cdp = zv::cdp;
using ::testing::HasSubstr;
using zv::Record;
using zv::testkit::BrowserTest;
using zv::testkit::FixtureServer;
using zv::testkit::pump_until;
using zv::testkit::ready;

namespace {

// Checks the browser layer end to end against a real Chromium, from the first evaluate to a
// relaunch on the same profile. Test bodies are plain functions: run drives the process loop until
// one coroutine finishes, and event handlers get their turn only while run or pump_until is
// turning that loop. Tests that need a command left hanging spawn it with use_future and pump
// until the future is ready. The tests share the server, profile and context held by the harness
// fixture, whose TearDown closes a browser that is still connected.
class CdpCore : public BrowserTest {};

TEST_F(CdpCore, EvaluatePassesTheArgumentAsData) {
  auto page = first_page();
  run(page->goto_(FixtureServer::url("cdp.test", "/index.html"), "domcontentloaded"));
  EXPECT_EQ(page->url(), "https://cdp.test/index.html");

  struct Case {
    const char* script;
    Record arg;
    Record want;
  };
  // A promise is awaited before its value comes back, so the async row gives "done!" and not a
  // promise. A null Record reaches the script as null, which is not strictly equal to undefined,
  // hence false.
  const Case cases[] = {
      {"(a) => a.x * 2", {{"x", 21}}, 42},
      {"async (s) => s + '!'", "done", "done!"},
      // Text that would break out of a script if it were spliced into one.
      {"(s) => s", "'); throw new Error('x'); ('", "'); throw new Error('x'); ('"},
      {"(v) => v === undefined", nullptr, false},
      {"(list) => list.length", Record::array({1, 2, 3}), 3},
  };
  for (auto& c : cases) EXPECT_EQ(run(page->evaluate(c.script, c.arg)), c.want) << c.script;

  EXPECT_EQ(run(page->evaluate("document.title")), "cdp fixture");
  EXPECT_EQ(run(page->evaluate("() => document.querySelector('h1').textContent")), "Fixture home");
  // The trailing semicolon makes this a statement, so the script text cannot simply be wrapped in
  // parentheses as an expression.
  EXPECT_EQ(run(page->evaluate("1 + 1;")), 2);
  // JSON has no undefined, so it comes back as a null Record.
  EXPECT_TRUE(run(page->evaluate("undefined")).is_null());
  EXPECT_EQ(run(page->evaluate("navigator.webdriver")), false);
  // The page's own globals are visible to evaluate.
  EXPECT_EQ(run(page->evaluate("Array.isArray(window.clicks)")), true);
  // A 1 MiB string comes back whole.
  EXPECT_EQ(run(page->evaluate("(n) => 'x'.repeat(n).length", 1 << 20)), 1 << 20);
  // Lone surrogates in page text survive the trip.
  EXPECT_EQ(run(page->evaluate("() => 'a\\ud800b'")),
            "a\xEF\xBF\xBD"
            "b");

  try {
    run(page->evaluate("() => { throw new Error('boom here'); }"));
    // FAIL returns from the test, so it is reached only when the script's exception was lost on
    // the way.
    FAIL() << "no error";
  } catch (const cdp::EvaluationError& e) {
    EXPECT_THAT(e.what(), HasSubstr("boom here"));
  }
}

TEST_F(CdpCore, GotoReportsNetworkErrorsAndWaitsForLoad) {
  auto page = first_page();
  try {
    // The .invalid top-level domain is reserved and does not resolve, so the failure needs no
    // outside network state.
    run(page->goto_("https://nowhere.invalid/", "load"));
    FAIL() << "no error";
  } catch (const cdp::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("net::ERR_NAME_NOT_RESOLVED"));
  }
  run(page->goto_(FixtureServer::url("cdp.test", "/delayed.html"), "load"));
  // A document becomes "complete" just before its load event, so a goto that returned too early
  // would show up here as "interactive" or "loading".
  EXPECT_EQ(run(page->evaluate("document.readyState")), "complete");
  run(page->reload("domcontentloaded"));
  EXPECT_EQ(page->url(), "https://cdp.test/delayed.html");
  // An unknown wait state must be refused with an error and not treated as one of the known
  // states.
  EXPECT_THROW(run(page->goto_(FixtureServer::url("cdp.test", "/"), "sometime")), cdp::Error);
}

TEST_F(CdpCore, PrefixPagesServeMadeUpAddressesBelowThem) {
  // The two prefixes overlap on purpose: /c/deep/1 lies below both, and the title shows which of
  // the two pages was served.
  server.serve_prefix("cdp.test", "/c/", "child.html");
  server.serve_prefix("cdp.test", "/c/deep/", "delayed.html");
  auto page = first_page();
  struct Case {
    const char* path;
    const char* title;  // empty: not found
  } cases[] = {
      {"/c/6780aa01", "child"},
      {"/c/6780aa01?model=x", "child"},
      {"/c/deep/1", "delayed"},        // the longest prefix wins
      {"/index.html", "cdp fixture"},  // a real file is served as before
      {"/d/6780aa01", ""},
  };
  for (const auto& c : cases) {
    // A path the server does not know still loads as a page, so goto returns normally and the body
    // text has to tell the difference.
    run(page->goto_(FixtureServer::url("cdp.test", c.path), "load"));
    auto title = run(page->evaluate("document.title")).get<std::string>();
    auto body = run(page->evaluate("document.body ? document.body.innerText : ''"));
    // Tests the first character, so an empty title selects the not-found branch.
    if (*c.title) {
      EXPECT_EQ(title, c.title) << c.path;
      EXPECT_EQ(page->url(), FixtureServer::url("cdp.test", c.path)) << "no redirect";
    } else {
      EXPECT_EQ(body, "not found") << c.path;
    }
  }
  // Another site does not see the prefix.
  run(page->goto_(FixtureServer::url("frame.test", "/c/6780aa01"), "load"));
  EXPECT_EQ(run(page->evaluate("document.body.innerText")), "not found");
}

TEST_F(CdpCore, TwoTabsAndThePageEvents) {
  std::vector<cdp::PagePtr> seen;
  // The first tab exists before this handler is registered and is not announced again, so new_page
  // accounts for the single entry expected below.
  ctx->on_page([&](cdp::PagePtr p) { seen.push_back(p); });
  auto first = first_page();
  auto second = run(ctx->new_page());
  ASSERT_EQ(ctx->pages().size(), 2u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], second);

  run(first->goto_(FixtureServer::url("cdp.test", "/index.html")));
  run(second->goto_(FixtureServer::url("frame.test", "/inner.html")));
  EXPECT_EQ(run(first->evaluate("location.host")), "cdp.test");
  EXPECT_EQ(run(second->evaluate("location.host")), "frame.test");
  run(second->bring_to_front());

  // A popup opened by the page is a page of the context too.
  run(first->evaluate("() => { window.open('https://frame.test/inner.html'); }"));
  ASSERT_TRUE(pump_until([&] { return seen.size() == 2; }));

  bool closed = false;
  // Nothing pumps the loop between close and the check of the flag, so the handler must have run
  // by the time close finishes.
  second->on_close([&](cdp::PagePtr) { closed = true; });
  run(second->close());
  EXPECT_TRUE(closed);
  EXPECT_TRUE(second->is_closed());
  // Three pages were open, namely first, second and the popup; closing second leaves two.
  EXPECT_EQ(ctx->pages().size(), 2u);
}

TEST_F(CdpCore, ATabClosedWhileACommandWaitsFailsIt) {
  auto page = first_page();
  // This tab outlives the other one and shows at the end that the failure stayed with the closed
  // tab.
  auto keep = run(ctx->new_page());
  run(page->goto_(FixtureServer::url("cdp.test", "/index.html")));
  // The promise does not settle, so run would sit here until its limit; the spawned evaluate waits
  // while the test goes on.
  auto pending =
      asio::co_spawn(zv::core::loop(), page->evaluate("new Promise(() => {})"), asio::use_future);
  // Close it from outside the page object, as a user closing the tab would.
  run([&]() -> asio::awaitable<void> {
    // The lambda is a temporary that lives until run returns, so its captures stay valid while the
    // coroutine is suspended.
    Record params{{"targetId", page->target_id()}};
    co_await ctx->connection()->root()->send("Target.closeTarget", params);
  }());
  // The future must be ready before get is called, because get would block the same thread that
  // has to turn the loop.
  ASSERT_TRUE(pump_until([&] { return ready(pending); }));
  try {
    pending.get();
    FAIL() << "no error";
  } catch (const cdp::TargetClosedError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Target page, context or browser has been closed"));
  }
  EXPECT_TRUE(page->is_closed());
  // Later operations fail the same way; the other tab still works.
  EXPECT_THROW(run(page->goto_(FixtureServer::url("cdp.test", "/"))), cdp::TargetClosedError);
  EXPECT_THROW(run(page->bring_to_front()), cdp::TargetClosedError);
  EXPECT_EQ(run(keep->evaluate("1")), 1);
}

TEST_F(CdpCore, AKilledBrowserIsReportedAndFailsWhatWaits) {
  auto page = first_page();
  // Empty means no close event has arrived yet, which a plain bool could not tell from a close
  // without a crash.
  std::optional<bool> crashed;
  ctx->on_close([&](bool c) { crashed = c; });
  auto pending =
      asio::co_spawn(zv::core::loop(), page->evaluate("new Promise(() => {})"), asio::use_future);
  // The predicate cannot hold, so this just turns the loop for 200 ms and lets the evaluate get
  // under way before the kill.
  pump_until([] { return false; }, std::chrono::milliseconds(200));
  // SIGKILL cannot be handled, so the browser gets no chance to announce its end.
  ASSERT_EQ(::kill(ctx->pid(), SIGKILL), 0);
  ASSERT_TRUE(pump_until([&] { return crashed.has_value(); }));
  EXPECT_TRUE(*crashed);
  EXPECT_TRUE(ctx->crashed());
  EXPECT_FALSE(ctx->is_connected());
  EXPECT_TRUE(page->is_closed());
  ASSERT_TRUE(pump_until([&] { return ready(pending); }));
  try {
    pending.get();
    FAIL() << "no error";
  } catch (const cdp::ConnectionClosedError& e) {
    EXPECT_THAT(e.what(), HasSubstr("browser has been closed"));
  }
  // The waiting command ended with ConnectionClosedError; calls begun after the loss are expected
  // to give TargetClosedError.
  EXPECT_THROW(run(ctx->cookies()), cdp::TargetClosedError);
  EXPECT_THROW(run(ctx->new_page()), cdp::TargetClosedError);
}

TEST_F(CdpCore, TheProfileKeepsACookieAcrossACleanCloseAndRelaunch) {
  auto page = first_page();
  // The max_age of 86400 seconds, one day, makes this a persistent cookie; a session cookie would
  // not be expected to outlive the browser.
  run(page->goto_(FixtureServer::url(
      "cdp.test", "/__fixture/set-cookie?name=session_id&value=abc123&max_age=86400")));
  bool closed_event = false;
  // The flag stays false if the close is reported as a crash, so it checks both the event and its
  // argument.
  ctx->on_close([&](bool crashed) { closed_event = !crashed; });
  run(ctx->close());
  EXPECT_TRUE(closed_event);
  EXPECT_FALSE(ctx->crashed());
  // options() names the same profile folder again, which works only because the first browser has
  // already closed.
  ctx = launch(options());
  auto cookies = run(ctx->cookies());
  auto it = std::find_if(cookies.begin(), cookies.end(),
                         [](const Record& c) { return c["name"] == "session_id"; });
  ASSERT_NE(it, cookies.end());
  EXPECT_EQ((*it)["value"], "abc123");
  EXPECT_EQ((*it)["domain"], "cdp.test");
  EXPECT_GT((*it)["expires"].get<double>(), 0);
}

class CdpLaunch : public BrowserTest {
 protected:
  // SetUp reads this flag, and the constructor runs before it. The context stays null until a test
  // launches, which TearDown allows for.
  CdpLaunch() { launch_in_setup = false; }
};

TEST_F(CdpLaunch, AMissingExecutableIsAnError) {
  auto o = options();
  // The path lies in the test's own folder, so no installed browser can be found there by chance.
  o.executable = (profile.path() / "no-such-browser").string();
  try {
    launch(o);
    FAIL() << "no error";
  } catch (const cdp::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("no-such-browser"));
  }
}

TEST_F(CdpLaunch, ASecondBrowserOnTheSameProfileIsAnError) {
  ctx = launch(options());
  // The result is not assigned, so ctx still holds the first browser, which must come through the
  // refused launch unharmed.
  EXPECT_THROW(launch(options()), cdp::Error);
  EXPECT_TRUE(ctx->is_connected());
  EXPECT_EQ(run(first_page()->evaluate("2 * 3")), 6);
}

}  // namespace
