/*
 * Turns the user's source files into plain text and appends them to a brief as labelled blocks.
 * extract chooses a route by suffix: plain text is read directly, a PDF goes through a list of
 * providers, a DOCX through one reader. Among the readers a missing value means the reader cannot
 * run here, while an exception means this file failed; extract turns the exception into an error
 * string that its callers log. _augment_brief_with_sources extracts one path at a time on the
 * blocking pool, then applies the per-document and total limits. The only mutable shared state is
 * the pair of reader overrides, guarded by one mutex.
 */
#include "phases/brief/source_text.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>
#include <pugixml.hpp>
#include <zip.h>

#include <filesystem>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"

namespace zv::phases {

namespace fs = std::filesystem;

const std::string _P2_SRC_HEADER =
    "\n\n══════ ATTACHED SOURCE DOCUMENTS ══════\n"
    "Below are the full contents of the source files the user attached. Use them as the primary "
    "source material for your research.\n\n";
const std::string _P2_SRC_TRUNCATED = "\n…[truncated]";

namespace detail {
namespace {

// Guards both overrides below. The getters return copies made under the lock, so a reader runs
// after the lock is released and a slow extraction blocks nobody else.
std::mutex readers_mu;
std::optional<std::vector<TextReader>> pdf_override;
std::optional<TextReader> docx_override;

// Collects page or paragraph texts until more than kSourceMaxChars characters were given.
struct Pieces {
  std::vector<std::string> texts;
  std::size_t chars = 0;
  // Strictly greater, so exactly 200,000 characters is not yet full. The piece that crosses the
  // limit is kept whole, and the result can exceed it by most of one page or paragraph.
  bool full() const { return chars > kSourceMaxChars; }
  void add(std::string t) {
    // The extra 1 is the line break that joined() later puts between pieces, so chars matches the
    // length of the final text: pieces of 3 and 4 characters count 3 + 1 + 4 = 8.
    chars += core::char_count(t) + (texts.empty() ? 0 : 1);
    texts.push_back(std::move(t));
  }
};

std::optional<std::vector<std::string>> poppler_pages(const std::string& path) {
  poppler::document* raw = nullptr;
  try {
    raw = poppler::document::load_from_file(path);
  } catch (const std::runtime_error&) {
    return std::nullopt;  // the library cannot be loaded here (its first call says so)
  }
  if (!raw) throw std::runtime_error("cannot open the PDF (damaged or encrypted)");
  std::unique_ptr<poppler::document> doc(raw);
  const int n = doc->pages();
  if (n > kPdfMaxPages)
    throw std::runtime_error("the PDF has " + std::to_string(n) + " pages, more than " +
                             std::to_string(kPdfMaxPages));
  Pieces out;
  for (int i = 0; i < n && !out.full(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) {
      // An empty piece stands in for a page that cannot be created, so one bad page does not fail
      // the document and the later pages keep their positions.
      out.add(std::string());
      continue;
    }
    auto bytes = page->text().to_utf8();
    std::string text = core::valid_utf8(std::string_view(bytes.data(), bytes.size()));
    // The reader ends each page with a line break and a form feed; pages are joined by one
    // line break instead.
    if (!text.empty() && text.back() == '\f') text.pop_back();
    // The order matters: the line break sits in front of the form feed and is only last once that
    // is gone. At most one of each is removed, so further blank lines at the end of a page stay.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    out.add(std::move(text));
  }
  // A member is not moved implicitly on return; without std::move each page's string would be
  // copied.
  return std::move(out.texts);
}

std::optional<std::vector<std::string>> pdftotext_pages(const std::string& path) {
  // Asking for one page past the limit (2001) makes an oversized PDF show itself without
  // converting all of it: more than 2000 pieces come back and the size check below refuses the
  // file.
  core::ProcResult r = core::run_process(
      {"pdftotext", "-q", "-enc", "UTF-8", "-l", std::to_string(kPdfMaxPages + 1), path, "-"},
      {.err = core::Stdio::Null, .timeout = std::chrono::seconds(60)});
  // A program that did not start counts as a reader that is absent here, so extract may try
  // another. The timeout and a bad exit code throw instead, which ends the search for this file.
  if (!r.started) return std::nullopt;
  if (r.timed_out) throw std::runtime_error("pdftotext did not finish in 60 s");
  if (r.exit_code != 0)
    throw std::runtime_error("pdftotext failed (exit " + std::to_string(r.exit_code) + ")");
  // One form feed ends each page.
  std::vector<std::string> pages;
  // start is the offset just after the last form feed. For "ab\fc\f" the loop stores "ab" and "c"
  // and leaves start at 5, the size of the output.
  std::size_t start = 0;
  for (std::size_t i = 0; i < r.out.size(); ++i) {
    if (r.out[i] != '\f') continue;
    pages.push_back(r.out.substr(start, i - start));
    start = i + 1;
  }
  // Keeps text that no form feed closes. When the output ends in a form feed, start equals the
  // size and no empty page is added.
  if (start < r.out.size()) pages.push_back(r.out.substr(start));
  if (pages.size() > static_cast<std::size_t>(kPdfMaxPages))
    throw std::runtime_error("the PDF has more than " + std::to_string(kPdfMaxPages) + " pages");
  Pieces out;
  for (auto& p : pages) {
    if (out.full()) break;
    out.add(core::valid_utf8(p));
  }
  return std::move(out.texts);
}

// Drops the namespace prefix, so "w:p" and "p" both compare as "p" whichever prefix the document
// uses.
std::string_view local_name(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The text of one paragraph: its runs' texts, tabs and breaks, in document order.
std::string paragraph_text(const pugi::xml_node& p) {
  std::string out;
  std::vector<pugi::xml_node> stack;
  // Children are pushed last to first so that the first is popped first: a, b, c go on as c, b, a
  // and are visited as a, b, c. The explicit stack also keeps deeply nested markup off the call
  // stack.
  for (auto c = p.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  while (!stack.empty()) {
    auto node = stack.back();
    stack.pop_back();
    // Text nodes are dropped here. Only the content of a "t" element reaches the result, through
    // child_value below, so white space between tags does not leak in.
    if (node.type() != pugi::node_element) continue;
    auto name = local_name(node.name());
    if (name == "t") {
      out += node.child_value();
      continue;
    }
    if (name == "tab") out += '\t';
    if (name == "br" || name == "cr") out += '\n';
    for (auto c = node.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  }
  return out;
}

// zip_discard frees the archive without writing anything back and cannot fail, which suits a
// handle opened read-only.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::optional<std::vector<std::string>> docx_paragraphs(const std::string& path) {
  int err = 0;
  zip_t* raw = nullptr;
  try {
    raw = zip_open(path.c_str(), ZIP_RDONLY, &err);
  } catch (const std::runtime_error&) {
    return std::nullopt;  // libzip cannot be loaded here
  }
  if (!raw) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw std::runtime_error("not a DOCX archive: " + why);
  }
  std::unique_ptr<zip_t, ZipCloser> archive(raw);
  // Declared after archive so that on each exit, the throws below included, the entry is closed
  // before the archive it belongs to. The explicit resets further down keep the same order.
  std::unique_ptr<zip_file_t, ZipFileCloser> body(zip_fopen(raw, "word/document.xml", 0));
  if (!body) throw std::runtime_error("no document body (word/document.xml)");
  // The body is inflated piece by piece, so a small archive cannot unpack into any size.
  std::string xml;
  char buf[1 << 16];
  for (;;) {
    zip_int64_t got = zip_fread(body.get(), buf, sizeof buf);
    if (got < 0) throw std::runtime_error("the document body does not inflate");
    if (got == 0) break;
    // Tested before the append, so xml never grows past 52,428,800 bytes; a body of exactly that
    // size is accepted.
    if (xml.size() + static_cast<std::size_t>(got) > kDocxBodyMaxBytes)
      throw std::runtime_error("the document body inflates past 50 MiB");
    xml.append(buf, static_cast<std::size_t>(got));
  }
  body.reset();
  archive.reset();

  // The optional moves construction into the try block, where a failed library load can be caught,
  // while the document itself outlives that block.
  std::optional<pugi::xml_document> doc;
  try {
    doc.emplace();
  } catch (const std::runtime_error&) {
    return std::nullopt;  // pugixml cannot be loaded here
  }
  auto parsed = doc->load_buffer(xml.data(), xml.size());
  if (!parsed) throw std::runtime_error(std::string("document body: ") + parsed.description());
  pugi::xml_node root = doc->first_child();
  while (root && root.type() != pugi::node_element) root = root.next_sibling();
  // Stays a null node when no body element is found. Its first_child is null as well, so the
  // result is then an empty list and not an error.
  pugi::xml_node bodyn;
  for (auto c = root.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c.name()) == "body") {
      bodyn = c;
      break;
    }
  Pieces out;
  for (auto c = bodyn.first_child(); c && !out.full(); c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c.name()) == "p") out.add(paragraph_text(c));
  return std::move(out.texts);
}

}  // namespace

std::vector<TextReader> pdf_providers() {
  std::lock_guard lk(readers_mu);
  // An engaged override wins even when its list is empty; extract then ends with neither text nor
  // error.
  if (pdf_override) return *pdf_override;
  return {TextReader(&poppler_pages), TextReader(&pdftotext_pages)};
}

TextReader docx_reader() {
  std::lock_guard lk(readers_mu);
  if (docx_override) return *docx_override;
  return TextReader(&docx_paragraphs);
}

void set_pdf_providers_for_tests(std::optional<std::vector<TextReader>> providers) {
  std::lock_guard lk(readers_mu);
  pdf_override = std::move(providers);
}

void set_docx_reader_for_tests(std::optional<TextReader> reader) {
  std::lock_guard lk(readers_mu);
  docx_override = std::move(reader);
}

}  // namespace detail

