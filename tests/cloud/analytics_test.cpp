// Phase duration analytics: the averaging rule, the expected-minutes table, the file the
// records go to, and what a broken file does to both operations.
#include "cloud/analytics.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "cloud/events.hpp"
#include "core/capture.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "testkit/records.hpp"
#include "testkit/testkit.hpp"

namespace zv::cloud {
namespace {

using core::test::captured;
using core::test::log_tails;
using Lines = std::vector<std::string>;

// The averages are state shared across the process, so they are emptied before and after each
// test; otherwise one test's numbers would decide another's expected minutes. The paths are set up
// first because the helpers below go through core::ANALYTICS_PATH.
class Analytics : public testkit::HomeTest {
 protected:
  void SetUp() override {
    core::_init_paths();
    detail::set_phase_averages({});
  }
  void TearDown() override { detail::set_phase_averages({}); }
  static void write(const std::string& text) {
    std::filesystem::create_directories(core::ANALYTICS_PATH.parent_path());
    core::write_file_atomic(core::ANALYTICS_PATH, text);
  }
  static std::string text() { return core::read_file(core::ANALYTICS_PATH).value_or("<none>"); }
  static Record runs_of(const Record& durations) {
    Record runs = Record::array();
    for (const auto& d : durations) runs.push_back(d);
    return Record{{"runs", runs}};
  }
};

TEST_F(Analytics, ExpectedMinutesFromAveragesOrTheTable) {
  // Averages are in seconds and answers in minutes. 150 s is 2.5 and gives 2, 210 s is 3.5 and
  // gives 4, and 20 s rounds to 0 but is raised to 1. An average counts for its own phase alone:
  // with 1620 s for phase 1, phase 2 still gets the table's 55.
  struct Case {
    std::map<int, double> averages;
    int phase;
    std::string text;
  } cases[] = {
      {{}, 2, "55"},         {{}, 0, "0.2"},       {{}, 1, "27"},  {{}, 5, "4"},
      {{}, 9, "10"},         {{{0, 12}}, 0, "1"},  // the floor, not 0.2
      {{{2, 150}}, 2, "2"},  {{{2, 210}}, 2, "4"},  // halves to even
      {{{2, 20}}, 2, "1"},   {{{1, 1500}}, 1, "25"}, {{{1, 1620}}, 2, "55"},
  };
  for (const auto& c : cases) {
    detail::set_phase_averages(c.averages);
    auto m = get_expected_minutes(c.phase);
    // The text and the JSON form must agree, so a whole number appears as 55 and not 55.0, while
    // 0.2 keeps its fraction.
    EXPECT_EQ(m.text(), c.text) << "phase " << c.phase;
    EXPECT_EQ(core::dumps(m.json()), c.text) << "phase " << c.phase;
  }
  detail::set_phase_averages({{1, 1620}});
  EXPECT_DOUBLE_EQ(get_expected_minutes(0).value, 0.2);  // no average of its own
  EXPECT_FALSE(get_expected_minutes(0).whole);
}

TEST_F(Analytics, AveragingTakesIntegerPhasesWithPositiveDurations) {
  // Phase 1 averages (1500 + 1700) / 2 = 1600. Phase 2 gets no entry at all rather than a zero,
  // since its durations are 0 and -5 and the string "2" is not converted. The phase 3 record
  // without a duration does not enter the divisor, so 61.5 stands alone.
  auto runs = Record::parse(R"([
    {"phase": 1, "agent": "", "durationSec": 1500, "timestamp": 1},
    {"phase": 1, "agent": "", "durationSec": 1700, "timestamp": 2},
    {"phase": 2, "agent": "", "durationSec": 0, "timestamp": 3},
    {"phase": 2, "agent": "", "durationSec": -5, "timestamp": 4},
    {"phase": "2", "agent": "", "durationSec": 900, "timestamp": 5},
    {"agent": "", "durationSec": 900, "timestamp": 6},
    {"phase": 3, "agent": "x", "timestamp": 7},
    {"phase": 3, "agent": "x", "durationSec": 61.5, "timestamp": 8}
  ])");
  EXPECT_EQ(detail::averages_of(runs), (PhaseAverages{{1, 1600.0}, {3, 61.5}}));
}

TEST_F(Analytics, LoadFillsTheAveragesAndLogsThemInMinutes) {
  // No file: empty, silent.
  std::string out = captured([] { load_analytics(); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(_phase_averages()->empty());

  // 1620 s is logged as 27m and 3300 s as 55m; the averages themselves stay in seconds.
  write(R"({"runs": [{"phase": 1, "agent": "", "durationSec": 1620, "timestamp": 1},
                     {"phase": 2, "agent": "", "durationSec": 3300, "timestamp": 2}]})");
  out = captured([] { load_analytics(); });
  EXPECT_EQ(log_tails(out), Lines{"[INFO] Analytics loaded: P1=27m, P2=55m"});
  EXPECT_EQ(*_phase_averages(), (PhaseAverages{{1, 1620.0}, {2, 3300.0}}));
}

TEST_F(Analytics, RecordingAppendsOneRecordAndRefreshesTheAverages) {
  // The stamp is in whole seconds, so both bounds are cut to seconds too. Compared at full
  // precision, a record made within the same second could seem older than the call.
  const auto before = std::chrono::system_clock::now();
  record_phase_duration(1, 1499.6);
  const auto after = std::chrono::system_clock::now();
  auto data = Record::parse(text());
  ASSERT_EQ(data["runs"].size(), 1u);
  const Record& r = data["runs"][0];
  EXPECT_EQ(testkit::keys_of(r), (Lines{"phase", "agent", "durationSec", "timestamp"}));
  EXPECT_EQ(r["phase"], 1);
  EXPECT_EQ(r["agent"], "");
  EXPECT_EQ(r["durationSec"], 1500);
  const auto ts = r["timestamp"].get<long long>();
  EXPECT_GE(ts, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(ts, std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
  // The average is refreshed by the recording itself, with no load in between: 1500 / 60 = 25.
  EXPECT_EQ(get_expected_minutes(1).text(), "25");

  // Another worker's record and keys of others survive; halves go to even; the file stays
  // indented with ASCII escapes.
  data["runs"].push_back(Record{{"phase", 2}, {"agent", "w2"}, {"durationSec", 600}, {"timestamp", 5}});
  data["note"] = "kept ü";
  // The file is changed behind the module's back. The next recording has to read it again, or the
  // added run and the note would be lost.
  write(core::dumps_indented(data, 2));
  record_phase_duration(2, 2.5, "Gemini");
  data = Record::parse(text());
  ASSERT_EQ(data["runs"].size(), 3u);
  EXPECT_EQ(data["runs"][2]["durationSec"], 2);
  EXPECT_EQ(data["runs"][2]["agent"], "Gemini");
  EXPECT_EQ(data["note"], "kept ü");
  EXPECT_EQ(text(), core::dumps_indented(data, 2));
  EXPECT_NE(text().find("\\u00fc"), std::string::npos);
  // The average uses the stored, rounded duration: (600 + 2) / 2 = 301, where the raw 2.5 would
  // give 301.25.
  EXPECT_EQ(*_phase_averages(), (PhaseAverages{{1, 1500.0}, {2, 301.0}}));
}

TEST_F(Analytics, ABrokenFileFreezesAnalytics) {
  struct Case {
    const char* what;
    const char* content;
  } cases[] = {
      {"not JSON", "{\"runs\": [ {"},
      {"a list at the top", "[1, 2]"},
      {"an entry that is not an object", "{\"runs\": [3]}"},
  };
  for (const auto& c : cases) {
    write(c.content);
    // Set anew for each case, because the load at the end of the previous pass leaves the averages
    // empty. The 60.0 shows that a failed recording keeps the old averages.
    detail::set_phase_averages({{1, 60.0}});
    std::string out = captured([] { record_phase_duration(1, 120); });
    auto lines = log_tails(out);
    ASSERT_EQ(lines.size(), 1u) << c.what;
    // A search anchored at position 0 is a prefix test; the error text after it is left open.
    EXPECT_EQ(lines[0].rfind("[WARN] Failed to record analytics: ", 0), 0u) << c.what;
    // The third case is valid JSON with a list of runs, and the test leaves open what its file
    // holds afterwards.
    if (std::string(c.what) != "an entry that is not an object") {
      EXPECT_EQ(text(), c.content) << c.what;  // no record, file as it was
    }
    EXPECT_EQ(*_phase_averages(), (PhaseAverages{{1, 60.0}})) << c.what;

    // A failed load differs from a failed recording: it clears the averages, so estimates fall
    // back to the table.
    out = captured([] { load_analytics(); });
    lines = log_tails(out);
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].rfind("[WARN] Failed to load analytics: ", 0), 0u) << c.what;
    EXPECT_TRUE(_phase_averages()->empty()) << c.what;
  }
}

TEST_F(Analytics, TheEmitterRecordsCompletedPhasesThroughItsHook) {
  // The hooks are emptied first, so the check below proves that _init_analytics filled this one.
  // They are emptied again at the end, so that later tests do not record through it.
  set_emitter_hooks({});
  _init_analytics();
  ASSERT_TRUE(emitter_hooks().record_phase_duration);
  emitter_hooks().record_phase_duration(Record(3), 90.0, "");
  EXPECT_EQ(Record::parse(text())["runs"][0]["phase"], 3);
  EXPECT_EQ(get_expected_minutes(3).text(), "2");  // 1.5 minutes, halves to even
  set_emitter_hooks({});
}

TEST_F(Analytics, AudioRangesByLength) {
  // An unknown length gives a null pointer, so a caller must check before reading the range. This
  // fatal check guards the dereferences of "long" below it.
  ASSERT_NE(audio_typical_range("long"), nullptr);
  EXPECT_EQ(audio_typical_range("long")->low, 30);
  EXPECT_EQ(audio_typical_range("short")->high, 10);
  EXPECT_EQ(audio_typical_range("default")->low, 10);
  EXPECT_EQ(audio_typical_range("huge"), nullptr);
}

}  // namespace
}  // namespace zv::cloud
