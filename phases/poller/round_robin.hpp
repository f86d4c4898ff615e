// The phase 2 poller: one coroutine that visits the started agents one after the other, tick
// after tick, until every agent has a result. `RoundRobinPoll` holds one call's state (its
// settings, the pending records, the results and the tick counter); every
// step of a tick and of a leg is a member coroutine awaited inline, never spawned, so a test
// drives set-up, one tick, one leg or one step.
//
// A tick: the tab-crash and login-interrupt check, stop and pause, the skips, the free-tier
// continue, the rotation of the visiting order, the
// legs (a dwell before every leg but a tick's first from tick 2 on), the sweep of due
// auto-skip deadlines, the "Still polling" line and the end-of-tick dwell. A leg: the walled
// tab and the parked decision, the spotlight, the rescues, the session-expiry check, the
// progress scrape, the side panels (Claude's tracking artifact, ChatGPT's activity view), the
// panel narration, the source URLs read off a screenshot, growth with the live hard cap and
// the stuck arbiter, and the progress event. Each leg runs in one guard: an ordinary error
// ends that agent's leg only.
//
// The neighbours the poller calls (report extractors, generation checks, scrapers, the
// session-expiry probe, and what later steps add) come from one installed table of callables
// (`RoundRobinNeighbours`), copied at set-up. Every entry is required: the module load fills
// them all and the wiring test checks it. A table built without one (a test's own) still
// polls: the missing entry answers its neutral value after one WARN line.
//
// Time: "now" is epoch seconds from one wall reading plus the wait clock's elapsed time since
// (`core::epoch_now_ms`); every wait is the wait clock's.
#pragma once

#include <asio.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "browser/browser.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/cua/narrate.hpp"
#include "browser/cua/verify_loop.hpp"
#include "browser/progress.hpp"
#include "cdp/page.hpp"
#include "control/notices.hpp"
#include "core/epoch_clock.hpp"
#include "core/llm/anthropic.hpp"
#include "core/record.hpp"
#include "core/unset_members.hpp"

namespace zv::phases {

// Values by display name, in insertion order: storing a name that is present keeps its place,
// a new name goes last.
template <class V>
class NamedMap {
 public:
  using Entry = std::pair<std::string, V>;

  V* find(const std::string& name) {
    for (auto& e : items_)
      if (e.first == name) return &e.second;
    return nullptr;
  }
  const V* find(const std::string& name) const {
    for (const auto& e : items_)
      if (e.first == name) return &e.second;
    return nullptr;
  }
  bool contains(const std::string& name) const { return find(name) != nullptr; }
  V& at(const std::string& name) {
    if (V* v = find(name)) return *v;
    throw std::out_of_range("no entry named " + name);
  }
  const V& at(const std::string& name) const {
    if (const V* v = find(name)) return *v;
    throw std::out_of_range("no entry named " + name);
  }
  V& set(const std::string& name, V value) {
    if (V* v = find(name)) return *v = std::move(value);
    items_.emplace_back(name, std::move(value));
    return items_.back().second;
  }
  bool erase(const std::string& name) {
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (it->first == name) {
        items_.erase(it);
        return true;
      }
    return false;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& e : items_) out.push_back(e.first);
    return out;
  }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<Entry> items_;
};

// One started agent as phase 2 hands it over.
struct P2Agent {
  cdp::PagePtr page;  // none: the agent never got a tab
  std::string url;    // conversation URL
  bool verified = false;
  std::optional<double> research_started_at;  // epoch seconds
  std::optional<bool> needs_start_verify;     // Gemini only
  std::optional<bool> gemini_watch_start;     // Gemini only
  std::optional<bool> setup_failed;           // Gemini only: its launch failed (not read here)
};

