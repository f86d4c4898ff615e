// HTML to Markdown for the report readers: libxml2's HTML parser and a writer of our own
// (ATX headings, "-" bullets at every depth, pipe tables, fenced code, links with their href
// verbatim where it can stand bare; `img`, `script` and `style` dropped with their text), then
// one clean-up pass that collapses blank runs and trims line ends. The writer's forms survive
// the clean-up and read back, in a CommonMark reader with GitHub's tables, as the elements
// they came from: loose lists stay loose and tight ones tight, a line break is a backslash at
// the line's end, a quote's empty lines keep their ">", and text that would read as markup is
// escaped.
#pragma once

#include <string>
#include <string_view>

namespace zv::phases {

// The Markdown of an HTML fragment. Empty text, with one WARN line, when libxml2 cannot be
// loaded. Invalid UTF-8 is read as U+FFFD. Synchronous, stateless, any thread.
std::string html_to_markdown(std::string_view html);

// The writer's raw output before the clean-up (for the tests of the writer itself).
std::string _html_to_markdown_raw(std::string_view html);

// The clean-up: split at LF, one empty line for every run of blank lines, trailing white
// space removed from every line, the whole trimmed.
std::string _clean_markdown(std::string_view md);

}  // namespace zv::phases
