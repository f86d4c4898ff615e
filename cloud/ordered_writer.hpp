// One background thread that runs queued Firestore writes one at a time, in the order they
// were handed in, so the caller (usually the event loop) never waits on the store and two
// writes for one document arrive in the order they were made.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zv::cloud {

class OrderedWriter {
 public:
  // `name` names the thread (at most 15 characters are kept).
  explicit OrderedWriter(std::string name);
  OrderedWriter(const OrderedWriter&) = delete;
  OrderedWriter& operator=(const OrderedWriter&) = delete;

  // Queues `job`; returns at once. The thread starts with the first job. A job's own errors
  // are its business: one that escapes is dropped so the next job still runs.
  void post(std::function<void()> job);

  // Waits until every job posted before the call has run (jobs posted meanwhile are not waited
  // for, so it ends under steady posting); false when `timeout` passed first.
  bool drain(std::chrono::steady_clock::duration timeout = std::chrono::seconds(60));
  // The same with a deadline.
  bool drain_until(std::chrono::steady_clock::time_point deadline);

  // Jobs queued or running.
  size_t pending() const;

 private:
  void run();

  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<std::function<void()>> jobs_;
  unsigned long long posted_ = 0;  // jobs handed in so far
  unsigned long long done_ = 0;    // jobs finished so far (they finish in posting order)
  bool started_ = false;
};

// The process's writers, created on first use and never destroyed (their threads may still
// be writing while the process exits): the event appends, and the document writes that must
// keep their order (terminal statuses, the pending-decision copy, the device-document phase).
OrderedWriter& event_writer();
OrderedWriter& status_writer();

// Lets both writers finish what was posted before the call, for at most `bound` in all, as the
// process ends. When the bound passes, logs at WARN how many writes are dropped and returns
// that number; 0 when everything was written.
size_t drain_writers_at_exit(std::chrono::steady_clock::duration bound = std::chrono::seconds(5));

}  // namespace zv::cloud
