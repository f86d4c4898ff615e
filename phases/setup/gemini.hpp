// Gemini's Deep Research set-up: pick the newest model of the phase-2 family and its thinking
// level, then reach the Deep Research switch by the first UI path that works ("+" menu, More
// tools, Tools menu, direct pill, model dropdown) and verify it on the composer.
#pragma once

#include <asio.hpp>

#include <optional>
#include <string>
#include <utility>

#include "cdp/page.hpp"
#include "core/record.hpp"

namespace zv::phases {

// The thinking word: the labels' "thinking" entry trimmed and lower-cased when it is text made
// only of a-z, 0-9 and spaces; "extended" otherwise (also for missing or empty labels).
std::string _gemini_thinking_word(const std::optional<Record>& labels);

// The retries of the thinking level: VX_GEMINI_EXTENDED_TRIES read now, a base-10 integer with
// surrounding blanks and a sign; 3 for anything else. No bound.
long long _gemini_extended_tries();

// What the two thinking-menu probes read: the page, the dump and mode scripts, the word.
struct GeminiProbe {
  cdp::PagePtr page;
  std::string menu_dump_js;
  std::string read_mode_js;
  std::string think;
};

// Logs the shown menu rows at DEBUG under `tag` (the JSON cut at 1200 characters, non-ASCII
// escaped; "dump-failed: " and the error when the read fails).
asio::awaitable<void> _dump_thinking_menu(GeminiProbe probe, std::string tag);
// Whether the mode button names the thinking word, and what it reads ("" when unreadable).
asio::awaitable<std::pair<bool, std::string>> _mode_shows_extended(GeminiProbe probe);

// Clicks the highest family row offered (or the pinned one, or the highest below
// `step_below`) and sets the thinking level; true when a family row was clicked. Records
// `_P2_PICKED_VERSION["gemini"]` and `_P2_THINKING_STATE["gemini"]`. Raises only a cancellation.
asio::awaitable<bool> _gemini_select_flash_model(cdp::PagePtr page, std::optional<double> pin_model,
                                                 std::optional<double> step_below);

// True only when the final composer read shows Deep Research on. Raises only a cancellation.
asio::awaitable<bool> setup_gemini_dr(cdp::PagePtr page, std::optional<double> pin_model,
                                      std::optional<double> step_below);

// Fills the "gemini" entry of the set-up table (phases/hv/setup_table.hpp).
void _register_gemini_setup();

}  // namespace zv::phases
