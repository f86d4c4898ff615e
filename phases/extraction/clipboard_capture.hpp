// Capturing what a copy action hands to the clipboard, from inside the page, without reading
// the operating system's clipboard:
// - `_run_with_clipboard_hijack` hooks the page and every frame of it (copy events, the
//   selection, `navigator.clipboard.writeText` and `write`), runs a trigger that makes the
//   copy happen, and reads back the longest text any frame saw;
// - `_copy_via_hijack` clicks the page's own Copy control (directly, or through a kebab
//   menu) with hooks installed by the same page script, in the main document only.
// The hooks only observe: the copy goes on to the clipboard as it would without them, the
// desktop's included, so both take the held clipboard lock and do nothing without it
// (`browser::copying`); a trigger that is a computer-use mission takes it around its inputs
// instead (`browser::CopyGuard`). The two keep page globals of their own, so both can be installed on one
// page.
#pragma once

#include <asio.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "browser/copy_gate.hpp"
#include "cdp/page.hpp"
#include "core/clipboard.hpp"

namespace zv::phases {

// Makes a copy happen in the agent's tab (a chord, a click, a computer-use mission); what it
// returns is not looked at.
using CopyTrigger = std::function<asio::awaitable<void>()>;

// The longest capture of at least `min_chars` characters, exactly as the page held it, or
// empty text. Raises nothing for failures of the page, its frames or the trigger; a
// cancellation goes on to the caller once the hooks are out. Without `held` held nothing runs
// (one line) and the text is empty.
asio::awaitable<std::string> _run_with_clipboard_hijack(const core::ClipboardLock& held, cdp::PagePtr page,
                                                        std::string label,
                                                        CopyTrigger trigger,
                                                        long long timeout_ms = 30000,
                                                        long long min_chars = 500);

// The same for a trigger whose copies are a computer-use mission's, its inputs going through
// `guard`: the hooks are installed and read without the clipboard lock, which the guard takes
// only around the mission's inputs (and reads what each copied), so the lock is not held for
// the mission's model turns. A mission the guard refused copies nothing.
asio::awaitable<std::string> _run_with_clipboard_hijack(browser::CopyGuardPtr guard, cdp::PagePtr page,
                                                        std::string label, CopyTrigger trigger,
                                                        long long timeout_ms = 30000,
                                                        long long min_chars = 500);

struct CopyButtonOptions {
  std::optional<std::vector<std::string>> canvas_root_selectors;
  std::optional<std::vector<std::string>> kebab_selectors;
  std::optional<std::string> menuitem_text_pattern;
  std::optional<std::vector<std::string>> direct_copy_selectors;
  // No value: dialogs, code blocks and navigation are excluded; an empty list excludes nothing.
  std::optional<std::vector<std::string>> scoping_excludes;
  long long wait_ms = 5000;
  long long min_chars = 500;
};

// The exclusions used when the caller names none.
const std::vector<std::string>& copy_default_excludes();

// The captured text (or the Markdown of captured HTML) when it reaches `min_chars`; empty
// text on every failure, with one line. Without `held` held nothing is clicked (one line) and
// the text is empty.
asio::awaitable<std::string> _copy_via_hijack(const core::ClipboardLock& held, cdp::PagePtr page,
                                              std::string label,
                                              CopyButtonOptions options = {});

}  // namespace zv::phases
