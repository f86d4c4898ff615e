// The emitter, the memo, the mirror and the small pure helpers, without Firestore.
#include <gtest/gtest.h>

#include <chrono>

#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/fe_trigger.hpp"
#include "cloud/pending_decision.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/terminal_status.hpp"
#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "testkit/records.hpp"
#include "testkit/testkit.hpp"

namespace zv::cloud {
namespace {

using namespace std::chrono_literals;

// The ring test moves this clock and leaves it moved, so expectations compare with the variable
// and not with the literal. The clock hook is a plain function pointer, which is why the time
// lives at namespace scope and not in the fixture.
std::int64_t fixed_now = 1'700'000'000'000;
std::int64_t fixed_clock() { return fixed_now; }

struct Calls {
  std::vector<std::string> log;
};

// Every hook appends a string to one shared log, so a test can check the order of effects across
// different hooks as well as their arguments.
class EmitterTest : public testkit::HomeTest {
 protected:
  void SetUp() override {
    // The client, the run identity, the ring and the pending-decision globals belong to the
    // process and outlive a test, so each test starts by clearing what an earlier one may have
    // left.
    _firebase_db.store(nullptr);
    clear_run_identity();
    detail::clear_recent_events();
    _pending_decision_active = false;
    _pending_decision_agent.reset();
    _pending_decision_did.reset();
    EmitterHooks h;
    h.set_last_event_id = [this](const std::string& id) { calls.log.push_back("last:" + id); };
    h.set_runtime_phase = [this](int p) { calls.log.push_back("phase:" + std::to_string(p)); };
    h.record_phase_duration = [this](const Record& p, double d, const std::string& a) {
      // The phase goes through dumps because it is a Record and may hold a number or text. Phase 2
      // with 61 seconds and no agent gives "duration:2:61:", where the trailing colon marks the
      // empty agent.
      calls.log.push_back("duration:" + core::dumps(p) + ":" + std::to_string(static_cast<int>(d)) +
                          ":" + a);
    };
    h.disarm_registry = [this](const std::string& a) { calls.log.push_back("disarm:" + a); };
    h.start_narrator = [this](int p) {
      calls.log.push_back("narrator:start:" + std::to_string(p));
    };
    h.stop_narrator = [this] { calls.log.push_back("narrator:stop"); };
    set_emitter_hooks(h);
    // This arms the run. Without it emit_event neither stores an event nor calls a hook, and every
    // test of the fixture would see an empty ring.
    core::init_tracks("run_20260101_120000");
  }
  void TearDown() override {
    // The hooks capture this fixture, so they must be gone before it is destroyed; an event
    // emitted later would otherwise write into a dead log.
    set_emitter_hooks({});
    core::clear_tracks();
    detail::emit_clock_ms = saved_clock_;
  }
  static std::vector<Record> ring() { return testkit::recent_events(); }
  bool called(const std::string& c) const {
    return std::find(calls.log.begin(), calls.log.end(), c) != calls.log.end();
  }
  Calls calls;

