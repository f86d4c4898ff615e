/*
 * Puts a failed report link to the user and holds the pipeline until there is an outcome. The
 * shared controls carry both the pause and the answer, so the order matters: the old answer is
 * cleared, the card raised, the pause requested and the question stored, and only then does the
 * coroutine wait. It yields "stop", the recorded answer, or "skip" when none was recorded.
 */
#include "phases/links/link_decision.hpp"

#include <optional>

#include "cloud/events.hpp"
#include "cloud/pending_decision.hpp"
#include "control/cards.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "core/console.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace zv::phases {

asio::awaitable<std::string> wait_for_agent_decision(std::string agent, std::string reason,
                                                     int phase,
                                                     std::vector<std::string> options) {
  auto& controls = control::_controls;
  // An answer recorded before this card was raised is not an answer to it.
  controls.pending_agent_decision.reset();

  // Phase 2 and agent "claude" give "phase2_agent_link_claude". The card and the stored question
  // carry the same id, and raising the card again for that pair repeats it.
  const std::string alert_id = "phase" + std::to_string(phase) + "_agent_link_" + agent;
  const std::string name = control::_agent_display_name(agent);
  Record option_list = Record::array();
  for (const auto& o : options) option_list.push_back(o);

  Record actions = Record::array();
  for (auto& button : control::_alert_actions_for("agent_link_failed", phase, agent))
    actions.push_back(std::move(button));
  control::DecisionArgs card;
  card.phase = phase;
  card.alert_id = alert_id;
  card.agent = agent;
  card.intent = "agent_link_failed";
  card.event_name = "agent_link_failed";
  card.facts = Record{{"title", "Couldn't get " + name + "'s report link"},
                      {"details", name + " finished but we couldn't grab its result link."}};
  card.actions = std::move(actions);
  card.extra = Record{{"reason", reason}, {"options", option_list}};
  control::emit_decision(std::move(card));

  // Trimmed and lowercased, so " Claude " is stored as "claude", while the events keep the agent
  // as given. Set before the pause is requested, so the target is in place when the pause begins.
  controls.pause_target_agent.set(core::to_lower_ascii(core::strip(agent)));
  controls.request_pause("agent_link_failed");
  cloud::emit_event("pipeline_paused", Record(phase), agent,
                    Record{{"reason", "agent_link_failed"}});
  cloud::_persist_pending_decision(Record{{"kind", "agent_link_failed"},
                                          {"phase", phase},
                                          {"agent", agent},
                                          {"reason", reason},
                                          {"options", option_list},
                                          {"alert_id", alert_id}});
  core::log("Waiting for user decision (retry/skip) — reason: " + reason);

  co_await controls.wait_if_paused();

  // Checked before the answer is read, so a stop wins over a recorded retry, and no
  // pipeline_resumed event is sent.
  if (controls.is_stop()) {
    cloud::_clear_pending_decision();
    co_return "stop";
  }
  // The answer is passed on as recorded, without a check against options.
  std::string answer = controls.pop_agent_decision().value_or("skip");
  cloud::emit_event("pipeline_resumed", Record(phase), agent,
                    Record{{"reason", "agent_decision:" + answer}});
  core::log("User decision: " + answer);
  co_return answer;
}

}  // namespace zv::phases
