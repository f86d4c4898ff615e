// Worker 1's heartbeat on the device document: every 5 s the time, the pairing confirmed, the
// worker count; on a successful tick also the version fields when they changed and the outcome
// of an app-driven update once it is owed. Three failed writes in a row drop the Firestore
// client (reason "transient") for the reconnect loop to rebuild.
#pragma once

#include <asio.hpp>

#include <cstdint>

namespace zv::serve {

inline constexpr int HEARTBEAT_INTERVAL_SEC = 5;
inline constexpr int HEARTBEAT_REINIT_THRESHOLD = 3;
inline constexpr std::int64_t _UPDATE_LIVE_REPUBLISH_MS = 20'000;
// Least spacing of two looks at the version fields.
inline constexpr std::int64_t kVersionLookEveryMs = 300'000;

// Runs until cancelled; the serve start-up starts it on worker 1 once Firestore is up.
asio::awaitable<void> _heartbeat_loop();

// How often a worker other than worker 1 looks whether the device's document still exists.
inline constexpr int DEVICE_PRESENCE_INTERVAL_SEC = 60;

// Workers 2..N write no heartbeat; this loop lets them notice a device removed in the web app
// all the same: every DEVICE_PRESENCE_INTERVAL_SEC one bounded read of the device's document,
// and when it is gone the same end as worker 1's (said once, the client dropped for good).
// Runs until cancelled; the serve start-up starts it on workers 2..N once Firestore is up.
asio::awaitable<void> _device_presence_loop();

namespace detail {
// This process's heartbeat state back at its start (tests).
void reset_heartbeat_state();
}  // namespace detail

}  // namespace zv::serve