// The pending record of an agent still being polled. The first block is what set-up fills;
// the second holds the fields that are absent until a step first writes them, at the value a
// reader takes for "absent" (the optionals are absent in that sense). A rebuilt record (hard
// retry, resume) is a fresh one with its own values.
struct PendingAgent {
  cdp::PagePtr page;
  std::string url;
  double start_time = 0.0;
  long long done_count = 0;
  double last_heartbeat = 0.0;
  double last_cua_check = 0.0;
  double last_artifact_scrape = 0.0;
  bool chatgpt_activity_panel_open = false;
  long long poll_cycles = 0;
  long long chatgpt_panel_dom_misses = 0;
  long long chatgpt_panel_cua_attempts = 0;
  long long claude_artifact_dom_misses = 0;
  long long claude_artifact_cua_attempts = 0;
  long long observer_text_len = 0;
  bool claude_clarification_replied = false;
  long long gemini_kickoff_nudge_count = 0;
  double gemini_last_kickoff_nudge_at = 0.0;
  bool needs_start_verify = false;
  bool gemini_watch_start = false;

  // The park {"kind", "key", "since", "timeout"}; null when the agent is not parked.
  Record awaiting_decision = nullptr;
  long long empty_retries = 0;
  long long hard_retry_count = 0;
  double last_spotlight_at = 0.0;
  long long gemini_watch_click_count = 0;
  long long question_card_skips = 0;
  double last_auth_check = 0.0;
  long long session_expiry_hits = 0;
  long long claude_panel_reopens = 0;
  bool _claude_reclick_cap_logged = false;
  bool _claude_panel_ever_open = false;
  bool artifact_panel_open = false;
  bool _obs7d_done = false;
  bool iframe_observer_injected = false;
  bool chatgpt_done_chip_anchor = false;
  double last_chatgpt_panel_scrape = 0.0;
  bool vision_urls_done = false;
  long long last_growth_len = 0;
  long long last_growth_sources = 0;
  std::optional<double> last_growth_time;  // absent: the record's `start_time`
  double stuck_warned_at = 0.0;
  double stuck_alerted_at = 0.0;
  bool _reload_rescue_used = false;
  Record flat_history = Record::array();  // progress snapshots
  double done_marker_first_at = 0.0;
  long long extraction_attempts = 0;
  double last_notdone_log_at = 0.0;
  bool failed_alert_emitted = false;
  bool nudged_artifact = false;
  long long hf_timeouts = 0;
  std::optional<double> _empty_elapsed_at_park;
  // Written by the parked-decision resolution; nothing reads it.
  bool cua_confirmed = false;

  // The park's record, or null when the agent is not parked (for `park_window_elapsed`).
  const Record* park() const;
  bool parked() const { return park() != nullptr; }
  // Its report is done: the marker is being confirmed, or the report is being saved.
  bool finishing() const { return done_marker_first_at > 0 || done_count > 0; }
  double growth_time() const { return last_growth_time.value_or(start_time); }
};
using PendingPtr = std::shared_ptr<PendingAgent>;

// One agent's result: its record {"status", "text", "url", "page", "elapsed_sec", and the
// recorder's further fields}, whose "page" is always null, and the page handle itself (none
// for a terminal failure).
struct AgentResult {
  Record record;
  cdp::PagePtr page;
};

// The values of one leg. `p` stays valid for the whole leg, also after the agent has left
// `pending`. The fields after `scrape_ok` are filled by later steps of the leg.
struct LegState {
  std::string name;  // display name
  std::string key;   // agent key
  PendingPtr p;
  double elapsed = 0.0;  // seconds from `p->start_time` to the start of the leg
  Record progress = Record::object();
  bool scrape_ok = false;
  std::string _status_val;
  std::string _progress_val;
  long long elapsed_sec = 0;
  long long _partial_text_len = 0;
  std::string _obs_preview;
  long long _src_count = 0;
  bool status_is_active = false;
  std::string _p2_stage;
  std::string _vision_narration_p2;
  std::string _vision_phase_signal_p2;
};

