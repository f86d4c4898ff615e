// The worker's one consumer of its job queue. For each job: the gate between runs, the drop of
// a job stopped meanwhile, the pick-up (busy state, claim lock, device fields, snapshot, the
// flip), the run as a task of its own under an active-time ceiling, and the end steps that
// release the worker, record the run for the next gate and refresh the line.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/loop.hpp"
#include "core/record.hpp"
#include "run/pipeline.hpp"
#include "serve/job_queue.hpp"

namespace zv::serve {

// The active-time ceiling of one run, and the watchdog's tick.
inline constexpr long long WORKER_OUTER_TIMEOUT_SEC = 18000;
inline constexpr double kWatchdogTickSec = 10.0;
// How long the worker waits for the run's queued status writes before it judges the run's end.
inline constexpr std::chrono::seconds kEndFlushBound{10};

// The outbox kinds of the job end's write and of the watchdog's stop, and the registration of
// their rules (the module load).
inline constexpr const char* kJobEndKind = "job_end";
inline constexpr const char* kWatchdogStopKind = "watchdog_stop";
void _init_job_end_rule();

// The outbox's kind for the run folder a take-up ran a start in when its take-up write did not
// name it on the research: {from: the name the start was handed off with, to: the folder}.
inline constexpr const char* kRunFolderNameKind = "run_folder_name";
// Its rule: `backendRunId` becomes `to`, unless the research is final or names another folder.
void _init_run_folder_name_rule();

// What runs a job's research: `run::run_pipeline` unless replaced. Empty: a job ends errored,
// never reported as run.
using RunSlot = std::function<asio::awaitable<void>(run::RunParams)>;
void set_run_slot(RunSlot slot);
RunSlot run_slot();
// The rescan for unclaimed requests launched after every job; empty: nothing is launched.
using RescanSlot = std::function<asio::awaitable<void>()>;
void set_rescan_slot(RescanSlot slot);
RescanSlot rescan_slot();

// The run's arguments as a job record gives them.
run::RunParams run_params_of(const Record& job);

// Runs jobs until cancelled; ends by itself, leaving the job queued, once an exit is scheduled.
asio::awaitable<void> _job_worker(std::shared_ptr<JobQueue> queue);

// What the serve start-up does for the job worker: the hard-reset and counter locks, the job
// queue under `queue_ref`, `recompute_fn`, `recompute_deferred_fn`, `persist_fn`, the snapshot
// path of this worker and the worker's task on `loop` (the process's loop when none is given).
// In two halves for the serve start-up, which restores the gate in between: the queue and its
// keys (`queue_ref`, `recompute_fn`, `recompute_deferred_fn`, the two locks, the snapshot path,
// `persist_fn`, in this order), then the worker's task ("Job worker started (direct)").
std::shared_ptr<JobQueue> prepare_job_worker();
core::Task start_job_worker(std::shared_ptr<JobQueue> queue,
                            std::optional<asio::any_io_executor> loop = std::nullopt);
struct JobWorkerHandles {
  std::shared_ptr<JobQueue> queue;
  core::Task task;
};
JobWorkerHandles setup_job_worker(std::optional<asio::any_io_executor> loop = std::nullopt);

}  // namespace zv::serve
