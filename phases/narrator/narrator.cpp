/*
 * Runs one background loop per active phase that turns recent events into short published
 * narration lines. start_narrator and stop_narrator swap a single mutex-guarded task, and the loop
 * sleeps, then runs tick, until it is cancelled or fails. A tick narrates the phase first and
 * then, in phases 1 and 2, each agent in turn, passing model text through cleaning, skip test and
 * gate before it is published. LoopState carries the previous lines, last statuses and backoff
 * from tick to tick, so a new loop starts without them.
 */
#include "phases/narrator/narrator.hpp"

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/cua/narrate.hpp"
#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "core/api_keys.hpp"
#include "core/console.hpp"
#include "core/log_text.hpp"
#include "core/plugin_narrate.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "phases/narrator/fallback.hpp"
#include "phases/narrator/gate.hpp"
#include "phases/narrator/hosts.hpp"
#include "phases/narrator/prompts.hpp"

namespace zv::phases {

namespace {

using namespace std::chrono_literals;

constexpr auto kBackoff = 15s;
// Wider than the cadence on purpose of overlap: at 6 seconds per tick, one event can be seen by
// about five ticks, which is why each line is compared with the one before.
constexpr double kWindowSec = 30.0;
constexpr double kQuietAgentAfterSec = 60.0;

// Guards the task handle below, which start, stop and the handle getter all touch.
std::mutex g_task_mu;
core::Task g_narrator_task;  // `_narrator_task`

// Best effort: a missing plug-in, a missing symbol or an exception leaves the narrator to start as
// usual.
void reset_plugin_budget() {
  try {
    auto plugin = browser::_narrate_plugin();
    if (!plugin) return;
    auto fn = reinterpret_cast<zv_narrate_reset_phase_budget_fn>(
        plugin->symbol(ZV_NARRATE_RESET_PHASE_BUDGET_SYMBOL));
    if (fn) fn();
  } catch (...) {
  }
}

std::string lower_ascii(const char* v) { return core::to_lower_ascii(v ? v : ""); }

bool is_off(const std::string& v) { return v == "0" || v == "false" || v == "no"; }

std::string text_of(const Record& v) { return v.is_string() ? v.get<std::string>() : core::plain_form(v); }

// The record's `agent`, else its data's `agent`, lower-cased ("" when neither is set).
std::string agent_of(const Record& e) {
  if (core::truthy(e, "agent")) return core::to_lower_ascii(text_of(e["agent"]));
  if (core::truthy(e, "data") && e["data"].is_object() && core::truthy(e["data"], "agent"))
    return core::to_lower_ascii(text_of(e["data"]["agent"]));
  return {};
}

// Swallows emit failures so that one lost line cannot end the loop.
void publish(const char* type, int phase, const std::string& agent, Record data) {
  try {
    cloud::emit_event(type, Record(phase), agent, std::move(data));
  } catch (...) {
  }
}

// One loop's state.
struct LoopState {
  int phase = 0;
  NarratorCalls calls;
  double cadence = 20.0;
  std::chrono::steady_clock::time_point started;
  // Counts the long pauses still to come after a 429; zero means the normal cadence.
  int backoff_ticks_left = 0;
  std::string last_narration;
  std::map<std::string, std::string> last_agent_lines;
  // Filled from events only, and kept after those events leave the window, so a quiet agent can
  // still be described.
  std::map<std::string, std::string> last_known_status_for_agent;
  std::string gemini_model, haiku_model;
  bool err_logged = false;
};

// One tick after its sleep.
asio::awaitable<void> tick(LoopState& st) {
  bool held = false;
  try {
    // If the controls cannot be read, held stays false and the tick goes on.
    held = control::_controls.is_stop() || control::_controls.is_pause();
  } catch (...) {
  }
  if (held) co_return;

  std::vector<Record> window;
  for (auto& e : cloud::_recent_events_window(kWindowSec)) {
    // Events without a phase count for whichever phase is running; those of another phase are
    // dropped.
    const bool no_phase = !e.is_object() || !e.contains("phase");
    if (no_phase || e["phase"] == Record(st.phase)) window.push_back(std::move(e));
  }

  std::string system = _phase_system_text(st.phase);
  std::string user = _phase_user_text(window);
  auto [text, status] =
      co_await _narrator_model_call(st.calls, std::move(system), std::move(user), 200);
  if (status == 429) {
    // Gives three 15-second pauses, each followed by a tick. In phase 1 the sleeps run 15, 15, 15
    // and then 6 again, unless another 429 sets the count back to three.
    st.backoff_ticks_left = 3;
    co_return;
  }
  if (!text || text->empty() || status >= 400) {
    // Warns once per run of failures; the next successful phase call lowers the flag, so a later
    // outage is reported again.
    if (!st.err_logged) {
      core::log("[narrator] narrator call failed status=" + std::to_string(status) +
                    " (use_gemini=" + (st.calls.use_gemini ? "True" : "False") +
                    ", primary=" + st.gemini_model + ", fallback=" + st.haiku_model +
                    ") \u2014 phase narration silent until resolved. Check GEMINI_API_KEY or "
                    "ANTHROPIC_API_KEY.",
                "WARN");
      st.err_logged = true;
    }
    co_return;
  }
  st.err_logged = false;
  if (st.calls.err_holder->value("last_vendor", Record("")) == "gemini")
    (*st.calls.err_holder)["gemini_downgrade_logged"] = false;

  const std::string phase_template = "Zelvane is in " + _phase_short_label(st.phase) + ".";
  std::string line = _clean_narration(*text);
  // A skipped or rejected answer becomes the fixed phase line, which is published once and then
  // held back by the comparison below while it repeats. An answer that is empty after cleaning
  // publishes nothing.
  if (_is_skip_token(line)) line = phase_template;
  if (!line.empty() && !_is_acceptable_narration(line)) line = phase_template;
  if (!line.empty() && line != st.last_narration) {
    st.last_narration = line;
    publish("phase_narration", st.phase, "", Record{{"text", line}});
  }

  std::vector<std::string> agents;
  if (st.phase == 1) agents = {"chatgpt"};
  else if (st.phase == 2) agents = {"chatgpt", "gemini", "claude"};
  if (agents.empty()) co_return;
  const double elapsed =
      std::chrono::duration<double>(core::wait_clock().now() - st.started).count();

  for (const std::string& key : agents) {
    std::vector<Record> mine;
    for (const auto& e : window)
      if (agent_of(e) == key) mine.push_back(e);

    if (mine.empty()) {
      auto known = st.last_known_status_for_agent.find(key);
      // An agent with no events in the window is narrated only if it reported a status earlier and
      // the loop itself is at least 60 seconds old, so nothing is invented about an agent not yet
      // heard from.
      if (known == st.last_known_status_for_agent.end() || elapsed < kQuietAgentAfterSec) continue;
      std::vector<std::string> hosts = _extract_top_hosts(window);
      std::string t = co_await _realistic_fallback(st.calls, key, st.phase, elapsed, known->second,
                                                   std::move(hosts));
      if (t.empty()) t = _tier4_template(key, st.phase);
      if (!t.empty() && t != st.last_agent_lines[key]) {
        st.last_agent_lines[key] = t;
        publish("agent_narration", st.phase, key, Record{{"text", t}, {"fallback", true}});
      }
      continue;
    }

    // Walks from the end of the window, so the last event with a status wins; if none has one, the
    // earlier status stays.
    for (auto it = mine.rbegin(); it != mine.rend(); ++it) {
      if (!core::truthy(*it, "data") || !(*it)["data"].is_object()) continue;
      const Record& d = (*it)["data"];
      if (core::truthy(d, "status")) {
        st.last_known_status_for_agent[key] = text_of(d["status"]);
        break;
      }
    }

    // A copy, and the count test keeps the lookup from adding an empty entry.
    const std::string previous = st.last_agent_lines.count(key) ? st.last_agent_lines[key] : "";
    std::string a_system = _agent_system_text(key);
    std::string a_user = _agent_user_text(key, mine, previous);
    auto [a_text, a_status] =
        co_await _narrator_model_call(st.calls, std::move(a_system), std::move(a_user), 200);
    // Ends the whole tick, so the agents after this one wait for the next; lines already published
    // stand.
    if (a_status == 429) {
      st.backoff_ticks_left = 3;
      co_return;
    }
    std::string t = _clean_narration(a_text.value_or(""));
    if (_is_skip_token(t) || (!t.empty() && !_is_acceptable_narration(t))) t.clear();
    if (t.empty()) {
      auto known = st.last_known_status_for_agent.find(key);
      std::string last_status =
          known == st.last_known_status_for_agent.end() ? std::string() : known->second;
      std::vector<std::string> hosts = _extract_top_hosts(mine);
      t = co_await _realistic_fallback(st.calls, key, st.phase, elapsed, std::move(last_status),
                                       std::move(hosts));
      if (t.empty()) t = _tier4_template(key, st.phase);
    }
    // Near repeats are dropped as well as exact ones. Two lines of five content words sharing four
    // give 4 / (5 + 5 - 4), about 0.67, which reaches the 0.65 threshold. A dropped line does not
    // replace the stored one, so later lines are still compared with what was last published.
    if (!t.empty() && t != previous && !_too_similar_to_recent(t, previous)) {
      st.last_agent_lines[key] = t;
      publish("agent_narration", st.phase, key, Record{{"text", t}});
    }
  }
}

}  // namespace

// The fast cadence belongs to the two phases that also have per-agent lines.
double _narrator_cadence_for_phase(int phase) { return (phase == 1 || phase == 2) ? 6.0 : 20.0; }

// VX_NARRATOR_USE_HAIKU decides alone whenever it is set: "1" gives false and "No" gives true, and
// the Gemini variable is not read. Only "0", "false" and "no", in any case, count as off. With
// neither set the answer is true.
bool _narrator_use_gemini() {
  if (const char* haiku = std::getenv("VX_NARRATOR_USE_HAIKU")) return is_off(lower_ascii(haiku));
  const char* gemini = std::getenv("VX_NARRATOR_USE_GEMINI");
  return !is_off(lower_ascii(gemini ? gemini : "1"));
}

// The old task is cancelled before the new one takes its place, and a failing cancel does not
// prevent the start. The budget reset comes before the new loop is started.
void start_narrator(int phase) {
  std::lock_guard lk(g_task_mu);
  try {
    if (g_narrator_task && !g_narrator_task.done()) g_narrator_task.cancel();
  } catch (...) {
  }
  if (!core::on_loop_thread()) {
    // No loop to run on: no narration; the plug-in's entries are for the loop thread too.
    g_narrator_task = core::Task();
    return;
  }
  reset_plugin_budget();
  g_narrator_task = core::Task::start(_narrator_loop(phase));
}

void stop_narrator() {
  std::lock_guard lk(g_task_mu);
  try {
    if (g_narrator_task && !g_narrator_task.done()) g_narrator_task.cancel();
  } catch (...) {
  }
  // Dropping the handle makes a second stop harmless, since an empty task is skipped.
  g_narrator_task = core::Task();
}

core::Task _narrator_task_handle() {
  std::lock_guard lk(g_task_mu);
  return g_narrator_task;
}

asio::awaitable<void> _narrator_loop(int phase) {
  std::exception_ptr failure;
  try {
    auto resolve = [] { return core::resolve_gemini_api_key(); };
    // Resolved on the blocking pool, so the loop thread stays free for other work.
    const std::string gemini_key = co_await core::run_blocking(std::move(resolve));
    if (phase < 0) co_return;
    LoopState st;
    st.phase = phase;
    st.cadence = _narrator_cadence_for_phase(phase);
    st.started = core::wait_clock().now();
    st.calls.use_gemini = _narrator_use_gemini();
    // Without a Gemini key only a Gemini-first loop has nothing to do; a Claude-only loop
    // narrates through Claude.
    if (gemini_key.empty() && st.calls.use_gemini) co_return;
    st.calls.gemini_key = gemini_key;
    st.calls.err_holder = std::make_shared<Record>(
        Record{{"gemini_downgrade_logged", false}, {"last_vendor", ""}});
    st.gemini_model = outside::models::GEMINI_TEXT;
    st.haiku_model = outside::models::NARRATOR_HAIKU;
    for (;;) {
      // Both branches are durations in double seconds because the conditional needs one common
      // type; the cast then fits the clock.
      const auto interval = st.backoff_ticks_left != 0
                                ? std::chrono::duration<double>(kBackoff)
                                : std::chrono::duration<double>(st.cadence);
      const auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
      co_await core::sleep_for(pause);
      // Must come before the tick: a 429 inside it sets the count to three, and lowering it
      // afterwards would lose one pause.
      if (st.backoff_ticks_left > 0) --st.backoff_ticks_left;
      co_await tick(st);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation is the normal way to end and stays silent; another exception is logged once and
  // not passed on.
  if (!failure || core::is_cancellation(failure)) co_return;
  std::string what = "unknown error";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  core::log("[narrator] loop crashed (" + what + ") \u2014 narration stopped for phase " +
                std::to_string(phase),
            "WARN");
}

void install_narrator_hooks() {
  // Starts from the hooks already installed and replaces two, so the others survive the call.
  auto hooks = cloud::emitter_hooks();
  hooks.start_narrator = [](int phase) { start_narrator(phase); };
  hooks.stop_narrator = [] { stop_narrator(); };
  cloud::set_emitter_hooks(std::move(hooks));
}

}  // namespace zv::phases
