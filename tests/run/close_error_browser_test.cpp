// The crash-retry plan's test for a browser that went away, on the errors the browser layer
// really raises: a closed tab, a killed browser, and a page script's own failure beside them.
#include <signal.h>

#include <gtest/gtest.h>

#include "run/retry_plan.hpp"
#include "tests/cdp/harness.hpp"

namespace zv::run {
namespace {

using testkit::FixtureServer;

class CloseErrors : public testkit::BrowserTest {
 protected:
  template <class T>
  std::exception_ptr error_of(asio::awaitable<T> aw) {
    try {
      run(std::move(aw));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
};

TEST_F(CloseErrors, TheLayersErrorsAreRecognised) {
  auto page = open("cdp.test", "/index.html");
  auto script_error = error_of(page->evaluate("() => { throw new Error('boom'); }"));
  ASSERT_TRUE(script_error);
  EXPECT_FALSE(_is_browser_close_error(script_error));

  auto spare = run(ctx->new_page());
  run(spare->close());
  auto tab_closed = error_of(spare->bring_to_front());
  ASSERT_TRUE(tab_closed);
  EXPECT_TRUE(_is_browser_close_error(tab_closed));

  ASSERT_EQ(::kill(ctx->pid(), SIGKILL), 0);
  ASSERT_TRUE(testkit::pump_until([&] { return !ctx->is_connected(); }));
  auto browser_gone = error_of(ctx->new_page());
  ASSERT_TRUE(browser_gone);
  EXPECT_TRUE(_is_browser_close_error(browser_gone));
}

}  // namespace
}  // namespace zv::run
