// A run folder's configuration, delivery record and feedback without Firestore: the values
// the stages take, control updates written back, the delivery record's defaults and merges,
// and the feedback of one phase read and cleared.
#include <gmock/gmock.h>

#include <filesystem>
#include <string>

#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/capture.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "run/run_files.hpp"
#include "cloud/connection.hpp"
#include "cloud/research_doc.hpp"
#include "testkit/testkit.hpp"

namespace zv::run {
namespace {

namespace fs = std::filesystem;
using core::test::captured;
using core::test::lines_with;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs a coroutine to its end on an io_context of its own. run() returns once nothing is left on
// that context, so the future is ready by then; get() hands over the result or rethrows the
// coroutine's exception, which lets EXPECT_THROW see failures of the reload.
template <class T>
T on_loop(asio::awaitable<T> aw) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
  ctx.run();
  return fut.get();
}

class RunFiles : public testkit::HomeTest {
 protected:
  void SetUp() override {
    // These are process-wide globals, not members of the fixture, so they have to be put back by
    // hand. A config update or a switch left by one test would otherwise show up in the next
    // test's reload.
    cloud::_firebase_db.store(nullptr);
    cloud::clear_run_identity();
    control::_controls.reset();
    control::_runtime.reset();
    dir = home() / "run";
    fs::create_directories(dir);
  }
  void TearDown() override { control::_controls.reset(); }
  void put(const std::string& name, const std::string& text) const { core::write_file_atomic(dir / name, text); }
  // A missing file makes value() throw and broken JSON makes parse() throw, so neither can pass
  // for an empty record in a comparison.
  Record file(const std::string& name) const { return Record::parse(core::read_file(dir / name).value()); }
  // The map is passed by reference into the coroutine; that holds because on_loop finishes the
  // coroutine before this call returns.
  RunConfigValues reload(Record& cfg) { return on_loop(reload_config(dir, cfg)); }
  fs::path dir;
};

// Skipped phases come out as integers with their consequences added: a stored [3] gives {3, 4},
// and [2.0] gives {2}. ChatGPT is switched on for zero agents when nothing is skipped, but left
// off when phases 1 and 2 both are.
TEST_F(RunFiles, TheStagesValuesFromTheStoredConfiguration) {
  struct Case {
    const char* name;
    const char* config;  // null: no file
    std::set<int> skip;
    // Compared as a whole map: without stored agents all three are on, while a stored map with one
    // key stays at one key.
    Record agents;
    bool video, email;
    const char* length;
    // auto_skip is not among the returned values; the reload puts it into the global runtime, and
    // the check reads it there.
    bool skip_verify, auto_skip;
    const char* warn;  // the one WARN line, or null
  } cases[] = {
      {"no file", nullptr, {}, Record{{"chatgpt", true}, {"gemini", true}, {"claude", true}}, true, true, "long",
       true, true, nullptr},
      {"skipping phase 3 skips 4", R"({"skipPhases": [3]})", {3, 4},
       Record{{"chatgpt", true}, {"gemini", true}, {"claude", true}}, true, true, "long", true, true, nullptr},
      {"no brief and no research keeps zero agents", R"({"skipPhases": [1, 2], "agents": {"chatgpt": false}})",
       {1, 2}, Record{{"chatgpt", false}}, true, true, "long", true, true, nullptr},
      {"zero agents turn ChatGPT on",
       R"({"skipPhases": [], "agents": {"chatgpt": false, "gemini": false, "claude": false}})", {},
       Record{{"chatgpt", true}, {"gemini", false}, {"claude", false}}, true, true, "long", true, true,
       "[WARN] Config: brief on with 0 agents (not explicit skip) — auto-enabling ChatGPT"},
      {"an unknown length is long, the switches as stored",
       R"({"podcastLength": "medium", "videoEnabled": false, "emailEnabled": 0, "skipInitVerify": false,
           "autoSkipStuck": false})",
       {}, Record{{"chatgpt", true}, {"gemini", true}, {"claude", true}}, false, false, "long", false, false, nullptr},
      {"a short overview", R"({"podcastLength": "short", "skipPhases": [2.0]})", {2},
       Record{{"chatgpt", true}, {"gemini", true}, {"claude", true}}, true, true, "short", true, true, nullptr},
      {"a torn file keeps the map in hand", R"({"skipPhases": [3)", {},
       Record{{"chatgpt", true}, {"gemini", true}, {"claude", true}}, true, true, "long", true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one folder, so a row without a file needs the previous row's file gone,
    // wherever it stands in the table.
    fs::remove(dir / "config.json");
    if (c.config) put("config.json", c.config);
    // Starts at the opposite of the expected value, so the check below passes only if the reload
    // really wrote the switch.
    control::_runtime.auto_skip_stuck = !c.auto_skip;
    // The map in hand is empty in each row. That is why the torn file, which leaves it as it is,
    // ends with the same values as no file at all.
    Record cfg = Record::object();
    RunConfigValues v;
    std::string out = captured([&] { v = reload(cfg); });
    EXPECT_EQ(v.skip_phases, c.skip);
    EXPECT_EQ(v.agents_cfg, c.agents);
    EXPECT_EQ(v.video_enabled, c.video);
    EXPECT_EQ(v.email_enabled, c.email);
    EXPECT_EQ(v.podcast_length, c.length);
    EXPECT_EQ(v.skip_init_verify_cfg, c.skip_verify);
    EXPECT_EQ(control::_runtime.auto_skip_stuck, c.auto_skip);
    if (c.warn)
      EXPECT_THAT(lines_with(out, "[WARN]"), ElementsAre(c.warn));
    else
      EXPECT_THAT(lines_with(out, "[WARN]"), IsEmpty());
  }
}

