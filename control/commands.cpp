/*
 * Turns a command for one agent or phase into a short series of named posts that change
 * `_controls` on the loop. Fields are read and checked on the calling thread before the first
 * post, so a refused or rejected command leaves the run as it was. A row posts its request first
 * and `end_card_pause` after it, so that the answer is queued ahead of the end of the pause. The
 * user's stop and discard share a second path: they post the stop flags, deal with the browser,
 * mark the run folder and schedule the worker's exit.
 */
#include "control/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "cloud/events.hpp"
#include "cloud/pending_decision.hpp"
#include "cloud/terminal_status.hpp"
#include "control/controls.hpp"
#include "control/keys.hpp"
#include "control/runtime.hpp"
#include "control/sentinels.hpp"
#include "core/console.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace zv::control {

std::atomic<std::shared_ptr<RunBrowser>> _active_browser_ref;
std::map<std::string, std::chrono::steady_clock::time_point> _AGENT_ERROR_CARD_TS;

namespace {

// Held only while `exit_hook` is swapped or copied, not while the hook runs, so a slow hook does
// not block a thread that installs or fetches one.
std::mutex exit_hook_mu;
ServerExitHook exit_hook;

// A text field of a command: absent or null is the empty text; any other non-text refuses it.
std::string text_field(const Record& data, const char* name) {
  auto it = data.find(name);
  if (it == data.end() || it->is_null()) return {};
  if (!it->is_string()) refuse_command(fmt::format("field '{}' is not text", name));
  return it->get<std::string>();
}

// Unlike `text_field` this refuses nothing: an absent field becomes a default Record, and
// `phase_number` decides whether it holds a usable number.
Record field(const Record& data, const char* name) {
  auto it = data.find(name);
  return it == data.end() ? Record() : *it;
}

// An answer to a card ends the pause the card raised; a Pause the user sent stays.
void post_resume(const PostFn& post) {
  // Most requests already release the pause themselves. This call also clears the pause's reason
  // and target, and it is what ends the pause after `set_agent_decision`, which releases nothing.
  post("end_card_pause", [] { _controls.end_card_pause(); });
}

// Posts the start of the browser's close; nothing waits for it.
void post_close(const PostFn& post, const std::string& tag) {
  // A single load serves both the null test and the capture, so a change of the active browser in
  // between cannot put a null pointer in the posted call.
  auto browser = _active_browser_ref.load();
  if (!browser) return;
  const std::string what = tag == "stop" ? "_close_now" : "_close_now_discard";
  post(what, [browser, tag] {
    // The catch covers only a failure to start the coroutine; `asio::detached` discards whatever
    // the close itself ends with.
    try {
      asio::co_spawn(core::loop(), browser->close(), asio::detached);
    } catch (const std::exception& e) {
      core::log(fmt::format("[{}] inline browser.close schedule failed: {}", tag, e.what()), "WARN");
    }
  });
}

// Withdraws the agent's card and forgets its error-card stamp, on the loop.
void post_card_cleanup(const PostFn& post, const std::string& key) {
  post("_clear_pending_decision " + key, [key] { cloud::_clear_pending_decision(key); });
  post("_AGENT_ERROR_CARD_TS erase " + key, [key] { _AGENT_ERROR_CARD_TS.erase(key); });
}

// Shared by the rows that differ only in the member function they call. A blank agent is logged
// and dropped, while a non-text one, such as the number 7, leaves through the exception of
// `text_field`.
void row_agent_text(const PostFn& post, const Record& data, const char* name,
                    const char* request_name, void (PipelineControls::*request)(std::string_view)) {
  const std::string agent = core::strip(text_field(data, "agent"));
  if (agent.empty()) {
    core::log(fmt::format("Command received: {} rejected — no agent", name), "WARN");
    return;
  }
  // The agent is captured by value because the row may have returned before the loop runs the
  // call.
  post(fmt::format("{} {}", request_name, agent),
       [agent, request] { (_controls.*request)(agent); });
  post_resume(post);
  core::log(fmt::format("Command received: {} agent={}", name, core::shown_form(agent)));
}

void row_skip_agent(const PostFn& post, const Record& data) {
  static constexpr std::array<std::string_view, 5> kAgents = {"chatgpt", "gemini", "claude",
                                                              "notebooklm", "youtube"};
  const std::string key = agent_key(text_field(data, "agent"));
  // `request_skip_agent` takes any key that is not empty, so this list is what keeps unknown names
  // from becoming skip markers through this command.
  if (std::find(kAgents.begin(), kAgents.end(), key) == kAgents.end()) {
    core::log(fmt::format("Command received: SKIP_AGENT rejected — unknown agent '{}'",
                          core::shown_form(key)),
              "WARN");
    return;
  }
  post("request_skip_agent " + key, [key] { _controls.request_skip_agent(key); });
  post_resume(post);
  post_card_cleanup(post, key);
  core::log("Command received: SKIP_AGENT agent=" + key);
}

void row_skip_phase(const PostFn& post, const Record& data) {
  const auto n = phase_number(field(data, "phase"));
  if (!n) {
    core::log("Command received: SKIP_PHASE rejected — no phase number", "WARN");
    return;
  }
  const int phase = *n;
  post(fmt::format("request_skip_phase {}", phase),
       [phase] { _controls.request_skip_phase(Record(phase)); });
  // Phase 3 yields three posts in this order: skip 3, skip 4, end the card's pause. Any other
  // phase skips just itself.
  if (phase == 3) {
    post("request_skip_phase 4", [] { _controls.request_skip_phase(Record(4)); });
    core::log(
        "Command received: SKIP_PHASE phase=3 → cascading skip to P4 (no YouTube without podcast)");
  } else {
    core::log(fmt::format("Command received: SKIP_PHASE phase={}", phase));
  }
  post_resume(post);
}

void row_retry_phase(const PostFn& post, const Record& data) {
  const auto n = phase_number(field(data, "phase"));
  if (!n) {
    core::log("Command received: RETRY_PHASE rejected — no phase number", "WARN");
    return;
  }
  const int phase = *n;
  // No status is written here: `consume_retry_phase` writes "running" once a wait takes the
  // request. An agent's retry differs, as its row writes the status at once.
  post(fmt::format("request_retry_phase {}", phase),
       [phase] { _controls.request_retry_phase(Record(phase)); });
  post_resume(post);
  core::log(fmt::format("Command received: RETRY_PHASE phase={}", phase));
}

void row_retry_agent(const PostFn& post, const Record& data) {
  const std::string agent = core::strip(text_field(data, "agent"));
  std::string mode = core::to_lower_ascii(core::strip(text_field(data, "mode")));
  if (mode.empty()) mode = "hard";
  const std::string key = agent_key(agent);
  // A skip marker still pending means the agent failed its set-up: a soft retry of it is
  // promoted to a hard one.
  const bool pre_failed = _controls.skipped_agents.contains(key);
  // A missing agent is only logged, whereas an unknown one is refused by an exception further
  // down. Both checks come before the status write and the first post, so neither leaves a trace
  // in the run.
  if (agent.empty()) {
    core::log("Command received: RETRY_AGENT rejected — no agent", "WARN");
    return;
  }
  // Only the deep-research agents are retried; a marker for any other key would never be
  // taken and would cut every dwell of the poll short.
  static constexpr std::array<std::string_view, 3> kRetried = {"chatgpt", "gemini", "claude"};
  if (std::find(kRetried.begin(), kRetried.end(), key) == kRetried.end())
    refuse_command("unknown agent " + core::quoted_form(key));
  // Any mode other than "hard" counts as soft, unless a skip marker is pending. An absent mode
  // became "hard" above; "soft" stays soft for an agent without a marker and turns hard for one
  // with it.
  const bool hard = mode == "hard" || pre_failed;
  cloud::_write_agent_terminal_status(agent, "running");
  if (hard) {
    post("request_retry_agent_hard " + agent,
         [agent] { _controls.request_retry_agent_hard(agent); });
  } else {
    post("request_retry_agent " + agent, [agent] { _controls.request_retry_agent(agent); });
  }
  post_resume(post);
  post("pipeline_resumed " + key, [key] {
    // The phase is read when the loop runs the call, not when the command arrived. A negative
    // phase is reported as 2, while 0 and above pass unchanged.
    const int p = _runtime.phase.load();
    try {
      cloud::emit_event("pipeline_resumed", Record(p >= 0 ? p : 2), key,
                        Record{{"reason", "agent_retry"}});
    } catch (...) {
    }
  });
  post_card_cleanup(post, key);
  if (!hard) {
    core::log("Command received: RETRY_AGENT agent=" + core::shown_form(agent) + " mode=soft");
  } else if (pre_failed) {
    // The skip marker has to go along with the promotion: once the hard retry was consumed, the
    // next `poll_agent_decision` would still find the key in `skipped_agents` and answer "skip".
    // This runs directly on the calling thread, under the lock that `consume_skip_marker` takes.
    try {
      _controls.consume_skip_marker(key);
    } catch (...) {
    }
    core::log("Command received: RETRY_AGENT agent=" + core::shown_form(agent) +
              " mode=hard (auto-promoted — agent had pre-pending setup failure)");
  } else {
    core::log("Command received: RETRY_AGENT agent=" + core::shown_form(agent) + " mode=hard");
  }
}

void row_agent_decision(const PostFn& post, const Record& data,
                        const std::function<void()>& mark_processed) {
  const std::string decision = core::to_lower_ascii(text_field(data, "decision"));
  const std::string agent = text_field(data, "agent");
  // These are the same four words `set_agent_decision` accepts. It drops others silently, so the
  // test is repeated here to leave a warning in the log.
  if (decision != "retry" && decision != "skip" && decision != "stop" &&
      decision != "continue_chat") {
    core::log("Command received: AGENT_DECISION agent=" + core::shown_form(agent) +
                  " INVALID decision=" + core::shown_form(decision),
              "WARN");
    return;
  }
  post("set_agent_decision " + decision + " " + agent,
       [decision, agent] { _controls.set_agent_decision(decision, agent); });
  if (decision == "stop") {
    try {
      // The command is marked processed before the stop schedules the worker's exit, and a failure
      // to mark it does not hold the stop back.
      if (mark_processed) mark_processed();
    } catch (...) {
    }
    request_user_stop(post, "agent-decision-stop");
  }
  // A stop decision reaches this line too. Its `request_stop` was posted earlier, so a wait woken
  // by this resume finds the stop already set.
  post_resume(post);
  core::log("Command received: AGENT_DECISION agent=" + core::shown_form(agent) +
            " decision=" + decision);
}

// The run's folder takes its name from the last part of the tracks path: tracks at
// `/a/tracks/run7` with queues at `/a/queues` give `/a/queues/run7`. Without a tracks folder there
// is no run folder.
std::optional<std::filesystem::path> run_folder() {
  auto tracks = core::_tracks_dir();
  if (!tracks) return std::nullopt;
  return core::_queues_dir() / tracks->filename();
}

}  // namespace

