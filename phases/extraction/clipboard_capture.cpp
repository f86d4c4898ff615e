/*
 * Gets the text of a copy out of the page by script, along two routes that give empty text when
 * nothing long enough came. One installs hooks in the frames it can reach, runs the caller's
 * trigger, polls for the longest text and removes the hooks, in that order. The other leaves click
 * and capture to one script call in the main document, and falls back from plain text to converted
 * HTML. Given a lock, the public functions go through browser::copying; given a guard, the hijack
 * starts at once, since the mission locks around its own inputs.
 */
#include "phases/extraction/clipboard_capture.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "browser/browser.hpp"
#include "browser/copy_gate.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "phases/extraction/clipboard_capture_js.hpp"
#include "phases/extraction/container.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

const std::vector<std::string>& copy_default_excludes() {
  static const std::vector<std::string> excludes = {
      "mat-dialog-container", "pre code", "[class*=\"code-block\"]", "[class*=\"codeblock\"]",
      "nav", "[role=\"navigation\"]"};
  return excludes;
}

namespace {

std::string text_of(const Record& r) { return r.is_string() ? r.get<std::string>() : std::string(); }

std::string frame_url_for_log(const cdp::FramePtr& frame) {
  std::string url;
  try {
    url = frame->url();
  } catch (const std::exception&) {
    url.clear();
  }
  return url.empty() ? std::string("—") : core::cut_chars(url, 80);
}

// Inside a catch handler: the class name of an ordinary failure; a cancellation is rethrown.
std::string failure_type_name() {
  // Rethrows the exception being handled to learn its type, so this may be called only inside a
  // handler. Anything not derived from std::exception passes through to the caller.
  try {
    throw;
  } catch (const std::exception& e) {
    if (browser::is_cancellation(e)) throw;
    return browser::_error_type_name(e);
  }
}

// No value becomes null and an empty list an empty array, so the script can tell "not given" from
// "given as nothing".
Record string_list(const std::optional<std::vector<std::string>>& v) {
  if (!v) return Record();
  Record out = Record::array();
  for (const auto& s : *v) out.push_back(s);
  return out;
}

asio::awaitable<std::string> hijack_capture(cdp::PagePtr page, std::string label, CopyTrigger trigger,
                                            long long timeout_ms, long long min_chars) {
  const std::string tag = "[" + label + "] Clipboard hijack";
  // 1. The page first, then every other frame at any depth.
  std::vector<cdp::FramePtr> targets;
  // A null page gives no targets, which ends in the "install failed" line and empty text. The main
  // frame goes first, and the loop below leaves it out so that it is not hooked twice.
  cdp::FramePtr main = page ? page->main_frame() : nullptr;
  if (main) targets.push_back(main);
  try {
    for (auto& f : page ? page->frames() : std::vector<cdp::FramePtr>{}) {
      if (f && f != main) targets.push_back(f);
    }
  } catch (const std::exception&) {
    // the page alone
  }

  std::vector<cdp::FramePtr> installed;
  std::string result;
  std::exception_ptr failure;
  try {
    // 2. Install.
    for (const auto& t : targets) {
      try {
        Record r = co_await browser::eval_script_in_page_world(t, capture_js::kInstall);
        // Only an explicit false skips the frame; any other result counts as installed. A skipped
        // frame is neither read nor unhooked by this run, so the running capture keeps its hooks.
        if (r.is_boolean() && !r.get<bool>()) continue;  // hooks of a running capture
        installed.push_back(t);
      } catch (...) {
        const std::string type = failure_type_name();
        core::log(tag + ": install skipped on frame (" + frame_url_for_log(t) + "): " + type, "DEBUG");
      }
    }
    // 3. No hooks.
    if (installed.empty()) {
      core::log(tag + ": install failed on all frames", "WARN");
    } else {
      // 4. Trigger; the copy may have happened before a failure.
      try {
        // An empty trigger is allowed and goes straight to the read-back. A core::TimeoutError
        // raised inside the trigger, such as a mission's own cap, is caught below as well, and
        // reading follows either way.
        if (trigger) co_await core::with_timeout(trigger(), std::chrono::milliseconds(timeout_ms));
      } catch (const core::TimeoutError&) {
        core::log(tag + ": trigger exceeded " + std::to_string(timeout_ms) + "ms", "WARN");
      } catch (...) {
        const std::string text = browser::ordinary_failure_text();
        core::log(tag + ": trigger raised: " + text, "WARN");
      }
      // 5. Read-back.
      std::string capture;
      size_t capture_len = 0;
      // Up to five passes, 200 ms apart, give a late copy about a second to arrive. The longest
      // text is kept across passes, the earlier frame winning a tie. With a minimum of 500, frames
      // holding 120 and 2300 characters end the loop in the first pass with 2300; a best of 320
      // uses all five and is reported as too short.
      for (int pass = 0; pass < 5; ++pass) {
        // The pass walks a copy because a frame that fails to read is erased from `installed`,
        // which would invalidate the iteration. Text already taken from that frame is kept.
        const std::vector<cdp::FramePtr> round = installed;
        for (const auto& t : round) {
          try {
            std::string text = text_of(co_await browser::eval_script_in_page_world(t, capture_js::kRead));
            const size_t len = core::char_count(text);
            if (!text.empty() && len > capture_len) {
              capture = std::move(text);
              capture_len = len;
            }
          } catch (...) {
            (void)browser::ordinary_failure_text();
            std::erase(installed, t);
          }
        }
        // The clamp matters: a negative minimum cast to size_t would become a huge number that no
        // capture reaches.
        if (!capture.empty() && capture_len >= static_cast<size_t>(std::max(0LL, min_chars))) break;
        co_await core::wait_clock().sleep(200ms);
      }
      if (capture.empty() || static_cast<long long>(capture_len) < min_chars) {
        // 6. Too short.
        std::string lens;
        for (const auto& t : installed) {
          // In the log, -1 marks a frame whose length could not be read, as in lens=[320, -1].
          long long n = -1;
          try {
            Record r = co_await browser::eval_script_in_page_world(t, capture_js::kLength);
            if (r.is_number()) n = r.get<long long>();
          } catch (...) {
            (void)browser::ordinary_failure_text();
          }
          if (!lens.empty()) lens += ", ";
          lens += std::to_string(n);
        }
        core::log(tag + ": captured " + std::to_string(capture_len) + " chars < min " +
                      std::to_string(min_chars) + " (frames=" + std::to_string(installed.size()) +
                      " lens=[" + lens + "])",
                  "WARN");
      } else {
        // 7. Success.
        core::log(tag + " captured " + std::to_string(capture_len) + " chars (across " +
                  std::to_string(installed.size()) + " frame target(s))");
        result = std::move(capture);
      }
    }
  } catch (...) {
    // Kept for later because co_await is not allowed inside a handler, and the hooks must come out
    // before the failure goes on.
    failure = std::current_exception();
  }
  // 8. The hooks come out on every way, a cancellation included.
  const bool cancelled =
      core::is_cancellation(failure) ||
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  // While the cancelled state stands, asio makes further awaits throw, so without this reset the
  // removal scripts below would not run.
  if (cancelled) co_await asio::this_coro::reset_cancellation_state();
  // Each frame has its own try, so one that fails does not leave hooks in the rest.
  for (const auto& t : installed) {
    try {
      co_await browser::eval_script_in_page_world(t, capture_js::kUnhook);
    } catch (...) {
      // a frame that has gone keeps nothing to remove
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

asio::awaitable<std::string> copy_button_capture(cdp::PagePtr page, std::string label,
                                                 CopyButtonOptions options) {
  const std::string tag = "[" + label + "] Copy hijack";
  try {
    Record opts = Record::object();
    opts["canvas_root_selectors"] = string_list(options.canvas_root_selectors);
    opts["kebab_selectors"] = string_list(options.kebab_selectors);
    opts["menuitem_text_pattern"] =
        options.menuitem_text_pattern ? Record(*options.menuitem_text_pattern) : Record();
    opts["direct_copy_selectors"] = string_list(options.direct_copy_selectors);
    opts["scoping_excludes"] = string_list(
        options.scoping_excludes ? options.scoping_excludes : std::optional(copy_default_excludes()));
    opts["wait_ms"] = options.wait_ms;
    // Caught by the handler at the end of this function, so a missing page ends as one WARN line
    // and empty text.
    if (!page || !page->main_frame()) throw std::runtime_error("the tab has no document");
    // The script waits up to `wait_ms` (and 400 ms for a menu): its ceiling lies above that.
    const auto ceiling = std::chrono::milliseconds(std::max(0LL, options.wait_ms) + 30000);
    // With the default wait of 5000 ms the ceiling is 35000 ms; a negative wait counts as 0 there.
    Record r = co_await page->main_frame()->evaluate(capture_js::kCopyButton, std::move(opts), ceiling);
    if (!r.is_object() || !r.value("ok", false)) {
      std::string clicked = r.is_object() && r.contains("clicked") && r["clicked"].is_string()
                                ? r["clicked"].get<std::string>()
                                : std::string();
      std::string reason = r.is_object() && r.contains("reason") && r["reason"].is_string()
                               ? r["reason"].get<std::string>()
                               : std::string();
      core::log(tag + ": " + (reason.empty() ? "no_capture" : reason) + " (clicked=" +
                    (clicked.empty() ? "—" : clicked) + ")",
                "DEBUG");
      co_return std::string();
    }
    const std::string text = text_of(r.value("text", Record()));
    const std::string html = text_of(r.value("html", Record()));
    const std::string source = text_of(r.value("source", Record()));
    const std::string clicked = text_of(r.value("clicked", Record()));
    const size_t text_len = core::char_count(text), html_len = core::char_count(html);
    if (!text.empty() && static_cast<long long>(text_len) >= options.min_chars) {
      core::log(tag + " captured " + std::to_string(text_len) + " chars via " + source +
                " (clicked: " + clicked + ")");
      co_return text;
    }
    // This floor only decides whether converting is worth trying; the Markdown must still reach
    // the full `min_chars`. A minimum of 500 gives 125, raised to 200; a minimum of 4000 gives
    // 1000.
    const long long html_floor = std::max(200LL, options.min_chars / 4);
    if (!html.empty() && static_cast<long long>(html_len) >= html_floor) {
      std::string md = co_await convert_html(html);
      const size_t md_len = core::char_count(md);
      if (!md.empty() && static_cast<long long>(md_len) >= options.min_chars) {
        core::log(tag + " captured " + std::to_string(html_len) + "B HTML → " +
                  std::to_string(md_len) + " chars MD via " + source + " (clicked: " + clicked + ")");
        co_return md;
      }
    }
    core::log(tag + " captured but too short (text=" + std::to_string(text_len) +
                  ", html=" + std::to_string(html_len) + ", src=" + source + ")",
              "DEBUG");
  } catch (...) {
    const std::string text = browser::ordinary_failure_text();
    core::log(tag + " exception: " + text, "WARN");
  }
  co_return std::string();
}

}  // namespace

asio::awaitable<std::string> _run_with_clipboard_hijack(const core::ClipboardLock& held, cdp::PagePtr page,
                                                        std::string label, CopyTrigger trigger,
                                                        long long timeout_ms, long long min_chars) {
  // Capturing by reference works because this coroutine's frame holds the arguments until the
  // await below is done. `held` is itself a reference, so the caller must keep the lock object
  // alive that long.
  auto capture = [&] { return hijack_capture(page, label, trigger, timeout_ms, min_chars); };
  std::optional<std::string> got =
      co_await browser::copying(held, "[" + label + "] Clipboard hijack", std::move(capture));
  co_return got.value_or(std::string());
}

asio::awaitable<std::string> _run_with_clipboard_hijack(browser::CopyGuardPtr guard, cdp::PagePtr page,
                                                        std::string label, CopyTrigger trigger,
                                                        long long timeout_ms, long long min_chars) {
  std::string got = co_await hijack_capture(page, label, std::move(trigger), timeout_ms, min_chars);
  // The refusal is looked at only after the run and adds a log line; the returned text is not
  // changed by it.
  if (guard && guard->refused())
    core::log("[" + label + "] Clipboard hijack: the mission ended without the clipboard lock — nothing was copied",
              "WARN");
  co_return got;
}

asio::awaitable<std::string> _copy_via_hijack(const core::ClipboardLock& held, cdp::PagePtr page,
                                              std::string label, CopyButtonOptions options) {
  auto capture = [&] { return copy_button_capture(page, label, options); };
  // No value from browser::copying turns into empty text, so callers cannot tell a missing lock
  // from a failed capture except by the log.
  std::optional<std::string> got = co_await browser::copying(held, "[" + label + "] Copy hijack", std::move(capture));
  co_return got.value_or(std::string());
}

}  // namespace zv::phases
