// The screens on extracted text, as tables of cases at their boundaries.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "browser/text_guards.hpp"
#include "core/text.hpp"

using zv::browser::_is_sources_not_document;
using zv::browser::_looks_like_nav_sidebar;
using zv::browser::_strip_gemini_panel_noise;

namespace {

// Counts pieces, not bytes or characters: `repeat("é", 40)` yields 40 code points in 80 bytes, and
// n = 0 yields an empty string.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Lengths in these tables are code points. The sidebar row of 7999 characters is padded with
// two-byte letters and so holds well over 8000 bytes; a screen that counted bytes would fail it.
size_t chars(const std::string& s) { return zv::core::char_count(s); }

// `text` grown to exactly `n` code points with lines of short prose (two-byte letters, so a
// byte count would land elsewhere).
std::string pad_to(std::string text, size_t n) {
  while (chars(text) + 41 <= n) text += "\n" + repeat("é", 40);
  // Fewer than 41 characters are missing here, so one shorter line closes the gap, its line feed
  // included. A 184-character text grown to 199 gets a line feed and 14 letters. The check also
  // keeps the unsigned subtraction from wrapping: a text already at or past `n` comes back
  // unchanged, so callers must start from something no longer than `n`.
  if (chars(text) < n) text += "\n" + repeat("é", n - chars(text) - 1);
  return text;
}

// Ends with a line feed so that a case can append its next line directly. At 60 characters it lies
// wholly within the first 500, which is why the row that wants its markers out of reach puts 600
// characters in front.
const char* const kSidebar = "New chat\nSearch\nChats\nProjects\nRecents\nTrip ideas\nTax notes\n";

// The marker rows fit a threshold of three different hits: chat in three letter cases plus
// projects makes two and is no sidebar, while chat, chats and projects make three. In the U+001F
// row the literal is split after `\x1f` because a hex escape takes every hex digit that follows,
// and the c of chat is one.
TEST(NavSidebar, Cases) {
  // The two lengths straddle the limit for a long line. Three lines of 101 clear a text, while any
  // number of 100 must not; the row with two spaces on either side of `line100` is 104 characters
  // raw, so it holds only if the line is measured without its surrounding blanks.
  const std::string line101 = repeat("x", 101), line100 = repeat("x", 100);
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool sidebar;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"empty", "", false},
      {"the sidebar", kSidebar, true},
      {"two long lines", kSidebar + line101 + "\n" + line101, true},
      {"three long lines", kSidebar + line101 + "\n" + line101 + "\n" + line101, false},
      {"lines of exactly 100 never count",
       kSidebar + repeat(line100 + "\n", 5) + "  " + line100 + "  ", true},
      {"7999 characters", pad_to(kSidebar, 7999), true},
      {"8000 characters", pad_to(kSidebar, 8000), false},
      {"markers past the 500th character", pad_to("Past chats", 600) + "\n" + kSidebar, false},
      {"one marker in three cases counts once", "chat\nChat\nCHAT\nprojects\nsomething", false},
      {"chat and chats are two hits", "chat\nchats\nprojects\n", true},
      {"inside longer words is no hit", "research\nchatbot\nprojects\nrecents\n", false},
      {"one space and two spaces are two hits", "new chat\nnew  chat\nstarred\n", true},
      {"U+001F separates new and chat",
       "new\x1f"
       "chat\nchat\nsearch\n",
       true},
  };
  // The argument stays an empty optional for the absent row, so missing text and empty text are
  // tested as separate inputs. The view points into the table's own string, which outlives the
  // call.
  for (auto& c : cases) {
    std::optional<std::string_view> arg;
    if (c.text) arg = *c.text;
    EXPECT_EQ(_looks_like_nav_sidebar(arg), c.sidebar) << c.name;
  }
}

// Numbered source-link lines.
std::string url_lines(size_t n, std::string_view form = "{n}. https://site{n}.example/page") {
  std::string out;
  for (size_t i = 1; i <= n; ++i) {
    // Each line starts from a new copy of the form, since the replacement below uses up the
    // placeholders.
    std::string line(form);
    for (auto at = line.find("{n}"); at != std::string::npos; at = line.find("{n}"))
      line.replace(at, 3, std::to_string(i));
    out += line + "\n";
  }
  return out;
}

