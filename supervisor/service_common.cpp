/*
 * Holds the pieces that the service routines share: the `PATH` text, the user id, the detached
 * start, the default process functions and the wording of failures. The user id and the detached
 * start each look first at a replaceable value under one mutex, and go to the real call when none
 * is set.
 */
#include "supervisor/service_common.hpp"

#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "core/log_text.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "supervisor/process_kill.hpp"
#include "supervisor/processes.hpp"

namespace zv::supervisor {

std::vector<std::string> _lifecycle_path_dirs() {
  core::fs::path home = core::_home_dir();
  return {"/opt/homebrew/bin", "/usr/local/bin", (home / ".local" / "bin").string(),
          (home / ".cargo" / "bin").string()};
}

std::string _supervisor_path_value() {
  std::vector<std::string> dirs = _lifecycle_path_dirs();
  for (const char* d : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"})
    dirs.emplace_back(d);
  std::vector<std::string> kept;
  for (auto& d : dirs) {
    if (d.empty()) continue;
    bool seen = false;
    // "/usr/local/bin" is in both lists; it keeps its early place and the second one is dropped. A
    // scan is used because the order of the folders is the search order.
    for (auto& k : kept) seen = seen || k == d;
    if (!seen) kept.push_back(d);
  }
  return fmt::format("{}", fmt::join(kept, ":"));
}

namespace {
std::mutex g_mu;
std::optional<uid_t> g_uid;
detail::DetachedStart g_start;  // empty: core::spawn_detached
}  // namespace

uid_t effective_uid() {
  {
    std::lock_guard lk(g_mu);
    if (g_uid) return *g_uid;
  }
  return ::geteuid();
}

namespace detail {

void set_effective_uid_for_tests(std::optional<uid_t> uid) {
  std::lock_guard lk(g_mu);
  g_uid = uid;
}

std::optional<pid_t> start_detached(const std::vector<std::string>& argv,
                                    const core::ProcOptions& opts, std::string* error) {
  DetachedStart start;
  {
    std::lock_guard lk(g_mu);
    start = g_start;
  }
  if (start) return start(argv, opts, error);
  return core::spawn_detached(argv, opts, error);
}

ScopedDetachedStart::ScopedDetachedStart(DetachedStart start) {
  std::lock_guard lk(g_mu);
  previous_ = std::move(g_start);
  g_start = std::move(start);
}

ScopedDetachedStart::~ScopedDetachedStart() {
  std::lock_guard lk(g_mu);
  g_start = std::move(previous_);
}

// Works on its own copy and fills just the empty functions, so one set by the caller stays.
ServiceOptions posix_ops(ServiceOptions opts) {
  if (!opts.enumerate) opts.enumerate = [] { return _enumerate_research_py_procs_posix(); };
  if (!opts.kill) opts.kill = [](const std::vector<pid_t>& p) { return _kill_pids_posix(p); };
  return opts;
}

ServiceOptions platform_ops(ServiceOptions opts) {
  if (!opts.enumerate) opts.enumerate = [] { return _enumerate_research_py_procs(); };
  if (!opts.kill) opts.kill = [](const std::vector<pid_t>& p) { return _kill_pids(p); };
  return opts;
}

std::string tool_detail(const core::ProcResult& r, std::string_view fallback, size_t max_chars) {
  std::string text = !r.err.empty() ? r.err : !r.out.empty() ? r.out : std::string(fallback);
  return core::cut_chars(core::strip(text), max_chars);
}

std::optional<char> control_char_in(std::string_view value) {
  for (char c : value) {
    // Where char is signed, a UTF-8 byte such as 0xc3 is negative and would pass for a value below
    // 0x20.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return c;
  }
  return std::nullopt;
}

std::string control_char_reason(std::string_view what, std::string_view value) {
  auto c = control_char_in(value);
  return fmt::format("{} holds a control character (0x{:02x}): {}", what,
                     static_cast<unsigned char>(c.value_or('\0')), core::quoted_form(value));
}

bool exited_zero(const core::ProcResult& r) {
  return r.started && !r.timed_out && r.term_signal == 0 && r.exit_code == 0;
}

}  // namespace detail

}  // namespace zv::supervisor
