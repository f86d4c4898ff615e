#include "phases/extraction/container.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "browser/extraction_hooks.hpp"
#include "browser/hosts.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "phases/extraction/html_to_markdown.hpp"

namespace zv::phases {

namespace {

// The inner HTML of the selector's last match in document order; the selector arrives as
// data. An invalid selector throws.
constexpr const char* kLastMatchHtml = R"JS((arg) => {
  const els = document.querySelectorAll(arg.sel);
  return els.length ? (els[els.length - 1].innerHTML || '') : '';
})JS";

// The largest text-rich block outside page chrome: at most 500 elements of each tag, more
// than one child element, the first of equal length kept.
constexpr const char* kDensityHtml = R"JS(() => {
  const chrome = 'nav, header, footer, aside, [role="navigation"], [role="banner"], ' +
      '[role="contentinfo"], [role="toolbar"], [data-testid*="composer"], [data-testid*="sidebar"]';
  let best = null, bestLen = 0;
  for (const tag of ['article', 'main', 'section', 'div']) {
    const els = Array.from(document.getElementsByTagName(tag)).slice(0, 500);
    for (const el of els) {
      if (el.closest(chrome)) continue;
      const len = (el.textContent || '').trim().length;
      if (len <= bestLen) continue;
      if (el.children.length < 2) continue;
      best = el;
      bestLen = len;
    }
  }
  return best ? (best.innerHTML || '') : '';
})JS";

std::string text_of(const Record& r) { return r.is_string() ? r.get<std::string>() : std::string(); }

bool holds(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

namespace {

asio::awaitable<std::string> convert_shared(std::shared_ptr<const std::string> html) {
  if (html->size() <= browser::kConvertOffLoopBytes) co_return html_to_markdown(*html);
  auto job = [html] { return html_to_markdown(*html); };
  co_return co_await core::run_blocking(std::move(job));
}

}  // namespace

// Not a coroutine: the text moves into a shared cell before any coroutine frame holds it.
asio::awaitable<std::string> convert_html(std::string html) {
  return convert_shared(std::make_shared<const std::string>(std::move(html)));
}

asio::awaitable<std::string> _extract_html_to_md(cdp::FramePtr target,
                                                 std::vector<std::string> selectors,
                                                 std::string label) {
  size_t matched_sels = 0;
  size_t biggest_html_len = 0;
  std::string biggest_sel;
  for (const std::string& sel : selectors) {
    try {
      Record arg = Record::object();
      arg["sel"] = sel;
      std::string html = text_of(co_await browser::eval_script(target, kLastMatchHtml, std::move(arg)));
      if (html.empty()) continue;
      ++matched_sels;
      const size_t len = core::char_count(html);
      if (len > biggest_html_len) {
        biggest_html_len = len;
        biggest_sel = sel;
      }
      if (len <= 200) continue;
      std::string md = co_await convert_html(std::move(html));
      const size_t md_len = core::char_count(md);
      if (md_len > 100) {
        core::log("[" + label + "] Extracted via HTML→MD: " + std::to_string(md_len) + " chars");
        co_return md;
      }
    } catch (...) {
      (void)browser::ordinary_failure_text();  // rethrows a cancellation
    }
  }
  std::string line = "[" + label + "] HTML→MD miss: tried=" + std::to_string(selectors.size()) +
                     " sels, matched=" + std::to_string(matched_sels) +
                     ", biggest_html_len=" + std::to_string(biggest_html_len);
  if (!biggest_sel.empty()) line += " (sel='" + biggest_sel + "')";
  core::log(line);
  co_return std::string();
}

asio::awaitable<std::string> _extract_html_to_md(cdp::PagePtr page,
                                                 std::vector<std::string> selectors,
                                                 std::string label) {
  cdp::FramePtr main = page ? page->main_frame() : nullptr;
  if (!main) {
    core::log("[" + label + "] HTML→MD miss: tried=" + std::to_string(selectors.size()) +
              " sels, matched=0, biggest_html_len=0");
    co_return std::string();
  }
  co_return co_await _extract_html_to_md(std::move(main), std::move(selectors), std::move(label));
}

std::vector<cdp::FramePtr> _chatgpt_dr_frame_targets(const cdp::PagePtr& page) {
  std::vector<cdp::FramePtr> targets;
  if (!page) return targets;
  cdp::FramePtr main = page->main_frame();
  if (!main) return targets;
  targets.push_back(main);
  std::vector<cdp::FramePtr> frames;
  try {
    frames = page->frames();
  } catch (const std::exception&) {
    return targets;
  }
  for (const auto& frame : frames) {
    // The main frame is the page itself: listed once, whatever its address.
    if (!frame || frame == main || frame->is_detached()) continue;
    const std::string url = core::to_lower_ascii(frame->url());
    if (url.empty()) continue;
    if (holds(url, "deep_research") || holds(url, browser::hosts::chatgpt_sandbox_label)) {
      targets.push_back(frame);
    }
  }
  return targets;
}

asio::awaitable<std::string> _extract_html_to_md_anyframe(cdp::PagePtr page,
                                                          std::vector<std::string> selectors,
                                                          std::string label) {
  const std::vector<cdp::FramePtr> targets = _chatgpt_dr_frame_targets(page);
  if (targets.empty()) co_return co_await _extract_html_to_md(page, std::move(selectors), label);
  for (size_t i = 0; i < targets.size(); ++i) {
    std::string md = co_await _extract_html_to_md(targets[i], selectors, label);
    if (!md.empty()) co_return md;
    // Never on the page itself: its conversation thread would outrank the report.
    if (i == 0) continue;
    try {
      std::string html = text_of(co_await browser::eval_script(targets[i], kDensityHtml));
      if (core::char_count(html) <= 200) continue;
      md = co_await convert_html(std::move(html));
      const size_t md_len = core::char_count(md);
      if (md_len > 500) {
        core::log("[" + label + "] Extracted via HTML→MD density fallback: " +
                  std::to_string(md_len) + " chars (iframe target " + std::to_string(i) + ")");
        co_return md;
      }
    } catch (...) {
      (void)browser::ordinary_failure_text();  // rethrows a cancellation
    }
  }
  co_return std::string();
}

}  // namespace zv::phases
