// The healing write wrapper: every write of the device in the user's tree runs through
// `_grpc_write_with_heal`. The store's rules accept such a write only when the payload's
// `deviceId` matches the `deviceId` claim of the client's ID token, and the client keeps its
// cached token; a denial therefore gets one forced token refresh and one immediate retry.
// Retries that keep failing mean a structural cause (only a re-pair helps): the wrapper then
// stops forcing refreshes until a write succeeds.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/record.hpp"

namespace zv::cloud {

// Minimum wall-clock time between two heal attempts of the process, in seconds.
inline constexpr double _GRPC_HEAL_COOLDOWN_S = 30.0;
// Failed heals in a row after which the failure counts as structural.
inline constexpr int _GRPC_HEAL_STRUCTURAL_AFTER = 3;

// True when the error, or an error nested in it (std::nested_exception), is a denial by the
// store's rules: a Firestore PERMISSION_DENIED, or a text holding "PERMISSION_DENIED" or
// "Missing or insufficient permissions".
bool _is_synth_permission_denied(std::exception_ptr exc);

// A copy of `data` with `deviceId` set to this device's id (replacing one already there), or
// `data` itself, with a WARN line, when the device has no id.
Record _be_payload(const Record& data);

namespace detail {
// Runs `op` (no arguments, one request to the store) with the heal; `op` is run once, or twice
// when a denial is healed. Rethrows what it cannot heal. A heal that does not `count` (a kept
// write tried again) never adds to the failed heals that latch the heal off for every write.
void write_with_heal(const std::function<void()>& op, std::string_view what, bool count = true);

// The wall clock of the cool-down, in seconds since the epoch (replaceable for tests).
extern double (*heal_clock)();
// The wrapper's state, for tests.
struct HealState {
  double last_ts = 0.0;
  int consec_fail = 0;
  bool structural = false;
};
HealState heal_state();
void set_heal_state(const HealState& state);
}  // namespace detail

// Runs `op` and returns its result; a denial by the store's rules gets one forced refresh of
// the client's credentials and one retry. `what` names the write in log lines.
template <class F>
auto _grpc_write_with_heal(F&& op, std::string_view what) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    detail::write_with_heal([&] { op(); }, what);
  } else {
    std::optional<R> result;
    detail::write_with_heal([&] { result.emplace(op()); }, what);
    return std::move(*result);
  }
}

}  // namespace zv::cloud