// A line takes 30 characters up to number 9 and 31 from 10 to 99, so ten lines make 301 and twenty
// make 611. The padded rows must ask for more than that.
std::string checkbox_lines(size_t n) {
  std::string out;
  for (size_t i = 1; i <= n; ++i) out += "- [x] Checked source number " + std::to_string(i) + "\n";
  return out;
}

// Checklist lines as the converter writes a page's "[x] …" item.
std::string escaped_checkbox_lines(size_t n) {
  // The doubled backslash is a single one in the text, so these lines read `- \[x] Checked ...`
  // and are one character longer than the plain ones.
  std::string out;
  for (size_t i = 1; i <= n; ++i) out += "- \\[x] Checked source number " + std::to_string(i) + "\n";
  return out;
}

// `n` short prose lines (no headings, no list marks).
std::string prose_lines(size_t n) {
  // Used to dilute other lines: behind four reading lines, 80 of these push the reading share
  // below 5 %, so that row can be rejected only by the count and not by a ratio.
  std::string out;
  for (size_t i = 1; i <= n; ++i) out += "Plain line of notes number " + std::to_string(i) + "\n";
  return out;
}

// `head` followed by prose lines, so that the text has exactly `lines` non-blank lines and
// `length` code points.
std::string fill_lines(const std::string& head, size_t lines, size_t length) {
  // Line feeds stand in for non-blank lines, which is right only if `head` has no blank lines and
  // ends each of its lines with a line feed, as the checkbox and URL builders do.
  size_t have = 0;
  for (char c : head) have += c == '\n';
  std::string out = head;
  // Must come out above zero, because the next statement divides by it and both values are
  // unsigned: `lines` has to exceed the lines already in `head`.
  size_t left = lines - have;
  // The missing characters are shared out evenly, less one per line for its line feed. For ten
  // checkbox lines, 50 lines and 3000 characters: 2699 / 40 = 67, so the width is 66.
  size_t width = (length - chars(head)) / left - 1;
  for (size_t i = 1; i < left; ++i) out += repeat("p", width) + "\n";
  // The last line takes whatever the division left over and has no line feed. In the same example
  // 39 lines of 67 bring the text to 2914, and 86 more letters make it exactly 3000.
  return out + repeat("p", length - chars(out));
}

// A real-looking long report: several headings and long paragraphs.
std::string long_report() {
  // Four sections of 464 characters come to 1856; short lines fill the rest up to 4500. The four
  // headings matter as much as the length, since rows that add role lines or checkboxes to this
  // report test whether its structure still counts.
  std::string para = repeat("The findings show a steady rise in the measured values. ", 8);
  std::string out;
  for (int i = 1; i <= 4; ++i) out += "## Section " + std::to_string(i) + "\n\n" + para + "\n\n";
  return pad_to(out, 4500);
}