// These texts are valid JSON with a wrong type inside: a string for the list, a word for a phase
// number, a list for the agent map. They throw, whereas a file that does not parse at all is
// tolerated by the reload.
TEST_F(RunFiles, KeysOfTheWrongTypeFailTheReload) {
  for (const char* config : {R"({"skipPhases": "3"})", R"({"skipPhases": ["x"]})", R"({"agents": [true]})"}) {
    SCOPED_TRACE(config);
    put("config.json", config);
    Record cfg = Record::object();
    EXPECT_THROW(reload(cfg), std::runtime_error);
  }
}

TEST_F(RunFiles, ControlUpdatesAreWrittenBackAndReadAgain) {
  put("config.json", R"({"videoEnabled": true, "custom": {"kept": 1}})");
  // Held as a pending update; nothing is on disk until the reload picks it up.
  control::_controls.update_config(Record{{"skipPhases", Record::array({3})}});
  Record cfg = Record::object();
  EXPECT_EQ(reload(cfg).skip_phases, (std::set<int>{3, 4}));
  // The file keeps the user's own [3], not the derived {3, 4}, and a key the stages do not know,
  // "custom", survives the rewrite.
  EXPECT_EQ(file("config.json"),
            (Record{{"videoEnabled", true}, {"custom", {{"kept", 1}}}, {"skipPhases", Record::array({3})}}));
  // A later run of the same folder reads them from disk, with nothing pending.
  Record fresh = Record::object();
  // The new empty map rules out values carried over in cfg.
  EXPECT_EQ(reload(fresh).skip_phases, (std::set<int>{3, 4}));
}

TEST_F(RunFiles, TheDeliveryRecordStartsWithItsDefaultsThenMerges) {
  update_delivery(dir, "Deep sea", Record{{"brief_url", "https://app/b"}});
  const Record first = file("delivery.json");
  EXPECT_EQ(first, (Record{{"topic", "Deep sea"}, {"status", "ongoing"}, {"brief_url", "https://app/b"},
                           {"research_links", Record::object()}, {"notebook_url", ""}, {"audio_url", ""},
                           {"youtube_url", ""}, {"doc_url", ""}, {"email_sent", false}}));
  // The topic argument counts only when the record is created: the file exists now, so "another
  // topic" is ignored and "Deep sea" stays.
  update_delivery(dir, "another topic", Record{{"status", "paused"}});
  // Copying the first record and changing one key also proves that the merge left the other keys
  // alone.
  Record second = first;
  second["status"] = "paused";
  EXPECT_EQ(file("delivery.json"), second);
  // Two-space indentation, non-ASCII escaped.
  update_delivery(dir, "", Record{{"topic", "Zürich"}});
  // Looks at the raw text because parsing would hide layout and escapes. It also shows that a
  // topic inside the updates does replace the stored one, unlike the argument.
  EXPECT_NE(core::read_file(dir / "delivery.json")->find("\n  \"topic\": \"Z\\u00fcrich\""), std::string::npos);

  // A torn delivery record is an error, unlike a torn configuration. The update throws before
  // writing, so the text on disk stays as it was instead of being replaced by defaults.
  put("delivery.json", R"({"status": "ongo)");
  EXPECT_THROW(update_delivery(dir, "t", Record{{"status", "completed"}}), std::runtime_error);
  EXPECT_EQ(*core::read_file(dir / "delivery.json"), R"({"status": "ongo)");
}

