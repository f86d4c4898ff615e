// The enqueue funnel: the last check of a job before it goes on the worker's job queue (the
// research still exists and is in an allowed status, its run folder holds no stop sentinel).
// Runs on the serve loop; its one research-document read runs on the blocking pool.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "firebase/client.hpp"
#include "serve/job_queue.hpp"

namespace zv::serve {

inline const std::vector<std::string> kDefaultAllowedStatuses = {"queued", "ongoing",
                                                                "paused_backend_restart"};
inline const std::vector<std::string> kDiskRestoreAllowedStatuses = {"queued", "ongoing"};

// True when the job entered the queue; false when it was skipped (the log says why). After
// an accepted put the queue snapshot is written (`persist_fn`, under `_hard_reset_lock`,
// skipped while a hard reset is in progress).
asio::awaitable<bool> _safe_enqueue(std::shared_ptr<JobQueue> job_queue, Record job,
                                    std::string source,
                                    std::vector<std::string> allowed_statuses =
                                        kDefaultAllowedStatuses);

// The mark of a job whose hand-off may or may not have landed (its commit's reply and the
// read-backs failed): {"queue_doc": path, "fields": what the hand-off set on the research}. The
// funnel first reads both back (`_hand_off_landed`): a landed hand-off takes the mark off and
// the job goes on; one that did not land refuses the job, as the request waits in the device
// queue (a resume request is taken up again at once, `detail::retake_resume`); a read that fails
// keeps the job held.
inline constexpr const char* kUnsettledHandOff = "unsettled_hand_off";
// The mark of one resume hand-off among those of the same run (a start's hand-off has a run id of
// its own): a token it writes into its job.
inline constexpr const char* kHandOffToken = "hand_off_token";
// In the queue snapshot: a cancel of the held job's research was seen while it was held. A job
// without it saw none.
inline constexpr const char* kCancelSeen = "cancel_seen";
// On a handed-off job until it is held: the research's cancels seen when its hand-off began
// (`_cancels_seen`), so that a cancel that came while the hand-off was in flight still tells.
inline constexpr const char* kCancelsAt = "cancels_at";
// The hand-off a job stands for: its research and the hand-off's own mark (its run id, and a
// resume's token). Held jobs are kept, settled and taken away by it.
std::string _hand_off_key(const Record& job);
// The cancels of `rid` seen by this process so far (any thread): a hand-off notes the count when
// it begins, and a cancel that came meanwhile tells in the count.
std::uint64_t _cancels_seen(const std::string& rid);

// What became of a job offered to the funnel by a road that has nothing else holding it (a
// handed-off request, the snapshot restore): put on the queue; refused for good (the research
// is gone or in a status the funnel refuses, the run was stopped, a newer hand-off of the
// research is held); cancelled (a cancel of its research was seen since its hand-off began: the
// job is never put, whatever the research shows, and its request is not given back); or held,
// when the check could not be made (no client, a failed read) or the put failed. A held job
// stays among the held jobs, which the queue snapshot keeps and `_retry_held_jobs` offers again,
// until it is put or refused for good.
enum class EnqueueVerdict { put, refused, held, cancelled };
asio::awaitable<EnqueueVerdict> _enqueue_or_hold(std::shared_ptr<JobQueue> job_queue, Record job,
                                                 std::string source,
                                                 std::vector<std::string> allowed_statuses =
                                                     kDefaultAllowedStatuses);
// Holds jobs without checking them (the snapshot restore, before it offers them one by one).
void _hold_jobs(const std::vector<Record>& jobs, const std::vector<std::string>& allowed_statuses);
// The held jobs, oldest first (any thread).
std::vector<Record> _held_jobs();
// Takes every held job away (a hard reset drains them with the queue): an offer being checked
// while they are taken is dropped when its check ends, never put or held again. Any thread.
std::vector<Record> _drain_held_jobs();
// Whether `rid` is in this worker's line: running, at the gate, on the queue or held (any
// thread). A second start of such a research is not handed off: the run in line is its run. A
// held job whose unsettled hand-off names `queue_doc` (the request being screened) does not count
// unless a cancel of its research was seen since it was held: that request is still there, so
// its hand-off did not land, and it stands for the research.
bool _in_line_here(const JobQueue& queue, const std::string& rid, const std::string& queue_doc = {});
// A cancel of `rid` came in (any thread): see `_in_line_here`. The cancels of at most
// `kCancelsKept` researches are remembered, those of researches with held jobs first.
// `owner_control` is the cancel's owner's control ("stop", "cancel"; empty for a user's cancel),
// which the end of a job the cancel takes writes.
void _note_cancel_seen(const std::string& rid, const std::string& owner_control = {});
// The owner's control of the last cancel of `rid` seen; empty for a user's cancel or none.
std::string _cancel_owner_control(const std::string& rid);
inline constexpr std::size_t kCancelsKept = 256;
// Takes away the held jobs of `rid` held before a cancel of it was seen (the cancel's own work
// on the loop); the number taken, and the jobs themselves in `jobs` when given. Any thread.
int _unhold_cancelled(const std::string& rid, std::vector<Record>* jobs = nullptr);
// The one reading of whether a hand-off whose reply was lost landed: its queue document is gone
// and the research shows the hand-off's run id (`fields` holds what the hand-off set; without a
// run id, its status and worker). A read of the research that the store's rules refuse, with the
// queue document gone, counts as landed only when `gone_is_own`: nothing but the hand-off can
// have removed the document (its claim held it, or no sibling worker exists, and no cancel of
// the research was seen). With `release_own_claim`, a queue document still there loses this
// worker's claim. Blocking; throws when a read fails.
bool _hand_off_landed(firebase::FirestoreClient& db, const firebase::DocumentReference& queue_doc,
                      const std::string& uid, const std::string& rid, const Record& fields, bool release_own_claim,
                      bool gone_is_own);
// Offers every held job to the funnel again; the number put on the queue.
asio::awaitable<int> _retry_held_jobs(std::shared_ptr<JobQueue> job_queue);
namespace detail {
// Takes a resume request up again from its queue document (the path), for a resume whose
// hand-off did not land: false when the document could not be read (the held job waits for the
// next try). Filled by the intake when its listener starts. Blocking.
extern std::function<bool(const std::string& queue_doc)> retake_resume;
void clear_held_jobs();
// How many researches' cancels are remembered.
std::size_t cancels_remembered();
// Called right before the funnel looks for the client and reads the research (a test arms a
// fault there); unset in the program.
extern std::function<void()> before_funnel_read;
// Called on the thread of the funnel's read, right before it (a test arms a fault for that
// thread); unset in the program.
extern std::function<void()> at_funnel_read;
}  // namespace detail

// The queue snapshot writer the serve process registers under `persist_fn`: called with the
// running job, or none.
using PersistFn = std::function<bool(const std::optional<Record>& current_job)>;
// Calls `persist_fn` as the funnel does; nothing when none is registered.
void persist_queue_snapshot();

}  // namespace zv::serve
