/*
 * Works down three tiers to get a report's text from a browser tab, each tier running only when
 * the one before gave nothing acceptable. Tier 1 converts page HTML; tiers 2 and 3 each hand a
 * trigger coroutine to the clipboard hijack runner and take the text it returns. Tier 2 needs both
 * a browser and a client, and is skipped without them. Texts from tiers 1 and 3 are stripped of
 * panel noise and checked for wrong content, while tier 2 is judged by length alone.
 */
#include "phases/extraction/gemini_ladder.hpp"

#include <utility>

#include "browser/cua/agent_loop.hpp"
#include "browser/page_script.hpp"
#include "browser/text_guards.hpp"
#include "control/notices.hpp"
#include "core/clipboard.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"
#include "phases/extraction/container.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

namespace {

// Compared with core::char_count, so 1999 characters fall through and 2000 are accepted. The
// warnings below spell the number out and must change with it.
constexpr size_t kFloor = 2000;  // at least, every tier
constexpr int kPresencePasses = 5;

// Joins the shapes with ", " into one CSS selector list, so a single click can match whichever
// shape the page uses.
std::string focus_selector() {
  std::string out;
  for (const auto& s : gemini_panel_selectors()) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// When the stripper returns no value the result is empty text, which the tiers treat as a miss.
std::string cleaned(const std::string& md) {
  if (md.empty()) return md;
  return browser::_strip_gemini_panel_noise(md).value_or(std::string());
}

asio::awaitable<void> gemini_t2_trigger_run(cdp::PagePtr page, browser::BrowserPtr browser,
                                            core::llm::AnthropicClient client, bool verbose,
                                            browser::CopyGuardPtr guard) {
  // The mission's record is dropped: the tier is judged by the text that was copied, not by what
  // the loop reports.
  co_await browser->switch_to_page(page);
  (void)co_await _gemini_t2_cua(page, browser, client, verbose, std::move(guard));
}

asio::awaitable<void> gemini_t3_trigger_run(cdp::PagePtr page) {
  auto& clock = core::wait_clock();
  try {
    cdp::ClickOptions o;
    o.timeout = cdp::Millis(2000);
    co_await page->click(focus_selector(), o);
  } catch (...) {
    (void)browser::ordinary_failure_text();  // the keys go to whatever has the focus
  }
  // Nothing signals that the page has caught up with a click or key, so fixed pauses separate the
  // steps: 300 + 500 + 500 = 1300 ms besides the click.
  co_await clock.sleep(300ms);
  co_await page->keyboard().press("Control+a");
  co_await clock.sleep(500ms);
  co_await page->keyboard().press("Control+c");
  co_await clock.sleep(500ms);
  try {
    // Comes after the pause that follows the copy, since clearing the selection earlier could
    // leave the copy with nothing to take. A failure here costs only a leftover highlight.
    co_await page->evaluate("() => { try { window.getSelection()?.removeAllRanges(); } catch (_) {} }");
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
}

}  // namespace

const std::vector<std::string>& gemini_panel_selectors() {
  // Built once, on the first call, so the returned reference stays valid. The "i" flag ignores
  // case: a class of "Research-Pane" matches "research".
  static const std::vector<std::string> s = {
      "immersive-panel",
      "deep-research-panel",
      "aside[class*=\"artifact\" i]",
      "aside[class*=\"report\" i]",
      "aside[class*=\"research\" i]",
      "[role=\"complementary\"][aria-label*=\"research\" i]",
      "[role=\"region\"][aria-label*=\"research\" i]"};
  return s;
}

const std::vector<std::string>& gemini_report_selectors() {
  // For the aside and role shapes the inner .markdown element stands before its container, so the
  // narrower text is tried before the whole panel.
  static const std::vector<std::string> s = {
      "immersive-panel",
      "deep-research-panel",
      "aside immersive-panel",
      "aside deep-research-panel",
      "aside[class*=\"artifact\" i] .markdown",
      "aside[class*=\"artifact\" i]",
      "aside[class*=\"report\" i] .markdown",
      "aside[class*=\"report\" i]",
      "aside[class*=\"research\" i] .markdown",
      "aside[class*=\"research\" i]",
      "[role=\"complementary\"][aria-label*=\"research\" i] .markdown",
      "[role=\"complementary\"][aria-label*=\"research\" i]",
      "[role=\"region\"][aria-label*=\"research\" i] .markdown",
      "[role=\"region\"][aria-label*=\"research\" i]"};
  return s;
}

asio::awaitable<Record> _gemini_t2_cua(cdp::PagePtr page, browser::BrowserPtr browser,
                                       core::llm::AnthropicClient client, bool verbose,
                                       browser::CopyGuardPtr guard) {
  browser::AgentLoopOptions opts;
  opts.model = outside::models::CUA_MODEL;
  opts.max_iterations = 8;
  opts.verbose = verbose;
  opts.target_page = page;
  opts.copy_guard = std::move(guard);
  // The run ends at whichever limit comes first, the 8 iterations or the 90 s cap.
  co_return co_await browser::agent_loop_within(
      kGeminiT2CuaCap, client, browser, std::string(outside::prompts::PROMPT_GEMINI_COPY_CONTENTS),
      "Click the Share & Export button in the response toolbar, then click Copy contents in the "
      "dropdown menu.",
      opts);
}

CopyTrigger _gemini_t2_trigger(cdp::PagePtr page, browser::BrowserPtr browser,
                               core::llm::AnthropicClient client, bool verbose,
                               browser::CopyGuardPtr guard) {
  // The lambda is not itself a coroutine: it passes copies of its captures to one that takes them
  // by value, so the running mission does not depend on the lambda staying alive.
  return [page, browser, client, verbose, guard]() -> asio::awaitable<void> {
    return gemini_t2_trigger_run(page, browser, client, verbose, guard);
  };
}

CopyTrigger _gemini_t3_trigger(cdp::PagePtr page) {
  return [page]() -> asio::awaitable<void> { return gemini_t3_trigger_run(page); };
}

// `cua_client` is borrowed and may be null; it must stay valid until tier 2 has copied the client
// into its trigger.
asio::awaitable<std::string> extract_gemini_response(cdp::PagePtr page,
                                                     browser::BrowserPtr browser,
                                                     const core::llm::AnthropicClient* cua_client,
                                                     std::string label, bool verbose) {
  const std::string tag = "[" + label + "] ";
  auto& clock = core::wait_clock();

  // Settle, scrolled to the bottom; an error here is the caller's.
  co_await clock.sleep(2s);
  // A missing tab ends in an exception, not in empty text, so the caller can tell it from tiers
  // that found no report.
  if (!page || !page->main_frame()) throw std::runtime_error("the tab has no document");
  co_await page->evaluate("() => window.scrollTo(0, document.body.scrollHeight)");
  co_await clock.sleep(1s);

  // The panel's presence only chooses a line; the tiers run whatever it finds.
  std::string found;
  // Stops at the first selector that matches. With no match the sleep follows all five passes, the
  // last included: 5 × 2 s is the 10 s named in the warning.
  for (int pass = 0; pass < kPresencePasses && found.empty(); ++pass) {
    for (const auto& sel : gemini_panel_selectors()) {
      try {
        // dump() turns the selector into a quoted script literal, escaping the quotes inside
        // shapes such as aside[class*="artifact" i].
        Record n = co_await page->evaluate("() => document.querySelectorAll(" +
                                           Record(sel).dump() + ").length");
        if (n.is_number() && n.get<double>() > 0) {
          found = sel;
          break;
        }
      } catch (...) {
        (void)browser::ordinary_failure_text();
      }
    }
    if (found.empty()) co_await clock.sleep(2s);
  }
  if (!found.empty())
    core::log(tag + "DR panel present (selector='" + found + "')");
  else
    core::log(tag + "DR panel NOT present after 10s — upstream submit/Start likely failed; running "
                    "tiers anyway but expect failure",
              "WARN");

  // 1. The panel's HTML.
  {
    // The length is taken after the noise is stripped: 2100 characters with 150 of noise count as
    // 1950 and miss the floor.
    std::string md = cleaned(co_await _extract_html_to_md(page, gemini_report_selectors(), label));
    const size_t n = core::char_count(md);
    if (!md.empty() && n >= kFloor) {
      if (browser::_is_sources_not_document(md, "generic"))
        core::log(tag + "T1 HTML→MD wrong-artifact — falling to Tier 2", "WARN");
      else if (browser::_looks_like_nav_sidebar(md))
        core::log(tag + "T1 HTML→MD looks-like-nav-sidebar — falling to Tier 2", "WARN");
      else {
        core::log(tag + "Extracted via T1 HTML→MD: " + std::to_string(n) + " chars");
        co_return md;
      }
    } else if (!md.empty()) {
      core::log(tag + "T1 HTML→MD returned " + std::to_string(n) +
                    " chars (below 2000-char threshold — likely chat-side ack, not the report "
                    "panel) — falling to Tier 2",
                "WARN");
    }
  }

  // 2. Share & Export → Copy contents by computer use, then the clipboards.
  if (browser && cua_client) {
    core::log(tag + "T2: CUA Share & Export → Copy contents");
    // The mission's copy reaches the desktop clipboard: its guard holds the lock only around
    // the mission's inputs, emptying both clipboards first, and reads what each one copied.
    auto waits = std::make_shared<core::ClipboardWaits>();
    // The guard is shared with the runner and the trigger, and `waits` with the guard, so both can
    // still be read here once the run has returned or thrown.
    auto guard = std::make_shared<browser::CopyGuard>(tag + "The Copy contents mission", waits);
    std::string md;
    try {
      md = co_await _run_with_clipboard_hijack(
          guard, page, label, _gemini_t2_trigger(page, browser, *cua_client, verbose, guard), 120000,
          static_cast<long long>(kFloor));
    } catch (...) {
      // The failure stays inside this tier. `md` is left empty, which leads to the guard's copies
      // below, so a run that threw after copying can still yield the report.
      const std::string text = browser::ordinary_failure_text();
      core::log(tag + "T2 clipboard hijack raised: " + text, "WARN");
      md.clear();
    }
    if (md.empty() || core::char_count(md) < kFloor) {
      // Only this mission's copies: the guard read them while the lock was the mission's.
      std::string clip = guard->longest(kFloor);
      // A clip under the floor does not replace `md`, so a short text from the runner is still the
      // one reported below.
      if (!clip.empty() && core::char_count(clip) >= kFloor) {
        md = clip;
        core::log(tag + "T2 recovered " + std::to_string(core::char_count(md)) +
                  " chars from OS clipboard after Copy contents");
      }
    }
    // Counted again because `md` may now hold the guard's copy.
    const size_t n = core::char_count(md);
    if (!md.empty() && n >= kFloor) {
      core::log(tag + "Extracted via T2 CUA Share & Export + clipboard: " + std::to_string(n) +
                " chars");
      co_return md;
    }
    // The tier took no report: a wait for the lock that gave up may be why.
    if (waits->give_ups > 0)
      control::emit_clipboard_busy_notice(2, "gemini", "Gemini's Copy contents tier",
                                          "The report is taken by the select-all tier, or none.", waits->longest);
    // A short text is logged and dropped; tier 3 starts with an empty string of its own.
    if (!md.empty())
      core::log(tag + "T2 returned " + std::to_string(n) +
                    " chars (below 2000-char threshold — likely partial copy or chat ack) — "
                    "falling to Tier 3",
                "WARN");
  }

  // 3. Select-all in the focused panel.
  core::log(tag + "Falling back to select-all + clipboard hijack (Tier 3)", "WARN");
  {
    // The select-all copy reaches the desktop clipboard too: only under the held lock.
    std::string md;
    try {
      // Taken inside the try so that a busy clipboard is caught below; the lock object lives until
      // the try block ends, past the copy and its cleaning.
      core::ClipboardLock lock = co_await core::acquire_clipboard_lock();
      md = cleaned(co_await _run_with_clipboard_hijack(lock, page, label, _gemini_t3_trigger(page), 30000,
                                                       static_cast<long long>(kFloor)));
    } catch (const core::ClipboardBusy& e) {
      core::log(tag + "T3 not taken: " + e.what(), "WARN");
      // The log line covers every ClipboardBusy, but the notice goes out only when held_elsewhere
      // confirms the cause.
      if (core::held_elsewhere(e))
        control::emit_clipboard_busy_notice(2, "gemini", "Gemini's last extraction tier (select-all copy)",
                                            "No report was taken from the page.");
    }
    // After a busy clipboard `md` is still empty, so both branches are skipped and the final error
    // follows.
    const size_t n = core::char_count(md);
    if (!md.empty() && n >= kFloor) {
      if (browser::_is_sources_not_document(md, "generic"))
        core::log(tag + "T3 hijack wrong-artifact (" + std::to_string(n) + " chars) — rejecting",
                  "WARN");
      else if (browser::_looks_like_nav_sidebar(md))
        core::log(tag + "T3 hijack looks-like-nav-sidebar (" + std::to_string(n) +
                      " chars) — rejecting",
                  "WARN");
      else {
        core::log(tag + "Extracted via select-all + clipboard hijack: " + std::to_string(n) +
                  " chars");
        co_return md;
      }
    } else if (!md.empty()) {
      core::log(tag + "T3 returned " + std::to_string(n) +
                    " chars (below 2000-char threshold — likely chat fragment, not research "
                    "panel) — rejecting",
                "WARN");
    }
  }

  core::log(tag + "All extraction tiers failed — returning empty", "ERROR");
  co_return std::string();
}

}  // namespace zv::phases
