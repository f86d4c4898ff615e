/*
 * Waits on one browser page until its answer is finished. The wait ends in true for a finished
 * answer, in false for a lost tab, a stop, a skip or a restart, and in an exception when the time
 * limit or the stall threshold is passed. Each tick runs the control checks first, then scrapes
 * and publishes progress, then asks whether generation has ended. The scrape also keeps the
 * flat-content window that the later stall check reads, so that order matters. The page's own
 * check speaks first and a computer-use model gives the second opinion.
 */
#include "phases/poller/poller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "browser/cua/agent_loop.hpp"
#include "browser/chatgpt/merge.hpp"
#include "browser/chatgpt/panel.hpp"
#include "browser/chatgpt/generation.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/cua/narrate.hpp"
#include "browser/observers.hpp"
#include "browser/progress.hpp"
#include "browser/page_script.hpp"
#include "phases/progress_tables.hpp"
#include "browser/cua/verdict.hpp"
#include "cloud/analytics.hpp"
#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/notices.hpp"
#include "control/runtime.hpp"
#include "control/tier_escalation.hpp"
#include "core/console.hpp"
#include "core/login_marker.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "core/record_fields.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"

namespace zv::phases {

using browser::as_int;
using cdp::PagePtr;

namespace {

using core::field;
using core::list_at;
using core::list_len;

using Clock = std::chrono::steady_clock;

// These pauses and intervals are all in seconds.
constexpr double kFirstMissPause = 5.0, kAfterFix = 5.0, kRecheckPause = 3.0, kAfterScroll = 0.4;
constexpr double kAfterPanelClick = 2.0, kPanelWalkEvery = 45.0, kHeartbeatEvery = 60.0;
constexpr auto kOpenerLimit = std::chrono::seconds(120);
constexpr int kReopenBudget = 3;
constexpr long long kMinBriefLen = 2000;  // a "complete" on a shorter text is vetoed
constexpr double kMinConfidence = 0.3;
// The first caps the source items kept in one merged snapshot, the second the history points kept
// per agent.
constexpr size_t kMaxSourceItems = 50, kMaxHistory = 240;
constexpr long long kDefaultForceEveryN = 2;

// Each scroller has its own try, so one element that refuses does not keep the rest from moving.
constexpr const char* kScrollToBottom = R"JS(() => {
  try { window.scrollTo(0, document.body.scrollHeight); } catch (e) {}
  for (const el of document.querySelectorAll(
      '[class*="react-scroll"], [class*="chat-messages"], main, [role="presentation"]')) {
    try { el.scrollTop = el.scrollHeight; } catch (e) {}
  }
})JS";

constexpr const char* kOpenerUserMessage =
    "Open the research activity for the latest response in this ChatGPT Pro/Thinking "
    "conversation: click the shimmering status line directly below the last sent message. ONE "
    "click only \u2014 it is a toggle. Expected result: a NARROW 'Activity \u00b7 <seconds>' panel on "
    "the right \u2014 even if it only shows gray skeleton bars, that IS open. Never click 'Answer "
    "now' or the X.";

// The two quoted answers are the phrases `_confirm_verdict` searches for. Reword them here and the
// verdict there must follow.
constexpr const char* kDiagUserMessage =
    "Look at the BOTTOM of the chat (composer / end of response). Is there a Stop button visible? "
    "Is there a loading animation or 'Researching...' indicator? If a Stop button is visible "
    "anywhere, say 'still generating'. Only say 'response complete' if there is NO stop button "
    "AND the final paragraph of the response is visible.";

// This text serves twice in the safety net: as the user message of the mission and as the task
// appended to its recorded prompt.
constexpr const char* kSafetyNetMission =
    "You are checking whether a ChatGPT Deep Research BRIEF has finished generating. Scroll "
    "through the latest assistant response from top to bottom and observe \u2014 do NOT click "
    "anything. FIRST look for signs it is STILL GENERATING: a Stop button (filled square) in the "
    "composer; a 'Finalizing answer', 'Researching\u2026', or 'Thinking' status; a loading spinner "
    "or animation. If ANY of those are present, say exactly 'still generating' \u2014 this "
    "OVERRIDES everything else, even if some text already looks rendered. ONLY when NONE of those "
    "are present, look for COMPLETION TRACES: the STRONGEST is a 'Thought for X min Y sec' label "
    "at the TOP of the latest response, just above the research content \u2014 it appears ONLY "
    "once ChatGPT has finished thinking, so scroll up to the start of the latest answer to check "
    "for it. Other traces: a fully rendered report/brief, a document or canvas card, a "
    "sources/citations list, a clearly-finished final paragraph. Say exactly 'response complete' "
    "only if there is NO stop button, NO finalizing/loading indicator, AND a finished response is "
    "visible (ideally with the 'Thought for \u2026' header). If you are unsure, say 'still "
    "generating'. Remember: observe only \u2014 never click the Stop button or any control.";

// A negative length becomes zero, so a computed wait that has already passed ends at once.
Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, s)));
}

// Sleeps on the same `core::wait_clock()` that `_poll_now` reads, so elapsed times and pauses stay
// in step when that clock is replaced.
asio::awaitable<void> pause(double s) { co_await core::wait_clock().sleep(seconds(s)); }

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool is_phase1_label(const std::string& label) {
  return label == "Phase1" || label == "Phase1-followup";
}

// A narration's confidence as a number; 0 when it has none that reads as one.
double confidence_of(const Record& v) {
  // Numbers pass unchanged, and a string counts only when the whole of it parses: " 0.8 " gives
  // 0.8, while "0.8 high" and "high" give 0, which `_merge_narration` then rejects as below 0.3.
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    try {
      size_t used = 0;
      std::string s = core::strip(v.get<std::string>());
      double d = std::stod(s, &used);
      if (used == s.size()) return d;
    } catch (const std::exception&) {
    }
  }
  return 0.0;
}

// The computer-use loop of one mission, over copies of its inputs.
asio::awaitable<Record> run_mission(const core::llm::AnthropicClient* client, browser::BrowserPtr browser,
                                    std::string system, std::string user, int max_iterations,
                                    bool verbose, PagePtr target) {
  browser::AgentLoopOptions opts;
  opts.model = outside::models::CUA_MODEL;
  opts.max_iterations = max_iterations;
  opts.verbose = verbose;
  // Null for the diagnose and fix missions; the opener mission passes the polled page.
  opts.target_page = std::move(target);
  // The client is dereferenced without a test here, so a caller must have checked that it is set,
  // as `panel_work`, `confirm` and the safety net do.
  co_return co_await browser::agent_loop(*client, std::move(browser), std::move(system),
                                         std::move(user), std::move(opts));
}

// The activity-panel mission, bounded at 120 s.
asio::awaitable<Record> run_opener_mission(const core::llm::AnthropicClient* client,
                                           browser::BrowserPtr browser, bool verbose, PagePtr target) {
  // Running over the limit surfaces as `core::TimeoutError`, which `cua_opener` catches apart from
  // other failures.
  co_return co_await core::with_timeout(
      run_mission(client, std::move(browser), std::string(outside::prompts::PROMPT_OPEN_CHATGPT_SOURCE_PANEL),
                  kOpenerUserMessage, 5, verbose, std::move(target)),
      kOpenerLimit);
}