// What a leg step answers: go on with the next step, end this leg, or end the tick's legs.
enum class LegStep { go_on, end_leg, end_legs };
// What a tick step answers: go on, start the next tick, or return the results.
enum class TickStep { go_on, next_tick, return_results };

// The `--login` command closed the research browser: the poller ends with this error, and
// `_runtime.last_failure_kind` is "login_interrupt".
class LoginInterrupt : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- the neighbours ---

// A report extractor: (page, browser, cua_client, label, verbose) -> Markdown or empty text.
using ExtractFn = std::function<asio::awaitable<std::string>(
    cdp::PagePtr page, browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
    std::string label, bool verbose)>;
// A progress scraper: page -> snapshot.
using ScrapeFn = std::function<asio::awaitable<Record>(cdp::PagePtr page)>;
// (page, platform key, label) -> (expired, reason); never raises.
using SessionExpiryFn = std::function<asio::awaitable<std::pair<bool, std::string>>(
    cdp::PagePtr page, std::string platform, std::string label)>;

// The spotlight of the latest response: (page, display name); silent on failure.
using SpotlightFn = std::function<asio::awaitable<void>(cdp::PagePtr page, std::string name)>;
// A yes/no reading or action on a page.
using BoolPageFn = std::function<asio::awaitable<bool>(cdp::PagePtr page)>;
// The page observer's injection: (page, agent key).
using AttachFn = std::function<asio::awaitable<bool>(cdp::PagePtr page, std::string key)>;

// What Claude's last message says: whether it ends in a clarification sign-off, its text and
// the number of "?" in it.
struct ClarificationReading {
  bool matched = false;
  std::string last_text;
  long long questions = 0;
};
// Skip clicks on Claude's question cards: (page, label) -> the skips that took effect.
using SkipCardsFn = std::function<asio::awaitable<long long>(cdp::PagePtr page, std::string label)>;
using ClarificationFn = std::function<asio::awaitable<ClarificationReading>(cdp::PagePtr page)>;
// A message typed into the composer: (page, label) -> sent.
using SendFn = std::function<asio::awaitable<bool>(cdp::PagePtr page, std::string label)>;
// (pending, reason) of a Gemini that acknowledged the brief and did not start.
using KickoffPendingFn = std::function<asio::awaitable<std::pair<bool, std::string>>(cdp::PagePtr page)>;
// The kickoff nudge of index `attempt_idx`: (page, label, attempt_idx) -> sent.
using NudgeFn = std::function<asio::awaitable<bool>(cdp::PagePtr page, std::string label, long long attempt_idx)>;

// The side panels, the narration and the source URLs (round_robin_panels.cpp).
using PageRecordFn = std::function<asio::awaitable<Record>(cdp::PagePtr page)>;
using ArtifactScrapeFn = std::function<asio::awaitable<std::optional<Record>>(
    cdp::PagePtr page, browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client, bool verbose,
    bool keep_open, bool already_open)>;
using CountFn = std::function<asio::awaitable<long long>(cdp::PagePtr page)>;
using SnapshotFn = std::function<asio::awaitable<void>(cdp::PagePtr page, std::string tag)>;
using OpenerFn = std::function<asio::awaitable<Record>(cdp::PagePtr page, bool skip_structural)>;
using PanelScrapeFn = std::function<asio::awaitable<std::optional<Record>>(cdp::PagePtr page)>;
using DispatchFn = std::function<asio::awaitable<Record>(cdp::PagePtr page, browser::HotspotStep step)>;
using ObserveFn = std::function<void(cdp::PagePtr page, browser::DomSuccess step)>;
using NarrateFn = std::function<asio::awaitable<Record>(cdp::PagePtr page, browser::NarrateArgs args)>;
using VisionUrlsFn = std::function<asio::awaitable<std::vector<std::string>>(
    cdp::PagePtr page, std::string agent_key, long long last_dom_count)>;
