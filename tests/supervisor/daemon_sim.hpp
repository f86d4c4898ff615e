// The daemon's loops on simulated time: a clock that jumps through every pause, workers whose
// exits are planned per slot and start, and every process, port and file seam recorded.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../core/capture.hpp"
#include "core/interrupt.hpp"
#include "supervisor/daemon.hpp"

namespace zv::supervisor::test {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// What one start of a worker does.
struct Plan {
  std::optional<double> exit_at;  // absolute simulated time of its exit (never: runs on)
  int rc = 1;
  bool ignore_term = false;
  std::string start_error;  // the start fails so
  std::string open_error;   // a log file cannot be opened
};

class SimDaemon;

class SimWorker : public WorkerProcess {
 public:
  SimWorker(SimDaemon* d, pid_t pid, Plan p) : d_(d), pid_(pid), plan_(std::move(p)) {}
  pid_t pid() const override { return pid_; }
  std::optional<int> poll() override;
  std::optional<int> wait_or_interrupt() override;
  void end_within(double) override { ended_ = true; }
  void terminate() override;
  void kill() override;
  void close_logs() override { closed_ = true; }
  bool ended_ = false, closed_ = false;

 private:
  SimDaemon* d_;
  pid_t pid_;
  Plan plan_;
};

class SimDaemon {
 public:
  struct Spawn {
    int k;  // worker id (1 without --worker-id)
    std::vector<std::string> argv;
    fs::path out, err;
    double t;
    pid_t pid;
  };

  double t0 = 1'000'000;
  double t = t0;
  double interrupt_at = kInf;
  bool interrupted = false;
  // The plan of start `n` (0 first) of worker `k`.
  std::function<Plan(int k, int n)> plan = [](int, int) { return Plan{}; };
  std::function<std::optional<Record>(int port, double t)> health = [](int, double) {
    return std::optional<Record>();
  };
  std::function<bool(int k, int n)> conflict = [](int, int) { return false; };
  // Start `n` of worker `k` was refused: another process serves its slot (that process's pid).
  std::function<std::optional<pid_t>(int k, int n)> slot_holder = [](int, int) { return std::optional<pid_t>(); };
  std::function<ProcList()> procs = [] { return ProcList{}; };
  // What freeing a refused worker's port finds and does.
  std::function<PortFreeing(int port)> freeing = [](int) { return PortFreeing{}; };
  bool port_frees = true;

  std::vector<Spawn> spawns;
  std::vector<std::pair<double, std::string>> audits;
  std::vector<std::vector<pid_t>> killed;
  std::vector<int> freed_ports;
  std::vector<int> freed_slots;
  std::vector<std::tuple<long long, long long, long long>> dead_markers;
  std::vector<size_t> audits_before_marker;  // for each marker, the audit lines written before it
  std::vector<std::pair<int, double>> probes;
  std::vector<std::optional<std::uintmax_t>> conflict_since;
  std::vector<pid_t> terminated, sigkilled;
  std::map<int, int> starts;
  std::vector<SimWorker*> workers;
  pid_t next_pid = 5000;

  // The worker whose error log this is.
  static int worker_of(const fs::path& err) {
    const std::string name = err.filename().string();
    return name.rfind("backend-", 0) == 0 ? std::stoi(name.substr(8)) : 1;
  }