// A missing, empty or non-object answer becomes an error record, so the callers read it as "no
// verdict" and never as a completion.
Record result_or_error(Record r) {
  if (!r.is_object() || r.empty()) {
    Record e = Record::object();
    e["status"] = "error";
    e["text"] = "";
    return e;
  }
  return r;
}

using VerifyPtr = asio::awaitable<bool> (*)(PagePtr);

// Matches only when the wrapper holds this plain function pointer. A lambda around the same check
// gives false, which costs the safety net its diagnostic reason and nothing else.
bool is_chatgpt_check(const browser::VerifyFn& fn) {
  auto* target = fn.target<VerifyPtr>();
  return target && *target == &browser::chatgpt::verify_chatgpt_generating;
}

// The lock guards the set of bad setting values already warned about, so each distinct value is
// logged once per process.
std::mutex g_warned_mu;
std::set<std::string> g_warned_values;

}  // namespace

// Seconds on a steady scale, good for differences only; it is no wall-clock time.
double _poll_now() {
  return std::chrono::duration<double>(core::wait_clock().now().time_since_epoch()).count();
}

// --- pure rules --------------------------------------------------------------------------------

std::string _confirm_verdict(const std::string& t) {
  // Expects lower-case text, and the order decides mixed answers: "response complete" wins over
  // the other two phrases. A text that holds both it and "needs click" therefore reads as complete
  // and leads to no click.
  if (has(t, "response complete")) return "complete";
  if (has(t, "still generating")) return "generating";
  if (has(t, "needs click")) return "generating";
  // Reads answers in list form: the first mention of the word must be followed by "yes" within 30
  // characters. "stop button: yes" gives generating, "stop button: no" does not.
  auto affirmed = [&](std::string_view word) {
    size_t at = t.find(word);
    if (at == std::string::npos) return false;
    return has(core::cut_chars(std::string_view(t).substr(at + word.size()), 30), "yes");
  };
  // Text with no known phrase and no such "yes" counts as complete. `confirm` still asks the page
  // check once more before it ends the poll on this.
  return affirmed("stop") || affirmed("loading") ? "generating" : "complete";
}

// Folds a walk of the activity panel into this tick's snapshot in place. The result tells whether
// the walk brought URLs or steps, and the caller uses it only to decide on a log line; other
// fields may have changed even when it is false.
bool _merge_panel_walk(Record& snap, const Record& walk) {
  for (const char* key : {"source_urls", "steps", "sections"}) {
    Record add = list_at(walk, key);
    // An empty list in the walk leaves the snapshot's list as it was.
    if (add.empty()) continue;
    Record merged = Record::array();
    auto keep = [&](const Record& v) {
      if (std::find(merged.begin(), merged.end(), v) == merged.end()) merged.push_back(v);
    };
    // Snapshot values go in first, so their order holds and new ones follow; equal values are kept
    // once. [a, b] with [b, c] gives [a, b, c].
    for (const auto& v : list_at(snap, key)) keep(v);
    for (const auto& v : add) keep(v);
    snap[key] = std::move(merged);
  }
  // The count now follows the merged URL list and replaces the number the scrape gave.
  snap["sources"] = list_len(snap, "source_urls");
  if (core::truthy(field(walk, "source_items"))) {
    // The map finds an item by its URL but sorts its keys, so the separate vector keeps the order
    // in which URLs were first seen.
    std::vector<std::string> order;
    std::map<std::string, Record> index;
    auto url_of = [](const Record& item) -> std::optional<std::string> {
      if (!item.is_object() || !core::truthy(item, "url")) return std::nullopt;
      const Record& u = item["url"];
      // A URL that is not a string still gets a key of its own, from its JSON text.
      return u.is_string() ? u.get<std::string>() : core::dumps(u);
    };
    for (const auto& item : list_at(snap, "source_items")) {
      auto url = url_of(item);
      if (!url) continue;
      if (!index.count(*url)) order.push_back(*url);
      index[*url] = item;
    }
    for (const auto& item : list_at(walk, "source_items")) {
      auto url = url_of(item);
      if (!url) continue;
      // The walk's entry replaces the older one, but an untitled walk item keeps the title already
      // known for that URL, so a later bare link does not blank it.
      std::string title = core::text_at(item, "title");
      if (title.empty() && index.count(*url)) title = core::text_at(index[*url], "title");
      if (!index.count(*url)) order.push_back(*url);
      Record entry = Record::object();
      entry["url"] = item.at("url");
      entry["title"] = core::strip(title);
      index[*url] = std::move(entry);
    }
    Record items = Record::array();
    for (const auto& url : order) {
      // The cap cuts from the end, and the snapshot's items come first: with 45 known and 10 new
      // URLs, the last 5 new ones are dropped.
      if (items.size() == kMaxSourceItems) break;
      items.push_back(index[url]);
    }
    snap["source_items"] = std::move(items);
  }
  // The number of searches only rises through a merge; a walk that saw fewer changes nothing.
  if (as_int(field(walk, "searches")) > as_int(field(snap, "searches")))
    snap["searches"] = as_int(field(walk, "searches"));
  // Set for any walk that gets here, even one that found nothing. `narration_due` reads it later
  // in the same tick.
  snap["panel_open"] = true;
  // The walk's progress text only fills a blank; the scrape's own words win.
  if (std::string p = core::text_at(walk, "progress");
      !p.empty() && core::strip(core::text_at(snap, "progress")).empty())
    snap["progress"] = p;
  return !list_at(walk, "source_urls").empty() || !list_at(walk, "steps").empty();
}

// Adds what the vision model read to the snapshot. Below the confidence floor it returns false
// with the snapshot and both output strings untouched, and a narration without a confidence reads
// as 0 and falls there too.
bool _merge_narration(Record& snap, const Record& n, const std::string& stripped_progress,
                      std::string& narration_out, std::string& signal_out) {
  if (!n.is_object()) return false;
  if (confidence_of(field(n, "confidence")) < kMinConfidence) return false;
  narration_out = core::text_at(n, "narration");
  signal_out = core::text_at(n, "phase_signal");
  // The longer text wins, counted in characters and not bytes, so a terse vision label does not
  // replace a fuller one from the page.
  if (std::string p = core::text_at(n, "progress");
      !p.empty() && core::char_count(p) > core::char_count(stripped_progress))
    snap["progress"] = p;
  if (Record steps = list_at(n, "steps"); !steps.empty()) browser::chatgpt::merge_steps(snap, steps);
  // Sections from vision are used only when the page gave none; the two lists are not mixed.
  if (Record sections = list_at(n, "sections"); !sections.empty() && list_len(snap, "sections") == 0)
    snap["sections"] = sections;
  // Zero means nothing was observed, so it does not overwrite an earlier count.
  if (long long seen = as_int(field(n, "sources_observed")); seen > 0) snap["observed_sources"] = seen;
  return true;
}

