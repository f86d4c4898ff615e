// The page readers' one way to run scripts: page or frame, argument as data, isolated world,
// and a cancelled caller seeing a cancellation.
#include <gmock/gmock.h>

#include "browser/page_script.hpp"
#include "tests/cdp/harness.hpp"

namespace cdp = zv::cdp;
using zv::Record;
using zv::browser::eval_script;
using zv::browser::eval_script_in_page_world;
using zv::browser::ordinary_failure_text;
using zv::testkit::BrowserTest;
using zv::testkit::FixtureServer;
using zv::testkit::pump_until;

namespace {

// Checks eval_script, which runs a script in a page or frame away from the page's own globals, and
// eval_script_in_page_world, which shares them. The fixture page holds a frame from another host,
// so both kinds of target are tried. Failures are seen through a catch block that calls
// ordinary_failure_text: an ordinary error becomes text, while a cancellation is thrown onward.
class PageScript : public BrowserTest {
 protected:
  cdp::PagePtr open_frames() {
    return open("cdp.test", "/frames.html");
  }
  // Polls because the frame may attach after the page has loaded. On timeout it records a failure
  // and returns null, so callers assert on the result before using it.
  cdp::FramePtr cross_frame(const cdp::PagePtr& page) {
    cdp::FramePtr cross;
    EXPECT_TRUE(pump_until([&] {
      for (auto& f : page->frames())
        if (f->url().find("frame.test/inner.html") != std::string::npos) cross = f;
      return cross != nullptr;
    }));
    return cross;
  }
};

// What a guard around a script sees: the value, or the failure's text.
asio::awaitable<std::string> guarded(cdp::PagePtr page, std::string script) {
  // ordinary_failure_text takes no argument and works on the exception being handled, so it has to
  // be called inside the catch block.
  try {
    auto v = co_await eval_script(page, std::move(script));
    co_return "value " + v.dump();
  } catch (...) {
    co_return "failure " + ordinary_failure_text();
  }
}

TEST_F(PageScript, RunsInThePageOrAFrameWithItsArgumentAsData) {
  auto page = open_frames();
  // Quotes, a backslash, a closing script tag and a template placeholder would break or alter the
  // script if the argument were pasted into its source.
  const std::string tricky = "it's \"quoted\" \\ </script> ${x}";
  Record arg = {{"text", tricky}, {"n", 3}};
  // The sum shows that n arrives as a number: 3 + 1 gives 4, where a string would give "31".
  EXPECT_EQ(run(eval_script(page, "(a) => a.text + '|' + (a.n + 1)", arg)), tricky + "|4");
  EXPECT_EQ(run(eval_script(page, "document.title")), "frames");
  EXPECT_EQ(run(eval_script(page, "() => undefined")), Record());

  auto cross = cross_frame(page);
  ASSERT_TRUE(cross);
  // A frame can be listed before its document is there, so wait for an element of it before
  // evaluating.
  run(cross->wait_for_selector("#inner"));
  EXPECT_EQ(run(eval_script(cross, "() => location.host")), "frame.test");
  EXPECT_EQ(run(eval_script(cross, "(s) => document.querySelector(s).textContent", "#count")), "0");
}

TEST_F(PageScript, IsolatedFromThePagesGlobalsUnlessAskedFor) {
  auto page = open_frames();
  // A page that rewrites built-ins cannot change what the readers see.
  run(page->evaluate(
      "() => { window.pageOnly = 'page'; Array.prototype.map = () => { throw new Error('x'); }; }"));
  EXPECT_EQ(run(eval_script(page, "() => typeof window.pageOnly")), "undefined");
  // The page's replaced map throws, so getting [2, 4] proves that the script used untouched
  // built-ins.
  EXPECT_EQ(run(eval_script(page, "() => [1, 2].map((n) => n * 2)")), Record({2, 4}));
  EXPECT_EQ(run(eval_script_in_page_world(page, "() => window.pageOnly")), "page");

  auto cross = cross_frame(page);
  ASSERT_TRUE(cross);
  run(cross->wait_for_selector("#inner"));
  EXPECT_EQ(run(eval_script(cross, "() => typeof window.innerMarker")), "undefined");
  EXPECT_EQ(run(eval_script_in_page_world(cross, "() => window.innerMarker")), "inner-main-world");
}

TEST_F(PageScript, OrdinaryFailuresAreTextsForTheGuards) {
  auto page = open_frames();
  EXPECT_THAT(
      run(guarded(page, "() => { throw new Error('boom in page'); }")),
      ::testing::AllOf(::testing::StartsWith("failure "), ::testing::HasSubstr("boom in page")));
  EXPECT_EQ(run(guarded(page, "() => 7")), "value 7");
  run(page->close());
  // With the tab gone, the guard still gets text, and it begins with the known closed-target
  // wording.
  EXPECT_THAT(run(guarded(page, "() => 7")),
              ::testing::StartsWith(std::string("failure ") + cdp::kTargetClosedText));
}

TEST_F(PageScript, ACancelledCallerSeesACancellationNotAFailure) {
  auto page = open_frames();
  bool started = false;
  std::string outcome;
  auto body = [&]() -> asio::awaitable<void> {
    try {
      started = true;
      // This promise never settles, so only the cancellation can end the wait.
      co_await eval_script(page, "() => new Promise(() => {})");
      outcome = "returned";
    } catch (...) {
      try {
        // For a cancellation this call throws instead of returning text, which leads to the inner
        // catch; an outcome starting with "ordinary" would mean it was mistaken for a failure.
        outcome = "ordinary " + ordinary_failure_text();
      } catch (const std::exception& e) {
        outcome = zv::core::is_cancellation(std::current_exception())
                      ? "cancelled"
                      : std::string("other ") + e.what();
      }
    }
  };
  asio::cancellation_signal cancel;
  bool finished = false;
  auto done = [&](std::exception_ptr) { finished = true; };
  // Binding the slot to the completion handler is what carries cancel.emit() into the coroutine.
  asio::co_spawn(zv::core::loop(), body(), asio::bind_cancellation_slot(cancel.slot(), done));
  ASSERT_TRUE(pump_until([&] { return started; }));
  // Let the evaluation reach the browser before cancelling it.
  ASSERT_TRUE(pump_until([&] { return run(page->evaluate("() => 1")) == 1; }));
  // Coroutines started by co_spawn react only to terminal cancellation by default.
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(pump_until([&] { return finished; }));
  EXPECT_EQ(outcome, "cancelled");
  // The tab still answers afterwards.
  EXPECT_EQ(run(eval_script(page, "() => 2")), 2);
}

}  // namespace
