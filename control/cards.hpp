// Decision-card intents: the catalogue of card classes and button tokens, the expander
// that turns tokens into the button records the web app renders, the copy template, the
// decision-id minter and the agents' display names.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.hpp"

namespace zv::control {

// A button token that has no button shape yet.
struct NotImplementedError : std::logic_error {
  using std::logic_error::logic_error;
};

// One catalogue entry. `auto_skip` and `mirror` are kept as data; nothing reads them.
struct AlertIntent {
  std::string_view cls;  // "recoverable", "hands_off" or "blocker"
  std::vector<std::string_view> actions;
  bool ai_upgrade = false;
  bool auto_skip = false;
  std::optional<std::string_view> mirror;
};

// The catalogue, in its order; constant for the life of the process.
const std::vector<std::pair<std::string_view, AlertIntent>>& ALERT_INTENTS();

// The entry of an intent; std::out_of_range for an intent that is not in the catalogue.
const AlertIntent& alert_intent(std::string_view intent);

// The button records of an intent's tokens for a phase and an agent (none or empty: no
// agent), fresh on every call. An unknown intent raises std::out_of_range; a token without
// a shape raises NotImplementedError and nothing is returned.
std::vector<Record> _alert_actions_for(std::string_view intent, std::optional<int> phase,
                                       std::optional<std::string_view> agent = std::nullopt);

// (title, details) from the caller's facts: their "title" and "details" entries, each the
// empty text when absent. The intent is not consulted.
std::pair<std::string, std::string> _render_alert(std::string_view intent,
                                                  const Record* facts = nullptr);

// "dec", this process's tag (six base-36 digits drawn at the first call), "-" and the next
// value of the process-wide counter ("dec4k2z0q-1" first). Call on the event loop.
std::string _new_decision_id();

// The human name of a platform: the known names by lower-cased key, otherwise the key
// title-cased as given; the empty text for no agent.
std::string _agent_display_name(std::optional<std::string_view> agent);

}  // namespace zv::control
