// The places in line of the jobs waiting on this worker's job queue: `queuePosition` and the
// job ahead on each research document. The line is read on the loop at the call; the writes
// go to one serial lane off the loop, so recomputes land in the order they were taken and
// never interleave. After them the device-wide recompute is started.
#pragma once

#include <cstddef>

namespace zv::serve {

// Updates per batched write.
inline constexpr std::size_t kQueuePositionChunk = 450;

// Takes the line now and hands its writes to the lane; nothing without a client or a queue.
// Never throws.
void _recompute_queue_positions();

namespace detail {
// Blocks until every write handed to the lane so far has been made (tests).
void wait_local_positions();
}  // namespace detail

}  // namespace zv::serve
