// The source texts appended to a pasted brief: the caps and the budget, the readers per
// suffix (PDF and DOCX files made here), the limits that refuse a file, and extraction off the
// loop.
#include "phases/brief/source_text.hpp"

#include <gmock/gmock.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "tests/core/capture.hpp"
#include "testkit/run_to_end.hpp"
#include "testkit/testkit.hpp"

namespace zv::phases {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A PDF of one text line per page (an empty string: a page without text).
std::string make_pdf(const std::vector<std::string>& pages) {
  // The layout is fixed: object 1 is the catalog, 2 the page tree, 3 the font, and page i takes
  // object 4 + 2i with its content in 5 + 2i. Three pages thus give the kids 4, 6 and 8, and
  // contents 5, 7 and 9.
  std::vector<std::string> objs;  // object i+1
  const std::size_t n = pages.size();
  std::string kids;
  for (std::size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < n; ++i) {
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources << /Font << "
                   "/F1 3 0 R >> >> /Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    // The text goes between the parentheses unescaped, so it must not contain a backslash or an
    // unbalanced parenthesis. A page without text gets a stream of length 0.
    std::string content = pages[i].empty() ? "" : "BT /F1 10 Tf 10 50 Td (" + pages[i] + ") Tj ET";
    objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                   "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objs.size(); ++i) {
    // The offset is taken before the object is appended, because the cross-reference table must
    // point at the first byte of "N 0 obj".
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const auto xref = out.size();
  // The table has one entry more than there are objects: entry 0 is the head of the free list,
  // which the format requires.
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (auto off : offsets) {
    char line[32];
    // Each entry must be exactly 20 bytes, as readers find entry N by multiplication: 10 digits, a
    // blank, 5 digits, a blank, "n", a blank and the line end.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A DOCX holding `body` as its document part.
void make_docx(const fs::path& path, const std::string& body) {
  // The ASSERT macros return from the enclosing function, so this helper has to return void. A
  // failure marks the test as failed but leaves the caller running.
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  // The last argument 0 leaves the buffer with the caller, and libzip reads it only when the
  // archive is closed. `body` must therefore outlive zip_close, which it does as a reference to
  // the caller's string.
  zip_source_t* src = zip_source_buffer(z, body.data(), body.size(), 0);
  ASSERT_GE(zip_file_add(z, "word/document.xml", src, ZIP_FL_OVERWRITE), 0);
  ASSERT_EQ(zip_close(z), 0);
}

// `inner` must be well-formed XML using the "w:" prefix, which is bound to its namespace here.
std::string docx_body(const std::string& inner) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         inner + "</w:body></w:document>";
}

// `n` counts units, not bytes: 50000 times "é" is 50000 characters but 100000 bytes in UTF-8,
// which is how the cap test tells the two apart.
std::string repeat(std::size_t n, const std::string& unit = "a") {
  std::string s;
  s.reserve(n * unit.size());
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The timer belongs to the executor that runs this coroutine, so it can fire only if that loop is
// free to run. The shared pointer is taken by value to keep the event alive until then.
asio::awaitable<void> tick_after(std::shared_ptr<core::Event> ticked) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
  co_await t.async_wait(asio::use_awaitable);
  ticked->set();
}

// Tests may replace the PDF providers and the DOCX reader, which outlive a single test; TearDown
// passes nullopt for both so that no replacement leaks into the next one.
class Sources : public testkit::HomeTest {
 protected:
  void TearDown() override {
    detail::set_pdf_providers_for_tests(std::nullopt);
    detail::set_docx_reader_for_tests(std::nullopt);
  }
  std::string file(const std::string& name, const std::string& content) {
    auto p = home() / name;
    core::write_file_in_place(p, content);
    return p.string();
  }
  // The augmented brief and the log lines it wrote.
  std::pair<std::string, std::vector<std::string>> augment(std::vector<std::string> paths) {
    // The coroutine is driven to its end inside the capture, so the log lines returned are those
    // of this one call.
    std::string out;
    auto text = core::test::captured([&] {
      out = testkit::run_to_end(_augment_brief_with_sources("BRIEF", std::move(paths), "Gemini"));
    });
    return {out, core::test::log_tails(text)};
  }
  static std::string block(const std::string& name, const std::string& text) {
    return "--- SOURCE DOCUMENT: " + name + " ---\n" + text;
  }
};

TEST_F(Sources, HeaderAndMarkerAreTheFixedTexts) {
  // The totals in the next test build on these lengths: a cut document counts 50000 + 13 = 50013
  // characters.
  EXPECT_EQ(core::char_count(_P2_SRC_HEADER), 169u);
  EXPECT_EQ(core::char_count(_P2_SRC_TRUNCATED), 13u);
}

// Only the texts and their markers count towards the budget of 150000, not the header, headings or
// separators. 50013 + 20000 + 50013 + 29974 is exactly 150000 and goes in; with 29975 the sum is
// 150001 and the document is dropped. Two long ones make 100026, and a third would make 150039.
TEST_F(Sources, CapsEachDocumentAndDropsTheWholeRestOnceTheBudgetWouldBePassed) {
  const std::string cut = "' truncated to 50000 chars for paste";
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // characters of each text source, in order
    std::size_t inlined;             // how many of them go in
    std::size_t total;               // the counted characters
  } cases[] = {
      {"exactly the cap stays whole", {50000}, 1, 50000},
      {"one over is cut and marked", {50001}, 1, 50013},
      {"three long ones: the third passes the budget", {60000, 60000, 60000, 5}, 2, 100026},
      {"a fourth that meets the budget exactly", {60000, 20000, 79987, 29974}, 4, 150000},
      {"a fourth one over it, and a short one after", {60000, 20000, 79987, 29975, 3}, 3, 120026},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    std::string want = "BRIEF" + _P2_SRC_HEADER;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string name = "doc" + std::to_string(i) + ".md";
      // Blank space around the text is trimmed before the cap.
      paths.push_back(file(name, "\n  " + repeat(c.sizes[i], "é") + " \n"));
      std::string text = repeat(c.sizes[i], "é");
      if (c.sizes[i] > 50000) {
        text = repeat(50000, "é") + _P2_SRC_TRUNCATED;
        // The cut happens before the budget is checked, so a long document that is then dropped
        // still logs its truncation first.
        lines.push_back("[WARN] [Gemini] Source '" + name + cut);
      }
      // The first document over the budget ends the loop. Whatever follows is dropped too, without
      // a line of its own, even the 3 characters that would still have fitted after 120026.
      if (i == c.inlined) {
        lines.push_back("[WARN] [Gemini] Source paste budget reached — '" + name +
                        "' and any remaining sources dropped");
        break;
      }
      if (i) want += "\n\n";
      want += block(name, text);
    }
    lines.push_back("[INFO] [Gemini] Inlined " + std::to_string(c.inlined) + " source doc(s) (" +
                    std::to_string(c.total) + " chars) into brief for paste");
    auto [out, logged] = augment(paths);
    // A plain comparison instead of EXPECT_EQ keeps a failure from printing two texts of up to
    // 150000 characters; the counts are shown instead.
    EXPECT_TRUE(out == want) << "got " << core::char_count(out) << " chars, want "
                             << core::char_count(want);
    EXPECT_EQ(logged, lines);
  }
}

TEST_F(Sources, ReadsBySuffixInAnyCaseAndLeavesOutWhatHasNoText) {
  const auto pdf = file("Report.PDF", make_pdf({"First page", "", "Third page"}));
  const auto blank_pdf = file("scan.pdf", make_pdf({"", ""}));
  const auto docx = home() / "Notes.DocX";
  // Covers the rules for a document body: runs of a paragraph are joined, a tab element becomes a
  // tab, an empty paragraph stays as a blank line, and text in a table is left out. Hence "cell"
  // is missing from the expected text, and the blank after "Last" is trimmed.
  make_docx(docx, docx_body("<w:p><w:r><w:t>First</w:t></w:r><w:r><w:tab/><w:t>para</w:t></w:r></w:p>"
                            "<w:p/><w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc>"
                            "</w:tr></w:tbl><w:p><w:r><w:t xml:space=\"preserve\">Last </w:t></w:r></w:p>"));
  // The order matters, as both the blocks and the log lines follow it.
  std::vector<std::string> paths = {
      file("a.TXT", "plain \xff\xfe bytes"),
      file("blank.md", " \n\t\n  "),
      pdf,
      blank_pdf,
      docx.string(),
      file("old.doc", "binary"),
      file("table.csv", "a,b"),
      file("README", "no suffix"),
      file(".md", "a hidden file has no suffix"),
      (home() / "gone.md").string(),
      file("broken.pdf", "%PDF-1.4 not really"),
  };
  auto [out, lines] = augment(paths);
  // Each invalid byte, \xff and \xfe, becomes one U+FFFD replacement character. The page without
  // text leaves an empty line between its neighbours, since pages are joined by a line end.
  std::string want = "BRIEF" + _P2_SRC_HEADER + block("a.TXT", "plain \xef\xbf\xbd\xef\xbf\xbd bytes") +
                     "\n\n" + block("Report.PDF", "First page\n\nThird page") + "\n\n" +
                     block("Notes.DocX", "First\tpara\n\nLast");
  EXPECT_EQ(out, want);
  auto not_inlined = [](const std::string& name) {
    return "[WARN] [Gemini] Source '" + name +
           "' not inlined (no extractable text — file still reaches NotebookLM in P3)";
  };
  // A type phase 3 does not take: no word of a later phase.
  auto goes_nowhere = [](const std::string& name) {
    return "[WARN] [Gemini] Source '" + name + "' not inlined (no extractable text)";
  };
  // Six sources give one line each, gone.md and broken.pdf two each (the extraction error, then
  // "not inlined"), and the summary makes 11.
  ASSERT_EQ(lines.size(), 11u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], not_inlined("blank.md"));
  EXPECT_EQ(lines[1], not_inlined("scan.pdf"));
  EXPECT_EQ(lines[2], goes_nowhere("old.doc"));
  EXPECT_EQ(lines[3], goes_nowhere("table.csv"));
  EXPECT_EQ(lines[4], goes_nowhere("README"));
  EXPECT_EQ(lines[5], goes_nowhere(".md"));
  EXPECT_THAT(lines[6], ::testing::StartsWith("[WARN] [p2-extract] gone.md: "));
  EXPECT_EQ(lines[7], not_inlined("gone.md"));
  EXPECT_THAT(lines[8], ::testing::StartsWith("[WARN] [p2-extract] broken.pdf: "));
  EXPECT_EQ(lines[9], not_inlined("broken.pdf"));
  // rfind with position 0 tests for a prefix; the character total is left open.
  EXPECT_EQ(lines[10].rfind("[INFO] [Gemini] Inlined 3 source doc(s) (", 0), 0u);
}