// Report recording: (display name, page, browser, cua_client, queue folder (empty: none),
// elapsed_sec, verbose, expected_text_len) -> the result record, "done" on success.
using RecordAgentFn = std::function<asio::awaitable<AgentResult>(
    std::string name, cdp::PagePtr page, browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
    std::filesystem::path queue_dir, long long elapsed_sec, bool verbose, long long expected_text_len)>;
// What a hard restart gives back: the agent's new page and whether it verified generating.
struct RestartResult {
  cdp::PagePtr page;
  bool verified = false;
};
// The hard restart of one agent: (display name, browser, cua_client, brief text, brief path,
// verbose, the warm tab to reuse or none) -> its result, or none on a hard failure.
using RestartFn = std::function<asio::awaitable<std::optional<RestartResult>>(
    std::string name, browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
    std::string brief_text, std::optional<std::string> brief_path, bool verbose, cdp::PagePtr reuse_page)>;
// Claude's completion marker: (page, strict) -> shown.
using ModernMarkerFn = std::function<asio::awaitable<bool>(cdp::PagePtr page, bool strict)>;

// The parked-decision resolution of report recording: (kind, action, the record, display
// name, park key, elapsed, browser, cua_client, results, pending, extract_fns, max_wait_min,
// verbose) -> "continue". The pointers are the poll's own and outlive the call.
using ResolveParkFn = std::function<asio::awaitable<std::string>(
    std::string kind, std::string action, PendingPtr p, std::string name, std::string key, double elapsed,
    browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client, NamedMap<AgentResult>* results,
    NamedMap<PendingPtr>* pending, const std::map<std::string, ExtractFn>* extract_fns, long long max_wait_min,
    bool verbose)>;

