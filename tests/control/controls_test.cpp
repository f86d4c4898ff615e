// The run-control surface: stop, pause and resume, the decision slot, the context and
// configuration buffers, the markers and their one-shot consumes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/controls.hpp"
#include "control/keys.hpp"
#include "control/runtime.hpp"
#include "core/capture.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::control {
namespace {

using core::test::captured;
using core::test::log_tails;

// Repeats a whole string rather than one char, so a two-byte unit such as "é" gives n characters
// in 2n bytes. The cap tests below need that gap to tell a count of characters from a count of
// bytes. With n = 0 the result is empty.
std::string repeat(const std::string& unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Two ways out of a pause are told apart here: a release that only ends the pause, and
// request_resume, which also wipes the reason and the target agent. A caller that still needs to
// know what the pause was about depends on the first one leaving both texts alone.
TEST(ControlSurface, PauseKeepsAnOldReasonAndResumeClearsIt) {
  PipelineControls c;
  c.pause_target_agent.set("claude");
  c.request_pause("login_required");
  c.request_pause("");  // the user's own Pause: the reason stays
  EXPECT_TRUE(c.is_pause());
  EXPECT_EQ(c.pause_reason.get(), "login_required");

  // A bare release ends the pause but keeps what it was about.
  c.request_skip_init_verify();
  EXPECT_FALSE(c.is_pause());
  EXPECT_TRUE(c.resume_event.is_set());
  EXPECT_TRUE(c.skip_init_verify);
  EXPECT_EQ(c.pause_reason.get(), "login_required");
  EXPECT_EQ(c.pause_target_agent.get(), "claude");

  // request_resume with no pause in force still signals and clears both texts.
  c.resume_event.clear();
  // The release above left the event set, so it is cleared by hand first. Otherwise the next check
  // would pass on the old signal and prove nothing about this call.
  c.request_resume();
  EXPECT_TRUE(c.resume_event.is_set());
  EXPECT_EQ(c.pause_reason.get(), "");
  EXPECT_EQ(c.pause_target_agent.get(), "");

  // Neither flag is in force at this point, so the combined check starts false and the stop alone
  // has to turn it true.
  EXPECT_FALSE(c.is_stop_or_pause());
  c.request_stop();
  EXPECT_TRUE(c.is_stop());
  EXPECT_TRUE(c.is_stop_or_pause());
}

// The total is a sum of closed pauses plus the one still open. Traced through: 30 s and 10 s
// belong to one pause and give 40, the next pause adds 5 for 45, and the two stretches of 60 s
// between pauses add nothing.
TEST(ControlSurface, PausedTimeAddsUpEveryPauseOnTheWaitClock) {
  // Time moves only when the test adds to t, which is what allows exact totals instead of ranges.
  // The clock is declared before the controls, so it is still alive when they are destroyed.
  struct HandClock : testkit::TestWaitClock {
    Clock::time_point t{};
    Clock::time_point now() override { return t; }
    // Completes at once and leaves t alone, so a wait can never add time that the test did not add
    // itself.
    asio::awaitable<void> sleep(Clock::duration) override { co_return; }
  } clock;
  using namespace std::chrono_literals;
  PipelineControls c;
  EXPECT_EQ(c.paused_time(), 0s);
  c.request_pause("login_required");
  clock.t += 30s;
  EXPECT_EQ(c.paused_time(), 30s);  // the pause in progress counts
  // If a repeated request restarted the pause, the first 30 s would be lost and the total after
  // the resume would be 10 s instead of 40 s.
  c.request_pause();                // asked again: still the one pause
  clock.t += 10s;
  c.request_resume();
  clock.t += 60s;  // running time
  EXPECT_EQ(c.paused_time(), 40s);
  c.request_pause();
  clock.t += 5s;
  c.request_skip_agent("gemini");  // a marker that releases the pause ends it too
  clock.t += 60s;
  EXPECT_EQ(c.paused_time(), 45s);
  c.request_pause();
  clock.t += 7s;
  // The reset comes in the middle of a pause that is 7 s old. Both the 45 s already summed and the
  // open stretch have to go; a start time left behind would show up as 7 s.
  c.reset();
  EXPECT_EQ(c.paused_time(), 0s);
}

// The two arguments are treated differently: the decision must match an accepted word to the
// letter, while the agent is trimmed and lowercased before it is stored.
TEST(ControlSurface, AgentDecisionsAreTakenExactlyAndOnce) {
  struct Case {
    const char* decision;
    const char* agent;
    std::optional<std::string> stored;
    std::string stored_agent;
  };
  // "Retry" fails on its capital, " retry" on its leading space, and "continue" because only
  // "continue_chat" is accepted. A refused answer leaves the agent empty too, so no agent is ever
  // stored without a decision. An accepted answer may come without an agent, as "skip" does.
  const std::vector<Case> cases = {
      {"Retry", "claude", std::nullopt, ""},
      {" retry", "claude", std::nullopt, ""},
      {"continue", "claude", std::nullopt, ""},
      {"continue_chat", " Claude ", "continue_chat", "claude"},
      {"skip", "", "skip", ""},
      {"stop", "\tGEMINI\n", "stop", "gemini"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.decision);
    PipelineControls c;
    // A pause has to be in force here, or the later check that an answer does not release it would
    // have nothing to observe.
    c.request_pause("pro_required");
    c.set_agent_decision(tc.decision, tc.agent);
    EXPECT_EQ(c.pending_agent_decision, tc.stored);
    EXPECT_EQ(c.pending_agent_decision_agent, tc.stored_agent);
    EXPECT_TRUE(c.is_pause()) << "an answer releases no pause";
    // One pop empties both halves of the slot, the decision and its agent, so the second pop finds
    // nothing. For a refused answer already the first pop returns nullopt.
    EXPECT_EQ(c.pop_agent_decision(), tc.stored);
    EXPECT_EQ(c.pending_agent_decision_agent, "");
    EXPECT_EQ(c.pop_agent_decision(), std::nullopt);
  }
  // A second answer replaces the first.
  PipelineControls c;
  c.set_agent_decision("retry", "gemini");
  // The slot holds one answer for all agents together, not one for each: Claude's "skip" pushes
  // out Gemini's "retry" although the agents differ.
  c.set_agent_decision("skip", "claude");
  EXPECT_EQ(c.pop_agent_decision(), "skip");
}

TEST(ControlSurface, TextGivenBackGoesBeforeTextThatCameMeanwhile) {
  PipelineControls c;
  c.add_context("first");
  const std::string popped = c.pop_extra_context();
  c.add_context("second");  // arrived while the popped text was out
  // Text given back goes to the front, not the end, so the user's messages keep the order they
  // were sent in: "first" was popped before "second" arrived and is read before it again.
  c.return_context(popped);
  // Giving back nothing must add no entry. An empty entry would show up in the joined text as an
  // extra blank-line separator.
  c.return_context("");
  EXPECT_EQ(c.pop_extra_context(), "first\n\nsecond");
}

// The keeper hears every change of what it keeps, the notes' taking included, and stays set
// after it: what the user sends later (at a pause, at a card) is kept too, until the run lets
// the keeper go.
TEST(ControlSurface, TheKeeperHearsTheNotesTakenAndWhatComesAfter) {
  PipelineControls c;
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> heard;  // (notes, buffer)
  // The keeper reads the controls back when it is called, so each record is a snapshot of the
  // state after the change. The lambda holds references to locals, and it is unhooked again before
  // the test ends.
  c.set_context_keeper([&] { heard.emplace_back(c.sent_for_brief(), c.buffered_entries()); });
  c.add_context("into the chat");
  // Taking text into a note does not yet count it as landed. The second half of the popped pair is
  // handed back to note_landed, and only then does take_sent_for_brief return the text as landed.
  c.note_landed(c.pop_into_note().second);
  // The setup above called the keeper as well. Those records are dropped so that the comparison
  // further down holds just the calls made by the take and the later add.
  heard.clear();
  const auto taken = c.take_sent_for_brief();
  EXPECT_EQ(taken.landed, "into the chat");
  c.add_context("sent at the pause");
  using Texts = std::vector<std::string>;
  // Two calls are expected. The first shows the notes already emptied by the take with nothing
  // buffered; the second shows the new text in the buffer while the notes stay empty.
  EXPECT_EQ(heard, (std::vector<std::pair<Texts, Texts>>{{{}, {}}, {{}, {"sent at the pause"}}}));
  heard.clear();
  (void)c.take_sent_for_brief();  // nothing to take: nothing changed
  EXPECT_TRUE(heard.empty());
  // An empty function unhooks the keeper. Text added afterwards still enters the buffer, but
  // nobody is told.
  c.set_context_keeper({});
  c.add_context("after the run let it go");
  EXPECT_TRUE(heard.empty());
}

// The line between context and a typed brief falls where the command of the choice arrived:
// what came before it (text put back included) is context, what came after it stays.
TEST(ControlSurface, TheBriefLineFallsWhereTheChoiceArrived) {
  // Each script acts on fresh controls. "before" is what the take up to the line must return and
  // "after" is what must still be buffered; with no line drawn, the take returns everything and
  // "after" is empty.
  const struct {
    const char* name;
    std::function<void(PipelineControls&)> script;
    std::string before, after;
  } cases[] = {
      {"no line: everything is context",
       [](PipelineControls& c) {
         c.add_context("one");
         c.add_context("two");
       },
       "one\n\ntwo", ""},
      {"a Skip of phase 1",
       [](PipelineControls& c) {
         c.add_context("context");
         // Skipping phase 1 marks the current end of the buffer as the line. The entry already
         // there falls before it, and the next one added falls after it.
         c.request_skip_phase(Record(1));
         c.add_context("the brief");
       },
       "context", "the brief"},
      {"a Skip of another phase draws none",
       [](PipelineControls& c) {
         c.add_context("context");
         c.request_skip_phase(Record(2));
         c.add_context("more");
       },
       "context\n\nmore", ""},
      {"ChatGPT's skip, then text put back by a follow-up that found no taker",
       [](PipelineControls& c) {
         c.add_context("context");
         // The text is out of the buffer when the line is drawn and comes back only after the
         // brief was typed. It still counts as context, so the line has to move with an entry put
         // in front: left at the start of the buffer, it would hand "context" over as part of the
         // brief.
         const std::string out = c.pop_extra_context();
         c.request_skip_agent("ChatGPT");
         c.add_context("the brief");
         c.return_context(out);
       },
       "context", "the brief"},
      {"a skip of the sign-in check is no choice to write the brief",
       [](PipelineControls& c) {
         c.request_skip_init_verify();
         c.add_context("typed while ChatGPT wrote");
       },
       "typed while ChatGPT wrote", ""},
      {"the gate's skip, the latest choice counting",
       [](PipelineControls& c) {
         // This first skip draws no line, so "early" is still context when the skip of phase 1
         // draws one behind it.
         c.request_skip_init_verify();
         c.add_context("early");
         c.request_skip_phase(Record(1));
         c.add_context("the brief");
       },
       "early", "the brief"},
      {"a line rubbed out",
       [](PipelineControls& c) {
         // The line is drawn on an empty buffer, so "late" would count as the brief. Forgetting
         // the line turns it back into context, and no text is lost.
         c.request_skip_phase(Record(1));
         c.add_context("late");
         c.forget_brief_line();
       },
       "late", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PipelineControls c;
    tc.script(c);
    EXPECT_EQ(c.pop_context_before_brief_line(), tc.before);
    // Peeking leaves the rest in place, which is what lets the next take return that same text and
    // show that the line does not apply twice.
    EXPECT_EQ(c.peek_extra_context(), tc.after);
    // The line is used up: the next take is all of it.
    EXPECT_EQ(c.pop_context_before_brief_line(), tc.after);
  }
}

// Two rules share one cap of 50000 characters: a single text that is too long is cut, while a
// buffer that grows too long through several texts loses its oldest entries whole, with a warning.
TEST(ControlSurface, ExtraContextIsCappedInCharactersDroppingTheOldestWhole) {
  PipelineControls c;
  std::string out = captured([&] { c.add_context(""); });
  EXPECT_TRUE(c.extra_context.empty());

  // One long text is cut, silently. Two-byte characters: the cap counts characters.
  out = captured([&] { c.add_context(repeat("é", 60000)); });
  EXPECT_EQ(out, "");
  ASSERT_EQ(c.extra_context.size(), 1u);
  // 60000 characters are 120000 bytes, and the 50000 kept are 100000 bytes. A cap that counted
  // bytes would have kept only 25000 of these characters.
  EXPECT_EQ(c.extra_context[0], repeat("é", 50000));

  c.pop_extra_context();
  c.add_context(repeat("é", 30000));
  c.add_context(repeat("b", 15000));
  // The first two entries make 45000 characters and fit. The third brings the sum to 55000, so the
  // entry of 30000 goes as a whole and 25000 remain; cutting 5000 from it would have been enough,
  // but entries are not trimmed here.
  out = captured([&] { c.add_context(repeat("c", 10000)); });
  EXPECT_EQ(log_tails(out),
            std::vector<std::string>{
                "[WARN] [extra_context] Dropped oldest entry (30000 chars) — cap 50000"});
  ASSERT_EQ(c.extra_context.size(), 2u);
  EXPECT_EQ(c.extra_context[0], repeat("b", 15000));

  // The newest entry always stays, even when it alone fills the buffer.
  c.pop_extra_context();
  // Together the two entries make 100000 characters. Dropping the older one leaves exactly 50000,
  // which is allowed: the cap itself still fits.
  c.add_context(repeat("a", 50000));
  out = captured([&] { c.add_context(repeat("z", 50000)); });
  EXPECT_EQ(log_tails(out).size(), 1u);
  ASSERT_EQ(c.extra_context.size(), 1u);
  EXPECT_EQ(c.extra_context[0][0], 'z');

  c.pop_extra_context();
  c.add_context("one");
  c.add_context("  ");  // white space is not empty
  c.add_context("two");
  EXPECT_EQ(c.peek_extra_context(), "one\n\n  \n\ntwo");
  // The second peek must match the first, since peeking takes nothing. Only the pop below empties
  // the buffer, after which a further pop gives an empty string.
  EXPECT_EQ(c.peek_extra_context(), "one\n\n  \n\ntwo");
  EXPECT_EQ(c.pop_extra_context(), "one\n\n  \n\ntwo");
  EXPECT_EQ(c.pop_extra_context(), "");
}

// Updates merge key by key and the later value wins: x goes from 1 to 2, y is added, and the empty
// update changes nothing. A pop with nothing pending gives an empty object rather than null, so
// the result can be read as an object either way.
TEST(ControlSurface, ConfigUpdatesMergeUntilPopped) {
  PipelineControls c;
  c.update_config(Record{{"x", 1}});
  c.update_config(Record{{"x", 2}, {"y", 3}});
  c.update_config(Record::object());
  EXPECT_EQ(c.pop_config_updates(), (Record{{"x", 2}, {"y", 3}}));
  EXPECT_EQ(c.pop_config_updates(), Record::object());
}

TEST(ControlSurface, PhaseNumbersConvertOnceForEveryPhaseRequest) {
  struct Case {
    Record value;
    std::optional<int> phase;
  };
  // Fractions are cut toward zero, so -2.9 gives -2 and not -3. Strings must hold a whole number,
  // with a sign and surrounding space allowed, which is why 2.9 passes but "2.5" does not. NaN,
  // infinity and a number too large for int are refused because they have no int value, and true
  // is not read as 1.
  const std::vector<Case> cases = {
      {2, 2},
      {"2", 2},
      {2.9, 2},
      {-2.9, -2},
      {" -1 ", -1},
      {"+3", 3},
      {"2.5", std::nullopt},
      {"two", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {nullptr, std::nullopt},
      {std::nan(""), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {true, std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(core::dumps(tc.value));
    EXPECT_EQ(phase_number(tc.value), tc.phase);
    // Retry and skip both run over the whole table, so a value cannot be accepted by one request
    // and refused by the other.
    for (bool retry : {false, true}) {
      PipelineControls c;
      c.request_pause("login_required");
      if (retry)
        c.request_retry_phase(tc.value);
      else
        c.request_skip_phase(tc.value);
      const auto& marked = retry ? c.retry_phase_requested : c.skipped_phases;
      if (tc.phase) {
        EXPECT_EQ(marked, std::set<int>{*tc.phase});
        EXPECT_FALSE(c.is_pause());
        // The marker was requested with the raw value and is taken here by its number. The raw
        // value is then tried again and must find nothing, which shows that both forms name one
        // and the same marker.
        EXPECT_TRUE(retry ? c.consume_retry_phase(*tc.phase) : c.consume_phase_skip(*tc.phase));
        EXPECT_FALSE(retry ? c.consume_retry_phase(tc.value) : c.consume_phase_skip(tc.value));
      } else {
        EXPECT_TRUE(marked.empty());
        EXPECT_TRUE(c.is_pause()) << "a refused phase releases no pause";
        EXPECT_FALSE(retry ? c.consume_retry_phase(tc.value) : c.consume_phase_skip(tc.value));
      }
    }
  }
}

TEST(ControlSurface, EachAgentMarkerIsTakenOnceUnderItsKey) {
  using Request = void (PipelineControls::*)(std::string_view);
  using Consume = bool (PipelineControls::*)(std::string_view);
  // Member pointers let one body check all the agent markers alike. A new one-shot marker needs
  // only a row, with a flag for whether its request ends the pause.
  struct Case {
    const char* name;
    Request request;
    Consume consume;
    bool releases_pause;
  };
  const std::vector<Case> cases = {
      {"retry", &PipelineControls::request_retry_agent, &PipelineControls::consume_retry_agent,
       true},
      {"hard retry", &PipelineControls::request_retry_agent_hard,
       &PipelineControls::consume_retry_agent_hard, true},
      {"continue partial", &PipelineControls::request_continue_partial,
       &PipelineControls::consume_continue_partial, true},
      {"poke", &PipelineControls::request_poke_agent, &PipelineControls::consume_poke_agent, true},
      {"wait longer", &PipelineControls::request_wait_longer_agent,
       &PipelineControls::consume_wait_longer_agent, true},
      {"free tier", &PipelineControls::request_pro_continue_free,
       &PipelineControls::consume_pro_continue_free, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PipelineControls c;
    c.request_pause("pro_required");
    (c.*tc.request)("   ");
    (c.*tc.request)("");
    // Both blank requests must leave the pause in force even for the markers that normally release
    // it, so the key is checked before anything else happens.
    EXPECT_TRUE(c.is_pause()) << "an empty key does nothing at all";
    EXPECT_FALSE((c.*tc.consume)(""));

    (c.*tc.request)(" ChatGPT ");
    (c.*tc.request)("chatgpt");  // the same marker
    // The free-tier marker is the only row that leaves the pause in place; each of the others ends
    // it as part of the request.
    EXPECT_EQ(c.is_pause(), !tc.releases_pause);
    EXPECT_FALSE((c.*tc.consume)("gemini"));
    // Two requests in different spelling left one marker, so one take in a third spelling uses it
    // up and the next finds none. The miss on "gemini" just before must not have cost the marker.
    EXPECT_TRUE((c.*tc.consume)("CHATGPT"));
    EXPECT_FALSE((c.*tc.consume)("chatgpt"));
  }
}

// Unlike the one-shot markers, a skip is read as often as needed and goes only when
// consume_skip_marker retires it, together with the user's tap and the automatic reason for that
// agent.
TEST(ControlSurface, SkipMarkersStayUntilRetiredWithTheirClassification) {
  PipelineControls c;
  c.request_pause("human_verification_required");
  c.request_skip_agent("  ");
  EXPECT_TRUE(c.is_pause());
  EXPECT_TRUE(c.skipped_agents.empty());

  c.auto_skip_reasons.set("claude", "login_required_timeout");
  c.request_skip_agent(" Claude");
  EXPECT_FALSE(c.is_pause());
  EXPECT_TRUE(c.skipped_agents.contains("claude"));
  EXPECT_TRUE(c.user_skip_taps.contains("claude"));
  EXPECT_EQ(c.auto_skip_reasons.get("claude"), "login_required_timeout");  // left as it was

  // Put in directly to show where retirement stops: this set keeps its entry while the three other
  // records of the agent are removed.
  c.hv_auto_skipped.insert("claude");
  c.consume_skip_marker("CLAUDE");
  EXPECT_FALSE(c.skipped_agents.contains("claude"));
  EXPECT_FALSE(c.user_skip_taps.contains("claude"));
  EXPECT_FALSE(c.auto_skip_reasons.contains("claude"));
  EXPECT_TRUE(c.hv_auto_skipped.count("claude"));
  // A later internal marker is not taken for the user's skip.
  c.skipped_agents.add("claude");
  // Adding to skipped_agents directly bypasses request_skip_agent, which is what records a user's
  // tap. If the earlier tap had survived retirement, this internal skip would pass for the user's
  // own.
  EXPECT_FALSE(c.user_skip_taps.contains("claude"));
  c.consume_skip_marker("nobody");  // nothing to retire: no error

  c.request_pause();
  // This flag belongs to the run and not to one agent. Setting it releases the pause, and it is
  // taken once like the agent markers.
  c.set_continue_anyway();
  EXPECT_FALSE(c.is_pause());
  EXPECT_TRUE(c.consume_continue_anyway());
  EXPECT_FALSE(c.consume_continue_anyway());
}

TEST(ControlSurface, PollAgentDecisionTakesAtMostOneThingInItsOrder) {
  struct Case {
    const char* name;
    std::function<void(PipelineControls&)> arrange;
    const char* agent;
    std::vector<std::string> polls;
    std::function<void(PipelineControls&)> after;
  };
  // The number of strings in "polls" is also the number of calls made, so each list shows what one
  // poll leaves for the next. "pending" means that nothing for this agent was found.
  const std::vector<Case> cases = {
      {"a stop consumes nothing",
       [](PipelineControls& c) {
         c.request_stop();
         c.request_retry_agent("claude");
       },
       "claude",
       {"stop", "stop"},
       [](PipelineControls& c) { EXPECT_TRUE(c.retry_agents.count("claude")); }},
      {"soft before hard, hard reported as retry",
       [](PipelineControls& c) {
         // The hard retry is requested first, yet the soft one is taken first. Both are reported
         // as "retry", so the two equal results followed by "pending" show that each was taken by
         // a poll of its own.
         c.request_retry_agent_hard("claude");
         c.request_retry_agent("claude");
       },
       "Claude",
       {"retry", "retry", "pending"},
       [](PipelineControls& c) { EXPECT_TRUE(c.retry_agents_hard.empty()); }},
      {"wait longer, then partial, then the skip that stays",
       [](PipelineControls& c) {
         // The requests are made in the reverse of the order they are reported in, so the sequence
         // can only come from the poll itself and not from arrival. The skip is read without being
         // taken, hence its repeat.
         c.request_skip_agent("gemini");
         c.request_continue_partial("gemini");
         c.request_wait_longer_agent("gemini");
       },
       "gemini",
       {"wait_longer", "continue_partial", "skip", "skip"},
       [](PipelineControls& c) { EXPECT_TRUE(c.skipped_agents.contains("gemini")); }},
      {"pokes and continue-anyway are not looked at",
       [](PipelineControls& c) {
         c.request_poke_agent("claude");
         c.set_continue_anyway();
       },
       "claude",
       {"pending"},
       [](PipelineControls& c) {
         EXPECT_TRUE(c.poke_agents.count("claude"));
         EXPECT_TRUE(c.continue_anyway);
       }},
      {"the agent's own answer, continue_chat read as continue_anyway",
       [](PipelineControls& c) { c.set_agent_decision("continue_chat", "claude"); },
       "claude",
       {"continue_anyway", "pending"},
       [](PipelineControls& c) { EXPECT_FALSE(c.pending_agent_decision); }},
      {"another agent's answer stays",
       [](PipelineControls& c) { c.set_agent_decision("retry", "gemini"); },
       "claude",
       {"pending"},
       [](PipelineControls& c) { EXPECT_EQ(c.pop_agent_decision(), "retry"); }},
      {"an answer without an agent stays for a named agent",
       [](PipelineControls& c) { c.set_agent_decision("skip"); },
       "claude",
       {"pending"},
       [](PipelineControls& c) { EXPECT_EQ(c.pending_agent_decision, "skip"); }},
      {"an answer without an agent is taken for the empty key",
       [](PipelineControls& c) { c.set_agent_decision("stop"); },
       "  ",
       {"stop", "pending"},
       [](PipelineControls& c) { EXPECT_FALSE(c.pending_agent_decision); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PipelineControls c;
    tc.arrange(c);
    std::vector<std::string> got;
    for (size_t i = 0; i < tc.polls.size(); ++i) got.push_back(c.poll_agent_decision(tc.agent));
    EXPECT_EQ(got, tc.polls);
    tc.after(c);
  }
}

TEST(ControlSurface, ResetEmptiesEverythingInPlace) {
  PipelineControls c;
  // References taken before the reset are read after it. Code that holds on to one of these
  // containers must see it emptied, so the reset has to clear the container itself.
  const auto& skipped = c.skipped_agents;
  const auto& retries = c.retry_agents;
  const auto& context = c.extra_context;
  c.request_stop();
  c.request_pause("pro_required");
  c.pause_target_agent.set("gemini");
  c.request_skip_agent("gemini");
  c.request_retry_agent("claude");
  c.add_context("more");
  c.update_config(Record{{"x", 1}});
  c.set_agent_decision("skip", "claude");
  c._awaiting_user = true;
  // The entries are keyed by phase and agent together, so an alert already sent in one phase does
  // not count for another. Like the fields next to it, it is written directly to give the reset
  // something to clear.
  c.pro_alert_emitted.add({1, "chatgpt"});
  c.last_pro_agent.set("chatgpt");
  c.chat_mode_pending["claude"] = Record{{"since", 1}, {"timeout", 60}};
  c.reset();
  EXPECT_FALSE(c.is_stop());
  EXPECT_FALSE(c.is_pause());
  EXPECT_FALSE(c.is_stop_or_pause());
  EXPECT_FALSE(c.resume_event.is_set());
  EXPECT_FALSE(c._awaiting_user);
  EXPECT_EQ(c.pause_reason.get(), "");
  EXPECT_EQ(c.pause_target_agent.get(), "");
  EXPECT_TRUE(skipped.empty());
  EXPECT_TRUE(retries.empty());
  EXPECT_TRUE(context.empty());
  EXPECT_TRUE(c.user_skip_taps.empty());
  EXPECT_EQ(c.pop_config_updates(), Record::object());
  EXPECT_FALSE(c.pending_agent_decision);
  EXPECT_TRUE(c.pro_alert_emitted.empty());
  EXPECT_EQ(c.last_pro_agent.get(), "");
  EXPECT_TRUE(c.chat_mode_pending.empty());
}

// Threads off the loop (the command listener, the terminal reader) read the phase and the
// pause texts while the loop rewrites them: every read is one whole value that was written.
TEST(ControlSurface, OtherThreadsReadWholeValuesWhileTheLoopWrites) {
  PipelineControls c;
  PipelineRuntime r;
  // 200 characters are more than common std::string implementations store inside the object.
  // Switching between this and a short reason makes the writer change buffers, the case in which
  // an unguarded read would go wrong.
  const std::string long_reason(200, 'r');
  // The empty string belongs in both sets because request_resume clears both texts at the end of
  // each round.
  const std::set<std::string> reasons = {"", "login_required", long_reason};
  const std::set<std::string> targets = {"", "chatgpt", "human_verification_required_agent"};
  std::atomic<bool> done{false};
  // Both counters are shared between the threads and therefore atomic. The reader only counts bad
  // values, and the verdict is left to the main thread.
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      if (!reasons.count(c.pause_reason.get())) ++bad;
      if (!targets.count(c.pause_target_agent.get())) ++bad;
      const int p = r.phase.load();
      if (p < 0 || p > 5) ++bad;
      ++reads;
    }
  });
  // The loop runs at least 20000 rounds and goes on until 100 reads were made, so a reader thread
  // that starts late still overlaps with the writes.
  for (int i = 0; i < 20000 || reads < 100; ++i) {
    c.pause_target_agent.set(i % 2 ? "chatgpt" : "human_verification_required_agent");
    // The agent alternates by i % 2 and the reason by i % 3, so the pairings repeat every six
    // rounds and the reader meets both texts in changing combinations.
    c.request_pause(i % 3 ? "login_required" : long_reason);
    r.phase = i % 6;
    c.request_skip_agent("claude");
    c.request_skip_agent("gemini");
    c.consume_skip_marker("gemini");
    c.consume_skip_marker("claude");
    c.request_resume();
  }
  // The flag must be set before the join, because the reader loops until it sees it and the join
  // would otherwise never return.
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace zv::control