// Reads the environment at each call, so a changed value counts from the next tick. Zero or a
// negative number is accepted as it stands, and `narration_due` then forces no ticks.
long long _narrate_force_every_n() {
  auto raw = core::env_value("GEMINI_NARRATE_FORCE_EVERY_N");
  if (!raw) return kDefaultForceEveryN;
  if (auto v = core::parse_decimal_int(*raw)) return *v;
  bool first;
  {
    std::lock_guard lock(g_warned_mu);
    first = g_warned_values.insert(*raw).second;
  }
  if (first)
    core::log(fmt::format("GEMINI_NARRATE_FORCE_EVERY_N={} is not a whole number; using {}",
                          core::dumps(Record(*raw)), kDefaultForceEveryN),
              "WARN");
  return kDefaultForceEveryN;
}

// Builds the text `publish` compares to skip a tick in which nothing changed. The elapsed time
// goes in as 30-second steps, so even a still page publishes again when a step turns: 59 s gives 1
// and 60 s gives 2. A field that should trigger an update when it changes must be added here.
std::string _progress_fingerprint(const Record& snap, long long merged_len, long long elapsed_sec,
                                  const std::string& vision_narration) {
  std::map<std::string, Record> fp;  // sorted by key
  fp["status"] = core::text_at(snap, "status");
  fp["sources"] = as_int(field(snap, "sources"));
  fp["partialTextLen"] = merged_len;
  fp["sections_len"] = list_len(snap, "sections");
  fp["steps_len"] = list_len(snap, "steps");
  fp["obs_bucket"] = merged_len / 200;
  fp["elapsed_bucket"] = elapsed_sec / 30;
  // Only the first 60 characters of the narration count, so a change further on does not publish
  // by itself.
  fp["vision_n"] = core::cut_chars(vision_narration, 60);
  fp["progress_label"] = core::cut_chars(core::text_at(snap, "progress"), 80);
  fp["tool_uses_len"] = list_len(snap, "tool_uses");
  fp["searches"] = as_int(field(snap, "searches"));
  fp["sections_done"] = as_int(field(snap, "sections_done"));
  fp["sections_total"] = as_int(field(snap, "sections_total"));
  fp["observed_sources"] = as_int(field(snap, "observed_sources"));
  Record out = Record::object();
  for (auto& [k, v] : fp) out[k] = std::move(v);
  return core::dumps(out);
}

// --- the poll ----------------------------------------------------------------------------------

SinglePagePoll::SinglePagePoll(PollArgs a) : args(std::move(a)) {
  // Phase 1's polls, the brief's and the follow-up's, both wait on ChatGPT.
  agent_key = is_phase1_label(args.label) ? std::string("chatgpt") : core::normalize_agent_key(args.label);
  wait_start = _poll_now();
  // Starting from now puts the first heartbeat a full interval after the poll begins.
  last_heartbeat = _poll_now();
}

// Whole seconds since the start, pauses included. `check_limit` does its own sum because it must
// leave the paused time out.
long long SinglePagePoll::elapsed() const {
  return static_cast<long long>(std::floor(_poll_now() - wait_start));
}

// Besides ending the poll, a lost tab leaves its cause in the shared runtime, since the false
// result alone looks the same as a stop or a skip.
bool SinglePagePoll::check_tab() {
  const bool invalid = !args.page;
  if (!invalid && !args.page->is_closed()) return true;
  core::log(tag() + (invalid ? " Page handle invalid \u2014 treating as crash"
                             : " Browser tab closed unexpectedly"),
            "WARN");
  // While a login interrupt is active, a vanished tab is put down to it and not to a browser
  // crash.
  control::_runtime.last_failure_kind =
      core::_login_interrupt_active() ? "login_interrupt" : "browser_crash";
  std::optional<std::string> agent;
  // Only phase 2 names an agent in the recovery status; the other phases report the phase alone.
  if (args.phase == 2 && !agent_key.empty()) agent = agent_key;
  control::emit_browser_recovery_status(args.phase, agent);
  return false;
}

bool SinglePagePoll::check_stop() {
  if (!control::_controls.is_stop()) return true;
  core::log(tag() + " STOP requested \u2014 aborting poll", "INFO");
  return false;
}

// A label that gave no agent key cannot be skipped this way.
bool SinglePagePoll::check_agent_skip() {
  if (agent_key.empty() || !control::_controls.skipped_agents.contains(agent_key)) return true;
  core::log(tag() + " SKIP requested for agent \u2014 aborting poll", "INFO");
  return false;
}

bool SinglePagePoll::check_phase_skip() {
  if (!control::_controls.consume_phase_skip(Record(args.phase))) return true;
  // Sets this ending apart from the other false results for whoever holds the poll object.
  phase_skipped = true;
  core::log(tag() + " SKIP requested for phase " + std::to_string(args.phase) + " \u2014 aborting poll",
            "INFO");
  return false;
}

// Waits out a pause and then decides whether the poll may go on. False means a stop came during
// the pause, or new context was added that calls for a restart of the phase.
asio::awaitable<bool> SinglePagePoll::handle_pause() {
  if (!control::_controls.is_pause()) co_return true;
  cloud::emit_event("pipeline_paused", Record(args.phase));
  const double t0 = _poll_now();
  co_await control::_controls.wait_if_paused();
  const double paused = _poll_now() - t0;
  // Moves the start of the flat window forward by the length of the pause. Without it a long pause
  // would read as a stall: flat since second 100 and paused for 600 becomes flat since 700.
  if (stall_window_start) *stall_window_start += paused;
  paused_sec += paused;
  // The stop check at the top of the tick ran before the wait, so a stop given during the pause
  // has to be looked for again.
  if (control::_controls.is_stop()) {
    core::log(tag() + " STOP after pause \u2014 aborting poll", "INFO");
    co_return false;
  }
  if (!control::_controls.peek_extra_context().empty()) {
    // The flag carries the reason, since the poll's own answer is the same false as for a stop.
    control::_runtime.restart_requested = true;
    core::log(tag() + " Extra context during pause \u2014 signalling phase restart", "INFO");
    co_return false;
  }
  co_return true;
}

// Zero or a negative limit means no limit. The exception is not caught inside this poll, so it
// reaches whoever awaits the poll and stays distinct from a false result.
void SinglePagePoll::check_limit() const {
  if (args.max_wait_min <= 0) return;
  const double limit = args.max_wait_min * 60.0;
  // Paused time does not count: 70 minutes on the clock with 15 of them paused are 55 against the
  // limit.
  const double waited = _poll_now() - wait_start - paused_sec;
  if (waited < limit) return;
  // Whole limits print without a fraction, 90.0 as "90"; others such as 1.5 go through
  // `float_text`.
  const std::string mins = args.max_wait_min == std::floor(args.max_wait_min)
                               ? std::to_string(static_cast<long long>(args.max_wait_min))
                               : core::float_text(args.max_wait_min);
  core::log(tag() + " No completion after " + mins + " min (the poll's limit) \u2192 surfacing for user decision "
                    "(Retry/Skip)",
            "WARN");
  throw _PollLimitReached("phase " + std::to_string(args.phase) + " response not finished within " + mins +
                          " min");
}

