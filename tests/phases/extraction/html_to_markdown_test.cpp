// HTML to Markdown: the writer's forms (headings, lists, tables, fences, links, dropped
// elements) and the clean-up of blank runs and line ends, on small fragments.
#include <gtest/gtest.h>

#include <string>

#include "browser/extraction_hooks.hpp"
#include "phases/extraction/hooks.hpp"
#include "phases/extraction/html_to_markdown.hpp"

namespace zv::phases {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kNbsp = "\xC2\xA0";

// `depth` items, each holding the next list; the last holds `text`.
std::string nested_items(int depth, const std::string& text) {
  std::string out;
  for (int i = 0; i < depth; ++i) {
    if (i) out += "\n";
    out += std::string(static_cast<size_t>(2 * i), ' ') + "-";
  }
  return out + " " + text;
}

TEST(HtmlToMarkdown, Forms) {
  struct Case {
    const char* what;
    std::string html;
    std::string want;
  } cases[] = {
      {"ATX headings", "<h1>Top</h1><h2>Report</h2><p>Body</p><h6>Small</h6>",
       "# Top\n\n## Report\n\nBody\n\n###### Small"},
      {"nested lists use - at every depth",
       "<ul><li>one<ul><li>two<ul><li>three</li></ul></li></ul></li><li>four</li></ul>",
       "- one\n  - two\n    - three\n- four"},
      {"ordered list with a nested bullet list",
       "<ol start=\"3\"><li>c<ul><li>x</li></ul></li><li>d</li></ol>", "3. c\n   - x\n4. d"},
      {"img, script and style leave nothing",
       "<p>a<img src=\"p.png\" alt=\"picture\">b</p><script>var x = 1;</script>"
       "<style>p { color: red }</style><p>c</p>",
       "ab\n\nc"},
      {"blank runs between paragraphs become one empty line",
       "<p>one</p>\n\n\n<div>\n\n</div>\n<p>two</p><br><br><br><p>three</p>",
       "one\n\ntwo\n\nthree"},
      {"lines of spaces and no-break spaces count as blank",
       "<p>one</p><p>" + kNbsp + " " + kNbsp + "</p><p> \t </p><p>two" + kNbsp + "</p>",
       "one\n\ntwo"},
      {"a fence keeps its text, collapses its blank runs and trims its line ends",
       "<pre><code class=\"language-py\">x = 1   \n\n\n\ny  =  2\n</code></pre>",
       "```py\nx = 1\n\ny  =  2\n```"},
      {"a fence around code holding backticks", "<pre>a ``` b</pre>", "````\na ``` b\n````"},
      {"white space collapses outside pre", "<p>  a \n\t b   <b> c </b> d</p>",
       "a b **c** d"},
      {"inline code and emphasis", "<p><strong>bold</strong>, <em>it</em> and <code>x_y</code></p>",
       "**bold**, *it* and `x_y`"},
      {"empty emphasis leaves nothing", "<p>a<b></b>b</p>", "ab"},
      {"a link keeps its href verbatim",
       "<p>See <a href=\"https://ex.test/a_b/c?d=1&amp;e_f=2\">the_source</a>.</p>",
       "See [the_source](https://ex.test/a_b/c?d=1&e_f=2)."},
      {"a link without href is its text", "<a name=\"x\">anchor</a>", "anchor"},
      {"a pipe table, the first row its header",
       "<table><thead><tr><th>Name</th><th>Value</th></tr></thead>"
       "<tbody><tr><td>a|b</td><td><p>1</p><p>2</p></td></tr><tr><td>short</td></tr></tbody></table>",
       "| Name | Value |\n| --- | --- |\n| a\\|b | 1 2 |\n| short |  |"},
      {"a quote", "<blockquote><p>quoted</p></blockquote><p>after</p>", "> quoted\n\nafter"},
      {"a line break inside a paragraph", "<p>one<br>two</p>", "one\ntwo"},
      {"300 levels of nesting keep their text",
       repeat("<div>", 300) + "deep text" + repeat("</div>", 300), "deep text"},
      {"300 nested lists keep their markers and their text",
       repeat("<ul><li>", 300) + "leaf" + repeat("</li></ul>", 300), nested_items(300, "leaf")},
      {"invalid UTF-8 reads as U+FFFD", "<p>a\xFF" "b \xFF c</p>",
       "a\xEF\xBF\xBD" "b \xEF\xBF\xBD c"},
      {"a space inside emphasis moves before it", "<p>a<b> b</b> <i>c </i>d</p>", "a **b** *c* d"},
      {"entities decode", "<p>&lt;tag&gt; &amp; &eacute;</p>", "<tag> & \xC3\xA9"},
      {"empty input", "", ""},
      {"only white space", " \n\t ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(html_to_markdown(c.html), c.want) << c.what;
  }
}

TEST(HtmlToMarkdown, CleanUp) {
  struct Case {
    const char* what;
    std::string md;
    std::string want;
  } cases[] = {
      {"blank runs become one empty line", "a\n\n\n\nb\n \n\t\n" + kNbsp + "\nc", "a\n\nb\n\nc"},
      {"trailing white space and hard breaks", "line  \nnext\t" + kNbsp + "\nlast", "line\nnext\nlast"},
      {"the whole is trimmed", "\n\n  \n  text\n\n", "text"},
      {"leading white space of a line stays", "a\n  - b", "a\n  - b"},
      // Only LF splits: a carriage return or a line separator stays inside its line.
      {"only LF ends a line", "a\rb\xE2\x80\xA8" "c\n\nd", "a\rb\xE2\x80\xA8" "c\n\nd"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_clean_markdown(c.md), c.want) << c.what;
  }
}

TEST(HtmlToMarkdown, InstalledAsTheExtractionHook) {
  browser::set_extraction_hooks({});
  install_extraction_hooks();
  EXPECT_EQ(browser::html_to_markdown("<h2>T</h2>"), "## T");
  EXPECT_TRUE(browser::extraction_hooks()._extract_html_to_md);
}

}  // namespace
}  // namespace zv::phases
