// The fault seam of `faults.hpp` for one thread: a fault armed here strikes only the calls that
// the arming thread makes, so that a test aims it at one step's own call while the process's
// other threads (a rescan, a heartbeat, a device write) go on untouched.
#pragma once

#include <string>

#include "firebase/faults.hpp"

namespace zv::firebase {

// The next `count` calls of `method` made on the calling thread fail with `code` at `when`;
// counted by `faults_fired` and disarmed by `clear_faults` as the process-wide ones are.
void inject_fault_on_this_thread(std::string method, StatusCode code, int count = 1,
                                 FaultWhen when = FaultWhen::before_send);

}  // namespace zv::firebase
