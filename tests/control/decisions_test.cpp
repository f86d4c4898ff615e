// The decision-card emitter without Firestore: the event it builds (key order, catalogue
// and explicit modes), its refusals, the live and armed registries, supersede per agent,
// re-emit in place, and the retirements by `_disarm_registry` and by the events that call it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cards_fixture.hpp"
#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/pending_decision.hpp"
#include "cloud/research_doc.hpp"
#include "control/cards.hpp"
#include "control/decisions.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "testkit/records.hpp"
#include "testkit/testkit.hpp"

namespace zv::control {
namespace {

using testkit::keys_of;

// Looks at the registries from outside: a live card is one in _active_decisions, an armed card has
// an entry with its deadline in _pending_decisions. A card can be live without being armed, which
// several tests below rely on.
class EmitterTest : public test::OfflineCardsTest {
 protected:
  static bool live(const std::string& id) { return _active_decisions.count(id) > 0; }
  static bool armed(const std::string& id) { return _pending_decisions.contains(id); }
  // The number the next decision id will carry.
  static int next_seq() {
    // Finding the number out costs one id. If the minted id ends in "-7", the result is 8, and a
    // second call with nothing drawn in between mints 8 and returns 9. Each use therefore has to
    // be counted in the expected values.
    const std::string id = _new_decision_id();
    return std::stoi(id.substr(id.rfind('-') + 1)) + 1;
  }
};

TEST_F(EmitterTest, CatalogueCardCarriesItsFieldsInOrderAfterTheCallersKeywords) {
  // The caller's keys are laid down first and the emitter adds its own after them. "error" is
  // among them on purpose: its value is replaced by the title "T", but it keeps its third place in
  // the order.
  Record extra = Record::object();
  extra["quiet"] = false;
  extra["source"] = "poller";
  extra["error"] = "overwritten in place";
  const std::string id = emit_decision({.phase = 2,
                                        .alert_id = "phase2_agent_gemini_error",
                                        .agent = "Gemini",
                                        .auto_skip_deadline = 1'700'000'900'000,
                                        .intent = "agent_failed",
                                        .facts = {{"title", "T"}, {"details", "D"}},
                                        .extra = extra});
  const Record ev = last();
  EXPECT_EQ(ev["type"], "pipeline_error");
  EXPECT_EQ(ev["phase"], 2);
  // The event keeps the agent's spelling, while the registries below hold "gemini" in lower case
  // so that later lookups do not depend on how a caller wrote the name.
  EXPECT_EQ(ev["agent"], "Gemini");  // the event's agent as passed
  const Record& d = ev["data"];
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"quiet", "source", "error", "details", "actions",
                                                  "dismissible", "alert_id", "recoverability",
                                                  "decision_id", "intent", "auto_skip_deadline"}));
  EXPECT_EQ(d["error"], "T");
  EXPECT_EQ(d["details"], "D");
  EXPECT_EQ(d["actions"], Record(_alert_actions_for("agent_failed", 2, "Gemini")));
  EXPECT_EQ(d["dismissible"], true);
  EXPECT_EQ(d["recoverability"], "recoverable");
  EXPECT_EQ(d["decision_id"], id);
  EXPECT_EQ(d["intent"], "agent_failed");
  EXPECT_EQ(d["auto_skip_deadline"], 1'700'000'900'000);

  ASSERT_TRUE(armed(id));
  // Comparing the dumped text checks the order of the keys and the integer form of the deadline
  // along with the values.
  EXPECT_EQ(_pending_decisions[id].dump(),
            R"({"phase":2,"agent":"gemini","alert_id":"phase2_agent_gemini_error",)"
            R"("deadline":1700000900000,"recoverability":"recoverable"})");
  EXPECT_TRUE(live(id));
  EXPECT_EQ(_active_decision_agents[id], "gemini");
  // The generic durable copy was written from this card.
  EXPECT_TRUE(cloud::_pending_decision_active);
  // The durable copy must carry the id of this very card, since an answer is matched to a card by
  // its id.
  EXPECT_EQ(cloud::_pending_decision_did, Record(id));
}

