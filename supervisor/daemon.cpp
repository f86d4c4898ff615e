/*
 * Supervises the backend's worker processes for the life of the daemon. `run_daemon` picks the log
 * folder, takes the single-instance lock, sweeps stale processes and probes the lazy modules, then
 * enters the single-worker or the multi-worker loop. Both loops sort a worker's exit into clean,
 * port conflict, slot taken or crash, and keep the history for that in a `WorkerRecord`. The
 * multi-worker loop also polls each worker's health through the watchdog. Clock, process and port
 * operations go through the functions in `DaemonContext`, which `system_daemon_context` fills with
 * the real ones.
 */
#include "supervisor/daemon.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

#include "core/claims.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/http.hpp"
#include "core/interrupt.hpp"
#include "core/log_text.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "supervisor/blocking_clock.hpp"
#include "supervisor/ports.hpp"
#include "supervisor/process_age.hpp"
#include "supervisor/process_kill.hpp"
#include "supervisor/supervisor_lock.hpp"
#include "supervisor/sweep.hpp"

// The descriptors of the modules this build opens on first use (made by cmake/lazy_stubs.sh
// inside the main module). Weak: a program linked without the lazy modules has none to probe.
extern "C" {
__attribute__((weak, visibility("hidden"))) extern zv_lazy_module zv_lazy_firestore;
__attribute__((weak, visibility("hidden"))) extern zv_lazy_module zv_lazy_curl;
__attribute__((weak, visibility("hidden"))) extern zv_lazy_module zv_lazy_keystore;
__attribute__((weak, visibility("hidden"))) extern zv_lazy_module zv_lazy_taglib;
}

namespace zv::supervisor {

namespace {

std::mutex g_audit_mu;
// Guarded by `g_audit_mu`. Empty until `run_daemon` has chosen the log folder; `_sup_audit` uses
// the state folder's log until then.
fs::path g_audit_log;  // backend.log of the running daemon

std::string local_hms() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string num(long long v) { return std::to_string(v); }

std::string join_with(const std::vector<std::string>& parts, const std::string& sep) {
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) s += (i ? sep : std::string()) + parts[i];
  return s;
}

// Ctrl+C inside a loop's pause.
struct Interrupted {};

// Turns an interrupted pause into an exception, so that a pause deep inside `handle_exit` unwinds
// to `multi_worker_loop`, which terminates the workers. The single-worker loop tests the result of
// its pauses itself.
void pause_or_throw(DaemonContext& c, double seconds) {
  if (!c.sleep(seconds)) throw Interrupted{};
}

[[noreturn]] void end_after_interrupt(const std::string& line) {
  core::log(line);
  throw core::SystemExit{0};
}

std::string type_name(const std::exception& e) {
  int status = 0;
  // The demangled name is allocated with malloc and belongs to the caller, hence the free below;
  // when demangling fails, the raw name is used and freeing null does nothing.
  char* d = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && d) ? d : typeid(e).name();
  std::free(d);
  return name;
}

std::uintmax_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  // A log that does not exist yet counts as 0 bytes, which is where the next worker's output will
  // begin.
  return ec ? 0 : n;
}

// A worker started as a child of the daemon, writing into two files the daemon opened.
class ChildWorker : public WorkerProcess {
 public:
  // Takes over both descriptors; `close_logs` is what closes them.
  ChildWorker(core::Child child, int out_fd, int err_fd)
      : child_(std::move(child)), out_fd_(out_fd), err_fd_(err_fd) {}
  ~ChildWorker() override { close_logs(); }

  pid_t pid() const override { return child_.pid(); }
  std::optional<int> poll() override { return child_.poll(); }
  // Returns the exit code, or no value when Ctrl+C came first. It polls the child and waits on the
  // interrupt event for 50 ms in turn.
  std::optional<int> wait_or_interrupt() override {
    for (;;) {
      if (auto rc = child_.poll()) return rc;
      if (core::interrupt_event().wait_blocking(std::chrono::milliseconds(50))) {
        // The child may have ended during the same wait; its exit code then takes precedence over
        // the interrupt.
        if (auto rc = child_.poll()) return rc;
        return std::nullopt;
      }
    }
  }
  // Blocks until the child is gone: it gets `seconds` to end by itself (0.25 becomes 250 ms), then
  // it is killed and waited for.
  void end_within(double seconds) override {
    auto bound = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    if (child_.wait_for(bound)) return;
    child_.kill();
    child_.wait();
  }
  // A failed signal is thrown as an exception; the callers catch it, because the worker may simply
  // have ended already.
  void terminate() override {
    std::string error;
    if (!child_.terminate(&error)) throw std::runtime_error(error);
  }
  void kill() override {
    std::string error;
    if (!child_.kill(&error)) throw std::runtime_error(error);
  }
  void close_logs() override {
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    // The -1 makes a second call harmless, which matters because the destructor calls this again
    // after an explicit close.
    out_fd_ = err_fd_ = -1;
  }

 private:
  core::Child child_;
  int out_fd_, err_fd_;
};

int open_append(const fs::path& p, std::string& error) {
  // Append mode puts each write at the current end of the file, so the worker's output and the
  // daemon's audit lines can share a log without overwriting each other. Close-on-exec keeps the
  // descriptor from leaking into other programs the daemon starts.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) error = std::string(std::strerror(errno)) + ": " + core::quoted_form(p.string());
  return fd;
}

