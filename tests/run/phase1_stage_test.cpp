// The brief stage with the ChatGPT phase scripted: its routes, restarts, cards, manual-brief
// waits and exits as one table, and the 3-hour backstop on simulated time.
#include <gmock/gmock.h>

#include "phases/brief/sources_manifest.hpp"
#include "phases/phase1/phase1.hpp"
#include "control/cli_reader.hpp"
#include "core/paths.hpp"
#include "core/proc.hpp"
#include "core/state.hpp"
#include "core/worker.hpp"
#include "run/checkpoint.hpp"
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

auto& controls() { return control::_controls; }
// The user's Stop (a Stop button, the local API's): the stop that ends the run through its exit.
void user_stop() {
  // The flag is set before the stop is requested, so code that reacts to the stop already finds
  // that it came from the user.
  control::_controls.user_stop = true;
  control::_controls.request_stop();
}

// One row of the table: given prepares the fixture, its script and timed user actions, then the
// stage runs once, and then checks the outcome with the captured log. Both take the fixture as an
// argument, and the driver loop at the end of the test renews it between rows.
struct P1Case {
  const char* name;
  std::function<void(StagesTest&)> given;
  std::function<void(StagesTest&, const std::string& log)> then;
};

class Phase1Stage : public StagesTest {};

TEST_F(Phase1Stage, Routes) {
  const std::string header = "# Research Brief\n\n";
  const P1Case cases[] = {
      {"configuration skip with an inline brief",
       [&](StagesTest& t) {
         // Phase 1 is switched off by configuration, so the row expects the skip event alone, with
         // neither a start nor a completion. The brief is still loaded, its heading taken off for
         // ctx.brief_text and the file left as it was.
         t.ctx.cfg.skip_phases = {1};
         core::write_file_atomic(t.dir / "documents" / "brief.md", header + "Inline body");
         t.ctx.params.brief_file = t.dir / "documents" / "brief.md";
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("Disabled in pipeline config"));
         EXPECT_THAT(testkit::recent_events_of("phase_complete"), IsEmpty());
         EXPECT_THAT(testkit::recent_events_of("phase_start"), IsEmpty());
         EXPECT_EQ(t.ctx.brief_text, "Inline body");
         ASSERT_TRUE(t.ctx.brief_artifact);
         EXPECT_EQ(t.ctx.brief_artifact->url, "");
         EXPECT_EQ(t.file(t.dir / "documents" / "brief.md"), header + "Inline body");
         EXPECT_THAT(t.topics, IsEmpty());
       }},
      {"a brief file with phase 1 on completes, its header once",
       [&](StagesTest& t) {
         core::write_file_atomic(t.dir / "given.md", header + "From file");
         // The file lies outside documents/ and already has the heading. The stage has to take it
         // off before it writes its own copy, or brief.md would carry it twice.
         t.ctx.params.brief_file = t.dir / "given.md";
       },
       [&](StagesTest& t, const std::string& log) {
         EXPECT_THAT(lines_with(log, "SKIPPED — loaded brief from"),
                     ElementsAre(HasSubstr("Phase 1: SKIPPED — loaded brief from " + (t.dir / "given.md").string())));
         EXPECT_THAT(summaries(), ElementsAre("Research brief loaded from file (9 chars)"));
         const auto all = testkit::recent_events_of("phase_complete");
         ASSERT_FALSE(all.empty());
         const auto done = all[0]["data"];
         EXPECT_EQ(done["links"], Record::parse(R"([{"label":"Read Brief report","url":"/documents","verified":true,"primary":true}])"));
         EXPECT_EQ(t.file(t.dir / "documents" / "brief.md"), header + "From file");
         EXPECT_FALSE(t.json(t.dir / "delivery.json").contains("brief_url"));
         EXPECT_EQ(t.json(t.dir / "checkpoint.json")["last_completed_phase"], 1);
         EXPECT_THAT(t.topics, IsEmpty());
       }},
      {"a gate skip, then a typed brief: published as a typed brief is",
       [&](StagesTest& t) {
         // These two flags together are the state after a skip at the verify gate. With
         // skippedAgents alone the stage reports user_skip_at_login_pause instead, as a later row
         // shows.
         controls().skip_init_verify = true;
         controls().skipped_agents.add("chatgpt");
         // The spaces around the text test the trimming: 17 characters are left, and that number
         // is the one in the summary and in the log.
         t.clock.at(40s, [] { controls().add_context("  typed at the gate  "); });
       },
       [&](StagesTest& t, const std::string& log) {
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("user_skip_at_verify_gate"));
         EXPECT_EQ(testkit::recent_events_of("manual_brief_required").size(), 1u);
         EXPECT_THAT(summaries(), ElementsAre("Research brief generated (17 chars, 0 sections)"));
         EXPECT_EQ(t.ctx.brief_text, "typed at the gate");
         EXPECT_TRUE(t.ctx.brief_typed);
         EXPECT_EQ(t.file(t.dir / "documents" / "brief.md"), header + "typed at the gate");
         const Record cp = t.json(t.dir / "checkpoint.json");
         ASSERT_TRUE(cp.is_object()) << "no checkpoint 1";
         EXPECT_EQ(cp["last_completed_phase"], 1);
         EXPECT_EQ(cp["brief_url"], "/documents");
         EXPECT_EQ(cp["brief_typed"], true);
         EXPECT_EQ(t.json(t.dir / "delivery.json")["brief_url"], "/documents");
         EXPECT_THAT(lines_with(log, "via gate"), ElementsAre("[INFO] Phase 1: user supplied manual brief via gate (17 chars)"));
         EXPECT_THAT(t.topics, IsEmpty());
       }},
      {"a gate skip with the web app's inline brief: the brief as given, nobody asked for another",
       [&](StagesTest& t) {
         core::write_file_atomic(t.dir / "documents" / "brief.md", header + "My inline brief on tides.");
         // The brief file is the run's own documents/brief.md, which is how an inline brief
         // arrives. It counts as typed by the user, so the gate skip does not lead to a prompt for
         // another.
         t.ctx.params.brief_file = t.dir / "documents" / "brief.md";
         controls().skip_init_verify = true;
         controls().skipped_agents.add("chatgpt");
         t.clock.at(40s, [] { controls().add_context("more on the walls"); });  // context, not a brief
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_THAT(testkit::recent_events_of("manual_brief_required"), IsEmpty());
         EXPECT_FALSE(t.ctx.ended);
         EXPECT_EQ(t.ctx.brief_text, "My inline brief on tides.");
         EXPECT_TRUE(t.ctx.brief_typed);
         EXPECT_EQ(t.file(t.dir / "documents" / "brief.md"), header + "My inline brief on tides.");
         EXPECT_THAT(summaries(), ElementsAre("Research brief loaded from file (25 chars)"));
         EXPECT_THAT(t.topics, IsEmpty());
       }},
      {"the web app's inline brief, then a Pause at phase 1's end and input: ChatGPT is not asked, the input is phase 2's",
       [&](StagesTest& t) {
         core::write_file_atomic(t.dir / "documents" / "brief.md", header + "My inline brief on tides.");
         t.ctx.params.brief_text = "My inline brief on tides.";
         t.ctx.params.brief_file = t.dir / "documents" / "brief.md";
         // The pause is requested before the stage starts, and it takes effect at the end of phase
         // 1, when the brief is already loaded. The input has to be added before the resume, which
         // looks for it.
         controls().request_pause();
         t.clock.at(1h, [] {
           controls().add_context("add tides");
           controls().request_resume();
         });
       },
       [&](StagesTest& t, const std::string& log) {
         EXPECT_FALSE(t.ctx.ended);
         EXPECT_EQ(t.browsers_started, 1);
         EXPECT_THAT(t.topics, IsEmpty());
         // No restart and no topic sent: input at a pause makes ChatGPT write again just when the
         // brief was ChatGPT's. A brief of the user's own stays, and the 9 characters of "add
         // tides" are held for phase 2.
         EXPECT_THAT(reasons("phase_restart"), IsEmpty());
         EXPECT_EQ(t.ctx.brief_text, "My inline brief on tides.");
         EXPECT_EQ(t.file(t.dir / "documents" / "brief.md"), header + "My inline brief on tides.");
         EXPECT_EQ(t.json(t.dir / "checkpoint.json")["brief_typed"], true);
         EXPECT_THAT(lines_with(log, "resume-with-input"),
                     ElementsAre(HasSubstr("the brief is the user's own; 9 chars go to Phase 2 as context")));
         EXPECT_EQ(t.ctx.held_context, "add tides");
         EXPECT_EQ(t.file(t.dir / "held_context.txt"), "add tides");
       }},
      {"a skip of the sign-in check, then an unanswered still-writing card: what the user typed meanwhile is no brief",
       [&](StagesTest& t) {
         controls().request_skip_init_verify();
         t.p1_script.push_back([](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
           controls().add_context("Also compare the two harbours.");
           const std::string decision = co_await phases::_p1_still_writing_card();  // nobody answers
           phases::Phase1Result r;
           // Nobody answers the card, so it has to come to a decision by itself before the text
           // sent at 25 h. The context added before the card must not be taken for the brief that
           // the manual wait then asks for.
           r.user_writes_brief = decision == "skip";
           co_return r;
         });
         t.clock.at(25h, [] { controls().add_context("My own brief on tidal power."); });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_EQ(testkit::recent_events_of("manual_brief_required").size(), 1u);
         EXPECT_EQ(t.ctx.brief_text, "My own brief on tidal power.");
         EXPECT_EQ(t.file(t.dir / "documents" / "brief.md"), header + "My own brief on tidal power.");
         EXPECT_EQ(t.ctx.held_context, "Also compare the two harbours.");
         EXPECT_GE(t.clock.elapsed(), 25h);  // the brief came after the card went unanswered
       }},
      {"context sent at a pause while ChatGPT wrote, then Write my own: the context reaches phase 2",
       [&](StagesTest& t) {
         // The poll saw input at a pause and asked for the restart that takes it.
         t.p1_script.push_back(brief("", "", [] {
           controls().add_context("Also compare the two harbours.");
           control::_runtime.restart_requested = true;
         }));
         t.p1_script.push_back([](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
           phases::Phase1Result r;
           r.user_writes_brief = true;  // "Write my own"
           co_return r;
         });
         t.clock.at(10min, [] { controls().add_context("My own brief on tidal power."); });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_THAT(t.topics, ElementsAre("Tidal power", "Tidal power\n\nADDITIONAL USER CONTEXT:\nAlso compare the two harbours."));
         EXPECT_EQ(t.ctx.brief_text, "My own brief on tidal power.");
         // The context went into the second topic, but no brief of ChatGPT's came of that run. It
         // is therefore kept for the agents, in memory and in held_context.txt.
         EXPECT_EQ(t.ctx.held_context, "Also compare the two harbours.");
         EXPECT_EQ(t.file(t.dir / "held_context.txt"), "Also compare the two harbours.");
         // Phase 2 runs on the same context to show the hand-over: the held text is added to the
         // brief under its own label, brief.md is rewritten to match, and held_context.txt is
         // removed so that a later run does not add it again.
         t.run(run_phase2_stage(t.ctx));
         const std::string given = "My own brief on tidal power.\n\nADDITIONAL CONTEXT: Also compare the two harbours.";
         EXPECT_THAT(t.briefs, ElementsAre(given));
         EXPECT_EQ(t.file(t.dir / "documents" / "brief.md"), header + given);
         EXPECT_FALSE(std::filesystem::exists(t.dir / "held_context.txt"));
       }},
      {"context the dispatcher sent into ChatGPT's chat while it wrote, then Write my own: kept for phase 2",
       [&](StagesTest& t) {
         t.p1_script.push_back([](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
           // As the dispatcher leaves it: the text went into the chat.
           controls().add_context("Also compare the two harbours.");
           // Popping takes the text out of the buffer into a note, and note_landed records that
           // the chat has it. The stage can then still find the words when the brief that would
           // have used them is dropped.
           controls().note_landed(controls().pop_into_note().second);
           phases::Phase1Result r;
           r.user_writes_brief = true;
           co_return r;
         });
         t.clock.at(10min, [] { controls().add_context("My own brief on tidal power."); });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_EQ(t.ctx.brief_text, "My own brief on tidal power.");
         EXPECT_EQ(t.ctx.held_context, "Also compare the two harbours.");
         // Once held for phase 2, the text must be gone from the list of what the chat was sent,
         // or it would be counted a second time.
         EXPECT_THAT(controls().sent_for_brief(), IsEmpty());
       }},
      {"context sent at a pause, no brief from it, Retry: ChatGPT starts from the topic and the context waits for phase 2",
       [&](StagesTest& t) {
         t.p1_script.push_back(brief("", "", [] {
           controls().add_context("Also compare the two harbours.");
           control::_runtime.restart_requested = true;
         }));
         t.p1_script.push_back([](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
           co_return std::nullopt;  // "No brief was generated"
         });
         t.p1_script.push_back(brief("## Scope\nTides"));
         // Retry answers the card that the empty result of the second run brought up. The third
         // run then takes the third script entry.
         t.clock.at(1min, [] { controls().request_retry_phase(Record(1)); });
       },
       [&](StagesTest& t, const std::string&) {
         // The third topic is the bare one: the retry does not repeat the context in ChatGPT's
         // prompt, and the text goes to held_context instead.
         EXPECT_THAT(t.topics, ElementsAre("Tidal power", "Tidal power\n\nADDITIONAL USER CONTEXT:\nAlso compare the two harbours.",
                                           "Tidal power"));
         EXPECT_EQ(t.ctx.brief_text, "## Scope\nTides");
         EXPECT_EQ(t.ctx.held_context, "Also compare the two harbours.");
       }},
      {"ChatGPT's brief is published",
       [&](StagesTest& t) { t.p1_script.push_back(brief("## Scope\nTides", "https://chatgpt.com/c/abc")); },
       [&](StagesTest& t, const std::string&) {
         // The count covers the markdown as written: 8 characters of heading, a line break and 5
         // more make 14. The one heading is the one section.
         EXPECT_THAT(summaries(), ElementsAre("Research brief generated (14 chars, 1 sections)"));
         EXPECT_EQ(t.ctx.brief_url, "https://chatgpt.com/c/abc");
         EXPECT_TRUE(t.ctx._p1_ran_live);
         // Two links are kept apart: ctx.brief_url is ChatGPT's chat, while the delivery record
         // points at the run's own documents page.
         EXPECT_EQ(t.json(t.dir / "delivery.json")["brief_url"], "/documents");
         EXPECT_EQ(t.json(t.dir / "meta.json")["summary"], "Scope\nTides");
         EXPECT_EQ(t.file(t.dir / "documents" / "brief.md"), header + "## Scope\nTides");
       }},
      {"the meta summary is the brief as it reads, without the converter's escapes",
       [&](StagesTest& t) {
         // In the C++ literal a double backslash is one backslash in the brief, so the summary has
         // to lose the backslashes before the underscores and the full stop, and turn the markdown
         // link into its label with the target in brackets.
         t.p1_script.push_back(brief("Tides at the \\_old\\_ harbour, see [the survey](https://a.test/s)\\.", ""));
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_EQ(t.json(t.dir / "meta.json")["summary"], "Tides at the _old_ harbour, see the survey (https://a.test/s).");
       }},
      {"the meta summary carries no heading, list or emphasis markers",
       [&](StagesTest& t) {
         // The underscore in tide_gauge and the characters inside the backticks look like emphasis
         // but are text, so they must survive. The nested list item, the escaped checkbox and the
         // quoted heading check that stacked markers all go.
         t.p1_script.push_back(brief("## Scope\n\n**Objective:** map the *tidal* sites of __small__ harbours\n"
                                     "- [ ] list each tide_gauge\n  * \\[x] read `a_b*c`\n1. costs\n> ### quoted",
                                     ""));
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_EQ(t.json(t.dir / "meta.json")["summary"],
                   "Scope\n\nObjective: map the tidal sites of small harbours\nlist each tide_gauge\nread a_b*c\ncosts\nquoted");
       }},
      {"Skip of the phase past the soft warning goes straight to the manual brief",
       [&](StagesTest& t) {
         t.p1_script.push_back([](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
           // The scripted run would take 5 h, so the skip at 61 min finds it still busy and has to
           // cut it short. The brief of 63 min ends the manual wait, and "late" does not appear.
           co_await core::wait_clock().sleep(5h);
           co_return phases::Phase1Result{"late", "", {}};
         });
         t.clock.at(61min, [] { controls().request_skip_phase(Record(1)); });
         t.clock.at(63min, [] { controls().add_context("typed brief"); });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("user_skip_after_soft_timeout"));
         // No "No brief was generated… signed in" card: the user skipped, ChatGPT did not fail.
         EXPECT_THAT(testkit::recent_events_of("pipeline_error"), IsEmpty());
         EXPECT_EQ(testkit::recent_events_of("manual_brief_required").size(), 1u);
         EXPECT_THAT(summaries(), ElementsAre("Research brief generated (11 chars, 0 sections)"));
         EXPECT_EQ(t.ctx.brief_text, "typed brief");
         EXPECT_FALSE(core::_QUEUE_STATE.get_or<bool>("_errored", false));
       }},
      {"ChatGPT skipped at its sign-in pause goes straight to the manual brief",
       [&](StagesTest& t) {
         // Just the agent is marked as skipped and the verify flag is left alone, which is what
         // sets this apart from the gate skip: the reason reported is the login pause.
         controls().skipped_agents.add("chatgpt");
         t.clock.at(10s, [] { controls().add_context("my brief"); });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_THAT(testkit::recent_events_of("pipeline_error"), IsEmpty());
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("user_skip_at_login_pause"));
         EXPECT_EQ(t.ctx.brief_text, "my brief");
         EXPECT_THAT(summaries(), ElementsAre("Research brief generated (8 chars, 0 sections)"));
       }},
      {"at the terminal, Skip at the no-brief card ends the run and says how to give a brief",
       [&](StagesTest& t) {
         core::_cli_mode = true;
         // At the terminal the keyboard can answer a card but cannot take a typed brief. That is
         // why the skip ends the run with a command to resume, where the web app would ask for a
         // brief.
         control::_set_cli_keys_open(true);  // the user's "s" comes from the keyboard
         t.ctx.params.topic = "Tides in \"small\" harbours";
         t.p1_script.push_back([](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
           co_return std::nullopt;
         });
         t.clock.at(10s, [] { controls().request_skip_phase(Record(1)); });
       },
       [&](StagesTest& t, const std::string& log) {
         // The terminal mode and the key state are process-wide, so they are put back before the
         // checks and cannot leak into the next row.
         core::_cli_mode = false;
         control::_set_cli_keys_open(false);
         EXPECT_THAT(lines_with(log, "-b FILE"),
                     ElementsAre("[ERROR] Phase 1: no brief to research from, and a run at the terminal cannot take "
                                 "one typed — write your brief to a file and run: " +
                                 core::_PROG + " --resume=run_20260101_120000 -b FILE"));
         EXPECT_THAT(testkit::recent_events_of("manual_brief_required"), IsEmpty());
         EXPECT_THAT(reasons("pipeline_stopped"), ElementsAre("manual_brief_at_terminal"));
         EXPECT_TRUE(t.ctx.ended);
         EXPECT_TRUE(core::_QUEUE_STATE.get_or<bool>("_errored", false));
       }},
      {"the user writes the brief at phase 1's own card: straight to the manual brief",
       [&](StagesTest& t) {
         t.p1_script.push_back([](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
           phases::Phase1Result r;
           // An empty result with this flag set is not a failure: the stage goes to the manual
           // brief without the no-brief card. An empty optional would have brought up that card.
           r.user_writes_brief = true;
           co_return r;
         });
         t.clock.at(10s, [] { controls().add_context("my own brief"); });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_THAT(testkit::recent_events_of("pipeline_error"), IsEmpty());
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("user_writes_brief"));
         EXPECT_EQ(testkit::recent_events_of("manual_brief_required").size(), 1u);
         EXPECT_EQ(t.ctx.brief_text, "my own brief");
         EXPECT_THAT(summaries(), ElementsAre("Research brief generated (12 chars, 0 sections)"));
       }},
      {"context typed while ChatGPT wrote, then Write my own: the brief is what the user sends after the prompt",
       [&](StagesTest& t) {
         t.p1_script.push_back([](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
           controls().add_context("Also compare the two harbours.");
           const std::string decision = co_await phases::_p1_still_writing_card();
           phases::Phase1Result r;
           r.user_writes_brief = decision == "skip";
           co_return r;
         });
         // The choice divides the user's words. What was added before it is context, and what
         // comes 10 s after it is the brief, although both go through the same add_context call.
         t.clock.at(1min, [] { controls().request_skip_phase(Record(1)); });  // "Write my own"
         t.clock.at(1min + 10s, [] { controls().add_context("My own brief on tidal power."); });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_EQ(testkit::recent_events_of("manual_brief_required").size(), 1u);
         EXPECT_EQ(t.ctx.brief_text, "My own brief on tidal power.");
         EXPECT_EQ(t.file(t.dir / "documents" / "brief.md"), header + "My own brief on tidal power.");
         EXPECT_THAT(summaries(), ElementsAre("Research brief generated (28 chars, 0 sections)"));
         // The earlier context waits for phase 2, out of the buffer a regeneration reads.
         EXPECT_EQ(t.ctx.held_context, "Also compare the two harbours.");
         EXPECT_EQ(controls().peek_extra_context(), "");
       }},
      {"context while ChatGPT writes, Write my own, a Pause, the brief, Resume: the typed brief stands",
       [&](StagesTest& t) {
         t.p1_script.push_back([](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
           controls().add_context("Also compare the two harbours.");
           const std::string decision = co_await phases::_p1_still_writing_card();
           phases::Phase1Result r;
           r.user_writes_brief = decision == "skip";
           co_return r;
         });
         t.clock.at(1min, [] { controls().request_skip_phase(Record(1)); });  // "Write my own"
         t.clock.at(1min + 5s, [] { controls().request_pause(); });
         // The run is paused since 1 min 5 s, yet the first text after the choice is still the
         // brief. With the brief in hand, the text of 1 h counts as context.
         t.clock.at(1min + 20s, [] { controls().add_context("My own brief on tidal power."); });
         t.clock.at(1h, [] { controls().add_context("Mind the costs too."); });
         t.clock.at(2h, [] { controls().request_resume(); });
       },
       [&](StagesTest& t, const std::string& log) {
         EXPECT_FALSE(t.ctx.ended);
         EXPECT_EQ(t.topics.size(), 1u);  // ChatGPT was asked once
         EXPECT_EQ(t.browsers_started, 1);
         EXPECT_EQ(t.ctx.brief_text, "My own brief on tidal power.");
         EXPECT_TRUE(t.ctx.brief_typed);
         EXPECT_EQ(t.file(t.dir / "documents" / "brief.md"), header + "My own brief on tidal power.");
         EXPECT_THAT(summaries(), ElementsAre("Research brief generated (28 chars, 0 sections)"));
         EXPECT_THAT(reasons("phase_restart"), IsEmpty());
         EXPECT_THAT(lines_with(log, "resume-with-input"),
                     ElementsAre(HasSubstr("the brief is the user's own; 19 chars go to Phase 2 as context")));
         // Held texts are joined in the order they were sent, with a blank line between them. The
         // 19 characters in the log are the second text alone.
         EXPECT_EQ(t.ctx.held_context, "Also compare the two harbours.\n\nMind the costs too.");
         EXPECT_EQ(controls().peek_extra_context(), "");
       }},
      {"a brief sent a second after the Skip, before the poll takes it, is the brief",
       [&](StagesTest& t) {
         t.p1_script.push_back([](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
           controls().add_context("Context while it wrote.");
           // The poll looks every 30 s.
           while (!controls().consume_phase_skip(Record(1))) co_await core::wait_clock().sleep(30s);
           phases::Phase1Result r;
           r.user_writes_brief = true;
           co_return r;
         });
         t.clock.at(31s, [] { controls().request_skip_phase(Record(1)); });
         t.clock.at(32s, [] { controls().add_context("The brief, pasted at once."); });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_EQ(testkit::recent_events_of("manual_brief_required").size(), 1u);
         EXPECT_EQ(t.ctx.brief_text, "The brief, pasted at once.");
         EXPECT_EQ(t.ctx.held_context, "Context while it wrote.");
         EXPECT_EQ(controls().peek_extra_context(), "");
         // The poll takes the skip at 60 s and the brief is already there, so the stage is done
         // before 61 s. A prompt that ignored the earlier text would have waited on.
         EXPECT_LT(t.clock.elapsed(), 61s);  // the prompt did not wait for a brief sent again
       }},
      {"a Skip in the tick after the brief finished: the finished brief stands",
       [&](StagesTest& t) {
         t.p1_script.push_back([](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
           // The brief is done at 3661 s and the skip comes at 3662 s, while the budget looks
           // every 5 s and next at 3665 s. It then finds both at once, and the finished brief has
           // to win.
           co_await core::wait_clock().sleep(61min + 1s);
           co_return phases::Phase1Result{"The finished brief", "https://chatgpt.com/c/done", {}};
         });
         t.clock.at(61min + 2s, [] { controls().request_skip_phase(Record(1)); });
       },
       [&](StagesTest& t, const std::string& log) {
         EXPECT_EQ(testkit::recent_events_of("pipeline_warning").size(), 1u);  // past the soft warning
         EXPECT_THAT(testkit::recent_events_of("manual_brief_required"), IsEmpty());
         EXPECT_THAT(reasons("phase_skipped"), IsEmpty());
         EXPECT_EQ(t.ctx.brief_text, "The finished brief");
         EXPECT_THAT(summaries(), ElementsAre("Research brief generated (18 chars, 0 sections)"));
         EXPECT_THAT(lines_with(log, "finished before the skip"), SizeIs(1));
         // The skip that came too late has to be used up as well. Left pending, it would be taken
         // by a later poll for phase 1 as a fresh request.
         EXPECT_FALSE(controls().consume_phase_skip(Record(1)));  // no later poll takes it
       }},
      {"the still-writing card answered just before a budget tick past the soft warning keeps its answer",
       [&](StagesTest& t) {
         // The card polls at 61 min + 0.2 s + k·0.5 s; the budget ticks every 5 s from the start.
         t.p1_script.push_back([](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
           co_await core::wait_clock().sleep(61min + 200ms);
           const std::string decision = co_await phases::_p1_still_writing_card();
           co_return phases::Phase1Result{"brief after the card's " + decision, "", {}};
         });
         // The request comes at 4.9 s past 61 min, the budget ticks at 5.0 s and the card next
         // polls at 5.2 s. The tick must leave the request alone, or the stage would restart the
         // phase and the card would lose its answer.
         t.clock.at(61min + 4900ms, [] { controls().request_retry_phase(Record(1)); });  // "Wait longer"
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_EQ(testkit::recent_events_of("pipeline_warning").size(), 1u);  // the soft warning was out
         EXPECT_THAT(reasons("phase_restart"), IsEmpty());
         EXPECT_EQ(t.topics.size(), 1u);
         EXPECT_EQ(t.ctx.brief_text, "brief after the card's retry");
       }},
      {"restarts at attempts 1 and 2 append the context; a third request keeps it for phase 2",
       [&](StagesTest& t) {
         // Each of the three runs asks for a restart and adds its own text. The first two requests
         // are granted, and the third finds no attempt left, so its brief is the one published.
         for (const char* extra : {"more one", "more two", "more three"})
           t.p1_script.push_back(brief(std::string("brief after ") + extra, "", [extra] {
             control::_runtime.restart_requested = true;
             controls().add_context(extra);
           }));
       },
       [&](StagesTest& t, const std::string& log) {
         const std::string ctx1 = "Tidal power\n\nADDITIONAL USER CONTEXT:\nmore one";
         // The contexts pile up: the third topic holds the text of the first restart and that of
         // the second, each under its own heading.
         EXPECT_THAT(t.topics, ElementsAre("Tidal power", ctx1, ctx1 + "\n\nADDITIONAL USER CONTEXT:\nmore two"));
         std::vector<long long> attempts;
         for (const auto& e : testkit::recent_events_of("phase_restart")) attempts.push_back(e["data"]["attempt"]);
         EXPECT_THAT(attempts, ElementsAre(1, 2));
         // The last text took part in no prompt. It stays in the buffer, from where it is still
         // available after the stage.
         EXPECT_EQ(controls().peek_extra_context(), "more three");
         EXPECT_THAT(lines_with(log, "after the last attempt"), ::testing::SizeIs(1));
         EXPECT_EQ(t.ctx.brief_text, "brief after more three");
       }},
      {"a resume past phase 1 takes the typed mark from the checkpoint, an older checkpoint's none as not typed",
       [&](StagesTest& t) {
         t.ctx.start_phase = 2;
         core::write_file_atomic(t.dir / "documents" / "brief.md", header + "My own brief on tidal power.");
         // With phase 1 behind it, the run cannot know from its own memory who wrote the brief.
         // The mark in the checkpoint is the source, and it decides what input at the pause may
         // do.
         t.ctx.cp = Record{{"last_completed_phase", 1}, {"brief_typed", true}};
         controls().request_pause();
         t.clock.at(1h, [] {
           controls().add_context("add tides");
           controls().request_resume();
         });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_TRUE(t.ctx.brief_typed);
         EXPECT_THAT(t.topics, IsEmpty());
         EXPECT_EQ(t.ctx.brief_text, "My own brief on tidal power.");
         EXPECT_EQ(t.ctx.held_context, "add tides");
         // The checkpoint of an older run has no mark: its brief is ChatGPT's.
         for (const Record& cp : {Record{{"last_completed_phase", 1}}, Record{{"brief_typed", "yes"}}}) {
           SCOPED_TRACE(cp.dump());
           RunContext older;
           older.queue_dir = t.dir;
           older.start_phase = 2;
           older.cp = cp;
           t.run(run_phase1_stage(older));
           EXPECT_EQ(older.brief_text, "My own brief on tidal power.");
           EXPECT_FALSE(older.brief_typed);
         }
       }},
      {"a resume past phase 2 with input at a Pause: the typed brief the checkpoint of phase 2 names stands",
       [&](StagesTest& t) {
         // Checkpoint 2 as phase 2's recording writes it, after a typed brief.
         t.ctx.brief_typed = true;
         // The phase 2 checkpoint is written by the real recording function from a context marked
         // as typed, so the row also shows that the mark is carried over from one checkpoint to
         // the next.
         t.run(record_phase2_results(t.ctx, {}, core::wait_clock().now()));
         // The context is replaced by a fresh one, so brief_typed can come back by way of the
         // checkpoint file alone.
         t.ctx = RunContext();
         t.ctx.queue_dir = t.dir;
         t.ctx.params.topic = "Tidal power";
         t.ctx.start_phase = 3;
         t.ctx.cp = load_checkpoint(t.dir).value_or(Record());
         core::write_file_atomic(t.dir / "documents" / "brief.md", header + "My own brief on tidal power.");
         controls().request_pause();
         t.clock.at(1h, [] {
           controls().add_context("add tides");
           controls().request_resume();
         });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_EQ(t.ctx.cp["brief_typed"], true);
         EXPECT_TRUE(t.ctx.brief_typed);
         EXPECT_THAT(t.topics, IsEmpty());
         EXPECT_THAT(reasons("phase_restart"), IsEmpty());
         EXPECT_EQ(t.file(t.dir / "documents" / "brief.md"), header + "My own brief on tidal power.");
       }},
      {"a resume past phase 1 with ChatGPT's brief and input at a Pause: the brief stands, the input is phase 2's",
       [&](StagesTest& t) {
         t.ctx.start_phase = 2;
         core::write_file_atomic(t.dir / "documents" / "brief.md",
                                 header + "ChatGPT's brief.\n\nADDITIONAL CONTEXT: given to the agents");
         // The mark is false, so the brief is ChatGPT's. Still, a run that starts past phase 1
         // does not ask ChatGPT again: its brief may already hold context given to the agents, and
         // a new one would lose it.
         t.ctx.cp = Record{{"last_completed_phase", 1}, {"brief_typed", false}};
         controls().request_pause();
         t.clock.at(1h, [] {
           controls().add_context("add tides");
           controls().request_resume();
         });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_FALSE(t.ctx.brief_typed);
         EXPECT_THAT(t.topics, IsEmpty());
         EXPECT_THAT(reasons("phase_restart"), IsEmpty());
         EXPECT_EQ(t.file(t.dir / "documents" / "brief.md"),
                   header + "ChatGPT's brief.\n\nADDITIONAL CONTEXT: given to the agents");
         EXPECT_EQ(t.ctx.held_context, "add tides");
       }},
      {"resume past phase 1 with no brief reads 0 chars",
       [&](StagesTest& t) { t.ctx.start_phase = 2; },
       [&](StagesTest& t, const std::string& log) {
         EXPECT_THAT(lines_with(log, "Loaded existing brief"), ElementsAre("[INFO] Phase 1: Loaded existing brief (0 chars)"));
         EXPECT_EQ(t.ctx.brief_text, "");
         EXPECT_FALSE(t.ctx.ended);
       }},
      {"a stop after a partial brief publishes nothing",
       [&](StagesTest& t) { t.p1_script.push_back(brief("partial", "", [] { user_stop(); })); },
       [&](StagesTest& t, const std::string&) {
         // The budget turns the stop into its cancellation, which the run's clean-up takes.
         EXPECT_EQ(t.failure, "phase 1 stopped by user");
         // The message was expected, and it is cleared because the driver loop fails a row that
         // leaves one behind.
         t.failure.clear();
         EXPECT_THAT(testkit::recent_events_of("phase_complete"), IsEmpty());
         EXPECT_FALSE(std::filesystem::exists(t.dir / "documents" / "brief.md"));
         EXPECT_EQ(t.ctx.brief_text, "");
       }},
      {"pause, then Stop while paused",
       [&](StagesTest& t) {
         t.p1_script.push_back(brief("the brief", "", [] { controls().request_pause(); }));
         // The stop comes while the run waits in the pause, so the stage ends by way of the pause:
         // both records in the folder say stopped, and the browser is not started again.
         t.clock.at(1h, [] { user_stop(); });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_TRUE(t.ctx.ended);
         EXPECT_THAT(reasons("pipeline_stopped"), ElementsAre("stop_after_pause"));
         EXPECT_EQ(t.json(t.dir / "meta.json")["status"], "stopped");
         EXPECT_EQ(t.json(t.dir / "delivery.json")["status"], "stopped");
         EXPECT_EQ(t.browsers_started, 0);
       }},
      {"pause, then resume with context regenerates the brief with its link",
       [&](StagesTest& t) {
         t.p1_script.push_back(brief("first", "", [] { controls().request_pause(); }));
         t.p1_script.push_back(brief("second brief", "https://chatgpt.com/c/new"));
         // The order inside this action matters: the text is in the buffer before the resume is
         // requested, so the resume finds input and has the brief written again.
         t.clock.at(1h, [] {
           controls().add_context("add tides");
           controls().request_resume();
         });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_FALSE(t.ctx.ended);
         EXPECT_EQ(t.browsers_started, 1);
         EXPECT_EQ(testkit::recent_events_of("pipeline_resumed").size(), 1u);
         EXPECT_THAT(t.topics, ElementsAre("Tidal power", "Tidal power\n\nADDITIONAL USER CONTEXT:\nadd tides"));
         // The first brief was published before the pause and has a completion event of its own.
         // The regeneration adds another, which is why the last one is looked at.
         EXPECT_THAT(summaries().back(), "Brief regenerated with user input (12 chars)");
         EXPECT_EQ(testkit::recent_events_of("phase_complete").back()["data"]["links"],
                   Record::parse(R"([{"label":"ChatGPT Brief","url":"https://chatgpt.com/c/new"}])"));
         EXPECT_EQ(t.file(t.dir / "documents" / "brief.md"), "# Research Brief\n\nsecond brief");
       }},
      {"the regeneration on resume ends in Write my own: the typed brief, the input kept for phase 2",
       [&](StagesTest& t) {
         t.p1_script.push_back(brief("first brief", "https://chatgpt.com/c/old", [] { controls().request_pause(); }));
         t.p1_script.push_back([](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
           phases::Phase1Result r;
           r.user_writes_brief = true;
           co_return r;
         });
         t.clock.at(1h, [] {
           controls().add_context("add tides");
           controls().request_resume();
         });
         // Ten seconds after the resume the second ChatGPT run has already ended in the choice, so
         // this text is the brief and the one sent at 1 h is context.
         t.clock.at(1h + 10s, [] { controls().add_context("My typed brief"); });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_FALSE(t.ctx.ended);
         EXPECT_EQ(t.topics.size(), 2u);
         EXPECT_EQ(testkit::recent_events_of("manual_brief_required").size(), 1u);
         EXPECT_EQ(t.ctx.brief_text, "My typed brief");
         // The link led to the chat of the first brief. The typed brief replaces that brief, so
         // the old link must go with it.
         EXPECT_EQ(t.ctx.brief_url, "");
         EXPECT_EQ(t.file(t.dir / "documents" / "brief.md"), "# Research Brief\n\nMy typed brief");
         EXPECT_EQ(summaries().back(), "Research brief generated (14 chars, 0 sections)");
         EXPECT_EQ(t.ctx.held_context, "add tides");
       }},
      {"the regeneration ends in Write my own: the attached file reaches phase 2 with the input",
       [&](StagesTest& t) {
         phases::_write_user_sources_manifest({"notes.pdf"});
         core::write_file_atomic(t.dir / "documents" / "notes.pdf", "notes");
         t.ctx.params.pdf_paths = {t.dir / "documents" / "notes.pdf"};
         // ChatGPT's brief took the file in: phase 2 would get none.
         t.p1_script.push_back(brief("first brief", "https://chatgpt.com/c/old", [] { controls().request_pause(); }));
         t.p1_script.push_back([](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
           const std::string decision = co_await phases::_p1_still_writing_card();
           phases::Phase1Result r;
           r.user_writes_brief = decision == "skip";
           co_return r;
         });
         t.clock.at(1h, [] {
           controls().add_context("add tides");
           controls().request_resume();
         });
         t.clock.at(1h + 1min, [] { controls().request_skip_phase(Record(1)); });  // "Write my own"
         t.clock.at(1h + 2min, [] { controls().add_context("My typed brief"); });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_FALSE(t.ctx._p1_ran_live);
         EXPECT_EQ(t.ctx.brief_text, "My typed brief");
         // Publishing the first brief had settled which sources phase 2 gets. The typed brief does
         // not contain the file, so that decision has to be taken back, or the agents would miss
         // the file.
         EXPECT_FALSE(t.json(t.dir / ".p2_sources.json").contains("decided"));
         t.run(run_phase2_stage(t.ctx));
         // Phase 2 is run to prove the outcome: the attached file is on its list again, and the
         // input from the pause follows the typed brief.
         EXPECT_THAT(phases::_read_p2_source_paths(), ElementsAre((t.dir / "documents" / "notes.pdf").string()));
         EXPECT_THAT(t.briefs, ElementsAre("My typed brief\n\nADDITIONAL CONTEXT: add tides"));
       }},
      {"the regeneration ends in Write my own and no brief comes: the earlier brief stands, phase 1 complete",
       [&](StagesTest& t) {
         t.p1_script.push_back(brief("first brief", "https://chatgpt.com/c/old", [] { controls().request_pause(); }));
         t.p1_script.push_back([](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
           phases::Phase1Result r;
           r.user_writes_brief = true;
           co_return r;
         });
         t.clock.at(1h, [] {
           controls().add_context("add tides");
           controls().request_resume();
         });
         // The wait for a typed brief begins at the resume, at 1 h, and its limit of 3 h is
         // reached at 4 h. The skip at 4 h 5 min therefore answers the card that the limit brought
         // up.
         t.clock.at(4h + 5min, [] { controls().request_skip_phase(Record(1)); });  // Skip at the backstop
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_FALSE(t.ctx.ended);
         // An earlier brief exists, so a skip here does not leave the run without one. Text and
         // link of the first brief come back together, and the phase is completed with it.
         EXPECT_EQ(t.ctx.brief_text, "first brief");
         EXPECT_EQ(t.ctx.brief_url, "https://chatgpt.com/c/old");
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("user_writes_brief", "user_skip_after_brief_wait_backstop"));
         EXPECT_EQ(summaries().back(), "Kept the earlier brief (11 chars)");
         EXPECT_EQ(t.ctx.held_context, "add tides");
       }},
      {"a regeneration on resume that fails keeps the brief, and the input goes to phase 2",
       [&](StagesTest& t) {
         // The script has a single entry, so the second ChatGPT run finds nothing to play and
         // gives no brief. That is the failure this row is about.
         t.p1_script.push_back(brief("first brief", "", [] { controls().request_pause(); }));
         t.clock.at(1h, [] {
           controls().add_context("add tides");
           controls().request_resume();
         });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_FALSE(t.ctx.ended);
         EXPECT_EQ(t.topics.size(), 2u);
         EXPECT_THAT(testkit::recent_events_of("manual_brief_required"), IsEmpty());
         EXPECT_EQ(t.ctx.brief_text, "first brief");
         // The input was not used by a brief, so it is left in the buffer for phase 2, and the
         // user is not asked for a brief while the first one still stands.
         EXPECT_EQ(controls().peek_extra_context(), "add tides");
       }},
      {"a regenerated brief without a URL carries no link",
       [&](StagesTest& t) {
         t.p1_script.push_back(brief("first", "", [] { controls().request_pause(); }));
         t.p1_script.push_back(brief("second brief"));
         t.clock.at(1h, [] {
           controls().add_context("add tides");
           controls().request_resume();
         });
       },
       [&](StagesTest&, const std::string&) {
         // An empty link must give an empty list, not an entry with an empty address.
         EXPECT_EQ(testkit::recent_events_of("phase_complete").back()["data"]["links"], Record::array());
       }},
      {"a user source phase 1 could not attach still goes to phase 2, and only it",
       [&](StagesTest& t) {
         phases::_write_user_sources_manifest({"data.pdf", "notes.pdf", "table.md"});
         for (auto name : {"data.pdf", "notes.pdf", "table.md"}) core::write_file_atomic(t.dir / "documents" / name, name);
         const std::string pdf = (t.dir / "documents" / "notes.pdf").string();
         t.p1_script.push_back([pdf](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
           // The third field of the result lists the files phase 1 could not attach. Of the three
           // user sources just this one is in it, so phase 2 gets this one and the other two are
           // taken as read by ChatGPT.
           co_return phases::Phase1Result{"brief", "", {pdf}};
         });
       },
       [&](StagesTest& t, const std::string& log) {
         const Record m = t.json(t.dir / ".p2_sources.json");
         EXPECT_EQ(m["attach_to_p2"], true);
         // The decided mark shows that phase 1 has made its choice of files, as opposed to a
         // manifest that was just written from the user's uploads.
         EXPECT_EQ(m["decided"], true);
         EXPECT_EQ(m["p2_files"], Record::parse(R"(["notes.pdf"])"));
         EXPECT_THAT(phases::_read_p2_source_paths(), ElementsAre((t.dir / "documents" / "notes.pdf").string()));
         EXPECT_THAT(lines_with(log, "[p2-sources]"),
                     ElementsAre(HasSubstr("[p2-sources] 1 user source(s) flagged for P2 delivery")));
       }},
      {"a PDF from outside documents/ sends no user source",
       [&](StagesTest& t) {
         phases::_write_user_sources_manifest({"notes.pdf"});
         core::write_file_atomic(t.dir / "documents" / "notes.pdf", "notes");
         // The path is not under documents/, so it matches no entry of the manifest. The result
         // has to be that nothing is attached, not that all user sources are sent.
         const std::string pdf = (t.dir / "elsewhere.pdf").string();
         t.p1_script.push_back([pdf](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
           co_return phases::Phase1Result{"brief", "", {pdf}};
         });
       },
       [&](StagesTest& t, const std::string&) {
         const Record m = t.json(t.dir / ".p2_sources.json");
         EXPECT_EQ(m["attach_to_p2"], false);
         EXPECT_THAT(phases::_read_p2_source_paths(), IsEmpty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest calls SetUp and TearDown once for the whole test, so the loop renews the fixture
    // by hand for each row. The first TearDown closes the framework's own SetUp, and its final
    // TearDown closes the last SetUp made here.
    TearDown();
    SetUp();
    // The error mark lives in the process-wide queue state. It is erased so that a row which ends
    // in an error does not make the next one look errored.
    core::_QUEUE_STATE.erase("_errored");
    c.given(*this);
    const std::string log = captured([&] { run(run_phase1_stage(ctx)); });
    c.then(*this, log);
    // The fixture keeps the message of an exception that left the stage. A row that expects one
    // has to check it and clear it, as the stop row does. A fatal assertion inside a row's check
    // leaves that lambda alone, so the remaining rows still run.
    EXPECT_EQ(failure, "");
  }
}

// What the user sent in phase 1 outlives the run that was given it: a crash retry or a restart
// in phase 1 (the run folder read again by the next run's set-up, the process's memory gone)
// gives it to the agents once, whatever part of it ChatGPT's chat or the brief stage had.
TEST_F(Phase1Stage, WordsSentInPhase1SurviveACrashOnce) {
  const std::string header = "# Research Brief\n\n";
  const std::string kChat = "Into ChatGPT's chat.";
  const std::string kBuffered = "Also compare the two harbours.";
  const std::string kTyped = "My own brief on tidal power.";
  const std::string kLater = "Add the harbour at Mousehole.";
  // The points differ in where the user's words are when the process dies: in the chat, in the
  // buffer, taken as the brief but not published, published, or sent while the run waited for an
  // answer.
  enum class Crash {
    while_chatgpt_writes,
    before_the_typed_brief_is_published,
    after_the_typed_brief_is_published,
    at_the_pause_after_chatgpts_brief,
    at_the_no_brief_card,
  };
  const struct {
    const char* name;
    Crash crash;
    // The comparison is with the whole text, so a part that is lost, doubled or out of order fails
    // the row. Words in the chat come before those still in the buffer.
    std::string given;  // the brief the next run's agents are given
  } rows[] = {
      {"a crash while ChatGPT writes, with text in its chat and in the buffer", Crash::while_chatgpt_writes,
       "The new brief\n\nADDITIONAL CONTEXT: " + kChat + "\n\n" + kBuffered},
      {"a crash after Write my own, the brief typed and not yet published", Crash::before_the_typed_brief_is_published,
       "The new brief\n\nADDITIONAL CONTEXT: " + kChat + "\n\n" + kTyped},
      {"a crash after the typed brief was published", Crash::after_the_typed_brief_is_published,
       kTyped + "\n\nADDITIONAL CONTEXT: " + kChat},
      // The brief took what the chat had; what the user sent at the pause is for phase 2.
      {"a kill at the pause after ChatGPT's brief, with words sent at the pause",
       Crash::at_the_pause_after_chatgpts_brief, "ChatGPT's brief\n\nADDITIONAL CONTEXT: " + kLater},
      {"a kill at the No brief card, with words sent at the card", Crash::at_the_no_brief_card,
       "The new brief\n\nADDITIONAL CONTEXT: " + kChat + "\n\n" + kLater},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    // Two kinds of end are played. A kill is a copy of the folder taken while the run waits; the
    // others let the stage fail or finish and go on with the folder it leaves.
    const bool killed = row.crash == Crash::at_the_pause_after_chatgpts_brief || row.crash == Crash::at_the_no_brief_card;
    // The run keeps what it is given, as the set-up arms it.
    ctx.inputs_kept = true;
    controls().set_context_keeper([this] { keep_inputs(ctx); });
    p1_script.push_back([&](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
      controls().add_context(kChat);
      controls().note_landed(controls().pop_into_note().second);  // the dispatcher's follow-up
      if (row.crash == Crash::while_chatgpt_writes) {
        controls().add_context(kBuffered);
        // The exception ends the stage with one text in the chat and another in the buffer, and
        // neither has been used by a brief.
        throw std::runtime_error("browser crashed");
      }
      if (row.crash == Crash::at_the_pause_after_chatgpts_brief) {
        controls().request_pause();
        co_return phases::Phase1Result{"ChatGPT's brief", "", {}};
      }
      if (row.crash == Crash::at_the_no_brief_card) co_return std::nullopt;
      // The two rows about a typed brief come here: the user chooses to write it, and the text
      // follows at 10 s.
      phases::Phase1Result r;
      r.user_writes_brief = true;
      co_return r;
    });
    // A kill leaves the folder as it is while the run waits for the user: the copy taken there
    // is what the next process finds.
    const testkit::TempDir at_kill;
    if (killed) {
      clock.at(10s, [&] { controls().add_context(kLater); });
      clock.at(20s, [&] {
        // The copy is taken before the stop. The stop ends the run in the normal way, which
        // changes the folder, and a killed process would not have done that.
        std::filesystem::copy(dir, at_kill.path() / "folder", std::filesystem::copy_options::recursive);
        controls().request_stop();
      });
    } else if (row.crash != Crash::while_chatgpt_writes) {
      clock.at(10s, [&] { controls().add_context(kTyped); });
    }
    // brief.md cannot be written: the run fails between taking the typed brief and publishing it.
    if (row.crash == Crash::before_the_typed_brief_is_published)
      std::filesystem::create_directories(dir / "documents" / "brief.md" / "x");
    run(run_phase1_stage(ctx));
    // The keeper writes this run's record. It is taken off here, so that the reset of the controls
    // below cannot change the folder the next run is to read.
    controls().set_context_keeper({});
    if (killed) {
      // The copy is made at 20 s. If it does not exist, the stage ended before that, and the row
      // would test nothing.
      ASSERT_TRUE(std::filesystem::exists(at_kill.path() / "folder")) << "the run never waited for the user";
      failure.clear();
      // The stop has added to the folder by now, so the whole folder is put back as it was at the
      // moment of the kill.
      std::filesystem::remove_all(dir);
      std::filesystem::copy(at_kill.path() / "folder", dir, std::filesystem::copy_options::recursive);
    } else if (row.crash == Crash::after_the_typed_brief_is_published) {
      ASSERT_EQ(failure, "");
      ASSERT_EQ(file(dir / "documents" / "brief.md"), header + kTyped);
      // A kill right after the checkpoint of the published brief leaves the record as it was
      // before it: the typed brief still on its way.
      write_inputs_in_flight(dir, InputsInFlight{{kTyped}, {}, ""});
    } else {
      EXPECT_FALSE(failure.empty());
      failure.clear();
      std::filesystem::remove_all(dir / "documents" / "brief.md");
    }

    // The next run: nothing in memory, the folder's files only.
    controls().reset();
    RunContext again;
    again.queue_dir = dir;
    again.params.topic = ctx.params.topic;
    again.cfg.agents_cfg = ctx.cfg.agents_cfg;
    again.pipeline_config = ctx.pipeline_config;
    again.cp = load_checkpoint(dir).value_or(Record::object());
    // A published brief lets the next run start at phase 2 with the text from the folder. Without
    // that checkpoint it begins again at phase 1 and has ChatGPT write "The new brief".
    again.start_phase = again.cp.value("last_completed_phase", 0) >= 1 ? 2 : 1;
    // Taking the record also removes its file. The words are then held by the new run, and a
    // second reading could not hand them out again.
    again.held_context = take_inputs_in_flight(dir);
    EXPECT_FALSE(std::filesystem::exists(dir / "context_in_flight.json"));
    // The entry is there for the rows that repeat phase 1. A row that starts at phase 2 leaves it
    // alone.
    p1_script.push_back(brief("The new brief"));
    run(run_phase1_stage(again));
    run(run_phase2_stage(again));
    EXPECT_EQ(failure, "");
    ASSERT_FALSE(briefs.empty());
    EXPECT_EQ(briefs.back(), row.given);
    // Once the agents have the words, neither file may be left, or a further restart would give
    // them a second time.
    EXPECT_FALSE(std::filesystem::exists(dir / "held_context.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "context_in_flight.json"));
  }
}

// A run at the terminal that skipped ChatGPT at its sign-in gate ends at once, and names the
// command that goes on with this run folder and the files it keeps, given a brief: a POSIX shell
// takes it as printed whatever the folder's name starts with or holds, with the worker's slot
// where it is not the first.
TEST_F(Phase1Stage, TheTerminalEndNamesTheResumeThatKeepsTheFoldersFiles) {
  namespace fs = std::filesystem;
  // The printed command is handed to a real shell, so the test needs one and ends here if none is
  // found.
  const std::string sh = core::which("sh");
  ASSERT_FALSE(sh.empty());
  const fs::path queues = core::_queues_dir();
  const testkit::TempDir elsewhere;
  const fs::path outside = elsewhere.path() / "it's my run";
  // Three kinds of folder: a plain name in the queues folder, a name that starts with a dash, and
  // a path elsewhere with spaces and an apostrophe. The dash is harmless because name and option
  // are one word, joined by the equals sign.
  const struct {
    fs::path folder;
    int worker;
    std::string command;             // what the line says after "run: "
    std::vector<std::string> words;  // what the shell hands the program
  } cases[] = {
      {queues / "tidal_energy_20260101_120000", 1, core::_PROG + " --resume=tidal_energy_20260101_120000 -b FILE",
       {"--resume=tidal_energy_20260101_120000", "-b", "FILE"}},
      {queues / "-dash_topic_20260101_120000", 2,
       core::_PROG + " --worker-id 2 --resume=-dash_topic_20260101_120000 -b FILE",
       {"--worker-id", "2", "--resume=-dash_topic_20260101_120000", "-b", "FILE"}},
      {outside, 1, core::_PROG + " '--resume=" + outside.parent_path().string() + "/it'\\''s my run' -b FILE",
       {"--resume=" + outside.string(), "-b", "FILE"}},
  };
  const std::string lead = "write your brief to a file and run: ";
  // The mode is process-wide. The destructor puts it back at the end of the scope, also when the
  // run inside throws.
  struct Terminal {
    Terminal() { core::_cli_mode = true; }
    ~Terminal() { core::_cli_mode = false; }
  };
  const int worker_before = core::WORKER_ID;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    TearDown();
    SetUp();
    ctx.queue_dir = c.folder;
    // The slot number is global too, so it is set for one run and put back right after it, before
    // the first check that could leave the test. Slot 1 is not named in the command; slot 2 is.
    core::WORKER_ID = c.worker;
    controls().skip_init_verify = true;
    controls().skipped_agents.add("chatgpt");
    std::string log;
    {
      const Terminal at_the_terminal;
      log = captured([&] { run(run_phase1_stage(ctx)); });
    }
    core::WORKER_ID = worker_before;
    EXPECT_THAT(testkit::recent_events_of("manual_brief_required"), IsEmpty());
    EXPECT_THAT(reasons("pipeline_stopped"), ElementsAre("manual_brief_at_terminal"));
    EXPECT_TRUE(ctx.ended);
    const auto lines = lines_with(log, lead);
    ASSERT_EQ(lines.size(), 1u) << log;
    const std::string command = lines[0].substr(lines[0].find(lead) + lead.size());
    EXPECT_EQ(command, c.command);
    // The program's name is cut off so that printf gets the arguments in its place, and the
    // program itself is not started.
    const std::string args = command.substr(core::_PROG.size());
    // printf repeats its format for each argument and so shows where the shell split the words.
    // For the first folder the output is the resume option, -b and FILE, each followed by a bar; a
    // folder name broken at a space would give more bars.
    const core::ProcResult r = core::run_process({sh, "-c", "printf '%s|'" + args});
    ASSERT_TRUE(r.ok()) << r.err;
    std::string want;
    for (const auto& w : c.words) want += w + "|";
    EXPECT_EQ(r.out, want);
  }
}

TEST_F(Phase1Stage, TheManualBriefBackstop) {
  // The gate's wait ends the run after 3 hours.
  controls().skip_init_verify = true;
  controls().skipped_agents.add("chatgpt");
  core::_QUEUE_STATE.erase("_errored");
  // Nobody types a brief or answers a card here. After a skip at the gate the run ends at the
  // limit itself, hence the narrow window of one second past 3 h.
  captured([&] { run(run_phase1_stage(ctx)); });
  EXPECT_TRUE(ctx.ended);
  EXPECT_TRUE(core::_QUEUE_STATE.get_or<bool>("_errored", false));  // the card ended the run
  EXPECT_THAT(reasons("pipeline_stopped"), ElementsAre("manual_brief_wait_backstop_3h"));
  EXPECT_GT(clock.elapsed(), 3h);
  EXPECT_LE(clock.elapsed(), 3h + 1s);

  // After an error the wait asks again, and Retry starts the 3 hours afresh.
  TearDown();
  SetUp();
  core::_QUEUE_STATE.erase("_errored");
  // The script is empty, so ChatGPT gives no brief and the first card comes up. The skip at 1 min
  // answers it and starts the wait, which runs out at 3 h 1 min.
  clock.at(1min, [] { controls().request_skip_phase(Record(1)); });  // Skip on the no-brief card
  clock.at(3h + 2min, [] { controls().request_retry_phase(Record(1)); });
  // The retry at 3 h 2 min gives the wait another 3 h, up to 6 h 2 min. The brief at 6 h is just
  // inside that, and it would be too late if the time had been counted from the first wait.
  clock.at(6h, [] { controls().add_context("finally"); });
  captured([&] { run(run_phase1_stage(ctx)); });
  EXPECT_FALSE(ctx.ended);
  EXPECT_THAT(reasons("phase_restart"), ElementsAre("user_retry_after_brief_wait_backstop"));
  std::vector<std::string> titles;
  for (const auto& e : testkit::recent_events_of("pipeline_error")) titles.push_back(e["data"]["error"]);
  // Two cards in this order: the first for ChatGPT's empty result, the second for the wait that
  // ran out.
  EXPECT_THAT(titles, ElementsAre("No brief was generated", "No brief received"));
  EXPECT_EQ(ctx.brief_text, "finally");
  // Both cards were answered and the run went on: it is not errored.
  EXPECT_FALSE(core::_QUEUE_STATE.get_or<bool>("_errored", false));
}

}  // namespace
}  // namespace zv::run::test