TEST_F(Sources, NothingToInlineGivesTheBriefBack) {
  for (auto& paths : {std::vector<std::string>{}, std::vector<std::string>{file("e.txt", "")}}) {
    auto [out, lines] = augment(paths);
    EXPECT_EQ(out, "BRIEF");
    EXPECT_EQ(lines.size(), paths.size());  // one "not inlined" line per source, no "Inlined"
  }
}

TEST_F(Sources, RefusesOversizedFilesBodiesAndPageCounts) {
  const auto big = home() / "big.txt";
  { std::ofstream(big) << "x"; }
  // The file is grown to its size without writing the content, which is enough as the limit
  // concerns the size.
  fs::resize_file(big, (51u << 20));
  const auto bomb = home() / "bomb.docx";
  // The run of blanks alone is one byte over 50 MiB but compresses to almost nothing. The check
  // below that the archive is under 1 MiB proves that the limit on the file's size cannot be what
  // refuses it.
  make_docx(bomb, docx_body("<w:p><w:r><w:t>" + std::string((50u << 20) + 1, ' ') + "</w:t></w:r></w:p>"));
  EXPECT_LT(fs::file_size(bomb), 1u << 20);  // small on disk
  std::vector<std::string> pages(2001, "p");
  const auto thick = file("thick.pdf", make_pdf(pages));
  struct Case {
    std::string path, error;
  } cases[] = {
      {big.string(), "big.txt: the file is 51 MiB, more than 50 MiB"},
      {bomb.string(), "bomb.docx: the document body inflates past 50 MiB"},
      {thick, "thick.pdf: the PDF has 2001 pages, more than 2000"},
  };
  for (const auto& c : cases) {
    // Starting from a value ensures that the empty result really comes from the call and not from
    // the variable's initial state.
    std::optional<std::string> text = "unset";
    auto lines = core::test::log_tails(core::test::captured([&] { text = _extract_source_text(c.path); }));
    EXPECT_FALSE(text) << c.path;
    EXPECT_THAT(lines, ElementsAre("[WARN] [p2-extract] " + c.error));
  }
}