// `process` is set only when both logs opened and the child started. Each earlier failure closes
// what was opened so far and fills the matching error text.
WorkerStart start_child_worker(const std::vector<std::string>& argv, const fs::path& out_log,
                               const fs::path& err_log) {
  WorkerStart s;
  int out_fd = open_append(out_log, s.open_error);
  if (out_fd < 0) return s;
  int err_fd = open_append(err_log, s.open_error);
  if (err_fd < 0) {
    ::close(out_fd);
    return s;
  }
  core::ProcOptions o;
  o.out = core::Stdio::Fd;
  o.err = core::Stdio::Fd;
  o.out_fd = out_fd;
  o.err_fd = err_fd;
  std::string error;
  auto child = core::Child::start(argv, o, &error);
  if (!child) {
    ::close(out_fd);
    ::close(err_fd);
    s.start_error = error;
    return s;
  }
  // From here the `ChildWorker` owns both descriptors, so they must not be closed in this
  // function.
  s.process = std::make_unique<ChildWorker>(std::move(*child), out_fd, err_fd);
  return s;
}

// Whether the daemon runs as the windowless launcher (Windows only).
bool runs_windowless(const std::string& exe) {
  if (core::_supervisor_platform() != "Windows") return false;
  return core::to_lower_ascii(fs::path(exe).filename().string()) ==
         core::_WINDOWLESS_INTERPRETER_FILE_NAME;
}

std::string running_exe() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Where the link cannot be read, the configured launcher path stands in.
  return ec ? core::_launcher_path() : exe.string();
}

// Whether a health stamp is usable: absent, null, false or a number.
bool stamp_ok(const Record& h, const char* key) {
  if (!h.contains(key)) return true;
  const auto& v = h[key];
  // A text, an object or a plain true makes the stamp unusable, and `_probe_worker_health` then
  // rejects the whole answer.
  return v.is_null() || v.is_number() || (v.is_boolean() && !v.get<bool>());
}

// Reads an absent, null or false stamp as 0, which the watchdog takes as "no stamp" and does not
// judge.
long long stamp(const Record& h, const char* key) {
  if (!h.contains(key)) return 0;
  const auto& v = h[key];
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  return 0;
}

bool flag(const Record& h, const char* key) {
  // Only a real boolean true counts; 1 or "true" reads as not set.
  return h.contains(key) && h[key].is_boolean() && h[key].get<bool>();
}

// A worker whose device was removed from its account in the web app: it serves nothing and
// waits for a new pairing; a respawn would only find the device gone again.
bool device_removed(const Record& h) {
  return h.contains("downReason") && h["downReason"].is_string() && h["downReason"].get<std::string>() == "removed";
}

}  // namespace

namespace detail {

std::string pid_list(const std::vector<pid_t>& pids) {
  std::string s = "[";
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(pids[i]);
  }
  return s + "]";
}

// Null and blank text give the default of 4 hours, as does text with anything left over after the
// number: "6.5" gives 6.5, but "6h" gives 4.
double orphan_max_age_hours(const char* value) {
  std::string text = core::strip(value ? value : "4");
  if (text.empty()) return 4.0;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return 4.0;
  return v;
}

std::vector<std::string> import_probe_missing(const std::vector<zv_lazy_module*>& modules) {
  std::vector<std::string> missing;
  for (zv_lazy_module* m : modules) {
    // A weak descriptor that was not linked in has a null address and is skipped rather than
    // reported as missing.
    if (m == nullptr) continue;
    try {
      core::load_lazy_module(*m);
    } catch (const std::exception& e) {
      // One failing module does not end the probe, so the abort message can name all of them
      // together.
      missing.push_back(std::string(m->what) + " (" + type_name(e) + ": " + e.what() + ")");
    }
  }
  return missing;
}

std::vector<zv_lazy_module*> probed_modules() {
  return {&zv_lazy_firestore, &zv_lazy_curl, &zv_lazy_keystore, &zv_lazy_taglib};
}

std::string abort_message(const std::vector<std::string>& missing, const std::string& worker_exe) {
  return "SUPERVISOR ABORT: " + num(static_cast<long long>(missing.size())) +
         " required import(s) failed under " + worker_exe +
         " (reinstall Zelvane so that its modules lie beside the program again, in \"" +
         core::_main_module_dir().string() + "\")" + ". Missing: " + join_with(missing, "; ");
}

}  // namespace detail

// Swallows every failure, since an audit line must not bring the daemon down. The file is opened
// for each line, and the lock covers both the choice of path and the write.
void _sup_audit(const std::string& msg) {
  try {
    std::lock_guard lk(g_audit_mu);
    fs::path p = g_audit_log.empty() ? core::_STATE_DIR / "logs" / "backend.log" : g_audit_log;
    std::ofstream out(p, std::ios::app | std::ios::binary);
    out << "[" << local_hms() << "] [daemon-loop] " << msg << "\n";
    out.flush();
  } catch (...) {
  }
}

std::pair<fs::path, fs::path> _open_logs(const DaemonContext& c, int k) {
  // Worker 1 shares the plain names with single-worker mode; worker 3 writes to `backend-3.log`
  // and `backend-3.err.log`.
  if (k <= 1) return {c.log_dir / "backend.log", c.log_dir / "backend.err.log"};
  return {c.log_dir / ("backend-" + num(k) + ".log"), c.log_dir / ("backend-" + num(k) + ".err.log")};
}

