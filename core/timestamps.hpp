// Local date-time text as the run's files write it.
#pragma once

#include <chrono>
#include <string>

namespace zv::core {

// ISO-8601 extended form in local time without a zone offset: "2025-03-01T14:05:09.123456";
// the point and the six digits are left out when the microseconds are zero.
std::string local_isoformat(std::chrono::system_clock::time_point t);
std::string local_isoformat_now();

}  // namespace zv::core