TEST_F(RunFiles, FeedbackOfOnePhaseIsReadThenCleared) {
  EXPECT_EQ(get_feedback(dir, 1), "");
  // Clearing with no file present must neither fail nor create one.
  clear_feedback(dir, 1);
  EXPECT_FALSE(fs::exists(dir / "feedback.json"));
  put("feedback.json", R"({"1": "shorter please", "2": "more sources"})");
  EXPECT_EQ(get_feedback(dir, 1), "shorter please");
  clear_feedback(dir, 1);
  EXPECT_EQ(get_feedback(dir, 1), "");
  EXPECT_EQ(get_feedback(dir, 2), "more sources");
  // The phase number is looked up as a string key, and clearing removes that key alone.
  EXPECT_EQ(file("feedback.json"), (Record{{"2", "more sources"}}));
  // Unreadable feedback counts as none and does not throw.
  put("feedback.json", "not json");
  EXPECT_EQ(get_feedback(dir, 2), "");
}

// What phase 1 was given and no brief took joins the held context at the next run's start:
// each text once, whatever part of it a kill between two writes left in both files, the
// chat's part only while no brief has been published since the record was written.
TEST_F(RunFiles, TheContextInFlightJoinsTheHeldContextOnce) {
  const std::string kStamp = "2026-01-01T12:00:00.000000";
  const struct {
    const char* name;
    std::string held;            // held_context.txt before
    // In order: the chat's texts, the buffer's texts, and the checkpoint timestamp known when the
    // record was written. A checkpoint with a different timestamp means a brief came later: ""
    // against kStamp drops the chat's part, kStamp against kStamp keeps it.
    InputsInFlight inputs;       // context_in_flight.json
    std::string checkpoint;      // its timestamp, last_completed_phase 1; "" for none
    // Texts are joined by a blank line, and one already held is not added again: "held before"
    // plus "in the chat" on disk gains only "buffered". Holding "tides" does not stop "add tides"
    // from being added.
    std::string after;           // the held context that results
  } rows[] = {
      {"nothing held, nothing published: the chat's text, then the buffer's",
       "", {{"in the chat"}, {"buffered"}, ""}, "", "in the chat\n\nbuffered"},
      {"a brief published since: the chat's text is in it, the buffer's is not",
       "", {{"in the chat", "the typed brief"}, {"buffered"}, ""}, kStamp, "buffered"},
      {"the checkpoint the record knew: no brief since, the chat's text is held",
       "held before", {{"in the chat"}, {}, kStamp}, kStamp, "held before\n\nin the chat"},
      {"a kill after the held file took a text and before the record let it go: once",
       "held before\n\nin the chat", {{"in the chat"}, {"buffered"}, ""}, "",
       "held before\n\nin the chat\n\nbuffered"},
      {"a kill after the fold's held write and before the record went: once",
       "in the chat\n\nbuffered", {{"in the chat"}, {"buffered"}, ""}, "", "in the chat\n\nbuffered"},
      {"a text that only contains a held one is still its own",
       "tides", {{}, {"add tides"}, ""}, "", "tides\n\nadd tides"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The held context outlives a take, so the folder is wiped to keep it out of the next row.
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (!row.held.empty()) write_held_context(dir, row.held);
    write_inputs_in_flight(dir, row.inputs);
    if (!row.checkpoint.empty())
      put("checkpoint.json", Record{{"last_completed_phase", 1}, {"timestamp", row.checkpoint}}.dump());
    // The result is both returned and written to the held file, and the two must agree.
    EXPECT_EQ(take_inputs_in_flight(dir), row.after);
    EXPECT_EQ(read_held_context(dir), row.after);
    EXPECT_FALSE(fs::exists(dir / "context_in_flight.json"));
    EXPECT_EQ(take_inputs_in_flight(dir), row.after) << "a second start takes nothing again";
  }
  // An unreadable record is dropped; the held context stays.
  put("context_in_flight.json", "not json");
  // The expected text is what the last row of the table left in the folder, so a row added at the
  // end changes it.
  EXPECT_EQ(take_inputs_in_flight(dir), "tides\n\nadd tides");
  EXPECT_FALSE(fs::exists(dir / "context_in_flight.json"));
}

}  // namespace
}  // namespace zv::run
