// The real-click primitive: a trusted click on the marked element, a dispatched pointer chain
// when that fails, and the marks removed whatever happened.
#include <chrono>
#include <exception>

#include "browser/real_click.hpp"

#include "browser/browser.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"

namespace zv::browser {

const std::string _ZV_POINTER_PRESS_JS = R"JS(({attr}) => {
  const el = document.querySelector('[' + attr + ']');
  if (!el) return {pressed: false, reason: 'marker_gone'};
  try {
    const r = el.getBoundingClientRect();
    const opts = {bubbles: true, cancelable: true, view: window,
                  clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, button: 0};
    for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click'])
      el.dispatchEvent(new MouseEvent(type, opts));
  } catch (e) {
    return {pressed: false, reason: 'dispatch_threw'};
  }
  return {pressed: true};
})JS";

const std::string _ZV_UNMARK_JS = R"JS(({attr}) => {
  const marked = document.querySelectorAll('[' + attr + ']');
  for (const el of marked) el.removeAttribute(attr);
  return marked.length;
})JS";

namespace {

Record mark_arg() { return Record{{"attr", std::string(_ZV_CLICK_MARK)}}; }

// Steps before the clean-up: hover, trusted click, pointer chain. Ordinary failures are
// logged here; a cancellation leaves.
asio::awaitable<std::string> press(cdp::PagePtr page, std::string selector, RealClick opts) {
  const auto timeout = std::chrono::milliseconds(opts.timeout_ms);
  if (opts.hover_first) {
    try {
      co_await page->hover(selector, timeout);
      co_await core::sleep_for(std::chrono::milliseconds(250));
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      core::log(opts.tag + " hover on the marked element failed (" + _error_type_name(e) + ")",
                "DEBUG");
    }
  }
  cdp::ClickOptions click;
  click.timeout = timeout;
  try {
    co_await page->click(selector, click);
    co_return "playwright";
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    core::log(opts.tag + " real click on the marked element failed (" + _error_type_name(e) +
              ") — falling back to a dispatched pointer chain");
  }
  try {
    Record r = co_await eval_script(page, _ZV_POINTER_PRESS_JS, mark_arg());
    if (r.is_object() && r.value("pressed", Record()) == true) co_return "pointer";
    Record reason = r.is_object() && r.contains("reason") ? r["reason"] : Record();
    core::log(opts.tag + " pointer chain did not press (reason=" + core::plain_form(reason) + ")");
  } catch (...) {
    core::log(opts.tag + " pointer chain errored (" + ordinary_failure_text() + ")");
  }
  co_return "";
}

}  // namespace

asio::awaitable<std::string> _zv_real_click(cdp::PagePtr page, std::string value, RealClick opts) {
  const std::string selector = "[" + std::string(_ZV_CLICK_MARK) + "=\"" + value + "\"]";
  std::string how;
  std::exception_ptr escaped;
  try {
    how = co_await press(page, selector, opts);
  } catch (...) {
    escaped = std::current_exception();
  }
  // The unmark runs after a cancellation too: clear the task's cancellation first so that
  // the clean-up's own wait is not cut short, then hand the error on.
  if (escaped) co_await asio::this_coro::reset_cancellation_state();
  try {
    (void)co_await eval_script(page, _ZV_UNMARK_JS, mark_arg());
  } catch (const std::exception& e) {
    if (!escaped && is_cancellation(e)) throw;
  }
  if (escaped) std::rethrow_exception(escaped);
  co_return how;
}

}  // namespace zv::browser
