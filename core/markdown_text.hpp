// Markdown read as the text it shows: what a reader of a report takes as text (its source
// addresses, the sentences around them, its section titles, the screens that tell a report
// from a checklist or a list of links) reads this form, not the Markdown.
//
//   markdown_plain_text("- \\[x] see [https://a.test/\\_x](https://a.test/_x)")
//     == "- [x] see https://a.test/_x"
//
// Line by line, each line of the Markdown one line of the text:
// - a backslash before ASCII punctuation is dropped (the character stays), and so is the
//   backslash of a hard line break at a line's end;
// - a link `[text](address)` reads as its text and then its address in parentheses, once each:
//   "text (address)", or the address alone where the text is the address itself; an
//   autolink `<address>` reads as the address;
// - a code span reads as its content, without its backticks or escapes removed; the lines
//   of a fenced code block stay as they are;
// - everything else (block markers, emphasis markers, raw HTML) stays as written.
#pragma once

#include <string>
#include <string_view>

namespace zv::core {

std::string markdown_plain_text(std::string_view md);

}  // namespace zv::core
