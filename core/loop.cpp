#include "core/loop.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zv::core {

namespace {
std::atomic<std::thread::id> g_loop_thread{};
}

asio::io_context& loop() {
  static asio::io_context ctx;
  return ctx;
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

void run_loop() {
  g_loop_thread = std::this_thread::get_id();
  auto& ctx = loop();
  ctx.restart();
  ctx.run();
  g_loop_thread = std::thread::id{};
}

bool on_loop_thread() { return g_loop_thread.load() == std::this_thread::get_id(); }

void post_to_loop(std::function<void()> fn) { asio::post(loop(), std::move(fn)); }

struct Event::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool flag = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
};

Event::Event() : state_(std::make_shared<State>()) {}

void Event::set() {
  std::vector<std::shared_ptr<asio::steady_timer>> wake;
  {
    std::lock_guard lk(state_->mu);
    state_->flag = true;
    wake.swap(state_->waiters);
  }
  state_->cv.notify_all();
  // A timer may only be touched on its own executor.
  for (auto& t : wake) asio::post(t->get_executor(), [t] { t->cancel(); });
}

void Event::clear() {
  std::lock_guard lk(state_->mu);
  state_->flag = false;
}

bool Event::is_set() const {
  std::lock_guard lk(state_->mu);
  return state_->flag;
}

asio::awaitable<bool> Event::wait(std::chrono::steady_clock::duration timeout) const {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  if (timeout == std::chrono::steady_clock::duration::max())
    timer->expires_at(std::chrono::steady_clock::time_point::max());
  else
    timer->expires_after(timeout);
  {
    std::lock_guard lk(state_->mu);
    if (state_->flag) co_return true;
    state_->waiters.push_back(timer);
  }
  std::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lk(state_->mu);
  std::erase(state_->waiters, timer);
  co_return state_->flag;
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
  if (stop) co_return !co_await stop->wait(d);
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
  co_return true;
}

}  // namespace zv::core
