#include "core/loop.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zv::core {

namespace {
std::atomic<std::thread::id> g_loop_thread{};
}

asio::io_context& loop() {
  // Never destroyed: process-wide state (the job queue's events and their waiters' timers) is
  // torn down at exit after function-local statics, and must still find its io_context then.
  static auto* ctx = new asio::io_context;
  return *ctx;
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

asio::thread_pool& abandonable_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

namespace {
thread_local const std::atomic<bool>* t_abandon_flag = nullptr;
}

bool current_job_abandoned() { return t_abandon_flag && t_abandon_flag->load(); }

detail::AbandonScope::AbandonScope(const std::atomic<bool>* flag) : previous_(t_abandon_flag) {
  t_abandon_flag = flag;
}

detail::AbandonScope::~AbandonScope() { t_abandon_flag = previous_; }

void run_loop() {
  g_loop_thread = std::this_thread::get_id();
  auto& ctx = loop();
  ctx.restart();
  ctx.run();
  g_loop_thread = std::thread::id{};
}

bool on_loop_thread() { return g_loop_thread.load() == std::this_thread::get_id(); }

void post_to_loop(std::function<void()> fn) { asio::post(loop(), std::move(fn)); }

namespace {

class SteadyWaitClock final : public WaitClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) override {
    co_await throw_if_cancelled();
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

SteadyWaitClock g_steady_clock;
std::atomic<WaitClock*> g_wait_clock{&g_steady_clock};

// True while no test clock is installed: bounded waits then use a deadline timer of their own.
bool real_clock_installed() { return g_wait_clock.load() == &g_steady_clock; }

}  // namespace

WaitClock& wait_clock() { return *g_wait_clock.load(); }

void set_wait_clock(WaitClock* clock) { g_wait_clock = clock ? clock : &g_steady_clock; }

std::chrono::steady_clock::duration io_bound(std::chrono::steady_clock::duration d) {
  return wait_clock().whole(d);
}

namespace detail {
// One task parked on one or more events. The first `set` among them records its tag and
// cancels the timer; a timer cancelled with no tag recorded is the task's own cancellation.
// `mu` spans a `set`'s claim and its post to the timer's executor, and the task's leaving:
// once the task has left, no `set` is still posting to an executor it may have taken along.
struct EventWaiter {
  explicit EventWaiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::mutex mu;
  std::atomic<int> woken_by{-1};
};
}  // namespace detail

namespace detail {
using Waiters = std::vector<std::pair<std::shared_ptr<EventWaiter>, int>>;
}  // namespace detail

namespace {

using detail::EventWaiter;
using detail::Waiters;

[[noreturn]] void throw_cancelled() {
  throw std::system_error(asio::error::operation_aborted, "cancelled");
}

bool cancel_requested(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

struct Event::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool flag = false;
  Waiters waiters;
};

Event::Event() : state_(std::make_shared<State>()) {}

void Event::set() {
  Waiters wake;
  {
    std::lock_guard lk(state_->mu);
    state_->flag = true;
    wake.swap(state_->waiters);
  }
  state_->cv.notify_all();
  for (auto& [w, tag] : wake) {
    std::lock_guard wl(w->mu);
    int none = -1;
    if (!w->woken_by.compare_exchange_strong(none, tag)) continue;  // another event won
    // A timer may only be touched on its own executor.
    asio::post(w->timer.get_executor(), [w = w] { w->timer.cancel(); });
  }
}

void Event::clear() {
  std::lock_guard lk(state_->mu);
  state_->flag = false;
}

bool Event::is_set() const {
  std::lock_guard lk(state_->mu);
  return state_->flag;
}

asio::awaitable<int> Event::park(std::vector<std::shared_ptr<State>> states,
                                 std::chrono::steady_clock::time_point deadline) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cancel_requested(cs)) throw_cancelled();
  auto w = std::make_shared<EventWaiter>(co_await asio::this_coro::executor);
  // The task leaves its events on every way out: when the wait ends, and when its loop is
  // destroyed while it is parked (the loop destroys the task with it). No event keeps a waiter
  // whose timer and executor belong to a loop that is gone, so a later `set`, or the event's own
  // end at the process's exit, touches no such loop.
  struct Leave {
    const std::vector<std::shared_ptr<State>>& states;
    const std::shared_ptr<EventWaiter>& w;
    bool left = false;
    // True when nobody woke the waiter (it is marked finished, so a late `set` does not touch it).
    bool leave() {
      left = true;
      for (auto& st : states) {
        std::lock_guard lk(st->mu);
        std::erase_if(st->waiters, [&](const auto& p) { return p.first == w; });
      }
      std::lock_guard wl(w->mu);
      int none = -1;
      return w->woken_by.compare_exchange_strong(none, -2);
    }
    ~Leave() {
      if (!left) leave();
    }
  } leave{states, w};
  w->timer.expires_at(deadline);
  for (size_t i = 0; i < states.size(); ++i) {
    std::lock_guard lk(states[i]->mu);
    if (states[i]->flag) {
      int none = -1;
      w->woken_by.compare_exchange_strong(none, static_cast<int>(i));
      break;
    }
    states[i]->waiters.emplace_back(w, static_cast<int>(i));
  }
  std::error_code ec;
  if (w->woken_by.load() < 0)
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  const bool nobody = leave.leave();
  if (!nobody) co_return w->woken_by.load();
  if (ec == asio::error::operation_aborted) throw_cancelled();
  co_return -1;
}

