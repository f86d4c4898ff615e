// NotebookLM's own page driven directly, before any computer-use mission: the click on the
// first control whose label matches a pattern list, the close of leftover dialogs, the adding
// of files to the open notebook (its file input, or its Upload button and the browser's armed
// file chooser), the creation of a notebook with the upload and a settled wait for its source
// rows, and the rename that never types.
//
//   std::string hit = co_await _nlm_click_first(page, _NLM_ADD_SOURCE_PATTERNS);
//   std::set<std::string> ok = co_await _nlm_dom_upload_sources(browser, page, files);
//   bool renamed = co_await _nlm_dom_rename(page, "Solar storage");
//
// None of them lets a page failure out: each gives its neutral value (empty text, false, an
// empty set) and the caller hands what is missing to its computer-use fallback. Cancellation
// passes. Log lines are "[" + label + "] " + text.
#pragma once

#include <asio.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser.hpp"
#include "cdp/page.hpp"

namespace zv::phases {

// Pattern lists: page-syntax regular expressions, matched case-insensitively; earlier ones win.
using NlmPatterns = std::vector<std::string>;
// The home page's control that creates a notebook.
extern const NlmPatterns _NLM_CREATE_PATTERNS;
// The notebook's control that opens the Add-sources dialog.
extern const NlmPatterns _NLM_ADD_SOURCE_PATTERNS;
// The dialog's control that opens the native file chooser.
extern const NlmPatterns _NLM_CHOOSER_PATTERNS;

// The control-click script: ({patterns}) -> the clicked control's label (aria-label, else its
// text without a leading icon ligature) cut to 80, or "". Patterns outermost, then the open
// dialogs over 200 x 100 px before the whole document, then candidates in document order;
// controls under 8 px in either direction are never clicked.
extern const std::string _NLM_CLICK_JS;

// Clicks the first control matching `patterns`; its label, or "" when nothing matched or the
// page failed.
asio::awaitable<std::string> _nlm_click_first(cdp::PagePtr page, NlmPatterns patterns);

// Closes open dialogs over 200 x 100 px by their close or cancel button (then waits 1 s), or,
// when none had one, presses Escape once (then 0.5 s). Never raises.
asio::awaitable<void> _nlm_close_dialogs(cdp::PagePtr page, std::string label = "NotebookLM");

// Gives `paths` to the open notebook: a file input (opened by the Add-sources control when
// needed) takes them all at once, or one by one when it refuses several; without an input,
// each path is armed on the browser's chooser queue and the Upload control clicked. True when
// a submission fired; whether NotebookLM took the files is the census's to say. The chooser
// queue is empty on every return.
asio::awaitable<bool> _nlm_dom_add_files(browser::BrowserPtr browser, cdp::PagePtr page,
                                         std::vector<std::filesystem::path> paths,
                                         std::string label = "NotebookLM");

// Creates a notebook from the home page (a page already on a notebook is reused), adds
// `md_files` and waits for their rows (30 censuses 3 s apart, ending when all show), then
// closes leftover dialogs. The file names confirmed by the last census; empty on any failure.
asio::awaitable<std::set<std::string>> _nlm_dom_upload_sources(
    browser::BrowserPtr browser, cdp::PagePtr page, std::vector<std::filesystem::path> md_files,
    std::string label = "NotebookLM");

// Sets the notebook title through the input's native value setter and its input/change events
// (the field ignores select-all, so typing would append), then reads it back 1.5 s later. True
// only when the new title reads back.
asio::awaitable<bool> _nlm_dom_rename(cdp::PagePtr page, std::string title,
                                      std::string label = "NotebookLM");

// Names as a bracketed list of single-quoted texts: ['chatgpt.md', 'gemini.md'].
std::string _nlm_quoted_list(const std::vector<std::string>& names);

}  // namespace zv::phases
