// The page scripts of the clipboard captures, all run in the page's own world (they replace
// the page's `navigator.clipboard` functions).
#pragma once

namespace zv::phases::capture_js {

// Runner: hooks this frame's window; false when hooks of a running capture are already in.
extern const char* const kInstall;
// Runner: the longest text seen ("" when none), its length in characters, and the removal.
extern const char* const kRead;
extern const char* const kLength;
extern const char* const kUnhook;
// Copy button: hooks, click, wait, restore, answer; takes the options record.
extern const char* const kCopyButton;

}  // namespace zv::phases::capture_js
