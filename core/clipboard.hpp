// The operating system's clipboard through its command-line tools (wl-clipboard on Wayland,
// xclip on X11), and the arm-then-poll protocol that tells a fresh copy from a stale one.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zv::core {

// Platform labels for which the missing-tool warning has been logged; only grows.
extern std::set<std::string> _clipboard_tool_missing_warned;

// The clipboard's text, trimmed; the empty text on any failure (never raises for a tool
// failure). Blocks its thread while the tool runs (at most 5 s per tool).
std::string get_clipboard();

// Empties the clipboard; silent on failure.
void clear_clipboard();

// Empties the clipboard right before the action that should copy, so that anything read
// afterwards came from that action.
void _arm_clipboard();

// Polls the clipboard until a value passes `accept` (any non-empty text when absent).
// Returns (accepted, seen): the first accepted value or empty, and the last non-empty value.
struct ClipboardPoll {
  int tries = 4;
  double delay = 0.25;  // seconds between reads
};
asio::awaitable<std::pair<std::string, std::string>> _read_clipboard_after_copy(
    std::function<bool(const std::string&)> accept = {}, ClipboardPoll poll = {});

// Logs the missing-tool warning once per platform label.
void _warn_clipboard_tool_missing_once(const std::string& platform_label,
                                       const std::vector<std::string>& tried);

}  // namespace zv::core
