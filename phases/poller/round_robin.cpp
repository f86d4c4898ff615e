// The driver of the phase 2 poller: set-up, the tick and the leg in their order, the crash
// check, the rotation and the dwell. Each other step lives in a round_robin_*.cpp of its own.
#include "phases/poller/round_robin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <utility>

#include "browser/chatgpt/generation.hpp"
#include "browser/claude/clarification.hpp"
#include "browser/claude/generation.hpp"
#include "browser/claude/progress.hpp"
#include "browser/claude/question_cards.hpp"
#include "browser/gemini/generation.hpp"
#include "browser/gemini/kickoff.hpp"
#include "browser/observers.hpp"
#include "browser/page_script.hpp"
#include "browser/spotlight.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/notices.hpp"
#include "control/runtime.hpp"
#include "control/windows.hpp"
#include "core/console.hpp"
#include "core/login_marker.hpp"
#include "core/naming.hpp"
#include "core/record_fields.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "phases/hv/detect.hpp"
#include "phases/progress_tables.hpp"

namespace zv::phases {

namespace {

using Clock = std::chrono::steady_clock;

// The spelling matters: these names are the case-sensitive keys of the neighbour maps and of
// `MIN_WAIT`.
constexpr const char* kDisplayNames[] = {"ChatGPT", "Gemini", "Claude"};
// In seconds. A dwell sleeps in slices of at most 5 s, so a stop, pause, skip or hard retry cuts
// it short within about one slice; the 0.1 s floor keeps a tiny remainder from turning into a
// string of near-zero sleeps.
constexpr double kDwellSlice = 5.0, kDwellMinSlice = 0.1, kDoneMarkerDwell = 10.0;
constexpr long long kDefaultDwell = 60;

std::mutex g_table_mu;
// Empty until a table is installed; from then on the defaults are no longer consulted.
std::optional<RoundRobinNeighbours> g_table;

std::mutex g_warned_mu;
std::set<std::string> g_warned;  // "NAME=value" already reported

// A negative length becomes zero, so a caller may pass a remainder that has already run out.
Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, s)));
}

// The platform key of a display name: lower-cased, spaces removed.
std::string platform_key_of(const std::string& name) {
  // "ChatGPT" gives "chatgpt". Set-up uses this key for the page registry and the chat-mode
  // entries, while the tick steps use `core::normalize_agent_key`.
  std::string out;
  for (char c : core::to_lower_ascii(name))
    if (c != ' ') out += c;
  return out;
}

