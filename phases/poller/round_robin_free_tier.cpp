// The tick's "Continue with Free" step: an acknowledgement of the plan card for an agent being
// polled is taken once, the consent remembered for the run and the agent's plan cards
// cleared; the agent polls on as before. One for an agent not polled stays recorded.
#include <string>

#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/pro_alerts.hpp"
#include "core/console.hpp"
#include "core/naming.hpp"
#include "phases/poller/round_robin.hpp"

namespace zv::phases {

void RoundRobinPoll::free_tier_acks() {
  auto& c = control::_controls;
  for (const std::string& name : pending.keys()) {
    const std::string key = core::normalize_agent_key(name);
    if (!c.consume_pro_continue_free(key)) continue;
    c.free_tier_consent[key] = true;
    control::_clear_pro_required_alerts(2, key);
    cloud::emit_event("pipeline_resumed", Record(2), key, Record{{"reason", "continue_with_free"}});
    core::log("[round-robin] pro_required ack consumed for " + key +
                  " \u2014 Free accepted, agent stays live, card cleared",
              "INFO");
  }
}

}  // namespace zv::phases
