// Gemini's research probe, the kickoff-stall check and the Start research scripts on the
// gemini.google.com fixture conversation.
#include <gmock/gmock.h>

#include "browser/gemini/kickoff.hpp"
#include "tests/browser/research_page.hpp"

using zv::Record;
using zv::testkit::part;
using zv::testkit::parts;
namespace gemini = zv::browser::gemini;

namespace {

Record text(const std::string& t) { return part("text", {{"text", t}}); }

// Adds nothing to the base and only names the suite. The base's `gemini(...)` builds the page; it
// can share its name with the namespace alias because a name before `::` is never looked up as a
// function.
class GeminiKickoff : public zv::testkit::ResearchPageTest {};

// The reasons have an order: a completion line beats a research card, and a card beats an
// acknowledgement. The third case holds all three and reports "completion-present". Only an
// acknowledgement with nothing after it is a stall.
TEST_F(GeminiKickoff, TheStallCheckAndTheResearchProbeReadTheFirst8000Characters) {
  // 7,990 characters of filler: an acknowledgement after them lies past the sample.
  const std::string filler(7990, 'x');
  // The filler leaves at most 10 of the 8000 characters, enough for "Starting n" but not for the
  // whole acknowledgement, so the reason is "no-ack-yet".
  struct Case {
    const char* what;
    Record parts;
    // `pending` and `started` are not opposites: with an empty body or no acknowledgement both are
    // false.
    bool pending;
    const char* reason;
    bool started;
  } cases[] = {
      {"I'm on it (U+2019) alone", parts({text("I\u2019m on it. I'll research the tides.")}), true, "ack-no-card",
       false},
      {"the acknowledgement beside the research card",
       parts({text("I\u2019m on it."), text("Researching 24 websites")}), false, "card-present", true},
      {"the completion line beside everything else",
       parts({text("Starting now."), text("Researching 12 websites"),
              text("I've completed your research. Feel free to ask me follow-up questions.")}),
       false, "completion-present", true},
      {"an acknowledgement past 8000 characters", parts({text(filler), text("Starting now, I'll let you know when")}),
       false, "no-ack-yet", false},
      {"an empty body", parts({}), false, "empty-body", false},
      {"a bare 'search' is no research card", parts({text("Let me search the web.")}), false, "no-ack-yet", false},
  };
  for (const auto& c : cases) {
    auto page = gemini(c.parts);
    auto [pending, reason] = run(gemini::_gemini_kickoff_pending(page));
    EXPECT_EQ(pending, c.pending) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
    EXPECT_EQ(run(gemini::_gemini_research_started(page)), c.started) << c.what;
  }
}

// A read that fails must not look like a stall. The stall check says so in its reason, the probe
// just answers false, and neither throws.
TEST_F(GeminiKickoff, AClosedTabIsNeitherAStartNorAStall) {
  auto page = run(ctx->new_page());
  run(page->goto_(zv::testkit::FixtureServer::url("gemini.google.com", "/research.html"), "load"));
  run(page->close());
  EXPECT_FALSE(run(gemini::_gemini_research_started(page)));
  EXPECT_EQ(run(gemini::_gemini_kickoff_pending(page)), std::make_pair(false, std::string("evaluate-failed")));
}

// Both scripts have to agree on which button counts, so one `present` value is the expected result
// of the two. A button 6 pixels high is passed over and one of 8 is taken.
TEST_F(GeminiKickoff, TheStartButtonScriptsTakeTheFirstEnabledVisibleButton) {
  auto start = [](Record fields) { return part("start", std::move(fields)); };
  struct Case {
    const char* what;
    Record parts;
    bool present;
    // The ids the page recorded, "start" where a case gives none. The role button is present and
    // its click call returns true, yet nothing is recorded for it, so this list cannot be derived
    // from `present`.
    std::vector<std::string> clicked;
  } cases[] = {
      {"enabled", parts({start({{"state", "enabled"}})}), true, {"start"}},
      {"disabled", parts({start({{"state", "disabled"}})}), false, {}},
      {"aria-disabled", parts({start({{"state", "aria-disabled"}})}), false, {}},
      {"6 pixels high", parts({start({{"height", 6}})}), false, {}},
      {"8 pixels high", parts({start({{"height", 8}})}), true, {"start"}},
      {"named only by its aria-label", parts({start({{"text", ""}, {"label", "Start research"}})}), true, {"start"}},
      {"a role button", parts({part("role_button", {{"text", "Start research"}})}), true, {}},
      {"none", parts({text("Here is the plan.")}), false, {}},
      {"the first passing one in document order",
       parts({start({{"state", "disabled"}, {"id", "old"}}), start({{"id", "second"}}), start({{"id", "third"}})}), true,
       {"second"}},
  };
  for (const auto& c : cases) {
    auto page = gemini(c.parts);
    EXPECT_EQ(run(gemini::_gemini_start_present(page)), c.present) << c.what;
    // Has to be read before the click script runs, since both scripts work on the same page and
    // its one click list.
    EXPECT_EQ(run(page->evaluate("window.__clicks")).get<std::vector<std::string>>(), std::vector<std::string>{})
        << c.what << ": the presence script clicks nothing";
    EXPECT_EQ(run(gemini::_gemini_click_start(page)), c.present) << c.what;
    EXPECT_EQ(run(page->evaluate("window.__clicks")).get<std::vector<std::string>>(), c.clicked) << c.what;
  }
}

}  // namespace
