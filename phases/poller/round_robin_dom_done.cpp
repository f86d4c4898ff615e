// Completion by the page's done marker: one done answer of the platform's detector is never
// trusted. The marker has to show on two snapshots, the second at least 30 s after the first
// marker, with the report's text length, sources and steps flat between them; only then is
// the report handed to recording, and only a non-empty recording ends the agent. While no
// marker shows, the leg goes on to the computer-use check; while one is being confirmed, it
// does not. A recording that comes back empty (a report under the ladders' 2000-character
// floor included) is the user's question: its card, and the "extract_empty_pw" park.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "browser/page_script.hpp"
#include "browser/progress.hpp"
#include "control/failure_cards.hpp"
#include "control/runtime.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "phases/poller/round_robin.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

namespace {

// kMinMarkerAge equals the default delay of the fast-confirm re-poll, so with the default setting
// one leg can see the marker, wait and decide.
constexpr double kNotDoneLogEvery = 120.0, kMinMarkerAge = 30.0, kEmptyParkSec = 600.0;
constexpr auto kAfterClaudeScroll = 400ms;

// Claude's report can sit in a virtualised side panel that only draws when scrolled.
const char* const kClaudeScrollJs = R"JS(() => {
  window.scrollTo(0, document.body.scrollHeight);
  for (const el of document.querySelectorAll('aside, main, [class*="artifact"], [class*="overflow-y"], '
      + '[class*="overflow-auto"], [class*="scroll"]')) {
    try { el.scrollTop = el.scrollHeight; } catch (e) {}
  }
  return true;
})JS";

std::string platform_of(const std::string& name) {
  std::string out;
  for (char c : core::to_lower_ascii(name))
    if (c != ' ') out += c;
  return out;
}

// Fixed order: text length, sources, steps. dom_completion reads them back by index 0, 1 and 2, so
// both sides have to change together.
Record triple_of(const Record& snap) {
  return Record::array({browser::as_int(core::field(snap, "text_len")),
                        browser::as_int(core::field(snap, "sources")),
                        browser::as_int(core::field(snap, "steps"))});
}

// Keeps the two latest snapshots, dropping the oldest from the front, so [0] is always the older.
// A history that is not yet an array is replaced by an empty one first.
void push_snapshot(Record& history, Record triple) {
  if (!history.is_array()) history = Record::array();
  history.push_back(std::move(triple));
  while (history.size() > 2) history.erase(history.begin());
}

long long at(const Record& triple, size_t i) { return triple.at(i).get<long long>(); }

}  // namespace

// Symmetric, so shrinking text counts as movement just like growth. The allowance is a share of
// the larger value but at least 2: with a tolerance of 0.01, 1000 characters may differ by 10 and
// 50 characters by 2. Two zeros are stable.
bool _stable(long long a, long long b, double tolerance) {
  const double hi = static_cast<double>(std::max(a, b)), lo = static_cast<double>(std::min(a, b));
  if (hi == 0) return true;
  return hi - lo <= std::max(2.0, hi * tolerance);
}

// One-sided: a fall always passes, and growth may reach 2% plus one. From 10 sources 11 is still
// flat and 12 is not; from 100 the limit is 103.
bool _sources_flat(long long before, long long after) {
  return after <= static_cast<long long>(std::floor(static_cast<double>(before) * 1.02)) + 1;
}

// One extra step is tolerated, and a fall passes.
bool _steps_flat(long long before, long long after) { return after <= before + 1; }

// The name must have an entry in detect_fns, because at() throws outside the try; dom_completion
// checks this first. A detector that throws is logged and comes back as a verdict with a
// "detect_error: " reason, so one bad poll does not end the loop.
asio::awaitable<browser::CompletionVerdict> RoundRobinPoll::detect(std::string name, cdp::PagePtr page,
                                                                   std::string error_prefix) {
  browser::DetectFn fn = fns.detect_fns.at(name);
  std::string failure;
  try {
    co_return co_await fn(std::move(page));
  } catch (...) {
    failure = browser::ordinary_failure_text();
  }
  core::log("[" + name + "] " + error_prefix + failure, "WARN");
  browser::CompletionVerdict v;
  v.reason = "detect_error: " + failure;
  co_return v;
}

