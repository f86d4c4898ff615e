// The parked decisions of Phase 2 agents on the three sites' follow-up pages in the worker's
// own headless browser: every kind with its actions, the walled agent left alone, the reloads
// and follow-ups, the clocks rebased and the agents given up. Time runs at a hundredth.
#include <gmock/gmock.h>

#include "browser/hooks.hpp"
#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/followup.hpp"
#include "control/runtime.hpp"
#include "core/epoch_clock.hpp"
#include "core/naming.hpp"
#include "core/text.hpp"
#include "phases/brief/artifact.hpp"
#include "phases/brief/paste.hpp"
#include "phases/recording/parked_decisions.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/records.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using testkit::FixtureServer;

// Runs _resolve_parked_agent_decision over a table of rows, one parked decision per row, and
// checks what the call leaves behind. A row opens its own tab, builds a PendingAgent whose
// start_time is 1000, lets an optional setup change it, makes the call and hands the outcome to
// check. The return value is "continue" in every row, so the differences show only in the agent,
// the two maps, the log lines, the events and the page. The rows share _controls and _runtime
// within a single test, and TearDown runs only after the last row, so a check whose leftovers
// would steer later rows restores them itself.
double now_s() { return static_cast<double>(core::epoch_now_ms()) / 1000.0; }

const char* host_of(const std::string& name) {
  return name == "ChatGPT" ? "chatgpt.com" : name == "Gemini" ? "gemini.google.com" : "claude.ai";
}
const char* path_of(const std::string& name) {
  return name == "ChatGPT" ? "/c/c1" : name == "Gemini" ? "/app/g1" : "/chat/k1";
}

class Parks : public testkit::BrowserSessionTest {
 protected:
  // The scaled clock is built last, so the browser session is opened before waits are shortened.
  // The hooks are in place before the session opens, and prepare() comes first because a fatal
  // failure there ends SetUp at once.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare());
    server.serve_prefix("chatgpt.com", "/c/", "followup.html");
    server.serve_prefix("gemini.google.com", "/app/", "followup.html");
    server.serve_prefix("claude.ai", "/chat/", "followup.html");
    browser::set_browser_hooks({.grant_clipboard_permission = &_grant_clipboard_permission});
    control::set_verified_paste_hook(&verified_paste_brief);
    core::init_tracks("run_20260101_120000");
    open_session(true);
    clock.emplace(100);
  }
  // Undoes SetUp in roughly the opposite order: the scaled clock goes first, so the session closes
  // on normal time. The hooks, _controls and _runtime are globals that would otherwise carry over
  // into the next test of the process.
  void TearDown() override {
    clock.reset();
    close_session();
    control::set_verified_paste_hook({});
    browser::set_browser_hooks({});
    control::_controls.reset();
    control::_runtime.auto_skip_stuck = true;
    control::_runtime.agent_modes = Record::object();
    core::clear_tracks();
  }
  // Empties the fixture state for the host, opens the tab and polls until the composer element
  // exists. An evaluate that throws counts as "not there yet", so the poll goes on instead of
  // ending the test.
  cdp::PagePtr open(const std::string& name) {
    server.set_state(host_of(name), Record::object());
    auto page = run(b->new_tab(FixtureServer::url(host_of(name), path_of(name))));
    EXPECT_TRUE(testkit::pump_until([&] {
      try {
        return run(page->evaluate("() => !!document.getElementById('composer')")) == true;
      } catch (const std::exception&) {
        return false;
      }
    }));
    // The mark lives on the window of this document only. A reload brings a new window without it,
    // which is how the reloaded helper tells a reloaded page from one left alone. It must be set
    // after the composer is up, or the first load itself could wipe it.
    run(page->evaluate("() => { window.__mark = 1; }"));
    return page;
  }
  std::optional<testkit::ScaledClock> clock;
};

// rfind with position 0 can match only at the start, so this is a prefix test. It suits log lines
// that end in an error text which varies.
bool has(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](auto& s) { return s.rfind(prefix, 0) == 0; });
}

