/*
 * Keeps process-wide tables of armed faults and hangs behind one mutex, which check_fault consults
 * around a request. A before_send check first serves a pending hang and then looks for a matching
 * fault, so one call can hang and still fail once released. Tests arm entries, and each hit uses
 * up one count.
 */
#include "firebase/faults.hpp"

#include <optional>
#include <thread>

#include "firebase/thread_faults.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace zv::firebase {

namespace {

struct Armed {
  std::string method;
  StatusCode code;
  int left;
  FaultWhen when;
  std::optional<std::thread::id> thread;  // none: any thread's calls
};

std::mutex g_mu;
std::vector<Armed> g_armed;
std::map<std::string, int, std::less<>> g_fired;
// Lets calls skip the mutex while nothing is armed. It stays true after the counts run out, until
// clear_faults.
std::atomic<bool> g_any{false};
std::map<std::string, int, std::less<>> g_hangs_left, g_hanging;
std::condition_variable g_released;
std::uint64_t g_release_round = 0;

}  // namespace

void inject_hang(std::string method, int count) {
  std::lock_guard lock(g_mu);
  g_hangs_left[std::move(method)] = count;
  g_any = true;
}

void release_hangs() {
  std::lock_guard lock(g_mu);
  ++g_release_round;
  g_released.notify_all();
}

int hanging(std::string_view method) {
  std::lock_guard lock(g_mu);
  auto it = g_hanging.find(method);
  return it == g_hanging.end() ? 0 : it->second;
}

namespace {
void arm(std::string method, StatusCode code, int count, FaultWhen when, std::optional<std::thread::id> thread) {
  std::lock_guard lock(g_mu);
  // Method, moment and thread together identify an entry, so a fault for one thread can stand
  // beside one for any thread. Entries whose count reached 0 stay listed and are reused here.
  for (auto& a : g_armed) {
    if (a.method == method && a.when == when && a.thread == thread) {
      a.code = code;
      a.left = count;
      g_any = true;
      return;
    }
  }
  g_armed.push_back(Armed{std::move(method), code, count, when, thread});
  g_any = true;
}
}  // namespace

void inject_fault(std::string method, StatusCode code, int count, FaultWhen when) {
  arm(std::move(method), code, count, when, std::nullopt);
}

void inject_fault_on_this_thread(std::string method, StatusCode code, int count, FaultWhen when) {
  arm(std::move(method), code, count, when, std::this_thread::get_id());
}

void clear_faults() {
  std::lock_guard lock(g_mu);
  g_armed.clear();
  g_fired.clear();
  // g_hanging is left alone: each released call lowers its own count, and clearing it first would
  // take that count to -1.
  g_hangs_left.clear();
  ++g_release_round;
  g_released.notify_all();
  g_any = false;
}

int faults_fired(std::string_view method) {
  std::lock_guard lock(g_mu);
  auto it = g_fired.find(method);
  return it == g_fired.end() ? 0 : it->second;
}

namespace detail {

void check_fault(std::string_view method, FaultWhen when) {
  if (!g_any.load(std::memory_order_relaxed)) return;
  StatusCode code;
  {
    std::unique_lock lock(g_mu);
    if (when == FaultWhen::before_send) {
      auto h = g_hangs_left.find(method);
      if (h != g_hangs_left.end() && h->second > 0) {
        --h->second;
        const std::string name(method);
        ++g_hanging[name];
        // The round is noted under the lock, and the wait frees g_mu while blocked. Comparing
        // rounds ignores spurious wakeups and makes a hang that starts after a release wait for
        // the next one.
        const auto round = g_release_round;
        g_released.wait(lock, [round] { return g_release_round != round; });
        --g_hanging[name];
      }
    }
    auto it = g_armed.begin();
    const std::thread::id self = std::this_thread::get_id();
    for (; it != g_armed.end(); ++it)
      if (it->method == method && it->when == when && it->left > 0 && (!it->thread || *it->thread == self)) break;
    if (it == g_armed.end()) return;
    code = it->code;
    --it->left;
    ++g_fired[std::string(method)];
  }
  throw FirestoreError(code, when == FaultWhen::before_send ? "injected fault before the request"
                                                            : "injected fault after the reply");
}

}  // namespace detail

}  // namespace zv::firebase
