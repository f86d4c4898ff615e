// The rescan for unclaimed queue requests: an idle worker's second look at the device queue,
// for the start requests that the listener left there while every worker was busy or resting
// (the store never announces them again). It reads the whole queue, takes the oldest open start
// request it can claim (a claim older than the intake's grace is released first), screens its
// research as the intake does and hands it over in the intake's transaction. At most one
// pick-up per call.
#pragma once

#include <asio.hpp>

#include <memory>

#include "firebase/client.hpp"
#include "serve/job_queue.hpp"

namespace zv::serve {

// A claim older than this (by `claimedAt`) is nobody's: its worker died before the hand-off.
inline constexpr std::int64_t kStaleClaimMs = 30'000;

// One pass over `job_queue` (the registered one when null). Runs on the serve loop; its store
// work runs on the blocking pool. Errors outside its guarded steps reach the caller.
asio::awaitable<void> _rescan_queue_for_unclaimed(std::shared_ptr<JobQueue> job_queue = nullptr);

// The start test of the pass: not processed, not claimed (or claimed longer ago than
// kStaleClaimMs at `now_ms`), and a "start" action.
bool _is_open_start(const Record& fields, std::int64_t now_ms);

}  // namespace zv::serve
