// The phase 2 poller's completion steps and hard retries on real tabs in a headless session,
// on the stepping clock: the done marker confirmed and handed to recording on the three sites'
// done pages (ChatGPT's completed chip, Gemini's report buttons, Claude's done line and its
// card-title form), the computer-use check through the Anthropic peer with its confirmation,
// Gemini's and Claude's vetoes read off the page and the artifact nudge reaching Claude's
// composer, the error verdict's one reload, and the hard restarts' tab handling. Report
// recording and the restart are scripted entries.
#include <gmock/gmock.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/browser/session_harness.hpp"
#include "tests/control/cards_fixture.hpp"
#include "cloud/events.hpp"
#include "cloud/terminal_status.hpp"
#include "control/controls.hpp"
#include "control/followup.hpp"
#include "control/runtime.hpp"
#include "core/naming.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "phases/poller/round_robin.hpp"
#include "testkit/records.hpp"
#include "testkit/step_clock.hpp"
#include "testkit/testkit.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testkit::FixtureServer;
namespace anthropic = peers::anthropic;

// Ties an agent's display name to the host and path its tab opens on and to the key under which
// the fixture server keeps its done page's state. The follow-up page has a separate state, kept
// under the host, which the error-verdict test uses.
struct Site {
  const char* name;
  const char* host;
  const char* path;
  const char* state;  // the done page's state key
};
// Names must match the agent names the poll uses exactly, since site_of compares them case by case
// and they also key the extract functions.
constexpr Site kSites[] = {{"ChatGPT", "chatgpt.com", "/c/6780aa01", "chatgpt-done"},
                           {"Gemini", "gemini.google.com", "/app/9f3e21c0", "gemini-done"},
                           {"Claude", "claude.ai", "/chat/4b1c-77de", "claude-done"}};
// The site's conversation paths: its done page, and below "<prefix>f-" its follow-up page.
std::string conversations(const Site& s) {
  // Cuts after the second slash; the search starts at index 1 to skip the leading one.
  // "/app/9f3e21c0" finds the slash at index 4 and gives "/app/", and "/c/6780aa01" gives "/c/".
  const std::string path = s.path;
  return path.substr(0, path.find('/', 1) + 1);
}
// The reference returned points into the constant table, so it stays valid after the call. An
// unknown name throws, so a mistyped agent in a case stops the test rather than polling some other
// site.
const Site& site_of(const std::string& name) {
  for (const Site& s : kSites)
    if (name == s.name) return s;
  throw std::out_of_range(name);
}

// What the scripted neighbours saw and answer.
struct Seen {
  // Names in call order. One Seen lasts for a whole test, so a loop over cases has to clear the
  // lists it checks before the next case.
  std::vector<std::string> recorded, extracted;  // names
  std::vector<long long> expected_lens;
  // A null entry is recorded too: it means the restart ran but was given no tab to reuse, which
  // differs from an empty list, where no restart ran.
  std::vector<cdp::PagePtr> reuse_offered;  // the restart's warm tab, one per call
  bool restart_in_fresh_tab = false;        // the restart opens a new tab even when offered one
};

// Parameters are taken by value because an asio awaitable does not start until it is awaited. By
// then the lambda that made the call has returned, and references to its arguments would dangle.
asio::awaitable<AgentResult> seen_record(std::shared_ptr<Seen> s, std::string name, cdp::PagePtr page,
                                         long long expected) {
  s->recorded.push_back(name);
  s->expected_lens.push_back(expected);
  // The record's own "page" stays null; the live tab travels beside it in the AgentResult. The
  // status "done" is what the tests later read back from the poll's results.
  Record r{{"status", "done"}, {"text", "the report"}, {"url", page->url()}, {"page", nullptr}};
  AgentResult out{std::move(r), page};
  co_return out;
}
asio::awaitable<std::string> seen_extract(std::shared_ptr<Seen> s, std::string label) {
  s->extracted.push_back(label);
  // The text depends on the agent, "Claude" giving "claude partial", so the error-verdict test can
  // tell that the salvaged text ended up in that agent's result.
  co_return core::to_lower_ascii(label) + " partial";
}
// The restart stood in for by loading a new conversation: in the warm tab when offered one
// (unless told otherwise), else in a fresh tab.
asio::awaitable<std::optional<RestartResult>> tab_restart(std::shared_ptr<Seen> s, std::string name,
                                                          browser::BrowserPtr b, cdp::PagePtr reuse) {
  // Noted before the tab is chosen, so a warm tab that was offered but not used still shows up in
  // the list.
  s->reuse_offered.push_back(reuse);
  const Site& site = site_of(name);
  // The suffix keeps the URL under the site's conversation prefix, so the done page is served for
  // it, while making it differ from the first one: "/chat/4b1c-77de-retry".
  const std::string url = FixtureServer::url(site.host, std::string(site.path) + "-retry");
  cdp::PagePtr page;
  if (reuse && !s->restart_in_fresh_tab) {
    co_await reuse->goto_(url, "load");
    page = reuse;
  } else {
    // An offered tab is left open here on purpose of the case: closing the warm tab that was not
    // reused is the poll's job, and the hard-retry test checks it.
    page = co_await b->new_tab(url);
  }
  RestartResult out{page, true};
  co_return out;
}

// Brief delivery's verified paste, stood in for by typing into the fixture's composer.
asio::awaitable<bool> composer_paste(cdp::PagePtr page, std::string text, std::string, std::string, int) {
  co_await page->bring_to_front();
  auto composer = co_await page->query_selector("#composer");
  // With no composer on the page nothing is typed and the paste reports failure.
  if (!composer) co_return false;
  // Inserted text goes to whichever element has the focus, so the composer must have it first.
  co_await composer->focus();
  co_await page->keyboard().insert_text(text);
  Record value = co_await composer->evaluate("(e) => e.value");
  // Reads the composer back instead of trusting the insert. Containing the text is enough, so
  // words already in the composer do not make the paste fail.
  co_return value.is_string() && value.get<std::string>().find(text) != std::string::npos;
}

