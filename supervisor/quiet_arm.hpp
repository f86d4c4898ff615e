// On Startup mode switched on and off without a word: the routine of the running platform,
// its result handed back unchanged for the calling command to put into words.
#pragma once

#include "supervisor/service_common.hpp"

namespace zv::supervisor {

// The platform's arming; (false, none, "unsupported", 0) where there is none, nothing run.
ArmResult _arm_supervisor_quiet(const ServiceOptions& opts = {});
// The platform's disarming; ("unsupported", 0) where there is none, nothing run.
DisarmResult _disarm_supervisor_quiet(const ServiceOptions& opts = {});

}  // namespace zv::supervisor
