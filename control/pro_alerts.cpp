/*
 * Raises the card for an agent without a paid account and withdraws such cards once the user goes
 * on with the free tier. Both paths meet in `_controls.pro_alert_emitted`, which holds pairs of
 * phase and lower-case agent key: emitting adds a pair, and clearing sends one event per matching
 * pair before dropping pairs. The alert id is built from the same pair both times, so a clearing
 * event names the card it belongs to.
 */
#include "control/pro_alerts.hpp"

#include <exception>
#include <set>
#include <vector>

#include "cloud/events.hpp"
#include "control/cards.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "core/console.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace zv::control {

namespace {

// Phase 2 and "claude" give "phase2_pro_required_claude". `key` must be the lower-case form on
// both paths, or the ids would not match.
std::string pro_alert_id(int phase, const std::string& key) {
  return "phase" + std::to_string(phase) + "_pro_required_" + key;
}

}  // namespace

// The comparison is case-sensitive, so the caller lowers the key first. The views point at string
// literals and stay valid for the whole run. An unknown key gives none, and the caller then builds
// general wording from the agent's name.
std::optional<std::pair<std::string_view, std::string_view>> _PRO_TIER_DETAILS_BY_KEY(
    std::string_view key) {
  if (key == "chatgpt")
    return std::make_pair(
        "ChatGPT isn't on a Pro account",
        "Research quality drops a lot on the free tier. Sign into ChatGPT with a Pro account in "
        "the open browser, then Retry — or continue on free.");
  if (key == "claude")
    return std::make_pair(
        "Claude isn't on a Pro account",
        "Research quality drops a lot on the free tier. Sign into Claude with a Pro account in "
        "the open browser, then Retry — or continue on free.");
  if (key == "gemini")
    return std::make_pair(
        "Gemini isn't on an Advanced account",
        "Research quality drops a lot on the free tier. Sign into Gemini with an Advanced "
        "account in the open browser, then Retry — or continue on free.");
  return std::nullopt;
}

void _emit_pro_required_alert(int phase, const std::string& agent, const std::string& source) {
  core::log("Pro-tier alert emit: phase=" + std::to_string(phase) + " agent=" + agent +
            " source=" + (source.empty() ? std::string("unspecified") : source));
  const std::string key = core::to_lower_ascii(agent);
  // Recorded before the card is emitted, so an exception from emit_decision still leaves a pair
  // that a later clear can handle.
  _controls.pro_alert_emitted.add({phase, key});
  _controls.last_pro_agent.set(key);

  std::string title, details;
  if (auto copy = _PRO_TIER_DETAILS_BY_KEY(key)) {
    title = copy->first;
    details = copy->second;
  } else {
    const std::string name = core::title_case(agent);
    title = name + " isn't on a Pro account";
    details = "Research quality drops a lot on the free tier. Sign into " + name +
              " with a Pro account, then Retry — or continue on free.";
  }
  Record actions = Record::array();
  for (auto& b : _alert_actions_for("pro_required", phase, agent)) actions.push_back(std::move(b));
  const std::string alert_id = pro_alert_id(phase, key);

  // The mirror takes its own copy of the actions and must be filled before `d.actions` takes them
  // by move. It carries the lower-case key, whereas the decision gets `agent` as it was passed.
  Record mirror = Record::object();
  mirror["kind"] = "pro_required";
  mirror["phase"] = phase;
  mirror["agent"] = key;
  mirror["title"] = title;
  mirror["details"] = details;
  mirror["actions"] = actions;
  mirror["alert_id"] = alert_id;

  DecisionArgs d;
  d.intent = "pro_required";
  d.phase = phase;
  d.agent = agent;
  d.facts = Record{{"title", title}, {"details", details}};
  d.actions = std::move(actions);
  d.alert_id = alert_id;
  d.mirror = std::move(mirror);
  // An empty source is sent as null.
  d.extra = Record{{"source", source.empty() ? Record() : Record(source)}};
  emit_decision(std::move(d));
}

void _clear_pro_required_alerts(int triggered_at_phase, const std::optional<std::string>& agent) {
  if (_controls.pro_alert_emitted.empty()) return;
  // " Claude " becomes "claude", the form stored on emit. No agent, or only blanks, gives an empty
  // filter, which matches every pair.
  const std::string filter = core::to_lower_ascii(core::strip(agent.value_or(std::string())));
  std::vector<std::pair<int, std::string>> targets;
  for (const auto& pair : _controls.pro_alert_emitted.items()) {
    if (filter.empty() || pair.second == filter) targets.push_back(pair);
  }
  std::vector<std::pair<int, std::string>> cleared;
  for (const auto& [phase, key] : targets) {
    // The try sits inside the loop, so one failing event is logged and the remaining pairs still
    // get theirs.
    try {
      Record data = Record::object();
      data["warning"] = "Pro-tier acknowledgement — Free accepted";
      data["details"] = "Continuing on Free; suppressing further Pro alerts this run.";
      data["actions"] = Record::array();
      data["dismissible"] = true;
      data["alert_id"] = pro_alert_id(phase, key);
      data["auto_clear_on_resume"] = true;
      data["source"] = "clear/triggered_at_phase=" + std::to_string(triggered_at_phase);
      cloud::emit_event("pipeline_warning", Record(phase), key, std::move(data));
      cleared.emplace_back(phase, key);
    } catch (const std::exception& e) {
      core::log("_clear_pro_required_alerts: failed to clear phase=" + std::to_string(phase) +
                    " agent=" + key + ": " + e.what(),
                "WARN");
    }
  }
  if (!cleared.empty()) {
    std::string entries;
    for (const auto& [phase, key] : cleared)
      entries += (entries.empty() ? "" : ", ") + ("phase" + std::to_string(phase) + "/" + key);
    core::log("Pro-tier alerts cleared (triggered_at_phase=" + std::to_string(triggered_at_phase) +
              (filter.empty() ? std::string() : ", agent=" + filter) + "): " + entries);
  }
  // Without a filter the whole record goes, including pairs whose event failed. With one, only the
  // pairs in `cleared` go, so a failed pair stays and a later call can send its event again.
  if (filter.empty()) {
    _controls.pro_alert_emitted.clear();
  } else {
    for (const auto& pair : cleared) _controls.pro_alert_emitted.erase(pair);
  }
}

}  // namespace zv::control