// Called once a tick, so 60 seconds is the least gap between two beats; a slow tick makes it
// longer. It comes before the scrape, so a failing scrape does not silence it.
void SinglePagePoll::heartbeat() {
  const double now = _poll_now();
  if (now - last_heartbeat < kHeartbeatEvery) return;
  cloud::emit_event("heartbeat", Record(args.phase), agent_key);
  last_heartbeat = now;
}

// Scrapes, merges and publishes as a best effort: a failure costs this tick's progress and never
// the poll. A label without a scraper leaves here at once, so its flat-content window does not
// move either.
asio::awaitable<void> SinglePagePoll::progress() {
  auto scrape = scrape_fn_for(args.label);
  if (!scrape) co_return;
  try {
    Record snap = co_await scrape(args.page);
    // The later merges write keys into the snapshot, so it must be an object whatever the scraper
    // returned.
    if (!snap.is_object()) snap = Record::object();
    const long long elapsed_sec = elapsed();
    // Runs before the merge so that the URLs and steps a panel walk adds count as growth in this
    // same tick.
    if (is_phase1_label(args.label)) co_await panel_work(snap, elapsed_sec);
    Merged merged = observer_merge(snap, browser::get_observer_state(args.page));
    // The window is updated before any narration. What the vision model claims to see therefore
    // cannot reset the stall clock; only page and observer readings can.
    update_window(merged.partial_len, merged.sources, merged.steps_sig);
    Record narration;
    if (narration_due(snap, elapsed_sec)) {
      // Has its own try so that a failed narration does not cost the page's progress: the null
      // left behind makes `publish` go on with what the page gave.
      try {
        browser::NarrateArgs n;
        n.agent = agent_key;
        n.phase = args.phase;
        n.workflow_name = args.label;
        n.last_dom_progress = core::strip(core::text_at(snap, "progress"));
        n.last_dom_sources = as_int(field(snap, "sources"));
        n.last_dom_steps_n = list_len(snap, "steps");
        narration = co_await browser::narrate_panel(args.page, std::move(n));
      } catch (...) {
        core::log(tag() + " narrate failed: " + browser::ordinary_failure_text(), "DEBUG");
        narration = nullptr;
      }
    }
    publish(snap, elapsed_sec, merged, narration);
  } catch (...) {
    browser::ordinary_failure_text();  // the step ends silently for this tick
  }
}

// Keeps ChatGPT's activity panel open and reads it. Page clicks come first, and one computer-use
// attempt follows if they miss twice. The counters live on the poll, so the steps spread over many
// ticks.
asio::awaitable<void> SinglePagePoll::panel_work(Record& snap, long long elapsed_sec) {
  // Collapse check.
  if (!_panel_open_done) {
    // Counts only the ticks during which the panel is not known to be open.
    ++_panel_poll_cycles;
  } else {
    try {
      Record st = co_await browser::chatgpt::_chatgpt_activity_state(args.page);
      if (!core::truthy(st, "side_panel") && !core::truthy(st, "inline_expanded")) {
        ++_panel_reopens;
        // Up to three collapses lead to a new opening. From the fourth on the done flag stays set,
        // so the poll stops reopening a panel that keeps closing.
        if (_panel_reopens <= kReopenBudget) {
          _panel_open_done = false;
          // The page clicks get a fresh count after a collapse, but `_panel_cua_attempts` is not
          // reset, so the computer-use opener runs at most once per poll.
          _panel_dom_misses = 0;
          core::log(tag() + " activity drawer collapsed \u2014 will re-open (reopen #" +
                        std::to_string(_panel_reopens) + "/3)",
                    "DEBUG");
        }
      }
    } catch (...) {
      browser::ordinary_failure_text();
    }
  }
  // Open attempt, then the computer-use opener.
  if (!_panel_open_done && (_panel_poll_cycles >= 2 || elapsed_sec >= 60)) {
    co_await open_attempt(elapsed_sec);
    if (!_panel_open_done && _panel_dom_misses >= 2 && _panel_cua_attempts == 0 && args.browser &&
        args.cua_client)
      co_await cua_opener(elapsed_sec);
  }
  // Walk.
  const double now = _poll_now();
  // Zero stands for "never walked", so the first tick walks at once, whether or not the panel is
  // open.
  if (_last_panel_walk == 0.0 || now - _last_panel_walk > kPanelWalkEvery) {
    // Stamped before the walk, so a walk that fails also waits out the interval and is not
    // repeated on every tick.
    _last_panel_walk = now;
    co_await panel_walk(snap);
  }
}

// One try at opening the panel through the page. It ends with the done flag set or with one more
// miss counted, and two misses let `panel_work` turn to the computer-use opener.
asio::awaitable<void> SinglePagePoll::open_attempt(long long elapsed_sec) {
  const std::string at = std::to_string(elapsed_sec);
  // Thread snapshots are logged at the second and fifth miss only, which keeps repeated misses
  // from filling the log.
  auto snapshot_at_miss = [this]() -> bool { return _panel_dom_misses == 2 || _panel_dom_misses == 5; };
  auto report_success = [this](const Record& res) {
    browser::DomSuccess s;
    s.hotspot_id = "7c-p1";
    s.phase = args.phase;
    s.platform = "chatgpt";
    s.current_step = "open_activity_panel_p1";
    s.dom_ground_truth = browser::_dom_gt_from_res(res);
    browser::_observe_dom_success(args.page, std::move(s));
  };
  auto shape_of = [](const Record& st) { return core::truthy(st, "side_panel") ? "side" : "inline"; };
  try {
    // The state is read before any click because the status line is a toggle: clicking it with the
    // panel open would close it.
    Record st = co_await browser::chatgpt::_chatgpt_activity_state(args.page);
    if (core::truthy(st, "side_panel") || core::truthy(st, "inline_expanded")) {
      _panel_open_done = true;
      core::log(tag() + " activity already open (shape=" + shape_of(st) + ") at elapsed=" + at +
                    "s \u2014 no click needed",
                "INFO");
      co_return;
    }
    Record res = co_await browser::chatgpt::_open_chatgpt_activity_panel(args.page, _panel_dom_misses >= 2);
    const long long cands = as_int(field(res, "candidates"));
    // For the log only: the anchor, else the scope, else a question mark.
    const std::string anchor = !core::text_at(res, "anchor").empty()  ? core::text_at(res, "anchor")
                               : !core::text_at(res, "scope").empty() ? core::text_at(res, "scope")
                                                                      : "?";
    const std::string label60 = core::cut_chars(core::text_at(res, "label"), 60);
    if (core::truthy(res, "found")) {
      if (core::truthy(res, "alreadyExpanded")) {
        _panel_open_done = true;
        core::log(tag() + " activity panel already expanded at elapsed=" + at + "s \u2014 label: \"" +
                      core::cut_chars(core::text_at(res, "label"), 80) + "\"",
                  "INFO");
        report_success(res);
      } else if (core::truthy(res, "clicked")) {
        // A reported click is no proof. The panel gets two seconds to appear, and only a second
        // reading of the state sets the done flag.
        co_await pause(kAfterPanelClick);
        Record after = co_await browser::chatgpt::_chatgpt_activity_state(args.page);
        if (core::truthy(after, "side_panel") || core::truthy(after, "inline_expanded")) {
          _panel_open_done = true;
          std::string tag_name = core::text_at(res, "clickedTag");
          std::string frame = core::text_at(res, "frameUrl");
          core::log(tag() + " activity opened via DOM at elapsed=" + at + "s \u2014 shape=" +
                        shape_of(after) + " anchor=" + anchor +
                        " clickedTag=" + (tag_name.empty() ? "?" : tag_name) +
                        " frame=" + (frame.empty() ? "host" : frame) + " label=\"" + label60 + "\"",
                    "INFO");
          report_success(res);
        } else {
          ++_panel_dom_misses;
          core::log(tag() + " DOM clicked but neither panel nor inline drawer verified \u2014 miss #" +
                        std::to_string(_panel_dom_misses) + " (anchor=" + anchor + " label=\"" +
                        label60 + "\")",
                    "WARN");
          if (snapshot_at_miss())
            co_await browser::chatgpt::_log_chatgpt_thread_snapshot(args.page,
                                                           "p1-miss" + std::to_string(_panel_dom_misses));
        }
      } else {
        ++_panel_dom_misses;
        std::string err = core::text_at(res, "error");
        core::log(tag() + " panel found but click failed \u2014 err=" + (err.empty() ? "?" : err), "WARN");
      }
    } else {
      ++_panel_dom_misses;
      core::log(tag() + " panel DOM miss #" + std::to_string(_panel_dom_misses) + " (elapsed=" + at +
                    "s, walked_hits=" + std::to_string(cands) + ") \u2014 " +
                    browser::chatgpt::_panel_miss_reason(res),
                "DEBUG");
      if (snapshot_at_miss())
        co_await browser::chatgpt::_log_chatgpt_thread_snapshot(args.page,
                                                       "p1-miss" + std::to_string(_panel_dom_misses));
    }
  } catch (...) {
    core::log(tag() + " activity panel open failed: " + browser::ordinary_failure_text(), "WARN");
    // An exception counts as a miss as well, so a page whose script keeps failing still reaches
    // the computer-use opener.
    ++_panel_dom_misses;
  }
}

