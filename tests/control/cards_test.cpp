// Card intents: the catalogue, the button records each intent expands to for every phase
// and kind of agent, the copy template, decision ids and display names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "control/cards.hpp"
#include "core/capture.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace zv::control {
namespace {

using core::test::captured;
using core::test::log_tails;

// Expected buttons are written as JSON with placeholders: {P} the phase, {A} the agent as
// given (null when none), {a} the agent lower-cased (empty text when none), {D} its display
// name and {R} its raw text, both inside a string.
struct Row {
  // Compared by exact equality with the catalogue's key, so a misspelt name leaves its intent
  // without a row and fails the sweep.
  std::string intent;
  std::vector<int> phases;        // empty: every phase
  std::optional<bool> has_agent;  // none: either
  // A template for the whole button array; it is not valid JSON until `expected` has filled the
  // placeholders.
  std::string buttons;
};

// `{P}` stands outside quotes, so phase 2 becomes a JSON number and the text "null" a JSON null.
const std::string RETRY_P =
    R"({"id":"retry","label":"Retry","style":"primary","command":{"action":"retry_phase","phase":{P}}})";
const std::string SKIP_P =
    R"({"id":"skip","label":"Skip","style":"default","command":{"action":"skip_phase","phase":{P}}})";
const std::string RETRY_A =
    R"({"id":"retry","label":"Retry","style":"primary","command":{"action":"retry_agent","agent":{A}}})";
const std::string SKIP_A_DEFAULT =
    R"({"id":"skip","label":"Skip","style":"default","command":{"action":"skip_agent","agent":{A}}})";
// Differs from `SKIP_A_DEFAULT` only in style: the rows use this one where the agent skip is the
// sole button, and the default one where it stands beside Retry or Resume.
const std::string SKIP_A_PRIMARY =
    R"({"id":"skip","label":"Skip","style":"primary","command":{"action":"skip_agent","agent":{A}}})";
const std::string FREE_ANYWAY =
    R"({"id":"continue_with_free","label":"Continue with Free","style":"default","command":{"action":"continue_anyway"}})";
// Unlike `FREE_ANYWAY`, which carries no target, this command names one agent; the rows expect it
// only at phase 2.
const std::string FREE_AGENT =
    R"({"id":"continue_with_free","label":"Continue with Free","style":"default","command":{"action":"continue_free","agent":{a}}})";
const std::string SKIP_INIT =
    R"({"id":"skip","label":"Skip","style":"default","command":{"action":"skip_init_verify"}})";
// Same button as `SKIP_A_DEFAULT` but with the lower-cased agent: "ChatGPT" gives "chatgpt" here,
// and no agent gives empty text where the other gives null.
const std::string SKIP_LOWER =
    R"({"id":"skip","label":"Skip","style":"default","command":{"action":"skip_agent","agent":{a}}})";
const std::string SKIP_SIGNIN =
    R"({"id":"skip","label":"Skip sign-in check","style":"default","command":{"action":"skip_init_verify"}})";
// `{D}` sits inside the quoted label, so the display name goes in bare, while `{a}` brings its own
// quotes.
const std::string SKIP_LOGIN_AGENT =
    R"({"id":"skip","label":"Skip {D}","style":"default","command":{"action":"skip_agent","agent":{a}}})";
const std::string RETRY_RESUME =
    R"({"id":"retry","label":"Retry","style":"primary","command":{"action":"resume_from_checkpoint"}})";

// The opening bracket alone has size 1, so a larger size means an item is already in and a comma
// is due: two items x and y give [x,y].
std::string list(std::initializer_list<std::string> items) {
  std::string s = "[";
  for (const auto& i : items) s += (s.size() > 1 ? "," : "") + i;
  return s + "]";
}

// The table is a function-local static, so the row pointers taken in the sweep stay valid for the
// whole program.
const std::vector<Row>& rows() {
  // The first matching row wins, so order matters where rows overlap. For `login_required`, phase
  // 0 takes the first row with or without an agent, phase 2 without an agent takes the second, and
  // phase 2 with "gemini" takes the third.
  static const std::vector<Row> r = {
      {"phase_error", {}, {}, list({RETRY_P, SKIP_P})},
      {"phase_error_noretry", {}, {}, list({SKIP_P})},
      {"agent_failed", {}, {}, list({RETRY_A, SKIP_A_DEFAULT})},
      {"agent_failed_handsoff", {}, {}, list({SKIP_A_PRIMARY})},
      {"agent_stuck", {}, {}, list({RETRY_A, SKIP_A_DEFAULT})},
      {"hv_wall", {}, {}, list({SKIP_A_PRIMARY})},
      {"pro_required", {0}, {}, list({FREE_ANYWAY, RETRY_P, SKIP_INIT})},
      {"pro_required", {1, 3}, {}, list({FREE_ANYWAY, RETRY_P, SKIP_LOWER})},
      {"pro_required", {2}, {}, list({FREE_AGENT, SKIP_LOWER})},
      {"chat_mode",
       {},
       {},
       list(
           {R"({"id":"continue_in_chat_mode","label":"Continue in chat mode","style":"default","command":{"action":"agent_decision","agent":{A},"decision":"continue_chat"}})",
            R"({"id":"skip_{R}","label":"Skip {D}","style":"default","command":{"action":"skip_agent","agent":{A}}})",
            R"({"id":"stop","label":"Stop","style":"danger","command":{"action":"stop"}})"})},
      {"login_required", {0}, {}, list({RETRY_P, SKIP_SIGNIN})},
      {"login_required", {}, false, list({RETRY_P, SKIP_SIGNIN})},
      {"login_required", {1, 2, 3}, true, list({RETRY_P, SKIP_LOGIN_AGENT})},
      {"env_missing_key", {0}, {}, list({RETRY_P, SKIP_SIGNIN})},
      {"env_missing_key", {}, false, list({RETRY_P, SKIP_SIGNIN})},
      {"env_missing_key", {1, 2, 3}, true, list({RETRY_P, SKIP_LOGIN_AGENT})},
      {"hv_solvable",
       {},
       {},
       list({R"({"id":"resume","label":"Resume","style":"primary","command":{"action":"resume"}})",
             SKIP_A_DEFAULT})},
      {"agent_link_failed",
       {},
       {},
       list(
           {R"({"id":"retry","label":"Retry","style":"primary","command":{"action":"agent_decision","agent":{A},"decision":"retry"}})",
            R"({"id":"skip","label":"Skip {D}","style":"default","command":{"action":"agent_decision","agent":{A},"decision":"skip"}})"})},
      {"crash_login_interrupt", {}, {}, list({RETRY_RESUME})},
      {"crash_loop",
       {},
       {},
       list(
           {RETRY_RESUME,
            R"({"id":"skip","label":"Skip","style":"default","command":{"action":"discard_restart_prompt"}})"})},
      {"cua_unavailable", {}, {}, list({RETRY_P})},
  };
  return r;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: an empty match is found at every position and the loop
// would never end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Fills the template, then parses and dumps it again, so both sides of a comparison have the
// spacing of `core::dumps`. The phase comes as text so that a caller can pass "null". The agent
// goes between quotes without escaping, so it must hold no quote or backslash.
std::string expected(std::string tmpl, const std::string& phase, std::optional<std::string> agent,
                     const std::string& display) {
  replace_all(tmpl, "{P}", phase);
  replace_all(tmpl, "{A}", agent ? "\"" + *agent + "\"" : "null");
  // Placeholders are case-sensitive. For "NotebookLM", `{A}` becomes "NotebookLM" and `{a}`
  // becomes "notebooklm"; with no agent they become null and empty text.
  replace_all(tmpl, "{a}", "\"" + (agent ? core::to_lower_ascii(*agent) : std::string()) + "\"");
  replace_all(tmpl, "{D}", display);
  replace_all(tmpl, "{R}", agent.value_or(""));
  return core::dumps(Record::parse(tmpl));
}

// Wraps the buttons in one array, the form `expected` returns, so a single text comparison covers
// their number, order and content.
std::string dumps_list(const std::vector<Record>& buttons) {
  Record arr = Record::array();
  for (const auto& b : buttons) arr.push_back(b);
  return core::dumps(arr);
}

// Walks the catalogue, not the table, so an intent added without a matching row stops the test at
// the null check.
TEST(CardIntents, EveryIntentPhaseAndAgentExpandsToItsExactButtons) {
  struct Agent {
    std::optional<std::string> key;
    std::string display;
  };
  // "NotebookLM" is the entry that tells the key as given from its lower-cased form; "gemini"
  // reads the same in both.
  const std::vector<Agent> agents = {
      {std::nullopt, ""}, {"gemini", "Gemini"}, {"NotebookLM", "NotebookLM"}};
  size_t checked = 0;
  for (const auto& [intent, entry] : ALERT_INTENTS()) {
    if (intent == "manual_brief") continue;  // its own test below
    for (int phase = 0; phase <= 3; ++phase) {
      for (const auto& ag : agents) {
        const Row* row = nullptr;
        for (const auto& r : rows()) {
          // A row fits when its intent is equal, its phase list is empty or holds this phase, and
          // its agent condition is unset or agrees with whether a key is given.
          if (r.intent != intent) continue;
          if (!r.phases.empty() &&
              std::find(r.phases.begin(), r.phases.end(), phase) == r.phases.end())
            continue;
          if (r.has_agent && *r.has_agent != ag.key.has_value()) continue;
          row = &r;
          break;
        }
        SCOPED_TRACE(std::string(intent) + " phase " + std::to_string(phase) + " agent " +
                     ag.key.value_or("<none>"));
        ASSERT_NE(row, nullptr);
        std::optional<std::string_view> agent;
        if (ag.key) agent = *ag.key;
        std::string out;
        // `pro_required` at phase 2 writes a debug line while expanding; it is captured here and
        // checked in a test of its own.
        captured([&] { out = dumps_list(_alert_actions_for(intent, phase, agent)); });
        EXPECT_EQ(out, expected(row->buttons, std::to_string(phase), ag.key, ag.display));
        ++checked;
      }
    }
  }
  // Sixteen intents less one, times four phases, times three agents, is 180. A new intent changes
  // the first factor.
  EXPECT_EQ(checked, 15u * 4u * 3u);  // the whole catalogue but manual_brief was visited
}

TEST(CardIntents, PhaseComparisonsAndTheEmptyAgent) {
  // No phase matches neither 0 nor 2, and is not "at least 1".
  EXPECT_EQ(dumps_list(_alert_actions_for("pro_required", std::nullopt, "ChatGPT")),
            expected(list({FREE_ANYWAY, RETRY_P, SKIP_LOWER}), "null", "ChatGPT", "ChatGPT"));
  EXPECT_EQ(dumps_list(_alert_actions_for("login_required", std::nullopt, "claude")),
            expected(list({RETRY_P, SKIP_SIGNIN}), "null", "claude", "Claude"));
  // An empty agent counts as none for the login rule and the lower-cased fields.
  EXPECT_EQ(dumps_list(_alert_actions_for("login_required", 2, "")),
            dumps_list(_alert_actions_for("login_required", 2, std::nullopt)));
  // Button 0 is the agent-scoped Continue with Free; its agent field is empty text, not null.
  std::vector<Record> pro;
  captured([&] { pro = _alert_actions_for("pro_required", 2, ""); });
  EXPECT_EQ(core::dumps(pro[0]["command"]), R"({"action": "continue_free", "agent": ""})");
  // The named skip keeps the key as given in its id; the login skip lower-cases the command.
  auto chat = _alert_actions_for("chat_mode", 2, "ChatGPT");
  EXPECT_EQ(chat[1]["id"], "skip_ChatGPT");
  EXPECT_EQ(chat[1]["command"]["agent"], "ChatGPT");
  auto login = _alert_actions_for("login_required", 1, "ChatGPT");
  EXPECT_EQ(login[1]["id"], "skip");
  EXPECT_EQ(login[1]["command"]["agent"], "chatgpt");
}

TEST(CardIntents, RetryIsSuppressedOnAPhaseTwoProCardWithOneDebugLine) {
  std::vector<Record> buttons;
  auto out = captured([&] { buttons = _alert_actions_for("pro_required", 2, "ChatGPT"); });
  ASSERT_EQ(buttons.size(), 2u);
  auto lines = log_tails(out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[DEBUG] [pro_required] retry_phase token suppressed at phase=2 (Finding 1: no "
            "phase-restart on an already-generating DR)");
  // At phase 0 the card keeps its Retry, so nothing is suppressed and nothing is logged.
  EXPECT_EQ(captured([] { _alert_actions_for("pro_required", 0, "chatgpt"); }), "");
}

TEST(CardIntents, ManualBriefAndUnknownIntentsFail) {
  // Caught by hand because the message is compared too, which `EXPECT_THROW` cannot do.
  try {
    _alert_actions_for("manual_brief", 1, std::nullopt);
    FAIL() << "manual_brief expanded";
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(),
                 "action token 'brief_input' (intent 'manual_brief') is not wired yet — its "
                 "migration phase supplies the byte-exact shape");
  }
  EXPECT_THROW(_alert_actions_for("no_such_intent", 1, "chatgpt"), std::out_of_range);
  // The lookup is case-sensitive: `phase_error` exists, this spelling does not.
  EXPECT_THROW(alert_intent("Phase_Error"), std::out_of_range);
}

TEST(CardIntents, TwoExpansionsAreDistinctRecords) {
  auto first = _alert_actions_for("crash_loop", 3);
  auto second = _alert_actions_for("crash_loop", 3);
  ASSERT_EQ(dumps_list(first), dumps_list(second));
  // One change at the top level and one in the nested command. Neither may show in `second`, and
  // the fresh expansion below shows that later calls are untouched as well.
  first[0]["label"] = "Changed";
  first[1]["command"]["action"] = "changed";
  EXPECT_EQ(second[0]["label"], "Retry");
  EXPECT_EQ(_alert_actions_for("crash_loop", 3)[1]["command"]["action"], "discard_restart_prompt");
}

TEST(CardIntents, CatalogueOrderClassesAndFlags) {
  // Names are collected in iteration order, so the comparisons below fix the order of the
  // catalogue as well as its content.
  std::vector<std::string> names, ai, auto_skip;
  for (const auto& [name, e] : ALERT_INTENTS()) {
    names.emplace_back(name);
    if (e.ai_upgrade) ai.emplace_back(name);
    if (e.auto_skip) auto_skip.emplace_back(name);
    if (name == "pro_required") {
      EXPECT_EQ(e.mirror, std::optional<std::string_view>("pro_required"));
    } else {
      EXPECT_FALSE(e.mirror) << name;
    }
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "phase_error", "phase_error_noretry", "agent_failed", "agent_failed_handsoff",
                "agent_stuck", "hv_wall", "pro_required", "chat_mode", "login_required",
                "env_missing_key", "hv_solvable", "agent_link_failed", "manual_brief",
                "crash_login_interrupt", "crash_loop", "cua_unavailable"}));
  // `agent_stuck` carries both flags, so it appears in this list and in the next.
  EXPECT_EQ(ai, (std::vector<std::string>{"agent_failed", "agent_stuck"}));
  EXPECT_EQ(auto_skip,
            (std::vector<std::string>{"agent_failed_handsoff", "agent_stuck", "hv_wall"}));
  EXPECT_EQ(alert_intent("pro_required").cls, "blocker");
  EXPECT_EQ(alert_intent("hv_wall").cls, "hands_off");
  EXPECT_EQ(alert_intent("crash_loop").cls, "recoverable");
  EXPECT_EQ(alert_intent("manual_brief").cls, "blocker");
}