TEST_F(Sources, APdfWithoutAnyLoadableProviderIsLeftOutWithoutAnExtractionWarning) {
  const auto pdf = file("r.pdf", make_pdf({"text"}));
  int asked = 0;
  // A provider answers nullopt when it cannot be loaded, and a list of page texts otherwise. The
  // count of 2 shows that both were tried, once each.
  auto unavailable = [&](const std::string&) -> std::optional<std::vector<std::string>> {
    ++asked;
    return std::nullopt;
  };
  detail::set_pdf_providers_for_tests(std::vector<detail::TextReader>{unavailable, unavailable});
  auto [out, lines] = augment({pdf});
  EXPECT_EQ(out, "BRIEF");
  EXPECT_EQ(asked, 2);
  // A missing provider is not an extraction error, so no "[p2-extract]" line may precede this one.
  EXPECT_THAT(lines, ElementsAre("[WARN] [Gemini] Source 'r.pdf' not inlined (no extractable text — "
                                 "file still reaches NotebookLM in P3)"));
  // The fallback answers when the first provider cannot be loaded.
  auto second = [](const std::string&) -> std::optional<std::vector<std::string>> {
    return std::vector<std::string>{"from", "fallback"};
  };
  // The new list replaces the old one entirely. The second provider's two pages come back joined
  // by a line end.
  detail::set_pdf_providers_for_tests(std::vector<detail::TextReader>{unavailable, second});
  EXPECT_EQ(_extract_source_text(pdf), "from\nfallback");
}

