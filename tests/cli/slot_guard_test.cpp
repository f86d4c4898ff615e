// The slot claims of a serving worker and a terminal run, on the lock file beside each slot's
// browser profile.
#include <gtest/gtest.h>

#include "cli/slot_guard.hpp"
#include "core/paths.hpp"
#include "serve/slot_gate.hpp"
#include "testkit/testkit.hpp"

namespace zv::cli {
namespace {

class SlotGuard : public testkit::HomeTest {
 protected:
  void SetUp() override { core::_init_profile_dir(); }
};

TEST_F(SlotGuard, ATerminalRunIsRefusedInASlotInUseAndNamesAFreeOne) {
  {
    // A worker serves slot 1: another worker's shared claim stands beside it, an exclusive
    // one does not.
    auto serving = SlotClaim::take(1, false);
    ASSERT_TRUE(serving);
    EXPECT_TRUE(SlotClaim::take(1, false));
    EXPECT_FALSE(SlotClaim::take(1, true));
    // A claim let go of frees the slot.
  }
  EXPECT_TRUE(SlotClaim::take(1, true));

  auto serving_1 = SlotClaim::take(1, false);
  auto serving_2 = SlotClaim::take(2, false);
  ASSERT_TRUE(serving_1 && serving_2);
  EXPECT_EQ(
      claim_slot_for_terminal_run(1),
      "worker 1's browser profile is in use by a serving worker or another research run — a run here would "
      "close its Chrome. Run it in a free slot with --worker-id 3.");
  // The free slot was only looked at: the run there takes it and keeps it.
  EXPECT_EQ(claim_slot_for_terminal_run(3), std::nullopt);
  EXPECT_FALSE(SlotClaim::take(3, false)) << "a worker took the slot of a terminal run";
}

// A worker started while a terminal run works in its slot serves, but its job worker starts no
// job (and so no browser) there, and health says why, until the run ends and lets go.
TEST_F(SlotGuard, AWorkerStartedInATerminalRunsSlotStartsNoJobUntilTheRunEnds) {
  auto terminal_run = SlotClaim::take(4, true);
  ASSERT_TRUE(terminal_run);
  ASSERT_TRUE(serve::slot_held().is_set()) << "a worker holds its slot until told otherwise";
  hold_slot_while_serving(4);
  EXPECT_FALSE(serve::slot_held().is_set());
  EXPECT_EQ(serve::slot_wait_reason(), "worker 4's browser profile is in use by a research run at the terminal");
  EXPECT_FALSE(SlotClaim::take(4, true)) << "the terminal run's claim is still its own";
  terminal_run.reset();  // the run ends
  EXPECT_TRUE(serve::slot_held().wait_blocking(std::chrono::seconds(20)));
  EXPECT_EQ(serve::slot_wait_reason(), "");
  EXPECT_FALSE(SlotClaim::take(4, true)) << "the worker did not take its claim";
}

}  // namespace
}  // namespace zv::cli
