// The one wait for what a test's own process has yet to write to the store: the outbox's kept
// ends, hand-overs and cancels, and the event and status writers' queues. A row calls it after
// the event that made its writes (a run's end, an intake task taken, a cancel heard) and before
// it reads what they wrote; every fixture's own drain calls it. A row that reads one research
// (`expect_final` among them) waits for that research's writes alone, `drain_writes_of`.
//
// It waits for writes already made, never for a write that is still to come: a row whose write
// is made by a task that may not have run yet waits for that task first. A row whose writes
// come from another process (an e2e daemon) waits on what that program shows instead.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zv::testkit {

// How long the writes of one row may take to land: each writer was given 60 s by the fixtures
// before they shared this wait (a loaded emulator answers a write in seconds), and an outbox
// entry refused once waits its first back-off before its next try.
inline constexpr std::chrono::seconds kWritesLand{120};

// Waits until the outbox is settled (every entry ended: landed, dropped or refused, and the file
// without them saved) and the event and status writers have sent everything queued before that;
// again while a queued write left an entry in the outbox. Fails, naming what is still unwritten, once `bound` passed.
::testing::AssertionResult drain_writes(std::chrono::steady_clock::duration bound = kWritesLand);

// The same for one research: the outbox keeps no entry of `rid` (each landed, dropped or refused,
// and the file without it saved), then both writers drained. What the outbox keeps of other
// researches is left as it is, so a row that checks one research while another's write is refused
// on purpose waits for its own. A teardown that needs every write landed calls `drain_writes`.
::testing::AssertionResult drain_writes_of(const std::string& rid,
                                           std::chrono::steady_clock::duration bound = kWritesLand);

}  // namespace zv::testkit
