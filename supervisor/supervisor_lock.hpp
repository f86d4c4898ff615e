// The single-instance guard of the supervisor daemon: an exclusive flock on
// ~/.zelvane/.supervisor.lock, held for the daemon's whole life and released by the system
// when the daemon ends, crash included.
#pragma once

namespace zv::supervisor {

// The outcome of one attempt. A held lock owns the open lock file; the lock ends when the
// value is destroyed (or the process ends). Move-only.
class SupervisorLock {
 public:
  enum class State { held, refused, no_lock };

  static SupervisorLock held_file(int fd) { return SupervisorLock(State::held, fd); }
  static SupervisorLock refused() { return SupervisorLock(State::refused, -1); }
  // `error`: the errno of the step that failed, 0 when there is none (the folder could not be made).
  static SupervisorLock no_lock(int error = 0) { return SupervisorLock(State::no_lock, -1, error); }

  SupervisorLock(SupervisorLock&& other) noexcept;
  SupervisorLock& operator=(SupervisorLock&& other) noexcept;
  SupervisorLock(const SupervisorLock&) = delete;
  SupervisorLock& operator=(const SupervisorLock&) = delete;
  ~SupervisorLock();

  State state() const { return state_; }
  bool is_held() const { return state_ == State::held; }
  bool is_refused() const { return state_ == State::refused; }  // only this makes a daemon exit
  int fd() const { return fd_; }  // the open lock file while held, else -1
  int error() const { return error_; }  // why there is no lock (an errno), else 0

 private:
  SupervisorLock(State s, int fd, int error = 0) : state_(s), fd_(fd), error_(error) {}
  State state_;
  int fd_;
  int error_;
};

// Opens the lock file for appending (creating the state folder and the file when missing,
// emptying nothing), asks for the lock without waiting, and when it is granted rewrites the
// file to hold this process's id and "\n". Refused only when another process holds it
// (EWOULDBLOCK); no lock when the file cannot be made or opened or the file system gives no
// lock (any other error of the lock call). Logs nothing.
SupervisorLock _acquire_supervisor_lock();

}  // namespace zv::supervisor
