/*
 * Builds the two prompt pairs of the narrator, one for the phase sentence and one for an agent's
 * sentence, by joining constant text with the phase or agent and the compacted events. The system
 * texts carry the output shape, the banned forms and the rules for thin and rich data; the user
 * texts carry the newest events and, for an agent, its previous line. Both system texts tell the
 * model to answer SKIP when it has too little to say, so the reader of the answer has to treat
 * that token as no sentence. No model is called here, and the only lasting state is one constant
 * table.
 */
#include "phases/narrator/prompts.hpp"

#include "core/text.hpp"
#include "phases/narrator/compaction.hpp"

namespace zv::phases {

namespace {

// Names the same function as the definition further down, since the unnamed namespaces of one
// source file are one namespace. Change both signatures together.
std::vector<Record> newest(const std::vector<Record>& v, size_t n);

// Converts ASCII letters only, by range and without the locale, so "claude" gives "CLAUDE" and the
// bytes of a multi-byte UTF-8 character pass through unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Shared by the phase and the agent system text, so an edit here changes both kinds of narration.
const char* const kHardConstraints =
    "HARD CONSTRAINTS \u2014 your output is broadcast verbatim to a human user with zero "
    "post-processing. Every word ships.";
const char* const kNeverHead = "NEVER (these ship to the user as-is):";

// Used for phases 1 and 2, whose prompts ask for counts and titles taken from the events.
const char* const kRichPhases =
    "CITE the real scrape content when you can \u2014 reference specific source counts, section "
    "titles, or partialTextLen numbers you see in the events. Do not invent specifics.";
// Used for every phase but 1 and 2, also for a number that has no entry in the flow table.
const char* const kThinPhases =
    "Reason from the hardcoded phase flow + elapsed time + last status transition. Do not invent "
    "specific numbers.";

// Puts each item on its own indented line below the heading and ends without a line break, so the
// caller adds the blank line before whatever follows. An empty list gives the heading alone.
std::string never_lines(const std::vector<std::string_view>& items) {
  std::string out = kNeverHead;
  for (auto item : items) out += "\n  - " + std::string(item);
  return out;
}

}  // namespace

const std::map<int, std::string>& PHASE_FLOW_CONTEXT() {
  // A function-local static is built once, on the first call, and that initialization is
  // thread-safe. The returned reference therefore stays valid until the program ends, and no other
  // global's construction order matters.
  static const std::map<int, std::string> table = {
      {0, "Phase 0 is the warmup: launch a dedicated Chrome profile and probe that ChatGPT, Gemini, "
          "Claude, and NotebookLM are all logged in. With skipInitVerify the probe is a cookie sniff "
          "(<10s); full verify is a per-platform CUA round (1-2 min)."},
      {1, "Phase 1 is brief generation. ChatGPT Pro with its latest thinking model drafts a detailed "
          "research brief from the topic + any PDFs. The flow is: open ChatGPT, clear any HV gate, "
          "select Pro + Thinking, attach PDFs, submit the brief prompt, then ~10-20 min of reasoning + "
          "writing while the frontend token-streams the output."},
      {2, "Phase 2 is parallel deep research. ChatGPT Deep Research, Gemini Deep Research, and "
          "Claude's Research tool on max effort run at the same time with the same brief. Each crawls "
          "40-60+ sources and produces an independent 5-15k-word markdown report. Runs 30-90 min; "
          "per-agent sources, sections, and thinking stream live."},
      {3, "Phase 3 is NotebookLM: upload each agent's .md to Google NotebookLM, rename the notebook, "
          "make it public, then generate a podcast-style audio overview where two AI hosts discuss the "
          "findings. Upload + audio gen together take 15-25 min."},
  };
  return table;
}

std::string _narration_event_lines(const std::vector<Record>& events) {
  if (events.empty()) return "[none]";
  std::string out;
  // The separator depends on whether anything has been written yet: two events a and b give "-
  // a\n- b", with no line break at the end. Even an event that compacts to nothing leaves its "- "
  // behind, so the next one still starts a new line.
  for (const auto& e : events) out += (out.empty() ? "- " : "\n- ") + _compact_event_for_narration(e);
  return out;
}

// Joins the phase number, its background paragraph, the style rule and the constraint block into
// one string. A phase without a table entry still gets a complete prompt, only with no background:
// for 7 it reads "Phase 7: " and goes straight on to the style rule.
std::string _phase_system_text(int phase) {
  const auto& ctx = PHASE_FLOW_CONTEXT();
  auto it = ctx.find(phase);
  const std::string context = it == ctx.end() ? std::string() : it->second;
  const std::string style = (phase == 1 || phase == 2) ? kRichPhases : kThinPhases;
  // One side of the first + has to be a std::string, because two character pointers can't be
  // added. The block opens with its own blank line, which is why the return statement puts nothing
  // between style and block.
  std::string block = "\n\n" + std::string(kHardConstraints) +
                      "\n\nOUTPUT SHAPE: Exactly ONE sentence. <= 110 chars. Subject = the pipeline OR a "
                      "specific agent (ChatGPT/Gemini/Claude). Verb = present-progressive (is reading, is "
                      "mapping, is drafting). Object = a concrete thing from the events. Period. End.\n\n" +
                      never_lines({
                          "Questions. No 'Could you', 'Can you', 'Would you', '?'.",
                          "First-person ('I '). You are not in the conversation.",
                          "Refusals or capability disclaimers ('I don't have', 'lacks sufficient', 'I "
                          "cannot narrate', 'Without more', 'I need').",
                          "Meta about the input ('the events show', 'the log indicates', 'structured "
                          "fields', 'event payload', 'recent entries', 'based on the data').",
                          "Multi-sentence answers (no second period followed by space).",
                          "Lists, bullets, em-dashes for enumeration, prefixes like 'Currently' or "
                          "'Status:'.",
                          "Generic stalls: 'still working', 'still processing', 'in progress'.",
                      }) +
                      "\n\nWHEN DATA IS THIN: Output the literal token  SKIP  on its own and nothing "
                      "else. A deterministic fallback will produce a sentence from the typical phase "
                      "flow. Your refusal would be worse than silence." +
                      "\n\nWHEN DATA IS RICH: Cite specifics \u2014 counts, section names, hostnames from "
                      "`host=` or `hosts=` lines, focus areas from `currentFocus`. Weave hostnames "
                      "naturally: 'pulling the Northwind annual-report filings from filings.example.com' "
                      "beats 'reading sources'. Cap at 1-2 hostnames per sentence.";
  return "You narrate ONE human sentence summarizing what the Zelvane pipeline is doing RIGHT NOW "
         "for a user watching the phase dropdown. Phase " +
         std::to_string(phase) + ": " + context + " " + style + block;
}

namespace {
// Keeps the order and drops from the front: 25 events with n = 20 lose the first 5. The size test
// must come first, since stepping back n places from the end of a shorter vector would leave its
// range. "Newest" holds only if the caller passes the events oldest first.
std::vector<Record> newest(const std::vector<Record>& v, size_t n) {
  return v.size() <= n ? v : std::vector<Record>(v.end() - static_cast<std::ptrdiff_t>(n), v.end());
}

}  // namespace

// The limit of 20 bounds the prompt size, and with no events the heading is followed by "[none]".
std::string _phase_user_text(const std::vector<Record>& events) {
  return "Recent events (newest last):\n" + _narration_event_lines(newest(events, 20));
}

// The key goes in three times: in the opening line, as the required subject and in the closing
// scope rule, which together hold the model to one agent. It isn't checked against a list, so any
// other string would be put in as it is. The sentence may be 140 characters long here, against 110
// for the phase sentence.
std::string _agent_system_text(std::string_view akey) {
  const std::string key = upper(akey);
  return "You narrate ONE human sentence about what the " + key + " agent is doing RIGHT NOW." +
         "\n\n" + kHardConstraints +
         "\n\nOUTPUT SHAPE: Exactly ONE sentence. <= 140 chars. Subject = " + key +
         ". Verb = present-progressive (is reading, is mapping, is drafting). Object = a concrete "
         "thing from the events. Period. End." +
         "\n\n" +
         never_lines({
             "Questions. No 'Could you', 'Can you', 'Would you', '?'.",
             "First-person ('I '). You are not in the conversation.",
             "Refusals or capability disclaimers ('I don't have', 'lacks sufficient', 'I cannot "
             "narrate', 'Without more', 'I need').",
             "Meta about the input ('the events show', 'the log indicates', 'structured fields', "
             "'event payload', 'recent entries', 'based on the data').",
             "Multi-sentence answers (no second period followed by space).",
             "Lists, bullets, em-dashes, prefixes ('Currently', 'Status:').",
             "Generic stalls: 'still working', 'still processing'.",
             "Pipeline meta: 'Zelvane Phase N', 'in Phase 2', 'Phase 1 of the pipeline'. Stage names "
             "like 'in the synthesis stage' / 'in extended thinking' / 'is now in <stage>' are FINE "
             "\u2014 only literal 'Phase N' is banned.",
             "Echoing input verbatim. If input contains 'research voice mode false positives', do NOT "
             "write 'researching voice mode false positives'. Paraphrase or output SKIP.",
             "UI chrome: 'You said:', '<name> responded:', 'brief.md'.",
         }) +
         "\n\nWHEN DATA IS THIN: Output the literal token  SKIP  on its own and nothing else. A "
         "deterministic fallback will produce a sentence from the typical timeline. Your refusal "
         "would be worse than silence." +
         "\n\nWHEN DATA IS RICH: Weave structured fields (searches, sectionsDone/Total, "
         "currentFocus, partialTextLen) as paraphrased facts, not quoted strings. When events "
         "contain `steps=<titles>` that is the platform's OWN description of its current activity "
         "\u2014 GROUND your sentence in the freshest step (the truth of what's happening now), "
         "paraphrased not quoted. When events contain `host=<domain>` or "
         "`hosts=docs.example.com,papers.example.org`, weave 1-2 hostnames naturally \u2014 "
         "'ChatGPT is skimming the Northwind annual report on filings.example.com' beats 'ChatGPT "
         "is reading three sources'." +
         "\n\nGOOD examples (paraphrase activity, don't quote input):" +
         "\n  - 'Gemini is mapping discrepancy patterns across the latest test runs while pulling "
         "fresh sources.'" +
         "\n  - 'Claude has woven 380 sources into a 7-section outline so far.'" +
         "\n  - 'ChatGPT is narrowing in on the false-positive root cause through the "
         "troubleshooting pages on docs.example.com.'" +
         "\n\nSCOPE: ONLY " + key + "'s progress. Don't compare agents.";
}

// Takes a smaller window than the phase message, 12 events instead of 20, and expects `events` to
// be filtered to this agent already, as nothing here checks whose events they are.
std::string _agent_user_text(std::string_view akey, const std::vector<Record>& events,
                             const std::string& previous) {
  std::string out =
      "Recent events for " + upper(akey) + " (newest last):\n" + _narration_event_lines(newest(events, 12));
  // Without a previous line the whole block is left out, so the first call for an agent doesn't
  // show the model an empty quotation to avoid. With one, the model is told to answer SKIP rather
  // than say the same thing again.
  if (!previous.empty())
    out += "\n\nPREVIOUS NARRATION (do NOT repeat or paraphrase this \u2014 if the agent's state "
           "hasn't materially changed, output SKIP):\n\"" +
           previous + "\"";
  return out;
}

}  // namespace zv::phases