// Builds the state a done page is drawn from. The extra fields are merged last, so they add keys
// or override the first four: done_state(3000, 12, 6, {"artifacts": 2}) is a done page with 3000
// characters, 12 sources, 6 steps and two artifact cards.
Record done_state(long long text, long long sources, long long steps, Record extra = Record::object()) {
  Record s{{"phase", "done"}, {"text", text}, {"sources", sources}, {"steps", steps}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

// Runs the poll's steps one at a time against real tabs. A test builds a poll with poll_on or
// poll_of, makes the leg state with leg_of where the step needs one, scripts the peer's reply if
// the model will be asked, runs the step, then checks the log lines, the events, what the
// neighbours saw, and the move from pending to results.
class RoundRobinCompletionOnTabs : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    outside::models::init_models();
    // A fatal failure inside prepare() would only return from prepare(); the macro makes it end
    // SetUp as well.
    ASSERT_NO_FATAL_FAILURE(prepare());
    for (const Site& s : kSites) {
      server.serve_prefix(s.host, conversations(s), "done.html");
      // The error-verdict test moves its tab to "f-1" under this prefix, because it needs a page
      // whose generation indicator can be set.
      server.serve_prefix(s.host, conversations(s) + "f-", "followup.html");
    }
    control::test::begin_offline_cards();
    // Controls, runtime, neighbours and the paste hook are process-wide. They are set up here and
    // put back in TearDown, so a retry request or a tab from one test does not reach the next.
    control::_controls.reset();
    control::_runtime.reset();
    cloud::detail::clear_status_memos();
    control::set_verified_paste_hook(&composer_paste);
    open_session(true, FixtureServer::url("chatgpt.com", "/generating.html"));
    // Kept apart from b->page, which moves as tabs are switched. Tests switch back to this tab
    // when the agent's tab must not be the current one.
    home = b->page;
    // Polls are given this client's address, so it has to stay in place as long as they do; as a
    // fixture member it outlives the polls that the test bodies hold.
    cua_client.emplace(client());
    seen = std::make_shared<Seen>();
    // A lambda cannot capture a member by copy. The local copy lets the scripted functions share
    // ownership of Seen without holding on to the fixture itself.
    auto s = seen;
    // Starts from the defaults, so whatever is not replaced below keeps its usual entry; the
    // Gemini veto test relies on the scraper being the real one.
    RoundRobinNeighbours t = default_round_robin_neighbours();
    for (const Site& site : kSites)
      t.extract_fns[site.name] = [s](cdp::PagePtr, browser::BrowserPtr, const core::llm::AnthropicClient*,
                                     std::string label, bool) { return seen_extract(s, std::move(label)); };
    // Forwards just the name, the page and the expected length. That length is the last argument
    // and comes from the leg, which the done-marker test checks.
    t.extract_and_record_agent = [s](std::string name, cdp::PagePtr page, browser::BrowserPtr,
                                     const core::llm::AnthropicClient*, std::filesystem::path, long long, bool,
                                     long long expected) {
      return seen_record(s, std::move(name), std::move(page), expected);
    };
    t.restart_phase2_agent = [s](std::string name, browser::BrowserPtr b, const core::llm::AnthropicClient*,
                                 std::string, std::optional<std::string>, bool, cdp::PagePtr reuse) {
      return tab_restart(s, std::move(name), std::move(b), std::move(reuse));
    };
    set_round_robin_neighbours(t);
  }
  // Puts the shared hooks and state back before the session closes. Without it the scripted
  // neighbours, and the Seen they hold, would remain installed for the next test.
  void TearDown() override {
    set_round_robin_neighbours(default_round_robin_neighbours());
    control::set_verified_paste_hook({});
    control::_controls.reset();
    control::_runtime.reset();
    control::test::end_cards();
    close_session();
  }

  // A poll of `name` alone on a tab of its done page drawn from `state`, `age` seconds old.
  std::unique_ptr<RoundRobinPoll> poll_on(const std::string& name, Record state, double age) {
    const Site& site = site_of(name);
    // Set before the tab opens, so the page loads with it. Later changes to a loaded page go
    // through window.show, and a change made on the server shows at the next load.
    server.set_state(site.state, std::move(state));
    P2Agent a;
    a.url = FixtureServer::url(site.host, site.path);
    a.page = run(b->new_tab(a.url));
    a.verified = true;
    NamedMap<P2Agent> agents;
    agents.set(name, a);
    // The 90 is the wait in minutes: tests that place a leg at a share of it multiply by 5400
    // seconds.
    auto poll = std::make_unique<RoundRobinPoll>(std::move(agents), b, &*cua_client, 90, 120, false);
    // setup() turns the agents into pending entries, so pending.at(name) works only after it.
    EXPECT_TRUE(poll->setup());
    PendingPtr p = poll->pending.at(name);
    // The agent is aged by moving its start back rather than by stepping the clock, so no sleep is
    // counted. With an age of 1200 the elapsed time reads 1200 seconds at once.
    p->start_time = poll->now() - age;
    // Moved back with the start, so the agent counts as not checked since it began.
    p->last_cua_check = p->start_time;
    return poll;
  }
  // A poll of `names` on tabs of their sites' pages, each still researching.
  std::unique_ptr<RoundRobinPoll> poll_of(const std::vector<std::string>& names) {
    // The agents enter the map in the order of the names. Unlike poll_on, this leaves their start
    // times as setup() made them.
    NamedMap<P2Agent> agents;
    for (const auto& name : names) {
      const Site& site = site_of(name);
      server.set_state(site.state, Record{{"phase", "running"}, {"text", 900}});
      P2Agent a;
      a.url = FixtureServer::url(site.host, site.path);
      a.page = run(b->new_tab(a.url));
      a.verified = true;
      agents.set(name, a);
    }
    auto poll = std::make_unique<RoundRobinPoll>(std::move(agents), b, &*cua_client, 90, 120, false);
    EXPECT_TRUE(poll->setup());
    return poll;
  }
  // The details of the one closed-tab card raised, checked whole; empty when there is none.
  std::string closed_tab_details() {
    std::vector<Record> shown;
    // Filtered by the alert's id, so other warnings raised along the way do not count against the
    // single card expected.
    for (const auto& e : testkit::recent_events_of("pipeline_warning"))
      if (core::text_at(e["data"], "alert_id") == "phase2_tab_closed_claude") shown.push_back(e);
    EXPECT_EQ(shown.size(), 1u);
    // The size check above does not stop the function, so this keeps shown[0] from being read out
    // of range. The empty string then fails the caller's comparison too.
    if (shown.size() != 1) return "";
    const std::string details = core::text_at(shown[0]["data"], "details");
    EXPECT_EQ(shown[0]["agent"], "claude");
    // The details are copied from the event into the expected value, so this compares every field
    // but that text, and also rejects extra fields. The caller compares the text. The empty
    // actions list is what shows that the card offers neither a Retry nor a Skip.
    EXPECT_EQ(shown[0]["data"], (Record{{"message", "Claude's tab closed \u2014 Claude recorded as failed"},
                                        {"details", details},
                                        {"actions", Record::array()},
                                        {"alertType", "warn"},
                                        {"dismissible", true},
                                        {"alert_id", "phase2_tab_closed_claude"}}));
    return details;
  }
  // Builds the state a leg would hold on reaching the step under test, with its scrape taken as
  // successful. The elapsed time is a snapshot: after the clock moves, a test must set it again
  // before running another step.
  LegState leg_of(RoundRobinPoll& poll, const std::string& name) {
    LegState l;
    l.name = name;
    l.key = core::normalize_agent_key(name);
    l.p = poll.pending.at(name);
    l.elapsed = poll.now() - l.p->start_time;
    l.scrape_ok = true;
    // Differs from the 3000 characters on the done pages, so the done-marker test can tell that
    // recording received the leg's own length and not a fresh reading of the page.
    l._partial_text_len = 4321;
    return l;
  }
  // The state is dumped as JSON, which reads as an object literal in the script:
  // window.show({"phase":"running","text":900}).
  static std::string show(const Record& state) { return "window.show(" + state.dump() + ")"; }
  // The computer-use check, and on "done" its confirmation, as a leg runs them.
  void check_and_confirm(RoundRobinPoll& poll, LegState& l) {
    // The confirmation runs only if the check returned go_on. With end_leg the check has already
    // settled the leg, as it does on an error verdict.
    if (run(poll.cua_completion_check(l)) == LegStep::go_on) run(poll.cua_done_confirmation(l));
  }
  std::vector<std::string> cards_raised() {
    std::vector<std::string> out;
    // Covers pipeline_error cards alone. The closed-tab card is a pipeline_warning and has its own
    // helper, so an empty list here does not rule that one out.
    for (const auto& e : testkit::recent_events_of("pipeline_error")) out.push_back(e["data"]["error"]);
    return out;
  }
  // A property on window lasts as long as the loaded document, so a reload or navigation wipes it.
  // That lets a test tell a reloaded tab from an untouched one even when both show the same page.
  void mark(const cdp::PagePtr& page) { run(page->evaluate("window.__mark = 1")); }
  bool marked(const cdp::PagePtr& page) { return run(page->evaluate("window.__mark === 1")) == Record(true); }

  std::optional<core::llm::AnthropicClient> cua_client;
  std::shared_ptr<Seen> seen;
  cdp::PagePtr home;
  // Built with the fixture, so it is in place before SetUp opens the session. Waits step it
  // forward instead of passing in real time, and it keeps the sleeps so tests can count them by
  // length.
  testkit::StepClock clock;
};