void refuse_command(const std::string& reason) { throw CommandRefused(reason); }

PostFn loop_poster() {
  // The name of the call is dropped here; it matters only to a poster that records it.
  return [](std::string, std::function<void()> fn) { core::post_to_loop(std::move(fn)); };
}

void set_server_exit_hook(ServerExitHook hook) {
  std::lock_guard lk(exit_hook_mu);
  exit_hook = std::move(hook);
}

ServerExitHook server_exit_hook() {
  std::lock_guard lk(exit_hook_mu);
  return exit_hook;
}

void _schedule_server_exit(const std::string& source, const ServerExitOptions& options) {
  // Works on a copy of the hook, outside the lock. Calling an empty `std::function` throws
  // `std::bad_function_call`, so a hook must be installed before any stop can be requested.
  server_exit_hook()(source, options);
}

void request_user_stop(const PostFn& post, const std::string& source) {
  post("request_stop", [] {
    // Set before the stop event, so that code woken by the event already sees that the user asked
    // for it.
    _controls.user_stop = true;
    _controls.request_stop();
  });
  // Both values are read on the calling thread at the time of the request. Without a browser the
  // other branch runs, and `post_close` then posts nothing.
  if (_active_browser_ref.load() && _runtime.phase.load() == 2)
    core::log("[stop] phase 2 collects the agents' partial text before the browser closes");
  else
    post_close(post, "stop");
  touch_run_sentinel(kStopSentinel);
  _schedule_server_exit(source, {.after_run = true});
}