TEST_F(Sources, ExtractionRunsOffTheLoopSoItsTimersKeepFiring) {
  // The reader holds until a timer of the loop has fired; read on the loop, it never could.
  auto ticked = std::make_shared<core::Event>();
  auto slow = [ticked](const std::string&) -> std::optional<std::vector<std::string>> {
    // The limit of 20 s turns a blocked loop into the wrong text "late" and a failed comparison,
    // instead of a test that hangs.
    if (!ticked->wait_blocking(std::chrono::seconds(20))) return std::vector<std::string>{"late"};
    return std::vector<std::string>{"on time"};
  };
  detail::set_pdf_providers_for_tests(std::vector<detail::TextReader>{slow});
  const auto pdf = file("large.pdf", "%PDF");
  asio::io_context ctx;
  // The timer is spawned on the same context as the extraction, and only this thread runs that
  // context. If the reader occupied it, the 10 ms tick could not arrive.
  asio::co_spawn(ctx, tick_after(ticked), asio::detached);
  std::vector<std::string> paths{pdf};
  auto fut = asio::co_spawn(ctx, _augment_brief_with_sources("B", paths, "Gemini"), asio::use_future);
  std::string out;
  core::test::captured([&] {
    // run() returns once neither coroutine has work left, so the future is ready and get() does
    // not block.
    ctx.run();
    out = fut.get();
  });
  EXPECT_EQ(out, "B" + _P2_SRC_HEADER + block("large.pdf", "on time"));
}

}  // namespace
}  // namespace zv::phases
