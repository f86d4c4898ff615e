/*
 * Keeps a counter in the shared queue state; each change reads and writes it inside one helper, so
 * two threads cannot lose an update once the lock exists.
 */
#include "serve/pending_enq.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/state.hpp"

namespace zv::serve {

namespace {

constexpr const char* kCounter = "_pending_listener_enqueues";
constexpr const char* kLock = "_pending_enq_lock";

long long counter() { return core::_QUEUE_STATE.get_or<long long>(kCounter, 0); }
void set_counter(long long v) { core::_QUEUE_STATE.set(kCounter, v); }

// Runs `fn` under the counter's lock when there is one.
template <class F>
auto locked(F fn) {
  // This copy is declared before the guard, so the mutex outlives the unlock.
  core::QueueLock lock = core::_QUEUE_STATE.get_or<core::QueueLock>(kLock, nullptr);
  if (!lock) return fn();
  std::lock_guard guard(*lock);
  return fn();
}

}  // namespace

void _pending_enq_inc() {
  locked([] { set_counter(counter() + 1); });
}

void _pending_enq_dec() {
  locked([] { set_counter(std::max(0LL, counter() - 1)); });
}

long long _pending_enq_read() {
  return locked([] { return counter(); });
}

void _pending_enq_reset() {
  locked([] { set_counter(0); });
}

void _create_pending_enq_lock() {
  // An existing lock stays: replacing it would let holders of the old and new one in together.
  if (!core::_QUEUE_STATE.get_or<core::QueueLock>(kLock, nullptr))
    core::_QUEUE_STATE.set(kLock, std::make_shared<std::mutex>());
}

}  // namespace zv::serve