// The one computer-use try at the panel. Whatever goes wrong here is logged and the poll goes on,
// since the panel only enriches progress and does not decide completion.
asio::awaitable<void> SinglePagePoll::cua_opener(long long elapsed_sec) {
  const std::string at = std::to_string(elapsed_sec);
  core::log(tag() + " DOM missed strip 2x \u2014 escalating to CUA tier-3 (elapsed=" + at + "s)", "INFO");
  control::emit_tier_transition({.phase = args.phase,
                                 .agent = "chatgpt",
                                 .op = "open_activity_panel_p1",
                                 .from_tier = "dom",
                                 .to_tier = "cua",
                                 .reason = "dom_2_misses"});
  // Set before the wait, so a timeout or a failure also uses up the attempt.
  _panel_cua_attempts = 1;
  browser::HotspotStep step;
  step.hotspot_id = "7c-p1";
  step.phase = args.phase;
  step.platform = "chatgpt";
  step.current_step = "open_activity_panel_p1";
  step.context_hint = "P1 brief poll DOM 2-miss at elapsed=" + at + "s";
  step.expected_outcome = "side panel mounts OR inline thoughts drawer expands";
  // Captures copies, so the mission does not depend on this function's locals, and includes the
  // page so that the clicks land in the polled tab.
  step.cua_coro_factory = [client = args.cua_client, browser = args.browser, verbose = args.verbose,
                           page = args.page] {
    return run_opener_mission(client, browser, verbose, page);
  };
  step.mission_prompt = std::string(outside::prompts::PROMPT_OPEN_CHATGPT_SOURCE_PANEL);
  step.success_text = "panel: open";
  try {
    Record r = co_await browser::_shadow_observed_cua(args.page, std::move(step));
    const std::string text = core::to_lower_ascii(core::text_at(r, "text"));
    // Both phrases mean the panel is open. They are compared in lower case, as the text was folded
    // just above.
    if (has(text, "panel: open") || has(text, "panel: already_open")) {
      _panel_open_done = true;
      core::log(tag() + " activity panel opened via CUA tier-3", "INFO");
    } else {
      core::log(tag() + " CUA tier-3 didn't confirm panel: " + core::cut_chars(text, 120), "WARN");
    }
  } catch (const core::TimeoutError&) {
    core::log(tag() + " CUA tier-3 timed out after 120s", "WARN");
  } catch (...) {
    core::log(tag() + " CUA tier-3 failed: " + browser::ordinary_failure_text(), "WARN");
  }
}

// A failed walk is only logged, and the tick goes on with the snapshot it has.
asio::awaitable<void> SinglePagePoll::panel_walk(Record& snap) {
  try {
    auto walk = co_await browser::chatgpt::scrape_chatgpt_activity_panel_tracking(args.page);
    if (walk && _merge_panel_walk(snap, *walk)) {
      core::log(tag() + " panel tracking (P1): " + std::to_string(list_len(*walk, "source_urls")) +
                    " URLs, " + std::to_string(list_len(*walk, "steps")) +
                    " steps, searches=" + std::to_string(as_int(field(*walk, "searches"))),
                "INFO");
    }
  } catch (...) {
    core::log(tag() + " P1 panel walk failed: " + browser::ordinary_failure_text(), "DEBUG");
  }
}

// The scrape and the page observer can each lag behind, so the larger reading counts: 1200 scraped
// characters against 1500 observed give 1500.
SinglePagePoll::Merged SinglePagePoll::observer_merge(const Record& snap, const Record& observer) {
  Merged m;
  m.partial_len = std::max(as_int(field(snap, "partial_text_len")), as_int(field(observer, "observer_text_len")));
  m.sources = std::max(as_int(field(snap, "sources")), as_int(field(snap, "observed_sources")));
  m.steps_sig = list_len(snap, "steps");
  m.preview = core::text_at(observer, "observer_preview");
  return m;
}

// Keeps the highest values seen and notes since when none of them has risen. Counts that fall
// back, as on a tick without a panel walk, are neither growth nor a new mark: after 12 sources, a
// tick with 4 changes nothing and 13 is growth.
void SinglePagePoll::update_window(long long merged_len, long long sources, long long steps_sig) {
  const bool grew = merged_len > last_seen_len || sources > last_seen_sources || steps_sig > last_seen_steps_sig;
  if (grew) {
    last_seen_len = std::max(last_seen_len, merged_len);
    last_seen_sources = std::max(last_seen_sources, sources);
    last_seen_steps_sig = std::max(last_seen_steps_sig, steps_sig);
    stall_window_start.reset();
    // Growth allows the safety net to ask again the next time the content goes flat.
    safety_net_cua_asked = false;
    return;
  }
  // The window opens only once text or sources have been seen, so a long silent think on an empty
  // answer is not timed as a stall. An open window keeps its first start time.
  if ((merged_len != 0 || sources != 0) && !stall_window_start) stall_window_start = _poll_now();
}

