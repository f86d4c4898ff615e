// Tier-escalation records: keys, counting window, history cap, the serialised form and the
// "tier_transition" event.
#include <gtest/gtest.h>

#include "cloud/events.hpp"
#include "control/tier_escalation.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "testkit/records.hpp"
#include "testkit/testkit.hpp"

namespace zv::control {
namespace {

// Seconds since the epoch, moved by hand in the tests. History entries show the same moment in
// milliseconds, as 1700000000000.
double sim_now = 1'700'000'000.0;
// A plain function, because the clock hook it is assigned to is a bare function pointer and cannot
// hold a capturing lambda.
double sim_clock() { return sim_now; }

// Puts the simulated clock in place of the module's own and empties the record table and the event
// ring, so that counts, times and events in a test come from its own calls.
class TierRecords : public testkit::HomeTest {
 protected:
  void SetUp() override {
    // Kept before it is overwritten and put back in TearDown; otherwise later tests in the same
    // process would go on reading the simulated time.
    saved_ = detail::tier_clock_sec;
    detail::tier_clock_sec = sim_clock;
    // A test may leave the time moved, so it is set back before any record of the next test takes
    // its window start from it.
    sim_now = 1'700'000'000.0;
    reset_tier_escalations();
    cloud::detail::clear_recent_events();
    core::init_tracks("run_20260101_120000");
  }
  void TearDown() override {
    detail::tier_clock_sec = saved_;
    reset_tier_escalations();
    core::clear_tracks();
  }
  static std::vector<Record> transitions() { return testkit::recent_events_of("tier_transition"); }
  double (*saved_)() = nullptr;
};

// The counts of a new record. "cua" is not among them: its key appears with the first move to that
// tier, so tests add it to a copy of this.
const Record kFresh = Record{{"T0", 0}, {"T1", 0}, {"T2", 0}, {"T3", 0}};

// One call does three things: it counts the move under the target tier, adds a history entry and
// publishes an event, and the entry and the event carry the same attempt number.
TEST_F(TierRecords, AMoveIsCountedRecordedAndPublished) {
  emit_tier_transition({.phase = 2,
                        .agent = "claude",
                        .op = "open_artifact_1",
                        .from_tier = "dom",
                        .to_tier = "cua",
                        .reason = "dom_2_misses"});
  auto rec = find_tier_escalation("open_artifact_1:claude");
  ASSERT_TRUE(rec);
  Record attempts = kFresh;
  attempts["cua"] = 1;
  EXPECT_EQ(rec->attempts, attempts);
  // Compared as text, which pins the order of the fields as well as their values.
  EXPECT_EQ(rec->history.dump(),
            R"([{"tier":"cua","ts_ms":1700000000000,"reason":"dom_2_misses","attempt":1}])");
  auto events = transitions();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["phase"], 2);
  EXPECT_EQ(events[0]["agent"], "claude");
  EXPECT_EQ(events[0]["data"].dump(),
            R"({"op":"open_artifact_1","from_tier":"dom","to_tier":"cua",)"
            R"("reason":"dom_2_misses","attempt":1})");
}

// The first two calls differ only in the agent's case and share a record, so the second is attempt
// 2. The third differs in the operation's case and gets a record of its own, starting at 1.
TEST_F(TierRecords, KeysFoldTheAgentsCaseButNotTheOperations) {
  emit_tier_transition({.phase = 2,
                        .agent = "ChatGPT",
                        .op = "open_activity_panel",
                        .from_tier = "dom",
                        .to_tier = "cua"});
  emit_tier_transition({.phase = 2,
                        .agent = "chatgpt",
                        .op = "open_activity_panel",
                        .from_tier = "dom",
                        .to_tier = "cua"});
  emit_tier_transition({.phase = 2,
                        .agent = "chatgpt",
                        .op = "Open_Activity_Panel",
                        .from_tier = "dom",
                        .to_tier = "cua"});
  // An empty agent still gives a usable key, which ends in the bare colon, but the event then has
  // no "agent" field at all.
  emit_tier_transition(
      {.phase = 2, .agent = "", .op = "brief_paste", .from_tier = "dom", .to_tier = "cua"});
  std::vector<std::string> keys;
  // The keys are expected in the order in which the records were made.
  for (const auto& [k, v] : core::_tier_escalations.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"open_activity_panel:chatgpt",
                                            "Open_Activity_Panel:chatgpt", "brief_paste:"}));
  auto shared = find_tier_escalation("open_activity_panel:chatgpt");
  // The record keeps the spelling of the call that made it, while the events carry the folded
  // form.
  EXPECT_EQ(shared->agent, "ChatGPT") << "the creator's text";
  EXPECT_EQ(shared->attempts["cua"], 2);
  auto events = transitions();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["agent"], "chatgpt");
  EXPECT_EQ(events[1]["agent"], "chatgpt");
  EXPECT_EQ(events[1]["data"]["attempt"], 2);
  EXPECT_EQ(events[2]["data"]["attempt"], 1);
  EXPECT_FALSE(events[3].contains("agent"));
}

