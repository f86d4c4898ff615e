/*
 * Jobs wait in a deque while a separate count tracks those taken but not yet done. One mutex
 * guards both, and the event that wakes `get` is set and cleared under it too. `get` loops over
 * `get_nowait`, so waiting happens with the mutex released.
 */
#include "serve/job_queue.hpp"

#include "core/state.hpp"

namespace zv::serve {

void JobQueue::put_nowait(Record job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  nonempty_.set();
}

void JobQueue::put_back(Record job) {
  std::lock_guard lock(mu_);
  jobs_.push_front(std::move(job));
  // Undoes the count from `get_nowait`, so a later take counts the job once; the guard keeps the
  // unsigned count from wrapping below 0.
  if (unfinished_ > 0) --unfinished_;
  nonempty_.set();
}

std::optional<Record> JobQueue::take_front() {
  std::lock_guard lock(mu_);
  if (jobs_.empty()) return std::nullopt;
  Record job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

std::optional<Record> JobQueue::get_nowait() {
  std::lock_guard lock(mu_);
  if (jobs_.empty()) {
    // `take_front` can empty the deque and leave the event set; without this clear, `get` would
    // spin instead of waiting.
    nonempty_.clear();
    return std::nullopt;
  }
  Record job = std::move(jobs_.front());
  jobs_.pop_front();
  ++unfinished_;
  if (jobs_.empty()) nonempty_.clear();
  return job;
}

asio::awaitable<Record> JobQueue::get() {
  for (;;) {
    if (auto job = get_nowait()) co_return std::move(*job);
    co_await nonempty_.wait();
  }
}

void JobQueue::task_done() {
  std::lock_guard lock(mu_);
  if (unfinished_ > 0) --unfinished_;
}

std::size_t JobQueue::unfinished() const {
  std::lock_guard lock(mu_);
  return unfinished_;
}

std::size_t JobQueue::qsize() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

std::vector<Record> JobQueue::snapshot() const {
  std::lock_guard lock(mu_);
  return {jobs_.begin(), jobs_.end()};
}

// `keep` runs with `mu_` held, so it must not call back into this queue. With 5 jobs and 2 kept it
// returns 3; the taken count stays.
std::size_t JobQueue::filter_in_place(const std::function<bool(const Record&)>& keep) {
  std::lock_guard lock(mu_);
  std::size_t before = jobs_.size();
  std::deque<Record> kept;
  for (auto& job : jobs_)
    if (keep(job)) kept.push_back(std::move(job));
  jobs_ = std::move(kept);
  if (jobs_.empty()) nonempty_.clear();
  return before - jobs_.size();
}

std::shared_ptr<JobQueue> registered_job_queue() {
  return core::_QUEUE_STATE.get_or<std::shared_ptr<JobQueue>>("queue_ref", nullptr);
}

void register_job_queue(std::shared_ptr<JobQueue> queue) {
  if (queue)
    core::_QUEUE_STATE.set("queue_ref", std::move(queue));
  else
    core::_QUEUE_STATE.set("queue_ref", std::any());
}

}  // namespace zv::serve