 private:
  // Initialised when the fixture is constructed, before a test body can swap the clock, so
  // TearDown puts back the clock that was in place before the test.
  std::int64_t (*saved_clock_)() = detail::emit_clock_ms;
};

TEST_F(EmitterTest, NothingHappensWhileNoRunIsArmed) {
  // Undoes the arming done in SetUp, leaving the hooks installed, so an empty log shows that they
  // were not called rather than not set.
  core::clear_tracks();
  emit_event("phase_start", Record(1));
  emit_event("pipeline_stopped");
  EXPECT_TRUE(ring().empty());
  EXPECT_TRUE(calls.log.empty());
}

TEST_F(EmitterTest, RecordKeepsOnlyTheFieldsThatWereGiven) {
  detail::emit_clock_ms = fixed_clock;
  emit_event("heartbeat");
  // Phase 0 is a given phase and must be stored; absence is expressed by nullopt, not by zero. The
  // empty agent, in contrast, counts as not given and leaves no key.
  emit_event("agent_progress", Record(0), "", Record{{"status", "working"}});
  // The two mirror flags steer the emitter and are removed before storing, even when false, while
  // "quiet" stays in the stored data.
  emit_event("agent_progress", std::nullopt, "gemini",
             Record{{"quiet", true}, {"suppress_generic_mirror", true}, {"force_mirror", false}});
  auto r = ring();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (Record{{"type", "heartbeat"}, {"timestamp", fixed_now}}));
  EXPECT_EQ(r[1], (Record{{"type", "agent_progress"},
                          {"timestamp", fixed_now},
                          {"phase", 0},
                          {"data", {{"status", "working"}}}}));
  EXPECT_EQ(r[2], (Record{{"type", "agent_progress"},
                          {"timestamp", fixed_now},
                          {"agent", "gemini"},
                          {"data", {{"quiet", true}}}}));
  // An event id is the time in milliseconds, an underscore and the type, for example
  // 1700000000000_agent_progress.
  EXPECT_TRUE(called("last:" + std::to_string(fixed_now) + "_agent_progress"));
}

TEST_F(EmitterTest, SideEffectsFollowTheEventType) {
  struct Case {
    const char* type;
    std::optional<Record> phase;
    const char* agent;
    Record data;
    std::vector<std::string> expected;  // in order, among the effects below
  };
  // A zero duration is not recorded, and an event without an agent disarms "__all__". A named
  // agent is disarmed twice, lower-cased first and then as spelled, so "claude" shows up as the
  // same entry two times. A phase_start whose phase is text or negative sets no runtime phase and
  // starts no narrator.
  const Case cases[] = {
      {"phase_complete",
       Record(2),
       "",
       Record{{"durationSec", 61}},
       {"duration:2:61:", "narrator:stop"}},
      {"phase_complete", Record(2), "", Record{{"durationSec", 0}}, {"narrator:stop"}},
      {"phase_skipped", Record(3), "", Record::object(), {"disarm:__all__", "narrator:stop"}},
      {"phase_restart", Record(1), "", Record::object(), {"disarm:__all__"}},
      {"pipeline_stopped", std::nullopt, "", Record::object(), {"disarm:__all__", "narrator:stop"}},
      {"pipeline_complete", std::nullopt, "", Record::object(), {"narrator:stop"}},
      {"agent_skipped", Record(2), "Gemini", Record::object(), {"disarm:gemini", "disarm:Gemini"}},
      {"agent_skipped", Record(2), "", Record{{"reason", "x"}}, {"disarm:__all__"}},
      {"pipeline_resumed",
       Record(2),
       "claude",
       Record::object(),
       {"disarm:claude", "disarm:claude"}},
      {"phase_start", Record(2), "", Record::object(), {"phase:2", "narrator:start:2"}},
      {"phase_start", Record("2"), "", Record::object(), {}},
      {"phase_start", Record(-1), "", Record::object(), {}},
  };
  for (const auto& c : cases) {
    // The log is emptied for each case, so the comparison sees the effects of one event and none
    // from the case before.
    calls.log.clear();
    emit_event(c.type, c.phase, c.agent, c.data);
    std::vector<std::string> effects;
    // The "last:" entries hold a timestamp that this test does not pin, so they are left out and
    // only the other effects are compared, in order.
    for (auto& l : calls.log)
      if (l.rfind("last:", 0) != 0) effects.push_back(l);
    EXPECT_EQ(effects, c.expected)
        << c.type << " " << (c.phase ? core::dumps(*c.phase) : "none") << " " << c.agent;
  }
  // A stored "phase_start" with a text phase still reaches the ring.
  EXPECT_EQ(ring().back()["phase"], Record(-1));
}

TEST_F(EmitterTest, RingKeepsTheLastFiftyAndTheWindowSkipsNarration) {
  std::int64_t t = 1'000'000'000'000;
  // The unary plus turns the lambda into the function pointer that the hook needs. It reads
  // fixed_now at each call, so the loop below can advance the time between events.
  detail::emit_clock_ms = +[] { return fixed_now; };
  // One event more than the ring holds, one second apart, so event 0 falls out. Each index ending
  // in 9 is a narration: these take up places in the ring but are left out of the window.
  for (int i = 0; i < 51; ++i) {
    fixed_now = t + i * 1000;
    emit_event(i % 10 == 9 ? "phase_narration" : "agent_progress", Record(2), "", Record{{"i", i}});
  }
  auto r = ring();
  ASSERT_EQ(r.size(), 50u);
  EXPECT_EQ(r.front()["data"]["i"], 1);
  EXPECT_EQ(r.back()["data"]["i"], 50);
  // Now is the 51st event's time: 30 s back reaches event 20; 29 and 39 and 49 are narration.
  auto w = _recent_events_window(30);
  // The window includes its edge: now is t + 50 s, so event 20 is exactly 30 s old and still
  // counts. Of the 31 events from 20 to 50, three are narration, which leaves 28.
  std::vector<int> got;
  for (auto& e : w) got.push_back(e["data"]["i"].get<int>());
  std::vector<int> want;
  for (int i = 20; i <= 50; ++i)
    if (i % 10 != 9) want.push_back(i);
  EXPECT_EQ(got, want);
}

TEST_F(EmitterTest, CardMirrorConditions) {
  // The outer braces form the array and the next pair its single action object. An error card
  // needs at least one action to be mirrored; a missing list and an empty one are treated alike.
  const Record actions = Record::array({{{"id", "retry"}, {"label", "Retry"}}});
  struct Case {
    const char* name;
    Record data;
    bool mirrored;
  };
  const Case cases[] = {
      {"plain card", {{"error", "Boom"}, {"actions", actions}}, true},
      {"quiet card", {{"error", "Boom"}, {"actions", actions}, {"quiet", true}}, false},
      {"quiet forced",
       {{"error", "Boom"}, {"actions", actions}, {"quiet", true}, {"force_mirror", true}},
       true},
      {"suppressed even when forced",
       {{"error", "Boom"},
        {"actions", actions},
        {"suppress_generic_mirror", true},
        {"force_mirror", true}},
       false},
      {"no actions", {{"error", "Boom"}}, false},
      {"empty actions", {{"error", "Boom"}, {"actions", Record::array()}}, false},
  };
  for (const auto& c : cases) {
    // A mirrored card leaves the flag set, so without this reset a later case could appear
    // mirrored because of an earlier one.
    _pending_decision_active = false;
    emit_event("pipeline_error", Record(2), "Claude", c.data);
    EXPECT_EQ(_pending_decision_active, c.mirrored) << c.name;
    const auto r = ring();
    const Record stored = r.back()["data"];
    EXPECT_FALSE(stored.contains("suppress_generic_mirror")) << c.name;
    EXPECT_FALSE(stored.contains("force_mirror")) << c.name;
    // Unlike the two control flags, "quiet" is part of the event itself and must survive into the
    // ring.
    if (c.data.contains("quiet")) {
      EXPECT_TRUE(stored.contains("quiet")) << c.name;
    }
  }
  // The mirrored card's agent is lower-cased.
  emit_event("pipeline_error", Record("two"), "Claude",
             Record{{"error", "Boom"}, {"actions", actions}, {"decision_id", "dec7"}});
  // The card's own decision_id is taken over unchanged, and a text phase such as "two" does not
  // keep the card from being mirrored.
  EXPECT_EQ(_pending_decision_agent, "claude");
  EXPECT_EQ(_pending_decision_did, Record("dec7"));
}

// A clear for one agent must not remove a card that waits on another, since the flag, the agent
// and the decision id describe a single card at a time.
TEST_F(EmitterTest, AgentScopedClearKeepsAnotherAgentsCard) {
  _persist_pending_decision(
      Record{{"kind", "pipeline_error"}, {"agent", "Claude"}, {"decision_id", "dec1"}});
  EXPECT_TRUE(_pending_decision_active);
  EXPECT_EQ(_pending_decision_agent, "claude");

  // Emptied here so that the comparison below covers the effects of the clear alone.
  calls.log.clear();
  _clear_pending_decision("gemini");
  EXPECT_TRUE(_pending_decision_active);  // kept
  // The agent's registry entry is disarmed even though the card stays: the agent check guards the
  // card, not the disarming.
  EXPECT_EQ(calls.log, std::vector<std::string>{"disarm:gemini"});

  // Agents match regardless of case: the card came in as "Claude", is held as "claude" and is
  // cleared by "CLAUDE". All three globals are reset together.
  _clear_pending_decision("CLAUDE");
  EXPECT_FALSE(_pending_decision_active);
  EXPECT_EQ(_pending_decision_agent, std::nullopt);
  EXPECT_EQ(_pending_decision_did, std::nullopt);

  // A card without an agent goes with any agent's clear; a card without a decision id leaves
  // the id empty.
  _persist_pending_decision(Record{{"kind", "login_required"}});
  EXPECT_EQ(_pending_decision_did, std::nullopt);
  _clear_pending_decision("chatgpt");
  EXPECT_FALSE(_pending_decision_active);
}

TEST(StatusMemo, InsertionOrderEvictionAtTheCap) {
  StatusMemo<std::string> memo;
  // Fills the memo exactly to its cap of 64, r0 to r63, so nothing has been evicted yet.
  for (int i = 0; i < 64; ++i) memo.record("r" + std::to_string(i), "chatgpt", "running");
  memo.record("r0", "chatgpt", "complete");  // an update does not make r0 newer
  // The 65th run id pushes out the one inserted first. That is r0, in spite of its recent update,
  // which leaves r1 to r64.
  memo.record("r64", "gemini", "skipped");
  auto rids = memo.rids();
  ASSERT_EQ(rids.size(), 64u);
  EXPECT_EQ(rids.front(), "r1");
  EXPECT_EQ(rids.back(), "r64");
  EXPECT_EQ(memo.lookup("r0", "chatgpt"), std::nullopt);
  EXPECT_EQ(memo.lookup("r64", "gemini"), "skipped");
}

TEST(StatusWriters, NothingIsRecordedWithoutFirestoreOrARun) {
  // The memos are shared by the process, so entries from an earlier test could otherwise be read
  // back below.
  detail::clear_status_memos();
  _firebase_db.store(nullptr);
  // The identity is set on purpose, so the absent Firestore client is the condition that keeps
  // both writers from recording.
  set_run_identity("u", "r");
  _write_agent_terminal_status("chatgpt", "complete");
  _write_phase_terminal_status(2, "complete");
  EXPECT_EQ(recorded_agent_status("chatgpt"), std::nullopt);
  EXPECT_EQ(recorded_phase_status(2), std::nullopt);
  // A plain TEST has no fixture to undo this, and the identity would carry over into the next
  // test.
  clear_run_identity();
}

TEST(OwnerControlPatch, Table) {
  struct Case {
    const char* oc;
    bool running;
    std::vector<std::string> keys;  // besides stoppedAt
  };
  // A stop or cancel also takes away the card of the run it ends.
  const std::vector<std::string> base = {"status", "queuePosition", "queuedBehindRunId",
                                         "queuedBehindTitle", "pendingDecision"};
  // Returns the common keys plus the extra ones, sorted, because the test sorts the patch's keys
  // too and does not depend on their order.
  auto with = [&](std::vector<std::string> extra) {
    auto k = base;
    k.insert(k.end(), extra.begin(), extra.end());
    std::sort(k.begin(), k.end());
    return k;
  };
  // Commands are matched by exact spelling, so "Stop" gives an empty patch just as "pause" does.
  // Whether the run is active matters only for cancel: when it is not running the patch also sets
  // the phase, which makes nine keys besides stoppedAt instead of eight.
  const Case cases[] = {
      {"pause", false, {}},
      {"Stop", true, {}},
      {"stop", false, with({"summary", "stoppedBy"})},
      {"stop", true, with({"summary", "stoppedBy"})},
      {"cancel", true, with({"summary", "stoppedBy", "cancelled"})},
      {"cancel", false, with({"summary", "stoppedBy", "cancelled", "phase"})},
  };
  for (const auto& c : cases) {
    Record p = _owner_control_patch(c.oc, c.running);
    std::vector<std::string> keys;
    // stoppedAt is kept out of the key list and checked on its own below, for its type only,
    // because its value depends on the time of the call.
    for (auto it = p.begin(); it != p.end(); ++it)
      if (it.key() != "stoppedAt") keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.keys) << c.oc << " running=" << c.running;
    if (!p.empty()) {
      EXPECT_EQ(p["status"], "stopped");
      EXPECT_TRUE(p["stoppedAt"].is_number_integer());
      // The sentinel tells Firestore to remove the field on write; a null would leave the field in
      // place.
      EXPECT_EQ(p["pendingDecision"], Record(firebase::DELETE_FIELD));
      EXPECT_EQ(p["stoppedBy"], std::string(c.oc) == "stop" ? "owner_stop" : "owner_cancel");
      EXPECT_EQ(p["summary"], std::string(c.oc) == "stop" ? "Stopped by the device owner"
                                                          : "Cancelled by the device owner");
    }
  }
}

