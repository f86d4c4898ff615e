// The NotebookLM stage and the run's end with the upload, the link extractor and the audio
// scripted, on simulated time: the gate and the finished links, the upload and its link, the
// audio and its retries, the exits after phase 3. Each as one table of cases.
#include <gmock/gmock.h>

#include "control/cli_reader.hpp"
#include "control/runtime.hpp"
#include "core/fileio.hpp"
#include "run/stages.hpp"
#include "tests/core/capture.hpp"
#include "tests/run/stages_fixture.hpp"

namespace zv::run::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::test::captured;
using core::test::lines_with;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Shorthand for the process-wide control state. It returns a reference, so a request made through
// it is seen at once by the stage under test.
auto& controls() { return control::_controls; }
// The user's Stop (a Stop button, the local API's): the stop that ends the run through its exit.
void user_stop() {
  // The flag is set before the stop is requested, so whatever reacts to the request already finds
  // it marked as the user's own.
  control::_controls.user_stop = true;
  control::_controls.request_stop();
}

// An address on the NotebookLM domain, so the link step accepts it. The refused-link case uses
// elsewhere.example instead.
const std::string kNotebook = "https://notebooklm.google.com/notebook/nb-1";
// Deliberately different from kNotebook, so a check of audio_url can tell a real audio link from
// the fallback, where the notebook's own address is recorded as the audio link.
const std::string kAudio = "https://notebooklm.google.com/notebook/nb-1/audio";

// One row of a table. `given` prepares the scripts, files and timed user answers on a freshly set
// up fixture, and `then` checks what the finished run left behind. Both take the base fixture
// because Phase3 is declared further down, so a row that needs write_doc casts down to it. The
// cast holds because run_cases passes its own object.
struct Case {
  const char* name;
  std::function<void(StagesTest&)> given;
  std::function<void(StagesTest&, const std::string& log)> then;
};

// Adds to the shared fixture the drive through phase 3 and the run's end, plus readers that turn
// recent events into plain lists which the matchers can compare in order.
class Phase3 : public StagesTest {
 public:
  // The stage and the run's end, as the run calls them.
  static asio::awaitable<void> stage_and_end(RunContext& ctx) {
    // The end stage is awaited only if phase 3 left the run open. A run that ended inside the
    // stage, by a Stop for example, must not go on to be recorded as completed.
    co_await run_phase3_stage(ctx);
    if (!ctx.ended) co_await run_end_stage(ctx);
  }
  // Writes exactly `bytes` characters, so a case can sit right at the gate's limit: 100 bytes
  // count as no research, 101 pass.
  void write_doc(const std::string& name, size_t bytes) {
    core::write_file_atomic(dir / "documents" / name, std::string(bytes, 'x'));
  }
  // Runs the rows one after another inside a single test. An ASSERT that fails in a row's `then`
  // returns only from that lambda, so the rows after it still run, and SCOPED_TRACE puts the row's
  // name on each failure.
  void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // gtest has already called SetUp before the test body and calls TearDown after it. Tearing
      // down first and then setting up keeps the calls paired and gives each row a fresh fixture,
      // the first one included.
      TearDown();
      SetUp();
      c.given(*this);
      // Only what is logged while the stages run is captured. Lines logged by `given` are not in
      // `log`.
      const std::string log = captured([&] { run(stage_and_end(ctx)); });
      // The stage may leave a save of the metadata running behind a future. Waiting for it here
      // lets `then` read a finished meta.json and keeps the save from reaching into the next row's
      // set-up. The future is not valid when no save was started, and waiting on it then would be
      // undefined.
      if (ctx.p3_meta_save.valid()) ctx.p3_meta_save.wait();
      c.then(*this, log);
      EXPECT_EQ(failure, "");
    }
  }
  // The titles of the error cards, read from the recent pipeline_error events in the order the
  // event log returns them. An empty list means that no card was shown.
  static std::vector<std::string> card_titles() {
    std::vector<std::string> out;
    for (const auto& e : testkit::recent_events_of("pipeline_error")) out.push_back(e["data"]["error"]);
    return out;
  }
  // The same reading for phase_start events. An empty list shows that the phase was passed by
  // before it announced any work.
  static std::vector<std::string> start_descriptions() {
    std::vector<std::string> out;
    for (const auto& e : testkit::recent_events_of("phase_start")) out.push_back(e["data"]["description"]);
    return out;
  }
};