// Vision is asked for when the page says little after 20 seconds, when the panel is open after 30,
// or on every n-th nominal tick.
bool SinglePagePoll::narration_due(const Record& snap, long long elapsed_sec) const {
  const long long steps_n = list_len(snap, "steps");
  const long long sources = as_int(field(snap, "sources"));
  const bool panel_open = field(snap, "panel_open").is_boolean() && field(snap, "panel_open").get<bool>();
  bool due = (elapsed_sec > 20 && steps_n < 2 && sources == 0) || (elapsed_sec > 30 && panel_open);
  const long long n = _narrate_force_every_n();
  if (n > 0 && elapsed_sec > 0) {
    // The floor of 1 keeps the division below defined if the configured interval is zero.
    const long long interval = std::max<long long>(1, args.phase == 1 ? core::POLL_PRO : core::POLL_DEEP_RESEARCH);
    // The tick number comes from elapsed time and is not a count of real ticks. With an interval
    // of 30 and n = 2, second 65 is tick 2 and due, second 95 is tick 3 and not; two polls inside
    // one interval share a number.
    const long long tick_no = elapsed_sec / interval;
    if (tick_no > 0 && tick_no % n == 0) due = true;
  }
  return due;
}

// Turns the snapshot into one progress event and one history point. Both are skipped when the
// fingerprint equals the last one published for this phase and label.
void SinglePagePoll::publish(Record& snap, long long elapsed_sec, const Merged& merged,
                             const Record& narration) {
  std::string scrape_source = "dom", vision_narration, vision_signal;
  if (!narration.is_null()) {
    // Taken before the merge, so the vision text is measured against the page's own progress line.
    const std::string stripped = core::strip(core::text_at(snap, "progress"));
    if (_merge_narration(snap, narration, stripped, vision_narration, vision_signal)) {
      scrape_source = "vision";
      core::log(tag() + " narrate hit: phase_signal=" + vision_signal +
                    fmt::format(" conf={:.2f}", confidence_of(field(narration, "confidence"))) +
                    " steps+=" + std::to_string(list_len(narration, "steps")) + " narration=\"" +
                    core::cut_chars(vision_narration, 80) + "\"",
                "INFO");
    }
  }

  // Phase and label together keep polls apart in the shared table, so the follow-up of phase 1 is
  // not compared with the brief.
  const std::string key = "p" + std::to_string(args.phase) + ":" + args.label;
  std::string fp = _progress_fingerprint(snap, merged.partial_len, elapsed_sec, vision_narration);
  if (!core::_last_progress.is_object()) core::_last_progress = Record::object();
  if (auto it = core::_last_progress.find(key);
      it != core::_last_progress.end() && it->is_string() && it->get<std::string>() == fp)
    return;
  core::_last_progress[key] = fp;
  const Record expected = cloud::get_expected_minutes(args.phase).json();

  bool limited = false;
  std::string status = core::text_at(snap, "status");
  std::string progress_text = core::text_at(snap, "progress");
  // No sources and under 500 characters is shown as thinking, with limited scrape health. ChatGPT
  // with status "generating", 320 characters and a blank progress line reports "Extended Thinking
  // active · 320 chars drafted"; at 150 characters the count is left off.
  if ((status == "generating" || status == "idle") && as_int(field(snap, "sources")) == 0 &&
      merged.partial_len < 500) {
    limited = true;
    status = "extended_thinking";
    snap["status"] = status;
    // A narration replaces the progress line even if the page gave one; the stock wording is used
    // only for a blank line.
    if (!vision_narration.empty()) {
      progress_text = vision_narration;
    } else if (core::strip(progress_text).empty()) {
      const char* thinking = agent_key == "claude"   ? "Thinking"
                             : agent_key == "gemini" ? "Planning"
                                                     : "Extended Thinking";
      progress_text = std::string(thinking) + " active";
      if (merged.partial_len >= 200)
        progress_text += " \u00b7 " + std::to_string(merged.partial_len) + " chars drafted";
    }
    snap["progress"] = progress_text;
  }
  std::string stage;
  // Phases other than 1 send an empty stage. In phase 1, 500 characters or a single section is
  // enough for "writing".
  if (args.phase == 1)
    stage = merged.partial_len >= 500 || list_len(snap, "sections") > 0 ? "writing" : "researching";

  Record data = Record::object();
  data["phase"] = args.phase;
  data["agent"] = agent_key;
  data["status"] = status;
  data["stage"] = stage;
  data["progress"] = progress_text;
  data["sources"] = as_int(field(snap, "sources"));
  data["sourceUrls"] = list_at(snap, "source_urls");
  data["sourceItems"] = list_at(snap, "source_items");
  data["sections"] = list_at(snap, "sections");
  data["partialTextLen"] = merged.partial_len;
  data["partialTextPreview"] = merged.preview;
  data["model"] = core::text_at(snap, "model");
  data["thinking"] = core::text_at(snap, "thinking");
  data["steps"] = list_at(snap, "steps");
  data["plan"] = core::text_at(snap, "plan");
  data["toolUses"] = list_at(snap, "tool_uses");
  data["title"] = core::text_at(snap, "title");
  data["scrapeHealth"] = limited ? "limited" : "full";
  data["scrapeSource"] = scrape_source;
  data["visionNarration"] = vision_narration;
  data["phaseSignal"] = vision_signal;
  data["panelOpen"] = field(snap, "panel_open").is_boolean() && field(snap, "panel_open").get<bool>();
  data["observedSources"] = as_int(field(snap, "observed_sources"));
  data["searches"] = as_int(field(snap, "searches"));
  data["elapsedSec"] = elapsed_sec;
  data["expectedMinutes"] = expected;
  cloud::emit_event("agent_progress", Record(args.phase), agent_key, std::move(data));

  Record point = Record::object();
  // History times are in milliseconds, unlike `elapsedSec` in the event.
  point["t"] = elapsed_sec * 1000;
  point["sources"] = as_int(field(snap, "sources"));
  point["chars"] = merged.partial_len;
  point["sections"] = list_len(snap, "sections");
  point["searches"] = as_int(field(snap, "searches"));
  point["sectionsDone"] = as_int(field(snap, "sections_done"));
  point["sectionsTotal"] = as_int(field(snap, "sections_total"));
  // The history sits in the shared runtime under the agent's key, not on this poll, so a later
  // poll of the same agent appends to the same list.
  Record& history = control::_runtime.agent_progress_history;
  if (!history.is_object()) history = Record::object();
  Record& points = history[agent_key];
  if (!points.is_array()) points = Record::array();
  points.push_back(std::move(point));
  // Drops the oldest points, so the list holds the latest 240.
  if (points.size() > kMaxHistory) points.erase(points.begin(), points.begin() + static_cast<long>(points.size() - kMaxHistory));
}

