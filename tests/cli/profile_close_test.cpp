// The neat close of a run's browser with a real headless session: the worker's watch closes it
// over its own pipe while the login marker holds, so the close kills nothing and the cookie set
// last is on disk when the profile opens again.
#include "cli/profile_close.hpp"

#include <gtest/gtest.h>

#include "browser/session_harness.hpp"
#include "control/commands.hpp"
#include "control/login_close_watch.hpp"
#include "core/epoch_clock.hpp"
#include "core/login_marker.hpp"

namespace zv::cli {
namespace {

using namespace std::chrono_literals;

class NeatCloseSessionTest : public testkit::BrowserSessionTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(prepare()); }
  void TearDown() override {
    control::_active_browser_ref.store(nullptr);
    core::_clear_login_marker();
    close_session();
  }
};

TEST_F(NeatCloseSessionTest, TheWatchClosesTheRunsBrowserAndItsLastCookieStays) {
  open_session();
  const auto profile = (home() / "profile").string();
  const double expires = static_cast<double>(core::epoch_now_ms() / 1000 + 3600);
  std::vector<Record> planted = {Record{{"name", "zv_planted"}, {"value", "kept"},
                                        {"domain", "chatgpt.com"}, {"path", "/"},
                                        {"expires", expires}, {"secure", true}}};
  run(b->context->add_cookies(std::move(planted)));

  control::_active_browser_ref.store(b);
  core::_write_login_marker();
  auto watch = control::start_login_close_watch();
  auto rec = run(_close_profile_browser_neatly(profile));
  watch.cancel();
  run(watch.wait());
  EXPECT_GT(rec["procs"].get<long long>(), 0);
  EXPECT_EQ(rec["hard_killed"], 0);
  EXPECT_LT(rec["elapsed_sec"].get<double>(), 10.0);

  auto again = std::make_shared<browser::Browser>(home() / "profile", true);
  run(again->start());
  auto cookies = run(again->context->cookies());
  run(again->close());
  bool kept = false;
  for (auto& c : cookies)
    if (c["name"] == "zv_planted" && c["value"] == "kept") kept = true;
  EXPECT_TRUE(kept);
}

TEST_F(NeatCloseSessionTest, TheWatchClosesEachLaunchOnceAndOnlyUnderTheMarker) {
  open_session();
  control::_active_browser_ref.store(b);
  auto watch = control::start_login_close_watch(50ms);
  // No marker: the browser stays.
  auto stay = [] () -> asio::awaitable<void> { co_await core::sleep_for(300ms); };
  run(stay());
  EXPECT_TRUE(b->context->is_connected());
  core::_write_login_marker();
  ASSERT_TRUE(testkit::pump_until([&] { return !b->context->is_connected(); }, 15s));
  // A relaunch under the same marker is closed once more.
  run(b->start());
  ASSERT_TRUE(b->context->is_connected());
  ASSERT_TRUE(testkit::pump_until([&] { return !b->context->is_connected(); }, 15s));
  watch.cancel();
  run(watch.wait());
}

}  // namespace
}  // namespace zv::cli