TEST_F(Phase3, GateAndFinishedLinks) {
  run_cases({
      {"a 100-byte report is no research: the card, then Skip passes phase 3 by",
       [](StagesTest& t) {
         auto& s = static_cast<Phase3&>(t);
         // The brief and the consolidated document are well over the size limit but are not
         // agents' reports, so they must not open the gate. The only real report, at 100 bytes, is
         // one byte short.
         s.write_doc("brief.md", 500);
         s.write_doc("Consolidated.md", 500);
         s.write_doc("chatgpt.md", 100);
         // Answers are scheduled on the simulated clock before the run begins. At one minute the
         // gate's card is already waiting, so the request is taken as the answer to it.
         t.clock.at(1min, [] { controls().request_skip_phase(Record(3)); });
       },
       [](StagesTest& t, const std::string& log) {
         EXPECT_THAT(card_titles(), ElementsAre("No research to turn into a notebook"));
         const auto cards = testkit::recent_events_of("pipeline_error");
         EXPECT_EQ(cards[0]["data"]["actions"][0]["label"], "Retry Phase 2");
         // The button speaks of phase 2, but its command names phase 3, because the gate inside
         // phase 3 takes the answer and reruns the agents itself. The retry cases below therefore
         // request phase 3 as well.
         EXPECT_EQ(cards[0]["data"]["actions"][0]["command"], Record::parse(R"({"action":"retry_phase","phase":3})"));
         EXPECT_THAT(lines_with(log, "No research output (attempt 1)"),
                     ElementsAre(HasSubstr("(flow_b_intent=False, p2_was_skipped=False)")));
         // Two skip events are expected, in this order: the gate's own reason first, then the
         // general one for the user's skip.
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("user_skip_no_docs", "user_skip"));
         EXPECT_THAT(start_descriptions(), IsEmpty());
         // A skip at the gate happens before any upload, so no links.json is written at all. A
         // skip after the upload's time-out, by contrast, leaves an empty one.
         EXPECT_FALSE(fs::exists(t.dir / "links.json"));
         EXPECT_THAT(t.upload_inputs, IsEmpty());
         EXPECT_EQ(t.json(t.dir / "delivery.json")["status"], "completed");
       }},
      {"a 101-byte report passes the gate without a card and is uploaded as its agent",
       [](StagesTest& t) { static_cast<Phase3&>(t).write_doc("chatgpt.md", 101); },
       [](StagesTest& t, const std::string&) {
         EXPECT_THAT(card_titles(), Contains("Couldn't get the NotebookLM link"));  // no notebook came back
         EXPECT_THAT(start_descriptions(),
                     ElementsAre("Preparing NotebookLM…", "Uploading to NotebookLM + generating audio overview"));
         // The report is passed on under the agent's display name: the file chatgpt.md becomes
         // "ChatGPT".
         EXPECT_THAT(t.upload_inputs, ElementsAre(ElementsAre("ChatGPT")));
       }},
      {"Flow B without files: the Skip-only card; a retry sent anyway stops the run",
       [](StagesTest& t) {
         // With phases 1 and 2 both switched off there is no research to run again, which is why
         // the card offers Skip alone.
         t.ctx.cfg.skip_phases = {1, 2};
         // This request has no button on the card. It shows that a retry arriving by another way
         // ends the run instead of rerunning agents.
         t.clock.at(1min, [] { controls().request_retry_phase(Record(3)); });
       },
       [](StagesTest& t, const std::string&) {
         EXPECT_THAT(card_titles(), ElementsAre("No files to research"));
         const auto actions = testkit::recent_events_of("pipeline_error")[0]["data"]["actions"];
         ASSERT_THAT(actions, SizeIs(1));
         EXPECT_EQ(actions[0]["id"], "skip");
         EXPECT_THAT(reasons("pipeline_stopped"), ElementsAre("user_retry_no_docs"));
         EXPECT_TRUE(t.ctx.ended);
         // No brief reached the agents, so the refused retry really started no research.
         EXPECT_THAT(t.briefs, IsEmpty());
       }},
      {"Retry reruns the configured agents; an empty pass asks again, a report passes",
       [](StagesTest& t) {
         t.ctx.brief_text = "The brief";
         // ChatGPT is switched off, so both reruns must ask for Gemini and Claude only.
         t.ctx.cfg.agents_cfg = Record{{"chatgpt", false}, {"gemini", true}, {"claude", true}};
         // The first rerun brings back no results, which has to put the card up a second time. The
         // step after it delivers Gemini's report.
         t.p2_script.push_back([]() -> asio::awaitable<phases::NamedMap<phases::AgentResult>> {
           co_return phases::NamedMap<phases::AgentResult>{};
         });
         t.p2_script.push_back([]() -> asio::awaitable<phases::NamedMap<phases::AgentResult>> {
           co_return results_map(Record{{"Gemini", Record{{"status", "done"}, {"text", "gemini report"}}}});
         });
         t.clock.at(1min, [] { controls().request_retry_phase(Record(3)); });
         // The second retry answers the second card. Without it the run would stay waiting after
         // the empty pass.
         t.clock.at(2min, [] { controls().request_retry_phase(Record(3)); });
       },
       [](StagesTest& t, const std::string& log) {
         EXPECT_THAT(t.agent_lists, ElementsAre(ElementsAre("gemini", "claude"), ElementsAre("gemini", "claude")));
         EXPECT_THAT(t.briefs, ElementsAre("The brief", "The brief"));
         EXPECT_THAT(lines_with(log, "No research output (attempt 2)"), SizeIs(1));
         // Restart events can carry other reasons, so only the gate's are collected. The number is
         // that of the attempt about to start: the first try was 1, so two retries give 2 and 3.
         std::vector<long long> attempts;
         for (const auto& e : testkit::recent_events_of("phase_restart"))
           if (e["data"]["reason"] == "user_retry_p3_gate") attempts.push_back(e["data"]["attempt"]);
         EXPECT_THAT(attempts, ElementsAre(2, 3));
         // The rerun's report is written under its own heading and comes to 45 bytes, yet it is
         // uploaded. The limit that stopped the 100-byte file does not hold back a report that a
         // retry has just brought in.
         EXPECT_EQ(t.file(t.dir / "documents" / "gemini.md"), "# Gemini Deep Research (retry)\n\ngemini report");
         EXPECT_THAT(t.upload_inputs, ElementsAre(ElementsAre("Gemini")));
       }},
      {"switched off with finished links: slots, labels, refused schemes, the delivery record",
       [](StagesTest& t) {
         t.ctx.pipeline_config["skipPhases"] = Record::array({3});
         t.ctx.cfg.skip_phases = {3};
         // The list mixes the edge cases: a kind in other case, an address with spaces around it,
         // a second notebook, a repeated label, a scheme that is not http, a kind without a slot
         // in the record, and a blank address.
         t.ctx.params.user_links = Record::parse(R"J([
           {"kind": "Notebook", "label": "", "url": " https://notebooklm.google.com/notebook/first "},
           {"kind": "notebook", "label": "Later", "url": "https://notebooklm.google.com/notebook/second"},
           {"kind": "doc", "label": "Report", "url": "https://docs.example/a"},
           {"kind": "doc", "label": "Report", "url": "https://docs.example/b"},
           {"kind": "audio", "label": "Pod", "url": "https://notebooklm.google.com/notebook/first/audio"},
           {"kind": "doc", "label": "Bad", "url": "javascript:alert(1)"},
           {"kind": "video", "label": "Clip", "url": "https://video.example/v"},
           {"kind": "doc", "label": "Empty", "url": "  "}])J");
       },
       [](StagesTest& t, const std::string& log) {
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("Disabled in pipeline config"));
         // The first notebook keeps the slot, its kind matched whatever the case and its address
         // trimmed. The later one does not replace it.
         EXPECT_EQ(t.ctx.notebook_url, "https://notebooklm.google.com/notebook/first");
         // A repeated label gets a number instead of overwriting the earlier link, so both
         // "Report" entries survive.
         EXPECT_EQ(t.ctx.links, Record::parse(R"J({"Report":"https://docs.example/a","Report (2)":"https://docs.example/b"})J"));
         EXPECT_THAT(lines_with(log, "Flow C link refused (not http/https): doc"), SizeIs(1));
         // Of the eight entries the javascript one and the blank one drop out, which leaves six.
         // The second notebook and the video are among the six although neither fills a slot, so
         // the count is higher than the slots and sources together.
         EXPECT_THAT(lines_with(log, "Flow C hydration: "),
                     ElementsAre(HasSubstr("6 link(s) → notebook=set youtube=∅ audio=set sources=2")));
         const Record delivery = t.json(t.dir / "delivery.json");
         EXPECT_EQ(delivery["audio_url"], "https://notebooklm.google.com/notebook/first/audio");
         EXPECT_EQ(delivery["research_links"], t.ctx.links);
         EXPECT_EQ(delivery["status"], "completed");
         EXPECT_FALSE(fs::exists(t.dir / "links.json"));
         EXPECT_THAT(t.audio_calls, IsEmpty());
         EXPECT_THAT(testkit::recent_events_of("phase_complete"), IsEmpty());
       }},
  });
}

