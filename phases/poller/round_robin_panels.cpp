// Two steps of the leg that keep a side panel open and read it into the leg's snapshot: Claude's
// tracking artifact (the first artifact card, docked on the right) and ChatGPT's activity view
// (a side panel or the in-turn drawer). Both try page scripts first and count the misses; after
// two misses one computer-use mission per pending record opens the panel; an open panel is read
// at most once a minute. Neither ends the leg.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "browser/chatgpt/panel.hpp"
#include "browser/claude/artifact.hpp"
#include "browser/cua/agent_loop.hpp"
#include "browser/cua/narrate.hpp"
#include "browser/cua/vision_urls.hpp"
#include "browser/chatgpt/observer.hpp"
#include "browser/observers.hpp"
#include "browser/page_script.hpp"
#include "browser/progress.hpp"
#include "control/runtime.hpp"
#include "control/tier_escalation.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/record_fields.hpp"
#include "core/regex.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"
#include "phases/poller/poller.hpp"
#include "phases/poller/round_robin.hpp"
#include "phases/poller/round_robin_panels.hpp"

namespace zv::phases {

using browser::as_int;
using core::field;
using core::list_at;
using core::list_len;

namespace {

// How many re-opens and failed clicks Claude's panel may use up before clicking is suppressed. The
// log messages spell out the 3 themselves, so they must change along with this value.
constexpr long long kClickBudget = 3;
// Bounds a whole mission, not one turn. The timeout messages below repeat the 120 s as text.
constexpr auto kMissionLimit = std::chrono::seconds(120);
constexpr int kMissionTurns = 5;
// Seconds between a reported click on ChatGPT's strip and the state read that checks whether the
// view opened.
constexpr double kAfterClick = 2.0;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
const char* py_bool(bool b) { return b ? "True" : "False"; }
// Rounds down to whole seconds for the log: 59.9 gives "59".
std::string whole(double s) { return std::to_string(static_cast<long long>(std::floor(s))); }

// `list` joined after `base`, each value kept at its first place.
Record joined(const Record& base, const Record& more) {
  Record out = Record::array();
  // Both inputs pass through the same test, so repeats inside base go too: [a, b, a] with [b, c]
  // gives [a, b, c].
  auto keep = [&](const Record& v) {
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  };
  for (const auto& v : base) keep(v);
  for (const auto& v : more) keep(v);
  return out;
}

// A text as a quoted literal of the log: single quotes, the quote, the backslash and
// non-printable characters escaped.
std::string log_literal(std::string_view s) {
  std::string out = "'";
  // Read as unsigned so that UTF-8 bytes of 0x80 and up pass through unchanged. As signed values
  // they would be negative, fall below 0x20 and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Room for the longest output, four characters such as \x1b plus the terminator.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "'";
}

// Judges a mission by its closing text, ignoring ASCII case. "panel: already_open" needs its own
// search because it does not contain "panel: open".
bool opened_by_mission(const Record& result) {
  const std::string text = core::to_lower_ascii(core::text_at(result, "text"));
  return has(text, "panel: open") || has(text, "panel: already_open");
}

// The strings and handles are taken by value so that the coroutine frame owns them for as long as
// the mission runs. The client is dereferenced without a test, so callers must have one; both
// escalation steps return early without it.
asio::awaitable<Record> run_mission(const core::llm::AnthropicClient* client, browser::BrowserPtr browser,
                                    std::string system, std::string user, bool verbose, cdp::PagePtr page) {
  browser::AgentLoopOptions opts;
  opts.model = outside::models::CUA_MODEL;
  opts.max_iterations = kMissionTurns;
  opts.verbose = verbose;
  opts.target_page = std::move(page);
  co_return co_await browser::agent_loop(*client, std::move(browser), std::move(system), std::move(user),
                                         std::move(opts));
}

}  // namespace

// Sent as the user message, while the longer prompt from outside::prompts goes along as the system
// text.
const char* const _CLAUDE_P2_CUA_MESSAGE =
    "Open the FIRST artifact card (research/sources tracking) in the Claude conversation. NEVER click the last "
    "artifact.";
// The one-click rule matters because the strip is a toggle: a second click would close the view
// that the first one opened.
const char* const _CGPT_P2_CUA_MESSAGE =
    "Open the research activity for the latest response in this ChatGPT Deep Research conversation: click the live "
    "activity strip / shimmering status line attached to it. ONE click only \u2014 it is a toggle. Expected result: "
    "a side panel on the right (execution plan / step list, or a narrow 'Activity' panel \u2014 skeleton bars still "
    "count as open). Never click 'Answer now' or the X.";

// Running past the limit surfaces as core::TimeoutError, which the escalation step catches apart
// from other failures. ChatGPT's counterpart below works the same way.
asio::awaitable<Record> _claude_p2_cua(const core::llm::AnthropicClient* client, browser::BrowserPtr browser,
                                       bool verbose, cdp::PagePtr page) {
  co_return co_await core::with_timeout(
      run_mission(client, std::move(browser), std::string(outside::prompts::PROMPT_OPEN_CLAUDE_SOURCE_ARTIFACT),
                  _CLAUDE_P2_CUA_MESSAGE, verbose, std::move(page)),
      kMissionLimit);
}

asio::awaitable<Record> _cgpt_p2_cua(const core::llm::AnthropicClient* client, browser::BrowserPtr browser,
                                     bool verbose, cdp::PagePtr page) {
  co_return co_await core::with_timeout(
      run_mission(client, std::move(browser), std::string(outside::prompts::PROMPT_OPEN_CHATGPT_SOURCE_PANEL),
                  _CGPT_P2_CUA_MESSAGE, verbose, std::move(page)),
      kMissionLimit);
}

// Fills the call table through which the steps reach the page. The steps test an entry before
// calling it, so a table with empty entries leads to a missing_neighbour report or a skipped
// extra, not a call through null.
void install_panel_neighbours(RoundRobinNeighbours& t) {
  t.claude_artifact_panel_state = &browser::claude::_claude_artifact_panel_state;
  t.scrape_claude_artifact_tracking = &browser::claude::scrape_claude_artifact_tracking;
  t.count_claude_artifacts = &browser::claude::_count_claude_artifacts;
  t.log_claude_artifact_snapshot = &browser::claude::_log_claude_artifact_snapshot;
  t.inject_chatgpt_dr_iframe_observer = &browser::chatgpt::inject_chatgpt_dr_iframe_observer;
  t.verify_chatgpt_panel_open = &browser::chatgpt::_verify_chatgpt_panel_open;
  t.chatgpt_activity_state = &browser::chatgpt::_chatgpt_activity_state;
  t.open_chatgpt_activity_panel = &browser::chatgpt::_open_chatgpt_activity_panel;
  t.log_chatgpt_thread_snapshot = &browser::chatgpt::_log_chatgpt_thread_snapshot;
  t.scrape_chatgpt_activity_panel_tracking = &browser::chatgpt::scrape_chatgpt_activity_panel_tracking;
  t.shadow_observed_cua = &browser::_shadow_observed_cua;
  t.observe_dom_success = &browser::_observe_dom_success;
  t.narrate_panel = &browser::narrate_panel;
  t.extract_source_urls_via_vision = &browser::extract_source_urls_via_vision;
}

// --- merges ----------------------------------------------------------------------------------

bool _merge_claude_artifact(Record& progress, const Record& data) {
  // A reading without URLs is refused whole, even if it holds steps or sections, and the caller
  // then leaves scrape_ok alone.
  if (list_at(data, "source_urls").empty()) return false;
  if (!progress.is_object()) progress = Record::object();
  for (const char* key : {"source_urls", "steps", "sections", "tool_uses"}) {
    Record add = list_at(data, key);
    // An absent or empty list in the reading never wipes what earlier steps gathered under that
    // key.
    if (add.empty()) continue;
    progress[key] = joined(list_at(progress, key), add);
  }
  // Recomputed from the joined list, so the count and the list agree: 10 held and 4 read with 1 in
  // common gives 13.
  progress["sources"] = list_len(progress, "source_urls");
  // The length only grows. With 1200 held, a reading of 900 changes nothing, so a partly rendered
  // panel cannot make the text seem to shrink.
  if (const long long len = as_int(field(data, "partial_text_len")); len > as_int(field(progress, "partial_text_len")))
    progress["partial_text_len"] = len;
  // Unlike the joined lists and the length, this takes the latest value even when it is lower.
  progress["artifact_count"] = as_int(field(data, "artifact_count"));
  return true;
}

// Unlike the Claude merge, this asks for no URLs: whatever the panel walk yields is merged and its
// result is ignored. The text length follows the same grow-only rule.
void _merge_chatgpt_panel(Record& progress, const Record& panel) {
  if (!progress.is_object()) progress = Record::object();
  (void)_merge_panel_walk(progress, panel);
  if (const long long len = as_int(field(panel, "partial_text_len")); len > as_int(field(progress, "partial_text_len")))
    progress["partial_text_len"] = len;
}

// --- Claude's tracking artifact ----------------------------------------------------------------

asio::awaitable<void> RoundRobinPoll::claude_artifact_tracking(LegState& leg) {
  if (leg.name != "Claude") co_return;
  PendingAgent& p = *leg.p;
  // The first cycle is skipped, and later ones wait until more than the interval has passed since
  // the last read ended. This return also skips the escalation at the end, so that step runs no
  // more often than the reads.
  if (p.poll_cycles < 1 || !(now() - p.last_artifact_scrape > ARTIFACT_SCRAPE_INTERVAL)) co_return;
  if (!fns.claude_artifact_panel_state || !fns.scrape_claude_artifact_tracking) {
    missing_neighbour("scrape_claude_artifact_tracking");
    co_return;
  }
  // Local copies keep the callables valid across the awaits, whatever happens to the table in
  // between.
  PageRecordFn state = fns.claude_artifact_panel_state;
  ArtifactScrapeFn scrape = fns.scrape_claude_artifact_tracking;
  const std::string cycle = std::to_string(p.poll_cycles);
  std::string failure;
  bool failed = false;
  try {
    // The probe before the read; past the click budget the read is told the panel is open.
    const Record probe = co_await state(p.page);
    bool probe_open = core::truthy(probe, "open");
    const long long used = p.claude_panel_reopens;
    if (!probe_open && used >= kClickBudget) {
      // The warning appears once per record, while the suppression applies on each later read that
      // finds the panel closed.
      if (!p._claude_reclick_cap_logged) {
        p._claude_reclick_cap_logged = true;
        core::log(
            "[Claude] artifact panel click budget exhausted (3) \u2014 suppressing further re-clicks for this phase; "
            "reads continue best-effort",
            "WARN");
      }
      probe_open = true;
    } else if (p.artifact_panel_open && !probe_open) {
      // Counted before the read, which may click. With 2 used, a collapse makes it 3 and the read
      // is still told the panel is closed; the next closed probe then meets the cap.
      p.claude_panel_reopens = used + 1;
      core::log("[Claude] artifact panel collapsed (probe width=" + std::to_string(as_int(field(probe, "width"))) +
                    ", text_len=" + std::to_string(as_int(field(probe, "text_len"))) +
                    ") \u2014 re-click allowed (" + std::to_string(p.claude_panel_reopens) + "/3)",
                "INFO");
    }
    // Taken after the cap has had its say, so a read that was told the panel is open is not later
    // charged for a click that didn't stick.
    const bool attempted_open = !probe_open;
    std::optional<Record> data = co_await scrape(p.page, browser, cua_client, verbose, true, probe_open);
    const bool has_data = data && data->is_object() && !data->empty();

    // The panel is probed again after the read, and this probe alone decides the stored flag; data
    // coming back does not prove that the panel is open.
    const Record post = co_await state(p.page);
    const bool now_open = core::truthy(post, "open");
    // artifact_panel_open still holds the previous leg's value here. A panel that collapsed and
    // came back within this one read is therefore no transition and is not logged as opened.
    if (now_open && !p.artifact_panel_open) {
      const std::string tag = p._claude_panel_ever_open
                                  ? "re-opened, reopens=" + std::to_string(p.claude_panel_reopens) + "/3"
                                  : std::string("first time");
      p._claude_panel_ever_open = true;
      core::log("[Claude] artifact panel opened (" + tag + ") at elapsed=" + whole(leg.elapsed) + "s, cycle=" +
                    cycle + " (width=" + std::to_string(as_int(field(post, "width"))) +
                    ", text_len=" + std::to_string(as_int(field(post, "text_len"))) + ")",
                "INFO");
    } else if (attempted_open && has_data && !now_open) {
      // A click that yields data but leaves the panel closed also uses budget. On a leg that began
      // with a collapse this comes on top of the count above: from 0 to 1 for the collapse, then
      // to 2 here.
      ++p.claude_panel_reopens;
      core::log("[Claude] artifact click didn't stick (post-probe closed, layer=" + core::text_at(*data, "layer") +
                    ") \u2014 click budget " + std::to_string(p.claude_panel_reopens) + "/3",
                "WARN");
    }
    // The runtime copy is set with the record's flag, here and after a mission, so that the two
    // agree.
    p.artifact_panel_open = now_open;
    control::_runtime.claude_artifact_panel_open = now_open;

    if (has_data) {
      // Any non-empty reading ends the run of misses, including one without URLs that the merge
      // refuses.
      p.claude_artifact_dom_misses = 0;
      if (_merge_claude_artifact(leg.progress, *data)) {
        leg.scrape_ok = true;
        const Record steps = list_at(*data, "steps");
        // A step may be a structured record rather than text; it is then serialised so that the
        // log can still show its first 60 characters.
        const std::string step0 =
            steps.empty() ? std::string()
                          : core::cut_chars(steps[0].is_string() ? steps[0].get<std::string>() : core::dumps(steps[0]), 60);
        std::string root = core::text_at(*data, "walker_root");
        core::log("[Claude] Artifact tracking: " + std::to_string(list_len(*data, "source_urls")) + " URLs, " +
                      std::to_string(steps.size()) + " steps, " + std::to_string(list_len(*data, "sections")) +
                      " sections (layer=" + core::text_at(*data, "layer") +
                      ", walker_root=" + (root.empty() ? std::string("none") : root) +
                      ", panel_open=" + py_bool(now_open) + ", step0=" + log_literal(step0) + ")",
                  "INFO");
        // One success observation per record. The flag is set before the call, so a failure in it
        // does not lead to a repeat.
        if (!p._obs7d_done && fns.observe_dom_success) {
          p._obs7d_done = true;
          browser::DomSuccess seen;
          seen.hotspot_id = "7d";
          seen.phase = 2;
          seen.platform = "claude";
          seen.current_step = "open_artifact_1";
          seen.dom_ground_truth = browser::_gt_from_box(
              field(*data, "click_box"), Record{{"artifact_count", as_int(field(*data, "artifact_count"))}});
          fns.observe_dom_success(p.page, std::move(seen));
        }
      }
    } else if (!now_open) {
      // A miss needs both no data and a closed panel. An open panel that yields nothing neither
      // adds to the count nor clears it, so it cannot bring on a mission.
      ++p.claude_artifact_dom_misses;
      core::log("[Claude] artifact DOM miss #" + std::to_string(p.claude_artifact_dom_misses) + " at cycle=" + cycle,
                "DEBUG");
      // Snapshots are taken at two points in a run of misses rather than on each one. Data resets
      // the count, so a later run can log them again.
      if ((p.claude_artifact_dom_misses == 2 || p.claude_artifact_dom_misses == 5) && fns.log_claude_artifact_snapshot) {
        SnapshotFn snapshot = fns.log_claude_artifact_snapshot;
        co_await snapshot(p.page, "miss-" + std::to_string(p.claude_artifact_dom_misses));
      }
    }
    p.last_artifact_scrape = now();
  } catch (...) {
    // A handler cannot co_await, so it only records the failure; logging, the timestamp and the
    // awaited escalation follow outside it.
    failure = browser::ordinary_failure_text();
    failed = true;
  }
  if (failed) {
    core::log("[Claude] Artifact tracking scrape failed: " + failure, "WARN");
    // Set on failure too, otherwise a page that keeps throwing would be read again on each leg
    // with no interval in between.
    p.last_artifact_scrape = now();
  }
  co_await claude_artifact_escalation(leg);
}

asio::awaitable<void> RoundRobinPoll::claude_artifact_escalation(LegState& leg) {
  PendingAgent& p = *leg.p;
  // Needs a closed panel, two misses in a row, no earlier mission for this record and a client to
  // run one.
  if (p.artifact_panel_open || p.claude_artifact_dom_misses < 2 || p.claude_artifact_cua_attempts != 0 || !cua_client)
    co_return;
  if (!fns.count_claude_artifacts || !fns.shadow_observed_cua) {
    missing_neighbour("_shadow_observed_cua");
    co_return;
  }
  CountFn count = fns.count_claude_artifacts;
  // Stays 0 if the count throws, so an unknown number is treated as none. Returning then leaves
  // the attempt unused, and a later leg can escalate once a card is there to click.
  long long cards = 0;
  try {
    cards = co_await count(p.page);
  } catch (...) {
    core::log("Artifact count failed: " + browser::ordinary_failure_text(), "WARN");
  }
  if (cards <= 0) co_return;

  const std::string cycle = std::to_string(p.poll_cycles);
  core::log("[Claude] DOM missed artifact 2x \u2014 escalating to CUA tier-3 (cycle=" + cycle + ")", "INFO");
  control::emit_tier_transition({.phase = 2,
                                 .agent = "claude",
                                 .op = "open_artifact_1",
                                 .from_tier = "dom",
                                 .to_tier = "cua",
                                 .reason = "dom_2_misses"});
  p.claude_artifact_cua_attempts = 1;  // one attempt per record, whatever comes of it

  browser::HotspotStep step;
  step.hotspot_id = "7d";
  step.phase = 2;
  step.platform = "claude";
  step.current_step = "open_artifact_1";
  step.context_hint = "DOM 2-miss at cycle=" + cycle;
  step.expected_outcome = "right panel mounts artifact-1 checklist";
  // Copies are captured instead of the poller or the leg, so the mission holds its own client
  // pointer, browser and page. The lambda is no coroutine itself: it hands these over as
  // arguments, and nothing runs until the factory is called.
  step.cua_coro_factory = [client = cua_client, b = browser, v = verbose, page = p.page] {
    return _claude_p2_cua(client, b, v, page);
  };
  step.mission_prompt = std::string(outside::prompts::PROMPT_OPEN_CLAUDE_SOURCE_ARTIFACT);
  // The same phrase that opened_by_mission looks for, so the two have to change together.
  step.success_text = "panel: open";
  DispatchFn dispatch = fns.shadow_observed_cua;
  std::string failure;
  bool timed_out = false, failed = false;
  try {
    const Record result = co_await dispatch(p.page, std::move(step));
    if (opened_by_mission(result)) {
      // The mission's word is checked against the page. With no probe available the record stays
      // empty, "open" reads as false, and the panel counts as closed until a later read finds it
      // open.
      Record probe = Record::object();
      if (fns.claude_artifact_panel_state) {
        PageRecordFn state = fns.claude_artifact_panel_state;
        probe = co_await state(p.page);
      }
      p.artifact_panel_open = core::truthy(probe, "open");
      control::_runtime.claude_artifact_panel_open = p.artifact_panel_open;
      core::log("[Claude] artifact panel opened via CUA tier-3 (probe_open=" + std::string(py_bool(p.artifact_panel_open)) +
                    ", width=" + std::to_string(as_int(field(probe, "width"))) + ")",
                "INFO");
    } else {
      core::log("[Claude] CUA tier-3 didn't confirm panel open: " +
                    core::cut_chars(core::to_lower_ascii(core::text_at(result, "text")), 120),
                "WARN");
    }
  } catch (const core::TimeoutError&) {
    timed_out = true;
  } catch (...) {
    failure = browser::ordinary_failure_text();
    failed = true;
  }
  if (timed_out) core::log("[Claude] CUA tier-3 timed out after 120s", "WARN");
  if (failed) core::log("[Claude] CUA tier-3 failed: " + failure, "WARN");
}

// --- ChatGPT's activity view ---------------------------------------------------------------------

asio::awaitable<void> RoundRobinPoll::chatgpt_activity_tracking(LegState& leg) {
  // The order below matters: a stale open flag is cleared first, then opening is tried, then a
  // mission, and the read comes last so that a view opened on this leg is read on this leg.
  if (leg.name != "ChatGPT") co_return;
  PendingAgent& p = *leg.p;

  // The stream observer in the Deep Research frame, until one injection took.
  if (core::env_value("VX_CHATGPT_IFRAME_OBSERVER").value_or("0") == "1" && !p.iframe_observer_injected) {
    if (fns.inject_chatgpt_dr_iframe_observer) {
      BoolPageFn inject = fns.inject_chatgpt_dr_iframe_observer;
      std::string failure;
      try {
        // Only a true result sets the flag, so a refused or failed injection is tried again on the
        // next leg.
        if (co_await inject(p.page)) p.iframe_observer_injected = true;
      } catch (...) {
        failure = browser::ordinary_failure_text();
        core::log("[ChatGPT] iframe observer inject failed: " + failure, "WARN");
      }
    } else {
      missing_neighbour("inject_chatgpt_dr_iframe_observer");
    }
  }

  // Before the first full cycle nothing is verified or clicked; the leg goes straight to the read,
  // which returns unless the view is already marked open.
  if (p.poll_cycles >= 1) {
    // A view believed open that has closed is opened again on this leg.
    if (p.chatgpt_activity_panel_open && fns.verify_chatgpt_panel_open) {
      BoolPageFn verify = fns.verify_chatgpt_panel_open;
      try {
        if (!co_await verify(p.page)) {
          // Clearing the flag is what lets the opening branch below run in this same leg.
          p.chatgpt_activity_panel_open = false;
          core::log("[ChatGPT] activity panel collapsed (cycle=" + std::to_string(p.poll_cycles) +
                        ") \u2014 will re-open this cycle",
                    "DEBUG");
        }
      } catch (...) {
        (void)browser::ordinary_failure_text();  // the flag stays as it was
      }
    }
    // Once the completed chip has been seen, neither clicks nor a mission are tried again for this
    // record.
    if (!p.chatgpt_activity_panel_open && !p.chatgpt_done_chip_anchor) {
      co_await chatgpt_panel_open_attempt(leg);
      // Runs right after the attempt, so the leg that records the second miss can also start the
      // mission.
      co_await chatgpt_panel_escalation(leg);
    }
  }
  co_await chatgpt_panel_scrape(leg);
}

asio::awaitable<void> RoundRobinPoll::chatgpt_panel_open_attempt(LegState& leg) {
  PendingAgent& p = *leg.p;
  if (!fns.chatgpt_activity_state || !fns.open_chatgpt_activity_panel) {
    missing_neighbour("_open_chatgpt_activity_panel");
    co_return;
  }
  PageRecordFn state = fns.chatgpt_activity_state;
  OpenerFn opener = fns.open_chatgpt_activity_panel;
  const std::string cycle = std::to_string(p.poll_cycles);
  const std::string at = whole(leg.elapsed);
  auto shape_of = [](const Record& s) { return core::truthy(s, "side_panel") ? "side" : "inline"; };
  // The activity can show in either of two shapes, and both count as open.
  auto is_open = [](const Record& s) { return core::truthy(s, "side_panel") || core::truthy(s, "inline_expanded"); };
  // Success clears the count, so misses measure failures since the view was last opened from here.
  auto opened = [&] {
    p.chatgpt_activity_panel_open = true;
    p.chatgpt_panel_dom_misses = 0;
  };
  auto observe = [&](const Record& res) {
    if (!fns.observe_dom_success) return;
    browser::DomSuccess seen;
    seen.hotspot_id = "7c";
    seen.phase = 2;
    seen.platform = "chatgpt";
    seen.current_step = "open_activity_panel";
    seen.dom_ground_truth = browser::_dom_gt_from_res(res);
    fns.observe_dom_success(p.page, std::move(seen));
  };
  std::string failure;
  bool failed = false;
  try {
    bool snapshot = false;
    Record res;  // null: no opener result
    const Record before = co_await state(p.page);
    if (is_open(before)) {
      opened();
      core::log("[ChatGPT] activity already open (shape=" + std::string(shape_of(before)) + ") at elapsed=" + at +
                    "s \u2014 no click needed",
                "INFO");
    } else {
      // The flag is false for the first two tries (0 or 1 misses) and true from the third on. The
      // opener is not called at all when the view is already open, because a click could close it.
      res = co_await opener(p.page, p.chatgpt_panel_dom_misses >= 2);
    }
    const bool have_res = res.is_object();
    const long long hits = as_int(field(res, "candidates"));
    const std::string label = core::text_at(res, "label");
    // "anchor" is preferred and "scope" is the fallback; "?" is logged when the result has
    // neither.
    std::string anchor = "?";
    if (have_res && res.contains("anchor"))
      anchor = core::text_at(res, "anchor");
    else if (have_res && res.contains("scope"))
      anchor = core::text_at(res, "scope");
    // Built once and reused. Case and the width of the gap are ignored, so "Research  Complete"
    // matches as well.
    static const core::Regex done_chip("research\\s+complete", core::RegexFlags{.icase = true});
    // Tested ahead of found and clicked: a label that reads as finished stops further attempts
    // whatever the click did, and adds no miss.
    if (!p.chatgpt_activity_panel_open && done_chip.search(label)) {
      p.chatgpt_done_chip_anchor = true;
      core::log("[ChatGPT] activity anchor reads the COMPLETED chip (\"" + core::cut_chars(label, 60) +
                    "\") \u2014 DR finished, researching panel is gone; halting panel re-open attempts",
                "INFO");
    } else if (p.chatgpt_activity_panel_open) {
      // already open before any click
    } else if (!have_res || !core::truthy(res, "found")) {
      ++p.chatgpt_panel_dom_misses;
      core::log("[ChatGPT] panel DOM miss #" + std::to_string(p.chatgpt_panel_dom_misses) + " (cycle=" + cycle +
                    ", walked_hits=" + std::to_string(hits) + ") \u2014 " +
                    browser::chatgpt::_panel_miss_reason(have_res ? res : Record()),
                "DEBUG");
      snapshot = true;
    } else if (core::truthy(res, "alreadyExpanded")) {
      // The opener's own report is enough here; no click was made, so there is no wait and no
      // second state read.
      opened();
      core::log("[ChatGPT] activity panel already expanded at elapsed=" + at + "s \u2014 label: \"" +
                    core::cut_chars(label, 80) + "\"",
                "INFO");
      observe(res);
    } else if (!core::truthy(res, "clicked")) {
      // Counts towards escalation but asks for no snapshot, since the strip was found and only the
      // click failed.
      ++p.chatgpt_panel_dom_misses;
      const std::string err = res.contains("error") && !res["error"].is_null() ? core::text_at(res, "error") : "?";
      core::log("[ChatGPT] panel found but click failed \u2014 label: \"" + core::cut_chars(label, 80) + "\" err=" + err,
                "WARN");
    } else {
      // Gives the view time to mount; reading the state at once could take a good click for a
      // miss. The cast is needed because fractional seconds do not convert implicitly to the
      // clock's integer ticks.
      co_await core::wait_clock().sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(kAfterClick)));
      const Record after = co_await state(p.page);
      // A reported click is not taken as success. Only a state read that shows one of the two
      // shapes sets the flag and sends the observation.
      if (is_open(after)) {
        opened();
        const std::string tag = res.contains("clickedTag") && !res["clickedTag"].is_null()
                                    ? core::text_at(res, "clickedTag")
                                    : std::string("?");
        const std::string frame = res.contains("frameUrl") && !res["frameUrl"].is_null()
                                      ? core::text_at(res, "frameUrl")
                                      : std::string("host");
        core::log("[ChatGPT] activity opened via DOM at elapsed=" + at + "s \u2014 shape=" + shape_of(after) +
                      " anchor=" + anchor + " clickedTag=" + tag + " frame=" + frame + " label=\"" +
                      core::cut_chars(label, 60) + "\"",
                  "INFO");
        observe(res);
      } else {
        ++p.chatgpt_panel_dom_misses;
        core::log("[ChatGPT] DOM clicked but neither panel nor inline drawer verified \u2014 miss #" +
                      std::to_string(p.chatgpt_panel_dom_misses) + " (anchor=" + anchor + " label=\"" +
                      core::cut_chars(label, 60) + "\")",
                  "WARN");
        snapshot = true;
      }
    }
    const long long n = p.chatgpt_panel_dom_misses;
    // Needs a miss of the right kind on this leg as well as the right number. If the second miss
    // was a failed click, nothing is logged at 2 and the next chance is at 6.
    if (snapshot && (n == 2 || n == 6) && fns.log_chatgpt_thread_snapshot) {
      SnapshotFn log_snapshot = fns.log_chatgpt_thread_snapshot;
      co_await log_snapshot(p.page, "p2-miss" + std::to_string(n));
    }
  } catch (...) {
    failure = browser::ordinary_failure_text();
    failed = true;
  }
  if (failed) {
    core::log("[ChatGPT] activity panel open failed: " + failure, "WARN");
    // An exception counts as a miss, so a page that throws on two legs running still reaches the
    // mission.
    ++p.chatgpt_panel_dom_misses;
  }
}