// A number stored in a chat-mode entry, or none.
std::optional<double> number_at(const Record& r, const char* key) {
  // A non-object entry, a missing key and a value that is not a number all answer none, so the
  // caller's default applies. An integer is accepted and widened.
  if (!r.is_object()) return std::nullopt;
  auto it = r.find(key);
  if (it == r.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Repacks the browser layer's reading into the neighbour table's own type, so the poller's steps
// do not depend on the browser's struct.
asio::awaitable<ClarificationReading> asking_clarification(cdp::PagePtr page) {
  auto check = co_await browser::claude::_claude_asking_clarification(std::move(page));
  co_return ClarificationReading{check.matched, std::move(check.last_text), check.q_count};
}

// Not a coroutine itself: it passes on the callee's awaitable, with both arguments moved into the
// call.
asio::awaitable<long long> skip_question_cards(cdp::PagePtr page, std::string label) {
  return browser::claude::_claude_skip_question_cards(std::move(page), std::move(label));
}

}  // namespace

// Null and the empty object both mean "not parked"; anything else counts as a park. The pointer
// leads into this record, so it must not outlive the record or be kept across a change of
// `awaiting_decision`.
const Record* PendingAgent::park() const {
  if (awaiting_decision.is_null()) return nullptr;
  if (awaiting_decision.is_object() && awaiting_decision.empty()) return nullptr;
  return &awaiting_decision;
}

// --- the neighbours --------------------------------------------------------------------------

RoundRobinNeighbours default_round_robin_neighbours() {
  RoundRobinNeighbours t;
  t.verify_fns["ChatGPT"] = &browser::chatgpt::verify_chatgpt_generating;
  t.verify_fns["Gemini"] = &browser::gemini::verify_gemini_generating;
  t.verify_fns["Claude"] = &browser::claude::verify_claude_generating;
  // A name without a scraper gets no map entry at all, rather than an entry holding an empty
  // function.
  for (const char* name : kDisplayNames)
    if (auto fn = scrape_fn_for(name)) t.scrape_fns[name] = fn;
  t.detect_session_expiry = &detect_session_expiry;
  t.inject_agent_observer = &browser::inject_agent_observer;
  for (const auto& e : DETECT_FNS) t.detect_fns[std::string(e.name)] = e.fn;
  t.claude_modern_marker = &browser::claude::_claude_modern_marker;
  t.spotlight_latest_response = &browser::_spotlight_latest_response;
  t.gemini_research_started = &browser::gemini::_gemini_research_started;
  t.gemini_start_present = &browser::gemini::_gemini_start_present;
  t.gemini_click_start = &browser::gemini::_gemini_click_start;
  t.claude_skip_question_cards = &skip_question_cards;
  t.claude_asking_clarification = &asking_clarification;
  t.claude_send_clarification_reply = &browser::claude::_claude_send_clarification_reply;
  t.gemini_kickoff_pending = &browser::gemini::_gemini_kickoff_pending;
  t.gemini_send_kickoff_nudge = &browser::gemini::_gemini_send_kickoff_nudge;
  install_panel_neighbours(t);
  return t;
}

// Replaces the whole table and merges nothing: an entry left empty in `table` is not filled from
// the defaults. A poll that is already set up keeps the copy it took.
void set_round_robin_neighbours(RoundRobinNeighbours table) {
  std::lock_guard lock(g_table_mu);
  g_table = std::move(table);
}

// The installed table is copied under the lock. Without one, the defaults are built anew on each
// call and are not stored, so reading the table does not install it.
RoundRobinNeighbours round_robin_neighbours() {
  {
    std::lock_guard lock(g_table_mu);
    if (g_table) return *g_table;
  }
  return default_round_robin_neighbours();
}

// A parsed number is returned as it stands, with no range check, so a caller that needs a positive
// value must test for it.
long long _poller_int_setting(const char* name, long long fallback) {
  auto raw = core::env_value(name);
  if (!raw) return fallback;
  if (auto v = core::parse_decimal_int(*raw)) return *v;
  bool first;
  {
    std::lock_guard lock(g_warned_mu);
    // `insert` reports whether the pair is new. With "abc" set, the first read warns and later
    // reads fall back silently; changing it to "abd" warns once more. The lock covers just the
    // set, not the logging.
    first = g_warned.insert(std::string(name) + "=" + *raw).second;
  }
  if (first)
    core::log(fmt::format("{}={} is not a whole number; using {}", name, core::dumps(Record(*raw)), fallback),
              "WARN");
  return fallback;
}

// --- set-up ----------------------------------------------------------------------------------

RoundRobinPoll::RoundRobinPoll(NamedMap<P2Agent> a, browser::BrowserPtr b,
                               const core::llm::AnthropicClient* client, long long max_wait,
                               long long interval, bool verb)
    : agents(std::move(a)),
      browser(std::move(b)),
      cua_client(client),
      max_wait_min(max_wait),
      poll_interval(interval),
      verbose(verb) {}

// Even when this returns false, `results` already holds a "not_verified" record for each agent
// without a page, so `run` can return them without a tick. The runtime's phase is then left
// untouched.
bool RoundRobinPoll::setup() {
  // 1. The tables and limits, read afresh on every call.
  fns = round_robin_neighbours();
  RELOAD_SAFE = {"ChatGPT", "Claude"};
  // Minutes to seconds: the default 5 gives 300.0, the same for all three agents.
  const double min_wait = static_cast<double>(_poller_int_setting("MIN_AGENT_WAIT_MIN", 5)) * 60.0;
  MIN_WAIT.clear();
  for (const char* name : kDisplayNames) MIN_WAIT[name] = min_wait;
  CUA_CHECK_INTERVAL = 300;
  ARTIFACT_SCRAPE_INTERVAL = 60;
  STUCK_NO_GROWTH_SEC = _poller_int_setting("VX_STUCK_NO_GROWTH_SEC", 900);
  STUCK_MIN_ELAPSED_SEC = _poller_int_setting("VX_STUCK_MIN_ELAPSED_SEC", 600);
  STUCK_WARN_THROTTLE_SEC = _poller_int_setting("VX_STUCK_WARN_THROTTLE_SEC", 600);
  AUTO_SKIP_UNACTED_SEC = control::auto_skip_unacted_sec();
  PER_AGENT_HARD_CAP_SEC = _poller_int_setting("VX_PER_AGENT_HARD_CAP_SEC", 5400);

  // 2, 3. The records.
  pending = {};
  results = {};
  // One reading serves every agent without a start time of its own, so their elapsed times share
  // the same base.
  const double t0 = now();
  for (const auto& [name, agent] : agents) {
    // Without a page there is nothing to poll: the agent gets its final result here and does not
    // enter `pending`.
    if (!agent.page) {
      results.set(name, AgentResult{Record{{"status", "not_verified"}, {"text", ""}, {"url", agent.url}}, nullptr});
      continue;
    }
    if (!agent.verified)
      core::log("[" + name + "] verify_" + core::to_lower_ascii(name) +
                    "_generating returned False but page exists \u2014 keeping in round-robin (detectors "
                    "will decide).",
                "WARN");
    // Shared ownership lets a leg keep using the record after a step has erased the agent from
    // `pending`.
    auto p = std::make_shared<PendingAgent>();
    p->page = agent.page;
    p->url = agent.url;
    // Time spent before the poll counts: an agent whose research began 120 s before set-up enters
    // its first leg with about 120 s elapsed.
    p->start_time = agent.research_started_at.value_or(t0);
    // These are epoch seconds, so a zero left here would read as a heartbeat and a check decades
    // overdue.
    p->last_heartbeat = p->start_time;
    p->last_cua_check = p->start_time;
    p->needs_start_verify = agent.needs_start_verify.value_or(false);
    p->gemini_watch_start = agent.gemini_watch_start.value_or(false);
    pending.set(name, p);

    const std::string platform = platform_key_of(name);
    control::_runtime.register_page(platform, agent.page, agent.url);

    auto& chat = control::_controls.chat_mode_pending;
    if (auto it = chat.find(platform); it != chat.end()) {
      // Copied before the erase, which would leave a reference dangling. Erasing makes the entry
      // one-shot: a later set-up does not park the agent again for the same submission.
      const Record entry = it->second;
      chat.erase(it);
      // Missing numbers get defaults: an entry with neither is parked from `t0` for 1800 s, which
      // is 30 minutes.
      p->awaiting_decision = Record{{"kind", "chat_mode"},
                                    {"key", platform},
                                    {"since", number_at(entry, "since").value_or(t0)},
                                    {"timeout", number_at(entry, "timeout").value_or(1800.0)}};
      core::log("[round-robin] " + name +
                    " parked kind=chat_mode (submitted in chat mode, awaiting keep/skip) \u2014 siblings keep "
                    "polling",
                "INFO");
    }
  }
  // 4. Nothing to poll.
  if (pending.empty()) return false;
  // 5. Polling begins.
  control::_runtime.phase = 2;
  control::_runtime.sub_state = "2_parallel_polling";
  core::log(fmt::format("\n--- Round-robin polling {} agents (max {}min each) ---", pending.size(), max_wait_min),
            "INFO");
  // `tick` increments first, so the first tick is number 1, and the tests for a counter above 1
  // let it pass without a dwell.
  _tick_counter = 0;
  return true;
}

// --- the loop --------------------------------------------------------------------------------

asio::awaitable<NamedMap<AgentResult>> RoundRobinPoll::run() {
  // With nothing to poll the loop is skipped, but the closing auto-skip pass still runs before the
  // results are returned.
  if (!setup()) {
    co_await _finalize_unresolved_autoskips();
    co_return results;
  }
  while (!pending.empty()) {
    const TickStep step = co_await tick();
    // `next_tick` needs no branch, since the loop simply comes round again. This exit returns
    // without the closing auto-skip pass below.
    if (step == TickStep::return_results) co_return results;  // a stop, or a pause that ended the poll
  }
  co_await _finalize_unresolved_autoskips();
  co_return results;
}

asio::awaitable<TickStep> RoundRobinPoll::tick() {
  ++_tick_counter;
  // A tick whose steps never suspend would starve the loop (not even a stop could arrive):
  // every tick lets the loop's other work run once.
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);

  check_tabs();
  const TickStep control_step = co_await stop_or_pause();
  if (control_step != TickStep::go_on) co_return control_step;
  co_await skips();
  co_await hard_retries();
  free_tier_acks();
  // Taken after the skips and hard retries, so the order reflects what they changed in `pending`.
  std::vector<std::string> order = rotation();
  co_await legs(std::move(order));
  co_await _fire_due_autoskips();
  // The legs and the auto-skip sweep can empty `pending`; the poll then ends at once instead of
  // sitting out a last dwell.
  if (!pending.empty()) {
    still_polling_line();
    if (_tick_counter > 1) co_await _leg_dwell();
  }
  co_return TickStep::go_on;
}