// Neighbouring rows differ in one quantity, so a failing pair points to the limit that moved.
// Eight URL lines are rejected from 800 to 3000 characters inclusive; beyond that, addresses must
// be more than half of the lines, as 40 of 80 still pass. Headings spare a text its checkboxes and
// addresses but not its chat role lines: the long report under two of those is rejected despite
// its four headings.
TEST(SourcesNotDocument, Cases) {
  // Two headings are the least that clears a source list. The same twenty checkboxes at 900
  // characters pass under this prefix and are rejected under a single heading.
  const std::string two_headings = "# Sources\n\n## Checked\n\n";
  struct Case {
    const char* name;
    std::string text;
    bool rejected;
  } cases[] = {
      {"199 characters, whatever they hold",
       pad_to("You said: hi\nChatGPT said: hello\n" + checkbox_lines(5), 199), false},
      {"two chat role lines", pad_to("You said: hi\nChatGPT said: hello\n", 200), true},
      {"two chat role lines over a long report",
       "You said: write it\nClaude responded: here it is\n" + long_report(), true},
      {"one chat role line over a long report", "You said: write it\n" + long_report(), false},
      {"a role label inside a line is not chrome",
       pad_to("and then you said hello\nthe claude said so\n", 300), false},
      {"role lines after U+2028 and CR LF",
       pad_to("intro\u2028You said: hi\r\nGemini responded: ok\r\n", 300), true},
      {"role line indented with U+001F", pad_to("\x1fYou said: hi\nChatGPT said: hello\n", 300),
       true},
      {"two headings and twenty checkboxes", pad_to(two_headings + checkbox_lines(20), 900), false},
      {"two headings and twenty checkboxes, long", pad_to(two_headings + checkbox_lines(20), 6000),
       false},
      {"two headings and ten URL lines", pad_to(two_headings + url_lines(10), 1200), false},
      {"one heading and twenty checkboxes", pad_to("# Sources\n\n" + checkbox_lines(20), 900),
       true},
      {"four # is no heading", pad_to("#### A\n#### B\n" + checkbox_lines(10), 900), true},
      {"a lone ## line before text counts as a heading",
       pad_to("##\nSources\n##\nChecked\n" + checkbox_lines(10), 900), false},
      {"10 checkboxes in 50 lines (0.2)", fill_lines(checkbox_lines(10), 50, 3000), true},
      {"7 checkboxes in 50 lines (0.14)", fill_lines(checkbox_lines(7), 50, 3000), false},
      {"checkboxes as 40 % of the lines at 4999 characters", fill_lines(checkbox_lines(20), 50, 4999), true},
      {"checkboxes as 40 % of the lines at 5000 characters", fill_lines(checkbox_lines(20), 50, 5000), false},
      // At any length: checkbox or progress lines as most of the lines.
      {"a 120-item checklist", url_lines(120, "- [ ] Read and summarise the cited page of source number {n}"), true},
      {"120 progress lines", url_lines(120, "Reading source {n} of the collected list and its cited pages"), true},
      {"checkboxes as a quarter of a long text", fill_lines(checkbox_lines(12), 48, 9000), false},
      {"a long report with a short checklist",
       long_report() + "\n\n## Method\n\n" + checkbox_lines(6) + "\n" + repeat("Closing notes on the method. ", 60), false},
      {"four reading lines whatever the ratio",
       pad_to("Reading source 1\nChecking 2 pages\nanalyzing 3\nSearching source 4\n" +
                  prose_lines(80),
              4000),
       true},
      {"three reading lines", pad_to("Reading source 1\nChecking 2\nanalyzing 3\n", 1000), false},
      {"8 URL lines at 800", pad_to(url_lines(8), 800), true},
      {"8 URL lines at 3000", pad_to(url_lines(8), 3000), true},
      {"8 URL lines at 799", pad_to(url_lines(8), 799), false},
      {"8 URL lines at 3001", pad_to(url_lines(8), 3001), false},
      {"7 URL lines", pad_to(url_lines(7), 1000), false},
      {"bare hosts with a path", pad_to(url_lines(8, "{n}) site{n}.example.org/a"), 1000), true},
      // The report converter escapes a number or bullet at a paragraph's start.
      {"escaped numbers", pad_to(url_lines(8, "{n}\\. https://site{n}.example/page"), 1000), true},
      {"escaped bullets", pad_to(url_lines(8, "\\- https://site{n}.example/page"), 1000), true},
      {"bare hosts without a path", pad_to(url_lines(8, "{n}. site{n}.example.org"), 1000), false},
      {"a copied list of bare addresses, unnumbered",
       pad_to(url_lines(8, "https://site{n}.example/page/{n}"), 1000), true},
      {"bulleted addresses", pad_to(url_lines(8, "\u2022 site{n}.example.org/a"), 1000), true},
      {"addresses in angle brackets", pad_to(url_lines(8, "- <https://site{n}.example/>"), 1000),
       true},
      {"prose lines that end with an address are no list",
       pad_to(url_lines(8, "See the figures at https://site{n}.example/page"), 1000), false},
      {"an address with words after it is no bare address",
       pad_to(url_lines(8, "https://site{n}.example/page (retrieved May)"), 1000), false},
      {"a plain long report", long_report(), false},
      // The converter's Markdown: escaped markers and addresses, linked addresses.
      {"an escaped checklist", fill_lines(escaped_checkbox_lines(20), 30, 2500), true},
      {"escaped addresses in angle brackets",
       pad_to(url_lines(8, "- \\<https://site{n}.example/page>"), 1000), true},
      {"linked addresses", pad_to(url_lines(8, "- [https://site{n}.example/](https://site{n}.example/)"), 1200),
       true},
      {"linked addresses in angle brackets, escaped inside",
       pad_to(url_lines(8, "[https://site{n}.example/a\\_b](<https://site{n}.example/a_b>)"), 1300), true},
      {"links with a title of their own are no address list",
       pad_to(url_lines(8, "- [Report number {n}](https://site{n}.example/)"), 1000), false},
      // Past 3000 characters: the address lines decide when they are most of the lines.
      {"60 bare addresses", url_lines(60, "- https://example.org/source/{n}/a-cited-page-of-it"), true},
      {"60 linked addresses",
       url_lines(60, "- [https://example.org/source/{n}/](https://example.org/source/{n}/)"), true},
      {"addresses as half the lines", fill_lines(url_lines(40, "https://example.org/source/{n}/page"), 80, 6000),
       false},
      {"addresses as most of the lines under two headings",
       "## Sources\n\n## More\n\n" + url_lines(60, "- https://example.org/source/{n}/a-cited-page-of-it"), false},
      {"a report with a long sources section",
       long_report() + "\n\n## Sources\n\n" + url_lines(40, "{n}. [https://example.org/s/{n}](https://example.org/s/{n})"),
       false},
  };
  // Each row must give the same verdict for all three platform names. The message prints the
  // actual length, which shows at once whether a row still sits on the boundary it was built for
  // after a helper changes.
  for (auto& c : cases)
    for (const char* platform : {"generic", "chatgpt", "claude"})
      EXPECT_EQ(_is_sources_not_document(c.text, platform), c.rejected)
          << c.name << " (" << chars(c.text) << " chars, " << platform << ")";
  // Absent and empty text are not rejected; both calls also rely on the platform argument having a
  // default.
  EXPECT_FALSE(_is_sources_not_document(std::nullopt));
  EXPECT_FALSE(_is_sources_not_document(""));
}

