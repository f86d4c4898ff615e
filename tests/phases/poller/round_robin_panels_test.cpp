// The phase 2 poller's side-panel steps on the stepping clock with scripted page calls:
// Claude's tracking artifact, ChatGPT's activity view, the panel narration and the source URLs
// read off a screenshot, and the merges they apply to a leg's snapshot.
#include <gmock/gmock.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/control/cards_fixture.hpp"
#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "control/tier_escalation.hpp"
#include "core/capture.hpp"
#include "core/epoch_clock.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "core/record_fields.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "phases/poller/round_robin.hpp"
#include "phases/poller/round_robin_panels.hpp"
#include "testkit/records.hpp"
#include "testkit/step_clock.hpp"
#include "testkit/testkit.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using core::test::captured;
using core::test::lines_with;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs one coroutine to its end on a loop of its own. run() returns once the loop has no work
// left, and get() then hands back the result or rethrows what the coroutine threw, so an escaped
// exception fails the calling test.
template <class T>
T on_loop(asio::awaitable<T> aw) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
  ctx.run();
  return fut.get();
}

// Reads a script of answers by call number: past the end the last entry repeats, and an empty
// script gives the fallback. With {false, true}, calls 0, 1 and 5 get false, true and true. T is
// deduced from both the list and the fallback, so the fallback must have the list's exact element
// type.
template <class T>
T nth(const std::vector<T>& v, size_t i, T fallback) {
  if (v.empty()) return fallback;
  return i < v.size() ? v[i] : v.back();
}

// Builds a record array from plain strings. The tests use it for steps, tools and sections as well
// as for URLs.
Record urls(std::initializer_list<const char*> list) {
  Record out = Record::array();
  for (const char* u : list) out.push_back(u);
  return out;
}

// What the scripted page calls answer (answers in order, the last one repeating) and what they
// were asked.
struct Pages {
  // Claude
  std::vector<bool> claude_open;  // probe answers
  // Counts the probes over the whole life of this object, two for a leg that reads: one before and
  // one after. Giving claude_open a new list in the middle of a test doesn't rewind it, so a
  // longer list would be entered at the current count and not at its start.
  size_t claude_probes = 0;
  // An empty optional is a read that found nothing, and so is an empty list. A record with an
  // empty URL list is different: that read did find something.
  std::vector<std::optional<Record>> artifact_reads;
  // Holds the flag each read was given and also serves as the call counter, so its size is the
  // number of reads. False leaves the read free to click the card, true tells it the panel needs
  // no click.
  std::vector<bool> already_open_args;
  bool artifact_throws = false;
  // With 0 cards the escalation has nothing to open and doesn't start, which lets a test pile up
  // misses undisturbed.
  long long cards = 1;
  // ChatGPT
  std::vector<Record> activity;  // state answers
  size_t activity_reads = 0;
  std::vector<Record> openers;
  // Records whether each opener call was told to skip the structural pass, and its size is the
  // number of opener calls.
  std::vector<bool> skip_args;
  // When this is left empty the verification answers false, so by default a click on the opener
  // counts as unverified.
  std::vector<bool> verify_answers;
  size_t verifies = 0;
  // Empty by default, meaning that the panel could not be read. This is one standing answer, not a
  // script, so a test changes it between legs.
  std::optional<Record> panel;
  size_t panel_reads = 0;
  std::vector<bool> injects;
  // Both
  std::vector<std::string> snapshots;  // tags
  std::vector<browser::HotspotStep> dispatched;
  // The default reply carries the success marker. A test that escalates without setting an answer
  // therefore gets ChatGPT's panel flag raised, which affects its later legs.
  Record dispatch_answer = Record{{"status", "done"}, {"text", "panel: open"}};
  int dispatch_throws = 0;  // 1: the time-out, 2: another error
  std::vector<browser::DomSuccess> observed;
  // Narration
  Record reading;
  bool narrate_throws = false;
  std::vector<browser::NarrateArgs> narrations;
  // Source URLs
  std::vector<std::string> vision;
  bool vision_throws = false;
  std::vector<long long> vision_counts;  // last_dom_count of each call
};
using PagesPtr = std::shared_ptr<Pages>;

// The width and text length follow from the open flag, so a log line with 640 and 900 comes from
// an open probe and one with zeros from a closed probe.
Record claude_probe(bool open) {
  return Record{{"open", open}, {"width", open ? 640 : 0}, {"text_len", open ? 900 : 0}, {"menu_open", false}};
}
asio::awaitable<Record> claude_state(PagesPtr s) {
  co_return claude_probe(nth(s->claude_open, s->claude_probes++, false));
}
// The call is recorded before the throw, so a read that fails is still counted. The index into the
// script is the size after the push less one, which is 0 for the first call.
asio::awaitable<std::optional<Record>> artifact_read(PagesPtr s, bool already_open) {
  s->already_open_args.push_back(already_open);
  if (s->artifact_throws) throw std::runtime_error("walker broke");
  co_return nth(s->artifact_reads, s->already_open_args.size() - 1, std::optional<Record>());
}
asio::awaitable<long long> card_count(PagesPtr s) { co_return s->cards; }
asio::awaitable<void> snapshot(PagesPtr s, std::string tag) {
  s->snapshots.push_back(std::move(tag));
  co_return;
}
// This is what the state call answers when a test scripts nothing, so by default a leg has to go
// through the opener.
Record closed_view() { return Record{{"side_panel", false}, {"inline_expanded", false}, {"thread_len", 0}}; }
asio::awaitable<Record> activity_state(PagesPtr s) {
  co_return nth(s->activity, s->activity_reads++, closed_view());
}
// Without a script the opener answers with a null record, which differs from a record that says
// found is false.
asio::awaitable<Record> opener(PagesPtr s, bool skip_structural) {
  s->skip_args.push_back(skip_structural);
  co_return nth(s->openers, s->skip_args.size() - 1, Record(nullptr));
}
asio::awaitable<bool> verify_open(PagesPtr s) { co_return nth(s->verify_answers, s->verifies++, false); }
asio::awaitable<std::optional<Record>> panel_read(PagesPtr s) {
  ++s->panel_reads;
  co_return s->panel;
}
// The push comes before the test of the size. The first call sees 1 and answers false, the second
// sees 2 and answers true.
asio::awaitable<bool> inject(PagesPtr s) {
  s->injects.push_back(true);
  co_return s->injects.size() > 1;  // the first injection finds no frame
}
// The step is stored before either throw, so missions that time out or fail are counted too.
// TimeoutError has to be distinct from the general error because the two lead to different log
// lines.
asio::awaitable<Record> dispatch(PagesPtr s, browser::HotspotStep step) {
  s->dispatched.push_back(std::move(step));
  if (s->dispatch_throws == 1) throw core::TimeoutError("timed out");
  if (s->dispatch_throws == 2) throw std::runtime_error("model unreachable");
  co_return s->dispatch_answer;
}
// The arguments are stored before the throw, so narrations.size() counts the attempts and not the
// successes.
asio::awaitable<Record> narrate(PagesPtr s, browser::NarrateArgs args) {
  s->narrations.push_back(std::move(args));
  if (s->narrate_throws) throw std::runtime_error("narrate plug-in not found");
  co_return s->reading;
}
asio::awaitable<std::vector<std::string>> vision_urls(PagesPtr s, long long last_dom_count) {
  s->vision_counts.push_back(last_dom_count);
  if (s->vision_throws) throw std::runtime_error("screenshot failed");
  co_return s->vision;
}

