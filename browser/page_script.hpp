// One way for the page readers to run their scripts in a page or a frame, and one place that
// tells an ordinary failure from a cancellation.
//
//   Record r = co_await eval_script(page, kScript);          // the page's main frame
//   Record r = co_await eval_script(frame, kScript, arg);    // `arg` arrives as data
//
//   try { ... } catch (...) {
//     log("[ChatGPT] probe skipped: " + ordinary_failure_text(), "DEBUG");  // rethrows a cancel
//   }
//
// Scripts run in the layer's isolated world: they share the DOM with the page but not its
// globals, so a page cannot change what they see of `Array`, `JSON` or `fetch`. Only scripts
// that must reach the page's own globals use `eval_script_in_page_world`.
#pragma once

#include <asio.hpp>

#include <exception>
#include <functional>
#include <string>

#include "cdp/frame.hpp"
#include "cdp/page.hpp"
#include "core/record.hpp"

namespace zv::browser {

// A script is a function expression (called with `arg`, if any) or a plain expression;
// promises are awaited; the value comes back as plain data (null for undefined).
// Failures are the layer's errors (cdp::EvaluationError when the script threw,
// cdp::TargetClosedError for a closed tab). When the calling task was cancelled, what comes
// out is a cancellation, whatever the layer reported.
asio::awaitable<Record> eval_script(cdp::PagePtr page, std::string script);
asio::awaitable<Record> eval_script(cdp::PagePtr page, std::string script, Record arg);
asio::awaitable<Record> eval_script(cdp::FramePtr frame, std::string script);
asio::awaitable<Record> eval_script(cdp::FramePtr frame, std::string script, Record arg);

// The same in the page's own world.
asio::awaitable<Record> eval_script_in_page_world(cdp::PagePtr page, std::string script);
asio::awaitable<Record> eval_script_in_page_world(cdp::FramePtr frame, std::string script);
asio::awaitable<Record> eval_script_in_page_world(cdp::PagePtr page, std::string script, Record arg);
asio::awaitable<Record> eval_script_in_page_world(cdp::FramePtr frame, std::string script,
                                                  Record arg);

// Sees every script that the helpers above run, with the frame it runs in, before it runs:
// a trace for diagnostics and tests. One observer at a time, set and called on the loop; an
// empty function removes it.
using ScriptObserver = std::function<void(const cdp::FramePtr& frame, const std::string& script)>;
void set_script_observer(ScriptObserver observer);

// True for the error a cancelled wait ends with (the same test as core::is_cancellation, for
// a caught exception).
bool is_cancellation(const std::exception& e);

// Call inside a catch handler only. A cancellation (core::is_cancellation), or anything that
// is not a std::exception (an interrupt, a forced exit), is rethrown; an ordinary failure
// gives its text.
std::string ordinary_failure_text();

}  // namespace zv::browser