void request_user_discard(const PostFn& post, const std::string& source) {
  post("request_stop", [] {
    _controls.user_stop = true;
    // Both flags precede `request_stop`, so that whoever reacts to the stop can already tell a
    // discard from a plain stop.
    _controls.discarded = true;
    _controls.request_stop();
  });
  post_close(post, "discard");
  touch_run_sentinel(kStopSentinel);
  _schedule_server_exit(source, {.after_run = true});
}

void touch_run_sentinel(std::string_view name) {
  try {
    if (auto dir = run_folder()) write_sentinel(*dir, name);
  } catch (...) {
  }
}

void remove_run_sentinel(std::string_view name) {
  try {
    if (auto dir = run_folder()) remove_sentinel(*dir, name);
  } catch (...) {
  }
}

// True means that a row took the action, not that it changed anything: "skip_agent" with an
// unknown agent logs a warning and still gives true.
bool run_agent_phase_command(const std::string& action, const Record& data, const PostFn& post,
                             const std::function<void()>& mark_processed) {
  if (action == "skip_agent") {
    row_skip_agent(post, data);
  } else if (action == "skip_phase") {
    row_skip_phase(post, data);
  } else if (action == "continue_anyway") {
    post("set_continue_anyway", [] { _controls.set_continue_anyway(); });
    post_resume(post);
    core::log("Command received: CONTINUE_ANYWAY — resuming past warning");
  } else if (action == "continue_free") {
    const std::string agent = core::strip(text_field(data, "agent"));
    // No `post_resume` follows, since this acknowledgement must not end a pause raised for
    // something else. The call is posted even without an agent, as `request_agent_marker` ignores
    // an empty key.
    post("request_pro_continue_free " + agent,
         [agent] { _controls.request_pro_continue_free(agent); });
    core::log("Command received: CONTINUE_FREE agent=" +
              (agent.empty() ? std::string("?") : core::shown_form(agent)) +
              " (agent-scoped pro ack, no pause)");
  } else if (action == "retry_phase") {
    row_retry_phase(post, data);
  } else if (action == "retry_agent") {
    row_retry_agent(post, data);
  } else if (action == "continue_partial_agent") {
    row_agent_text(post, data, "CONTINUE_PARTIAL_AGENT", "request_continue_partial",
                   &PipelineControls::request_continue_partial);
  } else if (action == "poke_agent") {
    row_agent_text(post, data, "POKE_AGENT", "request_poke_agent",
                   &PipelineControls::request_poke_agent);
  } else if (action == "wait_longer_agent") {
    row_agent_text(post, data, "WAIT_LONGER_AGENT", "request_wait_longer_agent",
                   &PipelineControls::request_wait_longer_agent);
  } else if (action == "agent_decision") {
    row_agent_decision(post, data, mark_processed);
  } else {
    return false;
  }
  return true;
}

}  // namespace zv::control