TEST(TokenSafeBaseUrl, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"https://app.example", true},
      {"HTTPS://app.example/", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.8.9.10", true},
      {"http://localhost:3000/", true},
      {"http://[::1]:9000", true},
      {"http://app.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://10.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"", false},
      {"https://", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(detail::token_safe_base_url(url), ok) << url;
}

// Minutes appear from 60 seconds on and are not rolled over into hours: 90 gives 1m 30s and 3600
// gives 60m 0s.
TEST(NarrationProgress, Text) {
  const std::pair<int, const char*> cases[] = {
      {30, "Uploading… (30s elapsed)"},      {60, "Uploading… (1m 0s elapsed)"},
      {90, "Uploading… (1m 30s elapsed)"},   {0, "Uploading… (0s elapsed)"},
      {3600, "Uploading… (60m 0s elapsed)"},
  };
  for (const auto& [sec, text] : cases) EXPECT_EQ(narration_progress_text("Uploading", sec), text);
}

class TickerTest : public EmitterTest {};

TEST_F(TickerTest, TicksUntilStoppedAndStopsWithoutAFurtherEvent) {
  // Filled inside the coroutine and examined after the loop has ended, so the detailed checks run
  // with no ticker active.
  std::vector<Record> seen;
  // The coroutine uses the lambda's captures by reference, so the closure must outlive it. It
  // does, because run() returns before this scope ends.
  auto body = [&]() -> asio::awaitable<void> {
    // Ticks every 0.02 s with 12 expected minutes. The poll below awaits a sleep instead of
    // blocking, which leaves the loop free to run other work.
    auto t = start_narration_ticker(3, "notebooklm", "Downloading audio overview from NotebookLM",
                                    0.02, 12);
    while (ring().size() < 3) co_await core::sleep_for(5ms);
    co_await stop_narration_ticker(t);
    // Taken after the stop has completed, so a later change in the ring's size could only come
    // from a tick that ran on.
    seen = ring();
    co_await core::sleep_for(80ms);  // long enough for several more ticks had it kept running
    EXPECT_EQ(ring().size(), seen.size());
    co_await stop_narration_ticker(t);  // a second stop returns at once
    // A step that never started a ticker can pass nullopt; the stop then has nothing to do.
    co_await stop_narration_ticker(std::nullopt);
  };
  asio::co_spawn(core::loop(), body(), asio::detached);
  // An Asio context that has run out of work stays stopped, and run() would return at once. The
  // restart makes the loop usable again after an earlier test; the coroutine spawned above stays
  // queued.
  core::loop().restart();
  core::loop().run();
  ASSERT_GE(seen.size(), 3u);
  for (size_t i = 0; i < seen.size(); ++i) {
    const auto& e = seen[i];
    EXPECT_EQ(e["type"], "agent_progress");
    EXPECT_EQ(e["phase"], 3);
    EXPECT_EQ(e["agent"], "notebooklm");
    EXPECT_EQ(e["data"]["status"], "working");
    EXPECT_EQ(e["data"]["expectedMinutes"], 12);
    // Elapsed time is the number of ticks times the interval, not a measured time: 0.02 for the
    // first, 0.06 for the third. That is why so small a tolerance holds even when ticks come late.
    EXPECT_NEAR(e["data"]["elapsedSec"].get<double>(), 0.02 * static_cast<double>(i + 1), 1e-9);
  }
}

TEST_F(TickerTest, StepEndingWithinTheFirstIntervalEmitsNothing) {
  auto body = [&]() -> asio::awaitable<void> {
    // The interval of 20 s is far longer than the test may take, so the stop has to interrupt the
    // ticker's wait instead of sitting it out.
    auto t = start_narration_ticker(3, "notebooklm", "Quick", 20);
    co_await stop_narration_ticker(t);
  };
  const auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(core::loop(), body(), asio::detached);
  core::loop().restart();
  core::loop().run();
  // run() returns only when no work is left, so this limit also fails if a timer of the ticker
  // stays pending after the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(ring().empty());
}

TEST_F(EmitterTest, ConfigWriteMergesTopLevelKeys) {
  core::_set_program_dir_for_tests(home());
  // The directory name must equal the run id armed in SetUp, since the write takes no run id of
  // its own.
  auto dir = home() / "queues" / "run_20260101_120000";
  std::filesystem::create_directories(dir);
  core::write_file_atomic(dir / "config.json", R"({"skipPhases": [2], "agents": {"claude": true}})",
                          {});
  // The merge is shallow: skipPhases is replaced as a whole, [2] becoming [3] and not [2, 3]. The
  // agents entry is untouched and the new key goes to the end.
  _write_config_to_disk(Record{{"skipPhases", Record::array({3})}, {"note", "é"}});
  // Compared as text because the layout matters too: existing key order, two-space indent, é
  // escaped as ASCII and no newline at the end.
  EXPECT_EQ(
      core::read_file(dir / "config.json"),
      "{\n  \"skipPhases\": [\n    3\n  ],\n  \"agents\": {\n    \"claude\": true\n  },\n  \"note\": \"\\u00e9\"\n}");
  // The override is process-wide and TearDown does not reset it, so it is taken back here.
  core::_set_program_dir_for_tests({});
}

}  // namespace
}  // namespace zv::cloud
