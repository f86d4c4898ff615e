// What the worker's liveness loops leave for its health report: the last heartbeat written to
// the device document, the heartbeat writes failed in a row and the reconnect loop's last
// turn (epoch milliseconds; 0 until the first). Written by those loops, read by the local API.
#pragma once

#include <atomic>
#include <cstdint>

namespace zv::serve {

extern std::atomic<std::int64_t> _last_heartbeat_at_ms;
extern std::atomic<std::int64_t> _heartbeat_failures;
extern std::atomic<std::int64_t> _last_loop_tick_ms;

}  // namespace zv::serve
