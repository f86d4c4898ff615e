// The card that puts a failed report link to the user: Retry or Skip, with the whole run
// paused until the answer (or a stop) comes back.
#pragma once

#include <asio.hpp>

#include <string>
#include <vector>

namespace zv::phases {

// The decisions the card offers by default. (A braced list as the default argument would be
// built inside the caller's co_await, which g++ 12 miscompiles.)
inline std::vector<std::string> agent_link_options() { return {"retry", "skip"}; }

// Raises the "agent_link_failed" card for `agent`, pauses the run aimed at that agent and
// waits, without a time-out, until the pause is released or the run stops. Gives "stop" on a
// stop, else the recorded answer ("retry", "skip", ...), "skip" when none was recorded.
asio::awaitable<std::string> wait_for_agent_decision(
    std::string agent, std::string reason, int phase = 2,
    std::vector<std::string> options = agent_link_options());

}  // namespace zv::phases