// The poller's neighbours. This folder fills what it can reach (`default_round_robin_neighbours`);
// report recording fills the report extractors, report recording and the parked-decision
// resolution, and the hard restart its entry, all at the module load. Every member and every
// agent's entry of the maps is required (a missing one is the neutral answer above, never a
// road of the run).
struct RoundRobinNeighbours {
  // By display name.
  std::map<std::string, ExtractFn> extract_fns;
  std::map<std::string, browser::VerifyFn> verify_fns;
  std::map<std::string, ScrapeFn> scrape_fns;
  SessionExpiryFn detect_session_expiry;
  // The spotlight and the Gemini start watch (the browser layer's readers).
  SpotlightFn spotlight_latest_response;
  BoolPageFn gemini_research_started;
  BoolPageFn gemini_start_present;  // an enabled, visible Start research button
  BoolPageFn gemini_click_start;    // clicks it; false when there is none
  AttachFn inject_agent_observer;
  // The rescues of an agent waiting for the user (the browser layer's by default).
  SkipCardsFn claude_skip_question_cards;
  ClarificationFn claude_asking_clarification;
  SendFn claude_send_clarification_reply;
  KickoffPendingFn gemini_kickoff_pending;
  NudgeFn gemini_send_kickoff_nudge;
  // Claude's tracking artifact, ChatGPT's activity view, the hotspot dispatch, the panel
  // narration and the source URLs read off a screenshot.
  PageRecordFn claude_artifact_panel_state;
  ArtifactScrapeFn scrape_claude_artifact_tracking;
  CountFn count_claude_artifacts;
  SnapshotFn log_claude_artifact_snapshot;
  BoolPageFn inject_chatgpt_dr_iframe_observer;
  BoolPageFn verify_chatgpt_panel_open;
  PageRecordFn chatgpt_activity_state;
  OpenerFn open_chatgpt_activity_panel;
  SnapshotFn log_chatgpt_thread_snapshot;
  PanelScrapeFn scrape_chatgpt_activity_panel_tracking;
  DispatchFn shadow_observed_cua;
  ObserveFn observe_dom_success;
  NarrateFn narrate_panel;
  VisionUrlsFn extract_source_urls_via_vision;
  // Applies an answered or timed-out park.
  ResolveParkFn resolve_parked_agent_decision;
  // The completion detectors by display name (`DETECT_FNS`), report recording and the hard
  // restart, and Claude's completion marker.
  std::map<std::string, browser::DetectFn> detect_fns;
  RecordAgentFn extract_and_record_agent;
  RestartFn restart_phase2_agent;
  ModernMarkerFn claude_modern_marker;
};
inline std::vector<std::string> unset_members(const RoundRobinNeighbours& t) {
  core::UnsetMembers u;
  ZV_CHECK_KEYS(u, t, extract_fns, "ChatGPT", "Gemini", "Claude");
  ZV_CHECK_KEYS(u, t, verify_fns, "ChatGPT", "Gemini", "Claude");
  ZV_CHECK_KEYS(u, t, scrape_fns, "ChatGPT", "Gemini", "Claude");
  ZV_CHECK_MEMBER(u, t, detect_session_expiry);
  ZV_CHECK_MEMBER(u, t, spotlight_latest_response);
  ZV_CHECK_MEMBER(u, t, gemini_research_started);
  ZV_CHECK_MEMBER(u, t, gemini_start_present);
  ZV_CHECK_MEMBER(u, t, gemini_click_start);
  ZV_CHECK_MEMBER(u, t, inject_agent_observer);
  ZV_CHECK_MEMBER(u, t, claude_skip_question_cards);
  ZV_CHECK_MEMBER(u, t, claude_asking_clarification);
  ZV_CHECK_MEMBER(u, t, claude_send_clarification_reply);
  ZV_CHECK_MEMBER(u, t, gemini_kickoff_pending);
  ZV_CHECK_MEMBER(u, t, gemini_send_kickoff_nudge);
  ZV_CHECK_MEMBER(u, t, claude_artifact_panel_state);
  ZV_CHECK_MEMBER(u, t, scrape_claude_artifact_tracking);
  ZV_CHECK_MEMBER(u, t, count_claude_artifacts);
  ZV_CHECK_MEMBER(u, t, log_claude_artifact_snapshot);
  ZV_CHECK_MEMBER(u, t, inject_chatgpt_dr_iframe_observer);
  ZV_CHECK_MEMBER(u, t, verify_chatgpt_panel_open);
  ZV_CHECK_MEMBER(u, t, chatgpt_activity_state);
  ZV_CHECK_MEMBER(u, t, open_chatgpt_activity_panel);
  ZV_CHECK_MEMBER(u, t, log_chatgpt_thread_snapshot);
  ZV_CHECK_MEMBER(u, t, scrape_chatgpt_activity_panel_tracking);
  ZV_CHECK_MEMBER(u, t, shadow_observed_cua);
  ZV_CHECK_MEMBER(u, t, observe_dom_success);
  ZV_CHECK_MEMBER(u, t, narrate_panel);
  ZV_CHECK_MEMBER(u, t, extract_source_urls_via_vision);
  ZV_CHECK_MEMBER(u, t, resolve_parked_agent_decision);
  ZV_CHECK_KEYS(u, t, detect_fns, "ChatGPT", "Gemini", "Claude");
  ZV_CHECK_MEMBER(u, t, extract_and_record_agent);
  ZV_CHECK_MEMBER(u, t, restart_phase2_agent);
  ZV_CHECK_MEMBER(u, t, claude_modern_marker);
  return u.names;
}

// Fills the panel, narration and source-URL entries with the real functions.
void install_panel_neighbours(RoundRobinNeighbours& t);

// The table with every entry this folder can fill: the generation checks, `SCRAPE_FNS`,
// `detect_session_expiry`, the spotlight, the Gemini start readers, the rescues and the panels;
// the extractors, report recording, the park resolution and the hard restart are left to
// their owners.
RoundRobinNeighbours default_round_robin_neighbours();
// Replaces the installed table (on the loop thread, never while a poll runs); the owners of
// entries set theirs on a copy of `round_robin_neighbours()`.
void set_round_robin_neighbours(RoundRobinNeighbours table);
// A copy of the installed table (the defaults until something is installed).
RoundRobinNeighbours round_robin_neighbours();

