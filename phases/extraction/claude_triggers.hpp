// The computer-use steps of Claude's extraction ladder and its copy trigger. A step runs one
// computer-use mission under its cap and gives the loop's record unchanged (the cap's
// core::TimeoutError leaves it); the navigation steps open the last artifact card so that the
// final report shows in the right panel, the copy step copies that panel. The trigger makes the
// copy happen for the clipboard-hijack runner, which alone decides whether it worked.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <string>

#include "browser/browser.hpp"
#include "browser/copy_gate.hpp"
#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"
#include "core/record.hpp"
#include "phases/extraction/clipboard_capture.hpp"

namespace zv::phases {

// What every step needs; taken by value by each step.
struct ClaudeCuaContext {
  cdp::PagePtr page;
  browser::BrowserPtr browser;
  core::llm::AnthropicClient client;
  bool verbose = false;
};

inline constexpr std::chrono::seconds kClaudeNavCap{120};       // the ladder's own navigation
inline constexpr std::chrono::seconds kClaudeT3NavCap{180};     // the trigger's navigation
inline constexpr std::chrono::seconds kClaudeT3CopyCap{180};

// The ladder's navigation when its own click on the last card missed.
asio::awaitable<Record> _nav_a_cua(ClaudeCuaContext ctx, int artifact_count);
// ... when the panel's content did not appear after that click.
asio::awaitable<Record> _nav_b_cua(ClaudeCuaContext ctx, int artifact_count);
// The trigger's navigation, before its copy.
asio::awaitable<Record> _nav_c_cua(ClaudeCuaContext ctx, int artifact_count);
// The trigger's copy of the open panel.
// Its inputs go through `guard` when one is given.
asio::awaitable<Record> _claude_t3_copy_cua(ClaudeCuaContext ctx, browser::CopyGuardPtr guard = nullptr);

// The copy trigger: the tab made current; with two or more artifacts the navigation hotspot
// ("2d-nav", its failures logged and absorbed) and a 1 s pause; the copy hotspot ("2d-copy",
// its errors leave the trigger), a 1 s pause, and the tab's selection cleared.
// `artifact_count` is fixed when the trigger is built.
// The copy hotspot's inputs (both legs) go through `guard` when one is given; the navigation,
// which clicks only artifact cards, runs without it.
CopyTrigger _claude_t3_trigger(ClaudeCuaContext ctx, std::string label, int artifact_count,
                               browser::CopyGuardPtr guard = nullptr);

// The runner's limit around that trigger: 400 s plus the act legs' 120 s and 150 s when armed.
long long _claude_t3_timeout_ms();

}  // namespace zv::phases
