/*
 * Keeps a serving worker and a terminal run from working in one browser slot at the same time, by
 * means of flock on a file per slot. Both sides open and lock that file through the same two
 * helpers, and a claim lasts as long as its descriptor stays open. The claims meant to last for
 * the whole process sit in function-local statics or, for a worker that had to wait, in a
 * descriptor given to a detached thread.
 */
#include "cli/slot_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/console.hpp"
#include "core/serving_claim.hpp"
#include "core/worker.hpp"
#include "run/folder_lock.hpp"
#include "serve/slot_gate.hpp"

namespace zv::cli {

namespace {

// The suffix is appended to the profile folder's own path, so the file lies beside the folder and
// outlives a wipe of it. A failed folder creation shows only through open, which then gives -1.
int open_slot_file(long long worker_id) {
  std::filesystem::path path = core::_profile_dir(worker_id);
  path += ".slot";
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Close-on-exec: a Chrome the process starts must not keep the slot after it.
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

// A signal can end a blocking flock early with EINTR; the loop asks again, so a return other than
// 0 is a real refusal or error.
int lock_slot(int fd, int how) {
  int r;
  do {
    r = ::flock(fd, how);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

std::optional<SlotClaim> SlotClaim::take(long long worker_id, bool exclusive) {
  const int fd = open_slot_file(worker_id);
  if (fd < 0) return std::nullopt;
  // LOCK_NB makes a taken slot an immediate "no" instead of a wait. flock ties the lock to this
  // one open of the file, so a second take in the same process can conflict with the first.
  if (lock_slot(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return SlotClaim(fd);
}

SlotClaim::~SlotClaim() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> claim_slot_for_serving(long long worker_id) {
  const core::ServingClaimOutcome claim = core::_take_serving_claim(worker_id);
  const std::string n = std::to_string(worker_id);
  switch (claim.state) {
    case core::ServingClaimOutcome::State::held: return std::nullopt;
    case core::ServingClaimOutcome::State::refused:
      return std::string(core::kSlotServedLine) + "worker " + n + " is already served by " +
             (claim.holder_pid > 0 ? "PID " + std::to_string(claim.holder_pid) : std::string("another process")) +
             " — not started";
    case core::ServingClaimOutcome::State::no_lock: break;
  }
  // A home whose file system gives no lock: the worker serves, and says what it cannot keep.
  core::log("[serve] worker " + n + "'s serving claim could not be taken (" +
                (claim.error != 0 ? std::string(std::strerror(claim.error)) : std::string("no folder")) +
                ") — a second --serve of this slot would not be refused",
            "WARN");
  return std::nullopt;
}

void hold_slot_while_serving(long long worker_id) {
  static std::optional<SlotClaim> held;
  if (held) return;
  held = SlotClaim::take(worker_id, false);
  if (held) return;
  // A terminal run works in the slot now: the worker serves but starts no job, and takes its
  // claim once that run ends.
  const int fd = open_slot_file(worker_id);
  if (fd < 0) return;
  serve::slot_taken_by_terminal_run(worker_id);
  // The wait may last as long as the terminal run, so it has its own thread. The descriptor is
  // left open on purpose: closing it would let go of the lock.
  std::thread([fd] {
    if (lock_slot(fd, LOCK_SH) == 0) serve::slot_now_held();
  }).detach();
}

std::optional<std::string> claim_slot_for_terminal_run(long long worker_id,
                                                       const std::optional<std::filesystem::path>& resume_folder) {
  static std::optional<SlotClaim> held;
  if (resume_folder) {
    if (auto holder = run::folder_holder(*resume_folder)) return run::folder_in_use_text(*resume_folder, *holder);
  }
  // Without this test a second call would run into this process's own exclusive claim and be
  // refused.
  if (held) return std::nullopt;
  held = SlotClaim::take(worker_id, true);
  if (held) return std::nullopt;
  std::string free = "N";
  // With slot 1 asked for, slot 2 in use and slot 3 unused, the text names 3. When none of the 64
  // can be taken, the letter N stays in it as a placeholder.
  for (long long k = 1; k <= 64; ++k) {
    if (k != worker_id && SlotClaim::take(k, true)) {  // let go of at once: only a look
      free = std::to_string(k);
      break;
    }
  }
  const std::string n = std::to_string(worker_id);
  return "worker " + n +
         "'s browser profile is in use by a serving worker or another research run — a run here " +
         "would close its Chrome. Run it in a free slot with --worker-id " + free + ".";
}

}  // namespace zv::cli
