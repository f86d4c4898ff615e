// The worker's job queue: an unbounded first-in-first-out queue of job records that lives on
// the event loop. A put never waits; the job worker awaits the next job. Other threads may read
// a copy of the waiting jobs (the device-wide recompute does), so the jobs are kept under the
// queue's own mutex.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/loop.hpp"
#include "core/record.hpp"

namespace zv::serve {

class JobQueue {
 public:
  JobQueue() = default;
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Appends `job` at once.
  void put_nowait(Record job);
  // Puts a taken job back at the head and counts it as no longer taken.
  void put_back(Record job);
  // The head job, removed from the queue; waits for a put while the queue is empty. A
  // cancelled task's wait ends by cancellation.
  asio::awaitable<Record> get();
  // The head job when there is one, else none, without waiting.
  std::optional<Record> get_nowait();
  // Removes the head job without counting it as taken (a drain from another thread); none when
  // the queue is empty. A job removed here is never also handed out by `get`.
  std::optional<Record> take_front();
  // One taken job is finished.
  void task_done();
  // Taken jobs not yet marked done.
  std::size_t unfinished() const;

  std::size_t qsize() const;
  bool empty() const { return qsize() == 0; }
  // A copy of the waiting jobs, head first; the queue is left as it is. Safe from any thread.
  std::vector<Record> snapshot() const;
  // Keeps the waiting jobs for which `keep` is true, in their order; the number removed.
  std::size_t filter_in_place(const std::function<bool(const Record&)>& keep);

 private:
  mutable std::mutex mu_;
  std::deque<Record> jobs_;
  std::size_t unfinished_ = 0;
  core::Event nonempty_;
};

// The queue the serve process registered under `queue_ref` of `_QUEUE_STATE`, or null.
std::shared_ptr<JobQueue> registered_job_queue();
// Registers `queue` under `queue_ref` (null clears it).
void register_job_queue(std::shared_ptr<JobQueue> queue);

}  // namespace zv::serve
