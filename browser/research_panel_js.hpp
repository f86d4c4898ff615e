// The page-script fragment that reads activity rows out of a research side panel, shared by
// the Gemini and Claude scrapers (they pick and qualify their panels differently, then read
// rows the same way).
#pragma once

namespace zv::browser {

// Defines, inside a page script:
//   ROW_RE             an activity verb at the start of a row (case-insensitive)
//   panelRows(roots)   -> {rows: [{text, check, spinner, pattern}], live}
// Rows are the short text boxes of each root in document order (no list inside, not a
// shouted label, at least 8 letters, at most 3 line breaks), each kept once by its first 80
// characters across all roots and cut to 220; `live` is the first row with a spinner, cut
// to 160.
extern const char* const kPanelRowsJs;

}  // namespace zv::browser
