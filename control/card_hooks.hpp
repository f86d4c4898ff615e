// The blocker cards that code below the decision cards raises (the computer-use loop): the
// per-agent error card and the phase-level error card. The decision cards fill this table at
// load; while a hook is unset, no card is raised.
#pragma once

#include <functional>
#include <string>

namespace zv::control {

struct CardHooks {
  // (agent, title, details, recoverability)
  std::function<void(const std::string&, const std::string&, const std::string&,
                     const std::string&)>
      fail_agent;
  // (phase, title, details, recoverability, alert_id)
  std::function<void(int, const std::string&, const std::string&, const std::string&,
                     const std::string&)>
      fail_phase;
};

// Replaces the table (an empty table removes every hook).
void set_card_hooks(CardHooks hooks);

// Raise the card through the installed hook; nothing while it is unset.
void fail_agent(const std::string& agent, const std::string& title, const std::string& details,
                const std::string& recoverability);
void fail_phase(int phase, const std::string& title, const std::string& details,
                const std::string& recoverability, const std::string& alert_id);

}  // namespace zv::control
