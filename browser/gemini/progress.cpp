/*
 * Turns the output of two page scripts into a progress record and a completion verdict. The shared
 * helpers are handed the scripts, and judge_gemini() only ranks the flags it is given, without
 * touching the page.
 */
#include "browser/gemini/progress.hpp"

#include <string>
#include <vector>

#include "browser/progress.hpp"
#include "browser/gemini/scripts.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"

namespace zv::browser::gemini {

asio::awaitable<Record> scrape_progress_gemini(cdp::PagePtr page) {
  return scrape_with_script(std::move(page), gemini::js::kProgress, "Gemini");
}

namespace {

CompletionVerdict judge_gemini(const Record& s) {
  CompletionVerdict v;
  long long text_len = count(s, "textLen");
  v.snap["text_len"] = text_len;
  v.snap["sources"] = count(s, "sources");
  v.snap["steps"] = count(s, "steps");
  // An explicit stop signal ends the judgement first, so completion markers on the page cannot
  // yield done while it is there.
  if (flag(s, "hasStopExplicit")) {
    v.reason = "stop_btn_present (text=" + std::to_string(text_len) + ")";
    return v;
  }
  // The note is added only to the two strongest done verdicts. With both flags set it reads "
  // (stale start-btn overridden; weak running-signal overridden)".
  std::vector<std::string> stale_bits;
  if (flag(s, "hasStartBtn")) stale_bits.emplace_back("stale start-btn overridden");
  if (flag(s, "hasRunningWeak")) stale_bits.emplace_back("weak running-signal overridden");
  std::string stale;
  for (auto& bit : stale_bits) stale += (stale.empty() ? " (" : "; ") + bit;
  if (!stale.empty()) stale += ")";

  // The done-only markers outrank a leftover Start button and the weak running signals.
  if (flag(s, "reportButtonTrio")) {
    v.done = true;
    v.reason = "no_stop + report_button_trio (Contents/Share & Export/Create)" + stale;
  } else if (flag(s, "completedChatText")) {
    v.done = true;
    v.reason = "no_stop + completed_chat_text" + stale;
  } else if (flag(s, "hasRunningWeak")) {
    v.reason = "running_weak_signal (text=" + std::to_string(text_len) + ")";
  } else if (flag(s, "hasStartBtn")) {
    v.reason = "start_research_btn_visible (pre-research)";
  } else if (flag(s, "hasShareExport")) {
    // Share & Export is the weakest marker, so it counts only after the running signals and the
    // Start button are ruled out.
    v.done = true;
    v.reason = "no_stop + share_export_visible";
  } else {
    v.reason = "no_done_marker (trio/completion-text/Share & Export all missing)";
  }
  return v;
}

}  // namespace

asio::awaitable<CompletionVerdict> detect_completion_gemini(cdp::PagePtr page) {
  return detect_with_script(std::move(page), gemini::js::kDetect, judge_gemini);
}

}  // namespace zv::browser::gemini
