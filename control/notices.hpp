// Notices that tell the user something without stopping the run: the chat-mode park of a
// phase 2 agent whose Deep Research mode could not be confirmed (a card with a deadline, the
// answer taken later), the model-drift notice after a step back to an older model, and the
// browser-recovery banner shown while the run rebuilds its browser. All run on the event loop
// and return once their records are written and their events are out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clipboard.hpp"

namespace zv::control {

// Records the agent's chat-mode answer as pending: its mode record in `_runtime`, the
// chat_mode card (deadline from VX_CHATMODE_SEC, not armed) and the pending entry in
// `_controls`, then one WARN line naming `why`. Errors of the card reach the caller.
void _park_chat_mode_decision(const std::string& platform_l, const std::string& label,
                              const std::string& why);

// The chat_mode card for the agent, with the deadline (epoch milliseconds) when given.
void _emit_chat_mode_alert(const std::string& platform_l,
                           std::optional<std::int64_t> auto_skip_deadline = std::nullopt);

// The amber notice that the agent stepped back to an older model.
void _emit_model_drift_alert(const std::string& platform_l, const std::string& message,
                             const std::string& details = "");

// The passive "auto-retrying from checkpoint" banner for `phase` (and the agent, when one is
// given), cleared by the next resume. Nothing is shown while a login command holds the
// browser.
void emit_browser_recovery_status(int phase, const std::optional<std::string>& agent = std::nullopt);

// What the other agents of a poll are doing when one agent's tab closes.
enum class OtherAgents {
  researching,  // at least one still researches: the poll goes on, and a Retry starts this one again
  finishing,    // none researches, but a done report is still being confirmed or saved
  none,         // no other agent is polled
};

// The passive card for one agent whose tab closed: the agent is recorded as failed (`label` is
// its display name). While another agent still researches, a Retry of it starts it again;
// otherwise the phase ends with the reports of the others, and no Retry is offered.
void emit_agent_tab_closed(int phase, const std::string& agent_key, const std::string& label, OtherAgents others);

// The passive card of `phase` naming the user's attached files that no agent is given on the
// run's road (their type is not PDF, Markdown, Word or text).
void emit_unsupported_sources_notice(int phase, const std::vector<std::string>& names);

// The passive notice that a step of `agent_key` (empty: the run's own) that copies through the
// desktop clipboard was left because another research on this computer held the clipboard for
// as long as the step waited: `waited`, the wait that really ended (the lock's whole wait, or
// less when the step's own time limit ended it first); `left` names what was left ("Claude's
// share link", "Gemini's Copy contents tier"), `instead` what the research has in its place.
// `phase` 0 or less: the run's phase now. One WARN line and one event.
void emit_clipboard_busy_notice(int phase, const std::string& agent_key, const std::string& left,
                                const std::string& instead,
                                std::chrono::steady_clock::duration waited = core::CLIPBOARD_LOCK_WAIT);

// A wait as the busy notice says it: whole seconds from 10 s on, else seconds to one decimal
// place, both rounded down ("30 s", "2.4 s").
std::string _clipboard_wait_text(std::chrono::steady_clock::duration waited);

// The window text of the park's log line: the shortest decimal form of `v`, with ".0" when it
// has no point or exponent ("1800.0", "0.5", "1e-05").
std::string _window_text(double v);

}  // namespace zv::control
