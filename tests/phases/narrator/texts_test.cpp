// What the narrator shows its model and what it falls back to: event compaction and its scrub,
// the source hosts, the prompt texts, Tier 3's prompt, Tier 4's rotation, the phase labels,
// the cadence and the model switches.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "phases/narrator/compaction.hpp"
#include "phases/narrator/fallback.hpp"
#include "phases/narrator/hosts.hpp"
#include "phases/narrator/narrator.hpp"
#include "phases/narrator/prompts.hpp"
#include "testkit/testkit.hpp"

namespace zv::phases {
namespace {

// The text goes through the JSON parser, so an escape inside a raw string literal, such as the one
// for the accented letter in the sections case, is decoded here and not by the compiler.
Record ev(const std::string& json) { return Record::parse(json); }

// Counts matches that do not overlap, since each search resumes just past the last match: "aa"
// occurs twice in "aaaa". The part must not be empty, or the search would resume at the same place
// for ever.
size_t count_of(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

// Checks the one-line form of an event: its type, then ph=, then the chosen fields parted by bars.
// Each event goes in whole and the entire line is compared, so an extra field, a changed order or
// a stray separator fails the case.
TEST(NarratorCompaction, Events) {
  // Long enough that three steps pass the limit of 220. Joined they give 100 + 3 + 100 + 3 = 206
  // characters, which leaves room for 14 of the last step. The middle dot counts as one character
  // though it takes two bytes in UTF-8, so the cut must count characters.
  const std::string long_step(100, 's');
  struct Case {
    std::string name;
    Record event;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"type and phase only", ev(R"({"type": "phase_start", "timestamp": 1, "phase": 2})"), "phase_start ph=2"},
      {"no phase", ev(R"({"type": "security_scrub"})"), "security_scrub ph="},
      {"the worked example",
       ev(R"({"type": "agent_progress", "phase": 2, "agent": "gemini",
              "data": {"panelOpen": false, "searches": 3, "status": "generating", "stage": "x", "model": "m"}})"),
       "agent_progress ph=2 | agent=gemini | status=generating | searches=3 | panelOpen=False"},
      {"zero is a value, empties are not",
       ev(R"({"type": "t", "phase": 1, "data": {"status": "", "sections": [], "searches": 0, "error": null,
              "sources": {}}})"),
       "t ph=1 | searches=0"},
      {"steps: the last three, joined",
       ev(R"({"type": "t", "phase": 2, "data": {"steps": ["a", "b", "c", "d", "e"]}})"),
       "t ph=2 | steps=c \u00b7 d \u00b7 e"},
      {"steps cut to 220",
       Record{{"type", "t"}, {"phase", 2}, {"data", {{"steps", Record::array({long_step, long_step, long_step})}}}},
       "t ph=2 | steps=" + long_step + " \u00b7 " + long_step + " \u00b7 " + std::string(14, 's')},
      {"steps of chrome only", ev(R"({"type": "t", "phase": 2, "data": {"steps": ["You said:", "brief.md"]}})"),
       "t ph=2"},
      {"steps of numbers only", ev(R"({"type": "t", "phase": 2, "data": {"steps": [1, 2]}})"), "t ph=2"},
      {"sections cleaned", ev(R"({"type": "t", "phase": 2, "data": {"sections": ["Intro", "brief.md", 3]}})"),
       "t ph=2 | sections=[\"Intro\"]"},
      {"non-ASCII escaped in JSON", ev(R"({"type": "t", "phase": 2, "data": {"sections": ["Caf\u00e9"], "sources": {"a": 1}}})"),
       "t ph=2 | sources={\"a\": 1} | sections=[\"Caf\\u00e9\"]"},
      {"a speaker label leaves progress",
       ev(R"({"type": "t", "phase": 1, "data": {"progress": "ChatGPT said: Reading the sources"}})"),
       "t ph=1 | progress=Reading the sources"},
      {"progress of chrome", ev(R"({"type": "t", "phase": 1, "data": {"progress": "brief.md"}})"), "t ph=1"},
      {"progress cut before the scrub",
       Record{{"type", "t"}, {"phase", 1}, {"data", {{"progress", "You said: " + std::string(150, 'z')}}}},
       "t ph=1 | progress=" + std::string(110, 'z')},
      {"error is not scrubbed", ev(R"({"type": "t", "phase": 1, "data": {"error": "You said: x", "message": "Claude responded: y"}})"),
       "t ph=1 | error=You said: x | message=y"},
      {"preview: the last 80",
       Record{{"type", "t"}, {"phase", 1}, {"data", {{"partialTextPreview", std::string(100, 'p') + std::string(80, 'q')}}}},
       "t ph=1 | partialTextPreview=" + std::string(80, 'q')},
      {"floats and other values",
       ev(R"({"type": "t", "phase": 1, "data": {"elapsedSec": 12.0, "partialTextLen": 1.5, "panelOpen": true}})"),
       "t ph=1 | partialTextLen=1.5 | elapsedSec=12.0 | panelOpen=True"},
      {"a value cut at 120",
       Record{{"type", "t"}, {"phase", 1}, {"data", {{"status", std::string(130, 'u')}}}},
       "t ph=1 | status=" + std::string(120, 'u')},
      {"link on a denied host keeps its label",
       ev(R"({"type": "link_extracted", "phase": 2, "agent": "chatgpt",
              "data": {"url": "https://www.ChatGPT.com/share/1", "label": "ChatGPT public share", "verified": true}})"),
       "link_extracted ph=2 | agent=chatgpt | label=ChatGPT public share"},
      {"link with a title", ev(R"({"type": "link_extracted", "phase": 2, "data": {"url": "https://www.Example.com/a", "title": "Annual report"}})"),
       "link_extracted ph=2 | host=example.com | label=Annual report"},
      {"label cut to 40",
       Record{{"type", "link_extracted"}, {"phase", 2}, {"data", {{"label", std::string(100, 'l')}}}},
       "link_extracted ph=2 | label=" + std::string(40, 'l')},
      {"progress hosts: the first two distinct",
       ev(R"({"type": "agent_progress", "phase": 2, "data": {"source_urls": [],
              "sourceUrls": ["https://www.a.org/1", 7, "https://a.org/2", "b.org/bare", "https://claude.ai/x",
                             "https://c.org", "https://d.org"]}})"),
       "agent_progress ph=2 | hosts=a.org,c.org"},
      {"hosts only on progress events", ev(R"({"type": "t", "phase": 2, "data": {"source_urls": ["https://a.org"]}})"),
       "t ph=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Booleans print as True and False and 12.0 keeps its decimal, so a change in how values are
    // turned into text shows up here as well as a change in which fields are chosen.
    EXPECT_EQ(_compact_event_for_narration(c.event), c.want);
  }
}