namespace {

// Empty parts keep their separators: "a", "" and "b" become "a\n\nb".
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

// The extraction without its log line: the text, or none, and the failure's text when one
// was caught.
struct Extracted {
  std::optional<std::string> text;
  // Empty when nothing failed. If text is unset too, the suffix is not handled or no reader can
  // run here, and log_failure is not called.
  std::string error;
};

Extracted extract(const std::string& path) {
  Extracted r;
  const fs::path p(path);
  // "Report.PDF" gives ".pdf". A file named just ".pdf" has no extension by the rules of
  // std::filesystem and is not handled.
  const std::string suffix = core::to_lower_ascii(p.filename().extension().string());
  try {
    const bool plain = suffix == ".md" || suffix == ".txt";
    if (!plain && suffix != ".pdf" && suffix != ".docx") return r;
    // Throws for a missing path, which the catch below turns into the error text. The size limit
    // is applied before any content is read.
    const auto size = fs::file_size(p);
    if (size > kSourceMaxBytes)
      throw std::runtime_error("the file is " + std::to_string(size >> 20) +
                               " MiB, more than 50 MiB");
    if (plain) {
      core::FileReadError err;
      auto bytes = core::read_file_or_error(p, err);
      if (!bytes) throw std::runtime_error(std::string(err.call) + ": " + std::strerror(err.err));
      std::string text = core::valid_utf8(*bytes);
      // Leaves 200,001 characters of a longer text, in step with the paged readers, which also
      // stop just past the limit. That is still far above the 50,000 per document, so the paste
      // cuts and marks it as usual.
      if (core::char_count(text) > kSourceMaxChars) text = core::cut_chars(text, kSourceMaxChars + 1);
      r.text = std::move(text);
      return r;
    }
    if (suffix == ".pdf") {
      // The first provider that returns a value ends the search, even with an empty list. An
      // exception ends it as well, because the catch lies outside this loop: a damaged PDF is not
      // handed to the next provider.
      for (auto& provider : detail::pdf_providers()) {
        auto pages = provider(path);
        if (!pages) continue;
        r.text = joined(*pages);
        return r;
      }
      return r;  // no provider here
    }
    auto paragraphs = detail::docx_reader()(path);
    if (paragraphs) r.text = joined(*paragraphs);
  } catch (const std::exception& e) {
    r.text.reset();
    r.error = e.what();
    // Callers recognise a failure only by a non-empty error, so an exception without a message
    // needs this fallback.
    if (r.error.empty()) r.error = "extraction failed";
  }
  return r;
}

void log_failure(const std::string& path, const std::string& error) {
  core::log("[p2-extract] " + fs::path(path).filename().string() + ": " + error, "WARN");
}

}  // namespace