// Phase 1's brief may be written as a task list: its checkboxes make no checklist of it, but
// progress lines still do.
TEST(SourcesNotDocument, ABriefMayBeATaskList) {
  // Each text is judged twice with nothing but the last argument changed, so a difference between
  // the two verdicts can come only from that flag.
  const struct {
    const char* name;
    std::string text;
    bool report_rejected, brief_rejected;
  } cases[] = {
      {"a 120-item task list", url_lines(120, "- [ ] Find and compare the tide tables of harbour {n}"), true, false},
      {"10 checkboxes in 50 lines", fill_lines(checkbox_lines(10), 50, 3000), true, false},
      {"an escaped task list", fill_lines(escaped_checkbox_lines(20), 30, 2500), true, false},
      {"progress lines", url_lines(40, "Reading source {n} of the harbour survey"), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_is_sources_not_document(c.text, "chatgpt"), c.report_rejected) << c.name;
    // Passing false switches off the checkbox rule alone. The progress row is the control: it has
    // no checkboxes and must be rejected either way.
    EXPECT_EQ(_is_sources_not_document(c.text, "chatgpt", false), c.brief_rejected) << c.name;
  }
}

TEST(GeminiPanelNoise, Cases) {
  // Matched with exact letter case and only as a line of its own, as the rows with changed case
  // and with words before it expect.
  const std::string label = "Sources used in the report";
  struct Case {
    const char* name;
    std::string md;
    std::string want;
  } cases[] = {
      {"the toolbar block at the top, blank lines around it",
       "\n\nContentsShare & Export\n\nCreate\n\n# Report\n\nBody.", "# Report\n\nBody."},
      {"the toolbar with spaces around its words",
       "  ContentsShare & Export  \n  Create \n# Report", "# Report"},
      {"the toolbar in other letter case stays", "contentsshare & export\ncreate\n# Report",
       "contentsshare & export\ncreate\n# Report"},
      {"a link right after the label",
       "# Report\n\nBody.\n\n" + label + "\n\n1. https://a.example/x\n", "# Report\n\nBody."},
      {"http counts as well", "Body.  \n" + label + "\nhttp://a.example/x", "Body."},
      {"an upper-case scheme does not", "Body.\n" + label + "\nHTTPS://a.example/x",
       "Body.\n" + label + "\nHTTPS://a.example/x"},
      {"the link within 200 characters",
       "Body.\n" + label + "\n" + repeat("é", 191) + "https://a.example", "Body."},
      {"the link beyond 200 characters",
       "Body.\n" + label + "\n" + repeat("é", 192) + "https://a.example",
       "Body.\n" + label + "\n" + repeat("é", 192) + "https://a.example"},
      {"the link 250 characters on",
       "Body.\n" + label + "\n" + repeat("x", 250) + " https://a.example",
       "Body.\n" + label + "\n" + repeat("x", 250) + " https://a.example"},
      {"the label in other letter case", "Body.\nSources Used In The Report\nhttps://a.example",
       "Body.\nSources Used In The Report\nhttps://a.example"},
      {"the label inside a line", "Body. See " + label + "\nhttps://a.example",
       "Body. See " + label + "\nhttps://a.example"},
      {"only the first label is examined",
       "Body.\n" + label + "\n" + repeat("x", 300) + "\n" + label + "\nhttps://a.example",
       "Body.\n" + label + "\n" + repeat("x", 300) + "\n" + label + "\nhttps://a.example"},
      {"five LFs become two", "a\n\n\n\n\nb", "a\n\nb"},
      {"three LFs become two", "a\n\n\nb\n\n\n", "a\n\nb\n\n"},
      {"CR LF runs are no LF runs", "a\r\n\r\n\r\nb", "a\r\n\r\n\r\nb"},
      {"plain text unchanged", "  # Report\n\nBody.  ", "  # Report\n\nBody.  "},
      {"empty", "", ""},
  };
  for (auto& c : cases) {
    auto got = _strip_gemini_panel_noise(c.md);
    // Ends the test on an empty result, because the next line dereferences it.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_FALSE(_strip_gemini_panel_noise(std::nullopt).has_value());
}

TEST(GeminiPanelNoise, ShortenedBlankRunCanBringTheLinkIntoReachOnASecondPass) {
  // The first pass looks for the link before it shortens the blank run: line feed, `z`, 180 line
  // feeds and 50 letters put 232 characters in front of the link, out of reach. The run then
  // shrinks to two line feeds, which leaves 54.
  const std::string md = "Body.\nSources used in the report\nz" + repeat("\n", 180) +
                         repeat("y", 50) + "https://a.example";
  auto once = _strip_gemini_panel_noise(md);
  ASSERT_TRUE(once);
  EXPECT_EQ(*once,
            "Body.\nSources used in the report\nz\n\n" + repeat("y", 50) + "https://a.example");
  // Now the scheme ends at character 62, so the tail goes. A second call may therefore change the
  // result of the first, and swapping the two steps inside the function would break the check
  // above.
  EXPECT_EQ(_strip_gemini_panel_noise(*once), "Body.");
}

}  // namespace

