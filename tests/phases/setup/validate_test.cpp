// The computer-use validation of a set-up in the worker's own browser session, with the
// loopback Anthropic peer answering as the model.
#include <gmock/gmock.h>

#include "outside/models.hpp"
#include "outside/prompts.hpp"
#include "phases/model_policy.hpp"
#include "phases/setup/validate.hpp"
#include "tests/browser/session_harness.hpp"

namespace zv::phases {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace anthropic = peers::anthropic;
using testkit::FixtureServer;

// Two tabs stand on the same fixture page: `agent` is handed to the validation, while `other` is
// opened after it and so is in front. Comparing `b->page` with either one afterwards shows whether
// the validation switched tabs.
class Validate : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    outside::models::init_models();
    ASSERT_NO_FATAL_FAILURE(prepare());
    open_session(true, FixtureServer::url("chatgpt.com", "/tools.html"));
    agent = b->page;
    other = run(b->new_tab(FixtureServer::url("chatgpt.com", "/tools.html")));
    // Every check that `b->page` became `agent` rests on this start. If the first tab were still
    // in front, those checks would pass without any switch.
    ASSERT_EQ(b->page, other);
  }
  void TearDown() override {
    // The policy is set globally and outlives a test, so the Claude directive must be taken out
    // again here.
    reset_p2_policy();
    close_session();
  }
  // Runs the coroutine to its end on the first tab. `platform` chooses the prompt, while `label`
  // is what appears in brackets in the log lines, so the two may differ.
  SetupValidation validate(const std::string& platform, const std::string& label) {
    return run(validate_setup_with_cua(b, client(), agent, platform, label, false));
  }
  cdp::PagePtr agent, other;
};

TEST_F(Validate, ClaudeInCapitalsGetsClaudesPromptAndTheDirectiveOfTheMoment) {
  ModelPolicy p;
  // The directive is a function rather than a fixed string. Its text is looked for in the user
  // message below, which shows that it was called for this request.
  p.p2_claude_validate_directive = [] { return std::string("Confirm Opus, effort Max, Research on."); };
  set_p2_policy(std::move(p));
  peer.push(anthropic::text("Everything VERIFIED: Opus, Max and Research are on."));
  const size_t from = lines().size();
  auto v = validate("Claude", "Claude");
  EXPECT_TRUE(v.ok);
  EXPECT_TRUE(v.confirmed);
  EXPECT_EQ(b->page, agent);
  EXPECT_THAT(lines_since(from),
              Contains("[INFO] [Claude] CUA validation: everything verified: opus, max and research are on."));
  // Fatal on purpose, because `front()` on an empty list is undefined.
  ASSERT_EQ(peer.request_count(), 1u);
  auto req = peer.requests().front().json;
  // The system prompt may be sent as a plain string or as a list of text blocks, and either form
  // is accepted.
  EXPECT_EQ(req["system"].is_string() ? req["system"].get<std::string>() : req["system"][0]["text"].get<std::string>(),
            std::string(outside::prompts::PROMPT_VALIDATE_CLAUDE_SETUP));
  EXPECT_THAT(req["messages"][0].dump(), HasSubstr("Confirm Opus, effort Max, Research on."));
}

// `ok` turns false only on a failure, while `confirmed` needs a positive verdict, so ambiguous
// replies give true and false. The rows pin down the awkward words: "fixed" outweighs a later
// "failed", and neither "could not be verified" nor "unverified" counts as verified.
TEST_F(Validate, VerdictsAndTheirLines) {
  // The text is 19 + 480 = 499 characters long. The ambiguous line keeps the first 120 and the
  // failure line the first 160. In the last row " failed" starts at character 499, so it decides
  // the verdict although the logged part doesn't show it.
  const std::string long_text = "the composer looks " + std::string(480, 'x');
  struct Case {
    const char* platform;
    std::string reply;
    bool ok, confirmed;
    std::string line;
    const char* directive;  // a part of the user message
  } cases[] = {
      {"chatgpt", "Fixed: Deep research was off, switched it on. One check failed first.", true, true,
       "[INFO] [Agent] CUA validation: fixed: deep research was off, switched it on. one check failed first.",
       "Verify Deep Research mode is ACTIVE in ChatGPT. Fix if not. Do not type."},
      {"gemini", "failed: the placeholder still reads Ask Gemini", false, false,
       "[WARN] [Agent] CUA validation FAILED: failed: the placeholder still reads ask gemini",
       "the composer placeholder MUST read 'What do you want to research?'"},
      {"chatgpt", "The mode could not be verified.", true, false,
       "[WARN] [Agent] CUA validation ambiguous: the mode could not be verified.", "Deep Research mode"},
      {"chatgpt", "unverified", true, false, "[WARN] [Agent] CUA validation ambiguous: unverified", "Deep Research"},
      {"chatgpt", "", true, false, "[WARN] [Agent] CUA validation ambiguous: ", "Deep Research"},
      {"chatgpt", long_text, true, false, "[WARN] [Agent] CUA validation ambiguous: " + long_text.substr(0, 120),
       "Deep Research"},
      {"chatgpt", long_text + " failed", false, false,
       "[WARN] [Agent] CUA validation FAILED: " + long_text.substr(0, 160), "Deep Research"},
  };
  for (const auto& c : cases) {
    // The previous round left `agent` in front. Without this switch the tab check would prove
    // nothing from the second case on.
    run(b->switch_to_page(other));
    peer.push(anthropic::text(c.reply));
    const size_t before = peer.request_count();
    const size_t from = lines().size();
    auto v = validate(c.platform, "Agent");
    EXPECT_EQ(v.ok, c.ok) << c.reply;
    EXPECT_EQ(v.confirmed, c.confirmed) << c.reply;
    EXPECT_THAT(lines_since(from), Contains(c.line)) << c.reply;
    EXPECT_EQ(b->page, agent) << c.reply;
    ASSERT_EQ(peer.request_count(), before + 1) << c.reply;
    EXPECT_THAT(peer.last_request().json["messages"][0].dump(), HasSubstr(c.directive)) << c.reply;
  }
}

TEST_F(Validate, APlatformWithoutAPromptSendsAndLogsNothing) {
  const size_t from = lines().size();
  auto v = validate("notebooklm", "NotebookLM");
  EXPECT_TRUE(v.ok);
  EXPECT_FALSE(v.confirmed);
  EXPECT_THAT(lines_since(from), IsEmpty());
  EXPECT_EQ(peer.request_count(), 0u);
  // The tab in front stays as it was too: with no prompt to send, the validation leaves the
  // browser alone.
  EXPECT_EQ(b->page, other);
}

// An error while validating counts as "not confirmed", not as a failed set-up, so `ok` stays true.
// The request count of zero shows that the error comes before the model is asked.
TEST_F(Validate, AClosedTabIsTheErrorLine) {
  run(agent->close());
  const size_t from = lines().size();
  auto v = validate("chatgpt", "ChatGPT");
  EXPECT_TRUE(v.ok);
  EXPECT_FALSE(v.confirmed);
  auto l = lines_since(from);
  ASSERT_FALSE(l.empty());
  EXPECT_TRUE(l.back().starts_with("[WARN] [ChatGPT] CUA validation error: ")) << l.back();
  EXPECT_EQ(peer.request_count(), 0u);
}

}  // namespace
}  // namespace zv::phases
