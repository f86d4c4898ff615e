/*
 * Pins the exact text that three formatters give for a value: strings and whole values in Python's
 * notation, and JSON with a space after each comma and colon.
 */
#include "core/log_text.hpp"

#include <gtest/gtest.h>

namespace zv::core {
namespace {

TEST(LogText, QuotedFormPicksTheQuoteAndEscapes) {
  // Single quotes are the default. Text with a single quote but no double quote switches to double
  // quotes; text with both goes back to single quotes and escapes only the inner single quote.
  struct Case {
    std::optional<std::string_view> in;
    const char* want;
  } cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"a\\b", "'a\\\\b'"},
      {"l1\nl2\tx\r", "'l1\\nl2\\tx\\r'"},
      {"bell\x07", "'bell\\x07'"},
      // Python's printable rule: separators, format and private-use characters, blanks other
      // than the space, escaped by their size.
      {"del\x7f", "'del\\x7f'"},
      {"nb\u00a0sp", "'nb\\xa0sp'"},
      {"l\u2028p\u2029", "'l\\u2028p\\u2029'"},
      {"zero\u200bwidth", "'zero\\u200bwidth'"},
      {"\U000f0000", "'\\U000f0000'"},
      {"Gemini · Ünïcode ✓", "'Gemini · Ünïcode ✓'"},
      {std::nullopt, "None"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.in), c.want) << c.want;
}

TEST(LogText, PlainFormOfEveryKindOfValue) {
  // A string at the top level prints bare, while one inside an array or object is quoted. 2.0
  // keeps its ".0", so it stays distinct from an integer.
  struct Case {
    Record in;
    const char* want;
  } cases[] = {
      {"as is", "as is"},
      {nullptr, "None"},
      {true, "True"},
      {false, "False"},
      {42, "42"},
      {-3, "-3"},
      {1.5, "1.5"},
      {2.0, "2.0"},
      {Record::array(), "[]"},
      {Record::array({"Upgrade", "it's", 3, nullptr}), "['Upgrade', \"it's\", 3, None]"},
      {Record{{"k", "v"}, {"n", Record::array({true})}}, "{'k': 'v', 'n': [True]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_form(c.in), c.want) << c.want;
}

TEST(LogText, JsonTextKeepsNonAsciiAndSpacesItems) {
  EXPECT_EQ(json_text(Record::array({"a", "ü", 1, 0.5})), "[\"a\", \"ü\", 1, 0.5]");
  EXPECT_EQ(json_text(Record{{"k", Record::array({1, 2})}}), "{\"k\": [1, 2]}");
}

}  // namespace
}  // namespace zv::core