// Brings the tab to the front and shows the end of the chat before a model looks at it. The
// browser must be set, which both callers check first. A failed switch passes on to the caller,
// while a failed scroll is ignored.
asio::awaitable<void> SinglePagePoll::scroll_to_bottom() {
  co_await args.browser->switch_to_page(args.page);
  try {
    co_await browser::eval_script(args.page, kScrollToBottom);
    co_await pause(kAfterScroll);
  } catch (...) {
    browser::ordinary_failure_text();
  }
}

// Decides whether the answer is finished. The page check has to say "not generating" on two ticks
// running, the model has to agree when one is available, and a last page check must agree as well.
// A `next_tick` result means the pause was already taken here.
asio::awaitable<SinglePagePoll::Confirm> SinglePagePoll::confirm() {
  if (co_await args.verify_fn(args.page)) {
    consecutive_not_generating = 0;
    cua_checked = false;
    co_return Confirm::generating;
  }
  ++consecutive_not_generating;
  // A single miss may be a gap between two stages of the answer, so it only leads to an early
  // second look.
  if (consecutive_not_generating <= 1) {
    co_await pause(kFirstMissPause);
    co_return Confirm::next_tick;
  }
  // Once the model has confirmed completion it is not asked again until the page check says
  // generating. Without a browser or a client, the page check decides alone.
  if (!cua_checked && args.browser && args.cua_client) {
    core::log(tag() + " DOM says not generating after " + std::to_string(elapsed()) +
                  "s \u2014 scrolling + CUA visual confirm...",
              "INFO");
    co_await scroll_to_bottom();
    browser::HotspotStep step;
    step.hotspot_id = "poll-diagnose";
    step.phase = args.phase;
    step.platform = agent_key;
    step.current_step = "confirm_not_generating";
    step.context_hint =
        "DOM said not-generating 2x \u2014 READ the bottom of the chat: Stop button anywhere \u2192 say "
        "'still generating'; no Stop AND final paragraph visible \u2192 'response complete'";
    step.expected_outcome = "an honest 'still generating' or 'response complete' verdict";
    step.cua_coro_factory = [client = args.cua_client, browser = args.browser, verbose = args.verbose] {
      return run_mission(client, browser, std::string(outside::prompts::PROMPT_DIAGNOSE), kDiagUserMessage,
                         3, verbose, nullptr);
    };
    step.mission_prompt = std::string(outside::prompts::PROMPT_DIAGNOSE);
    step.read_only = true;
    Record diag = result_or_error(co_await browser::_shadow_observed_cua(args.page, std::move(step)));
    // No verdict neither completes the poll nor clears the miss count, so if the page check still
    // says not generating next tick, the model is asked again at once.
    if (core::text_at(diag, "status") == "error") {
      core::log(tag() + " CUA diagnostic unavailable (" + core::cut_chars(core::text_at(diag, "text"), 80) +
                    ") \u2014 falling back to DOM for this poll tick",
                "WARN");
      cua_checked = false;
      co_await pause(args.poll_interval);
      co_return Confirm::next_tick;
    }
    const std::string diag_text = core::to_lower_ascii(core::text_at(diag, "text"));
    cua_checked = true;
    if (_confirm_verdict(diag_text) == "generating") {
      core::log(tag() + " CUA says still generating \u2014 continuing poll", "INFO");
      // The model's view overrides the page here, and a finish again needs two misses and a new
      // confirmation.
      consecutive_not_generating = 0;
      cua_checked = false;
      // The diagnosis itself is read-only, so the click goes to a second mission with its own
      // prompt. Its result is not used: the next tick looks at the page again.
      if (has(diag_text, "needs click")) {
        browser::HotspotStep fix;
        fix.hotspot_id = "poll-fix";
        fix.phase = args.phase;
        fix.platform = agent_key;
        fix.current_step = "click_blocking_button";
        fix.context_hint = "diagnosis said a button needs clicking \u2014 click it. NEVER type or paste text";
        fix.expected_outcome = "the blocking button is clicked and generation resumes";
        fix.cua_coro_factory = [client = args.cua_client, browser = args.browser, verbose = args.verbose] {
          return run_mission(client, browser, std::string(outside::prompts::PROMPT_FIX_ISSUE),
                             "Click whatever button needs clicking.", 5, verbose, nullptr);
        };
        fix.mission_prompt = std::string(outside::prompts::PROMPT_FIX_ISSUE);
        (void)co_await browser::_shadow_observed_cua(args.page, std::move(fix));
        co_await pause(kAfterFix);
      } else {
        co_await pause(args.poll_interval);
      }
      co_return Confirm::next_tick;
    }
    core::log(tag() + " CUA confirms response complete \u2713", "INFO");
  }
  // A last look after three seconds catches an answer that resumed while the model was reading.
  co_await pause(kRecheckPause);
  if (!co_await args.verify_fn(args.page)) {
    core::log(tag() + " Response complete (" + std::to_string(elapsed()) + "s)", "INFO");
    co_return Confirm::complete;
  }
  // The page says generating again, so the poll waits a normal interval. This path skips the
  // safety net, which runs only after a check that began as generating.
  co_return Confirm::tail;
}

