// The desktop clipboard as another program on the desktop sees it: xclip itself, outside the
// program's clipboard lock (the code under test may hold it while a test looks).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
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

// The thread of a stand-in desktop program: it runs its body until stopped or destroyed, and
// the body naps between its looks. Declared last in its holder, so the body never outlives
// what it uses.
class DesktopLoop {
 public:
  DesktopLoop() = default;
  ~DesktopLoop() { stop(); }
  DesktopLoop(const DesktopLoop&) = delete;
  DesktopLoop& operator=(const DesktopLoop&) = delete;

  void start(std::function<void()> body) { thread_ = std::thread(std::move(body)); }
  void stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Waits `d` or until stopped; false when stopped.
  bool nap(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return !cv_.wait_for(lk, d, [this] { return stop_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Puts `text` on the clipboard with xclip, which stays behind as the selection's owner.
inline void xclip_owns(const std::string& text) {
  core::run_process({"xclip", "-selection", "clipboard", "-i"},
                    {.stdin_text = text, .out = core::Stdio::Null, .err = core::Stdio::Null,
                     .timeout = std::chrono::seconds(5)});
}

// A desktop's clipboard manager that polls: it looks at the clipboard every 10 ms, and once it
// sees it empty it puts its entry back `after` later, when the clipboard is still empty then
// (managers that poll keep their last entry and write it back a set time after they saw it
// go). It runs on a thread of its own until it is stopped or destroyed.
class ClipboardManager {
 public:
  ClipboardManager(std::string entry, std::chrono::milliseconds after) : entry_(std::move(entry)), after_(after) {
    loop_.start([this] { run(); });
  }
  void stop() { loop_.stop(); }
  // How many times it has put its entry back.
  int put_backs() const { return put_backs_; }

 private:
  void run() {
    while (loop_.nap(std::chrono::milliseconds(10))) {
      if (!read_desktop_clipboard().empty()) continue;
      if (!loop_.nap(after_)) return;
      if (!read_desktop_clipboard().empty()) continue;
      xclip_owns(entry_);
      ++put_backs_;
    }
  }

  std::string entry_;
  std::chrono::milliseconds after_;
  std::atomic<int> put_backs_{0};
  DesktopLoop loop_;
};

// A program that takes the clipboard over as soon as it holds a new text (it looks every
// 10 ms), with xclip owning it: a desktop's clipboard manager that keeps every copy takes it
// over with that same text, so the copy outlives the program that made it and every copy looks
// like the manager's to an owner look. With `puts`, it stands for another program copying
// right after each copy (the user's own copy, another research's late one): it takes the
// clipboard over with that text instead, and the text the clipboard held when it began is no
// new copy to it. With `after`, it takes each copy over that long after it saw it; with `times`
// above one, it takes it over again that many times in all, 50 ms apart (a manager that
// re-owns what it just took). It runs on a thread of its own until it is stopped or destroyed.
struct TakeOver {
  std::optional<std::string> puts;
  std::chrono::milliseconds after{0};
  int times = 1;
};

class ClipboardTaker {
 public:
  explicit ClipboardTaker(std::optional<std::string> puts = std::nullopt) : ClipboardTaker(TakeOver{std::move(puts)}) {}
  explicit ClipboardTaker(TakeOver how) : how_(std::move(how)) {
    if (how_.puts) last_ = read_desktop_clipboard();
    loop_.start([this] { run(); });
  }
  void stop() { loop_.stop(); }
  // The texts it has taken over, in order (each once, however many times it took it).
  std::vector<std::string> taken() const {
    std::lock_guard lk(mu_);
    return taken_;
  }

 private:
  void run() {
    while (loop_.nap(std::chrono::milliseconds(10))) {
      const std::string now = read_desktop_clipboard();
      if (now.empty() || now == last_ || (how_.puts && now == *how_.puts)) continue;
      if (how_.after.count() > 0 && !loop_.nap(how_.after)) return;
      for (int i = 0; i < how_.times; ++i) {
        if (i > 0 && !loop_.nap(std::chrono::milliseconds(50))) return;
        xclip_owns(how_.puts.value_or(now));
      }
      last_ = now;
      std::lock_guard lk(mu_);
      taken_.push_back(now);
    }
  }

  TakeOver how_;
  std::string last_;  // on the thread only, once it began
  mutable std::mutex mu_;
  std::vector<std::string> taken_;
  DesktopLoop loop_;
};

}  // namespace zv::testkit