// An empty result covers a refused connection, a time-out, an unsuccessful answer, a body that is
// not an object and an unusable stamp. The watchdog treats them alike as "unreachable".
std::optional<Record> _probe_worker_health(int port) {
  try {
    core::HttpRequest req;
    req.url = "http://127.0.0.1:" + num(port) + "/api/health";
    req.timeout = std::chrono::milliseconds(3000);
    req.connect_timeout = std::chrono::milliseconds(3000);
    core::HttpResult r = core::http_request(req);
    if (!r.ok()) return std::nullopt;
    auto h = core::parse_record(r.response->body);
    if (!h || !h->is_object()) return std::nullopt;
    if (!stamp_ok(*h, "lastTickAt") || !stamp_ok(*h, "lastHeartbeatAt")) return std::nullopt;
    return h;
  } catch (...) {
    return std::nullopt;
  }
}

DaemonContext system_daemon_context(int port) {
  DaemonContext c;
  c.port = port;
  c.now = [] { return blocking_now(); };
  c.sleep = [](double s) { return blocking_sleep(s); };
  c.interrupted = [] { return core::interrupt_requested(); };
  c.spawn = &start_child_worker;
  c.probe = &_probe_worker_health;
  c.enumerate = [] { return _enumerate_research_py_procs(); };
  c.kill_pids = [](const std::vector<pid_t>& pids) { return _kill_pids(pids); };
  c.wait_port_free = [](int p, double s) { return _wait_for_port_free(p, s); };
  c.free_port = [](int p) { return _free_port(p); };
  c.port_conflict = [](const fs::path& p, std::optional<std::uintmax_t> since) {
    return _serve_exit_was_port_conflict(p, since);
  };
  c.slot_taken = [](const fs::path& p, std::optional<std::uintmax_t> since) {
    return _serve_exit_was_slot_taken(p, since);
  };
  // Slot k serves on the base port plus k - 1, so with base 8000 slot 3 is on 8002. The port is
  // captured by value because the context itself is returned from this function.
  c.free_slot = [port](int k) { return _free_serving_slot(k, port + k - 1); };
  c.write_dead_marker = [](long long k, long long pid, long long n) {
    core::_write_worker_dead_marker(k, pid, n);
  };
  c.audit = [](const std::string& m) { _sup_audit(m); };
  return c;
}

// ---------------------------------------------------------------------------------------------
// The single-worker loop.

namespace {

// A worker refused its port: what the freeing did, told once per holder. This installation's
// own worker there was ended; another program is the user's and stays: the slot waits for the
// port with its usual back-off (on several workers its other slots serve meanwhile), and nothing
// counts as a crash.
void note_port_conflict(int k, WorkerRecord& rec, const PortFreeing& f) {
  const std::string head = "[daemon-loop] worker " + num(k) + ": port " + num(rec.port);
  if (!f.freed.empty()) {
    core::log(head + " was occupied (EADDRINUSE) — freed " + detail::pid_list(f.freed) +
                  "; respawning (not counted as a crash)",
              "WARN");
  }
  // Collects the holders seen this time; it replaces the remembered set at the end. A program that
  // still holds the port is therefore not named again, while one that left and came back is.
  std::set<pid_t> holding;
  for (const PortHolder& h : f.others) {
    holding.insert(h.pid);
    if (rec.told_holders.count(h.pid)) continue;
    core::log(head + " is held by " + _holder_text(h) +
                  ", another program: left running; the worker serves once it stops (waiting, not "
                  "counted as a crash)",
              "ERROR");
  }
  if (f.freed.empty() && f.others.empty()) {
    // Nobody to name: no listing to tell a worker by, or a holder this user cannot see.
    holding.insert(0);
    if (!rec.told_holders.count(0)) {
      core::log(head + " was occupied (EADDRINUSE) — freed nothing: " +
                    (f.listed ? std::string("no holder of this user could be seen")
                              : std::string("no process listing to tell this installation's worker by")) +
                    "; waiting for it (not counted as a crash)",
                "WARN");
    }
  }
  rec.told_holders = std::move(holding);
}

// A worker refused because another `--serve` of its slot (a stale worker, one run by hand)
// serves it: that process is freed as a taken port's holder is, so that the slot's own worker
// serves again; no crash either.
void free_taken_slot(DaemonContext& c, int k) {
  std::vector<pid_t> freed = c.free_slot(k);
  core::log("[daemon-loop] worker " + num(k) + ": its slot was served by another process — freed " +
                (freed.empty() ? std::string("nothing") : detail::pid_list(freed)) +
                "; respawning (not counted as a crash)",
            "WARN");
}

}  // namespace