asio::awaitable<AgentResult> RoundRobinPoll::record_agent(LegState& l) {
  // A negative partial length is passed on as 0.
  const long long expected = std::max(0LL, l._partial_text_len);
  // The "failed" record takes the callers' empty-extraction path, so a missing hook ends in a user
  // decision and not in an exception.
  if (!fns.extract_and_record_agent) {
    missing_neighbour("extract_and_record_agent");
    co_return AgentResult{Record{{"status", "failed"},
                                 {"text", ""},
                                 {"url", l.p->url},
                                 {"page", nullptr},
                                 {"elapsed_sec", static_cast<long long>(std::floor(l.elapsed))}},
                          l.p->page};
  }
  RecordAgentFn record = fns.extract_and_record_agent;
  co_return co_await record(l.name, l.p->page, browser, cua_client, run_folder(),
                            static_cast<long long>(std::floor(l.elapsed)), verbose, expected);
}

// Ends a successful agent for both completion paths. Everything needed from the result is copied
// out before it is moved into results, and the agent leaves pending after that, so callers return
// without touching its PendingAgent again.
void RoundRobinPoll::recorded(LegState& l, AgentResult result, const std::string& line_head) {
  const std::string platform = platform_of(l.name);
  control::_runtime.unregister_page(platform, "done");
  control::_runtime.agent_chat_urls[platform] = core::text_at(result.record, "url");
  const std::string text = core::text_at(result.record, "text");
  const std::string in_app = core::cut_chars(core::text_at(result.record, "_in_app_url"), 60);
  const std::string convo = core::cut_chars(core::text_at(result.record, "url"), 60);
  results.set(l.name, std::move(result));
  pending.erase(l.name);
  // The conversation URL is logged only for heads that begin with "Extraction", as the page-marker
  // path's does; the computer-use head begins differently.
  core::log("[" + l.name + "] " + line_head + std::to_string(core::char_count(text)) + " chars, in_app=" + in_app +
                (line_head.rfind("Extraction", 0) == 0 ? ", convo=" + convo : std::string()),
            "INFO");
}

