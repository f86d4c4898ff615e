// The pause checkpoint file: its keys and their order, the merge of extra fields, the
// encoding, a refused write, and reading back what a pause or a crash may have left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "control/pause_checkpoint.hpp"
#include "control/runtime.hpp"
#include "control/tier_escalation.hpp"
#include "core/capture.hpp"
#include "core/fileio.hpp"
#include "core/timestamps.hpp"
#include "testkit/records.hpp"
#include "testkit/testkit.hpp"

namespace zv::control {
namespace {

namespace fs = std::filesystem;
using core::test::captured;
using core::test::log_tails;

using testkit::keys_of;

const std::vector<std::string> kSnapshotKeys = {
    "phase",          "sub_state",         "agent_chat_urls",
    "agent_statuses", "partial_text_lens", "original_inputs",
    "agent_states",   "last_event_id",     "tier_escalation_history"};

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class PauseCheckpoint : public testkit::HomeTest {
 protected:
  void SetUp() override {
    _runtime.reset();
    _runtime.phase = 2;
    _runtime.sub_state = "2_parallel_polling";
    for (const char* a : {"chatgpt", "gemini", "claude"}) {
      _runtime.agent_statuses[a] = "generating";
      _runtime.agent_chat_urls[a] = std::string("https://example.test/") + a;
    }
    _runtime.original_inputs = {{"topic", "t"}};
    get_tier_escalation("submit", "Claude")->record("cua", "no button");
    dir = home() / "run";
    fs::create_directories(dir);
  }
  void TearDown() override { _runtime.reset(); }
  fs::path file() const { return dir / "checkpoint_pause.json"; }
  std::string text() const { return core::read_file(file()).value_or("<none>"); }

  fs::path dir;
};

TEST_F(PauseCheckpoint, WritesTheSnapshotThenTimestampPausedAndTheExtras) {
  struct Case {
    const char* name;
    Record extra;
    std::vector<std::string> keys;
    std::string line;
  } cases[] = {
      {"no extras", nullptr, plus(kSnapshotKeys, {"timestamp", "paused"}),
       "[INFO] [pause] Checkpoint written — phase=2 sub_state=2_parallel_polling "
       "agents=['chatgpt', 'gemini', 'claude']"},
      {"empty extras", Record::object(), plus(kSnapshotKeys, {"timestamp", "paused"}),
       "[INFO] [pause] Checkpoint written — phase=2 sub_state=2_parallel_polling "
       "agents=['chatgpt', 'gemini', 'claude']"},
      {"new keys go last, in the caller's order",
       Record{{"topic", "Caf\xC3\xA9 prices"}, {"brief_url", "https://chatgpt.com/c/1"}},
       plus(kSnapshotKeys, {"timestamp", "paused", "topic", "brief_url"}),
       "[INFO] [pause] Checkpoint written — phase=2 sub_state=2_parallel_polling "
       "agents=['chatgpt', 'gemini', 'claude']"},
      // Present keys keep their place and take the caller's value; the line reads the merged
      // object.
      {"present keys replaced in place",
       Record{{"notebook_url", "n"}, {"phase", 3}, {"paused", "yes"}, {"agent_statuses", {}}},
       plus(kSnapshotKeys, {"timestamp", "paused", "notebook_url"}),
       "[INFO] [pause] Checkpoint written — phase=3 sub_state=2_parallel_polling agents=[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = captured([&] { save_pause_checkpoint(dir, c.extra); });
    EXPECT_EQ(log_tails(out), std::vector<std::string>{c.line});
    const std::string raw = text();
    auto parsed = core::parse_record(raw);
    ASSERT_TRUE(parsed && parsed->is_object()) << raw;
    EXPECT_EQ(keys_of(*parsed), c.keys);
    EXPECT_NE(raw.back(), '\n') << "no newline after the closing brace";
    EXPECT_EQ(raw.rfind("{\n  \"phase\": ", 0), 0u) << "2-space indentation: " << raw;
    const Record& ck = *parsed;
    EXPECT_EQ(ck["tier_escalation_history"].size(), 1u);
    if (c.extra.is_object() && c.extra.contains("paused")) {
      EXPECT_EQ(ck["paused"], "yes");
    } else {
      EXPECT_TRUE(ck["paused"].is_boolean() && ck["paused"].get<bool>());
      EXPECT_NE(raw.find("\"paused\": true"), std::string::npos);
    }
    if (c.extra.is_object() && c.extra.contains("topic")) {
      EXPECT_NE(raw.find("\"topic\": \"Caf\\u00e9 prices\""), std::string::npos) << raw;
      for (unsigned char ch : raw) ASSERT_LT(ch, 0x80) << "only ASCII in the file";
      EXPECT_EQ((*load_pause_checkpoint(dir))["topic"], "Caf\xC3\xA9 prices");
    }
  }
}

TEST_F(PauseCheckpoint, RewritesTheFileInPlace) {
  core::write_file_in_place(file(), "{\"old\": 1}");
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  captured([&] { save_pause_checkpoint(dir); });
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "no temporary file renamed over it";
  EXPECT_EQ((*load_pause_checkpoint(dir))["phase"], 2);
}

TEST_F(PauseCheckpoint, AValueWithNoJsonFormLeavesTheEarlierFile) {
  core::write_file_in_place(file(), "{\"phase\": 1}");
  struct Case {
    const char* name;
    std::function<void()> spoil;
    Record extra;
  } cases[] = {
      {"invalid UTF-8 in the run state", [] { _runtime.sub_state = "bad \xFF byte"; }, nullptr},
      {"invalid UTF-8 in an extra key", [] {}, Record{{"topic\xC3", "t"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    const auto lines = log_tails(captured([&] { save_pause_checkpoint(dir, c.extra); }));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[WARN] [pause] Checkpoint write failed: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("UTF-8"), std::string::npos) << lines[0];
    EXPECT_EQ(text(), "{\"phase\": 1}");
    _runtime.sub_state = "2_parallel_polling";
  }
}

TEST_F(PauseCheckpoint, ExtrasThatAreNoMapReachTheCaller) {
  EXPECT_THROW(save_pause_checkpoint(dir, Record::array({"topic"})), std::invalid_argument);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(PauseCheckpoint, ReadsBackWhatItFindsAndNoneForTheRest) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<Record> want;
  } cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"truncated", "{", std::nullopt},
      {"cut in a value", "{\n  \"phase\": 2,\n  \"sub_st", std::nullopt},
      {"invalid UTF-8", "{\"topic\": \"\xFF\"}", std::nullopt},
      {"empty object", "{}", Record::object()},
      // Not validated here: the resume decides what a value that is no object means.
      {"a list", "[1, 2]", Record::array({1, 2})},
      {"zero", "0", Record(0)},
      {"an object", "{\"phase\": 2, \"topic\": \"Caf\\u00e9\"}",
       Record{{"phase", 2}, {"topic", "Caf\xC3\xA9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    if (c.content) core::write_file_in_place(file(), *c.content);
    std::optional<Record> got;
    EXPECT_EQ(captured([&] { got = load_pause_checkpoint(dir); }), "");
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(PauseCheckpoint, ClearDeletesTheFileAndNothingElse) {
  core::write_file_in_place(dir / "checkpoint.json", "{}");
  captured([&] { save_pause_checkpoint(dir); });
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(captured([&] { clear_pause_checkpoint(dir); }), "");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(load_pause_checkpoint(dir), std::nullopt);
  EXPECT_TRUE(fs::exists(dir / "checkpoint.json")) << "the run checkpoint is another file";
  EXPECT_NO_THROW(clear_pause_checkpoint(dir));  // already gone
}

TEST_F(PauseCheckpoint, NoRunFolderMeansNothingAtAll) {
  const auto out = captured([&] {
    save_pause_checkpoint({}, Record{{"topic", "t"}});
    EXPECT_EQ(load_pause_checkpoint({}), std::nullopt);
    clear_pause_checkpoint({});
  });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(LocalIsoformat, MicrosecondsOnlyWhenThereAreAny) {
  testkit::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2025} / 3 / 1} + hours(14) + minutes(5) + seconds(9);
  EXPECT_EQ(core::local_isoformat(base + microseconds(123456)), "2025-03-01T14:05:09.123456");
  EXPECT_EQ(core::local_isoformat(base + microseconds(42)), "2025-03-01T14:05:09.000042");
  EXPECT_EQ(core::local_isoformat(base), "2025-03-01T14:05:09");
  {
    testkit::ScopedEnv east("TZ", "XYZ-2");  // two hours ahead of UTC
    ::tzset();
    EXPECT_EQ(core::local_isoformat(base), "2025-03-01T16:05:09") << "local time, no offset";
  }
  ::tzset();
}

}  // namespace
}  // namespace zv::control