// The history cap and the counting window are separate: dropping an old entry does not lower the
// count, and restarting the count does not drop an entry.
TEST_F(TierRecords, HistoryKeepsTheLastFiftyAndTheWindowRestartsAfterHalfAnHour) {
  auto rec = get_tier_escalation("open_artifact_1", "claude");
  for (int i = 1; i <= 51; ++i) {
    sim_now += 1;
    // The 51 moves take 51 seconds, well inside the window, so the count runs on past the cap of
    // 50.
    EXPECT_EQ(rec->record("cua", "move " + std::to_string(i)), i);
  }
  ASSERT_EQ(rec->history.size(), 50u);
  // With 51 entries and room for 50, "move 1" is the one that went.
  EXPECT_EQ(rec->history.front()["reason"], "move 2");
  EXPECT_EQ(rec->history.back()["reason"], "move 51");
  EXPECT_EQ(rec->history.back()["attempt"], 51);

  struct Case {
    double after;
    std::int64_t count;
  };
  // The limit itself still belongs to the window: 1800.0 s after the first move the count goes on
  // to 2, while at 1800.5 s it starts again at 1.
  for (const Case& tc : {Case{1800.0, 2}, Case{1800.5, 1}}) {
    SCOPED_TRACE(tc.after);
    TierEscalation t("open_artifact_1", "claude");
    t.record("cua");
    // A second tier is counted so that the restart can be seen to clear every tier: T1 has to be
    // back at 0 below, though the move that restarts the window is to "cua".
    t.record("T1");
    sim_now += tc.after;
    EXPECT_EQ(t.record("cua"), tc.count);
    EXPECT_EQ(t.history.size(), 3u) << "the history is not touched";
    if (tc.count == 1) {
      Record attempts = kFresh;
      attempts["cua"] = 1;
      EXPECT_EQ(t.attempts, attempts);
      // The new window begins at the move that found the old one over.
      EXPECT_EQ(t.window_start, sim_now);
    }
    // Takes the step back, so that both cases start from the same time.
    sim_now -= tc.after;
  }
}

TEST_F(TierRecords, ALongReasonIsCutInTheRecordAndWholeInTheEvent) {
  // The switch from x to y at 300 lies beyond the cut at 200, so the record must hold 200 x and no
  // y, while the event carries all 500 characters.
  const std::string reason = std::string(300, 'x') + std::string(200, 'y');
  emit_tier_transition({.phase = 2,
                        .agent = "gemini",
                        .op = "brief_paste",
                        .from_tier = "dom",
                        .to_tier = "cua",
                        .reason = reason});
  auto rec = find_tier_escalation("brief_paste:gemini");
  EXPECT_EQ(rec->history[0]["reason"], std::string(200, 'x'));
  EXPECT_EQ(transitions().at(0)["data"]["reason"], reason);
}

// Missing fields take defaults, but a field that is present must have a usable type. The bad list
// includes an explicit null, which is not treated as missing.
TEST_F(TierRecords, FromDictReadsItsFormAndFailsOnBadData) {
  const TierEscalation empty = TierEscalation::from_dict(Record::object());
  EXPECT_EQ(empty.op, "");
  EXPECT_EQ(empty.agent, "");
  EXPECT_EQ(empty.attempts, kFresh);
  // With no saved start, the window opens at the current time of the clock.
  EXPECT_EQ(empty.window_start, sim_now);
  EXPECT_EQ(empty.history, Record::array());

  // Saved counts replace the fresh ones and are not merged into them: T0 to T3 are absent here.
  EXPECT_EQ(TierEscalation::from_dict(Record{{"attempts", {{"cua", 3}}}}).attempts,
            (Record{{"cua", 3}}));
  // A number given as text is read, spaces around it included.
  EXPECT_EQ(TierEscalation::from_dict(Record{{"window_start", " 12.5 "}}).window_start, 12.5);

  for (const Record& bad : {Record{{"attempts", "cua"}}, Record{{"attempts", nullptr}},
                            Record{{"window_start", "soon"}}, Record{{"window_start", nullptr}},
                            Record{{"history", "none"}}, Record{{"op", 5}}, Record::array()}) {
    SCOPED_TRACE(core::dumps(bad));
    EXPECT_ANY_THROW(TierEscalation::from_dict(bad));
  }

  // Round trip.
  TierEscalation t("p2_share_extract", "Claude");
  t.record("cua", "dom_share_extractor_unverified");
  // Moves the time between the two records, so that the round trip has to carry two different
  // timestamps.
  sim_now += 5;
  t.record("cua");
  const TierEscalation back = TierEscalation::from_dict(t.to_dict());
  EXPECT_EQ(back.to_dict(), t.to_dict());
  // Pins the order in which the serialised form begins, and that the agent's capital letter
  // survives in it.
  EXPECT_EQ(t.to_dict().dump().substr(0, 48),
            R"({"op":"p2_share_extract","agent":"Claude","attem)");
}

// from_dict checks that the counts are an object but not what is in it, so "many" gets through and
// the failure comes when the move is counted. The event goes out all the same. Its attempt of 0
// cannot be mistaken for a real count, since those start at 1.
TEST_F(TierRecords, AFailedRecordStillPublishesWithAttemptZero) {
  // A record restored from a damaged checkpoint: its count is no number.
  core::_tier_escalations.put(
      "open_activity_panel:chatgpt",
      std::make_shared<TierEscalation>(TierEscalation::from_dict(Record{
          {"op", "open_activity_panel"}, {"agent", "chatgpt"}, {"attempts", {{"cua", "many"}}}})));
  emit_tier_transition({.phase = 2,
                        .agent = "chatgpt",
                        .op = "open_activity_panel",
                        .from_tier = "dom",
                        .to_tier = "cua",
                        .reason = "dom_2_misses"});
  auto events = transitions();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"]["attempt"], 0);
}

}  // namespace
}  // namespace zv::control
