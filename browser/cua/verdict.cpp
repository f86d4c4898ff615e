/*
 * Classifies a lower-cased copy of the answer by phrase search, in a fixed order: doubt and
 * progress phrases first, then affirmed stop or loading indicators, then completion phrases. The
 * indicator keys count only with a "yes" close behind them, because an answer also names an
 * indicator to say it is absent.
 */
#include "browser/cua/verdict.hpp"

#include <array>

#include "core/text.hpp"

namespace zv::browser {

namespace {

constexpr std::array<std::string_view, 27> kGenerating = {
    "still generating", "finalizing",      "finalising",      "still processing",
    "needs click",      "in progress",     "still researching", "still working",
    "working on",       "still loading",   "still running",   "not complete",
    "isn't complete",   "is not complete", "incomplete",      "hasn't finished",
    "has not finished", "not finished",    "not yet",         "cannot tell",
    "can't tell",       "can not tell",    "not sure",        "unsure",
    "might be",         "hard to tell",    "unclear"};
constexpr std::array<std::string_view, 12> kComplete = {
    "response complete", "response visible",    "is complete",        "fully visible",
    "fully rendered",    "completed rendering", "finished rendering", "done rendering",
    "report is complete", "brief is complete",  "report complete",    "thought for"};
constexpr std::array<std::string_view, 3> kStopKeys = {"stop button", "stop:", "stop icon"};
constexpr std::array<std::string_view, 3> kLoadingKeys = {"loading", "animation", "spinner"};
constexpr std::array<std::string_view, 6> kDelimiters = {".", ",", ";", "\n", "?", "!"};
constexpr size_t kWindow = 30;

bool contains(std::string_view t, std::string_view s) { return t.find(s) != std::string_view::npos; }

template <size_t N>
bool any_of(std::string_view t, const std::array<std::string_view, N>& phrases) {
  for (auto p : phrases)
    if (contains(t, p)) return true;
  return false;
}

// Whether the first occurrence of `key` is answered "yes" within the next 30 characters,
// before the first delimiter.
bool _affirmed(std::string_view t, std::string_view key) {
  size_t at = t.find(key);
  if (at == std::string_view::npos) return false;
  std::string window = core::cut_chars(t.substr(at + key.size()), kWindow);
  size_t cut = window.size();
  // A missing delimiter gives npos, which min discards, so without one the whole window is
  // searched. In "spinner: no, text: yes" the comma cuts the window to " no", and the later "yes"
  // does not count for the spinner.
  for (auto d : kDelimiters) cut = std::min(cut, window.find(d));
  return contains(std::string_view(window).substr(0, cut), "yes");
}

template <size_t N>
bool any_affirmed(std::string_view t, const std::array<std::string_view, N>& keys) {
  for (auto k : keys)
    if (_affirmed(t, k)) return true;
  return false;
}

}  // namespace

std::string _classify_completion_verdict(std::optional<std::string_view> cua_text) {
  // The phrases are ASCII, so lower-casing ASCII letters decides every test.
  const std::string t = core::to_lower_ascii(cua_text.value_or(""));
  // Must run before the completion test: "thought for 12s, still working" matches both tables and
  // has to end as "generating". "Stop button: no. Response complete." passes this line, since the
  // window after "stop button" ends at the full stop, and becomes "complete" below.
  if (any_of(t, kGenerating) || any_affirmed(t, kStopKeys) || any_affirmed(t, kLoadingKeys))
    return "generating";
  if (any_of(t, kComplete)) return "complete";
  return "generating";
}

}  // namespace zv::browser
