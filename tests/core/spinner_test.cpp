#include "core/spinner.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <stdexcept>

#include "capture.hpp"
#include "core/console.hpp"
#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

using test::ColorSwitch;
using test::StdoutFile;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::wait_until;

const std::string kWipe80 = "\r" + std::string(78, ' ') + "\r";

// The frames a spinner drew: the pieces between carriage returns that carry a frame.
std::vector<std::string> frames_of(const std::string& out) {
  std::vector<std::string> frames;
  size_t pos = 0;
  while ((pos = out.find("\r  ", pos)) != std::string::npos) {
    size_t end = out.find('\r', pos + 1);
    std::string piece =
        out.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    if (piece.find_first_not_of(' ') != std::string::npos) frames.push_back(piece);
    pos = pos + 1;
  }
  return frames;
}

std::string frame_char(size_t i) { return std::string(_SPINNER_FRAMES.substr((i % 10) * 3, 3)); }

class Spinner : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv cols_{"COLUMNS", "80"};
  ColorSwitch off_{false};
};

TEST_F(Spinner, DrawsFramesWithElapsedSecondsThenWipes) {
  // The checks run after standard output is back, so that a failure's message is seen.
  bool reached_2s = false;
  std::string text;
  {
    StdoutFile out(dir_.path() / "out");
    {
      auto sp = _sync_spinner_ctx("Starting backend");
      sp.enter();
      reached_2s = wait_until([&] { return out.text().find("   2s    ") != std::string::npos; },
                              std::chrono::seconds(10));
      sp.leave();
    }
    text = out.text();
  }
  ASSERT_TRUE(reached_2s);
  ASSERT_GE(text.size(), kWipe80.size());
  EXPECT_EQ(text.substr(text.size() - kWipe80.size()), kWipe80);
  auto frames = frames_of(text.substr(0, text.size() - kWipe80.size()));
  // A frame every 100 ms makes about 20 by the second second. A loaded machine can hold the
  // drawing thread back and make fewer; a spinner that drew twice a second would make 5.
  ASSERT_GE(frames.size(), 8u);
  int last_second = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    // "  <frame>  Starting backend…   <n>s    "
    std::string head = "  " + frame_char(i) + "  Starting backend\u2026   ";
    ASSERT_EQ(frames[i].substr(0, head.size()), head) << i;
    std::string tail = frames[i].substr(head.size());
    ASSERT_EQ(tail.substr(tail.size() - 5), "s    ");
    int secs = std::stoi(tail.substr(0, tail.size() - 5));
    EXPECT_GE(secs, last_second) << i;
    // Frame i comes at least i times 100 ms after the first.
    EXPECT_GE(secs, static_cast<int>(i / 10)) << i;
    last_second = secs;
  }
  EXPECT_EQ(last_second, 2);
}

TEST_F(Spinner, ColouredPieces) {
  ColorSwitch on(true);
  StdoutFile out(dir_.path() / "out");
  auto sp = _sync_spinner_ctx("Probing");
  sp.enter();
  ASSERT_TRUE(wait_until([&] { return !frames_of(out.text()).empty(); }));
  sp.leave();
  auto frames = frames_of(out.text());
  EXPECT_EQ(frames[0], "  " + _ACCENT + frame_char(0) + _RESET + "  " + _DIM + "Probing\u2026" +
                           _RESET + "   " + _DIM + "0s" + _RESET + "    ");
}

TEST_F(Spinner, LabelIsReadForEveryFrame) {
  StdoutFile out(dir_.path() / "out");
  _SyncSpinnerCtx sp("Waiting for daemon");
  sp.enter();
  ASSERT_TRUE(wait_until([&] { return !frames_of(out.text()).empty(); }));
  sp.set_label("Waiting for API");
  ASSERT_TRUE(
      wait_until([&] { return out.text().find("Waiting for API\u2026") != std::string::npos; }));
  sp.leave();
}

TEST_F(Spinner, ExceptionStillStopsAndWipesThenReachesTheCaller) {
  StdoutFile out(dir_.path() / "out");
  EXPECT_THROW(with_spinner("Checking key",
                            [&] {
                              wait_until([&] { return !frames_of(out.text()).empty(); });
                              throw std::runtime_error("key rejected");
                            }),
               std::runtime_error);
  std::string after = out.text();
  EXPECT_EQ(after.substr(after.size() - kWipe80.size()), kWipe80);
  // The drawing thread is gone: a new scope left at once adds only its own wipe.
  EXPECT_EQ(with_spinner("x", [] { return 7; }), 7);
}

TEST_F(Spinner, UsedSpinnerDrawsNothingAndWipesAgain) {
  StdoutFile out(dir_.path() / "out");
  _SyncSpinnerCtx sp("Once");
  sp.enter();
  ASSERT_TRUE(wait_until([&] { return !frames_of(out.text()).empty(); }));
  sp.leave();
  std::string first = out.text();
  sp.enter();
  sp.leave();
  EXPECT_EQ(out.text(), first + kWipe80);
}

TEST_F(Spinner, LeftWithoutEnteringDrawsNothing) {
  StdoutFile out(dir_.path() / "out");
  { _SyncSpinnerCtx sp("never entered"); }
  EXPECT_EQ(out.text(), "");
}

TEST_F(Spinner, AsyncFormKeepsDrawingWhileTheLoopIsBlocked) {
  StdoutFile out(dir_.path() / "out");
  asio::io_context ctx;
  // The body blocks the loop thread until the spinner has drawn two frames by itself.
  auto body = [&]() -> asio::awaitable<std::string> {
    wait_until([&] { return frames_of(out.text()).size() >= 2; });
    co_return "warm";
  };
  auto fut = asio::co_spawn(ctx, with_async_spinner("Cold start", body()), asio::use_future);
  ctx.run();
  EXPECT_EQ(fut.get(), "warm");
  std::string text = out.text();
  EXPECT_GE(frames_of(text).size(), 2u);
  EXPECT_EQ(text.substr(text.size() - kWipe80.size()), kWipe80);
}

TEST_F(Spinner, AsyncFormPassesExceptionsOnAfterWiping) {
  StdoutFile out(dir_.path() / "out");
  asio::io_context ctx;
  auto body = []() -> asio::awaitable<void> {
    throw std::logic_error("browser failed");
    co_return;
  };
  auto fut = asio::co_spawn(ctx, with_async_spinner<void>("Launching", body()), asio::use_future);
  ctx.run();
  EXPECT_THROW(fut.get(), std::logic_error);
  std::string text = out.text();
  EXPECT_EQ(text.substr(text.size() - kWipe80.size()), kWipe80);
}

TEST_F(Spinner, AsyncEnterAndLeaveByHand) {
  StdoutFile out(dir_.path() / "out");
  asio::io_context ctx;
  auto run = [&]() -> asio::awaitable<void> {
    auto sp = _async_spinner_ctx("Verifying logins");
    auto* self = co_await sp.enter();
    EXPECT_EQ(self->label(), "Verifying logins");
    wait_until([&] { return !frames_of(out.text()).empty(); });
    co_await sp.leave();
  };
  auto fut = asio::co_spawn(ctx, run(), asio::use_future);
  ctx.run();
  fut.get();
  EXPECT_NE(out.text().find("Verifying logins\u2026"), std::string::npos);
}

}  // namespace
}  // namespace zv::core
