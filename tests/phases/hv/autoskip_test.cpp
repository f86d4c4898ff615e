// Auto-skip without a browser: the notice texts and the status classification as tables, the
// one finalisation with its result record and events, the hands-off skip of a walled agent
// (and a second call for the same agent), the sign-in markers of the session-expiry probe, and
// the set-up table with no entry for a platform.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "cloud/pending_decision.hpp"
#include "control/cards_fixture.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/capture.hpp"
#include "phases/hv/autoskip.hpp"
#include "phases/hv/detect.hpp"
#include "phases/hv/setup_table.hpp"
#include "testkit/records.hpp"
#include "testkit/run_to_end.hpp"

namespace zv::phases {
namespace {

using core::test::captured;
using core::test::log_tails;
using testkit::recent_events;
using testkit::run_to_end;

// Shared tail of the notices. Tests append it to the agent-specific opening and compare whole
// strings, so the leading space and the dash count too.
const std::string kEnd = " — skipped so your run can finish. The other agents aren't affected.";

// Each row holds a copy key, the caller's why and the text expected before the shared tail. The
// why is used for "stuck", where it follows the agent name; the "setup_failed" row passes
// "ignored" to show that this key's fixed wording drops it.
TEST(AutoskipDetails, EveryCopyKeyEndsTheSameWayAndAnUnknownOneRaises) {
  struct Case {
    std::string key, why, text;
  };
  const std::vector<Case> cases = {
      {"stuck", "stopped making progress", "Gemini stopped making progress"},
      {"hard_cap_parked", "", "Gemini sat on an unanswered alert past the time limit"},
      {"setup_failed", "ignored",
       "Gemini couldn't start (a platform-side setup or delivery problem) and its Retry/Skip alert wasn't answered"},
      {"mid_run_failed", "",
       "Gemini started fine but its research failed on the platform's side partway through, and its Retry/Skip "
       "alert wasn't answered"},
      {"hard_retry_exhausted", "", "Gemini was retried and still couldn't produce a report"},
      {"claude_2artifact", "", "Gemini's report never finished and the retry prompt went unanswered"},
      {"chat_mode", "", "Gemini couldn't run Deep Research and the continue-in-chat-mode alert went unanswered"},
      {"hv_wall", "", "Gemini stayed behind a human-verification check that wasn't solved"},
  };
  for (const auto& c : cases) EXPECT_EQ(_autoskip_details(c.key, "Gemini", c.why), c.text + kEnd) << c.key;
  // Keys are matched exactly: empty, a capital letter and a hyphen in place of the underscore each
  // raise rather than fall back to a general text.
  for (const std::string bad : {"", "Stuck", "hv-wall"})
    EXPECT_THROW(_autoskip_details(bad, "Gemini"), std::invalid_argument) << bad;
}

// The tuple is the skip reason, the copy key and a short why. A pair such as auto_skip_agent_error
// with mid_run_failed is what a caller puts into AutoskipArgs, so the copy key has to be one that
// _autoskip_details accepts.
TEST(AutoskipReasonForStatus, ClassifiesTheLowerCasedStatus) {
  using R = std::tuple<std::string, std::string, std::string>;
  const R mid{"auto_skip_agent_error", "mid_run_failed", "its research failed on the platform's side partway through"};
  const R retried{"auto_skip_hard_retry_exhausted", "hard_retry_exhausted", "was retried and still produced no report"};
  // Set-up failure is also the fallback class, as the rows with an empty status and an unmatched
  // one show.
  const R setup{"auto_skip_setup_failed", "setup_failed", "couldn't start"};
  // Case is folded but blanks are not trimmed: "AGENT_ERROR" is a mid-run failure, while
  // "agent_error " with its trailing space falls through to set-up. A longer status such as
  // hard_retry_exhausted_dead_tab still counts as retried.
  const std::vector<std::pair<std::string, R>> cases = {
      {"agent_error", mid},       {"AGENT_ERROR", mid},     {"hard_retry_failed", retried},
      {"hard_retry_exhausted_dead_tab", retried},           {"Hard_Retry_Failed", retried},
      {"setup_failed", setup},    {"", setup},              {"agent_error ", setup},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(autoskip_reason_for_status(status), want) << status;
}

// The controls, the runtime and the set-up table are process-wide, so the fixture resets the first
// two on both sides of a test and empties the table afterwards. Without that, a skip mark or pause
// from one test would change the next.
class AutoskipTest : public control::test::OfflineCardsTest {
 protected:
  void SetUp() override {
    OfflineCardsTest::SetUp();
    control::_controls.reset();
    control::_runtime.reset();
  }
  void TearDown() override {
    control::_controls.reset();
    control::_runtime.reset();
    // A registered entry may capture a test's local variables by reference, so it must not stay in
    // the table once that test has returned.
    clear_setup_entries();
    OfflineCardsTest::TearDown();
  }
  // The events since `from`, as "type agent" with the data.
  static std::vector<Record> since(size_t from) {
    // Held in a local so that both iterators come from the same list. The caller takes `from` as
    // the event count before the step under test; it must not exceed the present count.
    auto all = recent_events();
    return {all.begin() + static_cast<long>(from), all.end()};
  }
};

TEST_F(AutoskipTest, FinalizeRecordsTheResultEmitsSkipAndNoticeAndReleasesThePage) {
  // A null page is enough here, since the test looks at the bookkeeping: the entry in active_pages
  // must go, while the address must survive.
  control::_runtime.register_page("gemini", nullptr, "https://gemini.google.com/app/abc");
  Record results = Record::object();
  // An earlier row for the agent, to show that finalising replaces it: "running" must be gone from
  // the dump below.
  results["Gemini"] = Record{{"status", "running"}};
  const size_t from = recent_events().size();
  AutoskipArgs args;
  args.reason = "auto_skip_stuck";
  args.copy_key = "stuck";
  args.partial = "Teil é";  // 6 characters, 7 bytes
  args.url = "https://gemini.google.com/app/abc";
  // The fraction is cut off, not rounded: 912.8 is stored as 912, where rounding would give 913.
  args.elapsed_sec = 912.8;
  args.why = "made no progress for 20 minutes";
  // The record is written through this pointer, so it has to outlive the run.
  args.results = &results;
  args.final_status = "auto_skipped";
  auto out = captured([&] { run_to_end(_finalize_agent_autoskip(nullptr, nullptr, "gemini", "Gemini", args)); });

  // The whole record is compared, so an extra or missing field fails as well. The page is stored
  // as null, which leaves no tab handle in the result.
  EXPECT_EQ(results.dump(), Record({{"Gemini",
                                     {{"status", "auto_skipped"},
                                      {"text", "Teil é"},
                                      {"url", "https://gemini.google.com/app/abc"},
                                      {"page", nullptr},
                                      {"elapsed_sec", 912}}}})
                                .dump());
  const std::string notice = "Gemini made no progress for 20 minutes" + kEnd;
  const auto ev = since(from);
  // Stops the test here if the count is off, because the checks below index both events.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["type"], "agent_skipped");
  // No phase was set in args, so this is the default.
  EXPECT_EQ(ev[0]["phase"], 2);
  EXPECT_EQ(ev[0]["agent"], "gemini");
  // partial_chars counts characters and not bytes, hence 6 for a text of 7 bytes.
  EXPECT_EQ(ev[0]["data"].dump(),
            Record({{"reason", "auto_skip_stuck"}, {"partial_chars", 6}, {"detail", notice}}).dump());
  EXPECT_EQ(ev[1]["type"], "pipeline_warning");
  EXPECT_EQ(ev[1]["agent"], "gemini");
  // The warning repeats the skip event's notice and has an empty action list, so it offers no
  // buttons.
  EXPECT_EQ(ev[1]["data"].dump(), Record({{"error", "Gemini skipped automatically"},
                                          {"details", notice},
                                          {"actions", Record::array()},
                                          {"alert_id", "agent_gemini_autoskip"},
                                          {"auto_clear_on_resume", true}})
                                      .dump());
  // The page is released with the final status; the chat address stays.
  EXPECT_FALSE(control::_runtime.active_pages.contains("gemini"));
  EXPECT_EQ(control::_runtime.agent_statuses["gemini"], "auto_skipped");
  EXPECT_EQ(control::_runtime.agent_chat_urls["gemini"], "https://gemini.google.com/app/abc");
  EXPECT_EQ(out, "");
}

// With results_name set, the row is stored under that name instead of the label "ChatGPT"; the
// label still serves for the notice.
TEST_F(AutoskipTest, FinalizeStoresUnderTheResultsNameAndARefusedCopyKeyEmitsNothing) {
  Record results = Record::object();
  AutoskipArgs args;
  args.reason = "auto_skip_agent_error";
  args.copy_key = "mid_run_failed";
  args.phase = 3;
  args.results = &results;
  args.results_name = "ChatGPT Deep Research";
  run_to_end(_finalize_agent_autoskip(nullptr, nullptr, "chatgpt", "ChatGPT", args));
  ASSERT_TRUE(results.contains("ChatGPT Deep Research"));
  // elapsed_sec was left unset and must still appear in the record, as 0.
  EXPECT_EQ(results["ChatGPT Deep Research"]["elapsed_sec"], 0);
  EXPECT_EQ(testkit::recent_events_of("agent_skipped").back()["phase"], 3);

  // Counted after the first finalisation, so its two events are not mistaken for output of the
  // refused one.
  const size_t from = recent_events().size();
  // Only the copy key differs from the successful call. The notice text must therefore be worked
  // out before the first event goes out; emitting first would leave a skip event without its
  // warning.
  args.copy_key = "no_such_key";
  EXPECT_THROW(run_to_end(_finalize_agent_autoskip(nullptr, nullptr, "chatgpt", "ChatGPT", args)),
               std::invalid_argument);
  EXPECT_TRUE(since(from).empty());
}

TEST_F(AutoskipTest, HvAutoSkipRunsOncePerAgent) {
  cloud::_persist_pending_decision(Record{{"kind", "human_verification_required"}, {"agent", "claude"}});
  // Makes sure the card is really open; otherwise the later check that it was closed would pass
  // without proving anything.
  ASSERT_TRUE(cloud::_pending_decision_active);
  control::_controls.request_pause("human_verification_required");
  const size_t from = recent_events().size();
  // The trailing flags ask for the pause to be released as well; the gemini call further down
  // leaves them at their defaults and the pause stays.
  run_to_end(_hv_auto_skip_finalize(nullptr, nullptr, "claude", "Claude", 2, false, true));

  auto& c = control::_controls;
  // hv_auto_skipped is the mark that turns a second call for this agent into a no-op;
  // skipped_agents records the skip itself.
  EXPECT_TRUE(c.hv_auto_skipped.count("claude"));
  EXPECT_TRUE(c.skipped_agents.contains("claude"));
  EXPECT_FALSE(c.is_pause());
  EXPECT_FALSE(cloud::_pending_decision_active);
  const auto ev = since(from);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["type"], "agent_skipped");
  EXPECT_EQ(ev[0]["data"]["reason"], "auto_skip_hv_unanswered");
  // This path hands over no partial text, so the count is 0.
  EXPECT_EQ(ev[0]["data"]["partial_chars"], 0);
  const std::string notice = "Claude stayed behind a human-verification check that wasn't solved" + kEnd;
  EXPECT_EQ(ev[0]["data"]["detail"], notice);
  EXPECT_EQ(ev[1]["type"], "pipeline_warning");
  EXPECT_EQ(ev[1]["data"]["alert_id"], "agent_claude_autoskip");
  EXPECT_EQ(ev[1]["data"]["details"], notice);
  // The status here is "skipped", unlike the "auto_skipped" that the first test passes in as
  // final_status.
  EXPECT_EQ(control::_runtime.agent_statuses["claude"], "skipped");

  // Again for the same agent: one DEBUG line, no events, no pause released.
  c.request_pause("login_required");
  // A new pause is up by now, so a repeated call that wrongly ran through would show both in the
  // events and in the released pause.
  const size_t again = recent_events().size();
  auto out = captured([&] { run_to_end(_hv_auto_skip_finalize(nullptr, nullptr, "claude", "Claude", 2, false, true)); });
  EXPECT_TRUE(since(again).empty());
  EXPECT_TRUE(c.is_pause());
  EXPECT_EQ(core::test::lines_with(out, "[DEBUG]").size(), 1u) << out;

  // Another agent is not held back by the first one's mark, and its skip leaves the open card
  // of a third agent up.
  cloud::_persist_pending_decision(Record{{"kind", "login_required"}, {"agent", "chatgpt"}});
  run_to_end(_hv_auto_skip_finalize(nullptr, nullptr, "gemini", "Gemini"));
  EXPECT_TRUE(c.hv_auto_skipped.count("gemini"));
  EXPECT_TRUE(c.is_pause());  // not asked to release it
  EXPECT_TRUE(cloud::_pending_decision_active);
  // The card is closed when it belongs to the skipped agent; this one names chatgpt, so skipping
  // gemini must not touch it.
  EXPECT_EQ(cloud::_pending_decision_agent, std::optional<std::string>("chatgpt"));
}

// The result is the matched fragment in lower case, or nullopt when the address is no sign-in page
// for that platform.
TEST(SessionExpiryUrlMarkers, EachPlatformHasItsOwnSignInFragments) {
  struct Case {
    std::string platform, url;
    std::optional<std::string> marker;
  };
  // Platform and address are both matched without regard to case. Fragments are precise:
  // "/chat/authors" contains "/auth" but not "/auth/", so it is no match, and "/auth/" counts for
  // claude but not for perplexity.
  const std::vector<Case> cases = {
      {"chatgpt", "https://auth.openai.com/log-in", "auth.openai.com"},
      {"ChatGPT", "https://chatgpt.com/LOGIN?next=/c/1", "/login"},
      {"chatgpt", "https://chat.openai.com/auth/callback", "chat.openai.com/auth"},
      {"chatgpt", "https://chatgpt.com/c/abc", std::nullopt},
      {"gemini", "https://accounts.google.com/ServiceLogin?continue=x", "accounts.google.com/servicelogin"},
      {"gemini", "https://accounts.google.com/v3/signin/identifier", "accounts.google.com/v3/signin"},
      {"notebooklm", "https://accounts.google.com/AccountChooser", "accounts.google.com/accountchooser"},
      {"notebooklm", "https://accounts.google.com/InteractiveLogin", "accounts.google.com/interactivelogin"},
      {"gemini", "https://accounts.google.com/signin/challenge", "accounts.google.com/signin"},
      // Only Google's sign-in pages count, not every account page or another host's log-in.
      {"gemini", "https://accounts.google.com/o/oauth2/consent", std::nullopt},
      {"gemini", "https://gemini.google.com/login", std::nullopt},
      {"claude", "https://claude.ai/login?returnTo=/chat/1", "/login"},
      {"claude", "https://claude.ai/sign-in", "/sign-in"},
      {"claude", "https://claude.ai/auth/callback", "/auth/"},
      {"claude", "https://claude.ai/chat/authors", std::nullopt},
      {"perplexity", "https://www.perplexity.ai/signup", "/signup"},
      {"perplexity", "https://www.perplexity.ai/signin", "/signin"},
      {"perplexity", "https://www.perplexity.ai/auth/x", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_session_expiry_url_marker(c.platform, c.url), c.marker) << c.platform << " " << c.url;
}

TEST_F(AutoskipTest, SetupTableRunsTheRegisteredEntryAndWarnsWithoutOne) {
  int ran = 0;
  // The coroutine reaches `ran` through the lambda's own captures, so the stored callable has to
  // stay alive until the coroutine has finished.
  register_setup_entry("claude", [&](cdp::PagePtr) -> asio::awaitable<bool> {
    ++ran;
    co_return true;
  });
  // The exact list also shows that no entry is left over from an earlier test.
  EXPECT_EQ(setup_entry_keys(), std::vector<std::string>{"claude"});
  // Three outcomes: true or false from the entry, or nullopt when the platform has none.
  std::optional<bool> answer;
  auto out = captured([&] { answer = run_to_end(run_setup_entry("claude", nullptr, "Claude")); });
  EXPECT_EQ(answer, std::optional<bool>(true));
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(core::test::lines_with(out, "WARN").empty());

  out = captured([&] { answer = run_to_end(run_setup_entry("gemini", nullptr, "Gemini")); });
  // `answer` still held true from the claude run, so nullopt must come from this call.
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_EQ(core::test::lines_with(out, "[WARN]"),
            (std::vector<std::string>{
                "[WARN] [Gemini] no Deep Research set-up registered for gemini — tab left as it is"}));
}

}  // namespace
}  // namespace zv::phases