// --- the done marker -------------------------------------------------------------------------------

TEST_F(RoundRobinCompletionOnTabs, TheDoneMarkerOnEachSite) {
  // A null reason marks a page that must not be taken as done. Among these are a Claude page that
  // has its done line but is still running, and one that is finished with two artifacts but has
  // neither done form: the line alone and the artifacts alone are both not enough.
  struct Case {
    const char* name;
    const char* agent;
    Record state;
    const char* reason;  // the detector's; the marker's lines carry it
  } cases[] = {
      {"ChatGPT's completed chip", "ChatGPT", done_state(3000, 12, 6), "no_stop + done_marker=completed_chip"},
      {"Gemini's report buttons", "Gemini", done_state(3000, 12, 6),
       "no_stop + report_button_trio (Contents/Share & Export/Create)"},
      {"Claude's done line", "Claude", done_state(3000, 12, 6, Record{{"done", "anchored"}, {"artifacts", 2}}),
       "no_stop + research_complete_marker"},
      {"Claude's card-title form alone", "Claude", done_state(3000, 12, 6, Record{{"done", "card"}, {"artifacts", 1}}),
       "no_stop + research_complete_marker"},
      {"ChatGPT still running", "ChatGPT", Record{{"phase", "running"}, {"text", 900}}, nullptr},
      {"Gemini still running", "Gemini", Record{{"phase", "running"}, {"text", 900}}, nullptr},
      {"Claude still running", "Claude", Record{{"phase", "running"}, {"text", 900}, {"done", "anchored"}}, nullptr},
      {"Claude's report without a done form", "Claude", done_state(3000, 12, 6, Record{{"artifacts", 2}}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The neighbours' record and the clock are shared by the cases, while the poll and its tab are
    // new each time.
    seen->recorded.clear();
    clock.clear_sleeps();
    auto poll = poll_on(c.agent, c.state, 1200);
    LegState leg = leg_of(*poll, c.agent);
    // Held here because the agent leaves pending once it is recorded, and the URL check at the end
    // still needs the tab.
    const cdp::PagePtr page = leg.p->page;
    // The log grows over the whole test; remembering its length first limits the checks to what
    // this step wrote.
    const size_t from = lines().size();
    // One call covers the whole confirmation: the marker is seen, the step waits 30 seconds, takes
    // a second snapshot and, if the numbers are flat, hands the page to recording. Hence the three
    // log lines and the single 30 s sleep checked below.
    const LegStep step = run(poll->dom_completion(leg));
    auto l = lines_since(from);
    const std::string tag = std::string("[") + c.agent + "] ";
    if (!c.reason) {
      EXPECT_EQ(step, LegStep::go_on);
      EXPECT_THAT(l, Contains(HasSubstr("[INFO] " + tag + "DOM not-done: ")));
      EXPECT_THAT(seen->recorded, IsEmpty());
      // Zero means that no marker has been seen, so a later sighting would count as the first.
      EXPECT_EQ(leg.p->done_marker_first_at, 0.0);
      continue;
    }
    EXPECT_EQ(step, LegStep::end_leg);
    EXPECT_THAT(l, Contains(HasSubstr("[INFO] " + tag + "Done-marker confirmed #1 \u2014 " + c.reason)));
    EXPECT_THAT(l, Contains(HasSubstr("[INFO] " + tag + "Fast-confirm snapshot #2 captured \u2014 " + c.reason)));
    EXPECT_THAT(l, Contains(HasSubstr("[INFO] " + tag + "CONFIRMED DONE \u2014 done-marker + 2 cycles flat (text=")));
    EXPECT_EQ(clock.count(30s), 1u);
    EXPECT_EQ(seen->recorded, std::vector<std::string>{c.agent});
    EXPECT_EQ(seen->expected_lens, std::vector<long long>{4321});
    seen->expected_lens.clear();
    // A recorded agent moves from pending to results; staying in both would have it polled again
    // after its report was saved.
    EXPECT_FALSE(poll->pending.contains(c.agent));
    ASSERT_TRUE(poll->results.contains(c.agent));
    EXPECT_EQ(core::text_at(poll->results.at(c.agent).record, "status"), "done");
    // Runtime URLs are keyed by the normalized agent key, not by the display name.
    EXPECT_EQ(control::_runtime.agent_chat_urls[core::normalize_agent_key(c.agent)], page->url());
  }
}

TEST_F(RoundRobinCompletionOnTabs, TheMarkerAcrossTwoLegs) {
  // The cases part by what the second snapshot finds: moved numbers keep the marker and defer
  // recording to the next leg, while a lost marker starts the confirmation over. In the fourth
  // case nothing on the page changes; the shorter wait alone puts recording off.
  struct Case {
    const char* name;
    const char* fast_confirm_secs;  // VX_DONE_FAST_CONFIRM_SECS; null: unset (30)
    std::optional<Record> during_wait;  // the page's state from the fast-confirm wait on
    const char* first_leg_line;         // null: none checked
    bool second_leg_records;            // the next leg, 30 s later
  } cases[] = {
      {"the report grows during the wait", nullptr, done_state(3600, 12, 6),
       "[INFO] [ChatGPT] Done-marker present but signals still moving \u2014 text 3000\u21923600, sources 12\u219212, "
       "steps 6\u21926; keep polling",
       true},
      {"sources jump during the wait", nullptr, done_state(3000, 14, 6),
       "[INFO] [ChatGPT] Done-marker present but signals still moving \u2014 text 3000\u21923000, sources 12\u219214, "
       "steps 6\u21926; keep polling",
       true},
      {"the marker goes during the wait", nullptr, Record{{"phase", "running"}, {"text", 3000}},
       "[INFO] [ChatGPT] Fast-confirm: done-marker lost after 30s \u2014 back to streaming. Reason: stop_btn_present "
       "(text=3000, src=0, st=0)",
       false},
      {"a 5 s fast confirm", "5", std::nullopt, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the poll is built and put back at the end of the iteration, so the 5 in the last
    // case does not carry over. Without a value the variable is unset and the wait is 30 seconds.
    testkit::ScopedEnv secs("VX_DONE_FAST_CONFIRM_SECS",
                            c.fast_confirm_secs ? std::optional<std::string>(c.fast_confirm_secs) : std::nullopt);
    seen->recorded.clear();
    auto poll = poll_on("ChatGPT", done_state(3000, 12, 6), 1200);
    LegState leg = leg_of(*poll, "ChatGPT");
    // The script that on_sleep returns is run in this tab.
    clock.page = leg.p->page;
    const std::optional<Record> later = c.during_wait;
    // Changes the page while the step is waiting, between its two snapshots. Returning nothing
    // leaves the page as it was.
    clock.on_sleep = [later](auto, auto) -> std::optional<std::string> {
      if (!later) return std::nullopt;
      return show(*later);
    };
    const size_t from = lines().size();
    // The leg ends even though nothing is recorded: having waited once, the step leaves the next
    // comparison to the following leg.
    EXPECT_EQ(run(poll->dom_completion(leg)), LegStep::end_leg);
    // Removed before the next sleep, so the page holds still between the two legs.
    clock.on_sleep = nullptr;
    if (c.first_leg_line) {
      EXPECT_THAT(lines_since(from), Contains(c.first_leg_line));
    }
    EXPECT_THAT(seen->recorded, IsEmpty());
    if (c.during_wait && !c.second_leg_records) {
      // With the marker gone, the earlier snapshots say nothing about a finished report. Both the
      // history and the first sighting are dropped, so a returning marker has to be confirmed from
      // the beginning.
      EXPECT_EQ(leg.p->flat_history, Record::array());
      EXPECT_EQ(leg.p->done_marker_first_at, 0.0);
    } else if (c.during_wait) {
      // The newer snapshot is kept for the next comparison.
      EXPECT_EQ(leg.p->flat_history.size(), 1u);
    }

    // Brings the second leg to 30 seconds or more after the marker was first seen. With the 5 s
    // confirm, 5 + 25 makes 30; in the other cases the 30 s come on top of the wait already made.
    run(core::wait_clock().sleep(c.fast_confirm_secs ? 25s : 30s));
    leg.elapsed = poll->now() - leg.p->start_time;
    const LegStep second = run(poll->dom_completion(leg));
    // Where the marker held, the unchanged page now matches the kept snapshot and is recorded.
    // Where it was lost, the page is still running, so the agent stays pending and the leg goes
    // on.
    EXPECT_EQ(seen->recorded.size(), c.second_leg_records ? 1u : 0u);
    EXPECT_EQ(second, c.second_leg_records ? LegStep::end_leg : LegStep::go_on);
    EXPECT_EQ(poll->pending.contains("ChatGPT"), !c.second_leg_records);
  }
}

TEST_F(RoundRobinCompletionOnTabs, ALostMarkerIsLoggedOnTheNextLeg) {
  auto poll = poll_on("Gemini", done_state(3000, 12, 6), 1200);
  LegState leg = leg_of(*poll, "Gemini");
  clock.page = leg.p->page;
  // The report is still growing over the fast-confirm wait: one snapshot kept.
  clock.on_sleep = [](auto, auto) -> std::optional<std::string> { return show(done_state(3900, 12, 6)); };
  EXPECT_EQ(run(poll->dom_completion(leg)), LegStep::end_leg);
  clock.on_sleep = nullptr;
  // There must be a snapshot to clear; with an empty history the next leg could not show that a
  // lost marker drops it.
  ASSERT_EQ(leg.p->flat_history.size(), 1u);
  // The text stays at the 3900 of the kept snapshot, so it is the marker's disappearance, not a
  // change in length, that clears the history.
  run(leg.p->page->evaluate(show(Record{{"phase", "running"}, {"text", 3900}})));
  const size_t from = lines().size();
  // Without a marker the step has nothing to settle and lets the leg go on to its other checks.
  EXPECT_EQ(run(poll->dom_completion(leg)), LegStep::go_on);
  EXPECT_THAT(lines_since(from),
              Contains("[INFO] [Gemini] Done-marker lost \u2014 clearing flat_history (stop_btn_present (text=3900))"));
  EXPECT_EQ(leg.p->flat_history, Record::array());
  EXPECT_EQ(leg.p->done_marker_first_at, 0.0);
  EXPECT_THAT(seen->recorded, IsEmpty());
}

// --- the computer-use check and its confirmation ---------------------------------------------------

TEST_F(RoundRobinCompletionOnTabs, GeminisVetoReadsThePage) {
  // The veto needs three things together: fewer than 3 sources, fewer than 2000 characters, and
  // less than 70 % of the wait gone. The first case sits just inside all three limits, and each of
  // the others steps over exactly one, which is enough for the done verdict to stand.
  struct Case {
    const char* name;
    long long sources, text;
    double share;  // of the 90-minute wait
    bool reverts;
  } cases[] = {
      {"2 sources and 1,999 characters at 69 %", 2, 1999, 0.69, true},
      {"3 sources", 3, 1999, 0.69, false},
      {"2,000 characters", 2, 2000, 0.69, false},
      {"at 70 %", 2, 1999, 0.70, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen->recorded.clear();
    // The progress events are counted below, so those of the case before must be gone.
    cloud::detail::clear_recent_events();
    auto poll = poll_on("Gemini", done_state(c.text, c.sources, 4), c.share * 5400);
    LegState leg = leg_of(*poll, "Gemini");
    // Set outright, because taking the backdated start from the clock again could round to just
    // under 3780 seconds and turn the 70 % case into a revert.
    leg.elapsed = c.share * 5400;
    // What the veto reads: the scraper's own numbers on this page.
    Record snap = run(poll->fns.scrape_fns.at("Gemini")(leg.p->page));
    // If the scraper read other numbers than the case names, the case would no longer sit at the
    // limit it is meant to test.
    ASSERT_EQ(snap["sources"], c.sources);
    ASSERT_EQ(snap["partial_text_len"], c.text);
    // One done vote is already in, so the reply below brings the second of the two needed and the
    // confirmation goes on to the veto.
    leg.p->done_count = 1;
    peer.push(anthropic::text("The report panel shows Contents, Share & Export and Create.\nCONCLUSION: DONE"));
    const size_t from = lines().size();
    check_and_confirm(*poll, leg);
    auto l = lines_since(from);
    // The scripted reply was used up, so the verdict did come from asking the model.
    EXPECT_EQ(peer.pending(), 0u);
    EXPECT_THAT(l, Contains(HasSubstr("[INFO] [Gemini] CUA confirms complete \u2713 (")));
    if (c.reverts) {
      // The minutes are cut to whole ones: 0.69 of 5400 is 3726 seconds, or 62.1 minutes.
      EXPECT_THAT(l, Contains("[WARN] [Gemini] CUA says done but only 2 sources, 1999 chars, 4 steps at 62m \u2014 "
                              "likely still researching. Reverting."));
      // A revert also takes back the earlier vote, so one more done verdict will not be enough by
      // itself.
      EXPECT_EQ(leg.p->done_count, 0);
      EXPECT_THAT(seen->recorded, IsEmpty());
      auto progress = testkit::recent_events_of("agent_progress");
      ASSERT_EQ(progress.size(), 1u);
      EXPECT_EQ(progress[0]["data"]["progress"], "Still researching \u2014 2 sources so far");
    } else {
      EXPECT_EQ(seen->recorded, std::vector<std::string>{"Gemini"});
      EXPECT_FALSE(poll->pending.contains("Gemini"));
    }
  }
}

TEST_F(RoundRobinCompletionOnTabs, ClaudesArtifactsAndMarkersReadOffThePage) {
  // Two artifacts, or one of the done forms, let a second vote be recorded; a lone artifact below
  // 80 % of the wait is reverted. On the first vote the two forms differ: the done line is
  // accepted at once, while the card-title form still needs another vote.
  struct Case {
    const char* name;
    long long votes_before;
    Record extra;  // the page's done form and artifact cards
    double share;
    const char* outcome;  // "record", "revert" or "vote" (a first vote kept)
  } cases[] = {
      {"two artifacts", 1, Record{{"artifacts", 2}}, 0.5, "record"},
      {"one artifact at 79 %", 1, Record{{"artifacts", 1}}, 0.79, "revert"},
      {"no artifact beside the done line", 1, Record{{"artifacts", 0}, {"done", "anchored"}}, 0.5, "record"},
      {"one artifact with its card-title form", 1, Record{{"artifacts", 1}, {"done", "card"}}, 0.5, "record"},
      {"the done line on the first vote", 0, Record{{"artifacts", 2}, {"done", "anchored"}}, 0.5, "record"},
      {"the card-title form on the first vote", 0, Record{{"artifacts", 2}, {"done", "card"}}, 0.5, "vote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen->recorded.clear();
    cloud::detail::clear_recent_events();
    auto poll = poll_on("Claude", done_state(3000, 12, 6, c.extra), c.share * 5400);
    LegState leg = leg_of(*poll, "Claude");
    leg.elapsed = c.share * 5400;
    // Zero makes the peer's reply the first vote, and one makes it the second.
    leg.p->done_count = c.votes_before;
    peer.push(anthropic::text("No stop button in the composer; the report card is there.\nCONCLUSION: DONE"));
    const size_t from = lines().size();
    check_and_confirm(*poll, leg);
    auto l = lines_since(from);
    const std::string outcome = c.outcome;
    EXPECT_EQ(seen->recorded.size(), outcome == "record" ? 1u : 0u);
    if (outcome == "vote") {
      // A first vote without the done line is kept, not acted on: the count goes to 1 and the
      // agent stays in the rotation.
      EXPECT_THAT(l, Contains("[INFO] [Claude] CUA says done (1/2 confirmations)"));
      EXPECT_EQ(leg.p->done_count, 1);
    }
    if (outcome == "revert") {
      // 0.79 of 5400 is 4266 seconds, logged as 71 minutes. This is just under the 80 % at which
      // the next test gets a nudge instead of a revert.
      EXPECT_THAT(l, Contains(HasSubstr("[WARN] [Claude] CUA says done but only 1 artifact(s) at 71m")));
      EXPECT_EQ(leg.p->done_count, 0);
    }
    if (c.votes_before == 0 && outcome == "record") {
      EXPECT_THAT(l, Contains("[INFO] [Claude] CUA says done (1/2) + modern completion marker in DOM \u2014 accepting "
                              "without a second CUA pass"));
    }
    // The detection event belongs to a done form that led to recording. Two artifacts without a
    // form are recorded without it, and a form that earned just a vote does not raise it.
    const bool marker = c.extra.contains("done");
    auto detected = testkit::recent_events_of("agent_completion_detected");
    EXPECT_EQ(detected.size(), marker && outcome == "record" ? 1u : 0u);
    if (!detected.empty()) {
      // The layout label is the same for both forms and whatever the number of cards; art_count
      // carries the number on the page, such as 0 beside the done line.
      EXPECT_EQ(detected[0]["data"], (Record{{"layout", "1-artifact-modern"}, {"art_count", c.extra["artifacts"]}}));
    }
  }
}

TEST_F(RoundRobinCompletionOnTabs, ClaudeWithoutItsReportIsNudgedOnceThenCarded) {
  // At 0.8 of the wait, 4320 seconds, a lone artifact is no longer sent back to research, so the
  // step asks Claude for the report instead.
  auto poll = poll_on("Claude", done_state(3000, 12, 6, Record{{"artifacts", 1}}), 0.8 * 5400);
  LegState leg = leg_of(*poll, "Claude");
  leg.elapsed = 0.8 * 5400;
  const cdp::PagePtr page = leg.p->page;
  // Puts another tab in front, so the check on b->page further down shows that the nudge itself
  // switched to Claude's tab.
  run(b->switch_to_page(home));
  leg.p->done_count = 1;
  peer.push(anthropic::text("CONCLUSION: DONE"));
  const size_t from = lines().size();
  check_and_confirm(*poll, leg);
  EXPECT_THAT(lines_since(from), Contains("[INFO] [Claude] Sent artifact-2 nudge \u2014 waiting 90s"));
  // The fixture page lists the messages sent from its composer here, so this shows the nudge was
  // submitted and not merely typed.
  Record sent = run(page->evaluate("window.__sent"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].get<std::string>(), HasSubstr("the final comprehensive report artifact is missing"));
  EXPECT_EQ(b->page, page);
  EXPECT_EQ(clock.count(90s), 1u);
  EXPECT_TRUE(leg.p->nudged_artifact);
  // The vote came before the nudge, so it is dropped; Claude's answer has to be judged anew.
  EXPECT_EQ(leg.p->done_count, 0);
  // The start is moved so that 600 of the 5400 seconds are left. Elapsed time is then 4800, where
  // the clock alone would give about 4320 + 90 = 4410. The small tolerance allows for rounding in
  // doubles.
  EXPECT_NEAR(poll->now() - leg.p->start_time, 5400 - 600, 1e-3);
  EXPECT_THAT(seen->recorded, IsEmpty());

  // The next confirmed done still shows one artifact: the card and the park, no second nudge.
  run(core::wait_clock().sleep(300s));
  // The leg still holds the 4320 from before the nudge. After the sleep the true value is about
  // 4800 + 300 = 5100 seconds, still within the wait.
  leg.elapsed = poll->now() - leg.p->start_time;
  leg.p->done_count = 1;
  peer.push(anthropic::text("CONCLUSION: DONE"));
  check_and_confirm(*poll, leg);
  // nudged_artifact is set, so the composer gets no second message; the card takes its place.
  EXPECT_EQ(run(page->evaluate("window.__sent.length")), 1);
  auto cards = testkit::recent_events_of("agent_link_failed");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["data"]["alert_id"], "phase2_agent_link_claude");
  // The agent is parked and not recorded: it waits for a decision under this kind, with a timeout
  // of 300 seconds.
  EXPECT_EQ(leg.p->awaiting_decision["kind"], "claude_2artifact_hf");
  EXPECT_EQ(leg.p->awaiting_decision["timeout"], 300.0);
  EXPECT_THAT(seen->recorded, IsEmpty());
}

// --- the error verdict -----------------------------------------------------------------------------

TEST_F(RoundRobinCompletionOnTabs, TheErrorVerdictsReload) {
  // A reload is tried for Claude and ChatGPT if the arbiter has not already spent it, and it
  // counts as a recovery only when the page comes back generating. The Gemini and used-up cases
  // would also come back with an indicator, so their cards show that no reload was tried.
  struct Case {
    const char* name;
    const char* agent;
    const char* after_reload;  // the conversation's indicator when it comes back; "" none
    bool rescue_used;          // the stuck arbiter's reload already spent
    bool reloads, carded;
  } cases[] = {
      {"Claude comes back generating", "Claude", "stop-label", false, true, false},
      {"ChatGPT comes back generating", "ChatGPT", "stop-button", false, true, false},
      {"ChatGPT comes back idle", "ChatGPT", "", false, true, true},
      {"after the arbiter's reload", "Claude", "stop-label", true, false, true},
      {"Gemini is never reloaded", "Gemini", "stop-label", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cards, controls and extracted names pile up over a test; each case compares them whole, so
    // it has to start from none.
    control::_controls.reset();
    control::_runtime.reset();
    control::test::reset_cards();
    seen->extracted.clear();
    clock.clear_sleeps();
    const Site& site = site_of(c.agent);
    // The follow-up conversation page, whose generation indicator the generation check reads.
    server.set_state(site.host, Record::object());
    auto poll = poll_on(c.agent, Record::object(), 1200);
    LegState leg = leg_of(*poll, c.agent);
    const cdp::PagePtr page = leg.p->page;
    // Leaves the done page for the follow-up page, which draws its generation indicator from the
    // state kept under the host.
    run(page->goto_(FixtureServer::url(site.host, conversations(site) + "f-1"), "load"));
    // The pending entry still holds the done page's URL; this brings it in line with the
    // conversation now in the tab.
    leg.p->url = page->url();
    leg.p->_reload_rescue_used = c.rescue_used;
    // Must come after the navigation above, which would have wiped the mark.
    mark(page);
    // The open page was drawn without an indicator and does not change by this; the new state
    // shows only once the page is loaded again.
    server.set_state(site.host, *c.after_reload ? Record{{"indicator", c.after_reload}} : Record::object());
    peer.push(anthropic::text("The page shows 'Research failed'.\nCONCLUSION: error"));
    const size_t from = lines().size();
    // An error verdict ends the leg whether the agent recovers or is dropped, so the confirmation
    // step does not run after it.
    EXPECT_EQ(run(poll->cua_completion_check(leg)), LegStep::end_leg);
    auto l = lines_since(from);
    const std::string tag = std::string("[") + c.agent + "] ";
    EXPECT_EQ(seen->extracted, std::vector<std::string>{c.agent});  // salvaged first, either way
    EXPECT_EQ(marked(page), !c.reloads);
    // The 5 s pause belongs to the reload, so its count shows a second time whether one was made.
    EXPECT_EQ(clock.count(5s), c.reloads ? 1u : 0u);
    if (!c.carded) {
      EXPECT_THAT(l, Contains("[INFO] " + tag +
                              "recovered after reload \u2014 still generating, keeping it in rotation (no alert: "
                              "silent self-heal)"));
      EXPECT_TRUE(cards_raised().empty());
      EXPECT_FALSE(poll->results.contains(c.agent));
      // A recovered agent has neither a result nor a decision pending, so later ticks go on
      // polling it.
      EXPECT_FALSE(leg.p->parked());
      continue;
    }
    if (c.reloads) {
      EXPECT_THAT(l, Contains("[WARN] " + tag + "still not generating after the reload \u2014 dropping from rotation"));
    }
    EXPECT_EQ(cards_raised(), std::vector<std::string>{std::string(c.agent) + " reported an error"});
    ASSERT_TRUE(poll->results.contains(c.agent));
    EXPECT_EQ(poll->results.at(c.agent).record["status"], "agent_error");
    // The salvaged text is kept in the failed agent's result, so what it had written is not lost
    // with the error.
    EXPECT_EQ(poll->results.at(c.agent).record["text"], core::to_lower_ascii(c.agent) + " partial");
    EXPECT_EQ(leg.p->awaiting_decision["kind"], "agent_error");
  }
}

// --- hard retries ----------------------------------------------------------------------------------

TEST_F(RoundRobinCompletionOnTabs, HardRetriesAndTheirTabs) {
  // The first restart is offered the old tab; the second is not, and closes it unless it is the
  // browser's current page. An offered tab that the restart leaves aside is closed afterwards, so
  // that no abandoned tab stays open.
  struct Case {
    const char* name;
    long long retries_before;  // the record's hard_retry_count
    bool old_is_main;          // the old tab is the browser's current page
    bool fresh_tab;            // the restart opens a new tab even when offered the warm one
    bool pre_pending;          // the agent failed before the poll, its tab left open
    bool offered;              // the restart got the old tab to reuse
    bool old_open;             // the old tab is open afterwards
  } cases[] = {
      {"the first restart reuses the warm tab", 0, false, false, false, true, true},
      {"a fresh tab instead: the warm one is closed", 0, false, true, false, true, false},
      {"the second restart closes the old tab", 1, false, false, false, false, false},
      {"... and keeps the main tab", 1, true, false, false, false, true},
      {"a pre-pending failure's open tab is reused", 0, false, false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::_controls.reset();
    control::_runtime.reset();
    control::test::reset_cards();
    cloud::detail::clear_recent_events();
    seen->reuse_offered.clear();
    seen->restart_in_fresh_tab = c.fresh_tab;
    auto poll = poll_on("Claude", Record{{"phase", "running"}, {"text", 900}}, 900);
    // Held because the restart replaces the pending entry's page, and the checks need to know what
    // became of the first tab.
    const cdp::PagePtr old = poll->pending.at("Claude")->page;
    poll->pending.at("Claude")->hard_retry_count = c.retries_before;
    if (c.pre_pending) {
      poll->pending.erase("Claude");
      // Recreates an agent that failed in setup: no longer pending, with a failed result that
      // still carries its open tab. The retry has to find the tab there.
      poll->results.set("Claude", AgentResult{Record{{"status", "failed_setup"}, {"text", ""}}, old});
    }
    // Decides whether the old tab counts as the main one, which is what spares it in the fourth
    // case.
    run(b->switch_to_page(c.old_is_main ? old : home));
    // Only queues the request, under the normalized key; hard_retries() picks it up.
    control::_controls.request_retry_agent_hard("claude");
    const size_t from = lines().size();
    run(poll->hard_retries());
    auto l = lines_since(from);
    ASSERT_EQ(seen->reuse_offered.size(), 1u);
    // Compares tab identity, so a different tab on the same URL would not pass.
    EXPECT_EQ(seen->reuse_offered[0], c.offered ? old : nullptr);
    EXPECT_EQ(!old->is_closed(), c.old_open);
    const PendingAgent& p = *poll->pending.at("Claude");
    // Holds for the pre-pending case too: its entry is created again with a count of 0, and this
    // restart makes it 1.
    EXPECT_EQ(p.hard_retry_count, c.retries_before + 1);
    ASSERT_TRUE(p.page);
    EXPECT_FALSE(p.page->is_closed());
    EXPECT_EQ(p.page == old, c.offered && !c.fresh_tab);
    EXPECT_THAT(p.url, HasSubstr("/chat/4b1c-77de-retry"));
    // The runtime's record of active pages must follow the restart, or it would still point at the
    // old tab, which may be closed.
    EXPECT_EQ(control::_runtime.active_pages.get("claude"), p.page);
    EXPECT_THAT(l, Contains("[INFO] [Claude] Hard retry successful \u2713"));
    if (c.offered && c.fresh_tab && !c.old_open) {
      EXPECT_THAT(l, Contains("[INFO] [Claude] Hard retry: reuse fell back to a fresh tab \u2014 closing the orphaned "
                              "warm tab"));
    }
    if (!c.offered && c.old_open) {
      EXPECT_THAT(l, Contains("[INFO] [Claude] Hard retry: keeping the old tab open (main/last tab) \u2014 the "
                              "restart opens a fresh one"));
    }
    if (c.pre_pending) {
      EXPECT_THAT(l, Contains("[INFO] [Claude] Hard retry requested for agent that failed pre-pending \u2014 seeding "
                              "pending stub (recovered its still-open tab)"));
    }
    auto progress = testkit::recent_events_of("agent_progress");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0]["data"]["progress"],
              "Claude restarted (hard retry #" + std::to_string(c.retries_before + 1) + ") \u2014 running");
  }
}

TEST_F(RoundRobinCompletionOnTabs, TheSecondRestartKeepsTheLastTab) {
  auto poll = poll_on("Claude", Record{{"phase", "running"}, {"text", 900}}, 900);
  const cdp::PagePtr old = poll->pending.at("Claude")->page;
  // With one restart behind it, the agent's next one would normally close the old tab.
  poll->pending.at("Claude")->hard_retry_count = 1;
  // The agent's tab is the only one left, and not the browser's current page.
  run(b->switch_to_page(home));
  // The browser's current page at this point is home, so the agent's tab is spared for being the
  // last one open and not for being the main one.
  run(home->close());
  // Checks the setup: with another tab still open, closing the old one would be allowed and the
  // test would prove nothing.
  ASSERT_EQ(old->context()->pages().size(), 1u);
  control::_controls.request_retry_agent_hard("claude");
  const size_t from = lines().size();
  run(poll->hard_retries());
  EXPECT_THAT(lines_since(from), Contains("[INFO] [Claude] Hard retry: keeping the old tab open (main/last tab) "
                                          "\u2014 the restart opens a fresh one"));
  EXPECT_EQ(seen->reuse_offered, std::vector<cdp::PagePtr>{nullptr});
  EXPECT_FALSE(old->is_closed());
  EXPECT_NE(poll->pending.at("Claude")->page, old);
  EXPECT_EQ(poll->pending.at("Claude")->hard_retry_count, 2);
}

// After two restarts the cap is reached, and a third request no longer restarts. What happens
// instead depends on whether the tab is still open.
TEST_F(RoundRobinCompletionOnTabs, TheThirdRequestByTab) {
  struct Case {
    const char* name;
    bool tab_closed;
  } cases[] = {{"a live tab: a soft retry", false}, {"a dead tab: the agent fails", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::_controls.reset();
    control::_runtime.reset();
    control::test::reset_cards();
    seen->reuse_offered.clear();
    auto poll = poll_on("Claude", Record{{"phase", "running"}, {"text", 900}}, 900);
    const cdp::PagePtr tab = poll->pending.at("Claude")->page;
    poll->pending.at("Claude")->hard_retry_count = 2;
    run(b->switch_to_page(home));
    if (c.tab_closed) run(tab->close());
    control::_controls.request_retry_agent_hard("claude");
    const size_t from = lines().size();
    run(poll->hard_retries());
    auto l = lines_since(from);
    // Neither branch calls the restart, not even with a null tab.
    EXPECT_THAT(seen->reuse_offered, IsEmpty());
    if (!c.tab_closed) {
      EXPECT_THAT(l, Contains("[WARN] [Claude] Hard retry cap hit (tab still alive) \u2014 queuing soft retry"));
      // The request moves from the hard queue to the soft one, and the agent keeps its tab and its
      // place in pending.
      EXPECT_TRUE(control::_controls.retry_agents.count("claude"));
      EXPECT_FALSE(tab->is_closed());
      EXPECT_TRUE(poll->pending.contains("Claude"));
      EXPECT_TRUE(cards_raised().empty());
      continue;
    }
    EXPECT_THAT(l, Contains("[WARN] [Claude] Hard retry cap + dead tab \u2014 failing agent"));
    EXPECT_FALSE(control::_controls.retry_agents.count("claude"));
    EXPECT_FALSE(poll->pending.contains("Claude"));
    EXPECT_EQ(poll->results.at("Claude").record["status"], "hard_retry_exhausted_dead_tab");
    // Claude was polled alone: the poll ends, so no card offers a Retry or a Skip.
    EXPECT_TRUE(cards_raised().empty());
    EXPECT_EQ(closed_tab_details(), "It was the last agent still researching, so phase 2 ends here.");
  }
}

// The card of an agent whose tab closed says what the other agents do and what a Retry can do.
// A Retry starts the agent again while another agent still researches, past the hard-retry cap
// too (it begins again as an agent that failed before the poll, in a fresh tab). An agent whose
// report is done (its marker being confirmed, its report being saved) researches no more: with
// none researching the phase ends with their reports, and no card offers a Retry. The tab closes
// before the tick's crash check, or under its retry step (past the cap, the agent's own card).
TEST_F(RoundRobinCompletionOnTabs, TheClosedTabCardSaysWhatARetryCanDo) {
  const std::string goes_on = "The other agents go on; a Retry of Claude starts it again in a new tab.";
  const std::string ends_saved = "It was the last agent still researching, so phase 2 ends once the finished reports "
                                 "are saved.";
  const std::string ends_here = "It was the last agent still researching, so phase 2 ends here.";
  const std::string recover = "Claude kept failing and its browser tab closed. Retry to start it fresh, or Skip it "
                              "and keep the others.";
  // The cases vary who else is still researching, how many restarts Claude has had, and which step
  // finds the closed tab. Together these decide between the closed-tab card's three texts and the
  // agent's own card.
  struct Case {
    const char* name;
    std::vector<std::string> others;     // polled beside Claude
    std::vector<std::string> finishing;  // of them, those whose report is done
    long long hard_retries;              // Claude's restarts so far
    bool under_retry;                    // the tab closes after the crash check, before a Retry
    std::string details;                 // the closed-tab card's; empty: the agent's own card
  } cases[] = {
      {"another agent researches", {"ChatGPT"}, {}, 0, false, goes_on},
      {"past the cap, another agent researches", {"ChatGPT"}, {}, 2, false, goes_on},
      {"the other agent's report is done", {"ChatGPT"}, {"ChatGPT"}, 0, false, ends_saved},
      {"one report done, one agent researching", {"ChatGPT", "Gemini"}, {"ChatGPT"}, 0, false, goes_on},
      {"no other agent", {}, {}, 0, false, ends_here},
      {"past the cap under a Retry, another agent researches", {"ChatGPT"}, {}, 2, true, ""},
      {"past the cap under a Retry, the other agent's report is done", {"ChatGPT"}, {"ChatGPT"}, 2, true,
       ends_saved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::_controls.reset();
    control::_runtime.reset();
    control::test::reset_cards();
    cloud::detail::clear_recent_events();
    seen->reuse_offered.clear();
    std::vector<std::string> names = c.others;
    names.push_back("Claude");
    auto poll = poll_of(names);
    // One done vote is how an agent counts as finishing: it is still pending but no longer
    // researching, so it does not keep the phase going.
    for (const auto& name : c.finishing) poll->pending.at(name)->done_count = 1;
    poll->pending.at("Claude")->hard_retry_count = c.hard_retries;
    // Makes home the current page first, so the tab closed next is not the one the browser is on.
    run(b->switch_to_page(home));
    run(poll->pending.at("Claude")->page->close());
    const size_t from = lines().size();
    // The same dead tab takes two routes: the retry step fails the agent over the cap, the tab
    // check fails it as crashed. The status tells them apart.
    if (c.under_retry) {
      control::_controls.request_retry_agent_hard("claude");
      run(poll->hard_retries());
      EXPECT_THAT(lines_since(from), Contains("[WARN] [Claude] Hard retry cap + dead tab \u2014 failing agent"));
      EXPECT_EQ(poll->results.at("Claude").record["status"], "hard_retry_exhausted_dead_tab");
    } else {
      poll->check_tabs();
      EXPECT_THAT(lines_since(from), Contains("[WARN] [Claude] Browser tab crashed \u2014 failing agent"));
      EXPECT_EQ(poll->results.at("Claude").record["status"], "browser_crashed");
    }
    EXPECT_FALSE(poll->pending.contains("Claude"));
    // The agent's own card is a pipeline_error, and the closed-tab card a pipeline_warning. Where
    // the second is expected, the first must not be raised as well.
    if (c.details.empty()) {
      EXPECT_EQ(cards_raised(), std::vector<std::string>{"Claude couldn't recover"});
      auto raised = testkit::recent_events_of("pipeline_error");
      ASSERT_EQ(raised.size(), 1u);
      EXPECT_EQ(raised[0]["data"]["details"], recover);
    } else {
      EXPECT_TRUE(cards_raised().empty());
      EXPECT_EQ(closed_tab_details(), c.details);
    }
    // What the card says a Retry does, it does: the agent starts again in a fresh tab.
    if (c.details != goes_on && !c.details.empty()) continue;
    control::_controls.request_retry_agent_hard("claude");
    const size_t retried = lines().size();
    run(poll->hard_retries());
    auto l = lines_since(retried);
    EXPECT_THAT(l, Contains("[INFO] [Claude] Hard retry requested for agent that failed pre-pending \u2014 seeding "
                            "pending stub"));
    // The failed agent is seeded again as a new pending entry, so its count starts over. This
    // restart is number 1 even for an agent that had used up its two.
    EXPECT_THAT(l, Contains("[WARN] [Claude] Hard retry #1 \u2014 closing tab, re-running setup"));
    ASSERT_TRUE(poll->pending.contains("Claude"));
    EXPECT_EQ(poll->pending.at("Claude")->hard_retry_count, 1);
    // The old tab is closed, so there is nothing to reuse: the restart runs once, gets a null tab
    // and opens a new one.
    EXPECT_EQ(seen->reuse_offered, std::vector<cdp::PagePtr>{nullptr});
    EXPECT_FALSE(poll->pending.at("Claude")->page->is_closed());
  }
}

}  // namespace
}  // namespace zv::phases
