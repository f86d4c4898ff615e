// The event log, the terminal statuses, the pending-decision copy and the link writers
// against the Firestore emulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/firestore.hpp"
#include "cloud/heal.hpp"
#include "cloud/ordered_writer.hpp"
#include "cloud/pending_decision.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/terminal_status.hpp"
#include "firebase/faults.hpp"
#include "core/capture.hpp"
#include "core/device_config.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "core/worker.hpp"
#include "testkit/emulators.hpp"
#include "testkit/loop_lag.hpp"
#include "testkit/records.hpp"
#include "testkit/research_run.hpp"
#include "testkit/testkit.hpp"

namespace zv::cloud {
namespace {

using namespace std::chrono_literals;

using testkit::unordered;

class EventsFirestoreTest : public testkit::HomeTest, protected testkit::EmulatorResearch {
 protected:
  void SetUp() override {
    core::_init_paths();
    testkit::pair_test_device();
    connect_emulator();
    detail::set_heal_state({});
    detail::clear_status_memos();
    detail::clear_recent_events();
    _pending_decision_active = false;
    _pending_decision_agent.reset();
    set_emitter_hooks({});
    put_research_doc();
    enter_run();
    core::init_tracks("run_1");
  }
  void TearDown() override {
    drain();
    core::clear_tracks();
    leave_emulator();
    detail::emit_clock_ms = saved_clock_;
    core::WORKER_ID = 1;
    core::_device_id.reset();
  }
  // The flood below leaves the event writer a long queue.
  static void drain() { EmulatorResearch::drain(180s); }

 private:
  std::int64_t (*saved_clock_)() = detail::emit_clock_ms;
};

// Events queued together go in one commit; one the store refuses (a document over the size
// limit) is retried alone and dropped with its WARN line, and its neighbours still land.
TEST_F(EventsFirestoreTest, ARefusedEventDoesNotLoseItsNeighbours) {
  // Hold the writer so that all of them queue up behind one job and share a commit.
  std::mutex gate;
  gate.lock();
  event_writer().post([&] { std::lock_guard hold(gate); });
  for (int i = 0; i < 20; ++i) {
    Record data{{"i", i}};
    if (i == 7) data["blob"] = std::string(1200 * 1024, 'x');
    emit_event("agent_progress", Record(2), "chatgpt", data);
  }
  gate.unlock();
  drain();
  auto got = events();
  ASSERT_EQ(got.size(), 19u);
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k]["data"]["i"], k < 7 ? int(k) : int(k) + 1);
    if (k > 0) {
      EXPECT_GT(got[k]["seq"].get<std::int64_t>(), got[k - 1]["seq"].get<std::int64_t>());
    }
  }
}

// A group commit that fails is retried event by event under the same ids: when the commit
// landed and only its reply was lost, each event is still stored once.
TEST_F(EventsFirestoreTest, AFailedGroupCommitStoresEachEventOnce) {
  for (const auto when : {firebase::FaultWhen::after_reply, firebase::FaultWhen::before_send}) {
    SCOPED_TRACE(when == firebase::FaultWhen::after_reply ? "reply lost" : "nothing sent");
    for (auto& d : db_->collection(doc_path() + "/pipeline_events").get()) d.reference().delete_();
    std::mutex gate;
    gate.lock();
    event_writer().post([&] { std::lock_guard hold(gate); });
    for (int i = 0; i < 5; ++i) emit_event("agent_progress", Record(2), "chatgpt", Record{{"i", i}});
    firebase::inject_fault("Commit", firebase::StatusCode::UNAVAILABLE, 1, when);
    const std::string out = core::test::captured([&] {
      gate.unlock();
      drain();
    });
    EXPECT_EQ(firebase::faults_fired("Commit"), 1);
    firebase::clear_faults();
    std::vector<int> got;
    for (auto& e : events()) got.push_back(e["data"]["i"]);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(out.find("Firestore emit failed"), std::string::npos) << out;
  }
}