  DaemonContext context(int n_workers, int port = 8000) {
    DaemonContext c;
    c.port = port;
    c.script_path = "/opt/zv/zelvane";
    c.worker_exe = "/opt/zv/zelvane";
    c.self_pid = 4242;
    c.n_workers = n_workers;
    c.log_dir = "/var/zv/logs";
    c.serve_log = c.log_dir / "backend.log";
    c.serve_err = c.log_dir / "backend.err.log";
    c.now = [this] { return t; };
    c.sleep = [this](double s) {
      if (t + s >= interrupt_at) {
        t = std::max(t, interrupt_at);
        interrupted = true;
        return false;
      }
      t += s;
      return true;
    };
    c.interrupted = [this] { return interrupted; };
    c.spawn = [this](const std::vector<std::string>& argv, const fs::path& out,
                     const fs::path& err) {
      int k = 1;
      for (size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == "--worker-id") k = std::stoi(argv[i + 1]);
      int n = starts[k]++;
      Plan p = plan(k, n);
      WorkerStart s;
      if (!p.open_error.empty()) {
        s.open_error = p.open_error;
        return s;
      }
      if (!p.start_error.empty()) {
        s.start_error = p.start_error;
        return s;
      }
      pid_t pid = next_pid++;
      if (p.exit_at) p.exit_at = std::max(*p.exit_at, t);
      auto w = std::make_unique<SimWorker>(this, pid, p);
      workers.push_back(w.get());
      spawns.push_back({k, argv, out, err, t, pid});
      s.process = std::move(w);
      return s;
    };
    c.probe = [this](int port) {
      probes.push_back({port, t});
      return health(port, t);
    };
    c.enumerate = [this] { return procs(); };
    c.kill_pids = [this](const std::vector<pid_t>& pids) {
      killed.push_back(pids);
      return static_cast<int>(pids.size());
    };
    c.wait_port_free = [this](int, double) { return port_frees; };
    c.free_port = [this](int port) {
      freed_ports.push_back(port);
      return freeing(port);
    };
    c.port_conflict = [this](const fs::path& err, std::optional<std::uintmax_t> since) {
      conflict_since.push_back(since);
      const int k = worker_of(err);
      return conflict(k, starts[k] - 1);
    };
    c.slot_taken = [this](const fs::path& err, std::optional<std::uintmax_t>) {
      const int k = worker_of(err);
      return slot_holder(k, starts[k] - 1).has_value();
    };
    c.free_slot = [this](int k) {
      freed_slots.push_back(k);
      const auto holder = slot_holder(k, starts[k] - 1);
      return holder ? std::vector<pid_t>{*holder} : std::vector<pid_t>{};
    };
    c.write_dead_marker = [this](long long k, long long pid, long long n) {
      dead_markers.emplace_back(k, pid, n);
      audits_before_marker.push_back(audits.size());
    };
    c.audit = [this](const std::string& m) { audits.emplace_back(t - t0, m); };
    return c;
  }

  // Runs `loop` until it ends (an interrupt ends it through SystemExit); what it logged, without
  // the time.
  std::vector<std::string> run(const std::function<void()>& loop, std::optional<int>* status = nullptr) {
    std::string out = core::test::captured([&] {
      try {
        loop();
      } catch (const core::SystemExit& e) {
        if (status) *status = e.code;
      } catch (const core::KeyboardInterrupt&) {
        if (status) *status = 130;
      }
    });
    return core::test::log_tails(out);
  }

  std::vector<Spawn> spawns_of(int k) const {
    std::vector<Spawn> out;
    for (const auto& s : spawns)
      if (s.k == k) out.push_back(s);
    return out;
  }
};

inline std::optional<int> SimWorker::poll() {
  if (plan_.exit_at && d_->t >= *plan_.exit_at) return plan_.rc;
  return std::nullopt;
}

inline std::optional<int> SimWorker::wait_or_interrupt() {
  double until = plan_.exit_at.value_or(kInf);
  if (d_->interrupt_at <= until) {
    d_->t = std::max(d_->t, d_->interrupt_at);
    d_->interrupted = true;
    return std::nullopt;
  }
  d_->t = std::max(d_->t, until);
  return plan_.rc;
}

inline void SimWorker::terminate() {
  d_->terminated.push_back(pid_);
  if (plan_.ignore_term) return;
  if (!plan_.exit_at || *plan_.exit_at > d_->t) {
    plan_.exit_at = d_->t;
    plan_.rc = -15;
  }
}

inline void SimWorker::kill() {
  d_->sigkilled.push_back(pid_);
  if (!plan_.exit_at || *plan_.exit_at > d_->t) {
    plan_.exit_at = d_->t;
    plan_.rc = -9;
  }
}

// Lines that contain `part`.
inline std::vector<std::string> with(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace zv::supervisor::test