asio::awaitable<void> RoundRobinPoll::chatgpt_panel_escalation(LegState& leg) {
  PendingAgent& p = *leg.p;
  // The same gate as Claude's, plus the completed chip, after which there is no live activity left
  // to open. No card count is needed first.
  if (p.chatgpt_activity_panel_open || p.chatgpt_done_chip_anchor || p.chatgpt_panel_dom_misses < 2 ||
      p.chatgpt_panel_cua_attempts != 0 || !cua_client)
    co_return;
  if (!fns.shadow_observed_cua) {
    missing_neighbour("_shadow_observed_cua");
    co_return;
  }
  const std::string cycle = std::to_string(p.poll_cycles);
  core::log("[ChatGPT] DOM missed strip 2x \u2014 escalating to CUA tier-3 (cycle=" + cycle + ")", "INFO");
  control::emit_tier_transition({.phase = 2,
                                 .agent = "chatgpt",
                                 .op = "open_activity_panel",
                                 .from_tier = "dom",
                                 .to_tier = "cua",
                                 .reason = "dom_2_misses"});
  // Set before the dispatch, so a timeout or an exception uses up the single attempt too.
  p.chatgpt_panel_cua_attempts = 1;

  browser::HotspotStep step;
  step.hotspot_id = "7c";
  step.phase = 2;
  step.platform = "chatgpt";
  step.current_step = "open_activity_panel";
  step.context_hint = "DOM 2-miss at cycle=" + cycle;
  step.expected_outcome = "side panel mounts OR inline thoughts drawer expands";
  // Captures by copy for the same reason as in the Claude step: the mission depends on neither the
  // poller nor the leg staying in place.
  step.cua_coro_factory = [client = cua_client, b = browser, v = verbose, page = p.page] {
    return _cgpt_p2_cua(client, b, v, page);
  };
  step.mission_prompt = std::string(outside::prompts::PROMPT_OPEN_CHATGPT_SOURCE_PANEL);
  step.success_text = "panel: open";
  DispatchFn dispatch = fns.shadow_observed_cua;
  std::string failure;
  bool timed_out = false, failed = false;
  try {
    const Record result = co_await dispatch(p.page, std::move(step));
    if (opened_by_mission(result)) {
      // The mission's word is taken without a probe; the verify step on the next leg clears the
      // flag if the view is not there. With the count still at 2 or more, a later re-open starts
      // with the opener's flag true, and the used attempt prevents a second mission.
      p.chatgpt_activity_panel_open = true;  // the miss count stays
      core::log("[ChatGPT] activity panel opened via CUA tier-3", "INFO");
    } else {
      core::log("[ChatGPT] CUA tier-3 didn't confirm panel open: " +
                    core::cut_chars(core::to_lower_ascii(core::text_at(result, "text")), 120),
                "WARN");
    }
  } catch (const core::TimeoutError&) {
    timed_out = true;
  } catch (...) {
    failure = browser::ordinary_failure_text();
    failed = true;
  }
  if (timed_out) core::log("[ChatGPT] CUA tier-3 timed out after 120s", "WARN");
  if (failed) core::log("[ChatGPT] CUA tier-3 failed: " + failure, "WARN");
}

