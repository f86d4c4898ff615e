/*
 * Decides when this worker may take its next job and whether that job's research still wants to
 * run. The gate is a polling coroutine on the serve loop: it takes the previous run's ids and
 * finish time from the shared queue state, reads that run's research document off the loop every
 * two seconds, and leaves on the first release condition that holds. The flip is a blocking
 * Firestore transaction that reports its outcome as a string. Both check for a Firestore client
 * first, and both turn store failures into a log line instead of an exception.
 */
#include "serve/job_gate.hpp"

#include <chrono>
#include <exception>

#include "cloud/connection.hpp"
#include "cloud/heal.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/status_mark.hpp"
#include "control/controls.hpp"
#include "core/console.hpp"
#include "core/epoch_clock.hpp"
#include "core/loop.hpp"
#include "core/record_fields.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "serve/offloop.hpp"

namespace zv::serve {

namespace rf = cloud::research_field;

namespace detail {
std::function<void(bool before_read)> flip_attempt_hook;
}  // namespace detail

namespace {

// Matches on the message text because the off-loop read passes its failure back as a string, with
// no exception type left to test.
bool denied_text(const std::string& text) {
  return text.find("403") != std::string::npos ||
         text.find("PERMISSION_DENIED") != std::string::npos ||
         text.find("Missing or insufficient permissions") != std::string::npos;
}

// What one gate poll read.
struct PriorRead {
  // When error is set the other fields say nothing reliable, so the gate tests error before it
  // looks at exists.
  bool exists = false;
  std::string status;
  std::string fe_state;
  std::optional<std::string> error;
};

using cloud::detail::short8;

}  // namespace

asio::awaitable<void> _wait_for_prior_fe_completion(std::optional<Record> current_job) {
  auto& state = core::_QUEUE_STATE;
  const std::string uid = state.get_or<std::string>("last_completed_uid", "");
  const std::string rid = state.get_or<std::string>("last_completed_rid", "");
  const long long done_at = state.get_or<long long>("last_be_done_at", 0);

  // The early exits down to the deadline come before gate_pending_job is set, so they have nothing
  // to release.
  if (!cloud::_firebase_db.load() || uid.empty() || rid.empty()) co_return;
  // Here the held job belongs to the very research the gate would watch, so waiting would make the
  // job wait on itself.
  if (current_job && core::text_at(*current_job, "research_id") == rid) {
    core::log("[queue-gate] dequeued rid " + short8(rid) +
              "… matches last_completed_rid — resume path, skipping wait");
    co_return;
  }
  // Without a positive finish time there is no point from which to count the deadline.
  if (done_at <= 0) {
    core::log("[queue-gate] prior run errored — skipping FE-completion wait");
    co_return;
  }

  // Counted from the end of the prior run, not from now: with 4200 s, a run that ended 4000 s ago
  // leaves at most about 200 s of waiting, and one that ended 4200 s ago or more releases in the
  // first round, before any read.
  const std::int64_t deadline = done_at + BE_PHASES_TIMEOUT_SEC * 1000;
  std::string signature;
  std::int64_t first_seen_ms = 0;
  core::log("[queue-gate] waiting for prior run " + short8(rid) + "… FE-P5 completion (fallback in " +
            std::to_string(BE_PHASES_TIMEOUT_SEC) + "s)");
  // From here on the held job is visible in the shared state, so a new exit from the loop has to
  // call release unless, like the user's Stop, it means to leave the job there.
  if (current_job) state.set("gate_pending_job", *current_job);
  auto release = [&state] { state.erase("gate_pending_job"); };

  for (;;) {
    // An exception from the stop check is swallowed and the round goes on, so the deadline below
    // is still reached.
    try {
      if (control::_controls.is_stop()) {
        core::log("[queue-gate] stop requested during gate wait — releasing");
        // A user's Stop ends the job through its run, which takes the held job's place in
        // flight (the exit after the Stop waits for it).
        if (!control::_controls.user_stop) release();
        co_return;
      }
    } catch (const std::exception&) {
    }
    const std::int64_t now_ms = core::epoch_now_ms();
    if (now_ms >= deadline) {
      core::log("[queue-gate] FE never reported completed in " + std::to_string(BE_PHASES_TIMEOUT_SEC) +
                "s — force-dequeueing");
      release();
      co_return;
    }

    // Runs off the loop, so it captures the ids by value and touches no gate state. The client is
    // loaded anew on each poll; if it has gone away meanwhile, that becomes an ordinary read error
    // and the next round tries again.
    auto read_prior = [uid, rid]() -> PriorRead {
      PriorRead out;
      try {
        auto db = cloud::_firebase_db.load();
        if (!db) throw std::runtime_error("Firestore client unavailable");
        firebase::DocumentSnapshot snap = db->document(cloud::research_doc_path(uid, rid)).get();
        out.exists = snap.exists();
        const Record& d = snap.data();
        if (d.is_object()) {
          out.status = core::text_at(d, rf::status);
          out.fe_state = core::text_at(d, "feP5State");
        }
      } catch (const std::exception& e) {
        out.error = e.what();
      }
      return out;
    };
    PriorRead read = co_await detail::offloop(std::move(read_prior));

    if (read.error) {
      if (denied_text(*read.error)) {
        core::log("[queue-gate] read denied (synth user) — releasing gate (Track D)", "DEBUG");
        release();
        co_return;
      }
      // A failed read leaves signature and first_seen_ms alone, so the stuck clock keeps running
      // through an outage.
      core::log("[queue-gate] Firestore read failed: " + *read.error, "WARN");
    } else if (!read.exists) {
      core::log("[queue-gate] prior run " + short8(rid) + "… doc missing — dequeueing");
      release();
      co_return;
    } else if (cloud::status_in(cloud::kGateFinished, read.status)) {
      core::log("[queue-gate] prior run terminal (status=" + read.status + ") — dequeueing");
      release();
      co_return;
    } else if (read.status == cloud::research_status::paused_backend_restart) {
      // The prior research waits for its Resume (its key, a restart): no run of it is left for
      // the web app to finish after.
      core::log("[queue-gate] prior run " + short8(rid) + "… waits for its Resume (status=" + read.status +
                ") — dequeueing");
      release();
      co_return;
    } else if (read.fe_state == "failed") {
      core::log("[queue-gate] prior run's FE-P5 failed — dequeueing");
      release();
      co_return;
    } else {
      // The joined pair always contains the bar, so it differs from the initial empty signature
      // and the first good read starts the clock. Example: "ongoing|running" first seen at 10,000
      // ms and still unchanged at 310,000 ms has lasted 300,000 ms and releases the gate; any
      // change of either half in between starts the count again.
      const std::string now_sig = read.status + "|" + read.fe_state;
      if (now_sig != signature) {
        signature = now_sig;
        first_seen_ms = now_ms;
      } else if (now_ms - first_seen_ms >= STUCK_STATUS_RELEASE_MS) {
        core::log("[queue-gate] prior run " + short8(rid) + "… stuck at (" + read.status + "," +
                  read.fe_state + ") for " + std::to_string((now_ms - first_seen_ms) / 1000) +
                  "s — FE-P5 ghosted, force-dequeueing");
        release();
        co_return;
      }
    }
    // Reached after a failed read as well as an unfinished one, so an unreachable store is not
    // polled in a tight loop.
    co_await core::wait_clock().sleep(std::chrono::seconds(2));
  }
}

std::optional<std::string> _flip_queued_to_ongoing(const std::optional<std::string>& uid,
                                                   const std::optional<std::string>& research_id,
                                                   const std::optional<std::string>& run_id) {
  if (!cloud::_firebase_db.load() || !uid || uid->empty() || !research_id || research_id->empty())
    return std::nullopt;
  const std::string rid = *research_id;
  try {
    const std::string path = cloud::research_doc_path(*uid, rid);
    // The client is loaded inside the callable, so a repeated call uses whichever client is
    // installed by then.
    std::string result = cloud::_grpc_write_with_heal(
        [&path, &rid, &run_id]() -> std::string {
          auto db = cloud::_firebase_db.load();
          if (!db) throw std::runtime_error("Firestore client unavailable");
          firebase::DocumentReference ref = db->document(path);
          // Firestore may run this body again when the document changes under it, so the status is
          // judged afresh on each attempt: a cancel landing between read and commit ends as
          // "skipped(...)" and is not overwritten with "ongoing".
          return db->run_transaction([&ref, &rid, &run_id](firebase::Transaction& tx) -> std::string {
            if (detail::flip_attempt_hook) detail::flip_attempt_hook(true);
            firebase::DocumentSnapshot snap = tx.get(ref);
            if (detail::flip_attempt_hook) detail::flip_attempt_hook(false);
            if (!snap.exists()) return "missing";
            const Record& d = snap.data();
            // A document without a status reads as "None" and a non-string value as its JSON text,
            // so both end as skipped, for example "skipped(None)".
            std::string status = "None";
            if (d.is_object() && d.contains(rf::status))
              status = d[rf::status].is_string() ? d[rf::status].get<std::string>() : d[rf::status].dump();
            if (status != "queued") {
              // The run id is written even though nothing is flipped, except for the statuses in
              // kFlipNoStart, where the document stays untouched.
              if (run_id && !cloud::status_in(cloud::kFlipNoStart, status)) {
                tx.update(ref, cloud::_be_payload(Record{{rf::backendRunId, *run_id}}));
              }
              return "skipped(" + status + ")";
            }
            Record patch{{rf::status, "ongoing"}, {rf::assignedWorker, core::WORKER_ID}};
            if (run_id) patch[rf::backendRunId] = *run_id;
            // The queue markers go in the same update as the status, so no reader sees an
            // "ongoing" research that still has a place in line.
            for (const char* f : cloud::kQueueMarkers3) patch[f] = firebase::DELETE_FIELD;
            cloud::detail::note_status_write(rid);
            tx.update(ref, cloud::_be_payload(patch));
            return "flipped";
          });
        },
        "flip queued→ongoing " + short8(rid) + "…");
    // A lone idle worker's hand-off sets the research "ongoing" itself: nothing raced it.
    if (result == "skipped(ongoing)")
      core::log("[flip] " + short8(rid) + "… already ongoing (set at the hand-off) — nothing to flip");
    else if (result.rfind("skipped", 0) == 0)
      core::log("[flip] " + short8(rid) + "… " + result + " — leaving status as-is (cancel race won)");
    else if (result == "missing")
      core::log("[flip] " + short8(rid) + "… research doc missing — Q3 cascade-cancel should catch this",
                "WARN");
    return result;
  } catch (const std::exception& e) {
    // The root cause first when the failure carries one.
    std::string head = e.what();
    std::string tail;
    // Unwraps one level of nesting. An outer "write failed" caused by "timeout" logs the cause's
    // type and "timeout" first, then "surfaced as: write failed"; a cause that is no
    // std::exception leaves the outer message as the head.
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        nested && nested->nested_ptr()) {
      try {
        std::rethrow_exception(nested->nested_ptr());
      } catch (const std::exception& cause) {
        head = cloud::detail::error_type_name(cause) + ": " + cause.what();
        tail = std::string(" | surfaced as: ") + e.what();
      } catch (...) {
      }
    }
    core::log("Failed to flip queued→ongoing for " + rid + ": " + head + tail, "WARN");
    // The same empty result as for a missing client or id, so the caller cannot tell these cases
    // apart; only this one leaves a WARN line.
    return std::nullopt;
  }
}

}  // namespace zv::serve
