/*
 * Supplies the line to show when an agent has no usable narration of its own. The narrator loop
 * first awaits _realistic_fallback, which chains prompt, model call, cleaning and gate, and turns
 * a failed or rejected answer into an empty string. That empty string is the caller's signal to
 * take _tier4_template, which needs no model. Both tables are keyed by lower-case agent name and
 * phase number, and the rotation counter is the one piece of mutable state, shared by successive
 * loops.
 */
#include "phases/narrator/fallback.hpp"

#include <fmt/format.h>

#include "control/alert_copy.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "phases/narrator/gate.hpp"

namespace zv::phases {

std::map<AgentPhaseKey, long long> _tier4_counter;

namespace {

// Changes ASCII letters only, so "chatgpt" becomes "CHATGPT" and the bytes of a multi-byte
// character pass through untouched.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// One decimal place is kept, so 90 seconds reads "1.5".
std::string minutes(double elapsed_sec) { return fmt::format("{:.1f}", elapsed_sec / 60.0); }

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference and its iterators. Lookup is exact: an upper-case agent name or another phase finds
// nothing, and Tier 3 then gives up before it calls the model.
const std::map<AgentPhaseKey, std::vector<std::string>>& AGENT_PHASE_FLOWS() {
  static const std::map<AgentPhaseKey, std::vector<std::string>> table = {
      {{"chatgpt", 1},
       {"0-30s: Opening ChatGPT, clicking the model selector",
        "30-90s: Pasting the topic, selecting Pro + the latest thinking model",
        "90s-3m: Thinking active \u2014 internal reasoning visible in the UI",
        "3-15m: Drafting the research brief with structured sections",
        "15-25m: Finalizing brief and validating sources to target"}},
      {{"chatgpt", 2},
       {"0-60s: Opening ChatGPT and starting Deep Research mode",
        "60s-3m: Reading the brief and planning the research approach",
        "3-10m: Initial searches across the web \u2014 sources panel populating",
        "10-30m: Reading sources and refining sub-topic searches",
        "30-50m: Synthesizing findings and drafting report sections",
        "50m+: Finalizing the report with citations"}},
      {{"claude", 2},
       {"0-60s: Opening Claude with the latest Opus (Max effort) + Research tools",
        "60s-3m: Loading the brief and planning the research scope",
        "3-15m: Conducting web searches and reading sources, artifact preview building",
        "15-40m: Building the artifact with research findings and citations",
        "40m+: Refining the artifact and structuring the final report"}},
      {{"gemini", 2},
       {"0-60s: Opening Gemini and selecting Deep Research from the Tools menu",
        "60s-2m: Pasting the brief and submitting the research request",
        "2-10m: Gemini planning research strategy and sub-questions",
        "10-25m: Active searching \u2014 sources stream into the activity panel",
        "25-40m: Synthesizing findings into a structured report"}},
  };
  return table;
}

// Holds the same four keys as the timeline table. A key found only there would still get Tier 3
// lines, but its Tier 4 line would be the generic sentence.
const std::map<AgentPhaseKey, std::vector<std::string>>& AGENT_TIER4_VARIANTS() {
  static const std::map<AgentPhaseKey, std::vector<std::string>> table = {
      {{"chatgpt", 1},
       {"ChatGPT is reasoning through the brief with its latest thinking model.",
        "ChatGPT is shaping the brief outline with structured sections.",
        "ChatGPT is consolidating the brief output and validating sources."}},
      {{"chatgpt", 2},
       {"ChatGPT is sweeping the web for fresh sources on the topic.",
        "ChatGPT is reading retrieved articles and pulling citations.",
        "ChatGPT is synthesizing findings into the report sections."}},
      {{"claude", 2},
       {"Claude is loading the brief and planning the research scope.",
        "Claude is searching and reading sources into the artifact.",
        "Claude is structuring the artifact with citations and sections."}},
      {{"gemini", 2},
       {"Gemini is launching Deep Research from the Tools menu.",
        "Gemini is browsing fresh sources into the activity panel.",
        "Gemini is weaving findings into a structured report."}},
  };
  return table;
}

// Quotes go before backticks, so a backticked line inside double quotes loses both wrappings. The
// last strip removes blanks that stood inside them and would otherwise count towards the gate's
// lengths and spoil the exact comparison with the previous line.
std::string _clean_narration(std::string_view text) {
  std::string t = core::strip(text);
  t = core::strip(t, "\"");
  t = core::strip(t, "`");
  return core::strip(t);
}

asio::awaitable<std::pair<std::optional<std::string>, int>> _narrator_model_call(
    NarratorCalls calls, std::string system, std::string user_msg, int max_tokens) {
  // The job owns copies of everything it reads, including a share of err_holder. If the caller is
  // cancelled while the call runs, the coroutine's own variables may be gone before the job
  // finishes, so capturing by reference would leave it with dangling data.
  auto job = [calls, system = std::move(system), user_msg = std::move(user_msg), max_tokens] {
    return control::_call_text_narrator(system, user_msg, calls.gemini_key, calls.use_gemini,
                                        calls.err_holder.get(), max_tokens);
  };
  auto result = co_await core::run_blocking_abandonable(std::move(job));
  co_return result;
}

// The elapsed minutes appear in both texts and are formatted once, so the two agree. The caller
// checks that a timeline exists; without one this function still returns a prompt, only with an
// empty stage list.
std::pair<std::string, std::string> _realistic_fallback_prompt(
    const std::string& akey, int ph, double elapsed_sec, const std::string& last_status,
    const std::vector<std::string>& recent_hosts) {
  const std::string key = upper(akey);
  const std::string min = minutes(elapsed_sec);
  std::string timeline;
  auto it = AGENT_PHASE_FLOWS().find({akey, ph});
  // The first stage gets no line break before it, so the list starts directly under its heading.
  if (it != AGENT_PHASE_FLOWS().end())
    for (const auto& stage : it->second) timeline += (timeline.empty() ? "- " : "\n- ") + stage;
  std::string hosts_block, hosts_hint;
  if (!recent_hosts.empty()) {
    // At most two hosts are listed, and only the first is offered as an example in the hint. With
    // no hosts both strings stay empty and the prompt does not mention hosts at all.
    hosts_block = "Recently visited hosts: " + recent_hosts[0] +
                  (recent_hosts.size() > 1 ? ", " + recent_hosts[1] : std::string()) + "\n\n";
    hosts_hint = " If natural, mention one host \u2014 'skimming " + recent_hosts[0] +
                 "' beats 'reading sources'.";
  }
  // The wording is tied to the code that reads the answer: the banned questions and refusals
  // mirror tests in the gate, and the literal SKIP is what _is_skip_token looks for. Change them
  // together.
  std::string system =
      "You narrate what the " + key + " agent is likely doing right now. Elapsed: " + min +
      " minutes. Last known status: " + (last_status.empty() ? std::string("unknown") : last_status) +
      ".\n\nTYPICAL TIMELINE for " + key + ":\n" + timeline + "\n\n" + hosts_block +
      "Output ONE realistic sentence in present tense (<= 110 chars) describing what's happening "
      "at minute " +
      min +
      " of the timeline above. Reference the specific stage by what the agent is doing (e.g. "
      "'ChatGPT is mapping cluster overlaps across the first 80 sources')." +
      hosts_hint +
      "\n\nFORBIDDEN \u2014 your output is broadcast verbatim to the user. NEVER:"
      "\n  - Questions or '?'."
      "\n  - Refusals ('I don't have', 'I cannot', 'lacks sufficient', 'Without more', 'I need')."
      "\n  - First-person ('I '). You are not in the conversation."
      "\n  - Meta-references ('the events', 'the log', 'event payload',"
      "\n    'structured fields')."
      "\n  - 'Zelvane Phase' / 'in Phase N' / 'Phase 2'."
      "\n  - Multi-sentence answers (one period only)."
      "\n  - 'currently' as a leading word, 'Status:' prefix."
      "\n  - Generic 'still working' / 'is still processing'."
      "\n"
      "\nStage references like 'in the synthesis stage' or 'in extended thinking' are FINE \u2014 "
      "only the literal 'Phase N' pipeline-meta is banned. Start with the agent name. No markdown, "
      "no em-dashes. If you cannot produce a clean sentence, output the literal token SKIP and "
      "nothing else; a deterministic template will replace it.";
  std::string user = "Narrate what the " + key + " agent is doing right now, at minute " + min +
                     " of its run. One present-tense sentence.";
  return {std::move(system), std::move(user)};
}

asio::awaitable<std::string> _realistic_fallback(NarratorCalls calls, std::string akey, int ph,
                                                 double elapsed_sec, std::string last_status,
                                                 std::vector<std::string> recent_hosts) {
  auto it = AGENT_PHASE_FLOWS().find({akey, ph});
  // Checked before the prompt is built, so an agent without a timeline costs no model call.
  if (it == AGENT_PHASE_FLOWS().end() || it->second.empty()) co_return std::string();
  auto [system, user] = _realistic_fallback_prompt(akey, ph, elapsed_sec, last_status, recent_hosts);
  auto [text, status] =
      co_await _narrator_model_call(std::move(calls), std::move(system), std::move(user), 200);
  if (status >= 400 || !text || text->empty()) co_return std::string();
  std::string t = _clean_narration(*text);
  // The gate alone would not catch each skip answer: "Skip because the agent status is not known
  // here" has nine words and no banned phrase, so it would pass as narration.
  if (_is_skip_token(t)) co_return std::string();
  if (!_is_acceptable_narration(t)) co_return std::string();
  // The gate accepts up to 160 characters, so an accepted line of 150 is shortened here to its
  // first 140.
  co_return core::cut_chars(t, 140);
}

std::string _tier4_template(const std::string& akey, int ph) {
  auto it = AGENT_TIER4_VARIANTS().find({akey, ph});
  if (it == AGENT_TIER4_VARIANTS().end() || it->second.empty())
    return upper(akey) + " is processing the request.";
  // A key seen for the first time starts at zero, and the count rises after it is read. With three
  // variants, successive calls pick 0, 1, 2 and then 0 again, because 3 % 3 is 0. A later loop for
  // the same key carries on where the last one stopped.
  const long long counter = _tier4_counter[{akey, ph}]++;
  return it->second[static_cast<size_t>(counter) % it->second.size()];
}

// Each label is a fragment without a capital or full stop of its own, because the narrator loop
// puts "Zelvane is in " before it and "." after it.
std::string _phase_short_label(int phase) {
  switch (phase) {
    case 0: return "the warmup phase, verifying every agent is logged in";
    case 1: return "brief generation, drafting a structured research brief";
    case 2: return "parallel deep research across ChatGPT, Gemini, and Claude";
    case 3: return "NotebookLM upload and audio overview generation";
    default: return "running through the active phase";
  }
}

}  // namespace zv::phases
