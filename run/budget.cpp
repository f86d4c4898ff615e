/*
 * Runs a phase as a task and watches it from a ticker loop that measures its active time. After
 * each tick the loop looks at the shared controls in a fixed order: stop, finished task, the
 * user's retry or skip, pause, and only then the budget. The loop ends with the task's own outcome
 * or by throwing an exception that names why the phase was cut short. The hard-limit card is a
 * separate coroutine that the loop does not call: it shows the choice, asks for a pause and waits
 * for the user's answer.
 */
#include "run/budget.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/failure_cards.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/record.hpp"

namespace zv::run {

namespace {

constexpr auto TICK = BUDGET_TICK;
constexpr double TICK_SEC = static_cast<double>(BUDGET_TICK.count());

std::string whole(double v) { return std::to_string(static_cast<long long>(std::llround(v))); }

// The failure's type name as the program spells it ("std::runtime_error").
std::string type_name_of(const std::exception_ptr& e) {
  // Rethrowing is the standard way to look inside an `exception_ptr`. The `type_info` object lives
  // as long as the program, so the pointer stays valid after the handler ends.
  const std::type_info* info = nullptr;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    info = &typeid(ex);
  } catch (...) {
    return "unknown";
  }
  int status = 0;
  // The demangled name is allocated with malloc and must be released with `free`, which accepts
  // null. If demangling fails, the raw name is used.
  char* name = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : info->name();
  std::free(name);
  return out;
}

std::string error_text(const std::exception& e) { return e.what(); }

}  // namespace

// The base class is initialised before the member, so `d` is still whole when the message is built
// and is moved from only afterwards.
_PhaseSoftDecision::_PhaseSoftDecision(std::string d)
    : std::runtime_error("phase soft decision: " + d), decision(std::move(d)) {}

// The error code marks this as a cancelled operation, while `what()` returns the stored text
// instead of the one `std::system_error` composes.
PhaseStopped::PhaseStopped(int phase)
    : std::system_error(asio::error::operation_aborted),
      text_("phase " + std::to_string(phase) + " stopped by user"),
      phase_(phase) {}

void _emit_phase_soft_warn(int phase, int /*max_min*/, const std::string& alert_id) {
  try {
    control::DecisionArgs args;
    args.phase = phase;
    args.alert_id = alert_id;
    args.title = "This step is taking a while";
    args.details =
        "This step is still running — it may just be a long one. No action needed; it will continue on its own.";
    // An empty list means a card without buttons; the user can only dismiss it.
    args.actions = Record::array();
    args.recoverability = "recoverable";
    args.event_name = "pipeline_warning";
    args.dismissible = true;
    args.extra = Record{{"alertType", "warn"}, {"message", "This step is taking a while"}};
    control::emit_decision(std::move(args));
  } catch (const std::exception& e) {
    core::log("_emit_phase_soft_warn fallback (" + error_text(e) + ")", "WARN");
  }
}

asio::awaitable<std::string> _phase_timeout_decision(int phase, int max_min, std::optional<std::string> agent) {
  const std::string p = std::to_string(phase);
  core::log("Phase " + p + ": active-time ceiling " + std::to_string(max_min) +
                "min hit — surfacing to user as recoverable error",
            "WARN");
  // Each button carries the command it stands for, with the phase number, so that an answer can be
  // matched to this phase.
  const Record buttons = Record::array(
      {Record{{"id", "retry"}, {"label", "Retry from checkpoint"}, {"style", "primary"},
              {"command", Record{{"action", "retry_phase"}, {"phase", phase}}}},
       Record{{"id", "skip"}, {"label", "Skip phase"}, {"style", "default"},
              {"command", Record{{"action", "skip_phase"}, {"phase", phase}}}}});
  const std::string title = "This step seems stuck";
  const std::string details =
      "This step has run a long time without finishing. Restart it, or skip it and keep going.";
  const std::string alert_id = "phase" + p + "_timeout";
  try {
    control::FailPhaseArgs args;
    args.error = title;
    args.reason = details;
    args.agent = agent;
    args.actions = buttons;
    args.extra = Record{{"alert_id", alert_id}};
    control::fail_phase(phase, std::move(args));
  } catch (const std::exception& e) {
    core::log("_phase_timeout_decision: fail_phase fallback (" + error_text(e) + ")", "WARN");
    control::FailPhaseArgs args;
    args.title = title;
    args.details = details;
    args.agent = agent;
    args.actions = buttons;
    args.extra = Record{{"alert_id", alert_id}};
    control::fail_phase(phase, std::move(args));
  }
  // The card is up before the pause is requested, and the wait starts last. The paused and resumed
  // events enclose the wait, the second naming the answer, for example "phase_timeout_retry".
  control::_controls.request_pause();
  cloud::emit_event("pipeline_paused", Record(phase), {}, Record{{"reason", "phase_timeout"}});
  std::string decision = co_await control::_controls.await_phase_decision(phase);
  cloud::emit_event("pipeline_resumed", Record(phase), {}, Record{{"reason", "phase_timeout_" + decision}});
  co_return decision;
}

