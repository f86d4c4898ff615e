// The text of the user's source files, appended to a brief that is pasted rather than attached
// (PDF and DOCX text through libraries opened on first use; Markdown and plain text as read).
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zv::phases {

// The most characters (code points) of one document that go into the paste, and the budget of
// document characters for the whole paste.
inline constexpr std::size_t _P2_SRC_CHARS_PER_DOC = 50000;
inline constexpr std::size_t _P2_SRC_CHARS_TOTAL = 150000;

// What the readers take on: a source file over 50 MiB, a DOCX body inflating past 50 MiB, a
// PDF of more than 2000 pages is refused (a failed extraction); reading stops once a document
// has given more than 200,000 characters.
inline constexpr std::size_t kSourceMaxBytes = 50u << 20;
inline constexpr std::size_t kDocxBodyMaxBytes = 50u << 20;
inline constexpr int kPdfMaxPages = 2000;
inline constexpr std::size_t kSourceMaxChars = 200000;

// The header between the brief and the first document, and the mark after a cut document.
extern const std::string _P2_SRC_HEADER;
extern const std::string _P2_SRC_TRUNCATED;

// One source file as plain text, by its lower-cased suffix: ".md" and ".txt" as read (invalid
// UTF-8 replaced), ".pdf" the pages' texts and ".docx" the body's paragraphs, each joined by
// one line break. No value for any other suffix or when no reader can be loaded. A failure
// (missing or damaged file, a refused size) logs "[p2-extract] <name>: <error>" at WARN and
// gives no value. Blocks while it reads: call it off the loop.
std::optional<std::string> _extract_source_text(const std::string& path);

// `brief` followed by the header and one block per source whose text could be extracted, in
// order, each cut to _P2_SRC_CHARS_PER_DOC characters, until the budget would be passed (that
// document and all after it are dropped). `brief` unchanged when nothing was inlined. The
// extraction runs on the blocking pool. Log lines start with "[<label>]".
asio::awaitable<std::string> _augment_brief_with_sources(std::string brief,
                                                         std::vector<std::string> source_paths,
                                                         std::string label);

namespace detail {
// A reader of one kind of file: the texts of its pages or paragraphs, in order; no value when
// the reader cannot be loaded on this machine. Throws for a file it cannot read.
using TextReader = std::function<std::optional<std::vector<std::string>>(const std::string& path)>;
// The PDF providers, tried in order (poppler-cpp, then pdftotext), and the DOCX reader.
std::vector<TextReader> pdf_providers();
TextReader docx_reader();
// Tests: stand-ins for the readers (an empty list: no PDF provider can be loaded); no value
// puts the real ones back.
void set_pdf_providers_for_tests(std::optional<std::vector<TextReader>> providers);
void set_docx_reader_for_tests(std::optional<TextReader> reader);
}  // namespace detail

}  // namespace zv::phases
