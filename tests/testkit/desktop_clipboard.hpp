// The desktop clipboard as another program on the desktop sees it: xclip itself, outside the
// program's clipboard lock (the code under test may hold it while a test looks).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clipboard.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"

namespace zv::testkit {

// The clipboard's text, trimmed; empty when xclip fails.
inline std::string read_desktop_clipboard() {
  core::ProcResult r = core::run_process({"xclip", "-selection", "clipboard", "-o"},
                                         {.timeout = std::chrono::seconds(5)});
  return r.ok() ? std::string(core::strip(r.out)) : std::string();
}

// Empties the clipboard as xclip does (its selection owner stays behind with the empty text).
inline void clear_desktop_clipboard() {
  core::run_process({"xclip", "-selection", "clipboard", "-i"}, {.stdin_text = std::string(),
                                                                .out = core::Stdio::Null,
                                                                .err = core::Stdio::Null,
                                                                .timeout = std::chrono::seconds(5)});
}

// While it lives, the device decides by the time rules alone, as where the desktop cannot name
// the clipboard's owner: for rows of those rules, and for rows whose copies another program
// (xclip) puts on the desktop beside a headless browser, which the owner rule would refuse.
class TimeRulesOnly {
 public:
  TimeRulesOnly() { core::_clipboard_owner_look_off = true; }
  ~TimeRulesOnly() { core::_clipboard_owner_look_off = false; }
  TimeRulesOnly(const TimeRulesOnly&) = delete;
  TimeRulesOnly& operator=(const TimeRulesOnly&) = delete;
};

// A desktop's clipboard manager that polls: it looks at the clipboard every 10 ms, and once it
// sees it empty it puts its entry back `after` later, when the clipboard is still empty then
// (managers that poll keep their last entry and write it back a set time after they saw it
// go). It runs on a thread of its own until it is stopped or destroyed.
class ClipboardManager {
 public:
  ClipboardManager(std::string entry, std::chrono::milliseconds after)
      : entry_(std::move(entry)), after_(after), thread_([this] { run(); }) {}
  ~ClipboardManager() { stop(); }
  ClipboardManager(const ClipboardManager&) = delete;
  ClipboardManager& operator=(const ClipboardManager&) = delete;

  void stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // How many times it has put its entry back.
  int put_backs() const { return put_backs_; }

 private:
  // Waits `d` or until stopped; false when stopped.
  bool nap(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return !cv_.wait_for(lk, d, [this] { return stop_; });
  }
  void run() {
    while (nap(std::chrono::milliseconds(10))) {
      if (!read_desktop_clipboard().empty()) continue;
      if (!nap(after_)) return;
      if (!read_desktop_clipboard().empty()) continue;
      core::run_process({"xclip", "-selection", "clipboard", "-i"},
                        {.stdin_text = entry_, .out = core::Stdio::Null, .err = core::Stdio::Null,
                         .timeout = std::chrono::seconds(5)});
      ++put_backs_;
    }
  }

  std::string entry_;
  std::chrono::milliseconds after_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<int> put_backs_{0};
  std::thread thread_;
};

// A desktop's clipboard manager that keeps every copy: it looks at the clipboard every 10 ms
// and, as soon as it holds a new text, takes the selection over with that same text (xclip
// owning it), so the copy outlives the program that made it. Every copy then looks like the
// manager's to an owner look. It runs on a thread of its own until it is stopped or destroyed.
class ClipboardTaker {
 public:
  ClipboardTaker() : thread_([this] { run(); }) {}
  ~ClipboardTaker() { stop(); }
  ClipboardTaker(const ClipboardTaker&) = delete;
  ClipboardTaker& operator=(const ClipboardTaker&) = delete;

  void stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // The texts it has taken over, in order.
  std::vector<std::string> taken() const {
    std::lock_guard lk(mu_);
    return taken_;
  }

 private:
  void run() {
    std::string kept;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        if (cv_.wait_for(lk, std::chrono::milliseconds(10), [this] { return stop_; })) return;
      }
      const std::string now = read_desktop_clipboard();
      if (now.empty() || now == kept) continue;
      core::run_process({"xclip", "-selection", "clipboard", "-i"},
                        {.stdin_text = now, .out = core::Stdio::Null, .err = core::Stdio::Null,
                         .timeout = std::chrono::seconds(5)});
      kept = now;
      std::lock_guard lk(mu_);
      taken_.push_back(now);
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::string> taken_;
  std::thread thread_;
};

}  // namespace zv::testkit
