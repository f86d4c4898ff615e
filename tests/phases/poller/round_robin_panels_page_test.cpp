// The phase 2 poller's side-panel steps with their real page calls on the claude.ai artifact
// and chatgpt.com activity fixtures, and the loopback Anthropic peer behind the one
// computer-use opening (vision off). Waits run on a clock cut by 10.
#include <gmock/gmock.h>

#include <chrono>
#include <memory>
#include <string>

#include "browser/extraction_hooks.hpp"
#include "browser/page_script.hpp"
#include "control/runtime.hpp"
#include "control/tier_escalation.hpp"
#include "core/naming.hpp"
#include "outside/models.hpp"
#include "phases/poller/round_robin.hpp"
#include "tests/browser/claude/session.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace anthropic = peers::anthropic;

// The data-opens attribute names what a click on the card opens. A later test writes "none" there
// to get a card whose click leaves the panel shut.
const std::string kCard =
    "<button class=\"card\" data-testid=\"artifact-card\" data-opens=\"panel\" id=\"first\">Research tracking</button>";
// Two source links under a line long enough for the panel probe to count the panel as open.
const std::string kLinks =
    "<p>Sources gathered so far for the solar market survey</p>"
    "<a href=\"https://a.example/1\"></a><a href=\"https://b.example/2\"></a>";

// A test shows a page state, builds a poll with poll_on and runs one step through a leg helper.
// The step writes its snapshot into last and its counters into the pending record, so both can be
// checked after the leg together with its log lines.
class RoundRobinPanelsOnPages : public testkit::ClaudeSessionTest {
 protected:
  void SetUp() override {
    ClaudeSessionTest::SetUp();
    // The runtime flags and the escalation state live outside the fixture. Without these resets a
    // panel flag or an escalation left by an earlier test would carry over into this one.
    control::_runtime.reset();
    control::reset_tier_escalations();
    browser::ExtractionHooks h;
    h.html_to_markdown = [](const std::string&) { return std::string(); };
    browser::set_extraction_hooks(std::move(h));
  }
  void TearDown() override {
    control::_runtime.reset();
    ClaudeSessionTest::TearDown();
  }
  // A poll with `name` pending on the session's tab, 600 s old, on its first counted leg.
  void poll_on(const std::string& name, bool with_client = true) {
    // A second poll_on in one test replaces the poll and its pending records, so the counters
    // start again from their defaults. The page, the peer's request count and the process-wide
    // runtime flags carry over. A null client stands for a run without computer use.
    poll = std::make_unique<RoundRobinPoll>(NamedMap<P2Agent>{}, b, with_client ? &cua : nullptr, 90, 120, false);
    poll->setup();
    auto p = std::make_shared<PendingAgent>();
    p->page = b->page;
    p->start_time = poll->now() - 600;
    // One counted cycle is the least that lets Claude's tracking read; at 0 the step returns
    // without reading.
    p->poll_cycles = 1;
    poll->pending.set(name, p);
  }
  PendingAgent& p(const std::string& name) { return *poll->pending.at(name); }
  // The leg shares the pending record with the poll, so counters a step changes through it are
  // visible through p(). The progress record belongs to the leg alone and is changed in place.
  LegState leg_of(const std::string& name, Record progress = Record::object()) {
    LegState l;
    l.name = name;
    l.key = core::normalize_agent_key(name);
    l.p = poll->pending.at(name);
    l.elapsed = poll->now() - l.p->start_time;
    l.progress = std::move(progress);
    return l;
  }
  // One read of Claude's artifact, due at once; the log lines it wrote.
  std::vector<std::string> claude_leg(Record progress = Record::object()) {
    // The size is taken before the run, so lines(from) returns just what this leg logged and lines
    // of earlier legs can't satisfy an expectation.
    const size_t from = lines().size();
    // Claude's reads are held to one a minute, counted from this stamp. Setting it to 0 puts the
    // last read far in the past, so legs run back to back still read.
    p("Claude").last_artifact_scrape = 0;
    last = leg_of("Claude", std::move(progress));
    run(poll->claude_artifact_tracking(last));
    return lines(from);
  }
  // Unlike claude_leg, this leaves the last panel read's time alone, so a second leg straight
  // after a read of an open view isn't due for another one.
  std::vector<std::string> chatgpt_leg(Record progress = Record::object()) {
    const size_t from = lines().size();
    last = leg_of("ChatGPT", std::move(progress));
    run(poll->chatgpt_activity_tracking(last));
    return lines(from);
  }
  void chatgpt_page(const std::string& path) {
    run(b->navigate(testkit::FixtureServer::url("chatgpt.com", path)));
  }
  // The page keeps the count as text, which is why it is compared with "1" and "2" and not with
  // numbers.
  Record clicks() { return body(b->page)["clicks"]; }

