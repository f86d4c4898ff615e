// A cancelled check ends by cancellation, whatever guard it is waiting inside.
#include "browser/login_check.hpp"
#include "browser/cua/vision_login.hpp"
#include "browser/cua/vision_tier.hpp"
#include "core/loop.hpp"
#include "signin_fixture.hpp"

namespace zv::browser::test {
namespace {

namespace peer = zv::peers::anthropic;

asio::awaitable<void> login_cua(cdp::PagePtr page, const core::llm::AnthropicClient* c) {
  co_await verify_login_cua(page, "claude", c);
}

asio::awaitable<void> pro_tier(cdp::PagePtr page, const core::llm::AnthropicClient* c) {
  co_await _cua_pro_tier_call(page, "claude", c);
}

asio::awaitable<void> markers_after_nav(cdp::PagePtr page) {
  VerifyLoginOptions opts;
  opts.ensure_nav = true;
  co_await verify_login(page, "gemini", opts);
}

class SigninCancel : public SessionPageTest {
 protected:
  // Starts `body`, cancels it once `waiting` holds, and tells whether it ended by cancellation.
  bool ends_by_cancellation(asio::awaitable<void> body, const std::function<bool()>& waiting) {
    auto task = core::Task::start(std::move(body));
    EXPECT_TRUE(testkit::pump_until(waiting));
    task.cancel();
    EXPECT_TRUE(testkit::pump_until([&] { return task.done(); }));
    return task.cancelled();
  }
};

TEST_F(SigninCancel, SettleReReadAndNavigationSleepsPassTheCancellation) {
  face("claude", "loading");
  auto page = open("claude.ai", "/session.html");
  auto c = client();

  // In the settle after a first NO: the heavy model is never asked.
  anthropic.push(peer::text("NO"));
  EXPECT_TRUE(
      ends_by_cancellation(login_cua(page, &c), [&] { return anthropic.request_count() == 1; }));
  // In the sleep before the heavy re-read of an unclear answer.
  anthropic.push(peer::text("maybe"));
  EXPECT_TRUE(
      ends_by_cancellation(pro_tier(page, &c), [&] { return anthropic.request_count() == 2; }));
  EXPECT_EQ(anthropic.request_count(), 2u);

  // In the pause after the start page's navigation.
  face("gemini", "app");
  auto navigated = [&] {
    for (const auto& r : server.requests())
      if (r == "gemini.google.com /app") return true;
    return false;
  };
  EXPECT_TRUE(ends_by_cancellation(markers_after_nav(page), navigated));
}

}  // namespace
}  // namespace zv::browser::test