// Covers a page check that keeps saying "generating" while nothing grows. Past the first threshold
// the model is asked to look; past the stall threshold the poll gives up by exception. True means
// the model found the answer complete.
asio::awaitable<bool> SinglePagePoll::safety_net_and_stall() {
  const bool cua = args.browser && args.cua_client;
  // This early return also guarantees that the window is set where it is dereferenced just below.
  // Without a model the function goes straight on to the stall test.
  if (cua && !stall_window_start) co_return false;
  if (cua && _poll_now() - *stall_window_start > SAFETY_NET_CUA_SEC &&
      _poll_now() >= _safety_net_next_check && !safety_net_cua_asked) {
    // Set before the first wait, so one flat stretch gets one question. Growth or a "generating"
    // verdict allows another; an inconclusive answer does not, which leaves the stall threshold to
    // end a page that stays flat.
    safety_net_cua_asked = true;
    const long long flat = static_cast<long long>(std::floor(_poll_now() - *stall_window_start));
    const std::string marks = "text=" + std::to_string(last_seen_len) + ", sources=" +
                              std::to_string(last_seen_sources) + ", steps=" +
                              std::to_string(last_seen_steps_sig);
    std::string diag_reason;
    try {
      // The reason can be read for ChatGPT's own check only. For other agents it stays empty, and
      // the Stop-button test below is then false.
      if (is_chatgpt_check(args.verify_fn)) {
        diag_reason = co_await browser::chatgpt::_verify_chatgpt_generating_diag(args.page);
        core::log(tag() + " Safety-net diag: verify_chatgpt_generating true via [" + diag_reason + "] (" +
                      marks + ", flat=" + std::to_string(flat) + "s)",
                  "INFO");
      }
    } catch (...) {
      core::log(tag() + " Safety-net diag failed: " + browser::ordinary_failure_text(), "DEBUG");
    }
    core::log(tag() + " Safety-net: content flat for " + std::to_string(flat) +
                  "s while detector says generating \u2014 CUA visual confirm (threshold=300s)",
              "INFO");
    co_await scroll_to_bottom();
    browser::HotspotStep step;
    step.hotspot_id = "poll-diagnose";
    step.phase = args.phase;
    step.platform = agent_key;
    step.current_step = "safety_net_completion_check";
    step.context_hint =
        "content flat 5+ min while detector says generating \u2014 READ the latest response: "
        "Stop/finalizing/loading \u2192 'still generating'; finished brief with 'Thought for \u2026' header "
        "\u2192 'response complete'; unsure \u2192 'still generating'";
    step.expected_outcome = "an honest 'still generating' or 'response complete' verdict";
    step.cua_coro_factory = [client = args.cua_client, browser = args.browser, verbose = args.verbose] {
      return run_mission(client, browser, std::string(outside::prompts::PROMPT_DIAGNOSE), kSafetyNetMission,
                         5, verbose, nullptr);
    };
    step.mission_prompt =
        std::string(outside::prompts::PROMPT_DIAGNOSE) + "\n\nTASK: " + kSafetyNetMission;
    step.read_only = true;
    Record sn = result_or_error(co_await browser::_shadow_observed_cua(args.page, std::move(step)));
    const std::string status = core::text_at(sn, "status");
    // Running out of steps counts as no verdict, just as an error does.
    if (status == "error" || status == "max_iterations") {
      core::log(tag() + " Safety-net CUA inconclusive (status=" + status + ": " +
                    core::cut_chars(core::text_at(sn, "text"), 60) +
                    ") \u2014 keep polling, 20m stall surface remains the backstop",
                "WARN");
    } else {
      const std::string verdict = browser::_classify_completion_verdict(core::text_at(sn, "text"));
      bool complete = verdict == "complete", generating = verdict == "generating";
      // Only adds the reason to the log line below; the veto depends on the text length alone.
      const bool hard_stop = diag_reason.rfind("stop_composer", 0) == 0 ||
                             diag_reason.rfind("card_stop", 0) == 0 ||
                             diag_reason.rfind("generic_stop_label", 0) == 0;
      // Text this short is not accepted as a finished brief while the page still signals
      // generating. A "complete" at 1400 characters is turned into "generating", at 2000 it
      // stands.
      if (complete && last_seen_len < kMinBriefLen) {
        core::log(tag() + " Safety-net: CUA read 'complete' but only " + std::to_string(last_seen_len) +
                      " chars (< 2000) while the DOM detector still signals generating" +
                      (hard_stop ? " via a live Stop button [" + diag_reason + "]" : std::string()) +
                      " \u2014 that's a still-streaming wedge, NOT a finished brief; vetoing the "
                      "false-complete and continuing to poll",
                  "WARN");
        complete = false;
        generating = true;
      }
      if (complete) {
        core::log(tag() + " Safety-net CUA confirms response complete \u2713 (" + std::to_string(elapsed()) +
                      "s) \u2014 DOM detector was the false-positive",
                  "INFO");
        co_return true;
      }
      if (generating) {
        core::log(tag() + " Safety-net CUA confirms still generating \u2014 re-arm safety-net (stall window "
                          "UNTOUCHED), continue poll",
                  "INFO");
        // Puts off the next question by one threshold but leaves the window's start alone.
        // Resetting it here would let a model that keeps answering "generating" hold off the stall
        // exception for good.
        _safety_net_next_check = _poll_now() + SAFETY_NET_CUA_SEC;
        safety_net_cua_asked = false;
      }
    }
  }
  // Applies with or without a model, and also in the tick in which the model has just answered.
  if (stall_window_start && _poll_now() - *stall_window_start > STALL_THRESHOLD_SEC) {
    const long long stall = static_cast<long long>(std::floor(_poll_now() - *stall_window_start));
    const std::string marks = "text=" + std::to_string(last_seen_len) + ", sources=" +
                              std::to_string(last_seen_sources) + ", steps=" +
                              std::to_string(last_seen_steps_sig);
    core::log(tag() + " Stall detected: " + marks + " \u2014 all flat for " + std::to_string(stall) +
                  "s while detector says generating \u2192 surfacing for user decision (Retry/Skip)",
              "WARN");
    // Nothing in the poll catches this, so the awaiting caller can tell a stall from a stop or
    // skip and put the choice to the user.
    throw browser::_BriefStreamStalled("phase " + std::to_string(args.phase) + " response stalled (" + marks +
                                       "; flat for " + std::to_string(stall) + "s)");
  }
  co_return false;
}

// The normal wait between ticks, for the paths on which `confirm` has not already paused.
asio::awaitable<void> SinglePagePoll::tail() {
  core::log(tag() + " Still generating... (" + std::to_string(elapsed() / 60) + "m elapsed)", "INFO");
  co_await pause(args.poll_interval);
}

// One round of the poll. An empty result means go on; a value ends the poll with that answer.
asio::awaitable<std::optional<bool>> SinglePagePoll::tick() {
  // The order matters because the checks stop at the first refusal: the tab test protects the
  // later page calls, and a phase skip is consumed only when nothing before it has already ended
  // the poll.
  if (!check_tab() || !check_stop() || !check_agent_skip() || !check_phase_skip())
    co_return std::optional<bool>(false);
  const bool go_on = co_await handle_pause();
  if (!go_on) co_return std::optional<bool>(false);
  // Comes after the pause handling so that the time just spent paused is already taken off.
  check_limit();
  heartbeat();
  co_await progress();
  const Confirm c = co_await confirm();
  if (c == Confirm::complete) co_return std::optional<bool>(true);
  if (c == Confirm::next_tick) co_return std::nullopt;
  if (c == Confirm::generating) {
    const bool done = co_await safety_net_and_stall();
    if (done) co_return std::optional<bool>(true);
  }
  co_await tail();
  co_return std::nullopt;
}

// No pause is needed in this loop, since every path on which a tick returns empty has waited
// inside `confirm` or `tail`.
asio::awaitable<bool> SinglePagePoll::run() {
  for (;;) {
    std::optional<bool> end = co_await tick();
    if (end) co_return *end;
  }
}

// The poll object lives in this coroutine's frame for the whole wait. The client is held as a
// plain pointer, so it must outlive the awaited call.
asio::awaitable<bool> poll_until_done(PollArgs args) {
  SinglePagePoll poll(std::move(args));
  co_return co_await poll.run();
}

// The same poll with its settings passed one by one.
asio::awaitable<bool> poll_until_done(PagePtr page, browser::VerifyFn verify_fn, std::string label,
                                      double poll_interval, double max_wait_min,
                                      browser::BrowserPtr browser,
                                      const core::llm::AnthropicClient* cua_client, bool verbose,
                                      int phase) {
  PollArgs args;
  args.page = std::move(page);
  args.verify_fn = std::move(verify_fn);
  args.label = std::move(label);
  args.poll_interval = poll_interval;
  args.max_wait_min = max_wait_min;
  args.browser = std::move(browser);
  args.cua_client = cua_client;
  args.verbose = verbose;
  args.phase = phase;
  co_return co_await poll_until_done(std::move(args));
}

}  // namespace zv::phases