  // Members are destroyed in reverse order. The poll holds a pointer to cua, so cua has to be
  // declared before it and outlive it, and the clock outlives both.
  testkit::ScaledClock clock{10};
  core::llm::AnthropicClient cua = client();
  std::unique_ptr<RoundRobinPoll> poll;
  LegState last;
};

TEST_F(RoundRobinPanelsOnPages, ClaudesPanelOpensStaysOpenAndIsClickedAgainAfterACollapse) {
  show({{"chat", kCard}, {"panel", kLinks}});
  poll_on("Claude");
  // The snapshot brings b and z, the panel holds a and b. The merge keeps the known ones first and
  // appends just the new one, giving b, z, a and a source count of 3, while the log line reports
  // the read's own 2 URLs.
  auto l = claude_leg(Record{{"source_urls", Record::array({"https://b.example/2", "https://z.example/0"})}});
  EXPECT_EQ(clicks(), "1");
  EXPECT_THAT(l, Contains(HasSubstr("[INFO] [Claude] artifact panel opened (first time) at elapsed=600s, cycle=1")));
  EXPECT_THAT(l, Contains("[INFO] [Claude] Artifact tracking: 2 URLs, 0 steps, 0 sections (layer=dom, "
                          "walker_root=class, panel_open=True, step0='')"));
  EXPECT_EQ(last.progress["source_urls"],
            Record::array({"https://b.example/2", "https://z.example/0", "https://a.example/1"}));
  EXPECT_EQ(last.progress["sources"], 3);
  EXPECT_EQ(last.progress["artifact_count"], 1);
  EXPECT_TRUE(last.scrape_ok);
  EXPECT_TRUE(p("Claude").artifact_panel_open);
  EXPECT_TRUE(control::_runtime.claude_artifact_panel_open);

  // Still open: read without a click.
  claude_leg();
  EXPECT_EQ(clicks(), "1");

  // Collapsed between reads: one unit of the budget, then the card is clicked again.
  run(browser::eval_script(b->page, "() => document.getElementById('close').click()"));
  // The probe finds the panel closed although the record says open. That raises the reopen count
  // from 0 to 1 of 3 before the read, and the read's click then takes the page's count from 1 to
  // 2.
  l = claude_leg();
  EXPECT_THAT(l, Contains(HasSubstr("[INFO] [Claude] artifact panel collapsed (probe width=0, text_len=0) \u2014 "
                                    "re-click allowed (1/3)")));
  EXPECT_EQ(clicks(), "2");
  EXPECT_EQ(p("Claude").claude_panel_reopens, 1);
  EXPECT_TRUE(p("Claude").artifact_panel_open);
  // Opening, reading and reopening were done by page calls alone, without a request to the model.
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(RoundRobinPanelsOnPages, ClaudesPanelThatStaysClosedOrHoldsNoLinks) {
  // A card that opens nothing while the page holds links: data, and the click didn't stick.
  show({{"chat", "<button class=\"card\" data-testid=\"artifact-card\" data-opens=\"none\">Tracking</button>"
                 "<a href=\"https://c.example/3\">c</a>"}});
  poll_on("Claude", false);
  // The links in the chat are still merged, but the probe after the read finds the panel closed.
  // The click is therefore charged to the budget, 0 to 1, and the open flag stays down.
  auto l = claude_leg();
  EXPECT_THAT(l, Contains("[WARN] [Claude] artifact click didn't stick (post-probe closed, layer=dom) \u2014 click "
                          "budget 1/3"));
  EXPECT_FALSE(p("Claude").artifact_panel_open);
  EXPECT_EQ(last.progress["source_urls"], Record::array({"https://c.example/3"}));

  // A read that finds steps and no links (the artifact's own computer-use reader answers): the
  // misses go back to 0, the snapshot stays as it was.
  show({{"chat", kCard},
        {"panel", "<p>Planning the survey of the solar market and its vendors</p>"},
        {"panel_open", true}});
  poll_on("Claude");
  // The reply lists two steps and no link, so the read returns data that the merge refuses for
  // lack of URLs. The snapshot keeps its 4 sources and scrape_ok stays false.
  peer.push(anthropic::text("# Tracking\n1. Searched the vendor sites for prices\n2. Read the annual filings\n"));
  p("Claude").claude_artifact_dom_misses = 1;
  l = claude_leg(Record{{"sources", 4}});
  EXPECT_EQ(last.progress, (Record{{"sources", 4}}));
  EXPECT_FALSE(last.scrape_ok);
  EXPECT_THAT(l, Not(Contains(HasSubstr("Artifact tracking:"))));
  // Data without URLs still shows that the artifact was reached, so the count goes from 1 to 0 and
  // an escalation moves further away.
  EXPECT_EQ(p("Claude").claude_artifact_dom_misses, 0);
  EXPECT_EQ(peer.request_count(), 1u);

  // Nothing readable in the open panel: no miss either.
  show({{"chat", kCard}, {"panel", "<p>Planning the survey of the solar market and its vendors</p>"}, {"panel_open", true}});
  poll_on("Claude", false);
  p("Claude").claude_artifact_dom_misses = 1;
  claude_leg();
  // With no client there is no second reader and the read comes back empty. The probe still sees
  // an open panel, so the count neither rises nor resets.
  EXPECT_EQ(p("Claude").claude_artifact_dom_misses, 1);
}

TEST_F(RoundRobinPanelsOnPages, ClaudesEscalationThroughThePeer) {
  // The reply's wording decides which line is logged, and the page's probe decides the open flag.
  // In the first row the model claims success over a closed page, so the success line appears with
  // probe_open=False and the flag stays down. In the last row the reply is held for 20 real
  // seconds, while the 120 s limit on a clock cut by 10 ends after 12.
  struct Case {
    const char* name;
    bool panel_open;  // the page's panel while the mission runs
    peers::Reply reply;
    std::string line;
    bool open_after;
  } cases[] = {
      {"panel: open", false, anthropic::text("Clicked the first card. panel: open"),
       "[INFO] [Claude] artifact panel opened via CUA tier-3 (probe_open=False, width=0)", false},
      {"already open", true, anthropic::text("Panel: Already_Open"),
       "[INFO] [Claude] artifact panel opened via CUA tier-3 (probe_open=True, width=680)", true},
      {"no marker", false, anthropic::text("I could not see any card."),
       "[WARN] [Claude] CUA tier-3 didn't confirm panel open: i could not see any card.", false},
      {"too late", false, anthropic::text("panel: open").after(20000ms),
       "[WARN] [Claude] CUA tier-3 timed out after 120s", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record state{{"chat", kCard}, {"panel", kLinks}};
    if (c.panel_open) state["panel_open"] = true;
    show(state);
    poll_on("Claude");
    p("Claude").claude_artifact_dom_misses = 2;
    // The peer serves all four cases, so requests are counted from here and not from zero.
    const size_t requests = peer.request_count();
    peer.push(c.reply);
    const size_t from = lines().size();
    last = leg_of("Claude");
    // The step is called directly with two misses on the record, which is its threshold. The
    // tracking step's read and click budget stay out of the picture.
    run(poll->claude_artifact_escalation(last));
    auto l = lines(from);
    EXPECT_THAT(l, Contains("[INFO] [Claude] DOM missed artifact 2x \u2014 escalating to CUA tier-3 (cycle=1)"));
    EXPECT_THAT(l, Contains(c.line));
    EXPECT_EQ(p("Claude").claude_artifact_cua_attempts, 1);
    EXPECT_EQ(p("Claude").artifact_panel_open, c.open_after);
    ASSERT_EQ(peer.request_count(), requests + 1);
    const auto& req = peer.requests().back();
    EXPECT_EQ(req.model, outside::models::CUA_MODEL);
    EXPECT_THAT(req.body, HasSubstr("Open the FIRST artifact card (research/sources tracking) in the Claude "
                                    "conversation. NEVER click the last artifact."));
    // A second escalation never comes for the record.
    run(poll->claude_artifact_escalation(last));
    // The misses are still at 2, yet the attempt counter is at 1 and stops another mission
    // whatever the first one answered.
    EXPECT_EQ(peer.request_count(), requests + 1);
  }
}

TEST_F(RoundRobinPanelsOnPages, ChatgptsOpenViewIsReadWithoutAClick) {
  chatgpt_page("/tracking.html?panel=links");
  poll_on("ChatGPT");
  // The snapshot starts with 30 sources counted on the page. The open panel's URL list replaces
  // that number even though it is smaller, so the count always matches the list after the merge.
  auto l = chatgpt_leg(Record{{"sources", 30}});
  EXPECT_THAT(l, Contains("[INFO] [ChatGPT] activity already open (shape=side) at elapsed=600s \u2014 no click "
                          "needed"));
  EXPECT_THAT(l, Contains(HasSubstr("[INFO] [ChatGPT] panel tracking (shape=side): ")));
  EXPECT_TRUE(p("ChatGPT").chatgpt_activity_panel_open);
  EXPECT_EQ(p("ChatGPT").chatgpt_panel_dom_misses, 0);
  EXPECT_TRUE(last.scrape_ok);
  EXPECT_EQ(last.progress["panel_open"], true);
  EXPECT_EQ(last.progress["sources"], last.progress["source_urls"].size());
  EXPECT_LT(last.progress["sources"].get<long long>(), 30);
}

TEST_F(RoundRobinPanelsOnPages, ChatgptsStripThatOpensNothingEscalatesOnTheSecondMiss) {
  chatgpt_page("/opener.html?case=shapes&from=1");
  poll_on("ChatGPT");
  // The reply waits in the queue during the first leg. A first miss must not use it, which the
  // request count of 0 after that leg confirms.
  peer.push(anthropic::text("Clicked the strip. PANEL: OPEN"));
  auto l = chatgpt_leg();
  EXPECT_THAT(l, Contains(HasSubstr("[WARN] [ChatGPT] DOM clicked but neither panel nor inline drawer verified "
                                    "\u2014 miss #1 (anchor=global label=\"Searching for recent clinical trials")));
  EXPECT_EQ(peer.request_count(), 0u);
  // The second miss writes the snapshot and starts the mission within the same leg, without
  // waiting for the next one.
  l = chatgpt_leg();
  EXPECT_THAT(l, Contains(HasSubstr("miss #2 ")));
  EXPECT_THAT(l, Contains(HasSubstr("[DEBUG] [ChatGPT] panel-miss snapshot (p2-miss2): ")));
  EXPECT_THAT(l, Contains("[INFO] [ChatGPT] DOM missed strip 2x \u2014 escalating to CUA tier-3 (cycle=1)"));
  EXPECT_THAT(l, Contains("[INFO] [ChatGPT] activity panel opened via CUA tier-3"));
  ASSERT_EQ(peer.request_count(), 1u);
  EXPECT_THAT(peer.requests().back().body, HasSubstr("ONE click only"));
  // The flag is raised on the reply's marker, matched without regard to case. Unlike Claude's
  // escalation, the page isn't probed here, so the flag can be up while the view is absent.
  EXPECT_TRUE(p("ChatGPT").chatgpt_activity_panel_open);
  // A successful mission doesn't clear the misses. They stay at 2, which makes later openings skip
  // the structural pass.
  EXPECT_EQ(p("ChatGPT").chatgpt_panel_dom_misses, 2);
  // The view is not there: the next leg finds it collapsed and tries the page again, skipping
  // the structural pass, with no second mission.
  l = chatgpt_leg();
  EXPECT_THAT(l, Contains(HasSubstr("[DEBUG] [ChatGPT] activity panel collapsed (cycle=1)")));
  EXPECT_THAT(l, Contains(HasSubstr("miss #3 ")));
  EXPECT_EQ(peer.request_count(), 1u);
}

TEST_F(RoundRobinPanelsOnPages, ChatgptsCompletedChipEndsTheAttempts) {
  chatgpt_page("/opener.html?case=shapes&from=3");
  poll_on("ChatGPT");
  auto l = chatgpt_leg();
  EXPECT_THAT(l, Contains("[INFO] [ChatGPT] activity anchor reads the COMPLETED chip (\"Research completed in 14m\") "
                          "\u2014 DR finished, researching panel is gone; halting panel re-open attempts"));
  EXPECT_TRUE(p("ChatGPT").chatgpt_done_chip_anchor);
  EXPECT_EQ(p("ChatGPT").chatgpt_panel_dom_misses, 0);
  // The page's event record is taken after the first leg. If a later leg tried the opener again,
  // the page would have logged more events and the comparison below would fail.
  const Record before = body(b->page)["events"];
  l = chatgpt_leg();
  EXPECT_EQ(body(b->page)["events"], before);  // no later attempt
  EXPECT_THAT(l, IsEmpty());
}

}  // namespace
}  // namespace zv::phases
