// Active-time budgets of the long phases. A phase runs as a task beside a 5 s ticker that
// counts only unpaused time. In soft mode the budget puts up one passive warning and lets the
// phase go on; in hard mode it cancels the phase and ends with `core::TimeoutError`, and the
// stage asks the user through `_phase_timeout_decision`. A stop ends every budget at once,
// but for a phase that ends itself on a stop.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

namespace zv::run {

// The budget's tick (a stop is seen within one) and the time a phase that ends itself on a
// stop (phase 2) is then given before it is cancelled, both on the wait clock. The worker's exit
// after a user's stop derives its wait for the run's end from them.
inline constexpr std::chrono::seconds BUDGET_TICK{5};
inline constexpr std::chrono::seconds STOP_GRACE{120};

// The budgets themselves are settings (`core::PHASE_1_MAX_MIN` and its three siblings): phase
// 1, phase 2 and the audio run soft, the NotebookLM upload hard.

// A retry or skip the user asked for after the soft warning.
class _PhaseSoftDecision : public std::runtime_error {
 public:
  explicit _PhaseSoftDecision(std::string decision);
  std::string decision;
};

// The cancellation by which a user's stop leaves a budgeted phase: `core::is_cancellation`
// holds for it, and its text is "phase N stopped by user". The run takes it as the user's stop
// and writes its stop exit.
class PhaseStopped : public std::system_error {
 public:
  explicit PhaseStopped(int phase);
  const char* what() const noexcept override { return text_.c_str(); }
  int phase() const { return phase_; }

 private:
  std::string text_;
  int phase_;
};

// Puts up the soft warning card; never raises.
void _emit_phase_soft_warn(int phase, int max_min, const std::string& alert_id);

// The hard-ceiling card, the pause and the user's answer: "retry", "skip", "stop" or
// "timeout".
asio::awaitable<std::string> _phase_timeout_decision(int phase, int max_min,
                                                     std::optional<std::string> agent = std::nullopt);

namespace detail {
// Runs `body` under the budget; raises the phase's own failure, `PhaseStopped`, the hard
// ceiling's `core::TimeoutError` or `_PhaseSoftDecision`. `ends_on_stop`: at a stop the phase
// is waited for (up to two minutes) and its own outcome given, not `PhaseStopped`.
asio::awaitable<void> run_budgeted(int phase, int max_min, std::function<asio::awaitable<void>()> body,
                                   bool soft_warn_only, bool ends_on_stop = false);
}  // namespace detail

// Runs a fresh phase coroutine from `coro_factory` under the budget and gives its result.
template <class T>
asio::awaitable<T> _await_phase_with_active_deadline(int phase, int max_min,
                                                    std::function<asio::awaitable<T>()> coro_factory,
                                                    bool soft_warn_only = false, bool ends_on_stop = false) {
  if constexpr (std::is_void_v<T>) {
    co_await detail::run_budgeted(phase, max_min, std::move(coro_factory), soft_warn_only, ends_on_stop);
  } else {
    auto slot = std::make_shared<std::optional<T>>();
    std::function<asio::awaitable<void>()> body = [slot, factory = std::move(coro_factory)]() -> asio::awaitable<void> {
      slot->emplace(co_await factory());
    };
    co_await detail::run_budgeted(phase, max_min, std::move(body), soft_warn_only, ends_on_stop);
    co_return std::move(**slot);
  }
}

}  // namespace zv::run
