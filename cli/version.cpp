// The installed, serving and running versions, and the restart nudge.
#include "cli/version.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "cli/self_update.hpp"
#include "cli/standins.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

#ifndef ZV_VERSION
// Starts with "(" on purpose: _restart_pending, _check_newer_version and _device_version_fields
// look at that first character to tell a label from a real version.
#define ZV_VERSION "(no version in this build)"
#endif

namespace zv::cli {

using core::truthy;

namespace {

// Set by _init_boot_version and then left alone, so it keeps the start-up answer while _zv_version
// may begin to return a newer one.
std::optional<std::string> g_boot_version;

double now_epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A JSON value in the text form the record's readers expect.
std::string text_of(const Record& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return core::float_text(v.get<double>());
  return core::dumps(v);
}

}  // namespace

std::string _zv_version() {
  // An installed copy (its version folder holds the installer's record): the version that
  // <apps>/zelvane leads to now, which an upgrade moves on while this process runs.
  try {
    std::error_code ec;
    // With a program folder of /x/apps/0.1.11/bin, version_dir is /x/apps/0.1.11 and the record
    // read below lies in /x/apps/zelvane. The process's own version folder only shows that this is
    // an installed copy. Its record is not the one read, because it would go on naming the version
    // this process was started from.
    const std::filesystem::path version_dir = std::filesystem::absolute(core::_program_dir(), ec).parent_path();
    if (!ec && std::filesystem::is_regular_file(version_dir / _INSTALLER_METADATA, ec)) {
      auto text = core::read_file(version_dir.parent_path() / "zelvane" / _INSTALLER_METADATA);
      auto doc = text ? core::parse_record(*text) : std::nullopt;
      if (doc && doc->is_object()) {
        auto it = doc->find("version");
        if (it != doc->end() && it->is_string()) {
          std::string v = core::strip(it->get<std::string>());
          // A blank or non-string version falls through to the build's own version, as does a
          // record that cannot be read or parsed.
          if (!v.empty()) return v;
        }
      }
    }
  } catch (...) {
  }
  return ZV_VERSION;
}

void _init_boot_version() {
  try {
    g_boot_version = _zv_version();
  } catch (...) {
    g_boot_version.reset();
  }
}

std::optional<std::string> _serving_version() { return g_boot_version; }

std::string _running_version_path() { return standin::running_version_path().string(); }

void _write_running_version() {
  try {
    standin::ensure_state_dir();
    Record rec = Record::object();
    // The serving version goes into the record, not the installed one. After an upgrade from
    // 0.1.11 to 0.1.12 the file still says 0.1.11 until a new worker writes it, and that
    // difference is what _restart_pending detects.
    rec["version"] = _serving_version().value_or(_zv_version());
    rec["pid"] = static_cast<long long>(::getpid());
    rec["started_at"] = now_epoch_seconds();
    core::write_file_in_place(_running_version_path(), core::dumps(rec));
  } catch (...) {
  }
}

bool _pid_alive(long long pid) {
  // 0 and negative ids name process groups, never one worker.
  if (pid <= 0 || pid > INT_MAX) return false;
  // Signal 0 delivers nothing and only runs the existence and permission checks. A process owned
  // by another user therefore gives false, the same as one that is gone.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

std::optional<std::string> _running_version() {
  try {
    auto text = core::read_file(_running_version_path());
    if (!text) return std::nullopt;
    auto doc = core::parse_record(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    // A missing key becomes a null value, which the checks below turn into "no running version".
    Record version = doc->contains("version") ? (*doc)["version"] : Record();
    Record pid = doc->contains("pid") ? (*doc)["pid"] : Record();
    if (!truthy(version) || !pid.is_number_integer()) return std::nullopt;
    // An unsigned id above LLONG_MAX does not fit the signed type, so it becomes -1, which
    // _pid_alive refuses.
    long long p = pid.is_number_unsigned()
                      ? (pid.get<unsigned long long>() > LLONG_MAX ? -1 : pid.get<long long>())
                      : pid.get<long long>();
    if (!_pid_alive(p)) return std::nullopt;
    return text_of(version);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::pair<std::string, std::string>> _restart_pending() {
  auto running = _running_version();
  if (!running || running->empty()) return std::nullopt;
  std::string installed = _zv_version();
  if (installed.empty() || installed[0] == '(') return std::nullopt;
  // This tests for difference, not order, so an installed version older than the running one also
  // asks for a restart.
  if (installed == *running) return std::nullopt;
  return std::make_pair(*running, installed);
}

std::vector<std::string> _restart_hint_lines() {
  using namespace core;
  bool supervised = standin::supervisor_installed();
  std::string cmd = standin::prog() + (supervised ? " --restart" : " --serve");
  std::string reason = supervised
                           ? "always-on is set up, so this cycles the supervisor onto the new build"
                           : "stop the running backend, then start it again";
  return {
      "  " + _c(_WARN, "\u26a0") +
          "  Update installed, but the RUNNING backend is still the old build.",
      "  " + _c(_DIM, "Restart it:") + "  " + _c(_BOLD, cmd) + "   " + _c(_DIM, "(" + reason + ")"),
  };
}

void _warn_if_restart_pending() {
  try {
    auto pending = _restart_pending();
    if (!pending) return;
    std::string out = "\n";
    out += "  " + core::_c(core::_WARN, "\u26a0") + "  Running v" + pending->first +
           "  \u2192  installed v" + pending->second + "\n";
    auto lines = _restart_hint_lines();
    // Starts at 1 because the line built above, with both version numbers, takes the place of the
    // first hint line.
    for (size_t i = 1; i < lines.size(); ++i) out += lines[i] + "\n";
    out += "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
  } catch (...) {
  }
}

}  // namespace zv::cli