TEST_F(EmitterTest, ExplicitModeAndWhatTheCatalogueFillsIn) {
  struct Case {
    const char* name;
    DecisionArgs args;
    Record error, details;
  };
  Record buttons = Record::array({Record{{"id", "ok"}}});
  // A given title switches off the template for the details too: with "Mine", the fact "D" is not
  // used. Given details replace only the details, so the title "T" still comes from the facts. An
  // explicit empty title counts as given and is not refused.
  std::vector<Case> cases = {
      {"catalogue without title or facts", {.phase = 0, .alert_id = "a", .intent = "cua_unavailable"}, "", ""},
      {"a title keeps the details empty",
       {.phase = 1, .alert_id = "a", .title = "Mine", .intent = "phase_error",
        .facts = {{"title", "T"}, {"details", "D"}}},
       "Mine", ""},
      {"given details win over the template's",
       {.phase = 1, .alert_id = "a", .details = "Given", .intent = "phase_error",
        .facts = {{"title", "T"}, {"details", "D"}}},
       "T", "Given"},
      {"explicit, empty title accepted",
       {.phase = 3, .alert_id = "a", .title = "", .actions = buttons, .recoverability = "infra"},
       "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    emit_decision(c.args);
    const Record d = last()["data"];
    EXPECT_EQ(d["error"], c.error);
    EXPECT_EQ(d["details"], c.details);
  }
  // Explicit buttons stand as given; no intent key without an intent.
  const Record d = last()["data"];
  // This still reads the card of the last row in the table, after the loop has ended. The explicit
  // row has to stay last, or these checks would look at a catalogue card.
  EXPECT_EQ(d["actions"], buttons);
  EXPECT_EQ(d["recoverability"], "infra");
  EXPECT_FALSE(d.contains("intent"));
  EXPECT_FALSE(d.contains("auto_skip_deadline"));
}

TEST_F(EmitterTest, RefusalsComeBeforeAnythingIsRegisteredOrEmitted) {
  // Explicit mode without recoverability: refused, and no decision id drawn.
  int seq = next_seq();
  // The message is compared as well as the type, because DecisionError is also what a forbidden
  // deadline raises further down.
  try {
    emit_decision({.phase = 1, .alert_id = "a", .title = "t", .actions = Record::array()});
    FAIL() << "not refused";
  } catch (const DecisionError& e) {
    EXPECT_STREQ(e.what(),
                 "emit_decision needs either intent= or explicit title/actions/recoverability");
  }
  // If seq is 8, this call mints 8 and returns 9. Had the refused emit drawn an id, the call would
  // mint 9 and return 10.
  EXPECT_EQ(next_seq(), seq + 1);  // only next_seq's own draw

  // A deadline on a blocker or infra card: refused after the id was drawn.
  for (const char* rec : {"blocker", "infra"}) {
    seq = next_seq();
    try {
      emit_decision({.phase = 0,
                     .alert_id = "phase0_pro_required_chatgpt",
                     .recoverability = std::string(rec),
                     .agent = "chatgpt",
                     .auto_skip_deadline = 5,
                     .intent = "pro_required"});
      FAIL() << "not refused";
    } catch (const DecisionError& e) {
      // The message names the class and the alert id, so a refusal can be traced to the card that
      // caused it.
      EXPECT_EQ(std::string(e.what()), std::string("auto_skip_deadline armed on a '") + rec +
                                           "' card (alert_id='phase0_pro_required_chatgpt') — "
                                           "blocker/infra never auto-fire");
    }
    // One draw belongs to the refused emit and one to next_seq, hence two. The deadline check
    // comes later than the check of the arguments, but still before any registration.
    EXPECT_EQ(next_seq(), seq + 2);
  }
  // The catalogue's blocker class refuses a deadline as well.
  EXPECT_THROW(emit_decision({.phase = 1, .alert_id = "a", .auto_skip_deadline = 5,
                              .intent = "login_required"}),
               DecisionError);
  // An unknown intent fails in the catalogue lookup with the standard exception, and not with the
  // emitter's own DecisionError.
  EXPECT_THROW(emit_decision({.phase = 1, .alert_id = "a", .intent = "no_such_intent"}),
               std::out_of_range);
  // This intent has no catalogue card to fill in. It is accepted only when title, actions and
  // recoverability are all given, as the mirror test below does.
  EXPECT_THROW(emit_decision({.phase = 1, .alert_id = "a", .intent = "manual_brief"}),
               NotImplementedError);
  // Checked once at the end for all the refusals above: a single one that left an event or a
  // registry entry behind would show up here.
  EXPECT_TRUE(ring().empty());
  EXPECT_TRUE(_active_decisions.empty());
  EXPECT_TRUE(_pending_decisions.empty());
}

TEST_F(EmitterTest, DecisionIdsArmingAndTheMirror) {
  // An empty decision_id counts as none given, so a fresh id is minted. A non-empty one is used
  // unchanged and returned, which is what makes re-emitting a card possible.
  const std::string a = emit_decision({.phase = 2, .alert_id = "x", .decision_id = "", .intent = "hv_wall"});
  EXPECT_EQ(a.substr(0, 3), "dec");
  EXPECT_EQ(emit_decision({.phase = 2, .alert_id = "x", .decision_id = "decKEEP", .intent = "hv_wall"}),
            "decKEEP");

  // Deadlines on recoverable and hands-off cards are armed; without arming they only show.
  const std::string shown = emit_decision({.phase = 2,
                                           .alert_id = "phase2_chat_mode_claude",
                                           .agent = "claude",
                                           .auto_skip_deadline = 42.5,
                                           .intent = "chat_mode",
                                           .arm_registry = false});
  // The fractional deadline reaches the event unrounded. With arm_registry off it is there for
  // display, and the card is live but has no armed entry.
  EXPECT_EQ(last()["data"]["auto_skip_deadline"], 42.5);
  EXPECT_FALSE(armed(shown));
  EXPECT_TRUE(live(shown));

  // A caller's own mirror: persisted after the event in place of the generic copy.
  Record mirror = {{"kind", "pro_required"}, {"phase", 0}, {"agent", "chatgpt"},
                   {"decision_id", "decMIRROR"}};
  // The mirror carries a different id from the card on purpose: the stored id then tells which of
  // the two copies was written.
  emit_decision({.phase = 0, .alert_id = "phase0_pro_required_chatgpt", .agent = "chatgpt",
                 .decision_id = "decCARD", .intent = "pro_required", .mirror = mirror});
  EXPECT_FALSE(last()["data"].contains("suppress_generic_mirror"));  // the emitter strips it
  EXPECT_EQ(cloud::_pending_decision_did, Record("decMIRROR"));

  // Empty buttons on a pipeline_error card: no generic copy.
  cloud::_pending_decision_active = false;
  // The emits above left a durable copy behind. Both variables are put back by hand so that the
  // check at the end sees only what the next two cards do.
  cloud::_pending_decision_did.reset();
  emit_decision({.phase = 3, .alert_id = "phase3_manual_brief", .title = "Brief",
                 .actions = Record::array(), .recoverability = "blocker",
                 .intent = "manual_brief", .event_name = "manual_brief_required"});
  EXPECT_EQ(last()["type"], "manual_brief_required");
  // Without an event_name the card goes out as a pipeline_error, here with an empty button list.
  // Neither it nor the manual brief before it may turn the durable copy on.
  emit_decision({.phase = 3, .alert_id = "phase3_x", .title = "t", .actions = Record::array(),
                 .recoverability = "recoverable"});
  EXPECT_FALSE(cloud::_pending_decision_active);
}

TEST_F(EmitterTest, ANewerCardForAnAgentRetiresThatAgentsOlderCardsOnly) {
  const std::string gpt_armed = emit_decision(
      {.phase = 2, .alert_id = "g1", .agent = "chatgpt", .auto_skip_deadline = 1, .intent = "agent_stuck"});
  // This card already retires gpt_armed, as both belong to ChatGPT. The newest card below then has
  // to retire this one in turn.
  const std::string gpt_live = emit_decision({.phase = 2, .alert_id = "g2", .agent = "chatgpt", .intent = "agent_failed"});
  const std::string gem = emit_decision(
      {.phase = 2, .alert_id = "m1", .agent = "gemini", .auto_skip_deadline = 2, .intent = "hv_wall"});
  const std::string run = emit_decision({.phase = 2, .alert_id = "phase2_error", .intent = "phase_error"});
  // Written in another case than the older cards. Agents are compared in lower case, so it still
  // replaces them.
  const std::string newer = emit_decision({.phase = 2, .alert_id = "g3", .agent = "ChatGPT", .intent = "agent_failed"});

  EXPECT_FALSE(live(gpt_armed));
  EXPECT_FALSE(armed(gpt_armed));
  EXPECT_FALSE(live(gpt_live));
  EXPECT_FALSE(_active_decision_agents.count(gpt_live));
  EXPECT_TRUE(live(gem));
  EXPECT_TRUE(armed(gem));
  EXPECT_TRUE(live(run));
  // A run-level card is stored with no agent at all. It matches no agent's newer card, and no
  // run-level card retires another.
  EXPECT_EQ(_active_decision_agents[run], std::nullopt);
  EXPECT_TRUE(live(newer));
  EXPECT_EQ(_active_decision_agents[newer], "chatgpt");

  // Two run-level cards of one phase both stay live.
  const std::string run2 = emit_decision({.phase = 2, .alert_id = "phase2_error", .intent = "phase_error"});
  EXPECT_TRUE(live(run));
  EXPECT_TRUE(live(run2));
}

TEST_F(EmitterTest, ReEmitInPlaceReplacesTheArmedEntry) {
  const std::string id = emit_decision(
      {.phase = 2, .alert_id = "s", .agent = "claude", .auto_skip_deadline = 100, .intent = "agent_stuck"});
  // The same id comes back with a new deadline. The old entry has to be overwritten, since keeping
  // 100 would let the card expire before the time it now shows.
  emit_decision({.phase = 2, .alert_id = "s", .agent = "claude", .auto_skip_deadline = 200,
                 .decision_id = id, .intent = "agent_stuck"});
  ASSERT_TRUE(armed(id));
  EXPECT_EQ(_pending_decisions[id]["deadline"], 200);
  EXPECT_EQ(last()["data"]["decision_id"], id);
  // Without a deadline the re-emit takes the armed entry away, and the card itself stays live. The
  // agent's rule of retiring older cards must not hit the card that is being re-emitted.
  emit_decision({.phase = 2, .alert_id = "s", .agent = "claude", .decision_id = id, .intent = "agent_stuck"});
  EXPECT_FALSE(armed(id));
  EXPECT_TRUE(live(id));
}

TEST_F(EmitterTest, DisarmRegistry) {
  auto fill = [] {
    // Only the Gemini card has a deadline, so it is the only armed one of the three. The order
    // matches the columns of live_after.
    return std::vector<std::string>{
        emit_decision({.phase = 2, .alert_id = "a", .agent = "gemini", .auto_skip_deadline = 1, .intent = "hv_wall"}),
        emit_decision({.phase = 2, .alert_id = "b", .agent = "chatgpt", .intent = "agent_failed"}),
        emit_decision({.phase = 2, .alert_id = "c", .intent = "phase_error"})};
  };
  struct Case {
    const char* arg;
    std::vector<bool> live_after;  // gemini, chatgpt, run-level
  };
  // The agent key is matched without regard to case, but the word for "all cards" is exact. An
  // empty key retires nothing, not even the run-level card, which has no agent.
  const std::vector<Case> cases = {
      {"Gemini", {false, true, true}},
      {"gemini", {false, true, true}},
      {"", {true, true, true}},
      {"__ALL__", {true, true, true}},  // an agent key, matching no card
      {"__all__", {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    // Cards left over from the previous row are cleared first. Otherwise the new cards would
    // retire some of them, and the rows would not be independent.
    _disarm_registry("__all__");
    auto ids = fill();
    _disarm_registry(c.arg);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(live(ids[i]), c.live_after[i]) << i;
    if (!c.live_after[0]) {
      EXPECT_FALSE(armed(ids[0]));
    }
  }
  _disarm_registry("__all__");  // twice in a row: nothing left, nothing raised
  EXPECT_TRUE(_active_decisions.empty());
  EXPECT_TRUE(_active_decision_agents.empty());
  EXPECT_TRUE(_pending_decisions.empty());
}

TEST_F(EmitterTest, EventsRetireCardsThroughTheInstalledHook) {
  struct Case {
    const char* type;
    const char* agent;
    std::vector<bool> live_after;  // gemini, chatgpt, run-level
  };
  // Whether the agent narrows the effect depends on the event type. A resume with an agent retires
  // that agent's card and without one retires all, while phase_skipped retires all even when it
  // names Gemini. A warning retires none.
  const std::vector<Case> cases = {
      {"agent_skipped", "Gemini", {false, true, true}},
      {"pipeline_resumed", "chatgpt", {true, false, true}},
      {"pipeline_resumed", "", {false, false, false}},
      {"pipeline_stopped", "", {false, false, false}},
      {"phase_skipped", "gemini", {false, false, false}},
      {"phase_restart", "", {false, false, false}},
      {"pipeline_warning", "gemini", {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.agent);
    _disarm_registry("__all__");
    std::vector<std::string> ids = {
        emit_decision({.phase = 2, .alert_id = "a", .agent = "gemini", .auto_skip_deadline = 1, .intent = "hv_wall"}),
        emit_decision({.phase = 2, .alert_id = "b", .agent = "chatgpt", .intent = "agent_failed"}),
        emit_decision({.phase = 2, .alert_id = "c", .intent = "phase_error"})};
    // Nothing here calls _disarm_registry after the cards are made; emitting the event alone has
    // to bring the retirement about.
    cloud::emit_event(c.type, Record(2), c.agent, Record{{"reason", "user"}});
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(live(ids[i]), c.live_after[i]) << i;
  }
}

}  // namespace
}  // namespace zv::control