// A flood of events on the loop: the loop's timer keeps its time while the writer appends,
// and the log holds every event in emission order with strictly increasing seq.
// The exit drain's line counts the event appends one flush job carries, each on its own.
TEST_F(EventsFirestoreTest, TheExitDrainCountsEveryUnwrittenEvent) {
  std::mutex gate;
  gate.lock();
  event_writer().post([&] { std::lock_guard hold(gate); });
  for (int i = 0; i < 3; ++i) emit_event("agent_progress", Record(2), "chatgpt", Record{{"i", i}});
  size_t dropped = 0;
  std::string out = core::test::captured([&] { dropped = drain_writers_at_exit(100ms); });
  gate.unlock();
  EXPECT_EQ(dropped, 4u) << "the holding job and the three appends";
  EXPECT_NE(out.find("[exit] 4 queued Firestore write(s) not done after 0.1 s"), std::string::npos)
      << out;
}

TEST_F(EventsFirestoreTest, FloodLandsInOrderWhileTheLoopKeepsItsTime) {
  constexpr int kEvents = 10000;
  std::vector<double> late_ms = testkit::loop_lateness_during_flood(kEvents, 50);
  drain();

  ASSERT_GT(late_ms.size(), 10u);
  // The flood's length in wall time: the ticks' due times run 10 ms apart from its start, and the
  // last one fired that late. A writer that held the loop would leave a gap of a sizeable part
  // of the flood between two ticks; a loaded machine stretches the flood and its ticks alike,
  // so the bound grows with the flood and never falls below 100 ms.
  const double flood_ms = 10.0 * static_cast<double>(late_ms.size()) + late_ms.back();
  std::sort(late_ms.begin(), late_ms.end());
  const double p99 = late_ms[late_ms.size() * 99 / 100];
  EXPECT_LT(p99, std::max(100.0, flood_ms / 10)) << "the loop's 10 ms timer was late by " << p99
                                                << " ms at p99 in a flood of " << flood_ms << " ms";

  auto got = events();
  ASSERT_EQ(got.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_EQ(got[i]["data"]["i"], i);
    if (i > 0) {
      EXPECT_GT(got[i]["seq"].get<std::int64_t>(), got[i - 1]["seq"].get<std::int64_t>());
    }
  }
  EXPECT_EQ(got[0]["deviceId"], "dev-1");
  EXPECT_EQ(got[0]["agent"], "chatgpt");
  EXPECT_EQ(got[0]["phase"], 2);
  const auto expire = firebase::timestamp_ms(got[0]["expireAt"]);
  ASSERT_TRUE(expire.has_value());
  EXPECT_NEAR(static_cast<double>(*expire - got[0]["seq"].get<std::int64_t>()),
              30.0 * 24 * 3600 * 1000, 5000.0);
}

TEST_F(EventsFirestoreTest, SeqStaysStrictlyIncreasingWhenTheClockStallsOrStepsBack) {
  static std::int64_t now;
  now = 1'800'000'000'000;
  detail::emit_clock_ms = +[] { return now; };
  emit_event("a");
  emit_event("b");
  emit_event("c");
  now -= 1000;
  emit_event("d");
  now += 10'000;
  emit_event("e");
  drain();
  std::vector<std::int64_t> seqs;
  std::string types;
  for (auto& e : events()) {
    seqs.push_back(e["seq"].get<std::int64_t>());
    types += e["type"].get<std::string>();
  }
  const std::int64_t t = 1'800'000'000'000;
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{t, t + 1, t + 2, t + 3, t + 9000}));
  EXPECT_EQ(types, "abcde");
  clear_run_identity();
  EXPECT_EQ(_fb_seq(), 0);
}

TEST_F(EventsFirestoreTest, NoRunIdentityMeansNoStoredEventButTheRingStillFills) {
  clear_run_identity();
  emit_event("phase_complete", Record(1), "", Record{{"durationSec", 3}});
  drain();
  set_run_identity("u1", "r1");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(core::_recent_events.size(), 1u);
}