// A run goes from an opener to the nearest closer behind it, across line feeds too. Only the run
// itself is taken out, so the spaces on both sides of it remain and the first row ends up with two
// in a row.
TEST(CitationTokens, RunsAreRemovedAndNothingElse) {
  // Kept as separate strings and joined at run time: written in one literal, `\x80` followed by
  // `cite` would take the c as a further hex digit.
  const std::string open = "\xEE\x88\x80", close = "\xEE\x88\x81", sep = "\xEE\x88\x82";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"alpha " + open + "cite" + sep + "turn0search3" + close + " beta", "alpha  beta"},
      {"a" + open + "x" + close + "b" + open + "y" + close + "c", "abc"},
      {"line one" + open + "x\nstill the run" + close + "\nline two", "line one\nline two"},
      // An opener without a closer after it stays, and so does everything behind it.
      {"a" + open + "b" + close + "c" + open + "d", "ac" + open + "d"},
      // A second opener inside a run belongs to the run.
      {open + "a" + open + "b" + close + "z", "z"},
      {close + "plain" + close, close + "plain" + close},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto once = zv::browser::_strip_chatgpt_citation_tokens(c.text);
    EXPECT_EQ(once, c.want) << c.text;
    // A cleaned text must be a fixed point, including the rows where a lone opener or closer was
    // left standing.
    EXPECT_EQ(zv::browser::_strip_chatgpt_citation_tokens(once), once) << "second pass";
  }
}
