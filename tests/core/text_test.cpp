#include <gtest/gtest.h>

#include "core/markdown_text.hpp"
#include "core/text.hpp"

using namespace zv::core;
using V = std::vector<std::string>;

TEST(Text, StripLikePython) {
  struct Case {
    std::string in, chars, both, left, right;
  } cases[] = {
      {"  a b \n", "", "a b", "a b \n", "  a b"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8", "", "x", "x\xE2\x80\xA8", "\xC2\xA0\xE3\x80\x80x"},
      {"   ", "", "", "", ""},
      {"", "", "", "", ""},
      {"--a-", "-", "a", "a-", "--a"},
      {"é", "", "é", "é", "é"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.in, c.chars), c.both) << c.in;
    EXPECT_EQ(lstrip(c.in, c.chars), c.left) << c.in;
    EXPECT_EQ(rstrip(c.in, c.chars), c.right) << c.in;
  }
}

TEST(Text, SplitlinesLikePython) {
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"a\nb\r\nc\rd", {"a", "b", "c", "d"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"", {}},
      {"\n", {""}},
      {"x\xE2\x80\xA8y\x0C"
       "z",
       {"x", "y", "z"}},
      {"a\r\r\nb", {"a", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitlines(c.in), c.want) << c.in;
  EXPECT_EQ(split_whitespace("  a \t b\xC2\xA0"
                             "c  "),
            (V{"a", "b", "c"}));
}

TEST(Text, CutsCountCodePoints) {
  EXPECT_EQ(char_count("aé研😀"), 4u);
  EXPECT_EQ(cut_chars("aé研😀z", 4), "aé研😀");
  EXPECT_EQ(cut_chars("abc", 10), "abc");
  EXPECT_EQ(cut_chars("研究", 0), "");
  EXPECT_EQ(short_id("0123456789abcdef"), "01234567");
  EXPECT_EQ(short_id("ab"), "ab");
  EXPECT_EQ(short_id("ééééééééé"), "éééééééé");
  EXPECT_EQ(valid_utf8("a\xFF\xC3"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_lower_ascii("MiXé"), "mixé");
}

TEST(Text, StrictUtf8Decoding) {
  struct Case {
    std::string in;
    size_t bad_at;
  } cases[] = {
      {"plain", std::string::npos},
      {"é研😀", std::string::npos},
      {"a\xC0\xAF", 1},         // overlong "/"
      {"ab\xED\xA0\x80", 2},    // surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"x\xE2\x82", 1},         // cut short
      {"ok\x80", 2},            // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(invalid_utf8_at(c.in), c.bad_at) << c.in;
  size_t i = 1;
  EXPECT_EQ(utf8_next("a€", i), char32_t(0x20AC));
  EXPECT_EQ(i, 4u);
}

TEST(MarkdownPlainText, ReadsTheTextTheMarkdownShows) {
  struct Case {
    const char* what;
    std::string md;
    std::string text;
  } cases[] = {
      {"escapes go, the characters stay", "\\# not a heading, a\\_b \\*c\\* \\[d] \\<e> \\~f \\\\ g",
       "# not a heading, a_b *c* [d] <e> ~f \\ g"},
      {"a backslash before a letter or a space stays", "C:\\path \\ x", "C:\\path \\ x"},
      {"a hard break's backslash goes", "one\\\ntwo", "one\ntwo"},
      {"an escaped checklist marker", "- \\[x] read it\n- \\[ ] not yet", "- [x] read it\n- [ ] not yet"},
      {"a linked address once", "- [https://a.test/x\\_y](https://a.test/x_y)", "- https://a.test/x_y"},
      {"a link: its text, then its address", "see [the \\*survey\\*](https://a.test/s~1) now",
       "see the *survey* (https://a.test/s~1) now"},
      {"an address in angle brackets, escapes inside", "[x](<https://a.test/a b\\>>)", "x (https://a.test/a b>)"},
      {"balanced parentheses and a title", "[w](https://a.test/a_(b) \"T\")", "w (https://a.test/a_(b))"},
      {"an autolink", "<https://a.test/~u>", "https://a.test/~u"},
      {"an escaped autolink is text", "\\<https://a.test/>", "<https://a.test/>"},
      {"raw HTML stays", "a <br> b <span>c</span>", "a <br> b <span>c</span>"},
      {"a code span: its content as written", "run `a\\_b` and `` x`y ``", "run a\\_b and x`y"},
      {"a fenced block stays as written", "a\\_b\n```sh\n\\_x [y](z)\n```\nc\\_d",
       "a_b\n```sh\n\\_x [y](z)\n```\nc_d"},
      {"a fence in a list item", "- ```\n  \\_x\n  ```\n\\_y", "- ```\n  \\_x\n  ```\n_y"},
      {"brackets that are no link", "[a] (b) [c]d", "[a] (b) [c]d"},
      {"an empty link text gives the address", "[](https://a.test/)", "https://a.test/"},
      {"lines and blank lines keep their place", "a\n\n\\- b\n", "a\n\n- b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_plain_text(c.md), c.text) << c.what;
}
