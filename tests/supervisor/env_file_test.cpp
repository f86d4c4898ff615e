#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/env_file.hpp"
#include "testkit/testkit.hpp"

using zv::Record;
using zv::supervisor::_load_env_file;
using zv::testkit::ScopedEnv;
using zv::testkit::TempDir;

namespace {

std::filesystem::path write(const TempDir& dir, const std::string& name, const std::string& bytes) {
  auto p = dir.path() / name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Loads the file with the named variables unset first (and restored after the test); returns
// the result and what was logged.
struct Loaded {
  Record result;
  std::string log;
};

class EnvFileTest : public ::testing::Test {
 protected:
  Loaded load(const std::optional<std::filesystem::path>& path) {
    ::testing::internal::CaptureStdout();
    Record r = _load_env_file(path);
    std::fflush(stdout);
    return {r, ::testing::internal::GetCapturedStdout()};
  }
  void clear(const std::vector<std::string>& names) {
    for (const auto& n : names) scoped_.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
  }
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> scoped_;
};

TEST_F(EnvFileTest, ValueRulesAsTheWriterAndUsersWriteThem) {
  struct Case {
    const char* line;
    const char* key;
    const char* value;
  } cases[] = {
      {"  ZVT_BLANKS  =  x y  ", "ZVT_BLANKS", "x y"},
      {"ZVT_EMPTY=", "ZVT_EMPTY", ""},
      {"ZVT_EMPTY_QUOTES=''", "ZVT_EMPTY_QUOTES", ""},
      {"ZVT_ONE_QUOTE=\"", "ZVT_ONE_QUOTE", "\""},
      {"ZVT_MIXED=\"x'", "ZVT_MIXED", "\"x'"},
      {"ZVT_TWO_LAYERS=\"'x'\"", "ZVT_TWO_LAYERS", "'x'"},
      {"ZVT_INNER_BLANKS=\" x \"", "ZVT_INNER_BLANKS", " x "},
      {"ZVT_HASH=a # b", "ZVT_HASH", "a # b"},
      {"ZVT_EQUALS=a=b==c", "ZVT_EQUALS", "a=b==c"},
      // The writer stores it's as 'it'\''s'.
      {"ZVT_WRITTEN_QUOTE='it'\\''s'", "ZVT_WRITTEN_QUOTE", "it's"},
      {"ZVT_ONLY_QUOTE=''\\'''", "ZVT_ONLY_QUOTE", "'"},
      // Only the single-quoted form is the writer's; elsewhere the four characters stay.
      {"ZVT_DOUBLE_QUOTED=\"a'\\''b\"", "ZVT_DOUBLE_QUOTED", "a'\\''b"},
      {"zvt_lower=1", "zvt_lower", "1"},
      {"ZVT_\xd0\x9f\xd0\xa0\xd0\x98=2", "ZVT_\xd0\x9f\xd0\xa0\xd0\x98", "2"},
      {"1ZVT_DIGIT_FIRST=3", "1ZVT_DIGIT_FIRST", "3"},
  };
  std::string text;
  std::vector<std::string> names;
  Record want = Record::object();
  for (const auto& c : cases) {
    text += std::string(c.line) + "\n";
    names.push_back(c.key);
    want[c.key] = c.value;
  }
  clear(names);
  auto got = load(write(dir_, "values.env", text));
  EXPECT_EQ(got.result, want);
  EXPECT_EQ(zv::core::dumps(got.result), zv::core::dumps(want)) << "line order kept";
  EXPECT_EQ(got.log, "") << "a clean load logs nothing";
  for (const auto& c : cases) EXPECT_EQ(env(c.key), std::optional<std::string>(c.value)) << c.line;
}

TEST_F(EnvFileTest, SkippedLinesAndTheirWarnings) {
  clear({"ZVT_FIRST", "ZVT_AFTER", "ZVT_COMMENTED", "ZVT_DUP", "ZVT_CRLF", "ZVT_BOM"});
  std::string text =
      "\xEF\xBB\xBFZVT_BOM=1\r\n"               // 1: byte-order mark is not part of the key
      "# ZVT_COMMENTED=1\r\n"                   // 2: comment, even with "="
      "\r\n"                                    // 3: blank
      "sk-ant-secret-value-without-equals\r\n"  // 4: no "=": logged without its content
      "export ZVT_FIRST=1\r\n"                  // 5: bad key
      "ZVT.DOT=1\r\n"                           // 6: bad key
      "ZVT-HYPHEN=1\r\n"                        // 7: bad key
      "=orphan\r\n"                             // 8: empty key
      "ZVT_DUP=first\r\n"                       // 9
      "ZVT_DUP=second\r\n"                      // 10: second of a key: silent
      "ZVT_CRLF=value\r\n"                      // 11: no CR left in the value
      "ZVT_AFTER=ok\r\n";
  auto p = write(dir_, "skips.env", text);
  auto got = load(p);
  Record want = {
      {"ZVT_BOM", "1"}, {"ZVT_DUP", "first"}, {"ZVT_CRLF", "value"}, {"ZVT_AFTER", "ok"}};
  EXPECT_EQ(got.result, want);
  EXPECT_EQ(env("ZVT_DUP"), "first");
  EXPECT_EQ(env("ZVT_CRLF"), "value");
  EXPECT_FALSE(env("ZVT_FIRST"));
  EXPECT_FALSE(env("ZVT_COMMENTED"));

  const std::string ps = p.string();
  for (const std::string& expect : {
           "] [WARN] [env] " + ps + ":4 skipped (no '=')\n",
           "] [WARN] [env] " + ps + ":5 skipped (bad key): 'export ZVT_FIRST'\n",
           "] [WARN] [env] " + ps + ":6 skipped (bad key): 'ZVT.DOT'\n",
           "] [WARN] [env] " + ps + ":7 skipped (bad key): 'ZVT-HYPHEN'\n",
           "] [WARN] [env] " + ps + ":8 skipped (bad key): ''\n",
       }) {
    EXPECT_NE(got.log.find(expect), std::string::npos) << expect << "\nin:\n" << got.log;
  }
  EXPECT_EQ(got.log.find("secret"), std::string::npos)
      << "a line without '=' never reaches the log";
  EXPECT_EQ(got.log.find(ps + ":10"), std::string::npos) << "a repeated key is not logged";
}

TEST_F(EnvFileTest, BadKeysAreShownAsQuotedLiterals) {
  struct Case {
    const char* key;
    const char* shown;
  } cases[] = {
      {"A'B", "\"A'B\""},
      {"A'B\"C", "'A\\'B\"C'"},
      {"A\\B", "'A\\\\B'"},
      {"A\tB", "'A\\tB'"},
      {"A\x01"
       "B",
       "'A\\x01B'"},
      {"A\xe2\x80\x8b"
       "B",
       "'A\\u200bB'"},                   // zero-width space: unprintable
      {"A\xc3\xa9-B", "'A\xc3\xa9-B'"},  // printable letters stay as they are
  };
  for (const auto& c : cases) {
    auto p = write(dir_, "key.env", std::string(c.key) + "=1\n");
    auto got = load(p);
    EXPECT_EQ(got.result, Record::object());
    std::string expect = p.string() + ":1 skipped (bad key): " + c.shown + "\n";
    EXPECT_NE(got.log.find(expect), std::string::npos) << c.key << " -> " << got.log;
  }
}

TEST_F(EnvFileTest, ValuesAlreadySetWinEvenWhenEmpty) {
  ScopedEnv a("ZVT_SET", "from-parent");
  ScopedEnv b("ZVT_SET_EMPTY", "");
  clear({"ZVT_NEW"});
  auto p = write(dir_, "set.env", "ZVT_SET=file\nZVT_SET_EMPTY=file\nZVT_NEW=file\n");
  auto got = load(p);
  EXPECT_EQ(got.result, (Record{{"ZVT_NEW", "file"}}));
  EXPECT_EQ(env("ZVT_SET"), "from-parent");
  EXPECT_EQ(env("ZVT_SET_EMPTY"), "");
  EXPECT_EQ(got.log, "");
  // Loading again sets nothing more.
  EXPECT_EQ(load(p).result, Record::object());
}

TEST_F(EnvFileTest, UnreadableFilesApplyNothing) {
  clear({"ZVT_BEFORE_BAD_BYTE", "ZVT_AFTER_BAD_BYTE"});
  auto bad = write(dir_, "bad.env", "ZVT_BEFORE_BAD_BYTE=1\nZVT_X=\xff\nZVT_AFTER_BAD_BYTE=1\n");
  auto got = load(bad);
  EXPECT_EQ(got.result, Record::object());
  EXPECT_FALSE(env("ZVT_BEFORE_BAD_BYTE"))
      << "nothing applied, not even the lines before the bad byte";
  EXPECT_NE(got.log.find("] [WARN] [env] failed to read " + bad.string() + ": "), std::string::npos)
      << got.log;

  auto folder = dir_.path() / "a-folder";
  std::filesystem::create_directory(folder);
  got = load(folder);
  EXPECT_EQ(got.result, Record::object());
  EXPECT_NE(got.log.find("[env] failed to read " + folder.string() + ": "), std::string::npos)
      << got.log;

  auto missing = dir_.path() / "missing.env";
  got = load(missing);
  EXPECT_EQ(got.result, Record::object());
  EXPECT_NE(got.log.find("] [WARN] [env] " + missing.string() +
                         " not found \u2014 supervisor starts without persisted env vars\n"),
            std::string::npos)
      << got.log;

  got = load(std::nullopt);
  EXPECT_EQ(got.result, Record::object());
  EXPECT_EQ(got.log, "") << "no path: silently nothing";
}

}  // namespace
