// The one logger of the program, the action trace, and the colour vocabulary of every
// terminal screen.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/record.hpp"

namespace zv::core {

// Escape sequences (xterm 256-colour palette). They always hold their sequences; whether
// colour reaches the screen is decided by `_c` (and by callers testing `_USE_COLOR`).
// Concatenate them for combined attributes: `_c(_BOLD + _ACCENT, "x")`.
inline const std::string _ACCENT = "\x1b[38;5;75m";
inline const std::string _DIM = "\x1b[38;5;244m";
inline const std::string _OK = "\x1b[38;5;108m";
inline const std::string _WARN = "\x1b[38;5;214m";
inline const std::string _BRIGHT = "\x1b[38;5;231m";
inline const std::string _RED = "\x1b[38;5;160m";
inline const std::string _ERR = _RED;
inline const std::string _BOLD = "\x1b[1m";
inline const std::string _RESET = "\x1b[0m";

// True only when standard output was a terminal when the module loaded. Set once by
// `_init_use_color`; read-only afterwards.
extern bool _USE_COLOR;

// While true, `_sweep_log` drops its lines (raised by the read-only profile probe).
extern bool _BROWSER_SWEEP_QUIET;

// Decides `_USE_COLOR` from standard output, once, during module load (after the stream
// set-up). Any failure of the test leaves colour off.
void _init_use_color();

// The text form of a value as log lines print it: text as is, an error's message, a real
// number the way the program prints floats ("1800.0"), anything else through fmt.
template <class T>
std::string text_form(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    return v.what();
  } else if constexpr (std::is_same_v<T, Record>) {
    return v.is_string() ? v.template get<std::string>() : dumps(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return float_text(static_cast<double>(v));
  } else {
    return fmt::format("{}", v);
  }
}

// Prints "[HH:MM:SS] [LEVEL] message" (local time) and a newline to standard output in one
// write. Never filters by level; safe from any thread.
void log(std::string_view msg, std::string_view level = "INFO");

template <class M, class L = std::string_view>
requires(!(std::is_convertible_v<const M&, std::string_view> &&
           std::is_convertible_v<const L&, std::string_view>)) void log(const M& msg,
                                                                        const L& level = "INFO") {
  log(std::string_view(text_form(msg)), std::string_view(text_form(level)));
}

// "[HH:MM:SS] [ACTION] action — details" (no dash when details are empty).
void log_action(std::string_view action, std::string_view details = "");

// `log` unless `_BROWSER_SWEEP_QUIET` is raised, then nothing.
void _sweep_log(std::string_view msg, std::string_view level = "INFO");

// color + text + reset when colour is on; the text unchanged when it is off.
std::string _c(std::string_view color, std::string_view text);

// "kill -9 <pid>".
std::string _kill_pid_hint(std::string_view pid = "<pid>");
std::string _kill_pid_hint(long long pid);

// Where the user can see and stop stray processes of the program.
std::string _process_manager_label();

// The name of the per-user start-at-login installation.
std::string _supervisor_artifact_label();

// File name of the launcher that starts the program from a source checkout; part of the
// process-manager label and of the health probe's User-Agent.
inline constexpr std::string_view _LAUNCHER_FILE_NAME = "zelvane";

}  // namespace zv::core