// --- the poller ---

class RoundRobinPoll {
 public:
  RoundRobinPoll(NamedMap<P2Agent> agents, browser::BrowserPtr browser,
                 const core::llm::AnthropicClient* cua_client, long long max_wait_min,
                 long long poll_interval, bool verbose);

  // The whole poll: the results at the end of the loop; raises `LoginInterrupt` and what the
  // steps let through.
  asio::awaitable<NamedMap<AgentResult>> run();

  // Set-up: the settings, the pending records, the start of polling. False when no agent
  // has a pending record (nothing else happened then).
  bool setup();
  // One tick.
  asio::awaitable<TickStep> tick();

  // --- steps of a tick ---
  // Ends the agents whose tab is gone ("browser_crashed"); raises `LoginInterrupt` when the
  // login command closed the browser.
  void check_tabs();
  // What the agents other than `name` do: one still researches (an open tab, no skip waiting
  // for it, no done report), or they only finish done reports, or none is polled.
  control::OtherAgents others_than(const std::string& name) const;
  // The visiting order of this tick.
  std::vector<std::string> rotation() const;
  // The legs over `order`.
  asio::awaitable<void> legs(std::vector<std::string> order);
  // One agent's leg in its guard.
  asio::awaitable<LegStep> guarded_leg(std::string name);
  // One agent's leg, unguarded.
  asio::awaitable<LegStep> leg(std::string name);
  // The wait between two legs.
  asio::awaitable<void> _leg_dwell();
  // The dwell's length in seconds.
  double dwell_target() const;
  // The "Still polling" line.
  void still_polling_line() const;

  // --- auto-skip deadlines and the hard caps ---
  // An agent's wait in seconds: `max_wait_min`, but never past the hard cap. Every set-back of
  // an agent's start time counts from it, so the time a card promises is there before the cap.
  double wait_budget_sec() const;
  asio::awaitable<void> _fire_due_autoskips();
  asio::awaitable<void> _finalize_unresolved_autoskips();
  // The hard cap of a parked agent: ends the leg when it fired.
  asio::awaitable<LegStep> parked_hard_cap(LegState& leg);
  // The hard cap of an agent that is not parked (auto-skip on only).
  asio::awaitable<LegStep> live_hard_cap(LegState& leg);
  // The partial text of an agent being skipped; `wall_key` is tested against the walls,
  // `loud` logs the hands-off and the failure lines.
  asio::awaitable<std::string> salvage(std::string name, std::string wall_key, cdp::PagePtr page,
                                       bool loud);
  // The deadline (epoch milliseconds) the stuck card carries, or none: auto-skip on and a
  // positive `AUTO_SKIP_UNACTED_SEC`.
  std::optional<long long> stuck_card_deadline_ms() const;

  // --- skips, the free-tier continue, walls and parks ---
  // The skip markers standing at the step's start, each retired by its kind.
  asio::awaitable<void> skips();
  // When `page` is the browser's current page (a salvage or a leg switched to it), makes the
  // first other live tab of a pending agent current, so that closing `page` as a skipped
  // agent's tab is not refused as the main page. Never raises.
  asio::awaitable<void> step_off(cdp::PagePtr page);
  // The "Continue with Free" acknowledgements of the polled agents.
  void free_tier_acks();
  // A walled tab, then a parked decision; otherwise the poll cycle and the tab brought to the
  // front. Ends the leg, or the tick's legs on a "stop" answer.
  asio::awaitable<LegStep> walls_and_parks(LegState& leg);

  // --- hard retries ---
  asio::awaitable<void> hard_retries();
  // The installed restart (none after a WARN when there is none).
  asio::awaitable<std::optional<RestartResult>> restart_agent(std::string name, std::string brief_text,
                                                              std::optional<std::string> brief_path,
                                                              cdp::PagePtr reuse_page);

