/*
 * Clears clarifying-question cards by running one page script in two modes, as a probe and as a
 * click. Each pass probes, clicks, waits and probes again, and the two readings are compared to
 * decide whether the click worked. The loop ends when no card is found, when a probe or click
 * fails, when the card stays put, or at the pass limit.
 */
#include "browser/claude/question_cards.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/record.hpp"
#include "core/record_fields.hpp"

namespace zv::browser::claude {

// A Skip button counts only if an ancestor also looks like a question card: a pager, a "something
// else" row, or two numbered options. "1 Market size" is such an option, while "12 ab" is too
// short at 5 characters. Both modes share the search, so the click picks its button by the same
// rules as the probe.
const char* const _CLAUDE_QUESTION_CARD_JS = R"JS((doClick) => {
  const norm = (t) => (t || '').replace(/\s+/g, ' ').trim();
  const chars = (t) => Array.from(t).length;
  const out = { present: false, clicked: false, pager: '' };
  for (const button of document.querySelectorAll('button, [role="button"]')) {
    if (button.offsetParent === null) continue;
    if (norm(button.textContent).toLowerCase() !== 'skip') continue;
    if (button.disabled || button.getAttribute('aria-disabled') === 'true') continue;
    let node = button.parentElement;
    for (let depth = 0; node && depth < 8; depth++, node = node.parentElement) {
      const text = norm(node.innerText);
      // Past the compact card: page prose, where "N of M" or "something else" binds no Skip.
      if (chars(text) > 1500) break;
      const pager = text.match(/\b\d+\s+of\s+\d+\b/);
      const freeText = text.toLowerCase().includes('something else');
      let options = 0;
      for (const row of node.querySelectorAll('button, [role="button"], [role="option"], li')) {
        const t = norm(row.textContent);
        if (/^\d{1,2}\s+\S/.test(t) && chars(t) > 8) options++;
      }
      if (pager || freeText || options >= 2) {
        out.present = true;
        out.pager = pager ? pager[0] : '';
        if (doClick) {
          button.click();
          out.clicked = true;
        }
        return out;
      }
    }
  }
  return out;
})JS";

namespace {

using namespace std::chrono_literals;

struct CardReading {
  bool present = false;
  std::string pager;
};

// A result that isn't an object reads as no card, which ends the caller's loop quietly.
asio::awaitable<CardReading> card(cdp::PagePtr page, bool do_click) {
  Record r = co_await eval_script(std::move(page), _CLAUDE_QUESTION_CARD_JS, Record(do_click));
  CardReading out;
  if (!r.is_object()) co_return out;
  out.present = core::field(r, "present") == true;
  out.pager = core::text_at(r, "pager");
  co_return out;
}

std::string pager_shown(const std::string& pager) { return pager.empty() ? "no pager" : pager; }

}  // namespace

asio::awaitable<long long> _claude_skip_question_cards(cdp::PagePtr page, std::string label, long long max_skips) {
  long long count = 0;
  for (long long pass = 0; pass < max_skips; ++pass) {
    CardReading first;
    std::optional<std::string> failure;
    try {
      first = co_await card(page, false);
    } catch (...) {
      failure = ordinary_failure_text();
    }
    if (failure) {
      core::log("[" + label + "] Question-card probe failed (" + *failure + ")", "DEBUG");
      break;
    }
    if (!first.present) break;
    try {
      (void)co_await card(page, true);
    } catch (...) {
      failure = ordinary_failure_text();
    }
    if (failure) {
      core::log("[" + label + "] Question-card Skip click failed (" + *failure + ")", "DEBUG");
      break;
    }
    // The page gets time to swap the card before it is read again. The click's own result is
    // ignored, because only this second reading decides whether the skip took effect.
    co_await core::sleep_for(1500ms);
    CardReading after;
    try {
      after = co_await card(page, false);
    } catch (...) {
      (void)ordinary_failure_text();
      // A failed re-read is taken as an absent card, so the skip is counted and the next pass
      // probes afresh.
      after = CardReading{};
    }
    // Going from "2 of 5" to "3 of 5" counts as progress, while "2 of 5" twice stops the loop. Two
    // readings without a pager also compare equal and stop it.
    if (after.present && after.pager == first.pager) {
      core::log("[" + label + "] Skip click didn't advance the card (" + pager_shown(first.pager) +
                    ") \u2014 stopping (ineffective)",
                "INFO");
      break;
    }
    ++count;
    core::log("[" + label + "] Clarifying-question card (" + pager_shown(first.pager) + ") \u2014 Skip #" +
                  std::to_string(count) + " took effect",
              "INFO");
  }
  if (count > 0)
    core::log("[" + label + "] Skipped " + std::to_string(count) + " clarifying question(s) \u2014 research can start",
              "INFO");
  co_return count;
}

}  // namespace zv::browser::claude
