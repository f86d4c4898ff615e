#include "core/spinner.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "core/banner.hpp"
#include "core/console.hpp"

namespace zv::core {

namespace detail {

struct SpinnerState {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string label;
  bool stop = false;      // set when the scope is left; never reset
  bool finished = false;  // the drawing thread has ended
};

namespace {

// Frame i of the ten Braille characters (each three bytes in UTF-8).
std::string_view frame_at(size_t i) { return _SPINNER_FRAMES.substr((i % 10) * 3, 3); }

void spin(const std::shared_ptr<SpinnerState>& st) {
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  size_t i = 0;
  std::unique_lock lk(st->mu);
  while (!st->stop) {
    std::string label = st->label;
    lk.unlock();
    long long elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(clock::now() - start).count();
    std::string text = "\r  " + _c(_ACCENT, frame_at(i)) + "  " + _c(_DIM, label + "\u2026") +
                       "   " + _c(_DIM, std::to_string(elapsed) + "s") + "    ";
    // A failed write ends the drawing; the wrapped block goes on.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
      lk.lock();
      break;
    }
    ++i;
    lk.lock();
    st->cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return st->stop; });
  }
  st->finished = true;
  st->cv.notify_all();
}

}  // namespace

SpinnerCore::SpinnerCore(std::string label) : state_(std::make_shared<SpinnerState>()) {
  state_->label = std::move(label);
}

SpinnerCore::~SpinnerCore() = default;

std::string SpinnerCore::label() const {
  std::lock_guard lk(state_->mu);
  return state_->label;
}

void SpinnerCore::set_label(std::string label) {
  std::lock_guard lk(state_->mu);
  state_->label = std::move(label);
}

void SpinnerCore::enter() {
  {
    std::lock_guard lk(state_->mu);
    state_->finished = false;
  }
  entered_ = true;
  left_ = false;
  std::thread([st = state_] { spin(st); }).detach();
}

void SpinnerCore::leave() {
  if (left_) return;
  left_ = true;
  {
    std::unique_lock lk(state_->mu);
    state_->stop = true;
    state_->cv.notify_all();
    // Wait at most 0.5 s for the drawing thread; one still running is left to end alone.
    state_->cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return state_->finished; });
  }
  _clear_status_line();
}

}  // namespace detail

_SyncSpinnerCtx _sync_spinner_ctx(std::string label) { return _SyncSpinnerCtx(std::move(label)); }
_AsyncSpinnerCtx _async_spinner_ctx(std::string label) {
  return _AsyncSpinnerCtx(std::move(label));
}

}  // namespace zv::core
