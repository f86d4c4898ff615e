// The narrator's prompts: the system instruction and user message of the phase call and of the
// agent call, over the compacted event lines.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"

namespace zv::phases {

// One paragraph of background per phase; a phase without an entry reads as "".
const std::map<int, std::string>& PHASE_FLOW_CONTEXT();

// "- " + the compacted event, one per line, oldest first; "[none]" for no event.
std::string _narration_event_lines(const std::vector<Record>& events);

std::string _phase_system_text(int phase);
// "Recent events (newest last):\n" + the event lines of the newest 20 of `events`.
std::string _phase_user_text(const std::vector<Record>& events);

// `akey` is "chatgpt", "gemini" or "claude"; it appears in capitals.
std::string _agent_system_text(std::string_view akey);
// The newest 12 of the agent's events and, when it has one, its previous line.
std::string _agent_user_text(std::string_view akey, const std::vector<Record>& events,
                             const std::string& previous);

}  // namespace zv::phases
