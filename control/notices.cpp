/*
 * Turns run conditions into cards and banners for the user, and parks the chat-mode question of a
 * phase 2 agent. The park writes the agent's mode record, sends its card through emit_decision and
 * then enters the open question in `_controls.chat_mode_pending`. The other notices fill a Record
 * with the text, an empty action list and a stable alert_id, and pass it to cloud::emit_event as
 * "pipeline_warning". No code here waits for the user's answer.
 */
#include "control/notices.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "cloud/events.hpp"
#include "control/cards.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/runtime.hpp"
#include "core/clipboard.hpp"
#include "core/console.hpp"
#include "core/login_marker.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace zv::control {

namespace {

constexpr double kDefaultChatModeSec = 1800.0;

double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// VX_CHATMODE_SEC as seconds; a value that is not a finite number gives the default and
// one WARN line, so one typo does not break every chat-mode fallback.
double chat_mode_window(const std::string& label) {
  const char* raw = std::getenv("VX_CHATMODE_SEC");
  const std::string text = raw ? raw : "1800";
  // Stripping lets " 600 " pass. A variable that is set but blank is empty after this, skips the
  // parse and ends at the WARN line, while an unset one quietly gives 1800.
  const std::string t = core::strip(text);
  double v = 0;
  bool ok = false;
  if (!t.empty()) {
    char* end = nullptr;
    v = std::strtod(t.c_str(), &end);
    // The end test demands that the whole text was a number: for "30m" strtod stops at the "m" and
    // the value is refused. isfinite refuses "inf" and "nan", which strtod accepts but which could
    // not become an integer deadline later.
    ok = end && *end == '\0' && std::isfinite(v);
  }
  if (ok) return v;
  core::log("[" + label + "] VX_CHATMODE_SEC='" + text +
                "' is not a finite number of seconds — using " + _window_text(kDefaultChatModeSec),
            "WARN");
  return kDefaultChatModeSec;
}

std::string drift_name(const std::string& key) {
  if (key == "chatgpt") return "ChatGPT";
  if (key == "gemini") return "Gemini";
  if (key == "claude") return "Claude";
  return core::title_case(key);
}

}  // namespace

