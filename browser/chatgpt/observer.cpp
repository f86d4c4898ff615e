/*
 * Locates the research frame, sets up reporting on the page and then attaches the observer to the
 * frame. A null page or a missing frame ends it early with false and no log line.
 */
#include "browser/chatgpt/observer.hpp"

#include "browser/chatgpt/progress.hpp"
#include "browser/observers.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"

namespace zv::browser::chatgpt {

asio::awaitable<bool> inject_chatgpt_dr_iframe_observer(cdp::PagePtr page) {
  if (!page) co_return false;
  auto frame = chatgpt_research_frame(page);
  if (!frame) co_return false;
  // Done before the attach and outside the try, so a failure here reaches the caller instead of
  // becoming a warning.
  co_await expose_frame_reports(page);
  try {
    bool attached = co_await attach_frame_observer(frame);
    if (attached) core::log("[observer-chatgpt-iframe] injected into DR iframe", "INFO");
    // An attach that returns false without throwing is passed on silently.
    co_return attached;
  } catch (...) {
    core::log("[observer-chatgpt-iframe] inject failed: " + ordinary_failure_text(), "WARN");
  }
  co_return false;
}

}  // namespace zv::browser::chatgpt
