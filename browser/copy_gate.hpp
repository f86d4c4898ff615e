// The one way to a page step that writes the desktop clipboard: the click of a control that
// copies (a Copy link or Create link button, a publish-and-copy press) or a computer-use mission
// told to copy. A page's copy lands on the desktop's one clipboard, where another worker that
// holds the clipboard lock may be about to read its own copy back, so such a step runs only
// under the held lock. Without it the step never starts, and the road takes its link from the
// page (a read-only share field, the page's own address) or reports it missing.
//
//   const bool clicked = co_await browser::copying(lock, tag + "Copy link", [&] { return button->click(); });
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/clipboard.hpp"
#include "core/console.hpp"

namespace zv::browser {

template <class F>
using CopyingValue = typename std::invoke_result_t<F&>::value_type;

// What a gated step gives: for a step without a value, whether it ran; otherwise its value, or
// nothing when it did not run.
template <class F>
using CopyingResult =
    std::conditional_t<std::is_void_v<CopyingValue<F>>, bool, std::optional<CopyingValue<F>>>;

// Runs `step()` (a callable giving an awaitable) when `held` is held. Without the held lock it
// logs "<what> not done: it copies to the desktop clipboard, and the clipboard lock is not
// held" and runs nothing. What the step raises passes through.
template <class F>
asio::awaitable<CopyingResult<F>> copying(const core::ClipboardLock& held, std::string what, F step) {
  if (!held.held()) {
    core::log(what + " not done: it copies to the desktop clipboard, and the clipboard lock is not held");
    co_return CopyingResult<F>{};
  }
  if constexpr (std::is_void_v<CopyingValue<F>>) {
    co_await step();
    co_return true;
  } else {
    co_return CopyingResult<F>(co_await step());
  }
}

}  // namespace zv::browser