namespace {
// Sets `alarm` once the wait clock has slept `d`.
asio::awaitable<void> ring_after(std::chrono::steady_clock::duration d,
                                 std::shared_ptr<Event> alarm) {
  co_await wait_clock().sleep(d);
  alarm->set();
}
}  // namespace

asio::awaitable<bool> Event::wait(std::chrono::steady_clock::duration timeout) const {
  using Clock = std::chrono::steady_clock;
  std::vector<std::shared_ptr<State>> states{state_};
  if (timeout == Clock::duration::max() || real_clock_installed()) {
    auto deadline = Clock::time_point::max();
    const auto now = Clock::now();
    if (timeout < deadline - now) deadline = now + timeout;
    const int tag = co_await park(std::move(states), deadline);
    if (tag >= 0) co_return true;
    co_return is_set();
  }
  // A test clock is installed: the bound is one sleep of that clock, raced against the event.
  if (timeout <= Clock::duration::zero()) {
    co_await throw_if_cancelled();
    co_return is_set();
  }
  auto alarm = std::make_shared<Event>();
  states.push_back(alarm->state_);
  auto ex = co_await asio::this_coro::executor;
  Task ringer = Task::start(ex, ring_after(timeout, alarm));
  int tag = -1;
  std::exception_ptr failure;
  try {
    tag = co_await park(std::move(states), Clock::time_point::max());
  } catch (...) {
    failure = std::current_exception();
  }
  ringer.cancel();
  // The ringer's sleep belongs to the clock: let it unwind before the wait ends.
  if (failure) co_await asio::this_coro::reset_cancellation_state();
  co_await ringer.wait();
  if (failure) std::rethrow_exception(failure);
  if (tag == 0) co_return true;
  co_return is_set();
}

asio::awaitable<int> wait_first(const Event& a, const Event& b) {
  std::vector<std::shared_ptr<Event::State>> states{a.state_, b.state_};
  co_return co_await Event::park(std::move(states), std::chrono::steady_clock::time_point::max());
}

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void rethrow_if_cancelled() {
  auto e = std::current_exception();
  if (is_cancellation(e)) std::rethrow_exception(e);
}

asio::awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cancel_requested(cs)) throw_cancelled();
}

bool Event::wait_blocking(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lk(state_->mu);
  if (timeout == std::chrono::steady_clock::duration::max()) {
    state_->cv.wait(lk, [&] { return state_->flag; });
    return true;
  }
  return state_->cv.wait_for(lk, timeout, [&] { return state_->flag; });
}

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d, const Event* stop) {
  if (stop) {
    const bool stopped = co_await stop->wait(d);
    co_return !stopped;
  }
  co_await wait_clock().sleep(d);
  co_return true;
}

struct Task::State {
  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  asio::cancellation_signal signal;  // emitted on `ex` only
  Event finished;
  std::atomic<bool> done{false};
  std::exception_ptr error;  // written before `done`
};

Task Task::start(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  Task t;
  t.state_ = std::make_shared<State>(ex);
  auto st = t.state_;
  asio::co_spawn(ex, std::move(body),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                   st->error = std::move(e);
                   st->done = true;
                   st->finished.set();
                 }));
  return t;
}

Task Task::start(asio::awaitable<void> body) {
  return start(loop().get_executor(), std::move(body));
}

void Task::cancel() const {
  if (!state_) return;
  auto st = state_;
  asio::post(st->ex, [st] {
    if (!st->done) st->signal.emit(asio::cancellation_type::terminal);
  });
}

bool Task::done() const { return state_ && state_->done.load(); }

asio::awaitable<void> Task::wait() const {
  if (!state_) co_return;
  auto st = state_;
  while (!st->done) co_await st->finished.wait();
}

asio::awaitable<bool> Task::finished_within(std::chrono::steady_clock::duration d) const {
  if (!state_) co_return true;
  auto st = state_;
  if (st->done) co_return true;
  // `done` is set before `finished`, which is never cleared: one bounded wait decides.
  co_await st->finished.wait(d);
  co_return st->done.load();
}

std::exception_ptr Task::error() const { return done() ? state_->error : nullptr; }

bool Task::cancelled() const { return is_cancellation(error()); }



}  // namespace zv::core
