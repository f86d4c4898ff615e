#include <gtest/gtest.h>

#include "core/regex.hpp"

using zv::core::Regex;

TEST(Regex, UnicodeWordAndCaseAcrossScripts) {
  Regex word(R"(^\w+$)");
  for (const char* s : {"hello", "Straße", "данные", "研究", "ελληνικά", "مرحبا", "x_1"})
    EXPECT_TRUE(word.search(s)) << s;
  EXPECT_FALSE(word.search("a-b"));
  Regex icase("STRASSE|ΣΟΦΙΑ", {.icase = true});
  EXPECT_TRUE(icase.search("σοφια"));
}

TEST(Regex, SearchMatchGroupsAndFullMatch) {
  Regex re(R"((?<key>[a-z]+)=(\d+)?)");
  auto m = re.search("  id=42 rest");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "id=42");
  EXPECT_EQ(m->group("key").value(), "id");
  EXPECT_EQ(m->str(2), "42");
  EXPECT_EQ(m->position(), 2u);
  auto unset = re.search("k=");
  ASSERT_TRUE(unset);
  EXPECT_FALSE(unset->group(2));
  EXPECT_FALSE(re.match("  id=42"));
  EXPECT_TRUE(Regex(R"(\d+)").full_match("123"));
  EXPECT_FALSE(Regex(R"(\d+)").full_match("123a"));
  EXPECT_THROW(Regex("(unclosed"), zv::core::RegexError);
}

TEST(Regex, ReplaceSplitAndFindAll) {
  struct Case {
    const char* pattern;
    const char* subject;
    const char* repl;
    size_t count;
    const char* want;
  } cases[] = {
      {R"((\w+)@(\w+))", "a@b c@d", "$2@$1", 0, "b@a d@c"},
      {R"(\s+)", "a  b\t\nc", " ", 0, "a b c"},
      {R"(x)", "xxx", "y", 2, "yyx"},
      {R"((?<n>\d))", "a1", "[${n}]$$", 0, "a[1]$"},
      {R"(é)", "café é", "e", 0, "cafe e"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Regex(c.pattern).replace(c.subject, c.repl, c.count), c.want) << c.pattern;
  EXPECT_EQ(Regex(R"(,\s*)").split("a, b,c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Regex(R"(\d)").find_all("a1b22").size(), 3u);
  // Empty matches step over whole characters, not bytes.
  EXPECT_EQ(Regex("").find_all("é").size(), 2u);
}

TEST(Regex, LongAndInvalidSubjects) {
  std::string big(1 << 20, 'a');
  big += "needle";
  EXPECT_EQ(Regex("needle").search(big)->position(), size_t(1 << 20));
  // Nested repeats on long text must not exhaust a stack.
  EXPECT_TRUE(Regex(R"((a|b)*needle)").search(big));
  EXPECT_TRUE(
      Regex("b").search(std::string("a\xFF"
                                    "b")));
}
