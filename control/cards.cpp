#include "control/cards.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <random>

#include "core/console.hpp"
#include "core/text.hpp"

namespace zv::control {

namespace {

std::uint64_t _decision_seq = 0;

std::vector<std::pair<std::string_view, AlertIntent>> build_intents() {
  using V = std::vector<std::string_view>;
  std::vector<std::pair<std::string_view, AlertIntent>> t;
  auto add = [&](std::string_view name, std::string_view cls, V actions, bool ai = false,
                 bool skip = false, std::optional<std::string_view> mirror = std::nullopt) {
    t.emplace_back(name, AlertIntent{cls, std::move(actions), ai, skip, mirror});
  };
  add("phase_error", "recoverable", V{"retry_phase", "skip_phase"});
  add("phase_error_noretry", "recoverable", V{"skip_phase"});
  add("agent_failed", "recoverable", V{"retry_agent", "skip_agent"}, true);
  add("agent_failed_handsoff", "hands_off", V{"skip_agent"}, false, true);
  add("agent_stuck", "recoverable", V{"retry_agent", "skip_agent"}, true, true);
  add("hv_wall", "hands_off", V{"skip_agent"}, false, true);
  add("pro_required", "blocker", V{"continue_free", "retry_phase", "skip_pro"}, false, false,
      "pro_required");
  add("chat_mode", "recoverable", V{"continue_chat", "skip_agent_named", "stop"});
  add("login_required", "blocker", V{"retry_phase", "skip_login"});
  add("env_missing_key", "blocker", V{"retry_phase", "skip_login"});
  add("hv_solvable", "blocker", V{"resume", "skip_agent"});
  add("agent_link_failed", "recoverable", V{"retry_link", "skip_link"});
  add("manual_brief", "blocker", V{"brief_input", "skip_phase"});
  add("crash_login_interrupt", "blocker", V{"retry_resume"});
  add("crash_loop", "recoverable", V{"retry_resume", "discard"});
  add("cua_unavailable", "blocker", V{"retry_phase"});
  return t;
}

Record button(std::string_view id, std::string_view label, std::string_view style, Record command) {
  Record b = Record::object();
  b["id"] = id;
  b["label"] = label;
  b["style"] = style;
  b["command"] = std::move(command);
  return b;
}

Record command(std::string_view action) {
  Record c = Record::object();
  c["action"] = action;
  return c;
}

Record phase_value(std::optional<int> phase) { return phase ? Record(*phase) : Record(); }

}  // namespace

const std::vector<std::pair<std::string_view, AlertIntent>>& ALERT_INTENTS() {
  static const auto table = build_intents();
  return table;
}

const AlertIntent& alert_intent(std::string_view intent) {
  for (const auto& [name, entry] : ALERT_INTENTS()) {
    if (name == intent) return entry;
  }
  throw std::out_of_range(fmt::format("'{}'", intent));
}

std::vector<Record> _alert_actions_for(std::string_view intent, std::optional<int> phase,
                                       std::optional<std::string_view> agent) {
  const AlertIntent& entry = alert_intent(intent);
  const bool has_agent = agent && !agent->empty();
  // The agent as given (null when none), and lower-cased (empty text when none).
  const Record a = agent ? Record(std::string(*agent)) : Record();
  const std::string lower = has_agent ? core::to_lower_ascii(*agent) : std::string();
  const std::string display = _agent_display_name(agent);
  auto is = [&](int n) { return phase && *phase == n; };

  std::vector<Record> out;
  for (std::string_view tok : entry.actions) {
    if (tok == "retry_phase") {
      if (intent == "pro_required" && is(2)) {
        core::log(
            "[pro_required] retry_phase token suppressed at phase=2 (Finding 1: no "
            "phase-restart on an already-generating DR)",
            "DEBUG");
        continue;
      }
      Record c = command("retry_phase");
      c["phase"] = phase_value(phase);
      out.push_back(button("retry", "Retry", "primary", std::move(c)));
    } else if (tok == "skip_phase") {
      Record c = command("skip_phase");
      c["phase"] = phase_value(phase);
      out.push_back(button("skip", "Skip", "default", std::move(c)));
    } else if (tok == "retry_agent") {
      Record c = command("retry_agent");
      c["agent"] = a;
      out.push_back(button("retry", "Retry", "primary", std::move(c)));
    } else if (tok == "skip_agent") {
      Record c = command("skip_agent");
      c["agent"] = a;
      out.push_back(
          button("skip", "Skip", entry.cls == "hands_off" ? "primary" : "default", std::move(c)));
    } else if (tok == "continue_free") {
      Record c;
      if (is(2)) {
        c = command("continue_free");
        c["agent"] = lower;
      } else {
        c = command("continue_anyway");
      }
      out.push_back(button("continue_with_free", "Continue with Free", "default", std::move(c)));
    } else if (tok == "skip_pro") {
      Record c;
      if (is(0)) {
        c = command("skip_init_verify");
      } else {
        c = command("skip_agent");
        c["agent"] = lower;
      }
      out.push_back(button("skip", "Skip", "default", std::move(c)));
    } else if (tok == "continue_chat") {
      Record c = command("agent_decision");
      c["agent"] = a;
      c["decision"] = "continue_chat";
      out.push_back(
          button("continue_in_chat_mode", "Continue in chat mode", "default", std::move(c)));
    } else if (tok == "skip_agent_named") {
      Record c = command("skip_agent");
      c["agent"] = a;
      out.push_back(button("skip_" + std::string(agent.value_or("")), "Skip " + display, "default",
                           std::move(c)));
    } else if (tok == "stop") {
      out.push_back(button("stop", "Stop", "danger", command("stop")));
    } else if (tok == "skip_login") {
      Record c;
      if (phase && *phase >= 1 && has_agent) {
        c = command("skip_agent");
        c["agent"] = lower;
        out.push_back(button("skip", "Skip " + display, "default", std::move(c)));
      } else {
        out.push_back(button("skip", "Skip sign-in check", "default", command("skip_init_verify")));
      }
    } else if (tok == "resume") {
      out.push_back(button("resume", "Resume", "primary", command("resume")));
    } else if (tok == "retry_link") {
      Record c = command("agent_decision");
      c["agent"] = a;
      c["decision"] = "retry";
      out.push_back(button("retry", "Retry", "primary", std::move(c)));
    } else if (tok == "skip_link") {
      Record c = command("agent_decision");
      c["agent"] = a;
      c["decision"] = "skip";
      out.push_back(button("skip", "Skip " + display, "default", std::move(c)));
    } else if (tok == "retry_resume") {
      out.push_back(button("retry", "Retry", "primary", command("resume_from_checkpoint")));
    } else if (tok == "discard") {
      out.push_back(button("skip", "Skip", "default", command("discard_restart_prompt")));
    } else {
      throw NotImplementedError(fmt::format(
          "action token '{}' (intent '{}') is not wired yet — its migration phase supplies "
          "the byte-exact shape",
          tok, intent));
    }
  }
  return out;
}

std::pair<std::string, std::string> _render_alert(std::string_view /*intent*/,
                                                  const Record* facts) {
  auto entry = [&](const char* key) -> std::string {
    if (!facts || !facts->is_object()) return {};
    auto it = facts->find(key);
    if (it == facts->end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : core::text_form(*it);
  };
  return {entry("title"), entry("details")};
}

std::string _new_decision_id() {
  // Six base-36 digits drawn once per process: a worker that restarts and resumes a research
  // never mints an id its event log or the web app's acknowledgements already hold.
  static const std::string process_tag = [] {
    std::random_device rd;
    std::uint64_t bits = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    std::string tag;
    for (int i = 0; i < 6; ++i, bits /= 36) tag += "0123456789abcdefghijklmnopqrstuvwxyz"[bits % 36];
    return tag;
  }();
  return "dec" + process_tag + "-" + std::to_string(++_decision_seq);
}

std::string _agent_display_name(std::optional<std::string_view> agent) {
  if (!agent || agent->empty()) return {};
  const std::string key = core::to_lower_ascii(*agent);
  if (key == "chatgpt") return "ChatGPT";
  if (key == "claude") return "Claude";
  if (key == "gemini") return "Gemini";
  if (key == "notebooklm") return "NotebookLM";
  return core::title_case(*agent);
}

}  // namespace zv::control