  // --- completion: the done marker, the computer-use check and its confirmation ---
  // Goes on (to the computer-use check) while no marker shows; ends the leg otherwise.
  asio::awaitable<LegStep> dom_completion(LegState& leg);
  // Goes on only on a "done" reading.
  asio::awaitable<LegStep> cua_completion_check(LegState& leg);
  asio::awaitable<void> error_verdict(LegState& leg);
  asio::awaitable<void> cua_done_confirmation(LegState& leg);
  // The detector of `name`; a raise is a not-done verdict after a WARN line.
  asio::awaitable<browser::CompletionVerdict> detect(std::string name, cdp::PagePtr page, std::string error_prefix);
  // The installed recording of the leg's agent ("failed" after a WARN when there is none).
  asio::awaitable<AgentResult> record_agent(LegState& leg);
  // A "done" recording: the page released as done, the chat URL kept, the result stored and
  // the agent gone from `pending`.
  void recorded(LegState& leg, AgentResult result, const std::string& line_head);
  // Claude's completion marker; false on any failure.
  asio::awaitable<bool> modern_marker(cdp::PagePtr page, bool strict);

  // --- growth, the stuck arbiter, poke and wait longer (the live hard cap among them) ---
  asio::awaitable<LegStep> growth(LegState& leg);
  // The arbiter's verdict: true for stuck; a failure of the probe is "working".
  asio::awaitable<bool> stuck_arbiter(LegState& leg);

  // --- spotlight and the Gemini start watch ---
  asio::awaitable<void> spotlight_and_start_watch(LegState& leg);

  // --- the rescues: Claude's question cards and clarification, Gemini's kickoff nudges ---
  asio::awaitable<LegStep> rescues(LegState& leg);
  // The clarification scenario and its reply; true when the reply was sent.
  asio::awaitable<bool> clarification_reply(LegState& leg);
  // The kickoff probe and nudge; true when a nudge was sent.
  asio::awaitable<bool> kickoff_nudge(LegState& leg);

  // --- stop, pause and resume ---
  // The stop or pause asked at the start of a tick: go on, return the results, or (after a
  // resume) the next tick. Errors of the pause and the resume reach the caller.
  asio::awaitable<TickStep> stop_or_pause();
  // One last extraction of every polled agent ("partial" over 100 characters, else
  // "interrupted"); `pending` stays as it was.
  asio::awaitable<void> collect_on_stop();
  // The "paused" records, the checkpoint, the closed browser and the wait.
  asio::awaitable<TickStep> pause_poll();
  // The reopened browser and conversations, the configuration changed meanwhile, the agents
  // back in `pending` (or, switched off, recorded "disabled_during_pause").
  asio::awaitable<void> resume_after_pause();
  // The run's folder under the queues folder; empty while no run is armed.
  std::filesystem::path run_folder() const;

  // --- the progress event, history and heartbeat ---
  void publish_progress(LegState& leg);

  // --- session expiry and the progress scrape ---
  asio::awaitable<LegStep> session_check(LegState& leg);
  asio::awaitable<void> progress_scrape(LegState& leg);

  // --- the side panels, narration and source URLs; none ends the leg ---
  asio::awaitable<void> claude_artifact_tracking(LegState& leg);
  asio::awaitable<void> claude_artifact_escalation(LegState& leg);
  asio::awaitable<void> chatgpt_activity_tracking(LegState& leg);
  asio::awaitable<void> chatgpt_panel_open_attempt(LegState& leg);
  asio::awaitable<void> chatgpt_panel_escalation(LegState& leg);
  asio::awaitable<void> chatgpt_panel_scrape(LegState& leg);
  asio::awaitable<void> panel_narration(LegState& leg);
  asio::awaitable<void> vision_source_urls(LegState& leg);

  // The report extractor of `name` on `page` (empty text after a WARN when none is installed).
  asio::awaitable<std::string> extract(std::string name, cdp::PagePtr page);
  // The auto-skip finalisation, writing its record into `results`.
  asio::awaitable<void> finalize(std::string name, std::string key, cdp::PagePtr page,
                                 std::string reason, std::string copy_key, std::string partial,
                                 std::string url, double elapsed_sec, std::string why);

