// Request intake: the listener on the device queue `devices/{deviceId}/queue`. On the
// Firestore client's watch thread it passes over what is no pending request, applies the
// stale-request rules, screens a start request (fields, research document, sender) and hands
// the request over: run id, status write and queue-document delete in one transaction, then
// the job is posted to the serve loop, where the intake's tasks run one after another in
// posting order and the enqueue funnel puts the job on the job queue.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/record.hpp"
#include "firebase/client.hpp"
#include "serve/job_queue.hpp"

namespace zv::serve {

// Set whenever this worker is found resting; the idle rescan clears it.
extern std::atomic<bool> _REST_DEFER_SEEN;

// Subscribes the queue listener once; its serve-loop work runs on `loop` (the process's loop
// when none is given). Nothing without a Firestore client; a WARN line without a device id.
void start_firestore_start_listener(std::shared_ptr<JobQueue> job_queue,
                                    std::optional<asio::any_io_executor> loop = std::nullopt);
// Ends the listener (tests; the program keeps it for the life of the process).
void stop_firestore_start_listener();

// Whether the listener keeps requests it heard while the store client was away (or heard behind
// those). Lock-free: the loop may ask.
bool _kept_changes_waiting();
// Hands the kept requests over, in the order heard: each is read again with the client now
// installed, skipped when gone or processed, and handled as the listener handles a request; a
// change heard meanwhile waits behind them. False when the client is away or a read failed (what
// is left stays kept). Blocking: off the loop.
bool _hand_over_kept_changes();

// Runs `task` on `loop` after every intake task posted before it has finished.
void post_intake_task(const asio::any_io_executor& loop,
                      std::function<asio::awaitable<void>()> task);

// The end of a job a cancel took before any run did (the funnel's drop, a cancelled resume's put,
// the supervised auto-resume's): the cancel's patch (the owner's, as the owner gave it) over no
// final status and never over a live sibling's run; a start's in phase 0 "Cancelled before
// starting", a resume's in its phase. A resume's run folder gets `.stop` and its records
// "stopped", and the resume request its held hand-off left in the device queue is deleted.
// Blocking.
void _end_cancelled_job(const Record& job);
// A resume job whose research a cancel or a stop ended before its run began (its take-up found
// the research stopped): its run folder, by its run id, gets `.stop` and its records, which the
// resume flipped to "ongoing", say "stopped". Blocking.
void _stop_resume_folder(const Record& job);

// Where a handed-off job came from: its queue document as it was, and the research status
// before the hand-off.
struct HandedOff {
  firebase::DocumentReference queue_doc;
  Record request;
  std::string status_before;
};

// On the serve loop: the funnel, then the position refreshes. A job that is not put takes back
// the claim's count; one the funnel holds stays in the snapshot, and one it refuses for good
// while its research still shows the hand-off goes back to the device queue.
asio::awaitable<void> _enqueue_with_position_refresh(std::shared_ptr<JobQueue> job_queue, Record job,
                                                     HandedOff origin);

// Puts a handed-off request back: the queue document as it came (without a claim) and the
// research back to `status_before` without the run id, in one batch, while the research still
// shows this hand-off (`run_id`, queued or ongoing). True when done or nothing is left to undo.
bool _return_request_to_queue(firebase::FirestoreClient& db, const HandedOff& origin, const std::string& uid,
                              const std::string& rid, const std::string& run_id, const std::string& prefix);

// The intake's screening of a start request by its research document: a missing research, one
// in a status the intake refuses, or an "ongoing" one that a live sibling's claim lock holds is
// dropped (the line says why); a read that fails lets the request go on. `status` is the one
// read (`read` false when none was); `denied` when the store's rules refused the read, the one
// case in which the hand-off may create a research document it found none of.
struct StartScreen {
  bool go = true;
  bool read = false;
  bool denied = false;
  std::string status;
};
StartScreen _screen_start_research(firebase::FirestoreClient& db, const std::string& uid,
                                   const std::string& rid);

// The hand-off of a start request in one transaction: `payload` on the research document and
// the queue document's delete land together; with `claimed`, only while the queue document is
// still the version `claim_version` names. With `create_missing` (the store's rules kept the
// screening from reading the research) a missing research document is created by a merge;
// without it a research deleted meanwhile takes its request along. A commit whose reply is lost counts as handed over
// when the store shows it landed; when the store cannot show it either (the read-backs fail),
// the hand-off is `unsettled`: the caller holds the job with `_unsettled_hand_off` on it, and the
// funnel puts it on the queue only once the store shows the hand-off landed. `stays` when the
// request stays (logged under `prefix`; `label` names the write for the heal): `failed` when its
// commit failed and the store shows the request still waiting (the claim is released), so that a
// caller whose request no loop looks at again (a resume) holds the job for the worker's retry.
enum class HandOff { stays, failed, landed, unsettled };
HandOff _hand_off_request(firebase::FirestoreClient& db, const firebase::DocumentReference& queue_doc,
                          const std::string& uid, const std::string& rid, const Record& payload, bool claimed,
                          const std::optional<firebase::Timestamp>& claim_version, bool create_missing,
                          const std::string& prefix, const std::string& label);

// `job` with the mark of a hand-off whose landing is not known yet: its queue document, the
// fields the hand-off set on the research (the funnel's settle reads them back), whether its claim
// held the request, and the research's cancels seen when it began (`_cancels_seen`).
Record _unsettled_hand_off(Record job, const firebase::DocumentReference& queue_doc, const Record& payload,
                           bool claimed = false, std::uint64_t cancels_at = 0);

// Whether `sender` and the research owner `uid` may use this device: the paired owner or one of
// the device's sharers. `unknown` when the owner or the sharer list cannot be read (the request
// waits); a refusal is logged under `prefix` and marked on the research.
enum class SenderVerdict { allowed, unknown, refused };
SenderVerdict _screen_sender(firebase::FirestoreClient& db, const std::string& sender, const std::string& uid,
                             const std::string& rid, const std::string& doc_id, const std::string& prefix);

// Whether this process has handed over a start request for `rid` (the intake or the rescan):
// such a run is this process's own, never one a restart interrupted. Any thread.
bool _handed_off_here(const std::string& rid);

// The run id: the topic made file-safe, "_" and the local time as "%Y%m%d_%H%M%S".
std::string make_run_id(const std::string& topic, std::int64_t epoch_ms);

namespace detail {
// Forgets every hand-off this process has made (a test's process starting over).
void forget_hand_offs();
// Replaces what a cancel or a resume request does (tests); unset: the intake's own handling.
struct IntakeActions {
  std::function<void(const firebase::DocumentSnapshot& doc)> cancel;
  std::function<void(const firebase::DocumentSnapshot& doc)> resume;
};
void set_intake_actions(IntakeActions actions);
// The epoch time this process started at, taken when the listener first starts (a claim of
// this worker made before it is no one's).
extern std::int64_t process_start_ms;
// Called right before a start or resume request's hand-off transaction, on the thread that makes
// it (tests change the queue document or arm a fault there); unset in the program.
extern std::function<void(const std::string& doc_id)> before_hand_off;
// Called right before the read-backs of a hand-off whose commit failed (a test arms a fault
// there); unset in the program.
extern std::function<void()> before_hand_off_read_back;
// Called right after this worker won a start request's claim, on the listener's watch thread or
// off the loop for the idle rescan's (a test holds the worker there); unset in the program.
extern std::function<void(const std::string& doc_id)> after_claim;
// Called right before the sender check reads the device's sharers (a test arms a fault there);
// unset in the program.
extern std::function<void()> before_sender_read;
// Called on the thread of the start screening's research read, right before it (a test arms a
// fault there); unset in the program.
extern std::function<void()> before_screening_read;
// Called on the thread of the research read of a cancel this worker holds nothing of, right
// before it (a test arms a fault there); unset in the program.
extern std::function<void()> before_cancel_read;
// The deferring worker's pause before it re-checks the queue document (0.6 s).
extern double defer_pause_sec;
// Forgets the cached `sharedWith` list.
void reset_sharer_cache();
// The snapshots of the device queue the listener has handled in this process. Tests wait for
// the one after a start: from then on the listener hears every change (a write the emulator
// takes while the listener's stream is still being set up may reach it only with a later one).
std::uint64_t start_listener_snapshots();
}  // namespace detail

}  // namespace zv::serve
