// The parked decisions of Phase 2 agents: once the poller has cleared a park (answered, or its
// window ran out), the pair (kind, action) is applied to the agent's pending record, the
// results, run control and the tab; an agent given up goes through the shared auto-skip
// finalisation and leaves `pending`.
#pragma once

#include <asio.hpp>

#include <map>
#include <string>

#include "browser/browser.hpp"
#include "core/llm/anthropic.hpp"
#include "phases/poller/round_robin.hpp"

namespace zv::phases {

// Applies one resolved park; "continue" on every path. Kinds: "session_expiry",
// "agent_error", "extract_empty_pw", "extract_empty_cua", "claude_2artifact_hf", "chat_mode"
// (others change nothing); actions: "retry", "wait_longer", "continue_partial",
// "continue_anyway", "timeout". A verification-walled agent is never touched. "wait_longer"
// extends nothing: the poller parks the agent again with a fresh window while the state
// lasts. On "agent_error", "extract_empty_cua" and "claude_2artifact_hf" it is kept waiting
// on purpose (never an auto-skip, an accepted empty result or a counted time-out): a user who
// asks to wait longer never loses the agent by it. `max_wait_min` is the agent's wait as the
// poller holds it under its hard cap; a Retry's or a time-out's fresh window counts from it.
// Raises only what the run-control, event and finalisation calls raise.
asio::awaitable<std::string> _resolve_parked_agent_decision(
    std::string kind, std::string action, PendingPtr p, std::string name, std::string key, double elapsed,
    browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client, NamedMap<AgentResult>* results,
    NamedMap<PendingPtr>* pending, const std::map<std::string, ExtractFn>* extract_fns, long long max_wait_min,
    bool verbose = false);

}  // namespace zv::phases
