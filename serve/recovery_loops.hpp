// The worker's background loops after its start-up: the console pulse while idle, the idle
// rescan (with the repair of a leaked listener-enqueue count), and on worker 1 the sweep of run
// folders whose research is gone and the reconcile of runs that a dead worker left "ongoing".
// Each loop sleeps first, never overlaps its own ticks and ends quietly when its task is
// cancelled.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

namespace zv::serve {

inline constexpr double kIdleRescanBaseSec = 15.0;
inline constexpr double kIdleRescanJitterSec = 10.0;
inline constexpr std::int64_t kStuckCounterResetMs = 30'000;
inline constexpr int kPulseIntervalSec = 60;

// Once a minute, while no run is in progress: "[zavuz] worker N: ◆ standing watch", the glyph
// alternating over the lines written.
asio::awaitable<void> _zavuz_pulse_loop();

// Every 15 to 25 s: the repair of a listener-enqueue count left above 0 on an idle worker for
// 30,000 ms, then one `pass` (the rescan for unclaimed requests unless given).
using RescanPass = std::function<asio::awaitable<void>()>;
asio::awaitable<void> _idle_rescan_loop(RescanPass pass = nullptr);

// Worker 1, every 300 s: one sweep of `queues_root` (the `queues` folder unless given).
asio::awaitable<void> _orphan_sweep_loop(std::filesystem::path queues_root = {});
// Worker 1, every 90 s: the reconcile of the paired owner's runs left by dead workers.
asio::awaitable<void> _dead_worker_reconcile_loop();

// Marks "paused_backend_restart" the "ongoing" runs of `tree_uid` on this device that a worker
// of `dead_ids` owns, no live sibling holds and whose delivery is not handed off; the number
// marked. Query failures and its 15 s limit: WARN and 0.
asio::awaitable<int> _reconcile_dead_worker_runs(std::string tree_uid, std::set<long long> dead_ids);

namespace detail {
// The random part of the idle rescan's pause, in seconds from 0 to kIdleRescanJitterSec.
extern std::function<double()> rescan_jitter_sec;
// One pass of the orphan sweep over `queues_root`; the number of folders removed.
asio::awaitable<int> orphan_sweep_pass(std::filesystem::path queues_root);
}  // namespace detail

}  // namespace zv::serve
