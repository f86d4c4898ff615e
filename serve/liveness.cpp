/*
 * Defines the liveness atomics, which the health route loads one by one, without a lock.
 */
#include "serve/liveness.hpp"

namespace zv::serve {

std::atomic<std::int64_t> _last_heartbeat_at_ms{0};
std::atomic<std::int64_t> _heartbeat_failures{0};
std::atomic<std::int64_t> _last_loop_tick_ms{0};

}  // namespace zv::serve
