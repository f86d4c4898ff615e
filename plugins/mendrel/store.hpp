// The overlay's storage primitives: a lock between processes on the state folder's lock file,
// a whole-file JSON write and the durable audit line.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/plugin_api.hpp"

namespace zv::mendrel {

// A scoped exclusive lock on `_lock_path()`: tries `flock(LOCK_EX | LOCK_NB)` every 0.1 s on a
// monotonic clock until it holds or `timeout` seconds have passed, then lets the scope run
// without it (`locked()` false). Each scope opens the lock file itself (close-on-exec), so a
// nested scope, another thread or a child process never shares it. Never throws.
class _mendrel_lock {
 public:
  explicit _mendrel_lock(double timeout = 15.0);
  ~_mendrel_lock();
  _mendrel_lock(const _mendrel_lock&) = delete;
  _mendrel_lock& operator=(const _mendrel_lock&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// Replaces `path` by `data` (two-space indent, UTF-8 kept, no final line feed) through a
// temporary sibling and a rename: "<name>.tmp" for a writer under the lock, one of its own
// (pid and a counter, created exclusively) for `own_temp`. False, the target untouched and no
// temporary file left, on any failure (text that is not UTF-8 has no JSON form). Never throws.
bool _atomic_write_json(const std::filesystem::path& path, const Record& data, bool own_temp = false);

// Appends {ts, event, detail, pid, worker_id, stack} as one ASCII line to the audit log and
// syncs it. Never throws; a line that cannot be written is skipped.
void _write_mendrel_audit(const std::string& event, const Record& detail);

// The call chain the audit line names: the plug-in's operations mark their frames with
// MENDREL_FRAME(); the innermost last.
struct FrameMark {
  FrameMark(const char* file, int line, const char* function);
  ~FrameMark();
  FrameMark(const FrameMark&) = delete;
  FrameMark& operator=(const FrameMark&) = delete;
};
#define MENDREL_FRAME() ::zv::mendrel::FrameMark mendrel_frame_mark_(__FILE__, __LINE__, __func__)
// Up to `depth` marked frames of this thread, outermost first, as "file:line in function".
std::vector<std::string> current_stack(std::size_t depth = 5);

// Now in UTC, ISO-8601 with microseconds and "+00:00" (no fraction at a whole second).
std::string utc_now_iso();
// Now in UTC for a file name: "20260301T091502.123456Z".
std::string utc_now_compact();

// The audit's worker: VX_WORKER_ID when set (also empty), else ZV_WORKER_ID, else "?".
std::string worker_id();

}  // namespace zv::mendrel
