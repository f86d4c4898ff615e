// HTML to Markdown: the writer's forms (headings, lists, tables, fences, links, dropped
// elements) and the clean-up of blank runs and line ends, on small fragments; and the
// Markdown rendered back to HTML by a CommonMark reader with GitHub's tables (cmark-gfm),
// compared with the HTML it came from as a tree.
#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "browser/extraction_hooks.hpp"
#include "core/proc.hpp"
#include "phases/extraction/hooks.hpp"
#include "phases/extraction/html_to_markdown.hpp"

namespace zv::phases {
namespace {

// A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// U+00A0 as its two UTF-8 bytes. It is not ASCII white space, so code that trims or looks for
// blank lines has to treat it on its own.
const std::string kNbsp = "\xC2\xA0";

// Compares the exact Markdown, so a change of spelling fails here even where it would render the
// same. Several rows follow from widths: a list nested under "3. " is indented by three columns,
// text holding three backticks gets a fence of four, and a short table row is filled up with empty
// cells. Escapes depend on place: "1. e" within a line stays as it is, while "1. f" at a line's
// start becomes "1\. f". Literals with byte escapes are split because a hex escape would swallow a
// following "b" or "c" as another digit.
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
      {"a line break inside a paragraph: a backslash, none at the paragraph's end",
       "<p>one<br>two<br></p>", "one\\\ntwo"},
      {"a loose list: each item's text on its marker's line, an empty line between items",
       "<ul><li><p>a</p></li><li><p>b</p><p>c</p></li></ul>", "- a\n\n- b\n\n  c"},
      {"an item whose first block is a list", "<ul><li><ul><li>a</li><li>b</li></ul></li></ul>",
       "- - a\n  - b"},
      {"a quote's blocks stay in one quote", "<blockquote><h2>T</h2><p>b</p></blockquote>",
       "> ## T\n>\n> b"},
      {"Markdown's characters in text are escaped",
       "<p>*a* [b](c) `d` 1. e snake_case</p><p>1. f</p><p># g</p>",
       "\\*a\\* \\[b](c) \\`d\\` 1. e snake_case\n\n1\\. f\n\n\\# g"},
      {"a link destination that cannot stand bare", "<a href=\"https://e.test/a b)\">x</a>",
       "[x](<https://e.test/a b)>)"},
      {"300 levels of nesting keep their text",
       repeat("<div>", 300) + "deep text" + repeat("</div>", 300), "deep text"},
      {"300 nested lists keep their markers and their text, each list on its item's line",
       repeat("<ul><li>", 300) + "leaf" + repeat("</li></ul>", 300), repeat("- ", 300) + "leaf"},
      {"invalid UTF-8 reads as U+FFFD", "<p>a\xFF" "b \xFF c</p>",
       "a\xEF\xBF\xBD" "b \xEF\xBF\xBD c"},
      {"a space inside emphasis moves before it", "<p>a<b> b</b> <i>c </i>d</p>", "a **b** *c* d"},
      {"entities decode", "<p>&lt;tag&gt; &amp; &eacute;</p>", "\\<tag> & \xC3\xA9"},
      {"empty input", "", ""},
      {"only white space", " \n\t ", ""},
  };
  // EXPECT and not ASSERT, so that one failing form does not hide the rows after it.
  for (const auto& c : cases) {
    EXPECT_EQ(html_to_markdown(c.html), c.want) << c.what;
  }
}

// Calls the clean-up directly, on Markdown that the writer need not produce. Trailing spaces go
// even where two of them would mean a hard break; this costs nothing, as the writer spells a break
// with a backslash. Indentation is kept inside the text, where it carries list nesting, but is
// trimmed at the very start.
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

// The hooks are emptied first, so the checks can pass only through what install_extraction_hooks()
// sets and not through an earlier installation in the same process.
TEST(HtmlToMarkdown, InstalledAsTheExtractionHook) {
  browser::set_extraction_hooks({});
  install_extraction_hooks();
  EXPECT_EQ(browser::html_to_markdown("<h2>T</h2>"), "## T");
  EXPECT_TRUE(browser::extraction_hooks()._extract_html_to_md);
}

