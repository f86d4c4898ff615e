// What the generation checks of every site share (browser/<site>/generation.hpp). Each check
// tells whether an agent's tab is generating an answer right now, from live signals only: a
// stop control, a progress or loading element, a CSS animation running at this moment, a short
// list of status phrases. Text length is never evidence. The boolean checks scroll the page
// to the bottom first (the stop control of a running answer sits at the end of the thread)
// and never raise: a failure counts as not generating. Only a cancellation passes through.
#pragma once

#include <asio.hpp>

#include <string>

#include "cdp/page.hpp"
#include "core/record.hpp"

// The running-animation rule, shared by the scripts below: the first rendered element of
// the list that has an animation playing right now.
#define ZV_RUNNING_ANIMATION_JS                                                          \
  "const running = (sel) => {"                                                           \
  "  for (const el of document.querySelectorAll(sel)) {"                                 \
  "    if (el.offsetParent === null || typeof el.getAnimations !== 'function') continue;" \
  "    if (el.getAnimations().some(a => a.playState === 'running')) return el;"          \
  "  }"                                                                                  \
  "  return null;"                                                                       \
  "};"

namespace zv::browser {

// The short pause after a scroll, so what the scroll revealed has rendered.
asio::awaitable<void> generation_settle();
// A page script's answer as text; "" for anything else.
std::string generation_text(const Record& r);
// Scrolls the window to the bottom, settles, and runs `script` (a function expression) for
// its truthiness.
asio::awaitable<bool> scrolled_generation_check(cdp::PagePtr page, const char* script);

}  // namespace zv::browser