TEST_F(Phase3, UploadAndItsLink) {
  // Builds an upload step that succeeds with one share link and the given notebook address.
  // Passing an address off the NotebookLM domain gives the case where the upload worked but its
  // link cannot be used.
  const auto uploaded = [](const std::string& url) {
    return Step(gives(Record{{"links", Record{{"ChatGPT", "https://chatgpt.com/share/1"}}}, {"notebook_url", url}}));
  };
  run_cases({
      {"the hard time-out answered Skip: an empty links.json, no notebook and no audio",
       [](StagesTest& t) {
         static_cast<Phase3&>(t).write_doc("chatgpt.md", 500);
         // The upload sleeps for ten simulated hours, far longer than the stage waits, so the
         // stage has to give up on it. The empty record after the sleep is not meant to be
         // reached.
         t.upload_script.push_back([]() -> asio::awaitable<Record> {
           co_await core::wait_clock().sleep(10h);
           co_return Record::object();
         });
         t.clock.at(16min, [] { controls().request_skip_phase(Record(3)); });
       },
       [](StagesTest& t, const std::string&) {
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("user_skip_after_timeout"));
         // The file is written even though nothing was uploaded, as an empty object, so a later
         // reader finds valid JSON.
         EXPECT_EQ(t.file(t.dir / "links.json"), "{}");
         EXPECT_EQ(t.json(t.dir / "checkpoint.json")["notebook_url"], "");
         EXPECT_EQ(t.json(t.dir / "delivery.json")["notebook_url"], "");
         EXPECT_THAT(t.audio_calls, IsEmpty());
         // After a skipped time-out the link extractor is not tried either, since there is no
         // notebook page to read from.
         EXPECT_EQ(t.extractions, 0);
         EXPECT_THAT(testkit::recent_events_of("phase_complete"), IsEmpty());
       }},
      {"a link off NotebookLM: one re-upload, then only the extractor, then Skip",
       [&](StagesTest& t) {
         static_cast<Phase3&>(t).write_doc("chatgpt.md", 500);
         t.upload_script.push_back(uploaded("https://elsewhere.example/n"));
         t.upload_script.push_back(uploaded("https://elsewhere.example/n2"));
         // Emptied first so that the last check of this case proves something: a link on the wrong
         // domain must not be taken for a broken sign-in.
         controls().cookie_trust_broken.clear();
         // Three answers to three cards. The first retry uploads again, the second only runs the
         // extractor because the single re-upload is spent, and the skip ends the phase.
         t.clock.at(10min, [] { controls().request_retry_phase(Record(3)); });
         t.clock.at(20min, [] { controls().request_retry_phase(Record(3)); });
         t.clock.at(30min, [] { controls().request_skip_phase(Record(3)); });
       },
       [](StagesTest& t, const std::string& log) {
         EXPECT_THAT(t.upload_inputs, SizeIs(2));
         // Nine extractor calls in all, spread over three rounds: after the first upload, after
         // the re-upload and after the second retry. Only two uploads were made, so the last round
         // worked without one.
         EXPECT_EQ(t.extractions, 9);
         EXPECT_THAT(reasons("phase_restart"), ElementsAre("user_retry_re_upload", "user_retry_link_extract"));
         std::vector<long long> attempts;
         for (const auto& e : testkit::recent_events_of("phase_restart"))
           attempts.push_back(e["data"]["attempt"]);
         // The re-upload is announced as attempt 1. The retry that only extracts the link carries
         // 0, which keeps it apart from a new upload.
         EXPECT_THAT(attempts, ElementsAre(1, 0));
         EXPECT_THAT(lines_with(log, "Phase 3 retry: URL 'https://elsewhere.example/n' not on NotebookLM domain"),
                     ElementsAre(HasSubstr("(1/1)")));
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("user_skip_at_link_extract"));
         // Without a notebook there can be no audio, so phase 4 is marked as skipped along with
         // phase 3.
         EXPECT_TRUE(controls().skipped_phases.count(4));
         // The agents' share links from the upload are kept although its notebook address was
         // refused.
         EXPECT_EQ(t.json(t.dir / "links.json")["ChatGPT"], "https://chatgpt.com/share/1");
         EXPECT_EQ(t.json(t.dir / "checkpoint.json")["notebook_url"], "");
         EXPECT_THAT(t.audio_calls, IsEmpty());
         EXPECT_FALSE(controls().cookie_trust_broken.count("notebooklm"));
       }},
      {"an unanswered link card skips itself after its armed window",
       [](StagesTest& t) {
         static_cast<Phase3&>(t).write_doc("chatgpt.md", 500);
         // Turns on the automatic skip for cards nobody answers. No answer is scheduled in this
         // case, so only that window can end the wait.
         control::_runtime.auto_skip_stuck = true;
       },
       [](StagesTest& t, const std::string& log) {
         const auto cards = testkit::recent_events_of("pipeline_error");
         ASSERT_THAT(cards, SizeIs(1));
         EXPECT_EQ(cards[0]["data"]["error"], "Couldn't get the NotebookLM link");
         // The deadline has to travel with the event so that a client can show it, while the
         // arm_registry entry must stay out of what is sent.
         EXPECT_TRUE(cards[0]["data"].contains("auto_skip_deadline"));
         EXPECT_FALSE(cards[0]["data"].contains("arm_registry"));
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("auto_skip_link_unanswered"));
         EXPECT_THAT(lines_with(log, "card unanswered for its full window"), SizeIs(1));
         EXPECT_GE(t.clock.elapsed(), 1800s);
         // The window is 1800 s. The margin of 100 s leaves room for the extractor's tries before
         // the card appears, and would catch a window that was served twice.
         EXPECT_LT(t.clock.elapsed(), 1900s);
       }},
      {"a sign-in wall: the signed-out card has no deadline and sits to the backstop",
       [](StagesTest& t) {
         static_cast<Phase3&>(t).write_doc("chatgpt.md", 500);
         // The page is recognised as a sign-in page, so the stage shows the signed-out card in
         // place of the general link card.
         t.login_wall = "login page (accounts.google.com)";
       },
       [](StagesTest& t, const std::string&) {
         const auto cards = testkit::recent_events_of("pipeline_error");
         ASSERT_THAT(cards, SizeIs(1));
         EXPECT_EQ(cards[0]["data"]["error"], "NotebookLM looks signed out");
         EXPECT_FALSE(cards[0]["data"].contains("auto_skip_deadline"));
         // Unlike a link on the wrong domain, a sign-in wall does mark NotebookLM's cookies as no
         // longer trusted.
         EXPECT_TRUE(controls().cookie_trust_broken.count("notebooklm"));
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("link_unresolved_backstop"));
         // Nobody answers and the card has no deadline of its own, so the wait ends only at the
         // backstop, a full simulated day later.
         EXPECT_GE(t.clock.elapsed(), 24h);
         EXPECT_TRUE(controls().skipped_phases.count(4));
       }},
      {"no notebook from the upload: the extractor's link is taken without a card",
       [&](StagesTest& t) {
         static_cast<Phase3&>(t).write_doc("chatgpt.md", 500);
         // The first extraction fails and the second succeeds. A single failure must lead to
         // another try, not to a card, hence the two extractions and the empty list of titles.
         t.link_script.push_back(phases::LinkResult{.error = "dialog not open yet"});
         t.link_script.push_back(phases::LinkResult{.url = kNotebook, .platform = "notebooklm"});
         t.ctx.brief_typed = true;  // the checkpoint keeps saying whose brief it was
       },
       [](StagesTest& t, const std::string&) {
         EXPECT_THAT(card_titles(), IsEmpty());
         EXPECT_EQ(t.extractions, 2);
         EXPECT_EQ(t.json(t.dir / "checkpoint.json")["notebook_url"], kNotebook);
         EXPECT_EQ(t.json(t.dir / "checkpoint.json")["brief_typed"], true);
         ASSERT_THAT(t.audio_calls, SizeIs(4));  // the first run and three retries, none gave a file
         EXPECT_EQ(t.audio_calls[0].notebook, kNotebook);
       }},
      {"a sign-in pause that skipped NotebookLM: no link step, phase 4 off",
       [&](StagesTest& t) {
         static_cast<Phase3&>(t).write_doc("chatgpt.md", 500);
         t.upload_script.push_back([]() -> asio::awaitable<Record> {
           // The scripted upload leaves the same marks as a sign-in pause that ran out: NotebookLM
           // as a skipped agent and as one whose pause timed out. It then returns no notebook.
           controls().skipped_agents.add("notebooklm");
           controls().login_pause_timeout_agents.insert("notebooklm");
           co_return Record{{"links", Record::object()}, {"notebook_url", ""}};
         });
       },
       [](StagesTest& t, const std::string&) {
         // With NotebookLM skipped, looking for a link is pointless. The missing address must not
         // lead to the link step or its card.
         EXPECT_EQ(t.extractions, 0);
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("login_required_timeout"));
         EXPECT_TRUE(controls().skipped_phases.count(4));
         EXPECT_TRUE(fs::exists(t.dir / "links.json"));
       }},
      {"Skip at the upload card: no link step, no audio, phase 3 said skipped",
       [&](StagesTest& t) {
         static_cast<Phase3&>(t).write_doc("chatgpt.md", 500);
         // The user_skipped flag tells the stage that the empty address is the user's choice.
         // Without it the same record would look like an upload that lost its link and would go on
         // to the extractor.
         t.upload_script.push_back(gives(
             Record{{"links", Record::object()}, {"notebook_url", ""}, {"user_skipped", true}}));
       },
       [](StagesTest& t, const std::string&) {
         EXPECT_EQ(t.extractions, 0);
         EXPECT_THAT(t.audio_calls, IsEmpty());
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("user_skip_after_upload_error"));
         EXPECT_THAT(card_titles(), IsEmpty());
         EXPECT_EQ(t.json(t.dir / "delivery.json")["status"], "completed");
       }},
      {"resumed into phase 3: the results from the reports, with the folder's share links",
       [&](StagesTest& t) {
         t.ctx.start_phase = 3;
         static_cast<Phase3&>(t).write_doc("chatgpt.md", 500);
         static_cast<Phase3&>(t).write_doc("gemini.md", 500);
         // Only ChatGPT has a recorded share link. Gemini must still come back as done, with an
         // empty address.
         t.ctx.update_delivery(Record{{"research_links", Record{{"ChatGPT", "https://chatgpt.com/share/p2"}}}});
       },
       [](StagesTest& t, const std::string&) {
         ASSERT_THAT(t.upload_results, SizeIs(1));
         EXPECT_EQ(t.upload_results[0]["ChatGPT"]["url"], "https://chatgpt.com/share/p2");
         EXPECT_EQ(t.upload_results[0]["Gemini"]["url"], "");
         EXPECT_EQ(t.upload_results[0]["Gemini"]["status"], "done");
       }},
      {"a crash retry into phase 3 takes the links of the attempt before",
       [&](StagesTest& t) {
         t.ctx.start_phase = 3;
         static_cast<Phase3&>(t).write_doc("claude.md", 500);
         // Both records name Claude but with different addresses. links.json has to win, as it
         // comes from the earlier attempt at this phase, and the value in the delivery record must
         // not be used.
         core::write_file_atomic(t.dir / "links.json", R"({"Claude": "https://claude.ai/public/artifacts/a"})");
         t.ctx.update_delivery(Record{{"research_links", Record{{"Claude", "stale"}}}});
       },
       [](StagesTest& t, const std::string&) {
         ASSERT_THAT(t.upload_results, SizeIs(1));
         EXPECT_EQ(t.upload_results[0]["Claude"]["url"], "https://claude.ai/public/artifacts/a");
       }},
      {"context typed after phase 2 is dropped",
       [&](StagesTest& t) {
         static_cast<Phase3&>(t).write_doc("chatgpt.md", 500);
         // The text is twelve characters long, which is the number the log line has to report when
         // it is dropped.
         controls().add_context("twelve chars");
         t.upload_script.push_back(uploaded(kNotebook));
         // A result that names an audio file settles the audio at the first call, so no retry
         // follows.
         t.audio_script.push_back(gives(Record{{"audio_path", (t.dir / "podcasts" / "a.mp3").string()},
                                               {"audio_overview_url", kAudio}}));
       },
       [](StagesTest& t, const std::string& log) {
         EXPECT_THAT(lines_with(log, "Dropping 12 chars of residual extra_context post-P2"), SizeIs(1));
         EXPECT_EQ(controls().peek_extra_context(), "");
         EXPECT_THAT(t.audio_calls, SizeIs(1));
       }},
  });
}

