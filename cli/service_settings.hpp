// The account settings as the supervised backend sees them. Its service definition (the
// systemd unit, the LaunchAgent, the logon task) passes only the default env file, so a
// setting that a command had from the shell or from another `--env-file` file reaches the
// backend only once it is written there. The arming commands (`--pair` with On Startup,
// `--resurrect`, `--restart`) write it, and the doctor names what the backend lacks.
#pragma once

#include <string>
#include <vector>

namespace zv::cli {

// One account setting that this process has and the default env file does not give the
// backend: absent there, or there with another value.
struct ServiceSettingGap {
  std::string name;
  bool differs = false;  // the file holds another value
};

// The settings this process runs with (`PROJECT_ID`, `WEB_API_KEY`, `FE_BASE_URL`, in that
// order) that the default env file lacks or holds otherwise. A setting this process lacks is
// not a gap: there is nothing to hand on. Never throws.
std::vector<ServiceSettingGap> _service_setting_gaps();

// Writes each gap into the default env file, as the API keys are written. The lines to show
// (none when there was no gap): one "✓" line naming what was written and where, and one "⚠"
// line naming what could not be written. Never throws.
std::vector<std::string> _hand_settings_to_service();

}  // namespace zv::cli
