// Fallback narration: Tier 3 asks the text model for a plausible line from the agent's typical
// timeline, the elapsed time and the last status; Tier 4 is a fixed sentence in rotation; and
// the phase's short label makes the fixed phase line.
#pragma once

#include <asio.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.hpp"

namespace zv::phases {

using AgentPhaseKey = std::pair<std::string, int>;

// Stages of an agent's typical timeline in a phase.
const std::map<AgentPhaseKey, std::vector<std::string>>& AGENT_PHASE_FLOWS();
// Three fixed sentences per agent and phase, used in rotation.
const std::map<AgentPhaseKey, std::vector<std::string>>& AGENT_TIER4_VARIANTS();

// What a loop's model calls share: its Gemini key, its Gemini-first switch and its error
// holder (owned jointly with any call still running, so an abandoned call can write to it).
struct NarratorCalls {
  std::string gemini_key;
  bool use_gemini = true;
  std::shared_ptr<Record> err_holder;
};

// The text call through the alert copy's seam, on the abandonable pool: a cancelled caller
// resumes at once and the late answer is dropped.
asio::awaitable<std::pair<std::optional<std::string>, int>> _narrator_model_call(
    NarratorCalls calls, std::string system, std::string user_msg, int max_tokens);

// Tier 3's (system, user) texts.
std::pair<std::string, std::string> _realistic_fallback_prompt(
    const std::string& akey, int ph, double elapsed_sec, const std::string& last_status,
    const std::vector<std::string>& recent_hosts);

// Tier 3: the cleaned, accepted line (at most 140 characters), or "" (no timeline for the
// agent and phase, a failed call, a skip token, a rejected line). A raising call raises.
asio::awaitable<std::string> _realistic_fallback(NarratorCalls calls, std::string akey, int ph,
                                                 double elapsed_sec, std::string last_status,
                                                 std::vector<std::string> recent_hosts);

// Tier 4: the next variant for (akey, ph); "<AKEY> is processing the request." without any.
// Loop thread only.
std::string _tier4_template(const std::string& akey, int ph);
// Picks made so far per key; never reset.
extern std::map<AgentPhaseKey, long long> _tier4_counter;

std::string _phase_short_label(int phase);

// Strips white space, then double quotes, then backticks, then white space.
std::string _clean_narration(std::string_view text);

}  // namespace zv::phases