asio::awaitable<void> RoundRobinPoll::chatgpt_panel_scrape(LegState& leg) {
  PendingAgent& p = *leg.p;
  // Reads only a view marked open, and only when more than the interval has passed since the last
  // read ended.
  if (!p.chatgpt_activity_panel_open || !(now() - p.last_chatgpt_panel_scrape > ARTIFACT_SCRAPE_INTERVAL)) co_return;
  if (!fns.scrape_chatgpt_activity_panel_tracking) {
    missing_neighbour("scrape_chatgpt_activity_panel_tracking");
    co_return;
  }
  PanelScrapeFn scrape = fns.scrape_chatgpt_activity_panel_tracking;
  try {
    std::optional<Record> panel = co_await scrape(p.page);
    // An empty reading leaves progress and scrape_ok as they were, but still uses up the interval.
    if (panel && panel->is_object() && !panel->empty()) {
      _merge_chatgpt_panel(leg.progress, *panel);
      leg.scrape_ok = true;
      // A reading that names no shape is logged as "side".
      std::string shape = core::text_at(*panel, "panel_shape");
      core::log("[ChatGPT] panel tracking (shape=" + (shape.empty() ? std::string("side") : shape) +
                    "): " + std::to_string(list_len(*panel, "source_urls")) + " URLs, " +
                    std::to_string(list_len(*panel, "steps")) + " steps, " +
                    std::to_string(list_len(*panel, "sections")) +
                    " sections, searches=" + std::to_string(as_int(field(*panel, "searches"))),
                "INFO");
    }
  } catch (...) {
    core::log("[ChatGPT] activity panel scrape failed: " + browser::ordinary_failure_text(), "DEBUG");
  }
  // Reached after a good, an empty and a failed read alike, so a failing panel is not read again
  // on the very next leg.
  p.last_chatgpt_panel_scrape = now();
}

}  // namespace zv::phases