TEST_F(EventsFirestoreTest, AgentStatusesMergeAndStaleRunningIsIgnored) {
  db_->document(doc_path()).update(Record{{"agents.chatgpt.sources", 4}});
  _write_agent_terminal_status("ChatGPT", "errored", false, "timeout", "no answer in 20 min");
  _write_agent_terminal_status("ChatGPT", "running");  // a retry after an error goes through
  _write_agent_terminal_status("ChatGPT", "complete");
  drain();
  Record a = doc()["agents"]["chatgpt"];
  EXPECT_EQ(a["status"], "complete");
  EXPECT_EQ(a["statusReason"], "timeout");  // left by the earlier write
  EXPECT_EQ(a["sources"], 4);
  EXPECT_EQ(doc()["deviceId"], "dev-1");

  testing::internal::CaptureStdout();
  _write_agent_terminal_status("ChatGPT", "running");
  drain();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(
      out.find(
          "[ChatGPT] Ignoring transient 'running' status write — agent already recorded 'complete' "
          "(stale retry on a resolved card)"),
      std::string::npos)
      << out;
  EXPECT_EQ(doc()["agents"]["chatgpt"]["status"], "complete");
  EXPECT_EQ(recorded_agent_status("chatgpt"), "complete");

  _write_agent_terminal_status("ChatGPT", "running", true);
  _write_agent_terminal_status("claude", "done");  // not an allowed status
  drain();
  EXPECT_EQ(doc()["agents"]["chatgpt"]["status"], "running");
  EXPECT_FALSE(doc()["agents"].contains("claude"));
}

TEST_F(EventsFirestoreTest, PhaseStatusesChangeOneEntryOrAppendOne) {
  const Record phases = Record::array(
      {"not a map",
       {{"phase", 1}, {"label", "Research Brief"}, {"startedAt", 5}, {"status", "running"}}});
  db_->document(doc_path()).update(Record{{"phases", phases}});
  emit_event("phase_complete", Record(1));
  emit_event("phase_skipped", Record(3));
  drain();
  Record p = doc()["phases"];
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], "not a map");
  EXPECT_EQ(
      unordered(p[1]),
      unordered(Record{
          {"phase", 1}, {"label", "Research Brief"}, {"startedAt", 5}, {"status", "complete"}}));
  EXPECT_EQ(p[2]["phase"], 3);
  EXPECT_EQ(p[2]["label"], "Phase 3");
  EXPECT_EQ(p[2]["status"], "skipped");
  EXPECT_TRUE(p[2]["startedAt"].is_number_integer());
}

// The web app writes the list too (its own phases after the hand-over): a phase's status read
// with the list before the web app's entry landed goes back onto the list as it is then, so
// both the status and the web app's entry stay.
TEST_F(EventsFirestoreTest, APhaseStatusKeepsAnEntryWrittenBetweenItsReadAndItsWrite) {
  const Record started{{"phase", 3}, {"label", "NotebookLM"}, {"startedAt", 5}};
  db_->document(doc_path()).update(Record{{"phases", Record::array({started})}});
  firebase::inject_hang("Commit", 1);
  _write_phase_terminal_status(3, "complete");
  ASSERT_TRUE(testkit::wait_until([] { return firebase::hanging("Commit") == 1; }));
  const Record web_app{{"phase", 4}, {"label", "YouTube"}, {"startedAt", 9}, {"status", "running"}};
  db_->document(doc_path()).update(Record{{"phases", Record::array({started, web_app})}});
  firebase::release_hangs();
  drain();
  Record done = started;
  done["status"] = "complete";
  const Record p = doc()["phases"];
  ASSERT_EQ(p.size(), 2u) << p.dump();
  EXPECT_EQ(unordered(p[0]), unordered(done));
  EXPECT_EQ(unordered(p[1]), unordered(web_app));
}

TEST_F(EventsFirestoreTest, StatusWritesLandInTheOrderTheyWereMade) {
  for (int round = 0; round < 20; ++round) {
    _write_phase_terminal_status(2, round % 2 ? "complete" : "errored");
    _write_agent_terminal_status("gemini", round % 2 ? "complete" : "errored", true);
  }
  drain();
  EXPECT_EQ(doc()["phases"][0]["status"], "complete");
  EXPECT_EQ(doc()["agents"]["gemini"]["status"], "complete");
}

