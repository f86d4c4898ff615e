#include "serve/server_exit.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <map>
#include <thread>
#include <vector>

#include "cloud/connection.hpp"
#include "cloud/outbox.hpp"
#include "cloud/device_doc.hpp"
#include "cloud/ordered_writer.hpp"
#include "control/commands.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/loop.hpp"
#include "core/process_table.hpp"
#include "core/state.hpp"
#include "core/worker.hpp"
#include "firebase/values.hpp"
#include "run/budget.hpp"

namespace zv::serve {

std::atomic<bool> _exit_scheduled{false};

namespace detail {
void (*exit_sleep)(double seconds) = [](double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
};
void (*exit_process)(int status) = [](int status) { ::_exit(status); };
void reset_exit_scheduled() { _exit_scheduled = false; }
}  // namespace detail

namespace {

namespace dd = cloud::device_doc;

constexpr const char* kCurrentRunFields[] = {dd::currentRunId,         dd::currentRunOwnerUid,
                                             dd::currentRunTitle,      dd::currentRunStartedAt,
                                             dd::currentRunPhase,      dd::currentRunPhaseStartedAt};

constexpr auto kRunEndPoll = std::chrono::milliseconds(100);
constexpr auto kRunEndRoom = std::chrono::seconds(60);

// A run is in flight from the moment the job worker takes its job until its end steps, its
// set-up and a silent retry's wait included, or (outside the worker) while it holds a browser.
bool run_in_flight() {
  if (control::_active_browser_ref.load() != nullptr) return true;
  try {
    // A job held at the gate when a Stop came is in flight too: its run writes the stop.
    return core::_QUEUE_STATE.get("current_job").has_value() || core::_QUEUE_STATE.get("gate_pending_job").has_value();
  } catch (...) {
    return false;
  }
}

// The grace part of the wait, on the loop and its wait clock: the time slept is counted, as the
// budget counts its ticks, so a scaled clock cuts both alike.
asio::awaitable<void> wait_grace_on_loop(std::chrono::steady_clock::duration grace,
                                         std::shared_ptr<std::promise<void>> done) {
  std::chrono::steady_clock::duration slept{};
  try {
    while (run_in_flight() && slept < grace) {
      co_await core::wait_clock().sleep(kRunEndPoll);
      slept += kRunEndPoll;
    }
  } catch (...) {
  }
  done->set_value();
}

// Waits until no run is in flight (a stopped run has written its end), within
// `run_end_wait()`. A loop that does not run the grace's wait leaves the thread to its own
// bound in real time.
void wait_for_run_end() {
  const RunEndWait bound = run_end_wait();
  if (!run_in_flight()) return;
  auto done = std::make_shared<std::promise<void>>();
  auto grace_over = done->get_future();
  try {
    asio::co_spawn(core::loop(), wait_grace_on_loop(bound.grace, done), asio::detached);
    grace_over.wait_for(bound.grace + bound.room);
  } catch (const std::exception& e) {
    core::log(std::string("[exit] run-end wait on the loop failed: ") + e.what(), "WARN");
  }
  const auto until = std::chrono::steady_clock::now() + bound.room;
  while (run_in_flight() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kRunEndPoll);
  if (run_in_flight()) core::log("[exit] the stopped run has not ended within its bound — exiting anyway", "WARN");
}

void run_exit(double delay_sec, std::string source, std::set<long long> protect, bool after_run) {
  if (after_run) wait_for_run_end();
  const double first = std::min(delay_sec, 2.0);
  const double rest = std::max(0.0, delay_sec - 2.0);
  detail::exit_sleep(first);
  _reap_child_processes(source, protect);
  // The stop's last events and status are still on their way to the store: let the ordered
  // writers finish within the rest of the delay.
  auto t0 = std::chrono::steady_clock::now();
  cloud::drain_writers_at_exit(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(rest)));
  double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // What the outbox has not landed yet stays in its file for the next start.
  cloud::outbox::stop_trying(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.5, rest - spent))));
  spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  detail::exit_sleep(std::max(0.0, rest - spent));
  core::log("Exiting server after Stop (" + source + ")", "WARN");
  std::fflush(stdout);
  detail::exit_process(0);
}

}  // namespace

void _clear_current_run_id_best_effort(const std::string& reason) {
  auto db = cloud::_firebase_db.load();
  if (!db) return;
  std::optional<std::string> device_id;
  try {
    device_id = core::load_device_id();
  } catch (const std::exception&) {
  }
  if (!device_id || device_id->empty()) return;
  const long long wid = core::WORKER_ID;
  auto doc = db->document(dd::path(*device_id));
  try {
    doc.update({{dd::busyWorkerIds, firebase::ArrayRemove(Record::array({wid}))},
                {dd::worker_field(wid), firebase::DELETE_FIELD}});
  } catch (const std::exception& e) {
    core::log("[device] busyWorkerIds release (" + reason + ", w" + std::to_string(wid) +
                  ") failed (non-fatal): " + e.what(),
              "DEBUG");
  }
  if (wid != 1) return;
  try {
    Record fields = Record::object();
    for (const char* f : kCurrentRunFields) fields[f] = firebase::DELETE_FIELD;
    doc.update(fields);
  } catch (const std::exception& e) {
    core::log("[device] currentRunId clear (" + reason + ") failed (non-fatal): " + e.what(),
              "DEBUG");
  }
}

int _reap_child_processes(const std::string& source, const std::set<long long>& protect_pids) {
  int count = 0;
  try {
    auto table = core::load_process_table();
    const pid_t self = table->current_pid();
    std::multimap<pid_t, pid_t> children;
    for (const auto& p : table->processes()) children.emplace(p.ppid, p.pid);
    // Every descendant, parents before their children.
    std::vector<pid_t> order;
    std::vector<pid_t> frontier{self};
    while (!frontier.empty()) {
      std::vector<pid_t> next;
      for (pid_t parent : frontier) {
        auto [lo, hi] = children.equal_range(parent);
        for (auto it = lo; it != hi; ++it)
          if (it->second != self) {
            order.push_back(it->second);
            next.push_back(it->second);
          }
      }
      frontier = std::move(next);
    }
    for (pid_t pid : order) {
      if (protect_pids.count(pid)) continue;
      try {
        table->process(pid).kill();
        ++count;
      } catch (const core::NoSuchProcess&) {
      } catch (const core::AccessDenied&) {
      }
    }
    if (count > 0)
      core::log("[" + source + "] Reaped " + std::to_string(count) + " child process(es) before exit");
  } catch (const std::exception& e) {
    core::log("[" + source + "] Child-process sweep failed (non-fatal): " + e.what(), "WARN");
  }
  return count;
}

RunEndWait run_end_wait() { return {run::BUDGET_TICK + run::STOP_GRACE, kRunEndRoom}; }

void _schedule_server_exit(const std::string& source, double delay_sec,
                           const std::set<long long>& protect_pids, bool after_run) {
  if (_exit_scheduled.exchange(true)) {
    core::log("[" + source + "] Exit already scheduled — ignoring duplicate");
    return;
  }
  _clear_current_run_id_best_effort("exit-" + source);
  std::thread t(run_exit, std::max(0.0, delay_sec), source, protect_pids, after_run);
  t.detach();
}

void _install_server_exit_hook() {
  control::set_server_exit_hook([](const std::string& source, const control::ServerExitOptions& o) {
    std::set<long long> protect(o.protect_pids.begin(), o.protect_pids.end());
    _schedule_server_exit(source, o.delay_sec, protect, o.after_run);
  });
}

}  // namespace zv::serve
