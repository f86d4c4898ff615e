// The failure cards: the phase-level error card (Retry and Skip, or Skip alone) with the
// phase's "errored" mark, and the per-agent error card with its double-card guard and the
// agent's "errored" status. Both run on the event loop and never await.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/record.hpp"

namespace zv::control {

// The parameters of `fail_phase` after the phase, with their defaults.
struct FailPhaseArgs {
  std::optional<std::string> title = std::string();
  std::optional<std::string> details = std::string();
  std::optional<std::string> agent;
  bool can_retry = true;
  std::optional<std::string> error;   // legacy title, used when `title` is ""
  std::optional<std::string> reason;  // legacy body, used when `details` is ""
  Record actions = nullptr;           // the caller's own buttons; null: from the catalogue
  bool mark_phase_errored = true;
  // Whether the card means the run ends in error: false for a card the phase goes on past
  // once the user has answered it (a skip, a result kept, no retry left), so the worker does
  // not take that run for an errored one.
  bool mark_run_errored = true;
  std::optional<std::string> intent;
  std::optional<std::string> recoverability;
  std::optional<std::string> decision_id;
  // Further keywords, merged into the card in order: "alert_id", "dismissible" and "quiet"
  // replace the card's own; a key naming an emitter parameter ("auto_skip_deadline",
  // "event_name", "mirror", "facts", "arm_registry") reaches it; any other key travels in the
  // event data. A key naming a parameter of this struct is refused (std::invalid_argument).
  Record extra = Record::object();
};

// Raises the phase-level error card, marks the phase "errored" (unless the phase has not
// started, or the caller asked not to) and flags the worker's queue state as errored (unless
// the caller asked not to).
void fail_phase(int phase, FailPhaseArgs args = {});

// The parameters of `fail_agent` after the agent key and the title.
struct FailAgentArgs {
  std::string details;
  bool skip_only = false;
  std::optional<int> phase;             // overrides the live phase; callers leave it out
  Record auto_skip_deadline = nullptr;  // epoch milliseconds; ignored on a skip-only card
  std::optional<std::string> recoverability;
  bool arm_registry = true;
};

// Raises the per-agent error card (Retry and Skip, or Skip alone with `skip_only`), stamps
// the agent's entry of `_AGENT_ERROR_CARD_TS` and writes its status "errored". While a
// `--login` command is closing the browser only a WARN line is written. The emitter's
// refusal of a deadline on a "blocker" card reaches the caller, with no stamp or status.
void fail_agent(const std::string& agent_key, const std::string& title, FailAgentArgs args = {});

// "phase" + the effective phase + "_agent_" + the key as given + "_error". The effective
// phase: the given one when >= 0, else the live run phase when >= 0, else 2.
std::string _agent_error_alert_id(const std::string& agent_key,
                                  std::optional<int> phase = std::nullopt);

// True when `fail_agent` raised a card for exactly this key less than `within` seconds ago
// (monotonic clock). Never raises.
bool _agent_error_recently_carded(const std::string& agent_key, double within = 45.0);

// The card for a brief that could not be handed to `platform` (a display name).
std::pair<std::string, std::string> _brief_send_fail_copy(const std::string& platform,
                                                          bool rejected = false);

// The card for a Gemini research that never began: (title, details).
extern const std::pair<std::string_view, std::string_view> _GEMINI_CANT_START;

}  // namespace zv::control