// Returns go_on, which leads to the computer-use check, only when there is no detector or no
// marker. Once a marker has shown, every way out ends the leg, whether the report was recorded,
// parked or needs another look.
asio::awaitable<LegStep> RoundRobinPoll::dom_completion(LegState& l) {
  PendingAgent& p = *l.p;
  const std::string tag = "[" + l.name + "] ";
  auto found = fns.detect_fns.find(l.name);
  if (found == fns.detect_fns.end() || !found->second) co_return LegStep::go_on;

  if (l.name == "Claude") {
    // A failed scroll is ignored and its pause skipped; the detector still runs on the page as it
    // stands.
    bool scrolled = false;
    try {
      (void)co_await browser::eval_script(p.page, kClaudeScrollJs);
      scrolled = true;
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
    if (scrolled) co_await core::wait_clock().sleep(kAfterClaudeScroll);
  }

  browser::CompletionVerdict v = co_await detect(l.name, p.page, "detect_completion error: ");
  if (!v.done) {
    // Limits this line to one per 120 s for each agent, since a long run polls many times without
    // a marker.
    if (now() - p.last_notdone_log_at >= kNotDoneLogEvery) {
      p.last_notdone_log_at = now();
      core::log(tag + "DOM not-done: " + v.reason + "; snap=" + core::dumps(v.snap), "INFO");
    }
    if (p.flat_history.is_array() && !p.flat_history.empty())
      core::log(tag + "Done-marker lost \u2014 clearing flat_history (" + v.reason + ")", "INFO");
    // Both are cleared together: a marker that comes back has to earn two new snapshots and a new
    // 30 s, not borrow from the earlier sighting.
    p.flat_history = Record::array();
    p.done_marker_first_at = 0.0;
    co_return LegStep::go_on;
  }

  // 0.0 means no marker is being tracked. The test has to come before the assignment, because
  // `first` also decides whether the quick re-poll runs.
  const bool first = p.done_marker_first_at == 0.0;
  if (first) p.done_marker_first_at = now();
  push_snapshot(p.flat_history, triple_of(v.snap));
  core::log(tag + "Done-marker confirmed #" + std::to_string(p.flat_history.size()) + " \u2014 " + v.reason +
                "; snap=" + core::dumps(v.snap),
            "INFO");

  if (first && p.flat_history.size() == 1) {
    const long long secs = _poller_int_setting("VX_DONE_FAST_CONFIRM_SECS", 30);
    core::log(tag + "First done-marker \u2014 fast-confirm re-poll in " + std::to_string(secs) +
                  "s (skipping wait for next main-rotation tick)",
              "INFO");
    // Holds this leg for the delay; a negative setting counts as 0. With a delay of 10 s the
    // second snapshot is taken, but the marker is too young, so the decision falls to a later leg.
    co_await core::wait_clock().sleep(std::chrono::seconds(std::max(0LL, secs)));
    browser::CompletionVerdict v2 = co_await detect(l.name, p.page, "fast-confirm detect_completion error: ");
    if (!v2.done) {
      p.flat_history = Record::array();
      p.done_marker_first_at = 0.0;
      core::log(tag + "Fast-confirm: done-marker lost after " + std::to_string(secs) +
                    "s \u2014 back to streaming. Reason: " + v2.reason,
                "INFO");
      // Ends the leg instead of going on, so the computer-use check does not run right after a
      // marker that has just vanished.
      co_return LegStep::end_leg;
    }
    push_snapshot(p.flat_history, triple_of(v2.snap));
    core::log(tag + "Fast-confirm snapshot #2 captured \u2014 " + v2.reason + "; snap=" + core::dumps(v2.snap), "INFO");
  }

  const double elapsed_done = now() - p.done_marker_first_at;
  // Both conditions matter: two snapshots can be taken seconds apart, and an old marker may have
  // only one snapshot after a reset to the newer reading.
  if (p.flat_history.size() < 2 || elapsed_done < kMinMarkerAge) co_return LegStep::end_leg;

  // Copies, because flat_history is rebuilt below while these values are still in use.
  const Record older = p.flat_history[0], newer = p.flat_history[1];
  const long long t0 = at(older, 0), s0 = at(older, 1), st0 = at(older, 2);
  const long long t1 = at(newer, 0), s1 = at(newer, 1), st1 = at(newer, 2);
  if (!(_stable(t0, t1) && _sources_flat(s0, s1) && _steps_flat(st0, st1))) {
    core::log(tag + "Done-marker present but signals still moving \u2014 text " + std::to_string(t0) + "\u2192" +
                  std::to_string(t1) + ", sources " + std::to_string(s0) + "\u2192" + std::to_string(s1) +
                  ", steps " + std::to_string(st0) + "\u2192" + std::to_string(st1) + "; keep polling",
              "INFO");
    // The newer snapshot becomes the baseline and the marker time stays, so the next sighting can
    // be compared at once without another 30 s. For example, sources going from 10 to 12 lands
    // here; if the next look still shows 12, and text and steps are flat too, the report is taken.
    p.flat_history = Record::array({newer});
    co_return LegStep::end_leg;
  }

  // Counts across legs and is not cleared with the marker state, which is what lets the cap below
  // work.
  ++p.extraction_attempts;
  core::log(tag + "CONFIRMED DONE \u2014 done-marker + 2 cycles flat (text=" + std::to_string(t1) +
                ", sources=" + std::to_string(s1) + ", steps=" + std::to_string(st1) +
                ", elapsed_since_marker=" + std::to_string(static_cast<long long>(std::floor(elapsed_done))) +
                "s). Starting extract_and_record (attempt " + std::to_string(p.extraction_attempts) + ")",
            "INFO");
  AgentResult res = co_await record_agent(l);
  if (core::text_at(res.record, "status") == "done") {
    recorded(l, std::move(res), "Extraction complete \u2014 ");
    co_return LegStep::end_leg;
  }
  core::log(tag + "Extraction attempt " + std::to_string(p.extraction_attempts) +
                " returned no content \u2014 surfacing user decision",
            "WARN");
  // Cleared before either outcome, so a second extraction happens only after the marker has been
  // confirmed afresh.
  p.flat_history = Record::array();
  p.done_marker_first_at = 0.0;
  // Claude's first empty extraction (1 < 2) ends the leg quietly and its second raises the card;
  // for the other agents the first one does.
  const long long cap = l.name == "Claude" ? 2 : 1;
  if (p.extraction_attempts < cap) {
    core::log(tag + "Empty extraction (attempt " + std::to_string(p.extraction_attempts) + "/" +
                  std::to_string(cap) +
                  ") on a confirmed-complete report \u2014 silent re-extraction before alerting (transient "
                  "clipboard/focus race)",
              "INFO");
    co_return LegStep::end_leg;
  }
  control::FailAgentArgs card;
  card.details = l.name + " finished but we couldn't pull its results. Retry to try again, or Skip it.";
  control::fail_agent(l.key, "Couldn't read " + l.name + "'s report", std::move(card));
  // The agent stays in pending with no result stored, and the question has 600 s, twice what the
  // computer-use path allows.
  p.awaiting_decision = Record{{"kind", "extract_empty_pw"}, {"key", l.key}, {"since", now()}, {"timeout", kEmptyParkSec}};
  co_return LegStep::end_leg;
}

}  // namespace zv::phases