// One researching agent settles the answer at once; "finishing" needs every other polled agent to
// be finishing. With Gemini finishing and Claude researching the answer is `researching`; if
// Claude's tab is closed, it is `finishing`.
control::OtherAgents RoundRobinPoll::others_than(const std::string& name) const {
  bool finishing = false;
  for (const std::string& other : pending.keys()) {
    if (other == name) continue;
    const PendingPtr& p = pending.at(other);
    // The agents this tick goes on polling: an open tab, no skip waiting for them.
    if (!p->page || p->page->is_closed() ||
        control::_controls.skipped_agents.contains(core::normalize_agent_key(other)))
      continue;
    if (!p->finishing()) return control::OtherAgents::researching;
    finishing = true;
  }
  return finishing ? control::OtherAgents::finishing : control::OtherAgents::none;
}

void RoundRobinPoll::check_tabs() {
  // `keys()` returns a copy, which is what allows the erase inside the loop.
  for (const std::string& name : pending.keys()) {
    PendingPtr p = pending.at(name);
    const bool crashed = !p->page || p->page->is_closed();
    if (!crashed) continue;
    const std::string key = core::normalize_agent_key(name);
    // A skipped agent whose tab is gone must end as a skip, not as a crash.
    if (control::_controls.skipped_agents.contains(key)) continue;  // the skip step's
    if (core::_login_interrupt_active()) {
      core::log("[" + name + "] Browser closed by the login command \u2014 pausing the run at its checkpoint",
                "WARN");
      control::_runtime.last_failure_kind = "login_interrupt";
      // Thrown outside any leg's guard, so it leaves `tick` and `run` and ends the whole poll, not
      // just this agent.
      throw LoginInterrupt("research browser closed by the login command (login interrupt)");
    }
    core::log("[" + name + "] Browser tab crashed \u2014 failing agent", "WARN");
    control::_runtime.last_failure_kind = "browser_crash";
    // Other closed tabs do not count as polled, so when all tabs crash together even the first
    // notice reports that no other agent is left.
    control::emit_agent_tab_closed(2, key, name, others_than(name));
    results.set(name, AgentResult{Record{{"status", "browser_crashed"},
                                         {"text", ""},
                                         {"url", p->url},
                                         {"page", nullptr},
                                         {"elapsed_sec", static_cast<long long>(std::floor(now() - p->start_time))}},
                                  nullptr});
    control::_disarm_registry(key);
    pending.erase(name);
  }
}