TEST_F(Phase3, AudioAndItsRetries) {
  // The common start of the audio cases: one report that passes the gate and an upload whose
  // address is accepted, so each case goes straight to the audio call without a card.
  const auto notebook = [](StagesTest& t) {
    static_cast<Phase3&>(t).write_doc("chatgpt.md", 500);
    t.upload_script.push_back(gives(Record{{"links", Record::object()}, {"notebook_url", kNotebook}}));
    t.ctx.pipeline_config["podcastLength"] = "short";
  };
  // Worked out from the fixture at each call, because the set-up runs anew for every row.
  const auto mp3 = [](StagesTest& t) { return (t.dir / "podcasts" / "overview.mp3").string(); };
  run_cases({
      {"a link without a file, then the file on the first retry 300 s later",
       [&](StagesTest& t) {
         notebook(t);
         // A link alone does not count as audio. The missing file is what starts the retries, even
         // though the overview already has an address.
         t.audio_script.push_back(gives(Record{{"audio_path", nullptr}, {"audio_overview_url", kAudio}}));
         t.audio_script.push_back(gives(Record{{"audio_path", mp3(t)}, {"audio_overview_url", kAudio}}));
       },
       [&](StagesTest& t, const std::string& log) {
         ASSERT_THAT(t.audio_calls, SizeIs(2));
         EXPECT_FALSE(t.audio_calls[0].prefer_existing);
         // The first call asks for a new overview. The retry prefers one that already exists, so
         // it can pick up audio that was only slow to finish.
         EXPECT_TRUE(t.audio_calls[1].prefer_existing);
         EXPECT_EQ(t.audio_calls[0].length, "short");
         EXPECT_GE(t.audio_calls[1].at - t.audio_calls[0].at, 300s);
         EXPECT_THAT(lines_with(log, "Phase 3: audio recovered on auto-retry 1/3"), SizeIs(1));
         const Record cp = t.json(t.dir / "checkpoint.json");
         EXPECT_EQ(cp["audio_path"], mp3(t));
         EXPECT_EQ(cp["audio_overview_url"], kAudio);
         EXPECT_EQ(t.json(t.dir / "delivery.json")["audio_url"], kAudio);
         const auto done = testkit::recent_events_of("phase_complete");
         ASSERT_THAT(done, SizeIs(1));
         // The retry's link was listed already.
         EXPECT_EQ(done[0]["data"]["links"].size(), 2u);
         EXPECT_EQ(done[0]["data"]["summary"], "NotebookLM notebook created, audio generated, audio link extracted");
         EXPECT_TRUE(t.json(t.dir / "meta.json").is_object());
       }},
      {"three retries without a file: the give-up banner, phase 4 off, the notebook as audio link",
       [&](StagesTest& t) {
         notebook(t);
         t.audio_script.push_back(gives(Record{{"audio_path", nullptr}}));
         // The script ends after two steps, yet four calls are expected. The first call and the
         // first retry use the steps, and the other two retries get the fixture's own answer,
         // which has no file.
         t.audio_script.push_back([]() -> asio::awaitable<Record> {
           throw std::runtime_error("download failed");
           // Not reached, but it makes the lambda a coroutine. Without it the exception would be
           // thrown when the function is called, not when its result is awaited.
           co_return Record::object();
         });
       },
       [&](StagesTest& t, const std::string& log) {
         EXPECT_THAT(t.audio_calls, SizeIs(4));
         EXPECT_THAT(lines_with(log, "Phase 3: audio file missing — auto-retry "),
                     ElementsAre(HasSubstr("1/3 in 5 min"), HasSubstr("2/3 in 5 min"), HasSubstr("3/3 in 5 min")));
         // An exception from a retry is logged and uses up that one try. It does not end the
         // series, as the announcements of 2/3 and 3/3 show.
         EXPECT_THAT(lines_with(log, "Phase 3 audio auto-retry failed: download failed"), SizeIs(1));
         const auto warnings = testkit::recent_events_of("pipeline_warning");
         ASSERT_THAT(warnings, SizeIs(1));
         EXPECT_THAT(warnings[0]["data"]["alert_id"].get<std::string>(), StartsWith("phase3_audio_giveup_"));
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("audio_unavailable_after_auto_retries"));
         EXPECT_TRUE(controls().skipped_phases.count(4));
         // Readers of the delivery record still get a link that works: the notebook itself stands
         // in when there is no audio.
         EXPECT_EQ(t.json(t.dir / "delivery.json")["audio_url"], kNotebook);
         EXPECT_EQ(t.json(t.dir / "checkpoint.json")["audio_path"], "");
         EXPECT_THAT(testkit::recent_events_of("phase_complete"), IsEmpty());
         EXPECT_EQ(t.json(t.dir / "delivery.json")["status"], "completed");
       }},
      {"Skip Phase 3 in the retry wait ends it within 10 s",
       [&](StagesTest& t) {
         notebook(t);
         t.clock.at(2min, [] { controls().request_skip_phase(Record(3)); });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_THAT(t.audio_calls, SizeIs(1));
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("user_skip_during_audio_auto_retry"));
         // The skip comes at two minutes and the wait has to notice it within ten seconds. The
         // extra second allows for the time spent before the wait.
         EXPECT_LE(t.clock.elapsed(), 2min + 10s + 1s);
       }},
      {"`s` typed at the terminal as the retry wait is announced is the wait's: it ends at the skip",
       [&](StagesTest& t) {
         notebook(t);
         // The typed command names no phase, so it acts on the one the runtime says is current.
         control::_runtime.phase = 3;
         // The user types `s` at once, as the wait's line and its progress come out.
         cloud::EmitterHooks hooks;
         // The flag sits behind a shared pointer because the hook may be copied, and all copies
         // must agree on whether the key was typed. The pointer also lets a lambda that is not
         // mutable change it.
         hooks.set_last_event_id = [&t, typed = std::make_shared<bool>(false)](const std::string& id) {
           // Fires once, at the first progress event after the first audio call, which is the
           // moment the retry wait announces itself. Events from the upload come while no audio
           // call has been made and are ignored.
           if (*typed || !id.ends_with("_agent_progress") || t.audio_calls.size() != 1) return;
           *typed = true;
           // The runner passed in executes the command at once, so the skip is already set when
           // the event call returns. A wait that cleared old requests as it began would lose it
           // here.
           control::_handle_cli_command("s", [](const std::string&, const std::function<void()>& fn) { fn(); });
         };
         cloud::set_emitter_hooks(std::move(hooks));
       },
       [&](StagesTest& t, const std::string& log) {
         EXPECT_THAT(lines_with(log, "[CMD] "), ElementsAre("[INFO] [CMD] skip phase 3"));
         EXPECT_THAT(t.audio_calls, SizeIs(1));
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("user_skip_during_audio_auto_retry"));
         EXPECT_LT(t.clock.elapsed(), 300s) << "the wait ran its course";
       }},
      {"a pause in the wait: the retry starts at the resume, the rest of the wait not served",
       [&](StagesTest& t) {
         notebook(t);
         t.audio_script.push_back(gives(Record{{"audio_path", nullptr}}));
         t.audio_script.push_back(gives(Record{{"audio_path", mp3(t)}}));
         // The pause falls into the five-minute wait and is lifted at three minutes.
         t.clock.at(1min, [] { controls().request_pause(); });
         t.clock.at(3min, [] { controls().request_resume(); });
         t.ctx.brief_typed = true;
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_THAT(testkit::recent_events_of("pipeline_paused"), SizeIs(1));
         ASSERT_THAT(t.audio_calls, SizeIs(2));
         // The retry has to follow the resume at about three minutes. Were the rest of the wait
         // still served, it could not come before five.
         EXPECT_LT(t.audio_calls[1].at - t.audio_calls[0].at, 4min);
         EXPECT_EQ(t.json(t.dir / "checkpoint.json")["audio_path"], mp3(t));
         EXPECT_EQ(t.json(t.dir / "checkpoint.json")["brief_typed"], true);
       }},
      {"Stop in the wait ends the run",
       [&](StagesTest& t) {
         notebook(t);
         t.clock.at(2min, [] { user_stop(); });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_TRUE(t.ctx.ended);
         EXPECT_THAT(t.audio_calls, SizeIs(1));
         // Only completion is ruled out here: the run ended inside phase 3, so the end stage was
         // never called.
         EXPECT_NE(t.json(t.dir / "delivery.json")["status"], "completed");
       }},
      {"the soft warning answered Skip: no retries, empty audio values, the notebook as audio link",
       [&](StagesTest& t) {
         notebook(t);
         t.audio_script.push_back([]() -> asio::awaitable<Record> {
           co_await core::wait_clock().sleep(10h);
           co_return Record::object();
         });
         // By 91 minutes the warning about the slow audio is up, while the scripted call still has
         // hours to go. The skip therefore answers the warning, as the reason below confirms.
         t.clock.at(91min, [] { controls().request_skip_phase(Record(3)); });
       },
       [&](StagesTest& t, const std::string&) {
         EXPECT_THAT(t.audio_calls, SizeIs(1));
         EXPECT_THAT(reasons("phase_skipped"), ElementsAre("user_skip_after_audio_soft_timeout"));
         const Record cp = t.json(t.dir / "checkpoint.json");
         // Both values are written as empty strings, not left out or null, so a resumed run can
         // read them as text.
         EXPECT_EQ(cp["audio_path"], "");
         EXPECT_EQ(cp["audio_overview_url"], "");
         EXPECT_EQ(t.json(t.dir / "delivery.json")["audio_url"], kNotebook);
         EXPECT_TRUE(controls().skipped_phases.count(4));
       }},
  });
}

