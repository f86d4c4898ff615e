// The desktop clipboard as another program on the desktop sees it: xclip itself, outside the
// program's clipboard lock (the code under test may hold it while a test looks).
#pragma once

#include <chrono>
#include <string>

#include "core/proc.hpp"
#include "core/text.hpp"

namespace zv::testkit {

// The clipboard's text, trimmed; empty when xclip fails.
inline std::string read_desktop_clipboard() {
  core::ProcResult r = core::run_process({"xclip", "-selection", "clipboard", "-o"},
                                         {.timeout = std::chrono::seconds(5)});
  return r.ok() ? std::string(core::strip(r.out)) : std::string();
}

// Empties the clipboard as xclip does (its selection owner stays behind with the empty text).
inline void clear_desktop_clipboard() {
  core::run_process({"xclip", "-selection", "clipboard", "-i"}, {.stdin_text = std::string(),
                                                                .out = core::Stdio::Null,
                                                                .err = core::Stdio::Null,
                                                                .timeout = std::chrono::seconds(5)});
}

}  // namespace zv::testkit
