// Gemini's status on the research document after a failed submission, against the Firestore
// emulator: "errored" with "setup_failed" when nothing else wrote one; a card's own status stays.
#include <gmock/gmock.h>

#include "control/cards_fixture.hpp"
#include "control/failure_cards.hpp"
#include "phases/phase2/phase2.hpp"
#include "tests/core/capture.hpp"
#include "tests/cdp/harness.hpp"
#include "testkit/testkit.hpp"

namespace zv::phases {
namespace {

namespace fs = std::filesystem;

asio::awaitable<std::pair<cdp::PagePtr, bool>> failed_start(bool card) {
  if (card) control::fail_agent("gemini", "Gemini couldn't start Deep Research");
  co_return std::make_pair(cdp::PagePtr(), false);
}

asio::awaitable<NamedMap<AgentResult>> no_poll() { co_return NamedMap<AgentResult>(); }

class Phase2Emulator : public testkit::HomeTest, protected control::test::EmulatorCards {
 protected:
  void SetUp() override { begin_emulator_cards(2); }
  void TearDown() override {
    set_phase2_neighbours(default_phase2_neighbours());
    end_emulator_cards();
  }
  Record gemini_status(bool card) {
    Phase2Neighbours t = default_phase2_neighbours();
    t.start_agent_no_gemini_wait = [card](browser::BrowserPtr, const core::llm::AnthropicClient*, std::string,
                                          std::string, std::string, std::string, std::string, std::string, bool,
                                          std::optional<fs::path>, std::vector<std::string>, cdp::PagePtr) {
      return failed_start(card);
    };
    t.poll_all_agents_round_robin = [](NamedMap<P2Agent>, browser::BrowserPtr, const core::llm::AnthropicClient*,
                                       long long, long long, bool) { return no_poll(); };
    set_phase2_neighbours(t);
    testkit::ScopedEnv gap("VX_P2_STAGGER_SEC", "0");
    (void)core::test::captured(
        [&] { (void)testkit::run_on_loop(run_phase2(nullptr, nullptr, "brief", false, std::vector<std::string>{"gemini"})); });
    drain();
    return doc()["agents"]["gemini"];
  }
};

TEST_F(Phase2Emulator, AFailedSubmissionWithoutACardEndsErrored) {
  Record s = gemini_status(false);
  EXPECT_EQ(s["status"], "errored") << s.dump();
  EXPECT_EQ(s["statusReason"], "setup_failed") << s.dump();
}

TEST_F(Phase2Emulator, TheStartsOwnCardKeepsItsStatus) {
  Record s = gemini_status(true);
  EXPECT_EQ(s["status"], "errored") << s.dump();
  EXPECT_NE(s.value("statusReason", Record("")), "setup_failed") << s.dump();
}

}  // namespace
}  // namespace zv::phases