// What a reader of the page sees of an HTML tree, one line per block, indented by depth:
// the elements a report uses (b, i and s by their Markdown names), `href` (percent-escapes
// read), an ordered list's `start`, a code block's language; a block's inline content on one
// line with white space collapsed, spaces at an inline element's edges moved outside it and
// none at a line's edges or beside a `br`. Other elements stand for their content; `img`,
// `script`, `style` and `head` for nothing.
class ReaderView {
 public:
  // The added div gives the fragment a single root, since HTML_PARSE_NOIMPLIED keeps the parser
  // from adding html and body. It leaves no line of its own, being neither block nor inline. As an
  // example, a paragraph holding "a" gives the line p and below it, two spaces in, the quoted "a".
  static std::string of(const std::string& html) {
    const std::string text = "<div>" + html + "</div>";
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        htmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                       HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                           HTML_PARSE_NOIMPLIED),
        &xmlFreeDoc);
    if (!doc) return "(unparsed)";
    ReaderView v;
    // libxml2 lays out a document's first fields like a node's, children included, so the document
    // can be walked as the topmost node.
    v.children(reinterpret_cast<xmlNode*>(doc.get()), 0);
    // Writes out text that follows the last block, which no later block would flush.
    v.end_run(0);
    return v.out_;
  }

 private:
  // Source pages may write b, i or s where the renderer writes strong, em or del, so both
  // spellings must give one name. The other methods test the names returned here, which is why
  // is_inline() lists no b or i.
  static std::string name(const xmlNode* n) {
    std::string tag = reinterpret_cast<const char*>(n->name);
    if (tag == "b") return "strong";
    if (tag == "i") return "em";
    if (tag == "s" || tag == "strike") return "del";
    return tag;
  }
  // xmlGetProp returns a copy that the caller has to free. A missing attribute and an empty one
  // both come back as "", and callers treat them alike.
  static std::string attr(const xmlNode* n, const char* key) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(key));
    std::string out = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return out;
  }
  // Gives the text of all descendants joined together, without their tags. The libxml2 string is
  // the caller's to free here as well.
  static std::string content(const xmlNode* n) {
    xmlChar* v = xmlNodeGetContent(n);
    std::string out = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return out;
  }
  // The renderer percent-encodes characters that the source may hold raw, so both sides are
  // decoded before they are compared: "a%20b" and "a b" both give "a b". The result is for
  // comparison and is not a usable address.
  static std::string unescape_url(const std::string& url) {
    std::string out;
    for (size_t i = 0; i < url.size(); ++i) {
      // Both digits must exist and be hexadecimal, which also keeps stoi from throwing; "%3" at
      // the end or "%zz" is copied as it stands. The casts are needed because isxdigit is
      // undefined for negative char values.
      if (url[i] == '%' && i + 2 < url.size() && std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
        out += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
      } else {
        out += url[i];
      }
    }
    return out;
  }
  // Elements that get a line of their own. A tag missing from both this list and is_inline()
  // vanishes from the view and leaves its content, so a new kind of element has to be added here
  // before the comparison can notice its loss.
  static bool is_block(const std::string& tag) {
    for (const char* b : {"p", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "ol", "ul", "li",
                          "blockquote", "hr", "table", "thead", "tbody", "tr", "th", "td"}) {
      if (tag == b) return true;
    }
    return false;
  }
  static bool is_inline(const std::string& tag) {
    for (const char* i : {"em", "strong", "del", "a", "code", "br"}) {
      if (tag == i) return true;
    }
    return false;
  }

  void children(const xmlNode* parent, int depth) {
    for (const xmlNode* c = parent->children; c; c = c->next) node(c, depth);
  }

  // Walks the tree depth first. Text and inline elements add to run_, while a block first flushes
  // that run and then writes its own line, so out_ keeps document order. Nodes that are neither
  // text nor elements, such as comments, are skipped.
  void node(const xmlNode* n, int depth) {
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      run_ += content(n);
      return;
    }
    if (n->type != XML_ELEMENT_NODE) return;
    std::string tag = name(n);
    if (tag == "img" || tag == "script" || tag == "style" || tag == "head") return;
    // A named anchor shows no link to a reader. As "span" it falls through to the last line of
    // this method, which keeps its content alone.
    if (tag == "a" && attr(n, "href").empty()) tag = "span";
    if (is_block(tag)) {
      // Text before the block belongs to the parent and has to be written first. For an item
      // holding "a" and then a list, "a" lands above the ul line at the same depth.
      end_run(depth);
      std::string line = tag;
      if (tag == "ol") {
        const std::string start = attr(n, "start");
        // HTML counts from 1 when start is absent, so a list without it must equal one that says
        // start="1".
        line += " start=" + (start.empty() ? std::string("1") : start);
      }
      // The language may be on the pre itself or on a code element inside it; the first class that
      // is not empty is used. "language-py" gives " lang=py", the prefix being nine characters
      // long, and any other class adds nothing.
      if (tag == "pre") {
        std::string cls = attr(n, "class");
        for (const xmlNode* c = n->children; c && cls.empty(); c = c->next) {
          if (c->type == XML_ELEMENT_NODE && name(c) == "code") cls = attr(c, "class");
        }
        if (cls.rfind("language-", 0) == 0) line += " lang=" + cls.substr(9);
      }
      out_ += std::string(2 * static_cast<size_t>(depth), ' ') + line + "\n";
      if (tag == "pre") {
        // Takes the text whole, so that a pre with a code element inside reads the same as one
        // without. end_run() then collapses white space here too, so line breaks and indentation
        // within code are not compared by this view; the exact form of a fence is checked in the
        // Forms test.
        run_ = content(n);
        end_run(depth + 1);
      } else {
        children(n, depth + 1);
        // Flushes what follows the last child block, one level in, where the block's other content
        // stands.
        end_run(depth + 1);
      }
      return;
    }
    if (is_inline(tag)) {
      std::string open = kOpen + tag;
      if (tag == "a") open += " " + unescape_url(attr(n, "href"));
      if (tag == "br") {
        // A break has no content, so it goes in as one fixed token that end_run() can look for.
        run_ += kBreak;
        return;
      }
      run_ += open + kSep;
      if (tag == "code") {
        // Code is taken as plain text: markup inside it would otherwise add inline elements that a
        // Markdown code span cannot hold.
        run_ += content(n);
      } else {
        children(n, depth);
      }
      run_ += kClose;
      return;
    }
    children(n, depth);
  }

  // The inline run gathered so far as one line, its white space settled.
  void end_run(int depth) {
    std::string s;
    // Each run of ASCII white space becomes one space, and none is kept at the start. The bytes of
    // a no-break space are not touched.
    for (char c : run_) {
      const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
      if (space && (s.empty() || s.back() == ' ')) continue;
      s += space ? ' ' : c;
    }
    run_.clear();
    // Spaces move out of inline elements and go at the edges and beside a break, until
    // nothing changes.
    for (bool changed = true; changed;) {
      // One change can make room for another, such as a space that leaves an inner element and
      // then stands at the edge of the outer one, so the passes repeat until one of them alters
      // nothing. Spaces move only outward and every other step shortens the text, so the loop
      // ends.
      changed = false;
      for (size_t i = 0; i + 1 < s.size(); ++i) {
        if (s[i] == kSep && s[i + 1] == ' ') {
          // The nearest kOpen to the left belongs to this kSep, as only a name and an href stand
          // between them. With b holding " b" after "a", the space goes in front of the element:
          // "a {strong|b}".
          const size_t open = s.rfind(kOpen, i);
          s.erase(i + 1, 1);
          s.insert(open, " ");
          changed = true;
        } else if (s[i] == ' ' && s[i + 1] == kClose) {
          // Swaps the space with the closing mark, so "{em|c }d" becomes "{em|c} d".
          s.erase(i, 1);
          s.insert(i + 1, " ");
          changed = true;
        } else if (s[i] == ' ' && s[i + 1] == ' ') {
          // Needed again after the first collapse, since a space moved out may land beside one
          // that was already there.
          s.erase(i, 1);
          changed = true;
        }
      }
      // An inline element left with nothing inside shows nothing (a line break excepted).
      for (size_t at = 0; (at = s.find(std::string(1, kSep) + kClose, at)) != std::string::npos;) {
        // Finds where the empty element starts, so that name and href go with it. A b holding one
        // space between "a" and "c" has by now become "a {strong|}c" and ends as "a c". A break
        // has the same empty shape, hence the comparison with kBreak.
        const size_t open = s.rfind(kOpen, at);
        if (open != std::string::npos && s.compare(open, kBreak.size(), kBreak) != 0) {
          s.erase(open, at + 2 - open);
          changed = true;
          // Goes on from where the element stood. Its parent, if now empty too, begins its pair
          // one character earlier and is found in the next pass, which the changed flag brings
          // about.
          at = open;
        } else {
          at += 2;
        }
      }
      // The renderer ends the line after a br, and that line end has become a space in the run.
      // The source has none there, so spaces on both sides of a break are dropped.
      for (const std::string& br : {" " + kBreak, kBreak + " "}) {
        for (size_t at; (at = s.find(br)) != std::string::npos;) {
          s.replace(at, br.size(), kBreak);
          changed = true;
        }
      }
    }
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // Makes the control characters readable in a failure message. It has to come last, because the
    // steps above search for the marks themselves.
    for (char& c : s) c = c == kOpen ? '{' : c == kSep ? '|' : c == kClose ? '}' : c;
    // An empty run writes nothing, so node() may flush at every block edge without leaving blank
    // lines.
    if (!s.empty()) out_ += std::string(2 * static_cast<size_t>(depth), ' ') + "\"" + s + "\"\n";
  }

  // An inline element in a run: kOpen, its name (and href), kSep, its content, kClose;
  // characters that text does not hold, shown as "{", "|" and "}".
  static constexpr char kOpen = '\x01', kSep = '\x02', kClose = '\x03';
  // Must equal what an empty inline element named br would give, because end_run() compares it
  // byte for byte with the text at a kOpen.
  inline static const std::string kBreak = std::string(1, kOpen) + "br" + kSep + kClose;

  // The finished lines; end_run() and the block branch of node() append to it.
  std::string out_;
  // Inline content still waiting for its line, with the marks inside it. A block edge empties it
  // through end_run().
  std::string run_;
};

