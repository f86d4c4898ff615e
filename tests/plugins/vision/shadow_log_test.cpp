// The vision shadow log (its line format, the record envelope, appends that fail quietly) and
// the fixture harvest (its switch, its file names, ids kept inside the fixture folder).
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>

#include "page_call.hpp"
#include "plugins/vision/shadow_log.hpp"

namespace zv::vision {
namespace {

namespace fs = std::filesystem;
using test::PageCall;
using testkit::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Binary mode compares the bytes as they lie on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ShadowLog, WhereItGoes) {
  testkit::TempDir cwd;
  auto old = fs::current_path();
  // The default log path is relative, so the process works inside a temporary folder until the old
  // one is restored at the end; otherwise the record would land wherever the tests were started.
  fs::current_path(cwd.path());
  {
    ScopedEnv unset("VX_VISION_SHADOW_LOG", std::nullopt);
    EXPECT_EQ(_shadow_log_path(), "logs/vision_shadow.jsonl");
    _append_shadow_record({{"a", 1}});
    EXPECT_TRUE(fs::exists(cwd.path() / "logs" / "vision_shadow.jsonl"));
    // An empty value counts as unset and gives the default path again.
    ScopedEnv empty("VX_VISION_SHADOW_LOG", "");
    EXPECT_EQ(_shadow_log_path(), "logs/vision_shadow.jsonl");
    ScopedEnv bare("VX_VISION_SHADOW_LOG", "bare.jsonl");
    _append_shadow_record({{"b", 2}});
    EXPECT_EQ(read_all(cwd.path() / "bare.jsonl"), "{\"b\": 2}\n");
  }
  fs::current_path(old);
}

TEST(ShadowLog, TheLineFormat) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / "deep" / "er" / "shadow.jsonl";
  ScopedEnv env("VX_VISION_SHADOW_LOG", file.string());
  Record rec = _shadow_envelope("run-1", "p2-share", {{"phase", 2}, {"platform", "gemini"}});
  // The emoji lies above U+FFFF, so its escape is a surrogate pair: 0x1F600 less 0x10000 is
  // 0xF600, whose upper ten bits 0x3D give d83d and lower ten bits 0x200 give de00.
  rec["text"] = "caf\u00e9 \u2014 \U0001F600";
  rec["zero"] = 0.0;
  // Standard JSON has neither value; the line carries them as the bare words NaN and -Infinity,
  // which a strict parser refuses.
  rec["nan"] = std::nan("");
  rec["inf"] = -INFINITY;
  rec["list"] = {1, true, nullptr};
  _append_shadow_record(rec);
  _append_shadow_record(_shadow_envelope(std::nullopt, "7c", Record::object()));
  std::string text = read_all(file);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  std::string first = text.substr(0, text.find('\n'));
  // As a signed char, a byte above 0x7F would be negative and pass the comparison, hence unsigned.
  for (unsigned char c : text) EXPECT_LT(c, 0x80) << "every line is pure ASCII";
  // MatchesRegex has to match the whole line, so this also fixes the order of the keys. The
  // "platform" given to the envelope comes out as "agent".
  EXPECT_THAT(first, MatchesRegex(R"(\{"ts": "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z", )"
                                  R"("run_id": "run-1", "hotspot_id": "p2-share", "phase": 2, "agent": "gemini", )"
                                  R"("text": "caf\\u00e9 \\u2014 \\ud83d\\ude00", "zero": 0\.0, "nan": NaN, )"
                                  R"("inf": -Infinity, "list": \[1, true, null\]\})"));
  // The raw string ends in a real line break, so the last record must be closed by a newline with
  // nothing after it.
  EXPECT_THAT(text.substr(text.find('\n') + 1),
              MatchesRegex(R"(\{"ts": "[^"]+", "run_id": null, "hotspot_id": "7c", "phase": null, "agent": null\}
)"));
}

TEST(ShadowLog, TheActionRecord) {
  ActionResult r;
  r.action = "key";
  r.reason = "submit";
  r.confidence = 1.0;
  r.next_expected_state = "sent";
  r.key = "Enter";
  r.model_used = "claude-x";
  r.latency_ms = 12.0;
  r.input_tokens = 3;
  // The pressed key is left out of the record, model_used is written as "model", and ratios that
  // were not set stay as null.
  Record v = _observe_action_record(r);
  EXPECT_EQ(core::dumps(v),
            R"({"action": "key", "reason": "submit", "confidence": 1.0, "next_expected_state": "sent", )"
            R"("x_ratio": null, "y_ratio": null, "model": "claude-x", "latency_ms": 12.0, "input_tokens": 3, )"
            R"("output_tokens": 0, "low_confidence": false})");
}

TEST(ShadowLog, AnUnwritableLocationCostsOneDebugLine) {
  testkit::TempDir dir;
  // A regular file in the place of the parent folder makes the append fail even for root, whom
  // permission bits would not stop.
  const fs::path blocker = dir.path() / "file";
  std::ofstream(blocker) << "x";
  test::LogLines log;
  ScopedEnv env("VX_VISION_SHADOW_LOG", (blocker / "shadow.jsonl").string());
  EXPECT_NO_THROW(_append_shadow_record({{"a", 1}}));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("DEBUG shadow log append failed: "));
  EXPECT_EQ(read_all(blocker), "x");
}