// The scrub drops texts that are only page chrome and cuts a speaker label off the front of real
// content. The compaction cases above rely on it for steps, sections, progress and message, but
// not for error.
TEST(NarratorCompaction, Scrub) {
  struct Case {
    // A Record and not a string, so that a number and a null can be passed in too; neither may
    // throw or leak into the text.
    Record in;
    std::string want;
  };
  // Chrome is matched on the whole text, ignoring case and a closing full stop or colon. A label
  // naming an agent is found in mid-text as well, and what stands before it goes too: "Note:
  // ChatGPT said: hello there" leaves "hello there". "You said" after other words changes nothing.
  // The chrome check is not repeated once a label is gone, so "You said: brief.md" leaves
  // "brief.md" although that name alone is dropped. Near misses such as "responds" stay whole.
  const std::vector<Case> cases = {
      {Record(5), ""},
      {Record(), ""},
      {"", ""},
      {" \t ", ""},
      {"New Chat.", ""},
      {"skip to content:", ""},
      {"SKIP TO CONTENT", ""},
      {"Claude responded:", ""},
      {"You said", ""},
      {"brief.md", ""},
      {"  Reading sources  ", "Reading sources"},
      {"Note: ChatGPT said: hello there", "hello there"},
      {"GEMINI RESPONDED. Done", "Done"},
      {"He said you said: x", "He said you said: x"},
      {"You said: brief.md", "brief.md"},
      {"You sayed: x", "You sayed: x"},
      {"Claude responds: x", "Claude responds: x"},
  };
  // These cases have no name, so the failure message prints the input as JSON, which also works
  // for the number and the null.
  for (const auto& c : cases) EXPECT_EQ(_scrub_for_narrator(c.in), c.want) << c.in.dump();
}