// Starts one worker, waits for its end, judges the exit, pauses, clears leftovers and starts
// again. It has no normal return; an interrupt leaves it as `SystemExit`.
void single_worker_loop(DaemonContext& c) {
  // The worker's history across its starts (its process stays a local of each start).
  WorkerRecord rec;
  rec.port = c.port;
  for (;;) {
    try {
      core::log("[daemon-loop] Starting --serve (restart #" + num(rec.restarts) + ")");
      std::vector<std::string> argv = {c.worker_exe, "--serve", "--port", num(c.port)};
      // Must be measured before the start: only text beyond this size belongs to the coming run.
      // Without it, an old port message in the log could make a real crash look like a conflict.
      rec.err_log_size_at_start = file_size_or_zero(c.serve_err);
      WorkerStart s = c.spawn(argv, c.serve_log, c.serve_err);
      // Both kinds of failed start join the general handler below, which logs them; the loop then
      // takes its usual pause and tries again.
      if (!s.process)
        throw std::runtime_error(s.open_error.empty() ? s.start_error : s.open_error);
      std::optional<int> rc = s.process->wait_or_interrupt();
      if (!rc) {
        // A Ctrl+C on a shared terminal reaches the worker too: a moment to end, then the kill.
        s.process->end_within(0.25);
        s.process->close_logs();
        end_after_interrupt("[daemon-loop] Interrupted — exiting wrapper");
      }
      s.process->close_logs();
      core::log("[daemon-loop] --serve exited with code " + num(*rc));
      // A clean exit wipes the crash history, so only failures without a clean exit in between add
      // up to a crash loop.
      if (*rc == 0) {
        rec.crash_window.clear();
        rec.told_holders.clear();
      } else if (c.port_conflict(c.serve_err, rec.err_log_size_at_start)) {
        // Neither a port conflict nor a taken slot enters the crash window, so a worker that waits
        // for its port cannot trip the crash-loop branch.
        note_port_conflict(1, rec, c.free_port(c.port));
      } else if (c.slot_taken(c.serve_err, rec.err_log_size_at_start)) {
        free_taken_slot(c, 1);
      } else {
        rec.told_holders.clear();
        double now = c.now();
        rec.crash_window.push_back(now);
        // Keeps a sliding window that includes the crash just added. Taking 30 s as the window,
        // crashes at 0, 20 and 40 s leave 20 and 40, because the limit is then 10. An entry
        // exactly on the limit is dropped.
        std::erase_if(rec.crash_window, [&](double t) { return !(t > now - CRASH_WINDOW_SEC); });
        if (static_cast<int>(rec.crash_window.size()) >= CRASH_THRESHOLD) {
          std::string n = num(static_cast<long long>(rec.crash_window.size()));
          c.audit("single-worker crash loop (" + n + " non-zero exits in <30s) — NOT wiping " +
                  "keystore; see backend.err.log");
          core::log("[daemon-loop] Crash loop detected: " + n +
                        " non-zero exits in <30s. NOT wiping the keystore (a crash is not a "
                        "revoke). Inspect backend.err.log for the real cause (port conflict / dep "
                        "mismatch / corrupt profile). If the refresh token is genuinely revoked, "
                        "run `" +
                        core::_PROG + " --unpair && " + core::_PROG +
                        " --pair`. Backing off, will keep retrying.",
                    "ERROR");
          // Starts the count afresh, so the next report needs a full threshold of new crashes.
          rec.crash_window.clear();
          // Comes on top of the regular 5 s pause below, so at least 30 s pass before the next
          // start.
          if (!c.sleep(25))
            end_after_interrupt("[daemon-loop] Interrupted during backoff — exiting wrapper");
        }
      }
    } catch (const core::SystemExit&) {
      // Passed on ahead of the general handler, so that a requested exit is not mistaken for a
      // failed launch and retried.
      throw;
    } catch (const core::KeyboardInterrupt&) {
      end_after_interrupt("[daemon-loop] Interrupted — exiting wrapper");
    } catch (const std::exception& e) {
      core::log(std::string("[daemon-loop] Subprocess launch failed: ") + e.what(), "WARN");
    }

    // Counts each round, whether the worker exited cleanly, crashed or could not be started.
    ++rec.restarts;
    core::log("[daemon-loop] Restarting in 5s…");
    if (!c.sleep(5)) end_after_interrupt("[daemon-loop] Interrupted during sleep — exiting wrapper");

    const std::string sweep_interrupted =
        "[daemon-loop] Interrupted during pre-restart sweep — exiting wrapper";
    try {
      // The loop has no live worker of its own at this point, so any serve process still listed is
      // a leftover that could hold the port or the slot.
      std::vector<pid_t> stale;
      for (const auto& p : c.enumerate())
        if (p.role == "serve" && p.pid != c.self_pid) stale.push_back(p.pid);
      if (!stale.empty()) {
        int killed = c.kill_pids(stale);
        core::log("[daemon-loop] Pre-restart sweep: killed " + num(killed) + "/" +
                  num(static_cast<long long>(stale.size())) + " stale --serve procs (" +
                  detail::pid_list(stale) + ")");
      }
      // Neither the kill nor the port wait reports an interrupt in its result, so the flag is
      // tested after each of them.
      if (c.interrupted()) end_after_interrupt(sweep_interrupted);
      // A port that stays busy does not stop the loop: the worker is started anyway, and if it
      // fails on the port its exit is handled as a conflict.
      if (!c.wait_port_free(c.port, 10.0)) {
        core::log("[daemon-loop] Port " + num(c.port) +
                      " still in use after 10s — spawning anyway; the worker's HTTP server will "
                      "report what holds it",
                  "WARN");
      }
      if (c.interrupted()) end_after_interrupt(sweep_interrupted);
    } catch (const core::SystemExit&) {
      throw;
    } catch (const core::KeyboardInterrupt&) {
      end_after_interrupt(sweep_interrupted);
    } catch (const std::exception& e) {
      // A failed sweep is only logged; the restart goes ahead without it.
      core::log(std::string("[daemon-loop] Pre-restart sweep/probe failed: ") + e.what(),
                "WARN");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The watchdog.

void _watchdog_respawn(DaemonContext& c, int k, WorkerRecord& st, const std::string& reason) {
  // Only asks the worker to end. The new one is started by `handle_exit`, once the loop's poll
  // sees the exit and finds `watchdog_killing` set.
  double now = c.now();
  std::vector<double> kept;
  for (double t : st.watchdog_window)
    if (t > now - WATCHDOG_KILL_WINDOW_SEC) kept.push_back(t);
  // With the 3 respawns in 600 s that the message names, respawns at 0, 200 and 400 s make a
  // request at 500 s give up. The stored window stays untouched then, so its last entry is still
  // the time of the latest respawn, which the re-arm test in `_watchdog_check` needs.
  if (static_cast<int>(kept.size()) >= WATCHDOG_KILL_THRESHOLD) {
    if (!st.watchdog_gaveup) {
      core::log("[watchdog] worker " + num(k) +
                    ": 3 respawns in <600s — GIVING UP watchdog respawns (likely a sustained "
                    "outage, not a per-worker wedge). Last reason: " +
                    reason,
                "ERROR");
      // Ensures that giving up is logged once, and makes later checks return early until the
      // re-arm.
      st.watchdog_gaveup = true;
    }
    return;
  }
  kept.push_back(now);
  st.watchdog_window = std::move(kept);
  // Set before the signal goes out, so that the exit it causes is not counted as a crash. If the
  // terminate request fails, the flag and the time stay set and the kill follows after the grace.
  st.watchdog_killing = true;
  st.unreachable_since.reset();
  core::log("[watchdog] worker " + num(k) + ": force-respawning — " + reason, "WARN");
  st.terminate_sent_at = now;
  try {
    st.process->terminate();
  } catch (const std::exception& e) {
    core::log("[watchdog] worker " + num(k) + ": terminate failed: " + e.what(), "WARN");
  }
}

// Called for a worker whose process is still alive. A pending termination is followed up first,
// then a give-up is honoured or lifted, and only then is the worker's health probed. One call
// requests at most one respawn.
void _watchdog_check(DaemonContext& c, int k, WorkerRecord& st) {
  if (st.watchdog_killing) {
    // A worker that ignores the terminate request is killed once the grace has passed; its
    // exit is then handled like any exit after a watchdog terminate.
    if (!st.watchdog_killed && st.terminate_sent_at &&
        c.now() - *st.terminate_sent_at >= WATCHDOG_TERM_GRACE_SEC) {
      core::log("[watchdog] worker " + num(k) +
                    ": still running 10s after the terminate request — sending the kill signal",
                "WARN");
      // Set before the attempt, so the kill signal is tried once even if sending it throws.
      st.watchdog_killed = true;
      try {
        st.process->kill();
      } catch (...) {
      }
    }
    return;
  }
  if (st.watchdog_gaveup) {
    if (st.watchdog_window.empty() ||
        c.now() - st.watchdog_window.back() > WATCHDOG_KILL_WINDOW_SEC) {
      core::log("[watchdog] worker " + num(k) + ": re-arming (give-up window of 600s elapsed quietly)");
      // After re-arming, the check carries on to the probe in the same call, with an empty window.
      st.watchdog_gaveup = false;
      st.watchdog_window.clear();
    } else {
      return;
    }
  }
  // Read before the probe, so the time the probe itself takes does not lengthen the measured
  // outage.
  double now = c.now();
  std::optional<Record> h = c.probe(st.port);
  if (!h) {
    // The first failed probe only starts the timer; later ones measure from that moment, and any
    // usable answer resets it.
    if (!st.unreachable_since) st.unreachable_since = now;
    // An unreachable worker cannot say whether it is busy, so its last known `running` state
    // selects the limit.
    double limit = st.last_running ? WATCHDOG_HANG_RUNNING_SEC : WATCHDOG_HANG_SEC;
    double gone = now - *st.unreachable_since;
    if (gone > limit) {
      _watchdog_respawn(c, k, st,
                        "/api/health unreachable " + num(static_cast<long long>(gone)) +
                            "s (was_running=" + (st.last_running ? "True" : "False") + ")");
    }
    return;
  }
  st.unreachable_since.reset();
  st.last_running = flag(*h, "running");
  // A worker that is running, relinking or removed has answered, which is enough; its stamps are
  // not judged.
  if (flag(*h, "running") || flag(*h, "relinking") || device_removed(*h)) return;
  // The clock gives seconds while the stamps are milliseconds. With the clock at 1000 s and a tick
  // of 880000, the age is 120000 ms, reported as 120 s.
  double now_ms = now * 1000;
  long long tick = stamp(*h, "lastTickAt");
  if (tick > 0 && now_ms - static_cast<double>(tick) > WATCHDOG_TICK_STALE_SEC * 1000) {
    auto age = static_cast<long long>((now_ms - static_cast<double>(tick)) / 1000);
    _watchdog_respawn(c, k, st, "reconnect-loop pulse frozen " + num(age) + "s (event loop wedged)");
    // Ends the check here, so that a stale heartbeat cannot request a second respawn for the same
    // worker.
    return;
  }
  // The heartbeat stamp is judged for worker 1 only; the other workers are held to the tick alone.
  if (k == 1) {
    long long hb = stamp(*h, "lastHeartbeatAt");
    if (hb > 0 && now_ms - static_cast<double>(hb) > WATCHDOG_OFFLINE_SEC * 1000) {
      auto age = static_cast<long long>((now_ms - static_cast<double>(hb)) / 1000);
      _watchdog_respawn(c, k, st,
                        "device heartbeat stale " + num(age) +
                            "s despite reachable health (in-process reconnect failing)");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The multi-worker loop.

namespace {

// An empty slot failed to start and is tried again on each round of the loop. A running slot was
// started and is polled. A stopped slot is left alone for the rest of the daemon's life.
enum class SlotState { empty, running, stopped };

struct Slot {
  SlotState state = SlotState::empty;
  WorkerRecord rec;
};

// Gives no value when a log cannot be opened or the process does not start; the slot then becomes
// or stays empty. The port wait runs on the loop's only thread, so it can hold up the checks of
// the other slots for 10 s.
std::optional<WorkerRecord> spawn_worker(DaemonContext& c, int k) {
  int port = c.port + k - 1;
  auto [out, err] = _open_logs(c, k);
  if (!c.wait_port_free(port, 10.0)) {
    core::log("[daemon-loop] worker " + num(k) + ": port " + num(port) +
                  " still in use after 10s — spawning anyway",
              "WARN");
  }
  // Marks where this run's error output begins, for the later search for a port or slot message.
  std::uintmax_t size = file_size_or_zero(err);
  std::vector<std::string> argv = {c.worker_exe, "--serve", "--port", num(port),
                                   "--worker-id", num(k)};
  WorkerStart s = c.spawn(argv, out, err);
  if (!s.open_error.empty()) {
    core::log("[daemon-loop] worker " + num(k) + ": log file open failed: " + s.open_error, "ERROR");
    return std::nullopt;
  }
  if (!s.process) {
    core::log("[daemon-loop] worker " + num(k) + ": Popen failed: " + s.start_error, "ERROR");
    return std::nullopt;
  }
  core::log("[daemon-loop] worker " + num(k) + ": started PID=" + num(s.process->pid()) +
            " port=" + num(port));
  WorkerRecord r;
  r.process = std::move(s.process);
  r.port = port;
  r.err_log_size_at_start = size;
  return r;
}

// Sends the request and does not wait for the workers to end. A failure for one worker does not
// keep the others from being asked.
void terminate_all(std::map<int, Slot>& workers) {
  for (auto& [k, slot] : workers) {
    // A slot can be marked running without a process: `handle_exit` moves the record out before it
    // pauses, and an interrupt in that pause leads here.
    if (slot.state != SlotState::running || !slot.rec.process) continue;
    try {
      slot.rec.process->terminate();
    } catch (...) {
    }
  }
}

// Replaces the slot's worker, or empties the slot and drops its history when the start fails.
void restart_into(DaemonContext& c, Slot& slot, int k, WorkerRecord& old, bool carry_history) {
  auto fresh = spawn_worker(c, k);
  if (!fresh) {
    slot.state = SlotState::empty;
    slot.rec = WorkerRecord{};
    return;
  }
  // Carried over in both cases. If it were lost on a watchdog restart, the count of respawns would
  // begin again each time and the watchdog could not reach its limit.
  fresh->watchdog_window = std::move(old.watchdog_window);
  if (carry_history) {
    fresh->crash_window = std::move(old.crash_window);
    fresh->restarts = old.restarts;
    fresh->told_holders = std::move(old.told_holders);
  }
  slot.state = SlotState::running;
  slot.rec = std::move(*fresh);
}

void handle_exit(DaemonContext& c, std::map<int, Slot>& workers, int k, int rc) {
  Slot& slot = workers[k];
  // Takes the whole record out of the slot, which holds no process until `restart_into` fills it
  // again.
  WorkerRecord old = std::move(slot.rec);
  core::log("[daemon-loop] worker " + num(k) + ": exited with code " + num(rc));
  try {
    old.process->close_logs();
  } catch (...) {
  }
  // Tested before the exit code: a worker ended by a signal would otherwise land in the crash
  // window. Its crash history and restart count are not carried over, and the pause is 2 s instead
  // of 5.
  if (old.watchdog_killing) {
    core::log("[daemon-loop] worker " + num(k) + ": respawning after watchdog terminate");
    pause_or_throw(c, 2);
    restart_into(c, slot, k, old, false);
    return;
  }
  if (rc == 0) {
    old.crash_window.clear();
    // A clean exit also clears the watchdog's history, so earlier respawns no longer count towards
    // giving up.
    old.watchdog_window.clear();
    old.told_holders.clear();
  } else {
    double now = c.now();
    auto [out, err] = _open_logs(c, k);
    if (c.port_conflict(err, old.err_log_size_at_start)) {
      note_port_conflict(k, old, c.free_port(old.port));
    } else if (c.slot_taken(err, old.err_log_size_at_start)) {
      free_taken_slot(c, k);
    } else {
      old.told_holders.clear();
      old.crash_window.push_back(now);
      std::erase_if(old.crash_window, [&](double t) { return !(t > now - CRASH_WINDOW_SEC); });
      if (static_cast<int>(old.crash_window.size()) >= CRASH_THRESHOLD) {
        std::string n = num(static_cast<long long>(old.crash_window.size()));
        // Worker 1 is not stopped for crashing: it backs off and is started again. Other slots are
        // stopped at the same threshold.
        if (k == 1) {
          bool healthy = false;
          for (auto& [j, sib] : workers) {
            // This slot is skipped because its record has been moved out; stopped and empty slots
            // have no worker to ask.
            if (j == k || sib.state != SlotState::running) continue;
            auto h = c.probe(sib.rec.port);
            if (h && !h->empty()) {
              healthy = true;
              // One healthy sibling settles the question, which spares the remaining probes and
              // their time-outs.
              break;
            }
          }
          c.audit("worker 1 crash loop (" + n + " non-zero exits in <30s) — NOT wiping keystore; " +
                  "siblings_healthy=" + (healthy ? "True" : "False") + "; see backend.err.log");
          std::string line = "[daemon-loop] worker 1: crash loop (" + n +
                             " non-zero exits in <30s) — NOT wiping keystore (a crash is not a "
                             "revoke). Inspect backend.err.log (port conflict / corrupt profile "
                             "dir / dep mismatch).";
          if (healthy)
            line += " Siblings are healthy → the auth token is valid; this is a worker-1-local "
                    "problem.";
          line += " Backing off, will keep retrying.";
          core::log(line, "ERROR");
          old.crash_window.clear();
          // Followed by the regular 5 s pause below, so a crash-looping worker 1 waits 30 s in
          // all.
          pause_or_throw(c, 25);
        } else {
          // On disk before it is announced: worker 1 reads the marker to settle this worker's runs.
          c.write_dead_marker(k, old.process->pid(), static_cast<long long>(old.crash_window.size()));
          c.audit("worker " + num(k) + " crash loop (" + n +
                  " non-zero exits in <30s) — STOPPING respawn; see backend-" + num(k) +
                  ".err.log");
          core::log("[daemon-loop] worker " + num(k) + ": crash loop (" + n +
                        " non-zero exits in <30s) — STOPPING respawn for this worker. Check "
                        "backend-" +
                        num(k) +
                        ".err.log and fix the underlying issue (port conflict / profile dir "
                        "missing / dep mismatch). Siblings keep running.",
                    "ERROR");
          // The return below skips the restart, and the loop passes over a stopped slot from now
          // on.
          slot.state = SlotState::stopped;
          slot.rec = WorkerRecord{};
          return;
        }
      }
    }
  }
  old.restarts += 1;
  core::log("[daemon-loop] worker " + num(k) + ": restarting (restart #" + num(old.restarts) +
            ") in 5s…");
  pause_or_throw(c, 5);
  // The history goes along here, so that crashes of successive processes in one slot add up.
  restart_into(c, slot, k, old, true);
}

}  // namespace

// Starts the workers one after another, then visits the slots in order, with a 2 s pause before
// each round. All slots are handled on this one thread, so a pause or a back-off for one of them
// delays the others.
void multi_worker_loop(DaemonContext& c) {
  std::map<int, Slot> workers;
  core::log("[daemon-loop] Multi-worker mode: spawning " + num(c.n_workers) + " workers");
  for (int k = 1; k <= c.n_workers; ++k) {
    auto r = spawn_worker(c, k);
    // Creates the map entry even when the start failed; the slot then stays empty and the loop
    // tries it again.
    Slot& slot = workers[k];
    if (r) {
      slot.state = SlotState::running;
      slot.rec = std::move(*r);
    }
  }
  // A Ctrl+C during the first starts ends the daemon as it stands; those workers run on.
  if (c.interrupted()) throw core::KeyboardInterrupt{};
  try {
    for (;;) {
      pause_or_throw(c, 2);
      for (int k = 1; k <= c.n_workers; ++k) {
        Slot& slot = workers[k];
        if (slot.state == SlotState::stopped) continue;
        if (slot.state == SlotState::empty) {
          auto r = spawn_worker(c, k);
          if (r) {
            slot.state = SlotState::running;
            slot.rec = std::move(*r);
          }
          continue;
        }
        // Does not block: no value means the process is still alive, and only then does the
        // watchdog look at it.
        std::optional<int> rc = slot.rec.process->poll();
        if (!rc) {
          _watchdog_check(c, k, slot.rec);
          continue;
        }
        handle_exit(c, workers, k, *rc);
      }
    }
  } catch (const Interrupted&) {
    // Interrupts from the loop's own pause and from those in `handle_exit` arrive here.
    core::log("[daemon-loop] Interrupted — terminating all workers");
    terminate_all(workers);
    throw core::SystemExit{0};
  } catch (const core::KeyboardInterrupt&) {
    core::log("[daemon-loop] Interrupted — terminating all workers");
    terminate_all(workers);
    throw core::SystemExit{0};
  } catch (const std::exception& e) {
    core::log(std::string("[daemon-loop] Multi-worker loop crashed: ") + e.what() +
                  " — terminating workers + exiting wrapper for clean respawn",
              "ERROR");
    // No exception is passed on, so `run_daemon` returns to its caller in the normal way.
    terminate_all(workers);
  }
}

// ---------------------------------------------------------------------------------------------
// Start-up.

void run_daemon(DaemonContext& c) {
  // 1-2. The launcher and the log folder (the launcher's own folder when the state folder's
  // cannot be made).
  c.script_path = core::_launcher_path();
  {
    fs::path logs = core::_STATE_DIR / "logs";
    std::error_code ec;
    fs::create_directories(logs, ec);
    // Also covers a plain file that stands where the folder should be.
    if (ec || !fs::is_directory(logs, ec)) logs = fs::path(c.script_path).parent_path();
    c.log_dir = logs;
  }
  c.serve_log = c.log_dir / "backend.log";
  c.serve_err = c.log_dir / "backend.err.log";
  {
    // From here on, audit lines go to the chosen folder, also when it is the fallback.
    std::lock_guard lk(g_audit_mu);
    g_audit_log = c.serve_log;
  }
  // 3. Without a console (the windowless launcher), the daemon's own output goes to the logs.
  const std::string exe = running_exe();
  if (runs_windowless(exe)) {
    try {
      if (std::freopen(c.serve_log.c_str(), "a", stdout)) {
        // Line buffering brings each finished line into the log at once instead of when a block
        // fills up.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        if (std::freopen(c.serve_err.c_str(), "a", stderr)) std::setvbuf(stderr, nullptr, _IOLBF, 0);
      }
    } catch (...) {
    }
  }
  // 4. Who started.
  try {
    // Written before the lock is tried, so a daemon that is about to be refused leaves its start
    // in the log as well.
    c.audit("supervisor up: pid=" + num(::getpid()) + " exe=" + fs::path(exe).filename().string() +
            " workerCount=" + num(core::load_worker_count()) + " port=" + num(c.port));
  } catch (...) {
  }
  // 5. One daemon per user.
  static std::optional<SupervisorLock> lock;
  // The lock lives in a static, so it outlasts this function and is held until the process ends.
  lock.emplace(_acquire_supervisor_lock());
  // Must come before the sweep: a refused second daemon would otherwise kill processes that the
  // first one supervises.
  if (lock->is_refused()) {
    c.audit("second supervisor refused: single-instance lock held by a live supervisor (this pid=" +
            num(::getpid()) + " exiting cleanly, no sweep)");
    core::log("[daemon-loop] Another supervisor is already running — exiting (single-instance). "
              "The existing supervisor keeps the device alive.",
              "WARN");
    return;
  }
  if (lock->state() == SupervisorLock::State::no_lock && lock->error() != 0) {
    // A home folder whose file system gives no locks: supervising unlocked beats exiting, which
    // the service manager would repeat until its start limit gives up on the device.
    core::log(std::string("[daemon-loop] Single-instance lock unavailable (") + std::strerror(lock->error()) +
                  ") — running without it; only the sweep's health check protects another "
                  "supervisor's workers.",
              "WARN");
  }
  // 6-8.
  c.worker_exe = core::_console_interpreter_exe();
  // Needed by the sweeps, which use it to leave the daemon itself out.
  c.self_pid = ::getpid();
  double max_age_h = detail::orphan_max_age_hours(std::getenv("VX_ORPHAN_MAX_AGE_HOURS"));
  int fleet_lo = c.port, fleet_hi = c.port;
  try {
    // With port 8000 and 3 workers the range is 8000 to 8002; a count below 1 is taken as 1. If
    // the count cannot be loaded, the range shrinks to the one port.
    fleet_hi = c.port + std::max(1, core::load_worker_count()) - 1;
  } catch (...) {
    fleet_lo = fleet_hi = c.port;
  }
  // 9-10. The pre-flight sweep.
  std::vector<pid_t> sweep_pids;
  try {
    SweepTargets t = _sweep_kill_targets(
        c.enumerate(), c.self_pid, fleet_lo, fleet_hi, max_age_h,
        [](int p) { return _port_answers_health(p); },
        [](pid_t pid) { return _proc_age_seconds(pid); });
    sweep_pids = t.kill_pids;
    for (pid_t pid : t.skipped_healthy)
      core::log("[daemon-loop] Pre-flight sweep: NOT reaping healthy in-range serve pid=" +
                num(pid) + " (alive); leaving it to per-worker port-recovery if we collide.");
  } catch (const std::exception& e) {
    // Nothing is killed on the strength of a listing or a health check that failed part-way.
    sweep_pids.clear();
    core::log(std::string("[daemon-loop] Pre-flight sweep enumeration failed: ") + e.what(),
              "WARN");
  }
  if (!sweep_pids.empty()) {
    int killed = c.kill_pids(sweep_pids);
    core::log("[daemon-loop] Pre-flight sweep: killed " + num(killed) + "/" +
              num(static_cast<long long>(sweep_pids.size())) + " stale --serve/orphan procs (" +
              detail::pid_list(sweep_pids) + ")");
  }
  // 11. Every module a worker opens on first use must load.
  try {
    std::vector<std::string> missing = detail::import_probe_missing(detail::probed_modules());
    if (!missing.empty()) {
      std::string msg = detail::abort_message(missing, c.worker_exe);
      // Each report has its own guard, so a failed write to one place cannot prevent the other
      // report or the exit with status 2.
      try {
        core::log(msg, "ERROR");
      } catch (...) {
      }
      try {
        std::ofstream err(c.serve_err, std::ios::app | std::ios::binary);
        std::string rule(80, '=');
        err << "\n" << rule << "\n[" << local_hms() << "] " << msg << "\n" << rule << "\n";
      } catch (...) {
      }
      throw core::SystemExit{2};
    }
  } catch (const core::SystemExit&) {
    throw;
  } catch (const std::exception& e) {
    // A probe that itself breaks says nothing about the modules, so the start continues.
    core::log(std::string("[daemon-loop] Pre-flight import probe crashed (continuing anyway): ") +
                  e.what(),
              "WARN");
  }
  // 13. The mode, chosen once for the daemon's life.
  c.n_workers = std::max(1, core::load_worker_count());
  // Honours a Ctrl+C from the steps above before any worker is started.
  core::throw_if_interrupted();
  if (c.n_workers > 1) {
    multi_worker_loop(c);
  } else {
    single_worker_loop(c);
  }
}

void run_daemon_loop(int port) {
  DaemonContext c = system_daemon_context(port);
  run_daemon(c);
}

}  // namespace zv::supervisor
