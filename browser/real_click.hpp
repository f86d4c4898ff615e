// The real click: presses the one element a page script marked with `_ZV_CLICK_MARK`, by a
// trusted click first and a dispatched pointer chain second, and always removes the marks.
// Every site's steps use it.
#pragma once

#include <asio.hpp>

#include <string>
#include <string_view>

#include "cdp/page.hpp"

namespace zv::browser {

// The marker attribute a page script puts on the one element to press.
inline constexpr std::string_view _ZV_CLICK_MARK = "data-zv-click-target";

// {attr}: dispatches pointerdown, mousedown, pointerup, mouseup and click at the centre of the
// first marked element; {pressed} or {pressed: false, reason}.
extern const std::string _ZV_POINTER_PRESS_JS;
// {attr}: removes the attribute from every element; the count.
extern const std::string _ZV_UNMARK_JS;

struct RealClick {
  std::string tag;  // prefix of every log line (required)
  int timeout_ms = 4000;
  bool hover_first = false;
};

// Presses the element whose mark equals `value`: "playwright", "pointer" or "" (nothing
// pressed). Never fails because of the page; a cancellation passes after the marks are gone.
asio::awaitable<std::string> _zv_real_click(cdp::PagePtr page, std::string value, RealClick opts);

}  // namespace zv::browser
