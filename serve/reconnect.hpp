// Every worker's watch over its Firestore client and its loop's pulse: each turn stamps
// `_last_loop_tick_ms`; while the client is gone for any reason but revoked credentials it
// rebuilds it (back-off 5, 5, 10, 30 s, then 30 s for ever) and then ends the worker cleanly,
// at once or when the run in flight has ended, so that a fresh worker binds its listeners
// again. Revoked credentials belong to the relink.
#pragma once

#include <asio.hpp>

namespace zv::serve {

// The restart delay of this worker: 3 s plus 8 s per worker above the first.
double reconnect_restart_delay_sec();

// Runs until cancelled; the serve start-up starts it on every worker. Each turn with a client
// hands over the requests the queue listener kept while there was none.
asio::awaitable<void> _firebase_reconnect_loop();

// Ends the loop's pause at once: the queue listener heard a change while the client was away,
// which shows the store can be reached. Safe from any thread.
void _wake_reconnect_loop();

}  // namespace zv::serve
