/*
 * Queues jobs for a single detached thread and counts them in and out, so that waiting for the
 * queue means waiting for the finished count to reach a noted posted count. The process's two
 * writers sit on top of this, with a bounded drain at exit that reports what was left.
 */
#include "cloud/ordered_writer.hpp"

#include <pthread.h>

#include <utility>

#include <fmt/format.h>

#include "cloud/events.hpp"
#include "core/console.hpp"

namespace zv::cloud {

OrderedWriter::OrderedWriter(std::string name) : name_(std::move(name)) {}

void OrderedWriter::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  ++posted_;
  if (!started_) {
    started_ = true;
    // The thread loops for good and uses `this`, so a writer that has had a job must never be
    // destroyed.
    std::thread t([this] { run(); });
    // Linux refuses thread names longer than 15 characters.
    pthread_setname_np(t.native_handle(), name_.substr(0, 15).c_str());
    t.detach();
  }
  cv_.notify_one();
}

bool OrderedWriter::drain(std::chrono::steady_clock::duration timeout) {
  return drain_until(std::chrono::steady_clock::now() + timeout);
}

bool OrderedWriter::drain_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // With 5 posted and 3 done this waits for 5; a sixth job does not move the target.
  const unsigned long long target = posted_;
  return idle_cv_.wait_until(lock, deadline, [&] { return done_ >= target; });
}

size_t OrderedWriter::pending() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(posted_ - done_);
}

void OrderedWriter::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // what the job holds goes before it counts as done
    {
      std::lock_guard lock(mu_);
      ++done_;
    }
    idle_cv_.notify_all();
  }
}

OrderedWriter& event_writer() {
  static auto* w = new OrderedWriter("emit-writer");
  return *w;
}

OrderedWriter& status_writer() {
  static auto* w = new OrderedWriter("status-writer");
  return *w;
}

size_t drain_writers_at_exit(std::chrono::steady_clock::duration bound) {
  // One deadline for both: if events take 4 of 5 s, statuses get 1.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool events = event_writer().drain_until(deadline);
  bool statuses = status_writer().drain_until(deadline);
  if (events && statuses) return 0;
  // One flush job carries every queued event append: count the appends, not the job.
  const auto backlog = detail::event_backlog();
  size_t event_jobs = event_writer().pending();
  // With 3 jobs pending, one of them the flush, and 7 queued appends, this counts 2 + 7.
  if (backlog.flush_job && event_jobs > 0) --event_jobs;
  size_t dropped = event_jobs + backlog.events + status_writer().pending();
  core::log(fmt::format("[exit] {} queued Firestore write(s) not done after {:g} s \u2014 dropped",
                        dropped, std::chrono::duration<double>(bound).count()),
            "WARN");
  return dropped;
}

}  // namespace zv::cloud