// A research the user deleted mid-run stays deleted: the agent status, the links and the
// user sources do not re-create it, and the phase write logs its failure.
TEST_F(EventsFirestoreTest, DeletedResearchIsNotRecreated) {
  db_->document(doc_path()).delete_();
  testing::internal::CaptureStdout();
  _write_agent_terminal_status("claude", "skipped", false, "user");
  _write_phase_terminal_status(2, "complete");
  update_link_in_firestore("claude", "https://claude.example/share/1",
                           Record{{"label", "Claude report"}});
  append_user_source_in_firestore("doc", "https://docs.example/1");
  _persist_pending_decision(Record{{"kind", "pipeline_error"}});
  drain();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(db_->document(doc_path()).get().exists()) << out;
  EXPECT_NE(out.find("research doc update failed (uid=u1.., rid=r1..): "), std::string::npos)
      << out;
  EXPECT_NE(out.find("Firestore phase-status write failed (phase=2, status=complete): "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Firestore link update failed (claude): "), std::string::npos) << out;
  EXPECT_NE(out.find("Firestore userSources append failed (doc): "), std::string::npos) << out;
}

TEST_F(EventsFirestoreTest, SingleDocumentWritersReportTheirOutcome) {
  EXPECT_FALSE(_update_research_doc("", "r1", Record{{"x", 1}}));
  EXPECT_FALSE(_update_research_doc("u1", "missing", Record{{"x", 1}}));
  EXPECT_FALSE(db_->document(research_doc_path("u1", "missing")).get().exists());
  EXPECT_TRUE(_set_research_doc("u1", "fresh", Record{{"backendRunId", "run_1"}}));
  EXPECT_EQ(unordered(db_->document(research_doc_path("u1", "fresh")).get().data()),
            unordered(Record{{"backendRunId", "run_1"}, {"deviceId", "dev-1"}}));
  EXPECT_TRUE(_update_research_doc("u1", "r1", _owner_control_patch("stop", true)));
  Record d = doc();
  EXPECT_EQ(d["stoppedBy"], "owner_stop");
  EXPECT_FALSE(d.contains("queuePosition"));
}

TEST_F(EventsFirestoreTest, LinksMergeAndUserSourcesAppend) {
  update_link_in_firestore(
      "audio_file", "https://storage.example/a.mp3",
      Record{{"label", "Podcast Audio (Storage)"}, {"phase", 3}, {"verified", true}});
  update_link_in_firestore("audio_file", "https://storage.example/b.mp3");
  append_user_source_in_firestore("", "https://x.example/1");
  append_user_source_in_firestore("YouTube", "https://video.example/v", "   ", 1);
  append_user_source_in_firestore("doc", "https://x.example/1", " Notes ");
  Record d = doc();
  EXPECT_EQ(unordered(d["links"]["audio_file"]),
            unordered(Record{{"url", "https://storage.example/b.mp3"},
                             {"label", "Podcast Audio (Storage)"},
                             {"phase", 3},
                             {"verified", true}}));
  Record s = d["userSources"];
  ASSERT_EQ(s.size(), 3u);
  auto without_ts = [](Record e) {
    EXPECT_TRUE(e["ts"].is_number_integer());
    e.erase("ts");
    return e;
  };
  EXPECT_EQ(
      unordered(without_ts(s[0])),
      unordered(Record{
          {"kind", "other"}, {"url", "https://x.example/1"}, {"label", "Source"}, {"phase", 3}}));
  EXPECT_EQ(unordered(without_ts(s[1])), unordered(Record{{"kind", "youtube"},
                                                          {"url", "https://video.example/v"},
                                                          {"label", "Source"},
                                                          {"phase", 1}}));
  EXPECT_EQ(
      unordered(without_ts(s[2])),
      unordered(Record{
          {"kind", "doc"}, {"url", "https://x.example/1"}, {"label", "Notes"}, {"phase", 3}}));
}

TEST_F(EventsFirestoreTest, PendingDecisionCopyFollowsTheCard) {
  const Record actions = Record::array(
      {{{"id", "skip"}, {"label", "Skip"}, {"style", "secondary"}, {"command", "skip"}}});
  emit_event("pipeline_error", Record(2), "Claude",
             Record{{"error", "Claude stalled"},
                    {"details", "no progress"},
                    {"actions", actions},
                    {"alert_id", "p2:stall"},
                    {"decision_id", "dec3"},
                    {"quiet", false}});
  drain();
  EXPECT_EQ(unordered(doc()["pendingDecision"]), unordered(Record{{"kind", "pipeline_error"},
                                                                  {"phase", 2},
                                                                  {"agent", "claude"},
                                                                  {"title", "Claude stalled"},
                                                                  {"details", "no progress"},
                                                                  {"actions", actions},
                                                                  {"dismissible", true},
                                                                  {"alert_id", "p2:stall"},
                                                                  {"recoverability", nullptr},
                                                                  {"auto_skip_deadline", nullptr},
                                                                  {"decision_id", "dec3"}}));
  emit_event("pipeline_resumed", Record(2), "gemini");  // another agent's resume keeps the card
  drain();
  EXPECT_TRUE(doc().contains("pendingDecision"));
  emit_event("agent_skipped", Record(2), "claude");  // no reason: no status, but the card goes
  drain();
  EXPECT_FALSE(doc().contains("pendingDecision"));
  EXPECT_FALSE(doc().contains("agents"));

  _persist_pending_decision(Record{{"kind", "login_required"}, {"phase", 0}});
  _persist_pending_decision(Record{{"kind", "pro_required"}, {"phase", 2}, {"agent", "chatgpt"}});
  drain();
  EXPECT_EQ(doc()["pendingDecision"]["kind"], "pro_required");
  emit_event("pipeline_stopped");
  drain();
  EXPECT_FALSE(doc().contains("pendingDecision"));

  // A phase's completion takes what is left of that phase's card, and only that phase's.
  emit_event("pipeline_error", Record(2), "Claude",
             Record{{"error", "Claude stalled"}, {"actions", actions}, {"alert_id", "p2:stall"}});
  emit_event("phase_complete", Record(1));
  drain();
  EXPECT_EQ(doc()["pendingDecision"]["title"], "Claude stalled");
  emit_event("phase_complete", Record(2));
  drain();
  EXPECT_FALSE(doc().contains("pendingDecision"));
}

TEST_F(EventsFirestoreTest, PhaseStartPublishesTheDevicePhase) {
  std::atomic<int> recomputes{0};
  EmitterHooks hooks;
  hooks.recompute_deferred_queue_positions = [&] { ++recomputes; };
  set_emitter_hooks(hooks);
  db_->document("devices/dev-1")
      .set(Record{{"workers", {{"1", {{"phase", 0}}}, {"3", {{"phase", 0}}}}}});

  core::WORKER_ID = 3;
  emit_event("phase_start", Record(2));
  drain();
  Record d = db_->document("devices/dev-1").get().data();
  EXPECT_EQ(d["workers"]["3"]["phase"], 2);
  EXPECT_FALSE(d.contains("currentRunPhase"));

  core::WORKER_ID = 1;
  static std::int64_t now;
  now = 1'900'000'000'000;
  detail::emit_clock_ms = +[] { return now; };
  emit_event("phase_start", Record(1));
  emit_event("phase_start", Record("2"));  // a text phase publishes nothing
  drain();
  d = db_->document("devices/dev-1").get().data();
  EXPECT_EQ(d["currentRunPhase"], 1);
  EXPECT_EQ(d["currentRunPhaseStartedAt"], now);
  EXPECT_EQ(d["workers"]["1"]["phase"], 1);
  EXPECT_EQ(d["workers"]["3"]["phase"], 2);
  EXPECT_TRUE(testkit::wait_until([&] { return recomputes.load() == 1; }));
}

}  // namespace
}  // namespace zv::cloud
