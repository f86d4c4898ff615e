/*
 * Chooses the arming or disarming routine by the platform's name, which is asked for again on each
 * call. Both functions test the same three names, and any other name falls through to a fixed
 * result without reading the options.
 */
#include "supervisor/quiet_arm.hpp"

#include "core/platform.hpp"
#include "supervisor/launch_agent.hpp"
#include "supervisor/systemd_unit.hpp"
#include "supervisor/windows_task.hpp"

namespace zv::supervisor {

ArmResult _arm_supervisor_quiet(const ServiceOptions& opts) {
  std::string platform = core::_supervisor_platform();
  if (platform == "Windows") return _arm_supervisor_quiet_windows(opts);
  if (platform == "Darwin") return _arm_supervisor_macos(opts);
  if (platform == "Linux") return _arm_supervisor_linux(opts);
  // The members not given here keep their defaults, zero and false.
  return {false, std::nullopt, "unsupported", 0};
}

DisarmResult _disarm_supervisor_quiet(const ServiceOptions& opts) {
  std::string platform = core::_supervisor_platform();
  if (platform == "Windows") return _disarm_supervisor_quiet_windows(opts);
  if (platform == "Darwin") return _disarm_supervisor_macos(opts);
  if (platform == "Linux") return _disarm_supervisor_linux(opts);
  return {"unsupported", 0};
}

}  // namespace zv::supervisor