std::optional<std::string> _extract_source_text(const std::string& path) {
  Extracted r = extract(path);
  if (!r.error.empty()) log_failure(path, r.error);
  return r.text;
}

// The arguments are taken by value so that they live in the coroutine's frame across the
// suspension at each extraction.
asio::awaitable<std::string> _augment_brief_with_sources(std::string brief,
                                                         std::vector<std::string> source_paths,
                                                         std::string label) {
  if (source_paths.empty()) co_return brief;
  const std::string tag = "[" + label + "] ";
  std::string blocks;
  std::size_t total = 0;
  int inlined = 0;
  for (const auto& path : source_paths) {
    const std::string name = fs::path(path).filename().string();
    // The path is captured by copy, so the job on the pool thread owns what it reads.
    auto job = [path] { return extract(path); };
    Extracted r = co_await core::run_blocking(std::move(job));
    if (!r.error.empty()) log_failure(path, r.error);
    // A document of nothing but white space strips to an empty string and is handled like one
    // without text.
    std::string text = r.text ? core::strip(*r.text) : std::string();
    if (text.empty()) {
      // Phase 3 takes only these types: any other file goes no further than this paste.
      std::string suffix = core::to_lower_ascii(fs::path(path).extension().string());
      const bool phase3_takes = suffix == ".md" || suffix == ".txt" || suffix == ".pdf" || suffix == ".docx";
      core::log(tag + "Source '" + name + "' not inlined (no extractable text" +
                    (phase3_takes ? " — file still reaches NotebookLM in P3)" : ")"),
                "WARN");
      continue;
    }
    if (core::char_count(text) > _P2_SRC_CHARS_PER_DOC) {
      text = core::cut_chars(text, _P2_SRC_CHARS_PER_DOC) + _P2_SRC_TRUNCATED;
      core::log(tag + "Source '" + name + "' truncated to " +
                    std::to_string(_P2_SRC_CHARS_PER_DOC) + " chars for paste",
                "WARN");
    }
    const std::size_t len = core::char_count(text);
    // len includes the truncation mark, so a cut document counts 50,013 characters. Two of them
    // make 100,026; a third would reach 150,039 and is dropped. The header and the block titles
    // are not counted.
    if (total + len > _P2_SRC_CHARS_TOTAL) {
      core::log(tag + "Source paste budget reached — '" + name +
                    "' and any remaining sources dropped",
                "WARN");
      // Leaves the loop instead of skipping ahead, so a smaller document later in the list is not
      // tried out of turn.
      break;
    }
    // Tests the number of blocks written, not the position in the list, because earlier sources
    // may have been skipped.
    if (inlined > 0) blocks += "\n\n";
    blocks += "--- SOURCE DOCUMENT: " + name + " ---\n" + text;
    total += len;
    ++inlined;
  }
  if (inlined == 0) co_return brief;
  core::log(tag + "Inlined " + std::to_string(inlined) + " source doc(s) (" +
            std::to_string(total) + " chars) into brief for paste");
  co_return brief + _P2_SRC_HEADER + blocks;
}

}  // namespace zv::phases