std::vector<std::string> RoundRobinPoll::rotation() const {
  std::vector<std::string> keys = pending.keys();
  // Also keeps the modulo below from dividing by zero.
  if (keys.empty()) return keys;
  // With three agents, tick 1 visits A, B, C; tick 2 shifts by one to B, C, A; tick 4 is back at
  // A, B, C. The `max` covers a call before the first tick, where -1 would wrap to a huge unsigned
  // value.
  const size_t shift = static_cast<size_t>(std::max(0, _tick_counter - 1)) % keys.size();
  std::rotate(keys.begin(), keys.begin() + static_cast<long>(shift), keys.end());
  return keys;
}

asio::awaitable<void> RoundRobinPoll::legs(std::vector<std::string> order) {
  _first_leg_of_tick = true;
  for (const std::string& name : order) {
    if (!_first_leg_of_tick && _tick_counter > 1) {
      co_await _leg_dwell();
      // A waiting skip or hard retry also cuts the dwell short but does not end the legs: the
      // remaining agents are visited with no wait between them, and the next tick handles the
      // request.
      if (control::_controls.is_stop() || control::_controls.is_pause()) break;
    }
    _first_leg_of_tick = false;
    // `order` was fixed before the legs began, and an earlier step may have removed this agent
    // since; `leg` would then throw on `pending.at`.
    if (!pending.contains(name)) continue;
    const LegStep step = co_await guarded_leg(name);
    // `go_on` and `end_leg` both move on to the next agent.
    if (step == LegStep::end_legs) break;
  }
}

asio::awaitable<LegStep> RoundRobinPoll::guarded_leg(std::string name) {
  LegStep step = LegStep::end_leg;
  std::string failure;
  try {
    step = co_await leg(name);
    co_return step;
  } catch (const LoginInterrupt&) {
    // `LoginInterrupt` is a `std::runtime_error`, so without this earlier handler the catch-all
    // would treat it as one agent's ordinary failure.
    throw;
  } catch (...) {
    failure = browser::ordinary_failure_text();  // a cancellation travels on
  }
  core::log("[" + name + "] Leg failed: " + failure + " \u2014 polling the other agents on", "WARN");
  co_return LegStep::end_leg;
}