// Puts the scripted answers in place of the poll's page calls. The lambdas aren't coroutines
// themselves: they hand the shared pointer by value to the functions above, whose coroutine frames
// keep their own copy. The state thus lives as long as a call is under way, even if the table or
// the fixture's pointer is replaced.
void script(RoundRobinNeighbours& t, PagesPtr s) {
  t.claude_artifact_panel_state = [s](cdp::PagePtr) { return claude_state(s); };
  t.scrape_claude_artifact_tracking = [s](cdp::PagePtr, browser::BrowserPtr, const core::llm::AnthropicClient*, bool,
                                          bool keep_open, bool already_open) {
    // Each read must ask for the panel to be left open. If a read closed it, the probe that
    // follows would take that for a click that didn't stick and charge the budget.
    EXPECT_TRUE(keep_open);
    return artifact_read(s, already_open);
  };
  t.count_claude_artifacts = [s](cdp::PagePtr) { return card_count(s); };
  t.log_claude_artifact_snapshot = [s](cdp::PagePtr, std::string tag) { return snapshot(s, std::move(tag)); };
  t.log_chatgpt_thread_snapshot = [s](cdp::PagePtr, std::string tag) { return snapshot(s, std::move(tag)); };
  t.inject_chatgpt_dr_iframe_observer = [s](cdp::PagePtr) { return inject(s); };
  t.verify_chatgpt_panel_open = [s](cdp::PagePtr) { return verify_open(s); };
  t.chatgpt_activity_state = [s](cdp::PagePtr) { return activity_state(s); };
  t.open_chatgpt_activity_panel = [s](cdp::PagePtr, bool skip) { return opener(s, skip); };
  t.scrape_chatgpt_activity_panel_tracking = [s](cdp::PagePtr) { return panel_read(s); };
  t.shadow_observed_cua = [s](cdp::PagePtr, browser::HotspotStep step) { return dispatch(s, std::move(step)); };
  // This one is a plain call that returns at once, so there is nothing to await and the
  // observation is simply stored.
  t.observe_dom_success = [s](cdp::PagePtr, browser::DomSuccess d) { s->observed.push_back(std::move(d)); };
  t.narrate_panel = [s](cdp::PagePtr, browser::NarrateArgs a) { return narrate(s, std::move(a)); };
  t.extract_source_urls_via_vision = [s](cdp::PagePtr, std::string key, long long n) {
    EXPECT_FALSE(key.empty());
    return vision_urls(s, n);
  };
}

// The poll has no browser and the records have no page. That works because the steps reach the
// page through poll->fns, which script() has filled with the answers in Pages.
class RoundRobinPanels : public control::test::OfflineCardsTest {
 protected:
  void SetUp() override {
    control::test::OfflineCardsTest::SetUp();
    fresh();
  }
  // A new poll with the three agents pending, 600 s old, on their first counted leg.
  void fresh() {
    // Table tests call fresh() for each row, so the shared state is cleared here and not just in
    // SetUp. The recent events need it as well, since tests count tier transitions and narrations.
    control::_controls.reset();
    control::_runtime.reset();
    control::reset_tier_escalations();
    cloud::detail::clear_recent_events();
    // The scripted calls are bound to this object, so it must exist before script() runs.
    // Afterwards a test has to change the fields of *pages; pointing pages at a new object would
    // leave the poll asking the old one.
    pages = std::make_shared<Pages>();
    poll = std::make_unique<RoundRobinPoll>(NamedMap<P2Agent>{}, nullptr, &client, 90, 120, false);
    poll->setup();
    // The scripts go in after setup(), so they are the calls in force when the first step runs.
    script(poll->fns, pages);
    for (const char* n : {"ChatGPT", "Gemini", "Claude"}) {
      auto p = std::make_shared<PendingAgent>();
      p->start_time = poll->now() - 600;
      // At 0 Claude's step does nothing, so the records start on their first counted cycle, the
      // "cycle=1" of the log lines.
      p->poll_cycles = 1;
      poll->pending.set(n, p);
    }
  }
  // The global state is cleared before the base class takes its own fixture down, so nothing from
  // the last poll remains for the next test.
  void TearDown() override {
    control::_controls.reset();
    control::_runtime.reset();
    control::reset_tier_escalations();
    control::test::OfflineCardsTest::TearDown();
  }
  PendingAgent& p(const std::string& name) { return *poll->pending.at(name); }
  // The leg holds the same record as the poll, so a test can change it through p() before a step
  // and read the counters there afterwards.
  LegState leg_of(const std::string& name, Record progress = Record::object()) {
    LegState l;
    l.name = name;
    l.key = core::normalize_agent_key(name);
    l.p = poll->pending.at(name);
    l.elapsed = poll->now() - l.p->start_time;
    l.progress = std::move(progress);
    return l;
  }
  // One leg's run of a step (poll_cycles counted up first, as the leg does); its log.
  std::string claude(Record progress = Record::object()) {
    // The leg is kept in a member so that its snapshot and flags can be checked once the step has
    // ended. The last read's time is left as it is, so a test that wants another read must advance
    // the clock by more than 60 s first.
    last = leg_of("Claude", std::move(progress));
    return captured([&] { on_loop(poll->claude_artifact_tracking(last)); });
  }
  std::string chatgpt(Record progress = Record::object()) {
    // The opener isn't held to one try a minute, so calls in a row each make an attempt as long as
    // the view stays closed. Just the panel read has a time gate.
    last = leg_of("ChatGPT", std::move(progress));
    return captured([&] { on_loop(poll->chatgpt_activity_tracking(last)); });
  }
  std::string narration(const std::string& name, Record progress) {
    last = leg_of(name, std::move(progress));
    return captured([&] { on_loop(poll->panel_narration(last)); });
  }
  std::string vision(const std::string& name, Record progress = Record::object()) {
    last = leg_of(name, std::move(progress));
    return captured([&] { on_loop(poll->vision_source_urls(last)); });
  }
  // Sleeping on the stepping clock moves its time forward without a real wait. The cast is needed
  // because a double count of seconds doesn't convert to the clock's own duration by itself.
  void advance(double s) {
    on_loop(core::wait_clock().sleep(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s))));
  }
  // Moves the start back in place of moving the clock on, so an agent's age can be set without
  // making a timed read due.
  void age(const std::string& name, double seconds) { p(name).start_time = poll->now() - seconds; }

  // The poll keeps a pointer to client, so client stands before it and is destroyed after it. The
  // clock stands first and outlives both.
  testkit::StepClock clock;
  core::llm::AnthropicClient client{"sk-test"};
  PagesPtr pages;
  std::unique_ptr<RoundRobinPoll> poll;
  LegState last;
};

// A read with two artifacts and its click at 900 of 1200 pixels across, which the success
// observation reports as a ratio of 0.75. The empty walker_root shows up as "none" in the log.
Record tracking(Record source_urls, Record steps = Record::array()) {
  return Record{{"source_urls", std::move(source_urls)}, {"steps", std::move(steps)},  {"sections", Record::array()},
                {"tool_uses", Record::array()},          {"partial_text_len", 0},      {"artifact_count", 2},
                {"layer", "dom"},                        {"walker_root", ""},          {"click_box", Record{{"cx", 900}, {"cy", 300}, {"vw", 1200}, {"vh", 800}}}};
}

// --- merges -------------------------------------------------------------------------------------

