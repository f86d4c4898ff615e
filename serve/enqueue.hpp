// The enqueue funnel: the last check of a job before it goes on the worker's job queue (the
// research still exists and is in an allowed status, its run folder holds no stop sentinel).
// Runs on the serve loop; its one research-document read runs on the blocking pool.
#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"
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

// The queue snapshot writer the serve process registers under `persist_fn`: called with the
// running job, or none.
using PersistFn = std::function<bool(const std::optional<Record>& current_job)>;
// Calls `persist_fn` as the funnel does; nothing when none is registered.
void persist_queue_snapshot();

}  // namespace zv::serve
