/*
 * Connects the Claude page scripts to the shared scrape and detect helpers. Completion goes
 * through a local judge that turns the detector's flags and counts into a verdict with a reason,
 * while the marker check evaluates its own script and answers false on a failure.
 */
#include "browser/claude/progress.hpp"

#include <string>

#include "browser/progress.hpp"
#include "browser/claude/scripts.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"

namespace zv::browser::claude {

asio::awaitable<Record> scrape_progress_claude(cdp::PagePtr page) {
  return scrape_with_script(std::move(page), claude::js::kProgress, "Claude");
}

namespace {

// The order of the tests is the rule: a stop control vetoes everything, then a running ticker
// vetoes all but an anchored marker. A bare researchDone with liveActive therefore ends as
// "live_sources_counting", and header affordances count only once the ticker is gone.
CompletionVerdict judge_claude(const Record& s) {
  CompletionVerdict v;
  long long text_len = count(s, "textLen"), sources = count(s, "sources"), steps = count(s, "steps");
  v.snap["text_len"] = text_len;
  v.snap["sources"] = sources;
  v.snap["steps"] = steps;
  bool live_active = flag(s, "liveActive");
  bool anchored = flag(s, "anchoredDone") || flag(s, "researchCardDone");
  bool markers = anchored || flag(s, "researchDone");
  bool affordances = flag(s, "artifactAffordances") && !live_active;
  if (flag(s, "hasStop")) {
    v.reason = "stop_btn_present (text=" + std::to_string(text_len) + ")";
  } else if (live_active && !anchored) {
    // The ticker of a kept-open panel outlives the run, so an anchored marker overrides it.
    v.reason = "live_sources_counting";
  } else if (!markers && !affordances) {
    v.reason = "no_done_marker (no research_complete text/card/affordances)";
  } else if (text_len == 0 && sources == 0 && steps == 0) {
    // A done marker over an entirely empty page isn't accepted; one nonzero count among the three
    // is enough to pass.
    v.reason = "done_marker_but_empty_snapshot (text=0, sources=0, steps=0)";
  } else {
    v.done = true;
    v.reason = std::string("no_stop + ") +
               (markers ? "research_complete_marker" : "artifact_header_affordances") +
               (live_active ? " (stale live-ticker overridden)" : "");
  }
  return v;
}

}  // namespace

asio::awaitable<CompletionVerdict> detect_completion_claude(cdp::PagePtr page) {
  return detect_with_script(std::move(page), claude::js::kDetect, judge_claude);
}

asio::awaitable<bool> _claude_modern_marker(cdp::PagePtr page, bool strict) {
  try {
    Record found = co_await eval_script(page, claude::js::kModernMarker, Record(strict));
    co_return as_bool(found);
  } catch (...) {
    ordinary_failure_text();
  }
  co_return false;
}

}  // namespace zv::browser::claude
