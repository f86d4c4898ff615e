// Capture and input on the session's current tab: each operation is one call of the layer's
// mouse, keyboard or screenshot, with nothing added (no scrolling into view, no waits).
#include <map>
#include <stdexcept>

#include "browser/browser.hpp"
#include "core/base64.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"

namespace zv::browser {

using namespace std::chrono_literals;

namespace {

// The tab every operation acts on; an unstarted or closed session has none.
cdp::Page& current(const cdp::PagePtr& page) {
  // Throwing here turns a missing tab into an ordinary failure that the awaiting caller can catch,
  // instead of a null dereference.
  if (!page) throw cdp::TargetClosedError("the session has no current tab");
  return *page;
}

// The page pointer is taken by value, so the tab object outlives the wait even if the session
// moves to another one. The result is the PNG as base64 text.
asio::awaitable<std::string> capture(cdp::PagePtr page, cdp::Millis timeout) {
  auto& p = current(page);
  cdp::ScreenshotOptions options;
  options.type = "png";
  options.timeout = timeout;
  auto png = co_await p.screenshot(options);
  co_return core::base64_encode(png);
}

}  // namespace

// The computer tool's key names, compared trimmed and lower-cased, and the layer's names.
std::string _translate_key_combo(const std::string& combo) {
  // A name outside this table passes through trimmed but with its case kept: "Ctrl + a" gives
  // "Control+a", while "T" stays "T".
  static const std::map<std::string, std::string> mapping = {
      {"ctrl", "Control"},   {"alt", "Alt"},           {"shift", "Shift"},
      {"meta", "Meta"},      {"super", "Meta"},        {"cmd", "Meta"},
      {"return", "Enter"},   {"enter", "Enter"},       {"backspace", "Backspace"},
      {"delete", "Delete"},  {"tab", "Tab"},           {"escape", "Escape"},
      {"esc", "Escape"},     {"space", " "},           {"up", "ArrowUp"},
      {"down", "ArrowDown"}, {"left", "ArrowLeft"},    {"right", "ArrowRight"},
      {"pageup", "PageUp"},  {"pagedown", "PageDown"}, {"home", "Home"},
      {"end", "End"}};
  std::string out;
  size_t start = 0;
  while (true) {
    size_t plus = combo.find('+', start);
    std::string part = core::strip(
        combo.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    auto it = mapping.find(core::to_lower_ascii(part));
    // Testing `start` as well as `out` keeps the separator after an empty first part: "+a" comes
    // out as "+a", not "a".
    if (!out.empty() || start > 0) out += "+";
    out += it != mapping.end() ? it->second : part;
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return out;
}

// Two attempts: up to 10 s, a 2 s pause, then up to 15 s. A second failure is not logged and gives
// an empty string, so callers must test for that. Cancellation leaves as an exception from either
// attempt.
asio::awaitable<std::string> Browser::screenshot() {
  std::string shot;
  // C++ forbids co_await inside a catch handler, so the pause and the retry sit after the try
  // block and this flag tells them whether they are needed.
  bool taken = false;
  try {
    shot = co_await capture(page, cdp::Millis(10000));
    taken = true;
  } catch (const std::exception& e) {
    // This comes before the log line so that a cancelled run is neither reported as a failed
    // screenshot nor retried.
    core::rethrow_if_cancelled();
    core::log(std::string("Screenshot failed: ") + e.what(), "WARN");
  }
  if (taken) co_return shot;
  co_await core::wait_clock().sleep(2s);
  try {
    shot = co_await capture(page, cdp::Millis(15000));
  } catch (const std::exception&) {
    core::rethrow_if_cancelled();
    shot.clear();
  }
  co_return shot;
}

asio::awaitable<void> Browser::left_click(double x, double y) {
  co_await current(page).mouse().click(x, y);
}

asio::awaitable<void> Browser::right_click(double x, double y) {
  co_await current(page).mouse().click(x, y, "right");
}

asio::awaitable<void> Browser::double_click(double x, double y) {
  co_await current(page).mouse().dblclick(x, y);
}

asio::awaitable<void> Browser::triple_click(double x, double y) {
  co_await current(page).mouse().click(x, y, "left", 3);
}

asio::awaitable<void> Browser::middle_click(double x, double y) {
  co_await current(page).mouse().click(x, y, "middle");
}

asio::awaitable<void> Browser::type_text(std::string text) {
  co_await current(page).keyboard().type(std::move(text), cdp::Millis(20));
}

asio::awaitable<void> Browser::key(std::string combo) {
  co_await current(page).keyboard().press(_translate_key_combo(combo));
}

asio::awaitable<void> Browser::mouse_move(double x, double y) {
  co_await current(page).mouse().move(x, y);
}

asio::awaitable<void> Browser::scroll(double x, double y, std::string direction, double amount) {
  // The local copy keeps both steps on one tab, even if the session's `page` changes while the
  // move is awaited.
  auto p = page;
  // The wheel acts at the pointer's position, so the pointer has to reach the target first.
  co_await current(p).mouse().move(x, y);
  // One unit of `amount` is 100 wheel units: 3 gives dy = 300, "up" gives dy = -300, and "left"
  // gives dx = -300 with dy back at 0.
  double dx = 0, dy = 100 * amount;  // any other direction scrolls down
  if (direction == "up") dy = -100 * amount;
  if (direction == "left") dx = -100 * amount, dy = 0;
  if (direction == "right") dx = 100 * amount, dy = 0;
  co_await current(p).mouse().wheel(dx, dy);
}

// The order makes the drag: the button goes down at the start point, and the move to the end point
// happens while it is held. The copy in `p` keeps the object behind the `mouse` reference alive
// across the four waits.
asio::awaitable<void> Browser::left_click_drag(double sx, double sy, double ex, double ey) {
  auto p = page;
  auto& mouse = current(p).mouse();
  co_await mouse.move(sx, sy);
  co_await mouse.down();
  co_await mouse.move(ex, ey);
  co_await mouse.up();
}

}  // namespace zv::browser
