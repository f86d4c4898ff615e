// The computer-use loop: a Claude model drives the session's current tab through the computer
// tool, one screenshot per answer, until it stops asking for actions, the turns run out, the
// run stops, the caller aborts or the model API fails for good.
//
//   auto result = co_await agent_loop(client, browser, system, mission, {.agent_name = "gemini",
//                                                                         .phase = 2});
//   result["status"]  // "done", "max_iterations", "stopped", "aborted", "clipboard_busy" or "error"
//
// Each request carries the three newest screenshots; older ones are replaced by a short text,
// their tool results kept, so a long mission stays within the model API's request limits.
//
// The model call runs on the blocking pool, so the loop's other tasks keep running; a
// cancellation of the caller (a time-out of its own) ends the call at once and the late reply
// is dropped unseen.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "browser/browser.hpp"
#include "browser/copy_gate.hpp"
#include "core/llm/anthropic.hpp"
#include "core/loop.hpp"
#include "core/record.hpp"

namespace zv::browser {

struct AgentLoopOptions {
  std::string model;  // empty: CUA_MODEL
  int max_iterations = 30;
  bool verbose = false;
  std::optional<int> phase;               // none: the run's current phase decides card routing
  std::optional<std::string> agent_name;  // enables "cua_action" events and per-agent cards
  cdp::PagePtr target_page;               // the tab the loop is anchored to
  const core::Event* abort_event = nullptr;
  // A mission that may copy: its input actions go through this guard (see CopyGuard), and the
  // loop ends with "clipboard_busy" at an action the guard refused.
  CopyGuardPtr copy_guard;
  // When the caller's own time-out ends the mission (on the wait clock): the copy guard's last
  // look ends before it. Unset: no cap of its own.
  std::chrono::steady_clock::time_point ends_by{};
};

// {"status", "text"}.
asio::awaitable<Record> agent_loop(const core::llm::AnthropicClient& client, BrowserPtr browser,
                                   std::string system_prompt, std::string user_message,
                                   AgentLoopOptions options = {});

// agent_loop under the caller's own cap `cap` (core::with_timeout, which throws TimeoutError
// when it ends the mission), with `ends_by` set to the cap's end.
asio::awaitable<Record> agent_loop_within(std::chrono::steady_clock::duration cap,
                                          const core::llm::AnthropicClient& client, BrowserPtr browser,
                                          std::string system_prompt, std::string user_message,
                                          AgentLoopOptions options = {});

}  // namespace zv::browser
