#include "cloud/ordered_writer.hpp"

#include <pthread.h>

#include <utility>

namespace zv::cloud {

OrderedWriter::OrderedWriter(std::string name) : name_(std::move(name)) {}

void OrderedWriter::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  if (!started_) {
    started_ = true;
    std::thread t([this] { run(); });
    pthread_setname_np(t.native_handle(), name_.substr(0, 15).c_str());
    t.detach();
  }
  cv_.notify_one();
}

bool OrderedWriter::drain(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [this] { return jobs_.empty() && running_ == 0; });
}

size_t OrderedWriter::pending() const {
  std::lock_guard lock(mu_);
  return jobs_.size() + running_;
}

void OrderedWriter::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = 1;
    }
    try {
      job();
    } catch (...) {
    }
    {
      std::lock_guard lock(mu_);
      running_ = 0;
      if (jobs_.empty()) idle_cv_.notify_all();
    }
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

}  // namespace zv::cloud
