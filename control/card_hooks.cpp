#include "control/card_hooks.hpp"

namespace zv::control {

namespace {
CardHooks& table() {
  static CardHooks hooks;
  return hooks;
}
}  // namespace

void set_card_hooks(CardHooks hooks) { table() = std::move(hooks); }
CardHooks card_hooks() { return table(); }

void fail_agent(const std::string& agent, const std::string& title, const std::string& details,
                const std::string& recoverability) {
  if (auto& fn = table().fail_agent) fn(agent, title, details, recoverability);
}

void fail_phase(int phase, const std::string& title, const std::string& details,
                const std::string& recoverability, const std::string& alert_id) {
  if (auto& fn = table().fail_phase) fn(phase, title, details, recoverability, alert_id);
}

}  // namespace zv::control
