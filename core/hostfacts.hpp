// Small probes of the machine for the command-line chrome: power state, WSL, and whether a
// worker's local API answers. Best-effort: a failed probe gives the neutral answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::core {

// One-line power state ("◐ On battery (87%)", "⚡ On AC", ...), or "" when unknown. A result
// is kept for 10 s.
std::string _battery_state();

// The charge glyph for a charge in percent.
std::string _bat_glyph(long long pct_int);

// Whether the program runs under the Windows Subsystem for Linux.
bool _is_wsl();

// (ok, detail) of GET /api/health on the loopback API at `port`.
std::pair<bool, std::string> _local_api_health(int port = 8000, double timeout_s = 3.0);

// This home folder's tag, the `home` of a worker's health answer: the first 16 hex digits of
// the SHA-256 of the home folder's path, so an answer tells whose worker it is without naming
// the folder (the web app reads that answer too). Empty when there is no home folder.
std::string _home_tag();

// The same answer with what the worker has done: `last_heartbeat_at` is the answer's
// `lastHeartbeatAt` (epoch milliseconds of the last heartbeat that reached the store; 0 while
// none has, and when the answer has none), `down_reason` its `downReason` (empty for none),
// `pid` and `home` whose worker answered (its process id, 0 when not given, and its home
// folder's tag, empty when not given).
struct LocalHealth {
  bool ok = false;
  std::string detail;
  long long last_heartbeat_at = 0;
  std::string down_reason;
  long long pid = 0;
  std::string home;
  // The account settings the worker says it holds, by name; none from a worker that does not
  // say (an older one).
  std::optional<std::vector<std::string>> account_settings;
  // Whether a worker of this home folder answered: a worker of another installation on the
  // port (another user's, another home's) speaks for nobody here.
  bool ours() const { return ok && !home.empty() && home == _home_tag(); }
};
LocalHealth _local_api_health_answer(int port = 8000, double timeout_s = 3.0);

namespace detail {
// The probes behind `_battery_state`, on their raw inputs.
std::string battery_from_sysfs(const std::filesystem::path& power_supply_dir);
std::string battery_from_pmset(const std::vector<std::string>& lines);
std::string battery_from_powershell(std::string_view output);
// The probe for an operating-system name ("Linux", "Darwin", "Windows"; others give "").
std::string battery_probe(std::string_view system_name);
// `_is_wsl` reading the kernel release from `osrelease`.
bool is_wsl(const std::filesystem::path& osrelease);
// Forgets the power-state cache (tests).
void reset_battery_cache();
}  // namespace detail

}  // namespace zv::core