namespace detail {

asio::awaitable<void> run_budgeted(int phase, int max_min, std::function<asio::awaitable<void>()> body,
                                   bool soft_warn_only, bool ends_on_stop) {
  const std::string p = std::to_string(phase);
  auto ex = co_await asio::this_coro::executor;
  // A lambda coroutine reads its captures through the lambda object, so `body` has to stay alive
  // while the task runs.
  core::Task run_task = core::Task::start(ex, body());
  double active_sec = 0.0;
  const double deadline_sec = static_cast<double>(max_min) * 60.0;
  bool soft_warn_emitted = false;
  const auto start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            core::wait_clock().now().time_since_epoch())
                            .count();
  // The start time in the id gives a later run of the same phase a warning card of its own.
  const std::string soft_alert_id = "phase" + p + "_soft_timeout_" + std::to_string(start_ms);
  auto& controls = control::_controls;

  while (!run_task.done()) {
    try {
      co_await core::wait_clock().sleep(TICK);
    } catch (...) {
      // Cancelling this coroutine surfaces as an exception from the sleep. It is passed on to the
      // task, which would otherwise run on without a budget.
      run_task.cancel();
      throw;
    }
    if (controls.is_stop()) {
      // A phase that ends itself on a stop (phase 2's poll keeps each agent's partial text)
      // is given the time to; one that does not, or takes longer, is cancelled.
      if (ends_on_stop && co_await run_task.finished_within(STOP_GRACE)) break;
      run_task.cancel();
      // Waiting for the cancelled task to end, here and at the other cancellations below, keeps
      // its last steps from overlapping with what the caller does next, such as a retry.
      co_await run_task.wait();
      throw PhaseStopped(phase);
    }
    // A phase that finished in the tick is taken as it ended, before any retry or skip.
    if (run_task.done()) break;
    // The soft warning has no buttons: a retry or skip of the phase is the user's own, unless a
    // card of the phase waits for its answer, which then is that card's.
    if (soft_warn_only && soft_warn_emitted && !controls._awaiting_user) {
      // Each call takes the request off the controls, so it acts once. Retry is asked first, and a
      // skip pending beside it is left unconsumed.
      const char* chosen = controls.consume_retry_phase(Record(phase))  ? "retry"
                           : controls.consume_phase_skip(Record(phase)) ? "skip"
                                                                       : nullptr;
      if (chosen) {
        core::log("Phase " + p + ": user chose " + (std::string(chosen) == "retry" ? "Retry" : "Skip") +
                  " on soft-warn — cancelling run_task");
        run_task.cancel();
        co_await run_task.wait();
        throw _PhaseSoftDecision(chosen);
      }
    }
    // Active time is the phase's own work: neither a pause nor a card of the phase that waits
    // for the user counts, and no warning says "no action needed" while one waits.
    if (controls.is_pause() || controls._awaiting_user) continue;
    // Time is counted in whole ticks by the state at the tick's end: a pause seen then drops the
    // full 5 s. With `max_min` 1 the limit of 60 s is reached at the twelfth counted tick.
    active_sec += TICK_SEC;
    if (active_sec >= deadline_sec && !run_task.done()) {
      if (soft_warn_only) {
        // The total stays above the limit from here on, so the flag is what holds the warning to
        // one card. It also opens the check for a retry or skip above.
        if (!soft_warn_emitted) {
          core::log("Phase " + p + ": active-time " + whole(active_sec) + "s past " + whole(deadline_sec) +
                        "s — soft warn emitted, polling continues",
                    "WARN");
          _emit_phase_soft_warn(phase, max_min, soft_alert_id);
          soft_warn_emitted = true;
        }
        continue;
      }
      core::log("Phase " + p + ": active-time " + whole(active_sec) + "s exceeded " + whole(deadline_sec) +
                    "s — cancelling for user decision",
                "WARN");
      run_task.cancel();
      co_await run_task.wait();
      // The error the cancelled task ended with is only logged; the caller gets the timeout as the
      // reason.
      if (auto err = run_task.error())
        core::log("Phase " + p + ": drained " + type_name_of(err) + " post-cancel", "DEBUG");
      throw core::TimeoutError("phase " + p + " exceeded " + std::to_string(max_min) +
                               "-min active-time budget");
    }
  }
  // Reached when the task ended by itself, also within the grace after a stop. Its own failure is
  // passed on unchanged.
  if (auto err = run_task.error()) std::rethrow_exception(err);
}

}  // namespace detail

}  // namespace zv::run