// The run's end alone, after a live phase 3 or on a run resumed past it.
TEST_F(Phase3, RunEnd) {
  // Sets what a finished phase 3 leaves in the context, so the end can be tested without running
  // the stage. With p3_ran set the end announces phase 3 as complete; the resumed cases leave it
  // unset and expect no such event.
  const auto after_live_phase3 = [](StagesTest& t) {
    t.ctx.p3_ran = true;
    t.ctx.notebook_url = kNotebook;
    t.ctx.p3_links = Record::array({Record{{"label", "NotebookLM Notebook"}, {"url", kNotebook}, {"verified", true}}});
  };
  const Case cases[] = {
      {"resumed past phase 3: links.json and the checkpoint's audio file",
       [](StagesTest& t) {
         t.ctx.start_phase = 4;
         core::write_file_atomic(t.dir / "links.json", R"({"ChatGPT": "https://chatgpt.com/share/1", "Gemini": "g"})");
         fs::create_directories(t.dir / "podcasts");
         core::write_file_atomic(t.dir / "podcasts" / "a.mp3", "mp3");
         // The path comes from the checkpoint, but it is the file on disk that decides between
         // audio=yes and audio=no. The next case names a file that does not exist.
         t.ctx.cp = Record{{"audio_path", (t.dir / "podcasts" / "a.mp3").string()}};
       },
       [](StagesTest& t, const std::string& log) {
         EXPECT_THAT(lines_with(log, "Phase 3: Loaded existing"), ElementsAre(HasSubstr("(links=2, audio=yes)")));
         EXPECT_THAT(testkit::recent_events_of("phase_complete"), IsEmpty());
         EXPECT_EQ(t.json(t.dir / "delivery.json")["status"], "completed");
         EXPECT_TRUE(t.ctx.completed);
         EXPECT_THAT(lines_with(log, "BE PIPELINE COMPLETE — through Phase 3 (FE owns Phases 4 + 5)"), SizeIs(1));
       }},
      {"resumed past phase 3 without links.json, the audio file gone",
       [](StagesTest& t) {
         t.ctx.start_phase = 4;
         // With no links.json to load, the links already in the context are the ones counted.
         t.ctx.links = Record{{"A", "a"}};
         t.ctx.cp = Record{{"audio_path", (t.dir / "podcasts" / "gone.mp3").string()}};
       },
       [](StagesTest&, const std::string& log) {
         EXPECT_THAT(lines_with(log, "Phase 3: Loaded existing"), ElementsAre(HasSubstr("(links=1, audio=no)")));
       }},
      {"a stop after phase 3: no completion, stopped everywhere",
       [&](StagesTest& t) {
         after_live_phase3(t);
         // The stop is already set when the end begins, so it has to be seen before phase 3 is
         // announced as complete.
         user_stop();
       },
       [](StagesTest& t, const std::string&) {
         EXPECT_THAT(testkit::recent_events_of("phase_complete"), IsEmpty());
         EXPECT_THAT(reasons("pipeline_stopped"), ElementsAre("stop"));
         EXPECT_EQ(t.json(t.dir / "delivery.json")["status"], "stopped");
         EXPECT_EQ(t.json(t.dir / "meta.json")["status"], "stopped");
         EXPECT_FALSE(t.ctx.completed);
       }},
      {"a pause after phase 3, then a stop while paused: stopped everywhere, the delivery record too",
       [&](StagesTest& t) {
         after_live_phase3(t);
         controls().request_pause();
         t.clock.at(1h, [] { user_stop(); });
       },
       [](StagesTest& t, const std::string&) {
         // The completion of phase 3 is announced before the pause is waited out, so it stands
         // even though the run is stopped an hour later.
         EXPECT_THAT(testkit::recent_events_of("phase_complete"), SizeIs(1));
         EXPECT_THAT(reasons("pipeline_stopped"), ElementsAre("stop_after_pause"));
         EXPECT_EQ(t.json(t.dir / "delivery.json")["status"], "stopped");
         EXPECT_EQ(t.json(t.dir / "meta.json")["status"], "stopped");
         // A new browser is started only on a resume. A stop during the pause must not open one.
         EXPECT_EQ(t.browsers_started, 0);
       }},
      {"a pause after phase 3, then a resume: a new browser and the completion",
       [&](StagesTest& t) {
         after_live_phase3(t);
         controls().request_pause();
         t.clock.at(1h, [] { controls().request_resume(); });
       },
       [](StagesTest& t, const std::string&) {
         EXPECT_EQ(t.browsers_started, 1);
         EXPECT_THAT(testkit::recent_events_of("pipeline_resumed"), SizeIs(1));
         EXPECT_EQ(t.json(t.dir / "delivery.json")["status"], "completed");
       }},
      {"a pause still set at the completion is handed off",
       [&](StagesTest& t) {
         after_live_phase3(t);
         controls().request_pause();
         t.clock.at(1h, [] { controls().request_resume(); });
         // Asks for a second pause while the resume is starting its browser. The pause point has
         // been passed by then, so the request is still pending when the run completes.
         t.on_browser_start = [] { controls().request_pause(); };
       },
       [](StagesTest& t, const std::string&) {
         // The first event is the user's resume, with no reason given. The second lifts the pause
         // left over at completion, so it does not stay set after the run.
         EXPECT_THAT(reasons("pipeline_resumed"), ElementsAre("", "completion_handoff"));
         EXPECT_FALSE(controls().is_pause());
         EXPECT_EQ(t.json(t.dir / "delivery.json")["status"], "completed");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same fresh start for each row as in run_cases. The loop is repeated here because these
    // cases run the end stage alone, without phase 3 before it.
    TearDown();
    SetUp();
    c.given(*this);
    const std::string log = captured([&] { run(run_end_stage(ctx)); });
    c.then(*this, log);
    EXPECT_EQ(failure, "");
    // A hand-over is what the run's own record says, as delivery.json does.
    if (ctx.completed) {
      // The empty default turns a record without a status into a plain failed comparison.
      EXPECT_EQ(json(dir / "meta.json").value("status", ""), "completed");
    }
  }
}

}  // namespace
}  // namespace zv::run::test
