/*
 * Builds each piece of terminal output as one string, coloured through _c, and writes it to stdout
 * in a single call. Rules and the status wipe take their width from the terminal at the time of
 * the call. Output is flushed only where timing matters: after the wipe and around the fade.
 */
#include "core/banner.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/regex.hpp"
#include "core/terminal.hpp"

namespace zv::core {

namespace {

void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string repeat(std::string_view piece, int n) {
  std::string s;
  // A negative count cast to size_t would ask for a huge buffer, hence the floor of 0.
  s.reserve(piece.size() * static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

}  // namespace

std::string _rule(std::string_view ch, std::string_view color, int max_width) {
  // With the default limit of 62, 80 columns give 62, 40 give 36, and 8 give the minimum of 10.
  int width = std::max(10, std::min(max_width, terminal_columns() - 4));
  return _c(color, repeat(ch, width));
}

void _clear_status_line() {
  // At 80 columns this writes 78 spaces; stopping short of the edge keeps the cursor on its row,
  // so the final CR returns to the same line.
  int width = std::max(20, terminal_columns() - 2);
  out("\r" + std::string(static_cast<size_t>(width), ' ') + "\r");
  std::fflush(stdout);
}

void _branded_header(std::string_view tagline_text, std::string_view tagline_color,
                     std::string_view tagline_gloss) {
  std::string bar = _rule("\u2501");
  std::string text;
  text += "\n";
  text += "  " + bar + "\n";
  text += "\n";
  text += std::string(19, ' ') + _c(_BOLD + _ACCENT, "ZELVANE") + "\n";
  text += std::string(16, ' ') + _c(tagline_color, _SIGIL) + "  " +
          _c(tagline_color, tagline_text) + " " + _c(_DIM, "\u00b7") + " " +
          _c(_DIM, tagline_gloss) + "\n";
  text += "\n";
  text += "  " + bar + "\n";
  out(text);
}

void _setup_logo() {
  _branded_header("vinculum", _BOLD + _ACCENT, "the bond is forged");
  static constexpr std::string_view stages[] = {" Token   ", " On StartUp   ", " API Keys   ",
                                                " Logins   ", " Ready"};
  std::string line = "\n  " + _c(_DIM, "Five steps:");
  for (size_t i = 0; i < std::size(stages); ++i) {
    line += "   " + _c(_ACCENT, std::to_string(i + 1)) + std::string(stages[i]);
    if (i + 1 < std::size(stages)) line += _c(_DIM, "\u2192");
  }
  out(line + "\n");
}

void _setup_step(int n, int total, std::string_view title) {
  std::string text = "\n";
  text += "  " + _c(_ACCENT + _BOLD, "[" + std::to_string(n) + "/" + std::to_string(total) + "]") +
          " " + _c(_BOLD, title) + "\n";
  text += "  " + _rule("\u2500", _DIM, 58) + "\n";
  out(text);
}

void _print_with_flourish(std::string_view line, std::optional<std::string> fade_to_color,
                          double hold_s) {
  out(std::string(line) + "\n");
  // The line is already out by now, so piped or colourless output keeps it unchanged.
  if (!fade_to_color || !_USE_COLOR || !stdout_is_terminal()) return;
  // The line's own colour codes must go, or they would override the fade colour in the second
  // print.
  static const Regex escapes("\x1b\\[[0-9;]*m");
  std::string plain = escapes.replace(line, "");
  std::fflush(stdout);
  if (hold_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(hold_s));
  // Moves up one row, erases it and prints again, which expects the line to fill a single row.
  out("\x1b[F\r\x1b[2K" + _c(*fade_to_color, plain) + "\n");
  std::fflush(stdout);
}

std::string _zavuz_rune(bool supervised, std::optional<std::string_view> transition_to) {
  if (supervised) return _c(_OK, "\u25c6 vigilans");
  // An absent transition equals neither string and, like an unknown one, falls through to the
  // plain dim form.
  if (transition_to == "on") return _c(_DIM, "\u25c7 quiescens \u2192 ") + _c(_OK, "vigilans");
  if (transition_to == "nothing-to-undo")
    return _c(_DIM, "\u25c7 quiescens \u2014 nothing to undo");
  return _c(_DIM, "\u25c7 quiescens");
}

}  // namespace zv::core
