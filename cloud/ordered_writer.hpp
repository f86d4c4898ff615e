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

  // Waits until every job posted before the call has run; false when `timeout` passed first.
  bool drain(std::chrono::steady_clock::duration timeout = std::chrono::seconds(60));

  // Jobs queued or running.
  size_t pending() const;

 private:
  void run();

  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<std::function<void()>> jobs_;
  size_t running_ = 0;
  bool started_ = false;
};

// The process's writers, created on first use and never destroyed (their threads may still
// be writing while the process exits): the event appends, and the document writes that must
// keep their order (terminal statuses, the pending-decision copy, the device-document phase).
OrderedWriter& event_writer();
OrderedWriter& status_writer();

}  // namespace zv::cloud
