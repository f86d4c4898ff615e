// The deep-research stage with the agents scripted, and the recording of their results: each
// as one table of cases.
#include <gmock/gmock.h>

#include "run/checkpoint.hpp"
#include "run/share_links.hpp"
#include "run/stages.hpp"
#include "tests/core/capture.hpp"
#include "tests/run/stages_fixture.hpp"

namespace zv::run::test {
namespace {

using namespace std::chrono_literals;
using core::test::captured;
using core::test::lines_with;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Returned by reference, so a case changes the same global controls the stage reads while it runs;
// a copy would leave the stage unaware of the request.
auto& controls() { return control::_controls; }
// The user's Stop (a Stop button, the local API's): the stop that ends the run through its exit.
void user_stop() {
  // Set before the stop is requested, so whatever reacts to the request already finds it marked as
  // the user's own.
  control::_controls.user_stop = true;
  control::_controls.request_stop();
}

// Builds one agent's result in the shape the recording reads. Left to its defaults a result is
// unverified, has no addresses and took 0 seconds, so a case that wants it counted as completed
// must pass verified as true.
Record result(const std::string& status, const std::string& text, const std::string& in_app = "",
              bool verified = false, const std::string& url = "", long long elapsed = 0) {
  Record r{{"status", status}, {"text", text}, {"url", url}, {"elapsed_sec", elapsed}, {"verified", verified}};
  // Without an in-app address the key is absent, not an empty string, so a case can show a result
  // that never got a link.
  if (!in_app.empty()) r["_in_app_url"] = in_app;
  return r;
}

// Scripted runs must return the phase's own map type, while the cases write their results as plain
// records; this turns one into the other.
phases::NamedMap<phases::AgentResult> named(const Record& results) { return results_map(results); }

// The address in the text is repeated in the stop case's progress snapshots and expected there as
// Gemini's first finding, so change them together.
std::string report_text() {
  return "## Tides\nThe tidal range at the site reaches nine metres on spring tides "
         "(https://tides.example/range) and drives the barrage.";
}

// One row of a table test. `given` prepares a freshly set up fixture, the loop at the end of the
// test makes the call under test, and `then` checks the fixture together with the log captured
// during that call alone. Log lines from work done inside `given` are therefore not in `log`.
struct Case {
  const char* name;
  std::function<void(StagesTest&)> given;
  std::function<void(StagesTest&, const std::string& log)> then;
};

// Adds nothing to StagesTest. These tests call record_phase2_results directly on results already
// in place, while Phase2Stage below goes through the whole stage with scripted agent runs.
class Phase2Recording : public StagesTest {};

TEST_F(Phase2Recording, Results) {
  const std::string text_a(100, 'a'), text_b(200, 'b');
  const Case cases[] = {
      {"linked, errored and skipped; done_partial; an agent not enabled dropped",
       [&](StagesTest& t) {
         // Four kinds of result at once: Claude partial but verified, ChatGPT done and verified
         // with a conversation address, Gemini done but not verified, and Extra, which the enabled
         // list below does not hold. Claude comes first on purpose, so the checks can tell the
         // results' order from the fixed order of the consolidated report.
         t.ctx.results = Record{{"Claude", result("done_partial", "partial claude", "/documents?open=r:claude", true, "", 40)},
                                {"ChatGPT", result("done", "chatgpt report", "/documents?open=r:chatgpt", true, "https://chatgpt.com/c/1", 700)},
                                {"Gemini", result("done", "gemini report", "/documents?open=r:gemini", false)},
                                {"Extra", result("done", "not enabled")}};
         // Enabled agents are lower-case keys while results go by display name, so the match
         // between the two has to ignore case.
         t.ctx.enabled_agents = {"chatgpt", "gemini", "claude"};
       },
       [&](StagesTest& t, const std::string& log) {
         // Extra is removed from the context's own results, and the others keep the order they
         // came in.
         EXPECT_THAT(testkit::keys_of(t.ctx.results), ElementsAre("Claude", "ChatGPT", "Gemini"));
         const auto done = testkit::recent_events_of("phase_complete");
         // An ASSERT inside a lambda leaves only that lambda: this case's later checks are
         // skipped, but the table goes on with its next row.
         ASSERT_THAT(done, SizeIs(1));
         // The 41 characters are 14 for "partial claude", 14 for "chatgpt report" and 13 for
         // "gemini report". Gemini's text counts although Gemini is not among the two completed,
         // and Extra's 11 characters do not, since it was dropped before the sum.
         const Record& d = done[0]["data"];
         // done_partial counts as complete for its status, not as done.
         EXPECT_EQ(d["summary"], "2/3 agents completed — 41 chars — 2 in-app primary links");
         // Gemini's status is "done", but an unverified result counts as errored. The same goes
         // for its link: it has an in-app address, yet the summary counts two links.
         EXPECT_EQ(d["erroredAgents"], Record::array({"Gemini"}));
         EXPECT_EQ(d["skippedAgents"], Record::array());
         // Links follow the results' order, so Claude's is first. The whole object is compared, so
         // a field added to a link has to be added here too.
         EXPECT_EQ(d["links"][0], Record::parse(R"({"label":"Read Claude report","url":"/documents?open=r:claude","verified":true,"primary":true})"));
         const Record marker = t.json(t.dir / "phase2_complete.marker");
         EXPECT_THAT(testkit::keys_of(marker), ElementsAre("completedAt", "doneCount", "totalAgents", "skippedAgents"));
         EXPECT_EQ(marker["doneCount"], 2);
         EXPECT_EQ(marker["totalAgents"], 3);
         EXPECT_EQ(t.file(t.dir / "documents" / "chatgpt.md"), "# ChatGPT Deep Research\n\nchatgpt report");
         EXPECT_FALSE(std::filesystem::exists(t.dir / "documents" / "extra.md"));
         // The consolidated order is fixed, whatever the results' order.
         EXPECT_EQ(t.file(t.dir / "documents" / "consolidated.md"),
                   "# Consolidated Research Report: Tidal power\n\n\n## ChatGPT Research\n\nchatgpt report\n\n"
                   "## Gemini Research\n\ngemini report\n\n## Claude Research\n\npartial claude");
         // Only ChatGPT's result carries a conversation address. Agents with an empty one are left
         // out of the map instead of being stored with an empty string.
         EXPECT_EQ(t.json(t.dir / "delivery.json")["research_links"], Record::parse(R"({"ChatGPT":"https://chatgpt.com/c/1"})"));
         const Record meta = t.json(t.dir / "meta.json");
         EXPECT_EQ(meta["agents"]["chatgpt"]["completionTimeSec"], 700);
         EXPECT_EQ(meta["agents"]["claude"]["completionTimeSec"], 40);
         EXPECT_EQ(meta["agents"]["gemini"]["completionTimeSec"], 0);
         EXPECT_EQ(t.json(t.dir / "checkpoint.json")["last_completed_phase"], 2);
         EXPECT_THAT(lines_with(log, "invariant breach"), IsEmpty());
         // The padding is part of the match: the text length is set right-aligned in six columns,
         // so 14 is preceded by four spaces.
         EXPECT_THAT(lines_with(log, "  Claude     status="),
                     ElementsAre("[INFO]   Claude     status=done_partial text=    14 chars"));
       }},
      {"no results: 0/0, the marker, no consolidated report",
       [&](StagesTest&) {},
       [&](StagesTest& t, const std::string&) {
         // Totals are taken from the results, so an empty set gives 0/0. The phase still completes
         // and writes its marker, but the consolidated report and the research links are left out
         // entirely, not written empty.
         EXPECT_EQ(testkit::recent_events_of("phase_complete")[0]["data"]["summary"],
                   "0/0 agents completed — 0 chars — 0 in-app primary links");
         EXPECT_EQ(t.json(t.dir / "phase2_complete.marker")["totalAgents"], 0);
         EXPECT_FALSE(std::filesystem::exists(t.dir / "documents" / "consolidated.md"));
         EXPECT_FALSE(t.json(t.dir / "delivery.json").contains("research_links"));
       }},
      {"three reports of 48210 chars",
       [&](StagesTest& t) {
         // The lengths are 20000 + 18000 + 10210 = 48210, enough to need the thousands separator
         // in the summary. The headings written into the report files are not part of the sum.
         t.ctx.results = Record{{"ChatGPT", result("done", std::string(20000, 'c'), "/d/c", true)},
                                {"Gemini", result("done", std::string(18000, 'g'), "/d/g", true)},
                                {"Claude", result("done", std::string(10210, 'k'), "/d/k", true)}};
       },
       [&](StagesTest&, const std::string&) {
         EXPECT_EQ(testkit::recent_events_of("phase_complete")[0]["data"]["summary"],
                   "3/3 agents completed — 48,210 chars — 3 in-app primary links");
       }},
      {"a stop: no completion and no marker; the reports, stored findings kept, missing ones found",
       [&](StagesTest& t) {
         // The stop is already in force when the recording begins, so the reports are filed but
         // the phase must not be announced as complete.
         user_stop();
         const std::string report = report_text();
         t.ctx.results = Record{{"ChatGPT", result("done", report, "/d/c", true)},
                                {"Gemini", result("done", report, "/d/g", true)}};
         // ChatGPT starts with a finding and Gemini with none, while both get the same report and
         // the same snapshot below. That leaves the stored entry as the one difference: it must
         // survive for ChatGPT, and Gemini's must be filled in.
         control::_runtime.agent_findings = Record{{"chatgpt", Record::array({Record{{"url", "kept"}}})}};
         control::_runtime.agent_progress_snapshots =
             Record{{"chatgpt", Record{{"source_urls", Record::array({"https://tides.example/range"})}}},
                    {"gemini", Record{{"source_urls", Record::array({"https://tides.example/range"})}}}};
       },
       [&](StagesTest& t, const std::string& log) {
         EXPECT_FALSE(std::filesystem::exists(t.dir / "phase2_complete.marker"));
         EXPECT_THAT(lines_with(log, "skipping phase2_complete.marker"), SizeIs(1));
         // A stopped phase is not recorded complete ("2/2 agents completed").
         EXPECT_THAT(testkit::recent_events_of("phase_complete"), IsEmpty());
         EXPECT_THAT(lines_with(log, "PHASE 2 STOPPED: 2/2 agents finished"), SizeIs(1));
         EXPECT_THAT(lines_with(log, "PHASE 2 COMPLETE"), IsEmpty());
         EXPECT_EQ(t.file(t.dir / "documents" / "gemini.md"), "# Gemini Deep Research\n\n" + report_text());
         EXPECT_TRUE(std::filesystem::exists(t.dir / "documents" / "consolidated.md"));
         // The checkpoint moves on to phase 2 even though the marker is held back, so after a stop
         // these two files do not say the same thing. Code that asks whether the phase was
         // completed must not treat them as interchangeable.
         EXPECT_EQ(t.json(t.dir / "checkpoint.json")["last_completed_phase"], 2);
         EXPECT_EQ(control::_runtime.agent_findings["chatgpt"][0]["url"], "kept");
         // Checked before the index below, because indexing a missing key in a changeable JSON
         // object adds a null entry instead of failing.
         ASSERT_TRUE(control::_runtime.agent_findings.contains("gemini"));
         EXPECT_EQ(control::_runtime.agent_findings["gemini"][0]["url"], "https://tides.example/range");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already called SetUp once before the test body and calls TearDown once
    // after it. Tearing down first in each round keeps the calls paired and gives every row a
    // clean folder, event list and context.
    TearDown();
    SetUp();
    c.given(*this);
    // Read after `given`, which may have replaced the list.
    const std::vector<std::string> enabled = ctx.enabled_agents;
    const auto start = clock.now();
    const std::string log = captured([&] { run(record_phase2_results(ctx, enabled, start)); });
    c.then(*this, log);
    // A failure inside `run` is kept in `failure` instead of ending the test, so it has to be
    // checked for every row; otherwise a recording that broke off late could pass unnoticed.
    EXPECT_EQ(failure, "");
  }
}

// The process ends right after phase 2's marker (here: the next write fails): a run resumed
// from the folder goes on in phase 3 with the public links the recording found, not the
// conversations' addresses.
TEST_F(Phase2Recording, ThePublicLinksAreOnDiskOnceTheMarkerIs) {
  const Record publics = Record::parse(
      R"({"ChatGPT": {"url": "https://chatgpt.com/share/7831", "kind": "public", "label": "ChatGPT public share",
                      "verified": true}})");
  // The conversation address differs from the public share address above, so the last check can
  // tell which of the two the resumed run was given.
  ctx.results = Record{{"ChatGPT", result("done", "chatgpt report", "/d/c", true, "https://chatgpt.com/c/x1")}};
  ctx.enabled_agents = {"chatgpt"};
  control::_runtime.agent_share_urls = publics;
  // A folder that is not empty stands where ChatGPT's report file should go, so that write cannot
  // replace it and the recording breaks off there. This plays the part of the process ending just
  // after the marker.
  std::filesystem::create_directories(dir / "documents" / "chatgpt.md" / "in the way");
  const auto start = clock.now();
  captured([&] { run(record_phase2_results(ctx, ctx.enabled_agents, start)); });
  // Guards the set-up: had the report been written after all, the checks below would say nothing
  // about an interrupted recording.
  ASSERT_NE(failure, "") << "the write after the marker went through";
  ASSERT_TRUE(std::filesystem::exists(dir / "phase2_complete.marker"));

  // A new process: the run state starts empty, and the folder says where to go on.
  control::_runtime.reset();
  EXPECT_EQ(detect_resume_phase(dir).first, 3);
  restore_share_links(dir);
  // Record keeps keys in the order they were added, while plain nlohmann::json sorts them.
  // Converting both sides makes the comparison depend on the content and not on the order the
  // links were read back in.
  EXPECT_EQ(nlohmann::json(control::_runtime.agent_share_urls), nlohmann::json(publics));
}

class Phase2Stage : public StagesTest {};

TEST_F(Phase2Stage, Routes) {
  // Yields a complete pipeline config. Assigning it drops whatever the config held, so a case that
  // also needs skipPhases sets that afterwards.
  const auto agents = [](bool chatgpt, bool gemini, bool claude) {
    return Record{{"agents", Record{{"chatgpt", chatgpt}, {"gemini", gemini}, {"claude", claude}}}};
  };
  const Case cases[] = {
      {"the user's skip comes first",
       [&](StagesTest& t) {
         // Phase 2 is switched off in the config and skipped by the user at once. The single
         // reason "user_skip" shows that the user's request is looked at before the config.
         t.ctx.pipeline_config["skipPhases"] = Record::array({2});
         controls().request_skip_phase(Record(2));
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("user_skip"));
         EXPECT_THAT(t.briefs, IsEmpty());
       }},
      {"all agents off",
       [&](StagesTest& t) {
         t.ctx.pipeline_config = agents(false, false, false);
         t.ctx.pipeline_config["skipPhases"] = Record::array({1});
       },
       [&](StagesTest&, const std::string&) { EXPECT_THAT(reasons("phase_skipped"), ElementsAre("All Phase 2 agents disabled")); }},
      {"Flow B with agents on",
       [&](StagesTest& t) {
         // This route needs three things together: phase 1 skipped, no brief, and a source
         // attached. The brief must be cleared because the loop gives each case one. A missing
         // brief alone takes the "no brief" route further down, which ends the run with an error
         // card.
         t.ctx.pipeline_config["skipPhases"] = Record::array({1});
         t.ctx.brief_text.clear();
         t.ctx.params.user_sources = Record::array({Record{{"name", "a.pdf"}}});
       },
       [&](StagesTest&, const std::string&) {
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("Flow B (P1 skipped + sources attached, no brief to feed agents)"));
       }},
      {"switched off",
       [&](StagesTest& t) { t.ctx.pipeline_config["skipPhases"] = Record::array({2}); },
       [&](StagesTest&, const std::string&) { EXPECT_THAT(reasons("phase_skipped"), ElementsAre("Disabled in pipeline config")); }},
      {"resumed past phase 2 loads the files",
       [&](StagesTest& t) { t.ctx.start_phase = 3; },
       [&](StagesTest& t, const std::string& log) {
         // The folder has no report files, so loading gives an empty object, and no agent is
         // started.
         EXPECT_THAT(lines_with(log, "Loading existing research files"), SizeIs(1));
         EXPECT_EQ(t.ctx.results, Record::object());
         EXPECT_THAT(t.briefs, IsEmpty());
       }},
      {"no brief: the card and no phase start",
       [&](StagesTest& t) { t.ctx.brief_text.clear(); },
       [&](StagesTest& t, const std::string&) {
         EXPECT_TRUE(t.ctx.ended);
         EXPECT_THAT(testkit::recent_events_of("phase_start"), IsEmpty());
         const auto cards = testkit::recent_events_of("pipeline_error");
         ASSERT_THAT(cards, SizeIs(1));
         EXPECT_THAT(cards[0]["data"]["alert_id"].get<std::string>(), HasSubstr("phase2_no_brief"));
         EXPECT_EQ(cards[0]["data"]["actions"], Record::array());
         EXPECT_THAT(reasons("pipeline_stopped"), ElementsAre("no_brief_for_phase2"));
       }},
      {"every agent skipped at the gate",
       [&](StagesTest&) {
         // With every agent skipped there is nothing left to run, so the run ends instead of going
         // on with an empty list. No sign-in timeout is recorded here, which is why the reason
         // names the user's skip and not "login_required_timeout".
         controls().skip_init_verify = true;
         for (const char* k : {"chatgpt", "gemini", "claude"}) controls().skipped_agents.add(k);
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_THAT(reasons("agent_skipped"), ElementsAre("user_skip_at_verify_gate", "user_skip_at_verify_gate", "user_skip_at_verify_gate"));
         EXPECT_THAT(reasons("pipeline_stopped"), ElementsAre("all_agents_skipped_at_verify_gate"));
         EXPECT_TRUE(t.ctx.ended);
         EXPECT_THAT(t.briefs, IsEmpty());
       }},
      {"pre-skipped agents, a second phase start, disabled agents",
       [&](StagesTest& t) {
         t.ctx.pipeline_config = agents(true, true, false);
         // Gemini is in both sets: the first takes it out of the run, the second changes the
         // reason given for it from a user's skip to a sign-in timeout.
         controls().skipped_agents.add("gemini");
         controls().login_pause_timeout_agents.insert("gemini");
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_THAT(reasons("agent_skipped"), ElementsAre("login_required_timeout", "Disabled in pipeline config"));
         const auto starts = testkit::recent_events_of("phase_start");
         // Removing agents makes the stage announce its start a second time with the agents that
         // are left. When nothing is removed there is one start, as the context and feedback case
         // checks.
         ASSERT_THAT(starts, SizeIs(2));
         EXPECT_EQ(starts[1]["data"]["agents"], Record::array({"chatgpt"}));
         EXPECT_THAT(t.agent_lists, ElementsAre(ElementsAre("chatgpt")));
       }},
      {"ChatGPT and Claude skipped at a sign-in pause: a spreadsheet reaches no agent, and the card names it",
       [&](StagesTest& t) {
         t.ctx.other_type_sources = {"quay depths.xlsx"};
         controls().skipped_agents.add("chatgpt");
         controls().skipped_agents.add("claude");
       },
       [&](StagesTest& t, const std::string& log) {
         std::vector<Record> notices;
         // Other warnings may be sent on the same event, so the notice is picked out by its alert
         // id before being counted.
         for (const auto& e : testkit::recent_events_of("pipeline_warning"))
           if (e["data"].value("alert_id", "") == "phase2_unsupported_sources") notices.push_back(e);
         ASSERT_THAT(notices, SizeIs(1));
         EXPECT_EQ(notices[0]["data"]["message"], "Not given to any agent: quay depths.xlsx");
         EXPECT_THAT(lines_with(log, "not given to any agent (only .pdf, .md, .docx and .txt are): quay depths.xlsx"),
                     SizeIs(1));
         EXPECT_THAT(t.agent_lists, ElementsAre(ElementsAre("gemini")));
       }},
      {"nothing removed: one phase start; context and feedback join the brief",
       [&](StagesTest& t) {
         controls().add_context("more on costs");
         t.ctx.update_delivery(Record::object());
         // Feedback is stored under the number of the phase it is meant for, here 2. It goes into
         // the brief after the context, and reads as empty once it has been used.
         core::write_file_atomic(t.dir / "feedback.json", R"({"2": "cite papers"})");
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_THAT(testkit::recent_events_of("phase_start"), SizeIs(1));
         EXPECT_THAT(t.briefs, ElementsAre("The brief\n\nADDITIONAL CONTEXT: more on costs\n\n"
                                           "USER FEEDBACK (incorporate this into your research): cite papers"));
         EXPECT_EQ(t.ctx.get_feedback(2), "");
         EXPECT_TRUE(std::filesystem::exists(t.dir / "phase2_complete.marker"));
       }},
      {"context the run folder holds for phase 2: given once, on a resume too, and let go once in the brief",
       [&](StagesTest& t) {
         // A resumed run: its context is the one held before the restart.
         write_held_context(t.dir, "Also compare the two harbours.");
         // Held and new context are joined under one heading with a blank line between them, the
         // held one first because it was given earlier.
         controls().add_context("Mind the costs too.");
       },
       [&](StagesTest& t, const std::string&) {
         const std::string given = "The brief\n\nADDITIONAL CONTEXT: Also compare the two harbours.\n\nMind the costs too.";
         EXPECT_THAT(t.briefs, ElementsAre(given));
         EXPECT_EQ(t.file(t.dir / "documents" / "brief.md"), "# Research Brief\n\n" + given);
         EXPECT_FALSE(std::filesystem::exists(t.dir / "held_context.txt"));
         // A resume after that reads the brief with the context in it, and adds it no second time.
         RunContext again;
         // A fresh context on the same folder stands for the restarted process. It is given no
         // brief, so the phase 1 stage has to run first to read it from brief.md.
         again.queue_dir = t.dir;
         again.start_phase = 2;
         again.params.topic = t.ctx.params.topic;
         again.cfg.agents_cfg = t.ctx.cfg.agents_cfg;
         again.pipeline_config = t.ctx.pipeline_config;
         t.run(run_phase1_stage(again));
         t.run(run_phase2_stage(again));
         // `briefs` gathers the brief of every scripted run, so two equal entries mean the resumed
         // run got the same words and not the context twice.
         EXPECT_THAT(t.briefs, ElementsAre(given, given));
       }},
      // A stop after brief.md took the context and before the held file went (with the
      // delivered record written, or not yet): the resume reads that brief, and gives the
      // context once, recorded once.
      {"a stop between brief.md's write and the held file's removal: the resume gives the context once",
       [&](StagesTest& t) {
         const std::string given = "The brief\n\nADDITIONAL CONTEXT: Also compare the two harbours.";
         core::write_file_atomic(t.dir / "documents" / "brief.md", "# Research Brief\n\n" + given);
         write_held_context(t.dir, "Also compare the two harbours.");
         t.ctx.start_phase = 2;
         // The loop has already put "The brief" in the context. It is cleared so that the text
         // checked below can only have come from brief.md, whose heading is taken off on reading.
         t.ctx.brief_text.clear();
         t.run(run_phase1_stage(t.ctx));  // the resume's brief is brief.md
         ASSERT_EQ(t.ctx.brief_text, given);
       },
       [&](StagesTest& t, const std::string& log) {
         const std::string given = "The brief\n\nADDITIONAL CONTEXT: Also compare the two harbours.";
         EXPECT_THAT(t.briefs, ElementsAre(given));
         EXPECT_EQ(t.file(t.dir / "documents" / "brief.md"), "# Research Brief\n\n" + given);
         EXPECT_FALSE(std::filesystem::exists(t.dir / "held_context.txt"));
         // What the brief holds is recorded, so a rewind to phase 1 holds it again.
         EXPECT_EQ(t.file(t.dir / "delivered_context.txt"), "Also compare the two harbours.");
         EXPECT_THAT(lines_with(log, "in the brief already"), SizeIs(1));
       }},
      {"a stop after the delivered record and before the held file's removal: delivered once, given once",
       [&](StagesTest& t) {
         // The feedback follows the context here, so the held words lie in the middle of the
         // brief. Recognising them only at its end would add them again.
         const std::string given = "The brief\n\nADDITIONAL CONTEXT: Also compare the two harbours.\n\n"
                                   "USER FEEDBACK (incorporate this into your research): cite papers";
         core::write_file_atomic(t.dir / "documents" / "brief.md", "# Research Brief\n\n" + given);
         write_held_context(t.dir, "Also compare the two harbours.");
         core::write_file_atomic(t.dir / "delivered_context.txt", "Also compare the two harbours.");
         t.ctx.start_phase = 2;
         t.ctx.brief_text.clear();
         t.run(run_phase1_stage(t.ctx));
         controls().add_context("Mind the costs too.");  // new at the resume: added after
       },
       [&](StagesTest& t, const std::string&) {
         const std::string given = "The brief\n\nADDITIONAL CONTEXT: Also compare the two harbours.\n\n"
                                   "USER FEEDBACK (incorporate this into your research): cite papers\n\n"
                                   "ADDITIONAL CONTEXT: Mind the costs too.";
         EXPECT_THAT(t.briefs, ElementsAre(given));
         EXPECT_FALSE(std::filesystem::exists(t.dir / "held_context.txt"));
         EXPECT_EQ(t.file(t.dir / "delivered_context.txt"), "Also compare the two harbours.\n\nMind the costs too.");
         // The context once more, as a stop between the delivered record and the held file's
         // removal leaves it: the record does not take it twice.
         mark_context_delivered(t.dir, "Mind the costs too.");
         // Marking the same words again changes nothing, so the step can safely be repeated after
         // an interruption.
         EXPECT_EQ(t.file(t.dir / "delivered_context.txt"), "Also compare the two harbours.\n\nMind the costs too.");
       }},
      {"pause, then resume with input: the rerun's brief keeps the context held before",
       [&](StagesTest& t) {
         t.ctx.held_context = "add tides";
         // Script entries are used in order, one for each run of the agents. The first asks for a
         // pause and returns nothing; the resume is set on the test clock because the stage is by
         // then waiting for it.
         t.p2_script.push_back([]() -> asio::awaitable<phases::NamedMap<phases::AgentResult>> {
           controls().request_pause();
           co_return phases::NamedMap<phases::AgentResult>{};
         });
         t.clock.at(1h, [] {
           controls().add_context("and storage");
           controls().request_resume();
         });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_THAT(t.briefs, ElementsAre("The brief\n\nADDITIONAL CONTEXT: add tides",
                                           "The brief\n\nADDITIONAL CONTEXT: add tides\n\nADDITIONAL USER CONTEXT:\nand storage"));
       }},
      {"a soft Retry uses no attempt; a soft Skip ends 0/0 with the marker",
       [&](StagesTest& t) {
         // Each run sleeps for ten hours, far longer than the test lets it go on, so the user's
         // requests below decide how it ends.
         for (int i = 0; i < 2; ++i)
           t.p2_script.push_back([]() -> asio::awaitable<phases::NamedMap<phases::AgentResult>> {
             co_await core::wait_clock().sleep(10h);
             co_return phases::NamedMap<phases::AgentResult>{};
           });
         // The retry comes at 121 minutes and the skip at 241, which gives the second run two
         // hours of its own before it is skipped.
         t.clock.at(121min, [] { controls().request_retry_phase(Record(2)); });
         t.clock.at(121min + 2h, [] { controls().request_skip_phase(Record(2)); });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_THAT(reasons("phase_restart"), ElementsAre("user_retry_after_soft_timeout"));
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("user_skip_after_soft_timeout"));
         EXPECT_THAT(t.briefs, SizeIs(2));
         EXPECT_EQ(testkit::recent_events_of("phase_complete")[0]["data"]["summary"],
                   "0/0 agents completed — 0 chars — 0 in-app primary links");
         EXPECT_EQ(t.json(t.dir / "phase2_complete.marker")["doneCount"], 0);
       }},
      {"a restart with context reruns on the longer brief; one without gives its WARN",
       [&](StagesTest& t) {
         // The first run asks for a restart and brings context, so the agents run again on a
         // longer brief. The second asks without any, so its request is only logged and its
         // results are kept.
         t.p2_script.push_back([]() -> asio::awaitable<phases::NamedMap<phases::AgentResult>> {
           control::_runtime.restart_requested = true;
           controls().add_context("focus on Asia");
           co_return phases::NamedMap<phases::AgentResult>{};
         });
         t.p2_script.push_back([]() -> asio::awaitable<phases::NamedMap<phases::AgentResult>> {
           control::_runtime.restart_requested = true;
           co_return named(Record{{"Gemini", result("done", "g", "/d/g", true)}});
         });
       },
       [&](StagesTest& t, const std::string& log) {
         EXPECT_THAT(t.briefs, ElementsAre("The brief", "The brief\n\nADDITIONAL USER CONTEXT (restart #1):\nfocus on Asia"));
         EXPECT_THAT(lines_with(log, "restart_requested but extra_context empty"), SizeIs(1));
         EXPECT_THAT(testkit::keys_of(t.ctx.results), ElementsAre("Gemini"));
       }},
      {"a restart request after the third run keeps its context and announces nothing",
       [&](StagesTest& t) {
         for (const char* extra : {"c1", "c2", "c3"})
           t.p2_script.push_back([extra]() -> asio::awaitable<phases::NamedMap<phases::AgentResult>> {
             control::_runtime.restart_requested = true;
             controls().add_context(extra);
             co_return phases::NamedMap<phases::AgentResult>{};
           });
       },
       [&](StagesTest& t, const std::string& log) {
         EXPECT_THAT(t.briefs, SizeIs(3));
         std::vector<long long> attempts;
         for (const auto& e : testkit::recent_events_of("phase_restart")) attempts.push_back(e["data"]["attempt"]);
         EXPECT_THAT(attempts, ElementsAre(1, 2));
         // The first two contexts went into the reruns. The third has no run left to go to, so it
         // stays in the controls for later use instead of being lost.
         EXPECT_EQ(controls().peek_extra_context(), "c3");
         EXPECT_THAT(lines_with(log, "after the last run"), SizeIs(1));
       }},
      {"a stop lists the partial agents over 100 bytes",
       [&](StagesTest& t) {
         // Phase 2 is switched off so that no agent run touches the three report files below; the
         // stop then judges them by size alone.
         t.ctx.pipeline_config["skipPhases"] = Record::array({2});
         core::write_file_atomic(t.dir / "documents" / "chatgpt.md", std::string(101, 'c'));
         core::write_file_atomic(t.dir / "documents" / "gemini.md", std::string(100, 'g'));
         core::write_file_atomic(t.dir / "documents" / "claude.md", std::string(300, 'k'));
         user_stop();
       },
       [&](StagesTest& t, const std::string&) {
         // A report of exactly 100 bytes does not count.
         const auto stops = testkit::recent_events_of("pipeline_stopped");
         ASSERT_THAT(stops, SizeIs(1));
         EXPECT_EQ(stops[0]["data"]["partial_agents"], Record::array({"ChatGPT", "Claude"}));
         EXPECT_EQ(t.json(t.dir / "delivery.json")["status"], "stopped");
         EXPECT_TRUE(t.ctx.ended);
       }},
      {"pause, then resume without input goes on to phase 3",
       [&](StagesTest& t) {
         t.p2_script.push_back([]() -> asio::awaitable<phases::NamedMap<phases::AgentResult>> {
           controls().request_pause();
           co_return phases::NamedMap<phases::AgentResult>{};
         });
         t.clock.at(1h, [] { controls().request_resume(); });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_FALSE(t.ctx.ended);
         EXPECT_EQ(t.browsers_started, 1);
         // Without new input there is nothing to run again for: one brief was given, and one
         // browser served the whole stage.
         EXPECT_THAT(t.briefs, SizeIs(1));
         EXPECT_EQ(t.json(t.dir / "delivery.json")["status"], "paused");
       }},
      {"pause, then resume with input reruns the configured agents once",
       [&](StagesTest& t) {
         t.ctx.pipeline_config = agents(true, false, true);
         t.p2_script.push_back([]() -> asio::awaitable<phases::NamedMap<phases::AgentResult>> {
           controls().request_pause();
           co_return phases::NamedMap<phases::AgentResult>{};
         });
         t.p2_script.push_back([]() -> asio::awaitable<phases::NamedMap<phases::AgentResult>> {
           // ChatGPT succeeds and Claude fails in the rerun, so the completion event below carries
           // a link for ChatGPT alone.
           co_return named(Record{{"ChatGPT", result("done", "again", "/d/c")}, {"Claude", result("failed", "")}});
         });
         t.clock.at(1h, [] {
           controls().add_context("and storage");
           controls().request_resume();
         });
       },
       [&](StagesTest& t, const std::string& log) {
         EXPECT_THAT(t.briefs, ElementsAre("The brief", "The brief\n\nADDITIONAL USER CONTEXT:\nand storage"));
         EXPECT_THAT(t.agent_lists[1], ElementsAre("chatgpt", "claude"));
         EXPECT_THAT(lines_with(log, "rerunning 3 agents with 11 extra chars"), SizeIs(1));
         const auto done = testkit::recent_events_of("phase_complete");
         // The last event is taken because the rerun announces its completion after anything the
         // first pass sent.
         EXPECT_EQ(done.back()["data"]["summary"], "Phase 2 regenerated with user input");
         EXPECT_EQ(done.back()["data"]["links"],
                   Record::parse(R"([{"label":"Read ChatGPT report","url":"/d/c","verified":true,"primary":true}])"));
         EXPECT_EQ(t.file(t.dir / "documents" / "chatgpt.md"), "# ChatGPT Deep Research (regenerated)\n\nagain");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Set before `given`, so a case can clear or replace it.
    ctx.brief_text = "The brief";
    c.given(*this);
    const std::string log = captured([&] { run(run_phase2_stage(ctx)); });
    c.then(*this, log);
    EXPECT_EQ(failure, "");
  }
}

}  // namespace
}  // namespace zv::run::test