// Hosts are gathered over all events in order, and the whole list is compared, so both the choice
// and the order of hosts are pinned.
TEST(NarratorHosts, ExtractTopHosts) {
  // Builds the smallest progress event that carries a list of URLs. Cases that need another event
  // type, or both list names at once, write out their JSON instead.
  auto progress = [](Record urls, const char* key = "source_urls") {
    return Record{{"type", "agent_progress"}, {"data", {{key, std::move(urls)}}}};
  };
  struct Case {
    std::string name;
    std::vector<Record> events;
    std::vector<std::string> want;
    // Two unless a case says otherwise. The same three URLs run once with two and once with three,
    // which shows that only the limit held back c.org.
    size_t limit = 2;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"no URLs", {ev(R"({"type": "phase_start"})"), ev(R"({"type": "t", "data": {"status": "x"}})")}, {}},
      {"first two of three", {progress({"https://a.org/1", "https://b.org/2", "https://c.org/3"})}, {"a.org", "b.org"}},
      {"a limit of three", {progress({"https://a.org/1", "https://b.org/2", "https://c.org/3"})},
       {"a.org", "b.org", "c.org"}, 3},
      {"denied hosts, with or without www; sub-domains pass",
       {progress({"https://www.openai.com/x", "https://gemini.google.com/app", "https://bard.google.com",
                  "https://oaiusercontent.com/f", "https://docs.anthropic.com/p"})},
       {"docs.anthropic.com"}},
      {"once, at its first place",
       {progress({"https://www.a.org/1"}), progress({"https://b.org/2", "https://a.org/3"})}, {"a.org", "b.org"}},
      {"a link after its event's own sources",
       {ev(R"({"type": "link_extracted", "data": {"url": "https://l.org/x", "source_urls": ["https://s.org"]}})")},
       {"s.org", "l.org"}},
      {"an empty list falls back to sourceUrls",
       {ev(R"({"type": "t", "data": {"source_urls": [], "sourceUrls": ["https://f.org"]}})")}, {"f.org"}},
      {"a non-list is not replaced",
       {ev(R"({"type": "t", "data": {"source_urls": "https://x.org", "sourceUrls": ["https://f.org"]}})")}, {}},
      {"skipped items", {progress({Record(3), "example.org/bare", "mailto:a@b.org", "http://[::1", "https://ok.org"})},
       {"ok.org"}},
      {"www twice keeps the second", {progress({"https://www.www.example.com/"})}, {"www.example.com"}},
      {"a link URL on other event types is not read",
       {ev(R"({"type": "t", "data": {"url": "https://l.org"}})")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_extract_top_hosts(c.events, c.limit), c.want);
  }
}

TEST(NarratorPrompts, PhaseAndAgentTexts) {
  const std::string p2 = _phase_system_text(2);
  // The flow sentence is read from the same table the prompt uses, so rewording it does not break
  // the test, while its place between the fixed opening and the CITE instruction stays pinned.
  EXPECT_TRUE(p2.starts_with("You narrate ONE human sentence summarizing what the Zelvane pipeline is doing "
                             "RIGHT NOW for a user watching the phase dropdown. Phase 2: " +
                             PHASE_FLOW_CONTEXT().at(2) + " CITE the real scrape content when you can"));
  // This and the next checks look at the joints between sections, where a lost blank line or
  // indent would run two rules together.
  EXPECT_NE(p2.find("Do not invent specifics.\n\nHARD CONSTRAINTS \u2014 your output"), std::string::npos);
  EXPECT_NE(p2.find("NEVER (these ship to the user as-is):\n  - Questions. No 'Could you', 'Can you', 'Would you', "
                    "'?'.\n  - First-person"),
            std::string::npos);
  EXPECT_NE(p2.find("'in progress'.\n\nWHEN DATA IS THIN: Output the literal token  SKIP  on its own"),
            std::string::npos);
  EXPECT_TRUE(p2.ends_with("Cap at 1-2 hostnames per sentence."));
  EXPECT_EQ(count_of(p2, "\n  - "), 7u);
  // Phases 0 and 3 tell the model to reason from the hardcoded flow, where phase 2 tells it to
  // cite scraped content.
  for (int ph : {0, 3}) EXPECT_NE(_phase_system_text(ph).find("Reason from the hardcoded phase flow"), std::string::npos);
  // A phase with no flow text must still give a prompt; the two spaces after the colon mark the
  // place where that text would stand.
  EXPECT_NE(_phase_system_text(4).find("Phase 4:  Reason from the hardcoded phase flow"), std::string::npos);

  EXPECT_EQ(_phase_user_text({}), "Recent events (newest last):\n[none]");
  std::vector<Record> events;
  // Twenty-five events are more than either prompt shows. The phase prompt keeps the last 20, e5
  // to e24, and the agent prompt further down the last 12, e13 to e24, both with the newest last.
  for (int i = 0; i < 25; ++i) events.push_back(Record{{"type", "e" + std::to_string(i)}, {"phase", 2}});
  std::string want = "Recent events (newest last):";
  for (int i = 5; i < 25; ++i) want += "\n- e" + std::to_string(i) + " ph=2";
  EXPECT_EQ(_phase_user_text(events), want);

  const std::string a = _agent_system_text("gemini");
  // The name is passed in lower case and shown in capitals at three places, which the next three
  // checks pin one by one: the opening, the subject rule and the closing scope.
  EXPECT_EQ(count_of(a, "GEMINI"), 3u);
  EXPECT_TRUE(a.starts_with("You narrate ONE human sentence about what the GEMINI agent is doing RIGHT NOW.\n\n"));
  EXPECT_NE(a.find("Subject = GEMINI. Verb"), std::string::npos);
  EXPECT_TRUE(a.ends_with("\n\nSCOPE: ONLY GEMINI's progress. Don't compare agents."));
  EXPECT_EQ(count_of(a, "\n  - "), 13u);  // ten rules, three examples

  EXPECT_EQ(_agent_user_text("gemini", {}, ""), "Recent events for GEMINI (newest last):\n[none]");
  std::string want_agent = "Recent events for CLAUDE (newest last):";
  for (int i = 13; i < 25; ++i) want_agent += "\n- e" + std::to_string(i) + " ph=2";
  // The events carry no agent field yet appear under CLAUDE, so this function does not filter by
  // agent; picking the right events is up to its caller.
  EXPECT_EQ(_agent_user_text("claude", events, ""), want_agent);
  // The earlier sentence is quoted back after the events, with the order to output SKIP if nothing
  // has changed.
  EXPECT_EQ(_agent_user_text("gemini", {}, "Gemini is reading."),
            "Recent events for GEMINI (newest last):\n[none]\n\nPREVIOUS NARRATION (do NOT repeat or paraphrase "
            "this \u2014 if the agent's state hasn't materially changed, output SKIP):\n\"Gemini is reading.\"");
}

TEST(NarratorFallback, Tier3PromptTier4AndLabels) {
  // 750 seconds are 12.5 minutes, a figure that must agree in both texts. Three hosts go in, but
  // the prompt lists the first two and uses only the first in its example phrase.
  auto [system, user] = _realistic_fallback_prompt("gemini", 2, 750, "", {"a.org", "b.org", "c.org"});
  EXPECT_EQ(user, "Narrate what the GEMINI agent is doing right now, at minute 12.5 of its run. One present-tense sentence.");
  EXPECT_TRUE(system.starts_with("You narrate what the GEMINI agent is likely doing right now. Elapsed: 12.5 minutes. "
                                 "Last known status: unknown.\n\nTYPICAL TIMELINE for GEMINI:\n- 0-60s: Opening Gemini"));
  EXPECT_NE(system.find("into a structured report\n\nRecently visited hosts: a.org, b.org\n\nOutput ONE realistic"),
            std::string::npos);
  EXPECT_NE(system.find("first 80 sources'). If natural, mention one host \u2014 'skimming a.org' beats 'reading "
                        "sources'.\n\nFORBIDDEN"),
            std::string::npos);
  EXPECT_TRUE(system.ends_with("a deterministic template will replace it."));
  EXPECT_NE(system.find("'Phase 2'.\n  - Multi-sentence"), std::string::npos);
  EXPECT_NE(system.find("'is still processing'.\n\nStage references"), std::string::npos);

  // 95 seconds are 1.58 minutes, shown as 1.6. With no hosts, both the list and the sentence that
  // mentions one must vanish without leaving a gap, hence the checks on the text on either side.
  auto [plain, user95] = _realistic_fallback_prompt("chatgpt", 1, 95, "generating", {});
  EXPECT_NE(plain.find("Elapsed: 1.6 minutes. Last known status: generating."), std::string::npos);
  EXPECT_NE(plain.find("validating sources to target\n\nOutput ONE"), std::string::npos);
  EXPECT_NE(plain.find("first 80 sources').\n\nFORBIDDEN"), std::string::npos);
  EXPECT_NE(user95.find("at minute 1.6 of its run"), std::string::npos);

  // The expected picks come from the table itself, so the wording may change freely. The order may
  // not: the test needs three variants here, and a rotation for claude in phase 2 that nothing in
  // the process has advanced before.
  const auto& claude2 = AGENT_TIER4_VARIANTS().at({"claude", 2});
  std::vector<std::string> picks;
  for (int i = 0; i < 4; ++i) {
    picks.push_back(_tier4_template("claude", 2));
    // A draw for another agent and phase in the middle of the run must not move claude's turn; the
    // rotation is kept per pair.
    if (i == 1) _tier4_template("chatgpt", 1);
  }
  EXPECT_EQ(picks, (std::vector<std::string>{claude2[0], claude2[1], claude2[2], claude2[0]}));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(_tier4_template("chatgpt", 0), "CHATGPT is processing the request.");
  // A pair without variants gets the generic line and must leave no entry in the counter, as a map
  // lookup that inserts would do.
  EXPECT_FALSE(_tier4_counter.contains({"chatgpt", 0}));

  EXPECT_EQ(_phase_short_label(2), "parallel deep research across ChatGPT, Gemini, and Claude");
  EXPECT_EQ(_phase_short_label(0), "the warmup phase, verifying every agent is logged in");
  for (int ph : {4, -1}) EXPECT_EQ(_phase_short_label(ph), "running through the active phase");
}

TEST(NarratorTask, CadenceAndSwitches) {
  // Phases 1 and 2 narrate every 6 seconds, all other numbers tried here every 20, including ones
  // that are no real phase.
  for (int ph : {1, 2}) EXPECT_EQ(_narrator_cadence_for_phase(ph), 6.0);
  for (int ph : {0, 3, 4, -1}) EXPECT_EQ(_narrator_cadence_for_phase(ph), 20.0);
  struct Case {
    // An empty optional means that the variable is not set, which is a different case from one set
    // to some text.
    std::optional<std::string> haiku, gemini;
    bool gemini_first;
  };
  // If the haiku variable is set, it decides alone: "0" gives Gemini even when the Gemini variable
  // is also "0". The Gemini variable counts only when the other is unset. The words 0, false and
  // no switch off in any letter case, but spaces are not trimmed, so " 0" does not count as off.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true}, {"", std::nullopt, false},   {"1", std::nullopt, false},
      {"0", "0", true},                   {" 0", std::nullopt, false}, {"FALSE", "0", true},
      {"No", std::nullopt, true},         {std::nullopt, "0", false},  {std::nullopt, "False", false},
      {std::nullopt, " no", true},        {std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    // Both variables are pinned for each case, the unset one too, so a value in the surrounding
    // shell cannot sway the result. The guards live inside the loop body and end before the next
    // case begins.
    testkit::ScopedEnv h("VX_NARRATOR_USE_HAIKU", c.haiku);
    testkit::ScopedEnv g("VX_NARRATOR_USE_GEMINI", c.gemini);
    EXPECT_EQ(_narrator_use_gemini(), c.gemini_first) << c.haiku.value_or("unset") << "/" << c.gemini.value_or("unset");
  }
}

}  // namespace
}  // namespace zv::phases