// The Markdown rendered by cmark-gfm with its table and strikethrough extensions; raw HTML
// passes (so text that a reader would take for markup shows as an element).
std::string render(const std::string& md) {
  // The Markdown goes in through standard input, so neither its length nor its characters are
  // limited by a command line. The time limit keeps a hanging renderer from blocking the test.
  core::ProcOptions opts;
  opts.stdin_text = md;
  opts.timeout = std::chrono::seconds(20);
  core::ProcResult r = core::run_process(
      {"cmark-gfm", "--unsafe", "--extension", "table", "--extension", "strikethrough"}, opts);
  // A failed run is reported with its error output and the test goes on; the comparison that
  // follows then fails as well and prints the Markdown.
  EXPECT_TRUE(r.ok()) << r.error << r.err;
  return r.out;
}

// ZV_FIXTURE_SITES has to be defined by the build as a path. A file that cannot be opened reads as
// empty text, which the check below reports by name.
std::string fixture_page(const std::string& path) {
  std::ifstream in(std::string(ZV_FIXTURE_SITES) + "/" + path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << path;
  return s.str();
}

// Compares what a reader sees and not the spelling, so the Markdown may change form as long as it
// renders to the same blocks. Loose and tight lists do differ here: an item written with
// paragraphs shows a p line under its li, and a tight one shows its text directly. Rows with text
// that looks like markup fail when an escape is missing, because the renderer then adds an
// element.
TEST(HtmlToMarkdown, RendersBackToTheSameTree) {
  struct Case {
    const char* what;
    std::string html;
  } cases[] = {
      {"headings and paragraphs", "<h1>Top</h1><p>one</p><h2>Two</h2><p>two</p><h6>Six</h6>"},
      {"emphasis, strong, strikethrough and inline code",
       "<p><strong>bold</strong>, <em>it</em>, <del>gone</del> and <code>x_y</code> in a"
       "<em>word</em>; <strong><em>both</em></strong> and <em><strong>both</strong></em>, "
       "<strong>a <em>b</em></strong>, <code>a `tick`</code></p>"},
      {"a loose list: items holding paragraphs",
       "<ul><li><p>first</p></li><li><p>second</p><p>more of it</p></li></ul><p>after</p>"},
      {"a tight list nested under text, at every depth",
       "<ul><li>a<ul><li>b<ul><li>c</li></ul></li><li>d</li></ul></li><li>e</li></ul>"},
      {"a nested list as an item's first block",
       "<ul><li>a<ul><li><ul><li>b</li></ul></li></ul></li><li><ul><li>c</li></ul></li></ul>"},
      {"ordered lists keep their start",
       "<ol start=\"7\"><li>seven</li><li>eight<ol><li>one</li></ol></li></ol>"
       "<p>text</p><ol start=\"0\"><li>zero</li></ol>"},
      {"a loose list holding code, quotes and a nested loose list",
       "<ol><li><p>step</p><pre><code class=\"language-sh\">make\n\n\nmake test\n</code></pre></li>"
       "<li><p>check</p><blockquote><p>quoted</p><p>twice</p></blockquote></li>"
       "<li><p>nest</p><ul><li><p>x</p></li><li><p>y</p></li></ul></li></ol>"},
      {"a tight list holding code and a quote",
       "<ul><li>run<pre><code>a\n\nb\n</code></pre></li><li>see<blockquote><p>q</p></blockquote></li>"
       "<li><pre><code>first</code></pre></li></ul>"},
      {"a quote of a heading and a paragraph",
       "<blockquote><h2>Note</h2><p>body</p></blockquote><blockquote><p>another</p></blockquote>"},
      {"nested quotes with a list inside",
       "<blockquote><p>outer</p><blockquote><p>inner</p><ul><li>a</li><li>b</li></ul></blockquote>"
       "<p>outer again</p></blockquote><p>out</p>"},
      {"thematic breaks, also inside items",
       "<p>above</p><hr><p>below</p><ul><li><hr></li><li>x<hr></li></ul>"},
      {"hard line breaks", "<p>one<br>two<br><br>three <strong>four<br>five</strong></p>"
                           "<ul><li>item<br>continued</li></ul><blockquote><p>q<br>r</p></blockquote>"},
      {"a table with pipes and a line break in cells",
       "<table><thead><tr><th>Name</th><th>a | b</th></tr></thead><tbody>"
       "<tr><td>x<br>y</td><td><code>p|q</code></td></tr><tr><td><a href=\"https://t.test/\">link</a></td>"
       "<td>*</td></tr></tbody></table>"},
      {"text that looks like emphasis, links, code and HTML",
       "<p>*not emphasis* and _not_ either, snake_case_name, [x](y), ![i](j), `tick, "
       "&lt;tag&gt; and &lt;/tag&gt;, a &lt; b &gt; c, 5 * 3, ~1~ and ~~2~~, C:\\path\\*, &amp;copy; &amp;#35;, AT&amp;T</p>"},
      {"lines that look like blocks",
       "<p># not a heading</p><p>1. not a list</p><p>2) nor this</p><p>- nor this</p>"
       "<p>+ nor this</p><p>&gt; nor a quote</p><p>---</p><p>===</p><p>***</p><p>```</p>"
       "<p>a<br>- b<br>===<br># c<br>3. d</p><ul><li>1. e</li><li>- f</li><li># g</li></ul>"
       "<p>2024. A year.</p><p>1.5 million</p>"},
      {"headings ending in hashes",
       "<h2>Issue #</h2><h3>C#</h3><h4>#</h4>"},
      {"link destinations",
       "<p><a href=\"https://e.test/a_(b)\">balanced</a>, <a href=\"https://e.test/a)b\">unbalanced</a>, "
       "<a href=\"https://e.test/a b\">space</a>, <a href=\"https://e.test/%3Cx%3E?q=&lt;y&gt;\">angles</a>, "
       "<a href=\"https://e.test/?a=1&amp;b=2&amp;copy;\">entities</a>, <a href=\"https://e.test/a\\*\">backslash</a>, "
       "<a href=\"#sec\">anchor</a>, <a href=\"https://e.test/\">[brackets] text</a></p>"
       "<p>wow!<a href=\"https://e.test/\">not an image</a></p>"},
      {"spaces at the edges of inline elements",
       "<p>a<strong> b </strong>c<em> d</em> e <a href=\"https://e.test/\"> f </a>g</p>"},
      {"inline elements holding only a space",
       "<p>a<b> </b>c, d <i> </i>e, f<a href=\"https://e.test/u\"> </a>g, h<b><i> </i></b>i, "
       "<del> </del>j</p><ul><li><b> </b>k</li></ul>"},
      {"a code block with its language and backticks inside",
       "<pre><code class=\"language-cpp\">int a = 1;\n```\nreturn a;\n</code></pre>"
       "<pre>plain\n    indented</pre>"},
      {"a report page as the sites render one", fixture_page("claude.site/published.html")},
  };
  for (const auto& c : cases) {
    const std::string want = ReaderView::of(c.html);
    // An empty view would also match a rendering that lost everything, so a row has to show
    // something before it counts.
    ASSERT_NE(want, "") << c.what;
    const std::string md = html_to_markdown(c.html);
    // Both sides go through ReaderView, which evens out differences such as b against strong or an
    // encoded href. The Markdown is printed on failure, since the two trees alone do not show
    // which form caused it.
    EXPECT_EQ(ReaderView::of(render(md)), want) << c.what << "\n" << md;
  }
}

}  // namespace
}  // namespace zv::phases
