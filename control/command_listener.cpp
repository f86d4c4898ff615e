#include "control/command_listener.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/firestore.hpp"
#include "cloud/heal.hpp"
#include "cloud/research_doc.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "control/sentinels.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/log_text.hpp"
#include "core/naming.hpp"
#include "core/text.hpp"

namespace zv::control {

namespace {

std::mutex listener_mu;
std::optional<firebase::ListenerRegistration> _fb_listener;

std::mutex clock_mu;
std::function<std::int64_t()> wall_clock;

std::int64_t now_ms() {
  {
    std::lock_guard lk(clock_mu);
    if (wall_clock) return wall_clock();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One write of the listener: failures are the wrapper's to log, never the row's. Its marks
// carry the device's id (`_be_payload`): the rules of the user's tree admit a device's write
// by it, and the web app's command documents hold none.
template <class F>
void guarded_write(F&& op, std::string_view what) {
  try {
    cloud::_grpc_write_with_heal(op, what);
  } catch (...) {
  }
}

// A positive numeric stamp as whole milliseconds; one past the 64-bit range is clamped
// before the conversion.
std::int64_t stamp_ms(const Record& ts) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (ts.is_number_float()) {
    const double whole = std::trunc(ts.get<double>());
    return whole >= 0x1p63 ? kMax : static_cast<std::int64_t>(whole);
  }
  if (ts.is_number_unsigned() && ts.get<std::uint64_t>() > static_cast<std::uint64_t>(kMax))
    return kMax;
  return ts.get<std::int64_t>();
}

std::string text_of(const Record& data, const char* name, std::string fallback = {}) {
  auto it = data.find(name);
  if (it == data.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

Record map_of(const Record& data, const char* name) {
  auto it = data.find(name);
  if (it == data.end() || !it->is_object()) return Record::object();
  return *it;
}

void emit_quietly(std::string_view type, std::optional<Record> phase, Record data) {
  try {
    cloud::emit_event(type, std::move(phase), {}, std::move(data));
  } catch (...) {
  }
}

// `refusal`, when the command was not taken, says why (an acknowledgement with `handled` false).
void acknowledge(const std::string& action, const Record& data, bool handled,
                 const std::string& refusal = std::string()) {
  std::string command_id = text_of(data, "command_id");
  if (command_id.empty()) command_id = text_of(data, "commandId");
  if (command_id.empty() || action.empty() || action == "ping") return;
  if (action == "agent_decision") {
    const std::string decision = core::to_lower_ascii(text_of(data, "decision"));
    if (decision != "retry" && decision != "skip" && decision != "stop" &&
        decision != "continue_chat")
      return;
  }
  Record decision_id = nullptr;
  if (!text_of(data, "decisionId").empty()) {
    decision_id = text_of(data, "decisionId");
  } else if (auto it = data.find("decision_id"); it != data.end()) {
    decision_id = *it;
  }
  Record ack = {{"command_id", command_id}, {"decision_id", decision_id}, {"ack_action", action}};
  if (!handled) ack["handled"] = false;
  if (!refusal.empty()) ack["reason"] = refusal;
  emit_quietly("command_ack", std::nullopt, std::move(ack));
}

void post_config(const PostFn& post, const Record& config) {
  post("update_config", [config] { _controls.update_config(config); });
  // The run reads config.json on the loop, so the merge goes there too, in order.
  post("_write_config_to_disk", [config] { cloud::_write_config_to_disk(config); });
}

const char* const kRunActions[] = {
    "ping",          "stop",        "pause",  "resume",           "add_context",
    "dismiss_alert", "discard_run", "config", "skip_init_verify", "retry_init_verify"};
const char* const kAgentActions[] = {
    "skip_agent",        "skip_phase",    "continue_anyway",        "continue_free",
    "retry_phase",       "retry_agent",   "continue_partial_agent", "poke_agent",
    "wait_longer_agent", "agent_decision"};

bool has_row(const std::string& action) {
  for (const char* a : kRunActions)
    if (action == a) return true;
  for (const char* a : kAgentActions)
    if (action == a) return true;
  return false;
}

// The run-level rows; false when `action` is none of them.
bool run_level_row(const std::string& action, const Record& data,
                   const firebase::DocumentReference& ref, const PostFn& post) {
  if (action == "stop") {
    guarded_write([&] { ref.update(cloud::_be_payload(Record{{"processed", true}})); }, "cmd stop mark");
    request_user_stop(post, "firestore-command");
    core::log("Command received: STOP — server will exit after cleanup");
  } else if (action == "pause") {
    post("request_user_pause", [] { _controls.request_user_pause(); });
    touch_run_sentinel(kPauseSentinel);
    core::log("Command received: PAUSE");
  } else if (action == "resume") {
    const Record config = map_of(data, "config");
    if (!config.empty()) {
      post_config(post, config);
      core::log("Command received: RESUME (with config update)");
    } else {
      core::log("Command received: RESUME");
    }
    // A Resume ends a pause only: a stop or a cancel before it stands, and so does its `.stop`.
    post("request_resume", [] { _controls.request_resume(); });
    remove_run_sentinel(kPauseSentinel);
  } else if (action == "add_context") {
    // Its acknowledgement goes out here, once the row has decided whether the text is taken.
    const std::string text = text_of(data, "text");
    const int phase = _runtime.phase.load();
    if (phase >= 2) {
      acknowledge(action, data, false, "input disabled from Phase 2 onward");
      core::log(fmt::format("Command received: ADD_CONTEXT IGNORED (phase={} — input disabled "
                            "from Phase 2 onward)",
                            phase),
                "WARN");
      return true;
    }
    acknowledge(action, data, true);
    if (!text.empty()) {
      post("add_context", [text] { _controls.add_context(text); });
      core::log(fmt::format("Command received: ADD_CONTEXT ({} chars)", core::char_count(text)));
    }
  } else if (action == "dismiss_alert") {
    core::log("Command received: DISMISS_ALERT id=" +
              core::shown_form(text_of(data, "alert_id", "?")));
  } else if (action == "discard_run") {
    core::log("Command received: DISCARD_RUN id=" + core::shown_form(text_of(data, "alert_id", "?")) +
              " — terminating; results saved so far are kept");
    emit_quietly("pipeline_complete", Record(_runtime.phase.load()),
                 Record{{"status", "terminated_by_user_discard"},
                        {"reason", "user_discard_after_watchdog_t3"}});
    request_user_discard(post, "firestore-command-discard");
  } else if (action == "config") {
    const Record config = map_of(data, "config");
    if (!config.empty()) {
      post_config(post, config);
      emit_quietly("config_updated", std::nullopt, Record{{"config", config}});
      core::log("Command received: CONFIG update (written to disk + ack emitted)");
    }
  } else if (action == "skip_init_verify") {
    post("request_skip_init_verify", [] { _controls.request_skip_init_verify(); });
    post("end_card_pause", [] { _controls.end_card_pause(); });
    core::log("Command received: SKIP_INIT_VERIFY — Phase 0 will proceed without full verify");
  } else if (action == "retry_init_verify") {
    post("request_retry_init_verify", [] { _controls.request_retry_init_verify(); });
    post("end_card_pause", [] { _controls.end_card_pause(); });
    core::log("Command received: RETRY_INIT_VERIFY — re-running Phase 0 with a fresh tile");
  } else {
    return false;
  }
  return true;
}

void dispatch(const std::string& action, const Record& data,
              const firebase::DocumentReference& ref, const PostFn& post) {
  if (run_level_row(action, data, ref, post)) return;
  auto mark = [&] {
    guarded_write(
        [&] {
          ref.update(cloud::_be_payload(Record{{"processed", true}}));
        },
        "cmd agent-decision-stop mark");
  };
  if (!run_agent_phase_command(action, data, post, mark) && !action.empty()) {
    // A button this device has no handler for (the crash card's among them): say so
    // rather than let the acknowledgement pass for the action having run.
    core::log("Command received: " + core::shown_form(action) + " — no handler on the device");
  }
}

struct ListenerCtx {
  PostFn post;
  std::optional<std::int64_t> request_ms;  // when the request that started the run was made
  // Touched on the listener's thread, and by a reopening while no stream runs.
  bool first_snapshot = true;
};

// Whether a command ends the research: the Stop, a card's Stop and the Discard.
bool ends_research(const std::string& action, const Record& data) {
  if (action == "stop" || action == "discard_run") return true;
  return action == "agent_decision" && core::to_lower_ascii(text_of(data, "decision")) == "stop";
}

// Whether a command the first snapshot brings, made at `stamp`, is left over from before this
// run: one made before the request that started the run is; a command that ends the research
// made after it never is (the user pressed it while the device was down, and this run
// continues the research it ends); any other command is when older than the stale age.
bool stale_at_start(const ListenerCtx& ctx, const Record& data, std::int64_t stamp) {
  if (ctx.request_ms && stamp < *ctx.request_ms) return true;
  if (ctx.request_ms && ends_research(text_of(data, "action"), data)) return false;
  return now_ms() - stamp > STALE_COMMAND_AGE_MS;
}

void on_snapshot(ListenerCtx& ctx, const firebase::WatchSnapshot& snap) {
  const bool first = ctx.first_snapshot;
  ctx.first_snapshot = false;
  for (const auto& change : snap.changes) {
    if (change.type != firebase::DocumentChange::ADDED) continue;
    const Record data = change.document.exists() && change.document.data().is_object()
                            ? change.document.data()
                            : Record::object();
    const auto& ref = change.document.reference();
    if (auto it = data.find("processed"); it != data.end() && it->is_boolean() && it->get<bool>())
      continue;
    if (first) {
      auto ts = data.find("timestamp");
      if (ts != data.end() && ts->is_number() &&
          (ts->is_number_float() ? std::isfinite(ts->get<double>()) && ts->get<double>() > 0
                                 : ts->get<double>() > 0)) {
        const std::int64_t stamp = stamp_ms(*ts);
        if (stale_at_start(ctx, data, stamp)) {
          guarded_write(
              [&] {
                ref.update(cloud::_be_payload(Record{{"processed", true}, {"staleSkipped", true}}));
              },
              "cmd stale-skip mark");
          continue;
        }
      }
    }
    const std::string action = text_of(data, "action");
    const bool handled = action.empty() || has_row(action);
    // A context command is acknowledged by its row, which knows whether the text was taken.
    if (action != "add_context") acknowledge(action, data, handled);
    if (action == "ping") {
      guarded_write(
          [&] {
            ref.update(cloud::_be_payload(Record{{"processed", true}, {"pongedAt", now_ms()}}));
          },
          "cmd ping pong");
      continue;
    }
    // A command refused, or a row that fails, ends that command only: the rest of the batch
    // (a stop among them) still runs.
    try {
      dispatch(action, data, ref, ctx.post);
    } catch (const std::exception& e) {
      core::log(fmt::format("Command refused: {} id={} — {}", core::shown_form(action),
                            core::shown_form(change.document.id()), e.what()),
                "WARN");
    }
    guarded_write([&] { ref.delete_(); }, "cmd tail delete");
  }
}

}  // namespace

void set_command_wall_clock(std::function<std::int64_t()> clock) {
  std::lock_guard lk(clock_mu);
  wall_clock = std::move(clock);
}

void _start_command_listener(const std::string& uid, const std::string& research_id, PostFn post,
                             std::optional<std::int64_t> request_ms) {
  // A run whose teardown was missed must not keep posting into this run.
  _stop_command_listener();
  auto db = cloud::_firebase_db.load();
  if (!db) throw std::runtime_error("Firestore client not connected");
  const auto commands = db->collection("users/" + uid + "/researches/" + research_id + "/commands");
  try {
    commands.where("processed", "==", true).stream([&](const firebase::DocumentSnapshot& doc) {
      guarded_write([&] { doc.reference().delete_(); }, "cmd-sweep delete");
      return true;
    });
  } catch (const std::exception& e) {
    core::log(std::string("[commands] startup sweep failed: ") + e.what(), "DEBUG");
  }
  auto ctx = std::make_shared<ListenerCtx>();
  ctx->post = std::move(post);
  ctx->request_ms = request_ms;
  // It lives as long as the run: a stream the store ends for good is opened again, and its
  // reopening is not a start (no start-up stale rule: a command made during the gap is obeyed).
  auto reopening = std::make_shared<firebase::Reopening>("[commands] the run's command listener",
                                                         core::loop().get_executor(),
                                                         [ctx] { ctx->first_snapshot = false; });
  auto reg = commands.on_snapshot(
      [ctx, reopening](const firebase::WatchSnapshot& snap) {
        reopening->heard();
        on_snapshot(*ctx, snap);
      },
      reopening->on_error());
  reopening->attach(reg);
  std::lock_guard lk(listener_mu);
  _fb_listener = std::move(reg);
}

void _stop_command_listener() {
  std::optional<firebase::ListenerRegistration> held;
  {
    std::lock_guard lk(listener_mu);
    held.swap(_fb_listener);
  }
  if (held) held->unsubscribe();
}

bool command_listener_active() {
  std::lock_guard lk(listener_mu);
  return _fb_listener.has_value();
}

}  // namespace zv::control