std::string _window_text(double v) {
  std::string s = fmt::format("{}", v);
  // The "n" in the set catches "inf" and "nan", so neither gets ".0" appended.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

void _park_chat_mode_decision(const std::string& platform_l, const std::string& label,
                              const std::string& why) {
  const double window = chat_mode_window(label);
  // The sum is made in seconds and scaled to milliseconds last: 1700000000 s plus a window of 1800
  // s gives 1700001800000, which needs 64 bits.
  const auto deadline = static_cast<std::int64_t>((epoch_seconds() + window) * 1000.0);
  _runtime.agent_modes[platform_l] =
      Record{{"requested", "research"}, {"actual", "chat"}, {"user_acknowledged_chat", false}};
  // An exception from the card leaves the mode record above in place but skips the pending entry,
  // so this function enters a question only after its card went out.
  _emit_chat_mode_alert(platform_l, deadline);
  // The clock is read a second time here, so `since` plus `timeout` can fall slightly later than
  // the deadline on the card.
  _controls.chat_mode_pending[platform_l] = Record{{"since", epoch_seconds()}, {"timeout", window}};
  core::log("[" + label + "] chat_mode NON-BLOCKING (" + why +
                ") — submitting brief in chat mode + parking keep/skip (no pipeline pause); window=" +
                _window_text(window) + "s deadline_ms=" + std::to_string(deadline),
            "WARN");
}

void _emit_chat_mode_alert(const std::string& platform_l,
                           std::optional<std::int64_t> auto_skip_deadline) {
  const std::string name = _agent_display_name(platform_l);
  DecisionArgs d;
  d.intent = "chat_mode";
  d.phase = 2;
  d.agent = platform_l;
  d.facts = Record{{"title", name + " couldn't turn on Deep Research"},
                   {"details", name +
                                   " would answer as a normal chat instead of a full research "
                                   "report. Continue with the shorter answer, skip " +
                                   name + ", or stop."}};
  d.alert_id = "phase2_" + platform_l + "_chat_mode";
  // Without a deadline the field keeps its default from DecisionArgs.
  if (auto_skip_deadline) d.auto_skip_deadline = *auto_skip_deadline;
  d.arm_registry = false;
  d.extra = Record{{"source", "phase2/" + platform_l + "_setup_research_unavailable"}};
  emit_decision(std::move(d));
}

void _emit_model_drift_alert(const std::string& platform_l, const std::string& message,
                             const std::string& details) {
  Record data = Record::object();
  data["message"] = message.empty() ? drift_name(platform_l) + ": model auto-update notice" : message;
  data["details"] = details;
  data["actions"] = Record::array();
  data["alertType"] = "warn";
  data["dismissible"] = true;
  data["alert_id"] = "phase2_" + platform_l + "_model_refresh";
  cloud::emit_event("pipeline_warning", Record(2), platform_l, std::move(data));
}

void emit_browser_recovery_status(int phase, const std::optional<std::string>& agent) {
  if (core::_login_interrupt_active()) {
    core::log(
        "Browser death coincides with an active --login — suppressing the crash banner "
        "(login-interrupt card follows)");
    return;
  }
  // An empty agent string counts as no agent and gives the general wording and id. Phase 3 alone
  // gives "phase3_browser_recovery"; with agent "claude" it is "phase3_browser_recovery_claude",
  // so the two banners have separate ids.
  const bool has_agent = agent && !agent->empty();
  std::string alert_id = "phase" + std::to_string(phase) + "_browser_recovery";
  if (has_agent) alert_id += "_" + *agent;
  Record data = Record::object();
  data["message"] = has_agent
                        ? core::title_case(*agent) + " tab crashed — auto-retrying from checkpoint…"
                        : std::string("Browser tab crashed — auto-retrying from checkpoint…");
  data["details"] = "The pipeline will rebuild the browser session and resume.";
  data["actions"] = Record::array();
  data["alertType"] = "warn";
  data["dismissible"] = true;
  data["alert_id"] = alert_id;
  data["auto_clear_on_resume"] = true;
  cloud::emit_event("pipeline_warning", Record(phase), has_agent ? *agent : std::string(),
                    std::move(data));
}

void emit_agent_tab_closed(int phase, const std::string& agent_key, const std::string& label, OtherAgents others) {
  Record data = Record::object();
  data["message"] = label + "'s tab closed — " + label + " recorded as failed";
  // Both endings share this opening, and the switch adds the rest. A new OtherAgents value needs
  // its own case, since without one the card would go out with no details.
  const std::string ends = "It was the last agent still researching, so phase " + std::to_string(phase) + " ends ";
  switch (others) {
    case OtherAgents::researching:
      data["details"] = "The other agents go on; a Retry of " + label + " starts it again in a new tab.";
      break;
    case OtherAgents::finishing:
      data["details"] = ends + "once the finished reports are saved.";
      break;
    case OtherAgents::none:
      data["details"] = ends + "here.";
      break;
  }
  data["actions"] = Record::array();
  data["alertType"] = "warn";
  data["dismissible"] = true;
  data["alert_id"] = "phase" + std::to_string(phase) + "_tab_closed_" + agent_key;
  cloud::emit_event("pipeline_warning", Record(phase), agent_key, std::move(data));
}

void emit_unsupported_sources_notice(int phase, const std::vector<std::string>& names) {
  // Without names the card would say "Not given to any agent: " and nothing more.
  if (names.empty()) return;
  std::string listed;
  for (const auto& n : names) listed += (listed.empty() ? "" : ", ") + n;
  Record data = Record::object();
  data["message"] = "Not given to any agent: " + listed;
  data["details"] = "The agents take PDF, Markdown (.md), Word (.docx) and text (.txt) files; attach this content in "
                    "one of those to have it researched.";
  data["actions"] = Record::array();
  data["alertType"] = "warn";
  data["dismissible"] = true;
  data["alert_id"] = "phase" + std::to_string(phase) + "_unsupported_sources";
  cloud::emit_event("pipeline_warning", Record(phase), std::string(), std::move(data));
}

std::string _clipboard_wait_text(std::chrono::steady_clock::duration waited) {
  // Integer division drops the rest: 2450 ms become 24 tenths and "2.4 s", 9990 ms become 99 and
  // "9.9 s", and 10000 ms become 100, the first value shown in whole seconds, as "10 s".
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() / 100;
  // Reached for waits of -100 ms or less; -50 / 100 truncates to 0 and goes on to "0.0 s".
  if (tenths < 0) return "0 s";
  if (tenths >= 100) return std::to_string(tenths / 10) + " s";
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

void emit_clipboard_busy_notice(int phase, const std::string& agent_key, const std::string& left,
                                const std::string& instead, std::chrono::steady_clock::duration waited) {
  const std::string wait = _clipboard_wait_text(waited);
  // The resolved phase goes into both the alert id and the event, so the code below must use `at`
  // and not `phase`.
  const int at = phase > 0 ? phase : _runtime.phase.load();
  // "Claude's share link" becomes "claude_s_share_link": letters are lowered and a run of other
  // characters gives one underscore, with none kept at either end. The slug closes the alert id,
  // so two different steps left by one agent in the same phase get separate ids.
  std::string slug;
  for (char ch : left) {
    // Plain ASCII ranges do not depend on the locale. The bytes of a non-ASCII character match
    // none of them and act as separators.
    const bool word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (word)
      slug += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    else if (!slug.empty() && slug.back() != '_')
      slug += '_';
  }
  while (!slug.empty() && slug.back() == '_') slug.pop_back();
  core::log("Clipboard busy for " + wait + " — " + left +
                " left: " + instead,
            "WARN");
  Record data = Record::object();
  data["message"] = left + " was left: another research on this computer held the clipboard";
  data["details"] = "Another research running on this computer used the clipboard for more than " + wait +
                    ", so this step was not taken. " + instead;
  data["actions"] = Record::array();
  data["alertType"] = "warn";
  data["dismissible"] = true;
  // Empty parts drop out together with their underscore. Phase 2, agent "claude" and the share
  // link step give "phase2_clipboard_busy_claude_claude_s_share_link".
  data["alert_id"] = "phase" + std::to_string(at) + "_clipboard_busy" + (agent_key.empty() ? "" : "_" + agent_key) +
                     (slug.empty() ? "" : "_" + slug);
  cloud::emit_event("pipeline_warning", Record(at), agent_key, std::move(data));
}

}  // namespace zv::control