// Compared as a whole with what the page received, so a change in the wording, dashes included,
// must be made here too.
const std::string kEmptyFollowUp =
    "It looks like your final response didn't come through. Please output the complete research report now — "
    "include all sources, sections, and findings. No preamble or post-amble.";
const std::string kArtifactFollowUp =
    "Your research is incomplete — the final comprehensive report artifact is missing. Please produce the complete "
    "research document artifact now — include every section, finding, and source. This is the deliverable "
    "document, not the references list.";

TEST_F(Parks, EveryKindAndAction) {
  // What one row leaves behind, read after the call.
  struct After {
    // p and results refer to locals of the loop body, so an After is valid only within its row.
    // pending is a plain bool taken after the call: whether the agent is still in the pending map.
    const PendingAgent& p;
    NamedMap<AgentResult>& results;
    bool pending;
    cdp::PagePtr page;
    std::vector<std::string> lines;
    std::vector<Record> events;
    double t0;  // now, just before the call
  };
  struct Row {
    const char* what;
    std::string name, kind, action;
    // May be left empty as {}; the loop tests it before calling. It gets the page by reference and
    // runs before the events are cleared and t0 is read.
    std::function<void(PendingAgent&, NamedMap<AgentResult>&, cdp::PagePtr&)> setup;
    std::function<void(After&)> check;
  };
  // Builds a check for an agent given up: out of the pending map, then exactly two events, the
  // skip before the warning. The ASSERTs leave only the inner lambda, so expectations that a row
  // adds after calling it still run.
  const auto skipped_with = [](const char* reason) {
    return [reason](After& a) {
      EXPECT_FALSE(a.pending);
      ASSERT_EQ(a.events.size(), 2u);
      EXPECT_EQ(a.events[0]["type"], "agent_skipped");
      EXPECT_EQ(a.events[0]["data"]["reason"], reason);
      EXPECT_EQ(a.events[1]["type"], "pipeline_warning");
      // The check isn't told the row's name, so it tries both agents that are skipped in this
      // table. Only one of them can have a result, as results is new for each row.
      const AgentResult* r = a.results.find("Gemini") ? a.results.find("Gemini") : a.results.find("Claude");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->record["status"], "auto_skipped");
    };
  };
  // Compares with the loop's starting values, start_time 1000 and hf_timeouts 0. A row whose setup
  // changes either one can't use it and spells out its expectations, as the wait_longer row for
  // Claude does.
  const auto untouched = [](After& a) {
    EXPECT_TRUE(a.pending);
    EXPECT_TRUE(a.events.empty());
    EXPECT_EQ(a.p.start_time, 1000.0);
    EXPECT_EQ(a.p.hf_timeouts, 0);
  };
  const auto reloaded = [this](const cdp::PagePtr& page) {
    return run(page->evaluate("() => window.__mark === undefined")) == true;
  };
  // Gives the text of the first message sent, or an empty string if there is none, so an unsent
  // follow-up shows as a plain mismatch rather than an exception.
  const auto sent = [this](const cdp::PagePtr& page) {
    const Record s = run(page->evaluate("window.__sent"));
    return s.is_array() && !s.empty() ? s[0]["text"].get<std::string>() : std::string();
  };
  const std::vector<Row> rows = {
      {"walled: one WARN, nothing touched", "Gemini", "agent_error", "timeout",
       [](PendingAgent&, NamedMap<AgentResult>&, cdp::PagePtr&) { control::_controls.hv_blocked["gemini"] = "wall"; },
       [&](After& a) {
         untouched(a);
         EXPECT_EQ(a.lines, (std::vector<std::string>{
                                "[WARN] [Gemini] parked-decision resolver: gemini is verification-walled (hv_blocked) "
                                "— hands-off no-op, never touching the wall"}));
         EXPECT_FALSE(reloaded(a.page));
         // Without this the later Gemini rows would still find the agent walled and see a no-op.
         control::_controls.hv_blocked.clear();
       }},
      {"signed out, retry on ChatGPT: reloaded, stamped", "ChatGPT", "session_expiry", "retry", {},
       [&](After& a) {
         EXPECT_TRUE(reloaded(a.page));
         EXPECT_NEAR(a.p.last_auth_check, a.t0, 5);
         // A lower bound, because the clock belongs to the fixture and not to the row.
         EXPECT_GE(clock->count(3s), 1u);
       }},
      {"signed out, retry on a mounted Gemini: no reload, stamped", "Gemini", "session_expiry", "retry", {},
       [&](After& a) {
         // open() has already waited for the composer, so the page counts as mounted; the
         // surviving mark shows that the retry left it in place while the stamp was still set.
         EXPECT_FALSE(reloaded(a.page));
         EXPECT_NEAR(a.p.last_auth_check, a.t0, 5);
       }},
      {"signed out, retry, the reload fails: WARN, stamped", "Claude", "session_expiry", "retry",
       [this](PendingAgent&, NamedMap<AgentResult>&, cdp::PagePtr& page) { run(page->close()); },
       [&](After& a) {
         // The setup closed the page, so the reload has nothing to act on. The failure is only
         // logged, and last_auth_check is stamped as after a good reload.
         EXPECT_TRUE(has(a.lines, "[WARN] [Claude] Reload after re-auth failed: "));
         EXPECT_NEAR(a.p.last_auth_check, a.t0, 5);
       }},
      {"signed out, timeout: nothing", "ChatGPT", "session_expiry", "timeout", {},
       [&](After& a) {
         untouched(a);
         EXPECT_EQ(a.p.last_auth_check, 0.0);
       }},
      {"error, retry: a hard retry armed", "Gemini", "agent_error", "retry", {},
       [&](After& a) {
         untouched(a);
         EXPECT_TRUE(control::_controls.consume_retry_agent_hard("gemini"));
       }},
      {"error, timeout after a failed hard retry", "Gemini", "agent_error", "timeout",
       [](PendingAgent&, NamedMap<AgentResult>& r, cdp::PagePtr&) {
         r.set("Gemini", AgentResult{Record{{"status", "hard_retry_failed"}, {"text", "partial"}}, nullptr});
       },
       [&](After& a) {
         skipped_with("auto_skip_hard_retry_exhausted")(a);
         // The skip replaces the status hard_retry_failed but keeps the text already gathered. The
         // chat mode timeout below does the opposite and empties it.
         EXPECT_EQ(a.results.at("Gemini").record["text"], "partial");
       }},
      {"error, continue_partial without a result: as a timeout", "Gemini", "agent_error", "continue_partial", {},
       skipped_with("auto_skip_agent_error")},
      {"error, wait_longer: nothing (the poller parks it again)", "Gemini", "agent_error", "wait_longer", {},
       untouched},
      {"empty page extraction, retry: counters reset", "Gemini", "extract_empty_pw", "retry",
       [](PendingAgent& p, NamedMap<AgentResult>&, cdp::PagePtr&) {
         // Values other than the defaults, so that the reset is visible.
         p.extraction_attempts = 3;
         p.flat_history = Record::array({Record::object()});
       },
       [&](After& a) {
         EXPECT_EQ(a.p.extraction_attempts, 0);
         EXPECT_TRUE(a.p.flat_history.empty());
       }},
      {"empty page extraction, timeout: nothing", "Gemini", "extract_empty_pw", "timeout", {}, untouched},
      {"empty after computer use, retry, parked at 2000 s", "Gemini", "extract_empty_cua", "retry",
       [](PendingAgent& p, NamedMap<AgentResult>&, cdp::PagePtr&) {
         // The clock is moved, not just restarted: 2000 s at parking become 1100 s, which is 900 s
         // less. In the next row 600 s less 900 s would be negative, and the expected elapsed time
         // is zero, with start_time at now.
         p._empty_elapsed_at_park = 2000;
         p.done_count = 2;
         p.empty_retries = 1;
       },
       [&](After& a) {
         EXPECT_NEAR(a.p.start_time, a.t0 - 1100, 5);
         EXPECT_EQ(a.p.done_count, 0);
         EXPECT_EQ(a.p.empty_retries, 0);
         EXPECT_NEAR(a.p.last_cua_check, a.t0, 5);
         EXPECT_EQ(sent(a.page), kEmptyFollowUp);
       }},
      {"empty after computer use, retry, parked at 600 s: the clock restarts", "Gemini", "extract_empty_cua", "retry",
       [](PendingAgent& p, NamedMap<AgentResult>&, cdp::PagePtr&) { p._empty_elapsed_at_park = 600; },
       [&](After& a) { EXPECT_NEAR(a.p.start_time, a.t0, 5); }},
      {"empty after computer use, timeout: the empty result accepted", "Gemini", "extract_empty_cua", "timeout", {},
       [&](After& a) {
         EXPECT_FALSE(a.pending);
         // The call is given 1234.9 elapsed seconds and the record holds 1234: the fraction is cut
         // off, not rounded.
         EXPECT_EQ(a.results.at("Gemini").record,
                   (Record{{"status", "empty"}, {"text", ""}, {"url", a.page->url()}, {"page", nullptr},
                           {"elapsed_sec", 1234}}));
         ASSERT_EQ(a.events.size(), 2u);
         EXPECT_EQ(a.events[0]["data"], (Record{{"reason", "accept_empty_unanswered_timeout"}, {"partial_chars", 0}}));
         EXPECT_EQ(a.events[1]["data"]["alert_id"], "agent_gemini_autoskip");
       }},
      {"empty after computer use, wait_longer: nothing", "Gemini", "extract_empty_cua", "wait_longer", {}, untouched},
      {"Claude's missing report, the first timeout: re-windowed to 6300 s", "Claude", "claude_2artifact_hf", "timeout",
       [](PendingAgent& p, NamedMap<AgentResult>&, cdp::PagePtr&) { p.done_count = 2; },
       [&](After& a) {
         EXPECT_EQ(a.p.hf_timeouts, 1);
         // The old start_time of 1000 plays no part: the agent counts as having run 6300 s at the
         // moment of the call. done_count returns to zero, and the agent stays pending for one
         // more window.
         EXPECT_NEAR(a.t0 - a.p.start_time, 6300, 5);
         EXPECT_EQ(a.p.done_count, 0);
         EXPECT_TRUE(a.pending);
       }},
      {"Claude's missing report, the second timeout: salvaged and skipped", "Claude", "claude_2artifact_hf", "timeout",
       [](PendingAgent& p, NamedMap<AgentResult>&, cdp::PagePtr&) { p.hf_timeouts = 1; },
       [&](After& a) {
         skipped_with("auto_skip_unanswered_timeout")(a);
         // The text comes from the scripted extractor in extract_fns, as the row starts with no
         // result for Claude.
         EXPECT_EQ(a.results.at("Claude").record["text"], "salvaged sources");
         EXPECT_TRUE(has(a.lines, "[WARN] [Claude] 2-artifact hard-fail timed out 2× without a user decision"));
       }},
      {"Claude's missing report, the second timeout with auto-skip off: counters only", "Claude",
       "claude_2artifact_hf", "timeout",
       [](PendingAgent& p, NamedMap<AgentResult>&, cdp::PagePtr&) {
         p.hf_timeouts = 1;
         p.done_count = 2;
         control::_runtime.auto_skip_stuck = false;
       },
       [&](After& a) {
         EXPECT_EQ(a.p.hf_timeouts, 2);
         // With auto-skip off the second timeout is counted, 1 to 2, and done_count is cleared,
         // but the clock isn't rebased and the agent isn't given up.
         EXPECT_EQ(a.p.start_time, 1000.0);
         EXPECT_EQ(a.p.done_count, 0);
         EXPECT_TRUE(a.pending);
         // Restored here because the chat mode timeout further down expects a skip.
         control::_runtime.auto_skip_stuck = true;
       }},
      {"Claude's missing report, wait_longer: not counted", "Claude", "claude_2artifact_hf", "wait_longer",
       [](PendingAgent& p, NamedMap<AgentResult>&, cdp::PagePtr&) { p.hf_timeouts = 1; },
       [&](After& a) {
         EXPECT_EQ(a.p.hf_timeouts, 1);
         EXPECT_TRUE(a.pending);
         EXPECT_EQ(a.p.start_time, 1000.0);
       }},
      {"Claude's missing report, retry: the follow-up, the count reset", "Claude", "claude_2artifact_hf", "retry",
       [](PendingAgent& p, NamedMap<AgentResult>&, cdp::PagePtr&) { p.hf_timeouts = 1; },
       [&](After& a) {
         EXPECT_EQ(a.p.hf_timeouts, 0);
         // The same 6300 s as after a first timeout, but the count goes back to zero, so the next
         // unanswered timeout is again a first one.
         EXPECT_NEAR(a.t0 - a.p.start_time, 6300, 5);
         EXPECT_EQ(sent(a.page), kArtifactFollowUp);
       }},
      {"chat mode kept", "Gemini", "chat_mode", "continue_anyway", {},
       [&](After& a) {
         EXPECT_TRUE(a.pending);
         EXPECT_EQ(control::_runtime.agent_modes["gemini"],
                   (Record{{"requested", "research"}, {"actual", "chat"}, {"user_acknowledged_chat", true}}));
       }},
      {"chat mode timed out", "Gemini", "chat_mode", "timeout",
       [](PendingAgent&, NamedMap<AgentResult>& r, cdp::PagePtr&) {
         r.set("Gemini", AgentResult{Record{{"status", "running"}, {"text", "a chat answer"}}, nullptr});
       },
       [&](After& a) {
         skipped_with("research_unavailable_timeout_default_skip")(a);
         EXPECT_EQ(a.results.at("Gemini").record["text"], "");
       }},
      {"chat mode skipped on retry", "Gemini", "chat_mode", "retry", {}, skipped_with("chat_mode_skip")},
      {"a kind of its own: nothing", "Gemini", "mystery", "retry", {}, untouched},
  };
  // Only Claude has an entry, so salvaging through this map can't supply text for the Gemini rows.
  const std::map<std::string, ExtractFn> extract_fns = {
      {"Claude", [](cdp::PagePtr, browser::BrowserPtr, const core::llm::AnthropicClient*, std::string,
                    bool) -> asio::awaitable<std::string> { co_return std::string("salvaged sources"); }}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    cdp::PagePtr page = open(row.name);
    auto p = std::make_shared<PendingAgent>();
    p->page = page;
    p->url = page->url();
    p->start_time = 1000.0;
    NamedMap<AgentResult> results;
    NamedMap<PendingPtr> pending;
    // The map and the local p share ownership, so After can still read the agent once the resolver
    // has dropped it from pending.
    pending.set(row.name, p);
    if (row.setup) row.setup(*p, results, page);
    // Events are cleared and the log position is noted after setup, so only what the call itself
    // produces is checked. t0 is read last; the 5 s tolerance in the checks allows for the time
    // the call takes.
    cloud::detail::clear_recent_events();
    const size_t from = lines().size();
    const double t0 = now_s();
    const std::string key = core::to_lower_ascii(row.name);
    EXPECT_EQ(run(_resolve_parked_agent_decision(row.kind, row.action, p, row.name, key, 1234.9, b, nullptr,
                                                 &results, &pending, &extract_fns, 120)),
              "continue");
    After a{*p, results, pending.contains(row.name), page, lines_since(from), testkit::recent_events(), t0};
    row.check(a);
    // One row closes its page in setup to make the reload fail, so the close is conditional.
    if (!page->is_closed()) run(page->close());
  }
}

}  // namespace
}  // namespace zv::phases