TEST(CardIntents, DisplayNamesRenderingAndDecisionIds) {
  EXPECT_EQ(_agent_display_name("chatgpt"), "ChatGPT");
  EXPECT_EQ(_agent_display_name("CHATGPT"), "ChatGPT");
  EXPECT_EQ(_agent_display_name("NotebookLM"), "NotebookLM");
  EXPECT_EQ(_agent_display_name("youtube"), "Youtube");
  // A name outside the known spellings gets a capital after each non-letter and lower case
  // elsewhere: AGENT becomes Agent, and the x after the digit 2 becomes X.
  EXPECT_EQ(_agent_display_name("my-AGENT2x"), "My-Agent2X");
  EXPECT_EQ(_agent_display_name(""), "");
  EXPECT_EQ(_agent_display_name(std::nullopt), "");

  // The pair is title, then details; a missing record or a missing key gives empty text.
  EXPECT_EQ(_render_alert("agent_failed"), (std::pair<std::string, std::string>{"", ""}));
  Record only_title = {{"title", "Gemini stalled"}};
  EXPECT_EQ(_render_alert("agent_failed", &only_title),
            (std::pair<std::string, std::string>{"Gemini stalled", ""}));
  // Neither the order of the keys nor an extra key affects the result, and the intent need not be
  // in the catalogue.
  Record both = {{"details", "d"}, {"title", "t"}, {"other", 1}};
  EXPECT_EQ(_render_alert("x", &both), (std::pair<std::string, std::string>{"t", "d"}));

  // The only test of this program that mints ids, so the process's counter starts at 1.
  const std::string first = _new_decision_id();
  EXPECT_TRUE(core::Regex("dec[0-9a-z]{6}-1").full_match(first)) << first;
  // Only the last character is cut, which works because the counter still has one digit: an id
  // ending in -1 is followed by the same prefix with -2.
  EXPECT_EQ(_new_decision_id(), first.substr(0, first.size() - 1) + "2");
}

// A worker restarted on a research mints ids its event log cannot hold yet: no two processes
// share one.
TEST(CardIntents, DecisionIdsOfSeparateProcessesDiffer) {
  std::vector<std::string> ids;
  // Each run is a new process whose counter starts again at 1, so ids from different runs can
  // differ only in their six middle characters.
  for (int run = 0; run < 3; ++run) {
    FILE* out = ::popen(ZV_DECISION_IDS_CHILD, "r");
    ASSERT_NE(out, nullptr);
    char line[128];
    while (std::fgets(line, sizeof line, out)) ids.emplace_back(core::strip(line));
    // `pclose` waits for the child and returns its status, so a child that failed after printing
    // its ids is noticed too.
    ASSERT_EQ(::pclose(out), 0);
  }
  // Three runs with two ids each.
  ASSERT_EQ(ids.size(), 6u);
  for (const auto& id : ids) EXPECT_TRUE(core::Regex("dec[0-9a-z]{6}-[12]").full_match(id)) << id;
  std::vector<std::string> sorted = ids;
  // `std::unique` drops only adjacent equals, so the ids must be sorted first; it returns the old
  // end when there was no duplicate.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "a decision id minted twice";
}

}  // namespace
}  // namespace zv::control
