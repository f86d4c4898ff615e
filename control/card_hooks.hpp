// The blocker cards that code below the decision cards raises (the computer-use loop): the
// per-agent error card and the phase-level error card. The decision cards fill this table at
// the module load (both required); a test of the layers below leaves it unset, and no card is
// raised then.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/unset_members.hpp"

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

inline std::vector<std::string> unset_members(const CardHooks& t) {
  core::UnsetMembers u;
  ZV_CHECK_MEMBER(u, t, fail_agent);
  ZV_CHECK_MEMBER(u, t, fail_phase);
  return u.names;
}

// Replaces the table (an empty table removes every hook).
void set_card_hooks(CardHooks hooks);
CardHooks card_hooks();

// Raise the card through the installed hook; nothing while it is unset.
void fail_agent(const std::string& agent, const std::string& title, const std::string& details,
                const std::string& recoverability);
void fail_phase(int phase, const std::string& title, const std::string& details,
                const std::string& recoverability, const std::string& alert_id);

}  // namespace zv::control
