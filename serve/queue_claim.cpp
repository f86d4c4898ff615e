/*
 * Claims a queue document for one worker by optimistic concurrency: read it, check that it is
 * free, then update it on condition that it has not changed since that read. Passing errors
 * restart the whole cycle, and the claim times written so far let a later read recognise a claim
 * whose reply was lost. The release uses the same kind of condition, with the update time a claim
 * returned, to undo only that claim.
 */
#include "serve/queue_claim.hpp"

#include <chrono>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "cloud/connection.hpp"
#include "cloud/device_doc.hpp"
#include "core/console.hpp"
#include "core/epoch_clock.hpp"
#include "core/record_fields.hpp"
#include "firebase/values.hpp"

namespace zv::serve {

namespace detail {
// A replaceable pointer; the default blocks the calling thread for the whole wait.
void (*claim_sleep)(double seconds) = [](double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
};
}  // namespace detail

namespace {

namespace qd = cloud::queue_doc;
using firebase::FirestoreError;
using firebase::StatusCode;

// Codes worth another attempt; any other ends the claim at once.
bool transient(StatusCode c) {
  return c == StatusCode::UNAVAILABLE || c == StatusCode::DEADLINE_EXCEEDED ||
         c == StatusCode::UNAUTHENTICATED || c == StatusCode::INTERNAL;
}

// "<kind>: <text>" of one error.
std::string kind_text(const std::exception& e) {
  std::string text = e.what();
  if (const auto* fe = dynamic_cast<const FirestoreError*>(&e)) text = fe->message();
  return cloud::detail::error_type_name(e) + ": " + text;
}

// The error that was being handled when `e` was raised (std::nested_exception), else `e`.
std::string root_of(const std::exception& e) {
  // Unwraps one level only: an error nested inside the inner one is not followed.
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
    if (nested->nested_ptr()) {
      try {
        std::rethrow_exception(nested->nested_ptr());
      } catch (const std::exception& inner) {
        return kind_text(inner);
      } catch (...) {
        return "unknown: unknown";
      }
    }
  }
  return kind_text(e);
}

// The number `assignedWorker` holds, when it is one.
std::optional<long long> worker_of(const Record& data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(qd::assignedWorker);
  // A boolean is ruled out explicitly, so true cannot pass for worker 1.
  if (it == data.end() || it->is_boolean() || !it->is_number()) return std::nullopt;
  return it->get<long long>();
}

std::optional<std::int64_t> claimed_at_of(const Record& data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(qd::claimedAt);
  if (it == data.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

// Ends in one of three ways: true with the update time and claim time, false when the document is
// gone, taken or processed, or the default result when an error left the question open.
ClaimResult _try_claim_queue_doc(const firebase::DocumentReference& doc_ref, long long worker_id,
                                 const std::string& log_prefix, int max_attempts) {
  const std::string who = log_prefix + " worker " + std::to_string(worker_id);
  // The `claimedAt` values this call has written: an update whose reply was lost may have
  // landed, and the next read then shows one of them.
  std::vector<std::int64_t> written;
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    std::optional<firebase::DocumentSnapshot> snap;
    try {
      snap = doc_ref.get();
    } catch (const FirestoreError& e) {
      if (transient(e.code())) {
        if (attempt < max_attempts) {
          // The wait grows with the attempt: with three attempts, 0.25 s, then 0.5 s, and the
          // third failure returns. Reads and updates share this one count.
          detail::claim_sleep(0.25 * attempt);
          continue;
        }
        core::log(fmt::format("{}: read failed after {} attempts: {}", who, attempt, kind_text(e)),
                  "WARN");
        return {};
      }
      if (e.code() == StatusCode::NOT_FOUND) return {false};
      core::log(fmt::format("{}: read unexpected: {} | root: {}", who, kind_text(e), root_of(e)),
                "WARN");
      return {};
    } catch (const std::exception& e) {
      core::log(fmt::format("{}: read unexpected: {} | root: {}", who, kind_text(e), root_of(e)),
                "WARN");
      return {};
    }
    if (!snap->exists()) return {false};
    const Record& data = snap->data();
    if (core::truthy(data, qd::assignedWorker) || core::truthy(data, qd::processed)) {
      // Our own write of an earlier attempt, landed although its reply was lost.
      auto at = claimed_at_of(data);
      // Say attempt 1 wrote claimedAt 1000 and its reply timed out; attempt 2 reads this worker
      // and 1000, so the claim is ours. The worker number alone would not do, since it could come
      // from a claim made outside this call.
      if (worker_of(data) == worker_id && at &&
          std::find(written.begin(), written.end(), *at) != written.end())
        return {true, snap->update_time(), *at};
      return {false};
    }
    try {
      auto db = cloud::_firebase_db.load();
      if (!db) throw std::runtime_error("no Firestore client to build the precondition");
      if (!snap->update_time()) throw std::runtime_error("the read carries no update time");
      // Ties the update to the state just checked: if another worker claims in between, the update
      // time moves and this write is refused.
      firebase::Precondition pre = db->write_option(*snap->update_time());
      const std::int64_t now = core::epoch_now_ms();
      // Recorded before the update, because a lost reply throws and would skip anything placed
      // after it.
      written.push_back(now);
      firebase::WriteResult wr =
          doc_ref.update({{qd::assignedWorker, worker_id}, {qd::claimedAt, now}}, pre);
      return {true, wr.update_time, now};
    } catch (const FirestoreError& e) {
      // The document changed or vanished after the read, so the claim is lost and no retry
      // follows.
      if (e.code() == StatusCode::FAILED_PRECONDITION || e.code() == StatusCode::NOT_FOUND)
        return {false};
      if (transient(e.code())) {
        if (attempt < max_attempts) {
          detail::claim_sleep(0.25 * attempt);
          // Goes back to the read, not just the update: the document may have changed, perhaps by
          // our own write, and a new precondition is needed.
          continue;
        }
        core::log(
            fmt::format("{}: update failed after {} attempts: {}", who, attempt, kind_text(e)),
            "WARN");
        return {};
      }
      core::log(fmt::format("{}: update unexpected: {} | root: {}", who, kind_text(e), root_of(e)),
                "WARN");
      return {};
    } catch (const std::exception& e) {
      core::log(fmt::format("{}: update unexpected: {} | root: {}", who, kind_text(e), root_of(e)),
                "WARN");
      return {};
    }
  }
  // Reached only when max_attempts is below 1, as the last attempt always returns.
  return {};
}

// True only when this call removed the claim. A changed or missing document gives false without a
// log line; other failures give false with one at DEBUG.
bool _release_queue_claim(const firebase::DocumentReference& doc_ref,
                          const firebase::Timestamp& update_time, const std::string& log_prefix) {
  try {
    // Both fields go in one update, so no reader sees a claim time without its worker. Any write
    // since `update_time` makes it fail, which leaves a newer claim alone.
    doc_ref.update({{qd::assignedWorker, firebase::DELETE_FIELD}, {qd::claimedAt, firebase::DELETE_FIELD}},
                   firebase::Precondition::last_update_time(update_time));
    return true;
  } catch (const FirestoreError& e) {
    if (e.code() == StatusCode::FAILED_PRECONDITION || e.code() == StatusCode::NOT_FOUND)
      return false;
    core::log(log_prefix + " claim release failed for " + doc_ref.id() + ": " + e.what(), "DEBUG");
  } catch (const std::exception& e) {
    core::log(log_prefix + " claim release failed for " + doc_ref.id() + ": " + e.what(), "DEBUG");
  }
  return false;
}

}  // namespace zv::serve
