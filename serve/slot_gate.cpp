#include "serve/slot_gate.hpp"

#include <mutex>

#include "core/console.hpp"

namespace zv::serve {

namespace {

std::mutex g_mu;
std::string g_reason;

}  // namespace

core::Event& slot_held() {
  static auto* held = [] {
    auto* e = new core::Event();  // outlives static destruction: the waiting thread may set it
    e->set();
    return e;
  }();
  return *held;
}

void slot_taken_by_terminal_run(long long worker_id) {
  const std::string n = std::to_string(worker_id);
  {
    std::lock_guard lk(g_mu);
    g_reason = "worker " + n + "'s browser profile is in use by a research run at the terminal";
  }
  slot_held().clear();
  core::log("[worker] slot " + n +
                " is in use by a research run at the terminal — serving, but no job starts until that run ends",
            "WARN");
}

void slot_now_held() {
  bool was_waiting = false;
  {
    std::lock_guard lk(g_mu);
    was_waiting = !g_reason.empty();
    g_reason.clear();
  }
  slot_held().set();
  if (was_waiting) core::log("[worker] the terminal run left the slot — jobs start again");
}

std::string slot_wait_reason() {
  std::lock_guard lk(g_mu);
  return g_reason;
}

}  // namespace zv::serve
