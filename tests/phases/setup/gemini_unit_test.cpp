// The Gemini set-up's pure parts: the thinking word and the retry count.
#include <gtest/gtest.h>

#include "phases/setup/gemini.hpp"
#include "testkit/testkit.hpp"

namespace zv::phases {
namespace {

TEST(GeminiThinkingWord, TrimsAndLowerCasesAPlainLabelElseExtended) {
  struct Case {
    std::optional<Record> labels;
    const char* want;
  } cases[] = {
      {Record{{"thinking", "Extended"}}, "extended"},
      {Record{{"thinking", " Deep Think "}}, "deep think"},
      {Record{{"thinking", "level 2"}}, "level 2"},
      {Record{{"thinking", "deep-think"}}, "extended"},
      {Record{{"thinking", "Max!"}}, "extended"},
      {Record{{"thinking", 2}}, "extended"},
      {Record{{"thinking", ""}}, "extended"},
      {Record{{"thinking", "   "}}, "extended"},
      {Record{{"effort", "max"}}, "extended"},
      {Record::object(), "extended"},
      {std::nullopt, "extended"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_gemini_thinking_word(c.labels), c.want) << (c.labels ? c.labels->dump() : "none");
}

TEST(GeminiExtendedTries, ParsesABaseTenIntegerElseThree) {
  struct Case {
    std::optional<std::string> value;
    long long want;
  } cases[] = {
      {std::nullopt, 3}, {"5", 5}, {" 7 ", 7}, {"+2", 2}, {"-2", -2}, {"0", 0}, {"x", 3},
      {"", 3}, {"2.5", 3}, {"0x10", 3}, {"1e3", 3}, {"40", 40},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv env("VX_GEMINI_EXTENDED_TRIES", c.value);
    EXPECT_EQ(_gemini_extended_tries(), c.want) << c.value.value_or("unset");
  }
}

}  // namespace
}  // namespace zv::phases