  // One WARN per poll for a neighbour that is not installed.
  void missing_neighbour(const std::string& entry);
  // The page observer on `page`; failures are silent.
  asio::awaitable<void> attach_observer(cdp::PagePtr page, std::string key);

  // Epoch seconds, on the wait clock (`core::epoch_now_ms`).
  static double now() { return static_cast<double>(core::epoch_now_ms()) / 1000.0; }

  // --- the arguments ---
  NamedMap<P2Agent> agents;
  browser::BrowserPtr browser;
  const core::llm::AnthropicClient* cua_client;
  long long max_wait_min;
  long long poll_interval;  // accepted and not used: the dwell paces the poll
  bool verbose;

  // --- per-call settings ---
  RoundRobinNeighbours fns;
  std::set<std::string> RELOAD_SAFE;
  std::map<std::string, double> MIN_WAIT;
  double CUA_CHECK_INTERVAL = 300;
  double ARTIFACT_SCRAPE_INTERVAL = 60;
  long long STUCK_NO_GROWTH_SEC = 900;
  long long STUCK_MIN_ELAPSED_SEC = 600;
  long long STUCK_WARN_THROTTLE_SEC = 600;
  long long AUTO_SKIP_UNACTED_SEC = 1800;
  long long PER_AGENT_HARD_CAP_SEC = 5400;

  // --- the call's state ---
  NamedMap<PendingPtr> pending;
  NamedMap<AgentResult> results;
  int _tick_counter = 0;
  bool _first_leg_of_tick = true;
  std::set<std::string> _missing_warned;
};

// The phase 2 poller: one result per agent.
asio::awaitable<NamedMap<AgentResult>> poll_all_agents_round_robin(
    NamedMap<P2Agent> agents, browser::BrowserPtr browser,
    const core::llm::AnthropicClient* cua_client, long long max_wait_min, long long poll_interval,
    bool verbose);

// The page script that answers whether Claude's research panel is open on the right.
extern const char* const _CLAUDE_RESEARCH_PANEL_JS;

// The configuration after a pause: `updates` laid over the object in `config_file` (top-level
// keys; an update's value wins). A missing, unreadable or non-object file leaves `updates`.
Record _resume_config(const Record& updates, const std::filesystem::path& config_file);
// Whether `key` is on in a configuration's `agents` entry: a missing key is on, any false
// value (false, 0, empty, null) is off.
bool _agent_switched_on(const Record& resume_agents, const std::string& key);
// The progress key of a leg: its 13 fields as JSON text with sorted keys.
std::string _p2_progress_key(const LegState& leg);

// Whether two text lengths agree: the larger is 0, or they differ by at most the larger of 2
// and `tolerance` of the larger.
bool _stable(long long a, long long b, double tolerance = 0.05);
// Sources may fall, or rise by 2 % plus one; steps may fall, or rise by one.
bool _sources_flat(long long before, long long after);
bool _steps_flat(long long before, long long after);

// A completion check's reading: "generating", "done", "needs_click" or "error", and whether
// it came from the phrases because the answer had no conclusion line.
struct CompletionReading {
  std::string verdict;
  bool heuristic = false;
};
CompletionReading _rr_completion_verdict(const std::string& answer);

// Whether the arbiter's answer says stuck: the first "conclusion: stuck|working" (any case,
// blanks around the colon) decides; no such line is working.
bool _arbiter_says_stuck(const std::string& text);
// The stuck arbiter's mission, four lines.
extern const char* const _STUCK_MISSION;

// An integer setting of the poller: the variable's whole number, else `fallback` (unset, or
// not a whole number: then with one WARN line per distinct bad value).
long long _poller_int_setting(const char* name, long long fallback);

}  // namespace zv::phases
