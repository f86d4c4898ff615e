// A research run at the terminal works in one worker's slot (its browser profile, its Chrome),
// the same slot a `--serve` worker of that number uses: Chrome's start on a profile closes
// every older Chrome on it. Each holds a lock on the file beside the slot's profile folder for
// its life (the kernel lets go of it when the process ends): a serving worker a shared one, a
// terminal run an exclusive one, so a terminal run in a slot that a worker serves, idle or
// busy, or that another terminal run works in, is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace zv::cli {

// A held lock on a slot's file; let go when it is destroyed.
class SlotClaim {
 public:
  // The claim on `worker_id`'s slot, shared or exclusive, when no other holder's stands in its
  // way; nothing otherwise (or when the file cannot be opened).
  static std::optional<SlotClaim> take(long long worker_id, bool exclusive);
  SlotClaim(SlotClaim&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SlotClaim& operator=(SlotClaim&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  SlotClaim(const SlotClaim&) = delete;
  ~SlotClaim();

 private:
  explicit SlotClaim(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// This `--serve` process's serving claim on `worker_id`'s slot for the rest of the process
// (core/serving_claim.hpp), or the line to print when another process serves the slot, naming
// it. Taken before the worker writes or reads anything of the slot.
std::optional<std::string> claim_slot_for_serving(long long worker_id);

// A serving worker's claim on its slot for the rest of the process: at once, or as soon as a
// terminal run that holds the slot ends.
void hold_slot_while_serving(long long worker_id);

// This process's exclusive claim on `worker_id`'s slot for the rest of the process, or the
// refusal to print when the slot is in use (naming the first free slot's `--worker-id`). A
// resume of `resume_folder` while another run works in that folder is refused first, whatever
// slot it asks for, and its words name no slot: no slot could run it beside that run.
std::optional<std::string> claim_slot_for_terminal_run(
    long long worker_id, const std::optional<std::filesystem::path>& resume_folder = std::nullopt);

}  // namespace zv::cli
