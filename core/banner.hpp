// Terminal chrome of the interactive commands: rules, the branded banner, the pairing banner,
// numbered step headers, a closing line that fades, and the supervised-state rune.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/console.hpp"

namespace zv::core {

// The signature glyph at the head of the banner's tagline.
inline constexpr std::string_view _SIGIL = "\u25c6";

// `char` repeated max(10, min(max_width, columns - 4)) times, coloured. Prints nothing.
std::string _rule(std::string_view ch = "\u2500", std::string_view color = _DIM,
                  int max_width = 62);

// Wipes the current status line: CR, max(20, columns - 2) spaces, CR; flushes.
void _clear_status_line();

// The seven-line banner that opens a subcommand.
void _branded_header(std::string_view tagline_text, std::string_view tagline_color,
                     std::string_view tagline_gloss);

// The pairing banner with its five-stage preview (nine lines).
void _setup_logo();

// "[n/total] title" between an empty line and a rule.
void _setup_step(int n, int total, std::string_view title);

// Prints `line`; on a colour terminal with `fade_to_color`, holds it for `hold_s` seconds and
// rewrites it in that colour.
void _print_with_flourish(std::string_view line,
                          std::optional<std::string> fade_to_color = std::nullopt,
                          double hold_s = 0.5);

// The supervised-state cell of a context strip.
std::string _zavuz_rune(bool supervised,
                        std::optional<std::string_view> transition_to = std::nullopt);

}  // namespace zv::core