TEST(PanelMerges, ClaudesTrackingRecord) {
  // In the first row a, b joined with b, c gives a, b, c. The stale count of 9 becomes 3, the size
  // of the list, and the text length stays at 50 because 40 is smaller. In the last row the steps
  // are dropped as well: without URLs the merge changes nothing and returns false.
  struct Case {
    const char* name;
    Record progress, data;
    bool merged;
    Record want;
  } cases[] = {
      {"lists joined, repeats dropped, sources recounted",
       Record{{"source_urls", urls({"a", "b"})}, {"sources", 9}, {"steps", urls({"s1"})}, {"partial_text_len", 50}},
       Record{{"source_urls", urls({"b", "c"})}, {"steps", urls({"s1", "s2"})}, {"tool_uses", urls({"t"})},
              {"partial_text_len", 40}, {"artifact_count", 2}},
       true,
       Record{{"source_urls", urls({"a", "b", "c"})}, {"sources", 3}, {"steps", urls({"s1", "s2"})},
              {"partial_text_len", 50}, {"tool_uses", urls({"t"})}, {"artifact_count", 2}}},
      {"a longer text wins, no count gives 0",
       Record{{"partial_text_len", 50}}, Record{{"source_urls", urls({"a"})}, {"partial_text_len", 80}}, true,
       Record{{"partial_text_len", 80}, {"source_urls", urls({"a"})}, {"sources", 1}, {"artifact_count", 0}}},
      {"no URLs: nothing", Record{{"sources", 4}}, Record{{"source_urls", Record::array()}, {"steps", urls({"x"})}},
       false, Record{{"sources", 4}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The merge works in place, so each row gets a copy and the whole record can be compared with
    // want, including fields that must not appear.
    Record progress = c.progress;
    EXPECT_EQ(_merge_claude_artifact(progress, c.data), c.merged);
    EXPECT_EQ(progress, c.want);
  }
}

TEST(PanelMerges, ChatgptsPanelRecord) {
  // Sixty distinct items go in and fifty stay. The cut is made at the end, so the last one kept
  // has index 49 and the URL ending in 49.
  Record many = Record::array();
  for (int i = 0; i < 60; ++i) many.push_back(Record{{"url", "https://s.test/" + std::to_string(i)}, {"title", ""}});
  // Just the keys in checked are compared, so a row can leave out what else the merge adds. In the
  // items row u1 keeps "Old" because the new title is empty, u2 takes "New" with its blanks
  // trimmed, and u3 is appended. The entry without a URL, the bare string and the favicon are
  // dropped. Searches given as the text "3" lose to 5, and a progress line of blanks counts as
  // empty.
  struct Case {
    const char* name;
    Record progress, panel;
    std::vector<std::string> checked;
    Record want;
  } cases[] = {
      {"steps a, b with b, c", Record{{"steps", urls({"a", "b"})}}, Record{{"steps", urls({"b", "c"})}}, {"steps"},
       Record{{"steps", urls({"a", "b", "c"})}}},
      {"fewer URLs than the page counted",
       Record{{"sources", 12}, {"source_urls", urls({"u1"})}}, Record{{"source_urls", urls({"u1", "u2"})}},
       {"sources", "source_urls", "panel_open"},
       Record{{"sources", 2}, {"source_urls", urls({"u1", "u2"})}, {"panel_open", true}}},
      {"items rebuilt by URL",
       Record{{"source_items", Record::array({Record{{"url", "u1"}, {"title", "Old"}, {"favicon", "x"}},
                                              Record{{"title", "no url"}},
                                              Record{{"url", "u2"}, {"title", "Two"}}})}},
       Record{{"source_items", Record::array({Record{{"url", "u2"}, {"title", " New "}}, "junk",
                                              Record{{"url", "u1"}, {"title", ""}},
                                              Record{{"url", "u3"}}})}},
       {"source_items"},
       Record{{"source_items", Record::array({Record{{"url", "u1"}, {"title", "Old"}},
                                              Record{{"url", "u2"}, {"title", "New"}},
                                              Record{{"url", "u3"}, {"title", ""}}})}}},
      {"at most 50 items", Record::object(), Record{{"source_items", many}}, {}, Record::object()},
      {"the larger counts, progress only into an empty one",
       Record{{"searches", 5}, {"partial_text_len", 100}, {"progress", "  "}},
       Record{{"searches", "3"}, {"partial_text_len", 400}, {"progress", "Reading sources"}},
       {"searches", "partial_text_len", "progress"},
       Record{{"searches", 5}, {"partial_text_len", 400}, {"progress", "Reading sources"}}},
      {"a page progress line stays", Record{{"progress", "Page line"}}, Record{{"progress", "Panel line"}},
       {"progress"}, Record{{"progress", "Page line"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record progress = c.progress;
    _merge_chatgpt_panel(progress, c.panel);
    for (const auto& k : c.checked) EXPECT_EQ(progress[k], c.want[k]) << k;
    // This row has no keys to check, since writing out fifty expected items would say less than
    // the size and the last URL do.
    if (std::string(c.name) == "at most 50 items") {
      ASSERT_EQ(progress["source_items"].size(), 50u);
      EXPECT_EQ(progress["source_items"][49]["url"], "https://s.test/49");
    }
  }
}

// Sixty known URLs and three new ones overfill the list of 50, while the three read alone fit. The
// table also covers reads that bring nothing new and reads that repeat themselves.
TEST(PanelMerges, VisionUrls) {
  Record sixty = Record::array();
  std::vector<std::string> three;
  for (int i = 0; i < 60; ++i) sixty.push_back("https://k.test/" + std::to_string(i));
  for (int i = 0; i < 3; ++i) three.push_back("https://n.test/" + std::to_string(i));
  // With 60 known and 3 new, the union of 63 is cut to 50 and the count follows it down from 60.
  // With 12 counted but no list, five new ones give a count of 5, not 17. Among b, b, a against a
  // known a, returned is 3 because repeats count there, and kept is 2.
  struct Case {
    const char* name;
    Record progress;
    std::vector<std::string> read;
    bool grew;
    size_t returned, existing, kept;
    long long sources;
  } cases[] = {
      {"all known", Record{{"source_urls", urls({"a", "b"})}, {"sources", 7}}, {"b", "a"}, false, 2, 2, 0, 7},
      {"60 known and 3 new", Record{{"source_urls", sixty}, {"sources", 60}}, three, true, 3, 60, 50, 50},
      {"none known, 12 counted, 5 new", Record{{"sources", 12}}, {"v1", "v2", "v3", "v4", "v5"}, true, 5, 0, 5, 5},
      {"repeats among the read ones", Record{{"source_urls", urls({"a"})}}, {"b", "b", "a"}, true, 3, 1, 2, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record progress = c.progress;
    const Record before = progress;
    VisionUrlMerge m = _merge_vision_urls(progress, c.read);
    EXPECT_EQ(m.grew, c.grew);
    EXPECT_EQ(m.returned, c.returned);
    EXPECT_EQ(m.existing, c.existing);
    // Without a new URL the record must stay exactly as it was. Even a count that doesn't fit the
    // list, 7 for two URLs, isn't corrected, and kept isn't compared.
    if (!c.grew) {
      EXPECT_EQ(progress, before);
      continue;
    }
    EXPECT_EQ(m.kept, c.kept);
    EXPECT_EQ(progress["source_urls"].size(), c.kept);
    EXPECT_EQ(progress["sources"], c.sources);
  }
  // Fills the list with known URLs alone, to show which side the cut at 50 falls on.
  Record sixty_progress{{"source_urls", sixty}};
  _merge_vision_urls(sixty_progress, three);
  EXPECT_EQ(sixty_progress["source_urls"][49], "https://k.test/49");  // the known ones come first
}

// --- Claude's tracking artifact --------------------------------------------------------------------

TEST_F(RoundRobinPanels, ClaudeReadsOnceAMinute) {
  pages->artifact_reads = {tracking(urls({"https://a.test"}))};
  // The first leg takes two answers: closed before the read, open after it. The last entry
  // repeats, so later legs find the panel open and spend nothing from the click budget.
  pages->claude_open = {false, true, true};
  claude();
  ASSERT_EQ(pages->already_open_args.size(), 1u);
  advance(60);
  claude();
  EXPECT_EQ(pages->already_open_args.size(), 1u);  // exactly 60 s: not yet
  // The leg at 60 s read nothing and didn't move the stamp, so one more second makes 61 since the
  // first read and the gate opens.
  advance(1);
  claude();
  EXPECT_EQ(pages->already_open_args.size(), 2u);
  // Not before the agent's first counted leg, nor for another agent.
  advance(61);
  // The clock has moved on another 61 s, so time alone would allow a read. What holds it back is
  // the cycle count of 0.
  p("Claude").poll_cycles = 0;
  claude();
  EXPECT_EQ(pages->already_open_args.size(), 2u);
  p("Claude").poll_cycles = 1;
  chatgpt();
  EXPECT_EQ(pages->already_open_args.size(), 2u);
}

TEST_F(RoundRobinPanels, ClaudesFirstReadClicksAndMerges) {
  pages->claude_open = {false, true};
  pages->artifact_reads = {tracking(urls({"b", "c"}), urls({"Searching\tfor 'x'"}))};
  std::string out = claude(Record{{"source_urls", urls({"a", "b"})}, {"sources", 2}});
  // The probe before the read said closed and the budget is unspent, so the read is told false and
  // may click.
  EXPECT_THAT(pages->already_open_args, ElementsAre(false));
  EXPECT_THAT(lines_with(out, "artifact panel opened"),
              ElementsAre("[INFO] [Claude] artifact panel opened (first time) at elapsed=600s, cycle=1 (width=640, "
                          "text_len=900)"));
  // The count is the read's own 2 URLs, not the merged 3. The first step is printed quoted and
  // escaped, so a tab or a quote inside it can't break the line.
  EXPECT_THAT(lines_with(out, "Artifact tracking:"),
              ElementsAre("[INFO] [Claude] Artifact tracking: 2 URLs, 1 steps, 0 sections (layer=dom, "
                          "walker_root=none, panel_open=True, step0='Searching\\tfor \\'x\\'')"));
  EXPECT_EQ(last.progress["source_urls"], urls({"a", "b", "c"}));
  EXPECT_EQ(last.progress["sources"], 3);
  EXPECT_TRUE(last.scrape_ok);
  EXPECT_TRUE(p("Claude").artifact_panel_open);
  EXPECT_TRUE(control::_runtime.claude_artifact_panel_open);
  ASSERT_EQ(pages->observed.size(), 1u);
  EXPECT_EQ(pages->observed[0].hotspot_id, "7d");
  EXPECT_EQ(pages->observed[0].current_step, "open_artifact_1");
  // The click's centre is at 900 of a width of 1200, hence 0.75.
  EXPECT_EQ((*pages->observed[0].dom_ground_truth)["true_x_ratio"], 0.75);
  EXPECT_EQ((*pages->observed[0].dom_ground_truth)["artifact_count"], 2);
  // The success observation is handed over once per record.
  advance(61);
  claude();
  // The second leg is due and reads successfully again, yet the observation isn't repeated for the
  // same record.
  EXPECT_EQ(pages->observed.size(), 1u);
}

TEST_F(RoundRobinPanels, ClaudesClickBudget) {
  const Record data = tracking(urls({"https://a.test"}));
  // A collapse costs a unit before the read, 0 to 1, and the read may still click. At 3 the read
  // is told the panel is open although the probe says closed, which is how a further click is
  // prevented. Data with the panel still closed afterwards costs a unit, 1 to 2. A panel that
  // opens costs nothing more, even if the read found no data.
  struct Case {
    const char* name;
    bool was_open;
    long long used;
    std::vector<bool> probes;  // before, after
    bool has_data;
    bool already_open;  // what the read was told
    long long used_after;
    std::vector<std::string> lines;  // lines that mention the panel or the budget
  } cases[] = {
      {"a collapse costs one unit before the read", true, 0, {false, true}, true, false, 1,
       {"[INFO] [Claude] artifact panel collapsed (probe width=0, text_len=0) \u2014 re-click allowed (1/3)"}},
      {"at 3 no click, the exhausted line", false, 3, {false, false}, true, true, 3,
       {"[WARN] [Claude] artifact panel click budget exhausted (3) \u2014 suppressing further re-clicks for this "
        "phase; reads continue best-effort"}},
      {"the click didn't stick", false, 1, {false, false}, true, false, 2,
       {"[WARN] [Claude] artifact click didn't stick (post-probe closed, layer=dom) \u2014 click budget 2/3"}},
      {"re-opened after a closed read", false, 1, {false, true}, false, false, 1,
       {"[INFO] [Claude] artifact panel opened (re-opened, reopens=1/3) at elapsed=600s, cycle=1 (width=640, "
        "text_len=900)"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    p("Claude").artifact_panel_open = c.was_open;
    // This selects the "re-opened" wording with its count; on a record whose panel was never open
    // the same event is logged as "first time".
    p("Claude")._claude_panel_ever_open = true;
    p("Claude").claude_panel_reopens = c.used;
    pages->claude_open = c.probes;
    pages->artifact_reads = {c.has_data ? std::optional<Record>(data) : std::nullopt};
    std::string out = claude();
    EXPECT_THAT(pages->already_open_args, ElementsAre(c.already_open));
    EXPECT_EQ(p("Claude").claude_panel_reopens, c.used_after);
    std::vector<std::string> got;
    // Keeps the lines about the panel and the clicks. The tracking summary and the miss lines
    // contain one of these words too, and are left out because other tests cover them.
    for (const auto& l : core::test::log_tails(out))
      if ((l.find("panel") != std::string::npos || l.find("click") != std::string::npos) &&
          l.find("Artifact tracking") == std::string::npos &&
          l.find("DOM miss") == std::string::npos)
        got.push_back(l);
    EXPECT_EQ(got, c.lines);
    // The flag follows the probe after the read, whatever the budget or the data did.
    EXPECT_EQ(p("Claude").artifact_panel_open, c.probes.back());
  }
  // The exhausted line comes once per record.
  fresh();
  // No probe is scripted, so the panel stays closed on each leg. The spent budget alone decides
  // that the reads are told not to click.
  p("Claude").claude_panel_reopens = 3;
  std::string out;
  for (int i = 0; i < 3; ++i) {
    out += claude();
    // More than a minute passes between the legs, so all three read and the single exhausted line
    // isn't just the result of skipped reads.
    advance(61);
  }
  EXPECT_EQ(lines_with(out, "click budget exhausted").size(), 1u);
  EXPECT_THAT(pages->already_open_args, ElementsAre(true, true, true));
}

TEST_F(RoundRobinPanels, ClaudesMissesAndSnapshots) {
  // Data without URLs resets the misses and merges nothing.
  p("Claude").claude_artifact_dom_misses = 1;
  // The record has a step but no URL. It counts as a read that reached the artifact, so the miss
  // is cleared, yet nothing is merged and scrape_ok stays false.
  pages->artifact_reads = {Record{{"source_urls", Record::array()}, {"steps", urls({"s"})}}};
  std::string out = claude(Record{{"sources", 4}});
  EXPECT_EQ(p("Claude").claude_artifact_dom_misses, 0);
  EXPECT_EQ(last.progress, (Record{{"sources", 4}}));
  EXPECT_FALSE(last.scrape_ok);
  EXPECT_THAT(lines_with(out, "Artifact tracking"), IsEmpty());

  // Misses 1 to 6 (no card on the page, so no escalation): snapshots at 2 and 5.
  pages->artifact_reads = {std::nullopt};
  // Without this the second miss would start a mission, and its answer could change the panel
  // state for the legs that follow.
  pages->cards = 0;
  out.clear();
  for (int i = 0; i < 6; ++i) {
    // The clock moves before each leg because the read above has just stamped the time; without it
    // the first round would not read.
    advance(61);
    out += claude();
  }
  EXPECT_EQ(p("Claude").claude_artifact_dom_misses, 6);
  // Six misses write two snapshots, so a page that keeps failing doesn't write one on every leg.
  EXPECT_THAT(pages->snapshots, ElementsAre("miss-2", "miss-5"));
  EXPECT_THAT(lines_with(out, "DOM miss #"), ElementsAre("[DEBUG] [Claude] artifact DOM miss #1 at cycle=1",
                                                        "[DEBUG] [Claude] artifact DOM miss #2 at cycle=1",
                                                        "[DEBUG] [Claude] artifact DOM miss #3 at cycle=1",
                                                        "[DEBUG] [Claude] artifact DOM miss #4 at cycle=1",
                                                        "[DEBUG] [Claude] artifact DOM miss #5 at cycle=1",
                                                        "[DEBUG] [Claude] artifact DOM miss #6 at cycle=1"));
  EXPECT_EQ(p("Claude").claude_artifact_cua_attempts, 0);

  // An empty read while the panel stays open is no miss.
  pages->claude_open = {true};
  advance(61);
  claude();
  // The probe now answers open each time. The read is still empty, but an open panel without
  // content isn't counted, so 6 stays 6.
  EXPECT_EQ(p("Claude").claude_artifact_dom_misses, 6);

  // A failed read stamps the time all the same.
  pages->artifact_throws = true;
  advance(61);
  out = claude();
  EXPECT_THAT(lines_with(out, "scrape failed"),
              ElementsAre("[WARN] [Claude] Artifact tracking scrape failed: walker broke"));
  // Since a failed read is stamped like a good one, a page that keeps breaking is tried again
  // after the usual wait and not on each leg.
  EXPECT_DOUBLE_EQ(p("Claude").last_artifact_scrape, poll->now());
}

// With no data and a closed panel each leg is a miss. The second one reaches the threshold and
// starts the mission; the attempt counter then keeps the third from starting another.
TEST_F(RoundRobinPanels, ClaudesOneEscalation) {
  pages->artifact_reads = {std::nullopt};
  std::string out;
  for (int i = 0; i < 3; ++i) {
    out += claude();
    advance(61);
  }
  // The second miss escalates; the third starts nothing.
  ASSERT_EQ(pages->dispatched.size(), 1u);
  const browser::HotspotStep& step = pages->dispatched[0];
  EXPECT_EQ(step.hotspot_id, "7d");
  EXPECT_EQ(step.platform, "claude");
  EXPECT_EQ(step.current_step, "open_artifact_1");
  EXPECT_EQ(step.context_hint, "DOM 2-miss at cycle=1");
  EXPECT_EQ(step.expected_outcome, "right panel mounts artifact-1 checklist");
  EXPECT_EQ(step.success_text, "panel: open");
  EXPECT_FALSE(step.mission_prompt.empty());
  // The mission comes with a factory and not with a started coroutine, so whoever dispatches the
  // step decides when the work begins.
  EXPECT_TRUE(step.cua_coro_factory);
  EXPECT_EQ(p("Claude").claude_artifact_cua_attempts, 1);
  EXPECT_THAT(lines_with(out, "escalating"),
              ElementsAre("[INFO] [Claude] DOM missed artifact 2x \u2014 escalating to CUA tier-3 (cycle=1)"));
  auto moves = testkit::recent_events_of("tier_transition");
  // One mission leaves exactly one transition event, which carries the attempt number and the
  // reason for it.
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0]["data"]["op"], "open_artifact_1");
  EXPECT_EQ(moves[0]["agent"], "claude");
  EXPECT_EQ(moves[0]["data"]["attempt"], 1);
  EXPECT_EQ(moves[0]["data"]["reason"], "dom_2_misses");
  EXPECT_EQ(moves[0]["data"]["to_tier"], "cua");
  // "panel: open" with the probe still closed: the line all the same, the flag from the probe.
  EXPECT_THAT(lines_with(out, "via CUA"),
              ElementsAre("[INFO] [Claude] artifact panel opened via CUA tier-3 (probe_open=False, width=0)"));

  // Without a client or without a card: none.
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    // Also brings back the client, since a new poll is built, so round 1 lacks nothing but the
    // cards.
    fresh();
    // Has to follow fresh(), which replaces the object these answers are stored in.
    pages->artifact_reads = {std::nullopt};
    if (which == 0) poll->cua_client = nullptr;
    if (which == 1) pages->cards = 0;
    for (int i = 0; i < 3; ++i) {
      claude();
      advance(61);
    }
    EXPECT_THAT(pages->dispatched, IsEmpty());
    EXPECT_EQ(p("Claude").claude_artifact_cua_attempts, 0);
  }
}

TEST_F(RoundRobinPanels, WhatTheEscalationAnswers) {
  // The probe would answer open in each row, so rows that end with the flag down show that the
  // marker is needed first: without it the probe's state doesn't raise the flag. The marker is
  // found in any case, and the unconfirmed text is logged in lower case. A null answer counts as
  // empty text, which is why its line ends after the colon.
  struct Case {
    const char* name;
    Record answer;
    int throws;
    bool probe_open;
    std::string line;
    bool open_after;
  } cases[] = {
      {"already open, any case", Record{{"text", "Done. Panel: Already_Open"}}, 0, true,
       "[INFO] [Claude] artifact panel opened via CUA tier-3 (probe_open=True, width=640)", true},
      {"no marker", Record{{"text", "I could not find the CARD"}}, 0, true,
       "[WARN] [Claude] CUA tier-3 didn't confirm panel open: i could not find the card", false},
      {"no result", Record(nullptr), 0, true, "[WARN] [Claude] CUA tier-3 didn't confirm panel open: ", false},
      {"too late", Record::object(), 1, true, "[WARN] [Claude] CUA tier-3 timed out after 120s", false},
      {"an error", Record::object(), 2, true, "[WARN] [Claude] CUA tier-3 failed: model unreachable", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The step is called directly, so the two misses that normally come from failed reads are set
    // by hand.
    p("Claude").claude_artifact_dom_misses = 2;
    pages->dispatch_answer = c.answer;
    pages->dispatch_throws = c.throws;
    pages->claude_open = {c.probe_open};
    last = leg_of("Claude");
    std::string out = captured([&] { on_loop(poll->claude_artifact_escalation(last)); });
    EXPECT_THAT(lines_with(out, "CUA tier-3"), ElementsAre(HasSubstr("escalating"), c.line));
    EXPECT_EQ(p("Claude").artifact_panel_open, c.open_after);
    // The record's flag and the process-wide one must agree, because both are set from the same
    // result.
    EXPECT_EQ(control::_runtime.claude_artifact_panel_open, c.open_after);
    EXPECT_EQ(p("Claude").claude_artifact_cua_attempts, 1);
    // The mission doesn't touch the misses, whether it succeeded, failed or ran out of time.
    EXPECT_EQ(p("Claude").claude_artifact_dom_misses, 2);
  }
}

// --- ChatGPT's activity view -----------------------------------------------------------------------

Record side_open() { return Record{{"side_panel", true}, {"inline_expanded", false}, {"thread_len", 10}}; }
// A click that the opener reports as done. It still counts as a miss unless the verification that
// follows finds the view open.
Record clicked(const char* label = "Researching sources") {
  return Record{{"found", true},           {"candidates", 3},       {"clicked", true}, {"alreadyExpanded", false},
                {"label", label},          {"clickedTag", "BUTTON"}, {"scope", "host"}, {"anchor", "structural"},
                {"bbox", Record{{"x", 1}}}};
}
// One URL and no item list, so merging it replaces the leg's source count with 1.
Record panel_data() {
  return Record{{"steps", urls({"plan"})},
                {"sections", Record::array()},
                {"source_urls", urls({"https://p.test"})},
                {"source_items", Record::array()},
                {"searches", 4},
                {"partial_text_len", 0},
                {"progress", ""},
                {"panel_shape", "side"}};
}

TEST_F(RoundRobinPanels, ChatgptAlreadyOpenIsReadInTheSameLeg) {
  pages->activity = {side_open()};
  pages->panel = panel_data();
  // The page had counted 9 sources. The panel's list has one, and the merged count follows the
  // list down to 1.
  std::string out = chatgpt(Record{{"sources", 9}});
  EXPECT_THAT(pages->skip_args, IsEmpty());  // no click
  EXPECT_THAT(lines_with(out, "activity already open"),
              ElementsAre("[INFO] [ChatGPT] activity already open (shape=side) at elapsed=600s \u2014 no click needed"));
  EXPECT_THAT(lines_with(out, "panel tracking"),
              ElementsAre("[INFO] [ChatGPT] panel tracking (shape=side): 1 URLs, 1 steps, 0 sections, searches=4"));
  EXPECT_EQ(pages->panel_reads, 1u);
  EXPECT_EQ(p("ChatGPT").chatgpt_panel_dom_misses, 0);
  EXPECT_EQ(last.progress["sources"], 1);
  EXPECT_EQ(last.progress["panel_open"], true);
  EXPECT_TRUE(last.scrape_ok);
  EXPECT_DOUBLE_EQ(p("ChatGPT").last_chatgpt_panel_scrape, poll->now());

  // The view stays open: read again after 61 s, not after 60; an empty read still moves the time.
  pages->verify_answers = {true};
  // Verification now answers open, so the leg goes on to the time gate rather than to the opener.
  // At 60 s the read isn't due yet.
  advance(60);
  chatgpt();
  EXPECT_EQ(pages->panel_reads, 1u);
  advance(1);
  // The next read finds nothing. It still counts as a read and moves the stamp, so it isn't
  // repeated on the following leg.
  pages->panel = std::nullopt;
  out = chatgpt();
  EXPECT_EQ(pages->panel_reads, 2u);
  EXPECT_THAT(lines_with(out, "panel tracking"), IsEmpty());
  EXPECT_DOUBLE_EQ(p("ChatGPT").last_chatgpt_panel_scrape, poll->now());
}

TEST_F(RoundRobinPanels, ChatgptsUnverifiedClicks) {
  // The opener clicks each time and the verification, left unscripted, answers false each time, so
  // all seven legs end as misses.
  pages->openers = {clicked()};
  std::string out;
  for (int i = 0; i < 7; ++i) {
    out += chatgpt();
    // Checked inside the loop to show that the mission starts in the leg of the second miss and
    // not one leg later.
    if (i == 1) {
      // The second miss escalates in its own leg.
      ASSERT_EQ(pages->dispatched.size(), 1u);
    }
  }
  EXPECT_THAT(lines_with(out, "neither panel"),
              ElementsAre(HasSubstr("miss #1 (anchor=structural label=\"Researching sources\")"),
                          HasSubstr("miss #2 "), HasSubstr("miss #3 "), HasSubstr("miss #4 "), HasSubstr("miss #5 "),
                          HasSubstr("miss #6 "), HasSubstr("miss #7 ")));
  EXPECT_THAT(lines_with(out, "neither panel")[0],
              HasSubstr("[WARN] [ChatGPT] DOM clicked but neither panel nor inline drawer verified \u2014 miss #1"));
  // ChatGPT's snapshots come at misses 2 and 6, a wider gap than the 2 and 5 of Claude's.
  EXPECT_THAT(pages->snapshots, ElementsAre("p2-miss2", "p2-miss6"));
  // Each click is followed by one 2 s wait before the view is verified, so seven clicks make seven
  // waits, including those after the mission.
  EXPECT_EQ(clock.count(2s), 7u);  // the wait after each click
  ASSERT_EQ(pages->dispatched.size(), 1u);
  const browser::HotspotStep& step = pages->dispatched[0];
  EXPECT_EQ(step.hotspot_id, "7c");
  EXPECT_EQ(step.current_step, "open_activity_panel");
  EXPECT_EQ(step.expected_outcome, "side panel mounts OR inline thoughts drawer expands");
  EXPECT_EQ(step.context_hint, "DOM 2-miss at cycle=1");
  auto moves = testkit::recent_events_of("tier_transition");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0]["data"]["op"], "open_activity_panel");
  EXPECT_EQ(moves[0]["agent"], "chatgpt");
  // The mission's "panel: open" set the flag, so the third leg began with the collapse check.
  EXPECT_GE(pages->verifies, 1u);
  EXPECT_EQ(p("ChatGPT").chatgpt_panel_cua_attempts, 1);
}

TEST_F(RoundRobinPanels, ChatgptsOpenerCases) {
  // The misses column is what matters for later legs. A failed click and an absent opener count 1
  // each, while the chip and an expanded panel count 0. The chip's label is recognised despite its
  // capitals and the run of blanks. An expanded panel sets the open flag without a click and is
  // the one row that reports a success.
  struct Case {
    const char* name;
    Record result;
    std::string line;  // the step's own line
    long long misses;
    bool open, chip;
    size_t observed;
  } cases[] = {
      {"found, not clicked",
       Record{{"found", true}, {"clicked", false}, {"label", "Researching"}, {"error", "detached"}},
       "[WARN] [ChatGPT] panel found but click failed \u2014 label: \"Researching\" err=detached", 1, false, false,
       0},
      {"found, not clicked, no error", Record{{"found", true}, {"clicked", false}},
       "[WARN] [ChatGPT] panel found but click failed \u2014 label: \"\" err=?", 1, false, false, 0},
      {"the completed chip", Record{{"found", true}, {"clicked", true}, {"label", "Research   COMPLETE \u00b7 12 sources"}},
       "[INFO] [ChatGPT] activity anchor reads the COMPLETED chip (\"Research   COMPLETE \u00b7 12 sources\") \u2014 DR "
       "finished, researching panel is gone; halting panel re-open attempts",
       0, false, true, 0},
      {"already expanded", Record{{"found", true}, {"alreadyExpanded", true}, {"label", "Thinking"}},
       "[INFO] [ChatGPT] activity panel already expanded at elapsed=600s \u2014 label: \"Thinking\"", 0, true, false,
       1},
      {"not found", Record{{"found", false}, {"candidates", 0}, {"reason", "no_match"}},
       "[DEBUG] [ChatGPT] panel DOM miss #1 (cycle=1, walked_hits=0) \u2014 ", 1, false, false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    pages->openers = {c.result};
    std::string out = chatgpt();
    auto own = lines_with(out, "[ChatGPT]");
    ASSERT_FALSE(own.empty());
    // Compared as a part of the first line, because the miss line goes on with details the row
    // doesn't spell out.
    EXPECT_THAT(own[0], HasSubstr(c.line));
    EXPECT_EQ(p("ChatGPT").chatgpt_panel_dom_misses, c.misses);
    EXPECT_EQ(p("ChatGPT").chatgpt_activity_panel_open, c.open);
    EXPECT_EQ(p("ChatGPT").chatgpt_done_chip_anchor, c.chip);
    EXPECT_EQ(pages->observed.size(), c.observed);
    EXPECT_THAT(pages->snapshots, IsEmpty());
    // A second miss of a click that failed writes no snapshot either; the chip stops the attempts.
    chatgpt();
    // The chip flag on the record stops the step before it reaches the opener, so the number of
    // opener calls stays at 1.
    if (c.chip) {
      EXPECT_EQ(pages->skip_args.size(), 1u);
    }
    if (std::string(c.name) == "found, not clicked") {
      EXPECT_THAT(pages->snapshots, IsEmpty());
    }
  }
}

TEST_F(RoundRobinPanels, ChatgptWithoutAClientSkipsTheStructuralPass) {
  poll->cua_client = nullptr;
  pages->openers = {Record{{"found", false}}};
  // Misses 1 and 2 come from full attempts. From the third leg on, two misses are on the record
  // and the opener is told to skip the structural pass, with no mission having run.
  for (int i = 0; i < 4; ++i) chatgpt();
  EXPECT_THAT(pages->skip_args, ElementsAre(false, false, true, true));
  EXPECT_THAT(pages->dispatched, IsEmpty());
  EXPECT_EQ(p("ChatGPT").chatgpt_panel_cua_attempts, 0);
}

TEST_F(RoundRobinPanels, ChatgptSuccessThenCollapse) {
  pages->openers = {Record{{"found", false}}};
  pages->dispatch_answer = Record{{"text", "PANEL: OPEN"}};
  // The first leg brings the misses to 1. The second brings them to 2 and sends the mission, whose
  // answer in capitals still matches the marker.
  chatgpt();
  std::string out = chatgpt();
  EXPECT_THAT(lines_with(out, "via CUA"), ElementsAre("[INFO] [ChatGPT] activity panel opened via CUA tier-3"));
  EXPECT_TRUE(p("ChatGPT").chatgpt_activity_panel_open);
  EXPECT_EQ(p("ChatGPT").chatgpt_panel_dom_misses, 2);  // the success leaves the misses
  // It collapses: the attempts resume with the structural pass skipped, no second escalation.
  pages->verify_answers = {false};
  // The flag is up but the verification says closed. The step drops the flag and calls the opener
  // in the same leg, so a collapse doesn't cost an extra cycle.
  out = chatgpt();
  EXPECT_THAT(lines_with(out, "collapsed"),
              ElementsAre("[DEBUG] [ChatGPT] activity panel collapsed (cycle=1) \u2014 will re-open this cycle"));
  // The third call skips the structural pass because the mission left the misses at 2.
  EXPECT_THAT(pages->skip_args, ElementsAre(false, false, true));
  EXPECT_EQ(pages->dispatched.size(), 1u);
}

TEST_F(RoundRobinPanels, ChatgptsEscalationAnswers) {
  // The page plays no part in these rows: the reply's marker alone gives the success line. Text
  // without a marker is logged in lower case, and the time-out has its own line apart from other
  // errors.
  struct Case {
    Record answer;
    int throws;
    std::string line;
  } cases[] = {
      {Record{{"text", "Panel: Already_Open"}}, 0, "[INFO] [ChatGPT] activity panel opened via CUA tier-3"},
      {Record{{"text", "Nothing"}}, 0, "[WARN] [ChatGPT] CUA tier-3 didn't confirm panel open: nothing"},
      {Record::object(), 1, "[WARN] [ChatGPT] CUA tier-3 timed out after 120s"},
      {Record::object(), 2, "[WARN] [ChatGPT] CUA tier-3 failed: model unreachable"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    fresh();
    // Two misses are the threshold, set by hand because the escalation is called without the
    // opener before it.
    p("ChatGPT").chatgpt_panel_dom_misses = 2;
    pages->dispatch_answer = c.answer;
    pages->dispatch_throws = c.throws;
    last = leg_of("ChatGPT");
    std::string out = captured([&] { on_loop(poll->chatgpt_panel_escalation(last)); });
    EXPECT_THAT(lines_with(out, "CUA tier-3"), ElementsAre(HasSubstr("escalating"), c.line));
    EXPECT_EQ(p("ChatGPT").chatgpt_panel_cua_attempts, 1);
  }
}

// The switch is compared with "1" exactly. Words such as "true" and "yes" leave it off, and so
// does an unset variable.
TEST_F(RoundRobinPanels, TheFrameObserverOnlyForExactlyOne) {
  pages->activity = {side_open()};
  for (const char* value : {"true", "yes", "0"}) {
    testkit::ScopedEnv env("VX_CHATGPT_IFRAME_OBSERVER", value);
    chatgpt();
  }
  chatgpt();  // unset
  EXPECT_THAT(pages->injects, IsEmpty());
  testkit::ScopedEnv on("VX_CHATGPT_IFRAME_OBSERVER", "1");
  // The first leg's injection answers false and leaves the flag down, so the second leg tries
  // again. That one answers true, and the third leg has nothing to do: three legs, two injections.
  for (int i = 0; i < 3; ++i) chatgpt();
  // The first injection found no frame and was tried again; the second took.
  EXPECT_EQ(pages->injects.size(), 2u);
  EXPECT_TRUE(p("ChatGPT").iframe_observer_injected);
}

// --- panel narration -------------------------------------------------------------------------------

TEST_F(RoundRobinPanels, WhenANarrationIsAsked) {
  // A bare snapshot is due after 20 s and an open panel after 30 s, both strictly. The forced rows
  // fit whole cadences of 120 s with N at 2: 250 s makes 2 and 500 s makes 4, both multiples of 2,
  // while 130 s makes 1 and 370 s makes 3. With N at 1 the single cadence of 130 s is enough. N at
  // 0 turns off the forced readings and leaves the base rules.
  struct Case {
    const char* name;
    long long age;
    Record progress;
    std::optional<std::string> n;
    bool due;
  } cases[] = {
      {"20 s, nothing shown", 20, Record::object(), std::nullopt, false},
      {"21 s, nothing shown", 21, Record::object(), std::nullopt, true},
      {"25 s, one step", 25, Record{{"steps", urls({"s"})}}, std::nullopt, true},
      {"25 s, sources", 25, Record{{"sources", 3}}, std::nullopt, false},
      {"a panel at 30 s", 30, Record{{"sources", 3}, {"panel_open", true}}, std::nullopt, false},
      {"a panel at 31 s", 31, Record{{"sources", 3}, {"panel_open", true}}, std::nullopt, true},
      {"forced at 250 s", 250, Record{{"sources", 4}, {"steps", urls({"1", "2", "3", "4", "5"})}}, std::nullopt, true},
      {"forced at 500 s", 500, Record{{"sources", 4}, {"steps", urls({"1", "2"})}}, std::nullopt, true},
      {"not at 130 s", 130, Record{{"sources", 4}, {"steps", urls({"1", "2"})}}, std::nullopt, false},
      {"not at 370 s", 370, Record{{"sources", 4}, {"steps", urls({"1", "2"})}}, std::nullopt, false},
      {"N 0 is off", 250, Record{{"sources", 4}}, "0", false},
      {"N 0 keeps the base", 21, Record::object(), "0", true},
      {"N 1 from 120 s", 130, Record{{"sources", 4}}, "1", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional removes the variable for the row, which gives the default, so a value set
    // outside the test can't change the result.
    testkit::ScopedEnv env("GEMINI_NARRATE_FORCE_EVERY_N", c.n);
    EXPECT_EQ(_p2_narration_due(c.progress, c.age, 120), c.due);
  }
  // A value that is not a whole number counts as 2, with one WARN per distinct value.
  testkit::ScopedEnv bad("GEMINI_NARRATE_FORCE_EVERY_N", "2.5x");
  // Falling back to 2 is visible in the pair: 250 s is two cadences and due, 130 s is one and not
  // due. Both calls meet the same bad value, yet just one warning is written.
  std::string out = captured([] {
    EXPECT_TRUE(_p2_narration_due(Record{{"sources", 4}}, 250, 120));
    EXPECT_FALSE(_p2_narration_due(Record{{"sources", 4}}, 130, 120));
  });
  EXPECT_EQ(lines_with(out, "GEMINI_NARRATE_FORCE_EVERY_N=\"2.5x\" is not a whole number; using 2").size(), 1u);
  // The cadence's unit is at least one second.
  EXPECT_TRUE(_p2_narration_due(Record{{"sources", 4}}, 2, 0));
}

TEST_F(RoundRobinPanels, WhatAReadingDoes) {
  // Fourteen steps leave room for one more under the limit of 15, so three new ones force the
  // oldest out.
  std::vector<std::string> fourteen;
  for (int i = 0; i < 14; ++i) fourteen.push_back("page step " + std::to_string(i));
  Record page_steps = Record::array();
  for (const auto& s : fourteen) page_steps.push_back(s);
  // Exactly 80 characters, so the letter added to it in the table is the 81st and falls outside
  // the part that is compared.
  const std::string long_step = std::string(80, 's');
  const std::string sentence = "Claude is comparing the regional survey data against the national census tables now";
  // The filler is 200 less the sentence and one blank, so the text is exactly 200 characters and
  // longer than both the 140 of the event and the 80 of the log.
  const std::string long_narration = sentence + " " + std::string(200 - sentence.size() - 1, 'x');
  // The threshold is inclusive: 0.3 is used and 0.29 isn't. Of 14 and 3 steps the last 15 stay, so
  // two drop out and the list starts at "page step 2". A step equal in its first 80 characters
  // counts as known. A progress line is replaced just by a longer one: "Panel ln!" has the same 9
  // characters as "Page line" and loses. Observed sources get a field of their own and don't touch
  // the source count.
  struct Case {
    const char* name;
    Record progress, reading;
    bool used;
    std::function<void(const LegState&, const std::string& log)> check;
  } cases[] = {
      {"confidence 0.29 is dropped whole", Record::object(),
       Record{{"narration", sentence}, {"confidence", 0.29}, {"progress", "Reading"}}, false,
       [](const LegState& l, const std::string& log) {
         EXPECT_EQ(l.progress, Record::object());
         EXPECT_THAT(lines_with(log, "narrate"), IsEmpty());
       }},
      {"confidence 0.3 is used", Record::object(),
       Record{{"narration", sentence}, {"confidence", 0.3}, {"phase_signal", "researching"}, {"steps", urls({"a"})}},
       true,
       [&](const LegState& l, const std::string& log) {
         EXPECT_EQ(l._vision_phase_signal_p2, "researching");
         EXPECT_THAT(lines_with(log, "narrate hit"),
                     ElementsAre("[INFO] [Claude] narrate hit: phase_signal=researching conf=0.30 steps+=1 narration=\"" +
                                 core::cut_chars(sentence, 80) + "\""));
       }},
      {"14 steps and 3 new keep 15", Record{{"steps", page_steps}},
       Record{{"confidence", 0.9}, {"steps", urls({"n1", "n2", "n3"})}}, true,
       [](const LegState& l, const std::string&) {
         ASSERT_EQ(l.progress["steps"].size(), 15u);
         EXPECT_EQ(l.progress["steps"][0], "page step 2");
         EXPECT_EQ(l.progress["steps"][14], "n3");
       }},
      {"the same first 80 characters", Record{{"steps", Record::array({long_step + "a"})}},
       Record{{"confidence", 0.9}, {"steps", Record::array({long_step + "b"})}}, true,
       [&](const LegState& l, const std::string&) {
         EXPECT_EQ(l.progress["steps"], Record::array({long_step + "a"}));
       }},
      {"progress, sections, observed sources",
       Record{{"progress", "Short"}, {"sections", Record::array()}},
       Record{{"confidence", 0.5}, {"progress", "Much longer line"}, {"sections", urls({"Intro"})},
              {"sources_observed", 7}},
       true,
       [](const LegState& l, const std::string&) {
         EXPECT_EQ(l.progress["progress"], "Much longer line");
         EXPECT_EQ(l.progress["sections"], urls({"Intro"}));
         EXPECT_EQ(l.progress["observed_sources"], 7);
       }},
      {"a line no longer stays", Record{{"progress", "Page line"}},
       Record{{"confidence", 0.5}, {"progress", "Panel ln!"}}, true,
       [](const LegState& l, const std::string&) { EXPECT_EQ(l.progress["progress"], "Page line"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud::detail::clear_recent_events();
    // At 250 s two whole cadences have passed, so a reading is due even in rows whose snapshot
    // already shows many steps.
    age("Claude", 250);  // a forced reading, whatever the snapshot shows
    pages->reading = c.reading;
    std::string out = narration("Claude", c.progress);
    // The leg's text must be empty if the reading was dropped, and also if it was used but brought
    // no sentence.
    EXPECT_EQ(last._vision_narration_p2.empty(), !c.used || core::text_at(c.reading, "narration").empty());
    c.check(last, out);
  }

  // 200 characters: the event 140, the log 80, the leg the whole text.
  cloud::detail::clear_recent_events();
  pages->reading = Record{{"narration", long_narration}, {"confidence", 0.8}};
  std::string out = narration("Claude", Record::object());
  // The full text stays on the leg; the cuts to 140 and 80 apply to the copies for the event and
  // the log.
  EXPECT_EQ(last._vision_narration_p2, long_narration);
  EXPECT_THAT(out, HasSubstr("narration=\"" + core::cut_chars(long_narration, 80) + "\"\n"));
  auto events = testkit::recent_events_of("agent_narration");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["agent"], "claude");
  EXPECT_EQ(events[0]["phase"], 2);
  EXPECT_EQ(events[0]["data"]["text"], core::cut_chars(long_narration, 140));

  // A rejected sentence: no event, the merge and the leg's text stay.
  cloud::detail::clear_recent_events();
  pages->reading = Record{{"narration", "What is Claude reading right now?"}, {"confidence", 0.8}, {"steps", urls({"q"})}};
  // The sentence is a question and isn't published as an event. The refusal concerns the event
  // alone, so the step q is still merged and the hit is still logged.
  out = narration("Claude", Record::object());
  EXPECT_THAT(testkit::recent_events_of("agent_narration"), IsEmpty());
  EXPECT_EQ(last._vision_narration_p2, "What is Claude reading right now?");
  EXPECT_EQ(last.progress["steps"], urls({"q"}));
  EXPECT_THAT(lines_with(out, "narrate hit"), testing::SizeIs(1));

  // What the plug-in is asked.
  ASSERT_FALSE(pages->narrations.empty());
  const browser::NarrateArgs& a = pages->narrations.back();
  EXPECT_EQ(a.agent, "claude");
  EXPECT_EQ(a.workflow_name, "Claude");
  EXPECT_EQ(a.phase, 2);
}

TEST_F(RoundRobinPanels, NarrationWithoutThePlugIn) {
  pages->narrate_throws = true;
  // At 25 s with an empty snapshot the reading is due under the base rule, so the failing plug-in
  // really is called.
  age("Gemini", 25);
  std::string out;
  // The failure is logged on each leg and doesn't escape the step. Nothing is remembered either,
  // so the second leg asks again.
  for (int i = 0; i < 2; ++i) out += narration("Gemini", Record::object());
  EXPECT_EQ(lines_with(out, "[DEBUG] [Gemini] narrate failed: narrate plug-in not found").size(), 2u);
  EXPECT_TRUE(last._vision_narration_p2.empty());
  // A leg that asks for nothing loads nothing.
  age("Gemini", 5);
  out = narration("Gemini", Record::object());
  // At 5 s no reading is due, so the number of calls stays at the 2 of the loop.
  EXPECT_EQ(pages->narrations.size(), 2u);
  EXPECT_THAT(lines_with(out, "narrate"), IsEmpty());
  // The texts are empty again on every leg.
  last._vision_narration_p2 = "stale";
  // The leg is reused without being rebuilt, so the old text is still in it. The step must clear
  // it before deciding whether a reading is due, or a sentence from an earlier leg would pass for
  // a new one.
  on_loop(poll->panel_narration(last));
  EXPECT_TRUE(last._vision_narration_p2.empty());
}

// --- source URLs by vision ---------------------------------------------------------------------------

TEST_F(RoundRobinPanels, WhenTheVisionUrlsAreRead) {
  pages->vision = {"https://v.test/1"};
  // Here an unset switch means on, unlike the frame observer's, and a set one must be "1". Gemini
  // waits for more than 120 s. ChatGPT and Claude depend on their own open flag and not on age:
  // open at 30 s they are read, closed at 3000 s they aren't.
  struct Case {
    const char* name;
    std::optional<std::string> sw;
    std::string agent;
    double age;
    bool chatgpt_open, claude_open;
    bool called;
  } cases[] = {
      {"\"true\" is off", "true", "Gemini", 600, false, false, false},
      {"unset is on", std::nullopt, "Gemini", 600, false, false, true},
      {"Gemini at 120 s", "1", "Gemini", 120, false, false, false},
      {"Gemini at 121 s", "1", "Gemini", 121, false, false, true},
      {"ChatGPT's view never open", "1", "ChatGPT", 3000, false, false, false},
      {"ChatGPT's view open", "1", "ChatGPT", 30, true, false, true},
      {"Claude's panel closed", "1", "Claude", 3000, false, false, false},
      {"Claude's panel open", "1", "Claude", 30, false, true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Set after fresh(), which has just replaced the object that holds the answers.
    pages->vision = {"https://v.test/1"};
    testkit::ScopedEnv env("VX_VISION_URL_EXTRACT", c.sw);
    age(c.agent, c.age);
    p(c.agent).chatgpt_activity_panel_open = c.chatgpt_open;
    p(c.agent).artifact_panel_open = c.claude_open;
    vision(c.agent, Record{{"sources", 2}});
    EXPECT_EQ(pages->vision_counts.size(), c.called ? 1u : 0u);
    // The flag is set just when the call was made, so an agent that was too young or had its panel
    // closed can still get its one reading on a later leg.
    EXPECT_EQ(p(c.agent).vision_urls_done, c.called);
  }
}

TEST_F(RoundRobinPanels, WhatTheVisionUrlsDo) {
  age("Gemini", 600);
  // One call per agent.
  pages->vision = {"https://v.test/1", "https://v.test/2"};
  // One known URL and two new ones give the union of 3 that both the count and the log line show.
  // The call is told 1, the number before the merge.
  std::string out = vision("Gemini", Record{{"source_urls", urls({"https://d.test"})}, {"sources", 1}});
  EXPECT_EQ(last.progress["source_urls"], urls({"https://d.test", "https://v.test/1", "https://v.test/2"}));
  EXPECT_EQ(last.progress["sources"], 3);
  EXPECT_THAT(pages->vision_counts, ElementsAre(1));
  EXPECT_THAT(lines_with(out, "vision-urls"),
              ElementsAre("[INFO] [Gemini] vision-urls extracted 2 URLs (DOM had 1, union now 3)"));
  vision("Gemini");
  // The flag from the first leg blocks the second, so the number of calls stays at 1.
  EXPECT_EQ(pages->vision_counts.size(), 1u);

  // All known: unchanged and silent, the flag set.
  p("Gemini").vision_urls_done = false;
  pages->vision = {"https://d.test"};
  // The count of 8 doesn't fit the single URL on purpose: if a read without news recounted the
  // sources, the 8 would turn into 1 and the comparison would fail.
  const Record known{{"source_urls", urls({"https://d.test"})}, {"sources", 8}};
  out = vision("Gemini", known);
  EXPECT_EQ(last.progress, known);
  EXPECT_THAT(lines_with(out, "vision-urls"), IsEmpty());
  EXPECT_TRUE(p("Gemini").vision_urls_done);

  // A raise: one WARN, the record untouched, the flag set.
  p("Gemini").vision_urls_done = false;
  pages->vision_throws = true;
  out = vision("Gemini", known);
  EXPECT_THAT(lines_with(out, "vision-urls"), ElementsAre("[WARN] [Gemini] vision-urls failed: screenshot failed"));
  EXPECT_EQ(last.progress, known);
  // A failed call uses up the agent's one reading just as a good one does, so a broken screenshot
  // isn't tried again on each leg.
  EXPECT_TRUE(p("Gemini").vision_urls_done);
}

}  // namespace
}  // namespace zv::phases