asio::awaitable<LegStep> RoundRobinPoll::leg(std::string name) {
  LegState l;
  l.name = name;
  l.key = core::normalize_agent_key(name);
  l.p = pending.at(name);
  // Read once: every step of the leg sees the same elapsed time, however long the steps before it
  // took.
  l.elapsed = now() - l.p->start_time;
  l.elapsed_sec = static_cast<long long>(std::floor(l.elapsed));

  // This step's answer is passed on unchanged because it can be `end_legs`; the later steps'
  // answers are reduced to ending this leg or letting it finish.
  if (const LegStep step = co_await walls_and_parks(l); step != LegStep::go_on) co_return step;
  co_await spotlight_and_start_watch(l);
  if (co_await rescues(l) != LegStep::go_on) co_return LegStep::end_leg;
  if (co_await session_check(l) != LegStep::go_on) co_return LegStep::end_leg;
  co_await progress_scrape(l);
  co_await claude_artifact_tracking(l);
  co_await chatgpt_activity_tracking(l);
  co_await panel_narration(l);
  co_await vision_source_urls(l);
  // Growth, with the live hard cap and the stuck arbiter.
  if (co_await growth(l) != LegStep::go_on) co_return LegStep::end_leg;
  publish_progress(l);
  // Completion by the done marker, then by computer use; either ends the leg, which has then
  // run its course.
  if (co_await dom_completion(l) != LegStep::go_on) co_return LegStep::go_on;
  if (co_await cua_completion_check(l) != LegStep::go_on) co_return LegStep::go_on;
  co_await cua_done_confirmation(l);
  co_return LegStep::go_on;
}

double RoundRobinPoll::dwell_target() const {
  double target = static_cast<double>(kDefaultDwell);
  // Read at each dwell, so a changed value applies from the next one. A value that is not a whole
  // number falls back to 60 without a warning.
  if (auto raw = core::env_value("P2_AGENT_DWELL_SEC"))
    target = static_cast<double>(core::parse_decimal_int(*raw).value_or(kDefaultDwell));
  // One pending agent with a done marker is enough, and 10 s then replaces the setting whatever it
  // is: 60 drops to 10, and 3 rises to 10.
  for (const auto& [name, p] : pending)
    if (p->done_marker_first_at > 0.0) return kDoneMarkerDwell;
  return target;
}

asio::awaitable<void> RoundRobinPoll::_leg_dwell() {
  // Fixed for this dwell: a marker that appears meanwhile shortens the next one. A target of zero
  // or less skips the loop entirely.
  const double target = dwell_target();
  // The dwell is measured on the clock it sleeps on.
  auto& clock = core::wait_clock();
  const auto dw0 = clock.now();
  const auto dwelt = [&] { return std::chrono::duration<double>(clock.now() - dw0).count(); };
  auto& c = control::_controls;
  while (dwelt() < target) {
    if (c.is_stop() || c.is_pause()) break;
    if (!c.skipped_agents.empty() || !c.retry_agents_hard.empty()) break;
    // A target of 12 s sleeps about 5, 5 and 2 s. With 0.03 s left it sleeps 0.1 s, overshooting
    // slightly.
    const double slice = std::min(kDwellSlice, std::max(kDwellMinSlice, target - dwelt()));
    co_await clock.sleep(seconds(slice));
  }
}

void RoundRobinPoll::still_polling_line() const {
  std::string parts;
  // One reading for all agents. Minutes are rounded down, so 754 s shows as "12m".
  const double t = now();
  for (const auto& [name, p] : pending) {
    if (!parts.empty()) parts += ", ";
    parts += name + ":" + std::to_string(static_cast<long long>(std::floor((t - p->start_time) / 60.0))) + "m";
  }
  core::log("Still polling: " + parts, "INFO");
}

asio::awaitable<NamedMap<AgentResult>> poll_all_agents_round_robin(
    NamedMap<P2Agent> agents, browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
    long long max_wait_min, long long poll_interval, bool verbose) {
  // The poll lives in this coroutine's frame and `run` works through its `this`, so `run` has to
  // be awaited here; handing its awaitable to the caller would leave it pointing at a destroyed
  // object. `cua_client` is borrowed and must outlive the poll.
  RoundRobinPoll poll(std::move(agents), std::move(browser), cua_client, max_wait_min, poll_interval, verbose);
  co_return co_await poll.run();
}

}  // namespace zv::phases
