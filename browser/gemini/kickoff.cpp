/*
 * Reads a Gemini tab's body text and matches it against three patterns to tell a running or
 * finished research from a bare acknowledgement. _gemini_page_sample() supplies the text for both
 * judgements, which turn a failed read into a negative answer. The click script and the nudge act
 * on the page, and nothing here links them to the judgements: a caller reads the state and then
 * chooses the action.
 */
#include "browser/gemini/kickoff.hpp"

#include <algorithm>

#include "browser/page_script.hpp"
#include "control/followup.hpp"
#include "core/console.hpp"
#include "core/log_text.hpp"
#include "core/text.hpp"

namespace zv::browser::gemini {

namespace {

constexpr size_t kSampleChars = 8000;
constexpr core::RegexFlags kCaseless{.icase = true};

// The body's rendered text; at most twice the sample in UTF-16 units, which always holds the
// sample's code points.
const char* const kSampleJs =
    "() => { const t = (document.body && document.body.innerText) || ''; return t.slice(0, 16000); }";

}  // namespace

const core::Regex& _GEMINI_KICKOFF_ACK_RE() {
  static const core::Regex re(
      "(starting\\s+now|let\\s+you\\s+know\\s+when|feel\\s+free\\s+to\\s+leave\\s+this\\s+chat|i['\u2019]?m\\s+on\\s+it)",
      kCaseless);
  return re;
}

const core::Regex& _GEMINI_RESEARCH_CARD_RE() {
  // The count is optional: "Researching 12 websites" and "researching sources" match, but
  // "researching 12 new websites" does not.
  static const core::Regex re("researching\\s+(?:\\d+\\s+)?(?:websites?|sources?|searches?|sites?)", kCaseless);
  return re;
}

const core::Regex& _GEMINI_COMPLETION_RE() {
  static const core::Regex re("(completed\\s+your\\s+research|feel\\s+free\\s+to\\s+ask\\s+me\\s+follow[\\s-]?up)",
                              kCaseless);
  return re;
}

// Must stay above the two scripts built from it: strings at namespace scope in one file are
// initialised in order of definition, so a script defined earlier would read this one before it is
// constructed. The fragment leaves target undefined when no button passes.
const std::string _GEMINI_START_PREDICATE_JS = R"JS(
  const matches = (el) => {
    const text = (el.textContent || '').trim().toLowerCase();
    const label = (el.getAttribute('aria-label') || '').trim().toLowerCase();
    if (!text.includes('start research') && !label.includes('start research')) return false;
    if (el.disabled || el.getAttribute('aria-disabled') === 'true') return false;
    const box = el.getBoundingClientRect();
    return box.width >= 8 && box.height >= 8;
  };
  const target = Array.from(document.querySelectorAll('button, [role="button"]')).find(matches);
)JS";

const std::string _GEMINI_CLICK_START_JS =
    "() => {" + _GEMINI_START_PREDICATE_JS + "  if (!target) return false;\n  target.click();\n  return true;\n}";

const std::string _GEMINI_START_PRESENT_JS = "() => {" + _GEMINI_START_PREDICATE_JS + "  return !!target;\n}";

asio::awaitable<bool> _gemini_click_start(cdp::PagePtr page) {
  Record r = co_await eval_script(std::move(page), _GEMINI_CLICK_START_JS);
  // A result that is not equal to true, such as null, counts as no click.
  co_return r == true;
}

asio::awaitable<bool> _gemini_start_present(cdp::PagePtr page) {
  Record r = co_await eval_script(std::move(page), _GEMINI_START_PRESENT_JS);
  co_return r == true;
}

asio::awaitable<std::string> _gemini_page_sample(cdp::PagePtr page) {
  Record r = co_await eval_script(std::move(page), kSampleJs);
  // A result that is not text becomes an empty sample, which _gemini_kickoff_pending() reports as
  // "empty-body".
  if (!r.is_string()) co_return std::string();
  co_return core::cut_chars(r.get_ref<const std::string&>(), kSampleChars);
}

asio::awaitable<bool> _gemini_research_started(cdp::PagePtr page) {
  std::string sample;
  try {
    sample = co_await _gemini_page_sample(std::move(page));
  } catch (...) {
    (void)ordinary_failure_text();
    co_return false;
  }
  if (sample.empty()) co_return false;
  co_return _GEMINI_RESEARCH_CARD_RE().search(sample).has_value() ||
      _GEMINI_COMPLETION_RE().search(sample).has_value();
}

asio::awaitable<std::pair<bool, std::string>> _gemini_kickoff_pending(cdp::PagePtr page) {
  std::string sample;
  try {
    sample = co_await _gemini_page_sample(std::move(page));
  } catch (...) {
    (void)ordinary_failure_text();
    co_return std::pair<bool, std::string>(false, "evaluate-failed");
  }
  const char* reason = "ack-no-card";
  if (sample.empty())
    reason = "empty-body";
  else if (_GEMINI_COMPLETION_RE().search(sample))
    reason = "completion-present";
  else if (_GEMINI_RESEARCH_CARD_RE().search(sample))
    reason = "card-present";
  else if (!_GEMINI_KICKOFF_ACK_RE().search(sample))
    reason = "no-ack-yet";
  const bool pending = std::string_view(reason) == "ack-no-card";
  co_return std::pair<bool, std::string>(pending, reason);
}

asio::awaitable<bool> _gemini_send_kickoff_nudge(cdp::PagePtr page, std::string label, long long attempt_idx) {
  const long long last = static_cast<long long>(_GEMINI_KICKOFF_NUDGES.size()) - 1;
  // With three nudges last is 2: attempt 5 becomes index 2 and is logged as #3/3, attempt -1
  // becomes index 0 and is logged as #1/3.
  const long long idx = std::clamp(attempt_idx, 0LL, last);
  const std::string text(_GEMINI_KICKOFF_NUDGES[static_cast<size_t>(idx)]);
  const std::string nth = std::to_string(idx + 1);
  std::string followup_label = label + "-kickoff-nudge-" + nth;
  const bool sent = co_await control::paste_followup(std::move(page), text, "gemini", std::move(followup_label));
  if (sent)
    core::log("[" + label + "] Sent Gemini kickoff nudge #" + nth + "/" + std::to_string(last + 1) + ": " +
                  core::quoted_form(text),
              "INFO");
  else
    core::log("[" + label + "] Gemini kickoff nudge #" + nth + " failed to send", "WARN");
  co_return sent;
}

}  // namespace zv::browser::gemini