class Harvest : public ::testing::Test {
 protected:
  void SetUp() override {
    old = fs::current_path();
    fs::current_path(cwd.path());
  }
  void TearDown() override { fs::current_path(old); }
  // Turns the callback into a return value by pumping until it has fired. The callback has to fire
  // when the switch is off or the write fails as well; both then give nullopt.
  std::optional<std::string> harvest(const std::string& hotspot, std::optional<std::string> run_id) {
    auto call = std::make_shared<PageCall>();
    bool fired = false;
    std::optional<std::string> got;
    _harvest_fixture(call, "\x89PNG-bytes", hotspot, run_id, [&](std::optional<std::string> p) {
      fired = true;
      got = std::move(p);
    });
    EXPECT_TRUE(test::pump_until([&] { return fired; }));
    return got;
  }
  testkit::TempDir cwd;
  fs::path old;
  test::LogLines log;
};

// The value is trimmed but its case counts: " yes " turns the harvest on and "TRUE" does not.
// Neither outcome may log a line.
TEST_F(Harvest, TheSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, false}, {"", false}, {" yes ", true}, {"1", true}, {"true", true},
               {"TRUE", false},      {"on", false}, {"2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env("VX_VISION_FIXTURE_AUTO", c.value);
    EXPECT_EQ(harvest("7c", std::nullopt).has_value(), c.on);
  }
  EXPECT_TRUE(log.lines().empty());
}

// A missing or empty run id becomes "run". Leading dots and separators are dropped and an inner
// separator becomes an underscore, so "a/b" gives a_b; when nothing is left, the hotspot falls
// back to "unknown" and the run id to "run".
TEST_F(Harvest, FileNamesAndIdsKeptInsideTheFolder) {
  ScopedEnv env("VX_VISION_FIXTURE_AUTO", "1");
  auto p = harvest("7c", std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_THAT(*p, MatchesRegex(R"(tests/fixtures/vision/auto/7c/run_[0-9]+\.png)"));
  EXPECT_EQ(read_all(cwd.path() / *p), "\x89PNG-bytes");
  EXPECT_THAT(*harvest("p2-share", "run_7-a"), MatchesRegex(R"(tests/fixtures/vision/auto/p2-share/run_7-a_[0-9]+\.png)"));
  EXPECT_THAT(*harvest("p2-share", ""), MatchesRegex(R"(tests/fixtures/vision/auto/p2-share/run_[0-9]+\.png)"));
  // Ids that would leave the folder are one path component each.
  EXPECT_THAT(*harvest("../../etc", "../x"), MatchesRegex(R"(tests/fixtures/vision/auto/etc/x_[0-9]+\.png)"));
  EXPECT_THAT(*harvest("/", "a/b"), MatchesRegex(R"(tests/fixtures/vision/auto/unknown/a_b_[0-9]+\.png)"));
  EXPECT_THAT(*harvest("7c", ".."), MatchesRegex(R"(tests/fixtures/vision/auto/7c/run_[0-9]+\.png)"));
  for (auto& e : fs::recursive_directory_iterator(cwd.path()))
    if (e.is_regular_file()) {
      // rfind from position 0 can match at the start alone, which makes it a prefix test.
      EXPECT_EQ(e.path().string().rfind((cwd.path() / "tests/fixtures/vision/auto").string(), 0), 0u) << e.path();
    }
}

TEST_F(Harvest, AFolderThatCannotBeMadeCostsOneDebugLine) {
  ScopedEnv env("VX_VISION_FIXTURE_AUTO", "yes");
  // A plain file named "tests" blocks the first folder of the relative harvest path.
  std::ofstream("tests") << "a file in the way";
  EXPECT_FALSE(harvest("7c", "r"));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("DEBUG fixture harvest failed: "));
}

}  // namespace
}  // namespace zv::vision
