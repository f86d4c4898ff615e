// Claude's artifact cards and panel: the primitives and the miss snapshot.
#include "browser/claude/artifact.hpp"

#include <chrono>

#include "browser/progress.hpp"
#include "browser/claude/artifact_scripts.hpp"
#include "browser/extraction_hooks.hpp"
#include "browser/hosts.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"

namespace zv::browser::claude {

using namespace std::chrono_literals;

namespace {

constexpr auto kSecondPassDelay = 1500ms;
constexpr auto kAfterEscape = 300ms;

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// One read script in one target: its text, or empty text when the evaluation fails.
asio::awaitable<std::string> try_script(cdp::FramePtr target, bool is_frame,
                                        const std::string& script) {
  // The handler also catches a cancellation, which this file's contract lets through; the
  // `ordinary_failure_text` call is the only thing in it that can pass one on, so keep it even
  // though its text is dropped.
  try {
    Record arg = Record::object();
    arg["frame"] = is_frame;
    Record r = co_await eval_script(std::move(target), script, std::move(arg));
    if (r.is_string()) co_return r.get<std::string>();
  } catch (...) {
    (void)ordinary_failure_text();
  }
  co_return std::string();
}

asio::awaitable<std::string> _try_html(cdp::FramePtr target, bool is_frame) {
  return try_script(std::move(target), is_frame, artifact_js::kReadHtml);
}

asio::awaitable<std::string> _try_text(cdp::FramePtr target, bool is_frame) {
  return try_script(std::move(target), is_frame, artifact_js::kReadText);
}

// One HTML pass over the targets: the first Markdown longer than 100 characters converted
// from HTML longer than 200, else empty text. The conversion's failure reaches the caller.
asio::awaitable<std::string> html_pass(const std::vector<cdp::FramePtr>& targets) {
  for (size_t i = 0; i < targets.size(); ++i) {
    // Index 0 is the main frame by the order `_claude_artifact_frame_targets` builds, so `i > 0`
    // tells the script whether it runs in a child frame.
    std::string html = co_await _try_html(targets[i], i > 0);
    // Both limits are exclusive: 200 characters of HTML are skipped and 201 converted, then 100
    // characters of Markdown are passed over and 101 returned. A nearly empty frame therefore does
    // not hide a later one with real content.
    if (core::char_count(html) <= 200) continue;
    std::string md = co_await convert_html(std::move(html));
    if (core::char_count(md) > 100) co_return md;
  }
  co_return std::string();
}

}  // namespace

asio::awaitable<long long> _count_claude_artifacts(cdp::PagePtr page) {
  try {
    Record n = co_await eval_script(std::move(page), artifact_js::kCount);
    co_return as_int(n);
  } catch (...) {
    core::log("Artifact count failed: " + ordinary_failure_text(), "WARN");
  }
  co_return 0;
}

asio::awaitable<Record> _click_claude_artifact(cdp::PagePtr page, int index) {
  try {
    Record r = co_await eval_script(std::move(page), artifact_js::kClick, Record(index));
    // Callers get either the click's box or a plain false, whatever else the script returned.
    if (r.is_object()) co_return r;
    co_return Record(false);
  } catch (...) {
    core::log("Artifact click failed: " + ordinary_failure_text(), "WARN");
  }
  co_return Record(false);
}

// The comparison is exact, so the address must already be lower-case. Hosts match as substrings,
// which lets subdomains through; "about:" and "blob:" must stand at the start.
bool _is_claude_artifact_frame_url(std::string_view lower_url) {
  return lower_url.empty() || contains(lower_url, hosts::claude) ||
         contains(lower_url, hosts::claude_publish) || contains(lower_url, hosts::claude_maker) ||
         starts_with(lower_url, "about:") || starts_with(lower_url, "blob:");
}

std::vector<cdp::FramePtr> _claude_artifact_frame_targets(const cdp::PagePtr& page) {
  std::vector<cdp::FramePtr> targets;
  if (!page) return targets;
  try {
    auto main = page->main_frame();
    // The main frame goes in without the address test and must stay first, because readers take
    // its position as its role. The loop skips it so that it is not read twice.
    targets.push_back(main);
    for (auto& frame : page->frames()) {
      if (!frame || frame == main) continue;
      std::string url;
      try {
        url = core::to_lower_ascii(frame->url());
      } catch (...) {
        continue;  // a frame whose address cannot be read is passed over
      }
      if (_is_claude_artifact_frame_url(url)) targets.push_back(frame);
    }
  } catch (...) {
    // what was collected so far
  }
  return targets;
}

// Tries the richest form first: Markdown from any target, the same again after a pause, then plain
// text. The target list is taken once, so all three rounds look at the same frames in the same
// order. An error that leaves a round, such as a failed conversion, ends the whole read with empty
// text.
asio::awaitable<std::string> _read_claude_artifact_panel(cdp::PagePtr page) {
  try {
    const auto targets = _claude_artifact_frame_targets(page);
    std::string md = co_await html_pass(targets);
    if (!md.empty()) co_return md;
    // A panel may still be filling in during the first pass; the pause gives it time before
    // structure is given up for plain text.
    co_await core::wait_clock().sleep(kSecondPassDelay);
    md = co_await html_pass(targets);
    if (!md.empty()) co_return md;
    for (size_t i = 0; i < targets.size(); ++i) {
      // No minimum length applies here: the first target with any text wins, so the main frame is
      // preferred over the child frames.
      std::string text = co_await _try_text(targets[i], i > 0);
      if (text.empty()) continue;
      core::log(
          "[Claude] Artifact panel innerText fallback fired — markdown structure lost. Saved "
          "doc will render as plain text.",
          "WARN");
      co_return text;
    }
  } catch (...) {
    core::log("Artifact panel read failed: " + ordinary_failure_text(), "WARN");
  }
  co_return std::string();
}

asio::awaitable<void> _close_claude_artifact_panel(cdp::PagePtr page) {
  if (!page) co_return;
  try {
    co_await page->keyboard().press("Escape");
    co_await core::wait_clock().sleep(kAfterEscape);
    // Checked after the pause so that a panel Escape has already closed is not clicked. The test
    // is for exactly true, so a null or any other odd result leaves the page alone.
    Record still_open = co_await eval_script(page, artifact_js::kStillOpen);
    if (still_open == true) co_await eval_script(page, artifact_js::kCloseClick);
  } catch (...) {
    (void)ordinary_failure_text();
  }
}

asio::awaitable<Record> _claude_artifact_panel_state(cdp::PagePtr page) {
  try {
    Record r = co_await eval_script(std::move(page), artifact_js::kState);
    if (r.is_object()) co_return r;
  } catch (...) {
    (void)ordinary_failure_text();
  }
  co_return Record::object();
}

asio::awaitable<void> _log_claude_artifact_snapshot(cdp::PagePtr page, std::string tag) {
  Record snap;
  // Without the page's own reading there is nothing to report, so this failure ends the call.
  // Later failures only thin out the line: an unreadable frame list becomes an empty one.
  try {
    snap = co_await eval_script(page, artifact_js::kSnapshot);
  } catch (...) {
    core::log("[Claude] artifact snapshot failed (" + tag + "): " + ordinary_failure_text(),
              "DEBUG");
    co_return;
  }
  Record frames = Record::array();
  try {
    for (auto& frame : page->frames()) {
      // Eight addresses of 80 characters take at most 640 of the 1800 characters the line may
      // hold, leaving room for the snapshot.
      if (frames.size() == 8) break;
      frames.push_back(core::cut_chars(frame ? frame->url() : std::string(), 80));
    }
  } catch (...) {
    frames = Record::array();
  }
  std::string text;
  try {
    Record payload = Record::object();
    payload["snap"] = snap;
    payload["frames"] = frames;
    text = core::dumps(payload);
  } catch (...) {
    // If serializing fails, the snapshot goes out alone. This dump replaces invalid UTF-8 instead
    // of throwing on it, so broken page text cannot make the fallback fail too.
    text = core::cut_chars(snap.dump(-1, ' ', true, Record::error_handler_t::replace), 1800);
  }
  core::log("[Claude] artifact-miss snapshot (" + tag + "): " + core::cut_chars(text, 1800),
            "DEBUG");
}

}  // namespace zv::browser::claude
