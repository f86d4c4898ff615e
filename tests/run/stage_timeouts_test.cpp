// The hard ceiling of the brief and deep-research stages on simulated time: the phase's own
// work gives up with the time-out error, the "This step seems stuck" card pauses the run, and
// the user's answer decides: Retry runs the phase again, Skip moves on, anything else ends the
// run. Either way the card's pause does not outlive the answer.
#include <gmock/gmock.h>

#include "core/loop.hpp"
#include "run/stages.hpp"
#include "tests/core/capture.hpp"
#include "tests/run/stages_fixture.hpp"

namespace zv::run::test {
namespace {

using namespace std::chrono_literals;
using core::test::captured;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

auto& controls() { return control::_controls; }
// The user's Stop on the card: the stop that ends the research.
void user_stop() {
  // The flag goes up before the stop is requested, so whatever reacts to the request finds it
  // already set.
  control::_controls.user_stop = true;
  control::_controls.request_stop();
}

// Phase work that runs 20 minutes and then times out on its own.
asio::awaitable<void> stuck() {
  // Simulated time, so the wait costs no real minutes. It must stay shorter than the 21 minutes at
  // which the answers arrive, or they would come before the card is up.
  co_await core::wait_clock().sleep(20min);
  throw core::TimeoutError("deep research never finished");
}

std::vector<std::string> card_titles() {
  std::vector<std::string> out;
  // An event without a title yields an empty string instead of being dropped, so the list still
  // shows how many cards went up.
  for (const auto& e : testkit::recent_events_of("pipeline_error")) out.push_back(e["data"].value("error", ""));
  return out;
}

// One row of the table: given prepares the scripts before the stage starts, answer fires at minute
// 21, and then holds the checks that belong to this row alone.
struct Case {
  const char* name;
  int phase;
  std::function<void()> answer;  // given on the card, a minute after it went up
  std::function<void(StagesTest&)> given;
  std::function<void(StagesTest&)> then;
};

class StageTimeouts : public StagesTest {};

TEST_F(StageTimeouts, TheHardCeilingCardDecides) {
  // stuck() always throws, so the empty result is never returned. The lambda captures nothing, so
  // its coroutine does not depend on the closure staying alive while it is suspended.
  const auto p1_stuck = [](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
    co_await stuck();
    co_return std::nullopt;
  };
  const P2Step p2_stuck = []() -> asio::awaitable<phases::NamedMap<phases::AgentResult>> {
    co_await stuck();
    co_return phases::NamedMap<phases::AgentResult>{};
  };
  // The rows capture the two stuck steps by reference, which works because the table is used up
  // within this test.
  const Case cases[] = {
      {"phase 1, Retry: ChatGPT runs again and its brief is published", 1,
       [] { controls().request_retry_phase(Record(1)); },
       [&](StagesTest& t) {
         // One script entry serves one run of the phase: the first times out, the second answers
         // the retry.
         t.p1_script.push_back(p1_stuck);
         t.p1_script.push_back(brief("## Scope\nTides", "https://chatgpt.com/c/abc"));
       },
       [](StagesTest& t) {
         EXPECT_THAT(reasons("phase_restart"), ElementsAre("user_retry_after_timeout"));
         EXPECT_THAT(t.topics, ElementsAre("Tidal power", "Tidal power"));
         // "## Scope" is 8 characters, the line break 1 and "Tides" 5, which makes 14; the one
         // heading is the one section.
         EXPECT_THAT(summaries(), ElementsAre("Research brief generated (14 chars, 1 sections)"));
         EXPECT_EQ(t.json(t.dir / "checkpoint.json")["last_completed_phase"], 1);
       }},
      {"phase 1, Skip: the no-brief card, then a typed brief", 1,
       [] { controls().request_skip_phase(Record(1)); },
       [&](StagesTest& t) {
         t.p1_script.push_back(p1_stuck);
         // The first skip, at minute 21, answers the time-out card and leads to a second card,
         // which needs a skip of its own. The typed brief follows a minute later.
         t.clock.at(30min, [] { controls().request_skip_phase(Record(1)); });  // on the no-brief card
         t.clock.at(31min, [] { controls().add_context("typed brief"); });
       },
       [](StagesTest& t) {
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("user_skip_after_timeout", "user_skip_after_error"));
         EXPECT_THAT(card_titles(), ElementsAre("This step seems stuck", "No brief was generated"));
         // "typed brief" has 11 characters and no heading, hence 0 sections.
         EXPECT_THAT(summaries(), ElementsAre("Research brief generated (11 chars, 0 sections)"));
         // ChatGPT was asked once, by the run that timed out; the typed brief did not start it
         // again.
         EXPECT_EQ(t.topics.size(), 1u);
       }},
      {"phase 1, Stop on the card ends the run with nothing published", 1, user_stop,
       [&](StagesTest& t) { t.p1_script.push_back(p1_stuck); },
       [](StagesTest& t) {
         EXPECT_TRUE(t.ctx.ended);
         EXPECT_THAT(reasons("pipeline_stopped"), ElementsAre("user_stop_after_timeout"));
         EXPECT_THAT(testkit::recent_events_of("phase_complete"), IsEmpty());
         EXPECT_FALSE(std::filesystem::exists(t.dir / "documents" / "brief.md"));
       }},
      {"phase 1, nobody answers for a day", 1, [] {},
       [&](StagesTest& t) { t.p1_script.push_back(p1_stuck); },
       [](StagesTest& t) {
         EXPECT_TRUE(t.ctx.ended);
         // Silence ends the run as a Stop does, but under its own reason, so the two can be told
         // apart.
         EXPECT_THAT(reasons("pipeline_stopped"), ElementsAre("user_timeout_after_timeout"));
         EXPECT_GE(t.clock.elapsed(), 24h);
       }},
      {"phase 2, Retry: the agents run again and are recorded", 2,
       [] { controls().request_retry_phase(Record(2)); },
       [&](StagesTest& t) {
         t.p2_script.push_back(p2_stuck);
         t.p2_script.push_back([]() -> asio::awaitable<phases::NamedMap<phases::AgentResult>> {
           co_return results_map(Record{{"ChatGPT", Record{{"status", "done"}, {"text", "report"},
                                                           {"_in_app_url", "/d/c"}, {"verified", true}}}});
         });
       },
       [](StagesTest& t) {
         EXPECT_THAT(reasons("phase_restart"), ElementsAre("user_retry_after_timeout"));
         EXPECT_THAT(t.briefs, ElementsAre("The brief", "The brief"));
         // One agent of one is done, "report" has 6 characters, and its _in_app_url makes the one
         // primary link.
         EXPECT_THAT(summaries(), ElementsAre("1/1 agents completed — 6 chars — 1 in-app primary links"));
         EXPECT_TRUE(std::filesystem::exists(t.dir / "phase2_complete.marker"));
       }},
      {"phase 2, Skip: the phase ends 0/0 with its marker", 2, [] { controls().request_skip_phase(Record(2)); },
       [&](StagesTest& t) { t.p2_script.push_back(p2_stuck); },
       [](StagesTest& t) {
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("user_skip_after_timeout"));
         EXPECT_THAT(summaries(), ElementsAre("0/0 agents completed — 0 chars — 0 in-app primary links"));
         // A skipped phase still counts as complete and leaves its marker; the Stop row below must
         // not leave one.
         EXPECT_TRUE(std::filesystem::exists(t.dir / "phase2_complete.marker"));
         EXPECT_EQ(t.briefs.size(), 1u);
       }},
      {"phase 2, Stop on the card ends the run before any recording", 2, user_stop,
       [&](StagesTest& t) { t.p2_script.push_back(p2_stuck); },
       [](StagesTest& t) {
         EXPECT_TRUE(t.ctx.ended);
         EXPECT_THAT(reasons("pipeline_stopped"), ElementsAre("user_stop_after_timeout"));
         EXPECT_THAT(testkit::recent_events_of("phase_complete"), IsEmpty());
         EXPECT_FALSE(std::filesystem::exists(t.dir / "phase2_complete.marker"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework calls these only around the whole test, so each row does it by hand. The
    // checks below count events and would otherwise see those of earlier rows.
    TearDown();
    SetUp();
    ctx.pipeline_config = Record{{"agents", Record{{"chatgpt", true}, {"gemini", false}, {"claude", false}}}};
    ctx.cfg.agents_cfg = ctx.pipeline_config["agents"];
    // Phase 2 runs without phase 1 here, so the brief it hands to the agents has to be set
    // directly.
    if (c.phase == 2) ctx.brief_text = "The brief";
    // Comes after SetUp, so that the scripts and timed answers land in the state this row runs
    // with.
    c.given(*this);
    clock.at(21min, c.answer);
    captured([&] { run(c.phase == 1 ? run_phase1_stage(ctx) : run_phase2_stage(ctx)); });
    // Holds for the stopped rows too: ending the run is a normal outcome and not an error.
    EXPECT_EQ(failure, "");

    // The card names the phase, its alert and (phase 1) ChatGPT, and pauses the run.
    const auto cards = testkit::recent_events_of("pipeline_error");
    ASSERT_FALSE(cards.empty());
    // The first card is the time-out's; the phase 1 Skip row raises another one after it.
    const Record& card = cards[0]["data"];
    EXPECT_EQ(cards[0].value("agent", ""), c.phase == 1 ? "chatgpt" : "");
    EXPECT_EQ(card["error"], "This step seems stuck");
    EXPECT_EQ(card["alert_id"], "phase" + std::to_string(c.phase) + "_timeout");
    std::vector<std::string> buttons;
    for (const auto& b : card["actions"]) buttons.push_back(b["id"]);
    EXPECT_THAT(buttons, ElementsAre("retry", "skip"));
    // Exactly one pause and one resume in each row, also when the run ends on the card or a second
    // card follows.
    EXPECT_THAT(reasons("pipeline_paused"), ElementsAre("phase_timeout"));
    EXPECT_EQ(reasons("pipeline_resumed").size(), 1u);
    // An answer that goes on released the card's pause: no pause exit after the phase.
    if (!ctx.ended) {
      EXPECT_FALSE(controls().is_pause());
    }
    // The phase work is scripted, so no row may start a browser.
    EXPECT_EQ(browsers_started, 0);
    c.then(*this);
  }
}

}  // namespace
}  // namespace zv::run::test
