/*
 * Runs a store write and, when the store's rules deny it, refreshes the client's token and runs
 * the write once more. The time of the last heal, the count of failed heals and a latch are shared
 * by all callers in the process, so one caller's heal holds back the others for the cool-down. The
 * denial test walks nested errors, and the outcome of the retry either clears the count or moves
 * it towards the latch. A separate helper stamps payloads with the device id that the rules
 * compare with the token.
 */
#include "cloud/heal.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include "cloud/connection.hpp"
#include "firebase/status.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/state.hpp"

namespace zv::cloud {

using core::log;

namespace {

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Guarded by core::_grpc_heal_lock; the count and the latch are also read without it on the
// success path, hence atomics.
double _grpc_heal_last_ts = 0.0;
std::atomic<int> _grpc_heal_consec_fail{0};
std::atomic<bool> _grpc_heal_structural{false};

// The typed code is tested first; the text search catches denials that were rewrapped as another
// exception type.
bool is_denial(const std::exception& e) {
  if (const auto* fe = dynamic_cast<const firebase::FirestoreError*>(&e);
      fe && fe->code() == firebase::StatusCode::PERMISSION_DENIED) {
    return true;
  }
  std::string_view text = e.what();
  return text.find("Missing or insufficient permissions") != std::string_view::npos ||
         text.find("PERMISSION_DENIED") != std::string_view::npos;
}

std::string likely_cause(const std::optional<Record>& claim,
                         const std::optional<std::string>& configured) {
  // Absent, null and empty claims count alike, and are tested before the mismatch, which an absent
  // claim would otherwise match.
  bool no_claim = !claim || claim->is_null() ||
                  (claim->is_string() && claim->get_ref<const std::string&>().empty());
  if (no_claim)
    return "token MISSING deviceId claim — read-side deviceMemberOf (a refresh CLEARS this)";
  if (configured && !configured->empty() &&
      !(claim->is_string() && claim->get<std::string>() == *configured)) {
    return "token/config deviceId MISMATCH (" + detail::literal(claim) +
           " != " + detail::literal(Record(*configured)) +
           ") — write-side payload clause; force-refresh CANNOT fix, re-pair";
  }
  return "token+config deviceId AGREE — the write-side payload clause is satisfied, so the denial is upstream of it; "
         "the retry below decides between a stale credential and a doc/ownership mismatch";
}

std::string exception_type_name(std::exception_ptr p) {
  // An exception_ptr can only be inspected by throwing it again.
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return detail::error_type_name(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

namespace detail {

// The outbox reads this clock too, so its own spacing of heals follows the same time.
double (*heal_clock)() = &wall_clock;

HealState heal_state() {
  std::lock_guard lock(core::_grpc_heal_lock);
  return {_grpc_heal_last_ts, _grpc_heal_consec_fail.load(), _grpc_heal_structural.load()};
}

void set_heal_state(const HealState& state) {
  std::lock_guard lock(core::_grpc_heal_lock);
  _grpc_heal_last_ts = state.last_ts;
  _grpc_heal_consec_fail = state.consec_fail;
  _grpc_heal_structural = state.structural;
}

// `op` and the refresh run without the lock, so a slow request does not hold up other writers.
// Since `op` may run twice, it has to bear being repeated.
void write_with_heal(const std::function<void()>& op, std::string_view what, bool count) {
  // 1. The write itself.
  std::exception_ptr denial;
  try {
    op();
    // The lock is taken only when there is something to clear, which keeps ordinary writes cheap.
    // A first try that succeeds is what lifts the latch.
    if (_grpc_heal_consec_fail.load() != 0 || _grpc_heal_structural.load()) {
      std::lock_guard lock(core::_grpc_heal_lock);
      _grpc_heal_consec_fail = 0;
      _grpc_heal_structural = false;
    }
    return;
  } catch (...) {
    // Keeps the exception alive past the handler, so it can be rethrown as it was.
    denial = std::current_exception();
  }
  // 2. Anything but a denial goes back unchanged.
  if (!_is_synth_permission_denied(denial)) std::rethrow_exception(denial);
  // 3. At most one heal per cool-down, none while latched.
  {
    std::lock_guard lock(core::_grpc_heal_lock);
    double now = heal_clock();
    // With the last heal at 1000 s, a denial at 1020 is rethrown and one at 1030 heals. The
    // initial 0 lies far in the past, so the first denial is not held back.
    if (_grpc_heal_structural.load() || now - _grpc_heal_last_ts < _GRPC_HEAL_COOLDOWN_S) {
      std::rethrow_exception(denial);
    }
    // Stamped before the refresh and under the same lock as the test, so of two threads denied
    // together only one heals.
    _grpc_heal_last_ts = now;
  }
  // 4. Diagnose and refresh, without the lock.
  Record claims = _grpc_token_claims();
  std::optional<std::string> configured = core::_config_device_id_uncached();
  // Read from the token as it was before the refresh, since the cause must describe the credential
  // that was denied.
  std::optional<Record> claim_before = claim(claims, "deviceId");
  std::optional<Record> claim_after;
  auto db = _firebase_db.load();
  // Without a client or credentials the refresh is skipped, and after a failed refresh the error
  // is only logged; the retry runs in both cases.
  if (auto creds = db ? db->_credentials() : nullptr) {
    try {
      creds->refresh();
      claim_after = claim(_decode_jwt_claims(creds->token()), "deviceId");
    } catch (const std::exception& e) {
      claim_after.reset();
      log(fmt::format("[grpc-heal] {}: force-refresh failed: {}", what, e.what()), "WARN");
    }
  }
  std::string cause = likely_cause(claim_before, configured);
  std::optional<Record> configured_value;
  if (configured) configured_value = Record(*configured);
  log(fmt::format(
          "[grpc-heal] {}: synth-user 403 — re-minting token + retrying once (self-heal). token.deviceId={} "
          "ownerUid={} | config deviceId={} | likely cause: {} | after force-refresh deviceId={}.",
          what, literal(claim_before), literal(claim(claims, "ownerUid")),
          literal(configured_value), cause, literal(claim_after)),
      "INFO");
  // 5. One retry, at once.
  std::exception_ptr retry_error;
  try {
    op();
  } catch (...) {
    retry_error = std::current_exception();
  }
  if (!retry_error) {
    {
      std::lock_guard lock(core::_grpc_heal_lock);
      _grpc_heal_consec_fail = 0;
    }
    log(fmt::format(
            "[grpc-heal] {}: cleared by the re-minted token — the cached credential was stale. The device doc "
            "and the deviceId claim were both fine.",
            what),
        "INFO");
    return;
  }
  // 6. The heal failed, whatever the retry's error.
  bool latched = false;
  if (count) {
    std::lock_guard lock(core::_grpc_heal_lock);
    // With a limit of 3, heals failing at 1000, 1030 and 1060 s set the latch on the third.
    const int failed = ++_grpc_heal_consec_fail;
    if (failed >= _GRPC_HEAL_STRUCTURAL_AFTER && !_grpc_heal_structural.load()) {
      _grpc_heal_structural = true;
      latched = true;
      log(fmt::format(
              "[grpc-heal] STRUCTURAL: {} consecutive heals failed to clear the synth-user 403 ({}). A "
              "force-refresh cannot fix this — re-pair required. Suppressing further force-refreshes until a "
              "write succeeds.",
              failed, cause),
          "ERROR");
    }
  }
  // The heal that sets the latch has already logged its ERROR line, so this one is left out.
  if (!latched) {
    log(fmt::format(
            "[grpc-heal] {}: the re-minted token did NOT clear the denial ({}) — so a stale credential was not "
            "the cause. Remaining: {}. This write degraded.",
            what, exception_type_name(retry_error), cause),
        "WARN");
  }
  // The caller gets the retry's error, which may differ from the first denial.
  std::rethrow_exception(retry_error);
}

}  // namespace detail

bool _is_synth_permission_denied(std::exception_ptr exc) {
  std::vector<std::exception_ptr> stack{std::move(exc)};
  // Addresses already visited, so an error reached twice is not walked again.
  std::set<const void*> seen;
  while (!stack.empty()) {
    std::exception_ptr p = std::move(stack.back());
    stack.pop_back();
    if (!p) continue;
    try {
      std::rethrow_exception(p);
    } catch (const std::exception& e) {
      if (!seen.insert(&e).second) continue;
      if (is_denial(e)) return true;
      // Errors made by std::throw_with_nested also derive from std::nested_exception; a null
      // nested pointer is skipped at the top of the loop.
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e))
        stack.push_back(nested->nested_ptr());
    } catch (...) {
      // Not a std::exception: nothing to read.
    }
  }
  return false;
}

Record _be_payload(const Record& data) {
  auto id = core::load_device_id();
  if (!id || id->empty()) {
    log("_be_payload: deviceId missing from research_config.json — re-pair required", "WARN");
    // The write is not blocked here: it goes out with whatever `deviceId` the data already had.
    return data;
  }
  Record out = data;
  out["deviceId"] = *id;
  return out;
}

}  // namespace zv::cloud
