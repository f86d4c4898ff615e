// The vision client against the loopback Messages API: the request it sends, the model it
// picks, the message it writes, and what each kind of answer or failure becomes.
#include <gtest/gtest.h>

#include <regex>

#include "harness.hpp"
#include "peers/anthropic_peer.hpp"

namespace zv::vision {
namespace {

using test::LoopCall;
using test::Outcome;
using testkit::ScopedEnv;
namespace anthropic = peers::anthropic;

// The standard good answer. Its reason reappears in the expected log lines and results, so a
// change of wording here has to be carried over to those texts.
const Record kClick = {{"action", "click"},   {"reason", "the Share button is top right"},
                       {"confidence", 0.9},   {"next_expected_state", "a share dialog"},
                       {"x_ratio", 0.95},     {"y_ratio", 0.05}};

// A context that leads to the light model: its phase is not 0, this is the first attempt, and the
// workflow name is not a login or captcha check. Tests that expect the light model's name depend
// on that.
Record share_context() {
  return Record{{"workflow_name", "p2-share"}, {"phase", 2},          {"platform", "chatgpt"},
                {"current_step", "share"},     {"expected_outcome", "a share link"},
                {"context_hint", "report of run 7"}, {"success_signals", Record::array({"Copied"})},
                {"attempts", 1}};
}

// Fixture with a fresh peer, host and client per test. Request counts and metrics therefore start
// at zero, and tests that make several calls compare against values read beforehand.
class ClientTest : public ::testing::Test {
 protected:
  // The time limit is passed in through the constructor because it has to be in the environment
  // before SetUp loads the plug-in. Without a value the variable is left unset and the client uses
  // its own default.
  explicit ClientTest(std::optional<std::string> timeout = std::nullopt)
      : timeout_env("VX_VISION_TIMEOUT_S", std::move(timeout)) {}
  // The load comes first, then the client; both find the base URL and time limit that the members
  // have already set.
  void SetUp() override {
    host.load();
    client = test::client_with_key();
  }
  // One `ask` on a fresh call; its outcome once it completed.
  Outcome<ActionResult> ask(Record ctx, AskOptions o = {}, std::shared_ptr<VisionClient> c = nullptr) {
    // Uses the fixture's client unless another is given. The outcome can hold an error, such as a
    // spent budget, so callers check err() before they read the value.
    Outcome<ActionResult> out;
    auto call = std::make_shared<LoopCall>();
    (c ? c : client)->ask(call, call->shot.png, ImgMeta{1280, 800, 1.0, 0.0}, std::move(ctx), o, out.done());
    out.wait(std::chrono::seconds(30));
    return out;
  }
  // The log has no line and no result carries the key.
  void expect_no_key(const ActionResult& r) {
    // Looks in the whole captured log and in the result's serialized form, so a key that slipped
    // into an error text would be found as well.
    EXPECT_EQ(log.text().find(test::kKey), std::string::npos) << log.text();
    EXPECT_EQ(r.to_record().dump().find(test::kKey), std::string::npos);
  }

  peers::AnthropicPeer peer;
  // The trailing slash is deliberate: the request path is expected to be exactly "/v1/messages",
  // so joining must not produce a double slash.
  ScopedEnv base{"ANTHROPIC_BASE_URL", peer.url() + "/"};
  // Declared without a value because the constructor supplies it. It stands before the host, so
  // the variable is set by the time the host exists.
  ScopedEnv timeout_env;
  test::TestHost host;
  test::LogLines log;
  std::shared_ptr<VisionClient> client;
};

// Pins the whole request, then follows the answer into the result, the metrics and the log line.
TEST_F(ClientTest, TheRequestFieldByField) {
  peer.push(anthropic::tool_use("propose_action", kClick, "Looking at the page."));
  auto out = ask(share_context());
  ASSERT_FALSE(out.err()) << out.error();
  ASSERT_EQ(peer.request_count(), 1u);
  auto req = peer.last_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/messages");
  std::vector<std::string> keys;
  for (const auto& [k, v] : req.json.items()) keys.push_back(k);
  // The order of the keys counts here, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_tokens", "thinking", "system", "tools",
                                            "tool_choice", "messages"}));
  EXPECT_EQ(req.json["model"], test::kLight);
  EXPECT_EQ(req.json["max_tokens"], 512);
  EXPECT_EQ(req.json["thinking"], (Record{{"type", "disabled"}}));
  EXPECT_EQ(req.json["system"], _SYSTEM_PROMPT);
  EXPECT_EQ(req.json["tools"], Record::array({_PROPOSE_ACTION_TOOL()}));
  // Naming the tool forces the model to answer with it. A prose reply can still be scripted, and
  // is then treated as a failure.
  EXPECT_EQ(req.json["tool_choice"], (Record{{"type", "tool"}, {"name", "propose_action"}}));
  ASSERT_EQ(req.json["messages"].size(), 1u);
  const Record& msg = req.json["messages"][0];
  EXPECT_EQ(msg["role"], "user");
  ASSERT_EQ(msg["content"].size(), 2u);
  // The image comes before the text; other tests rely on this when they read the text from content
  // item 1.
  EXPECT_EQ(msg["content"][0],
            (Record{{"type", "image"},
                    {"source",
                     {{"type", "base64"}, {"media_type", "image/png"},
                      {"data", _b64(LoopCall().shot.png)}}}}));
  // Compared with the builder's own output, so this checks that the text is passed on unchanged.
  // The wording itself is pinned in the user message test.
  EXPECT_EQ(msg["content"][1],
            (Record{{"type", "text"},
                    {"text", client->_build_user_message(share_context(), std::nullopt,
                                                         ImgMeta{1280, 800, 1.0, 0.0})}}));
  // The key travels in its header only.
  EXPECT_EQ(req.header("x-api-key"), test::kKey);
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.body.find(test::kKey), std::string::npos);
  // Each header but the key's own is searched, which would catch a second copy of the key under
  // another name.
  for (const auto& [name, value] : req.headers) {
    if (name != "x-api-key") {
      EXPECT_EQ(value.find(test::kKey), std::string::npos) << name;
    }
  }
  EXPECT_EQ(req.target, "/v1/messages");

  const ActionResult& r = out.value();
  EXPECT_EQ(r.action, "click");
  EXPECT_EQ(r.x_ratio, 0.95);
  EXPECT_EQ(r.model_used, test::kLight);
  // These counts come from the usage part of the peer's scripted reply; they show up again as
  // "tokens=1200/24" in the log line.
  EXPECT_EQ(r.input_tokens, 1200);
  EXPECT_EQ(r.output_tokens, 24);
  EXPECT_GT(r.latency_ms, 0.0);
  EXPECT_EQ(client->metrics.call_count, 1);
  EXPECT_EQ(client->metrics.by_model[test::kLight], 1);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.text();
  // A regular expression because the latency differs from run to run. The rest is literal,
  // including the confidence with two decimals: 0.9 is written as 0.90.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("INFO vision: action=click confidence=0\\.90 workflow=p2-share phase=2 "
                           "model=claude-peer-light latency_ms=[0-9]+ tokens=1200/24 "
                           "reason=the Share button is top right")))
      << lines[0];
  expect_no_key(r);
}

// The heavy model is chosen when the caller says high stakes, for the number 0 as phase, from the
// second attempt on, and for login and captcha workflows. Phase and attempts treat text
// differently: phase "0" stays on the light model, while attempts "3" is read as a number and goes
// to the heavy one. Empty or unreadable attempts count as no repeat.
TEST_F(ClientTest, PickModel) {
  struct Case {
    const char* name;
    Record ctx;
    bool high_stakes;
    std::string want;
  } cases[] = {
      {"nothing said", Record::object(), false, test::kLight},
      {"high stakes alone", Record::object(), true, test::kHeavy},
      {"phase 0", {{"phase", 0}}, false, test::kHeavy},
      {"phase 0 as text", {{"phase", "0"}}, false, test::kLight},
      {"phase 1, first attempt", {{"phase", 1}, {"attempts", 1}}, false, test::kLight},
      {"a second attempt", {{"phase", 1}, {"attempts", 2}}, false, test::kHeavy},
      {"attempts as text", {{"attempts", "3"}}, false, test::kHeavy},
      {"attempts empty", {{"attempts", ""}}, false, test::kLight},
      {"attempts unreadable", {{"attempts", "many"}}, false, test::kLight},
      {"the login check", {{"workflow_name", "phase0_login_verify"}}, false, test::kHeavy},
      {"a captcha check", {{"workflow_name", "captcha_detect"}}, false, test::kHeavy},
      {"another workflow", {{"workflow_name", "p2-share"}, {"phase", 2}}, false, test::kLight},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client->_pick_model(c.ctx, c.high_stakes), c.want);
  }
  // A configured default replaces the light model alone; phase 0 still goes to the heavy one.
  auto custom = test::client_with_key({.default_model = "claude-custom"});
  EXPECT_EQ(custom->_pick_model(Record::object(), false), "claude-custom");
  EXPECT_EQ(custom->_pick_model({{"phase", 0}}, false), test::kHeavy);
}

// Pins the text word for word. Null, empty strings, empty lists and empty objects are left out of
// the context block, yet the number 0 is kept, so "phase: 0" is written. The keys come out in the
// builder's fixed order, not in the order given.
TEST_F(ClientTest, TheUserMessage) {
  const ImgMeta plain{1280, 800, 1.0, 0.0};
  // The part shared by the cases with a plain viewport, from the viewport heading to the start of
  // the task.
  const std::string viewport = "# Viewport\n1280\u00d7800 CSS pixels (DPR 1.0)\n\n# Task\n";
  struct Case {
    const char* name;
    Record ctx;
    // No value and an empty string lead to the same default task sentence; other text replaces
    // that sentence entirely.
    std::optional<std::string> prompt;
    ImgMeta meta;
    // Three goals to tell apart: a missing expected_outcome gives "see workflow_name above", an
    // empty string gives nothing before the full stop, and an empty object is printed as {}. The
    // pixel ratio has one decimal, and 1.25, lying exactly halfway, comes out as 1.2. Signals are
    // written as JSON with non-ASCII characters escaped.
    std::string want;
  } cases[] = {
      {"an empty context", Record::object(), std::nullopt, plain,
       "# Workflow context\n\n" + viewport +
           "Advance the workflow workflow. Current step: unknown. Goal: see workflow_name above."},
      {"the ten keys in order, empty values left out",
       {{"hotspot_id", "7c"}, {"success_signals", Record::array({"Copied", "Link \u2713"})},
        {"forbidden_actions", Record::array()}, {"context_hint", ""}, {"platform", "claude"},
        {"attempts", 2}, {"last_action", nullptr}, {"phase", 0}, {"workflow_name", "7c"},
        {"viewport", {{"w", 1}}}, {"current_step", "open panel"}, {"expected_outcome", Record::object()}},
       std::nullopt, ImgMeta{1024, 700, 2.0, 0.0},
       "# Workflow context\nworkflow_name: 7c\nphase: 0\ncurrent_step: open panel\nattempts: 2\n"
       "platform: claude\nsuccess_signals: [\"Copied\", \"Link \\u2713\"]\n\n"
       "# Viewport\n1024\u00d7700 CSS pixels (DPR 2.0)\n\n# Task\n"
       "Advance the 7c workflow. Current step: open panel. Goal: {}."},
      {"an empty expected outcome", {{"workflow_name", "p2-share"}, {"expected_outcome", ""}},
       std::nullopt, plain,
       "# Workflow context\nworkflow_name: p2-share\n\n" + viewport +
           "Advance the p2-share workflow. Current step: unknown. Goal: ."},
      {"a prompt", {{"current_step", "share"}}, "Press Share.", plain,
       "# Workflow context\ncurrent_step: share\n\n" + viewport + "Press Share."},
      {"an empty prompt", Record::object(), "", ImgMeta{1280, 800, 1.25, 0.0},
       "# Workflow context\n\n# Viewport\n1280\u00d7800 CSS pixels (DPR 1.2)\n\n# Task\n"
       "Advance the workflow workflow. Current step: unknown. Goal: see workflow_name above."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client->_build_user_message(c.ctx, c.prompt, c.meta), c.want);
  }
}

// Sets the counter next to the limit to check both sides of it: with 49 calls recorded the request
// goes out and makes it 50, and with 50 the next one is refused.
TEST_F(ClientTest, AtTheBudgetNothingIsSent) {
  peer.push(anthropic::tool_use("propose_action", kClick));
  client->metrics.call_count = 49;
  EXPECT_FALSE(ask(share_context()).err()) << "one below the budget the request goes out";
  EXPECT_EQ(peer.request_count(), 1u);
  // An ASSERT, because the refusal below means something only if the counter really stands at the
  // limit.
  ASSERT_EQ(client->metrics.call_count, 50);
  auto lines_before = log.lines().size();
  // A spent budget completes with an error, unlike transport or answer failures, which become a
  // declare_failure result. The refused call is neither counted nor logged.
  auto refused = ask(share_context());
  ASSERT_TRUE(refused.err());
  EXPECT_EQ(refused.error(), "BudgetExceeded: Vision call budget 50 exceeded \u2014 escalate to CUA");
  EXPECT_EQ(peer.request_count(), 1u);
  EXPECT_EQ(client->metrics.call_count, 50);
  EXPECT_EQ(log.lines().size(), lines_before);

  // A budget of 0 is a real limit and refuses the first call; it does not mean unlimited.
  auto small = test::client_with_key({.call_budget = 0});
  EXPECT_EQ(ask(share_context(), {}, small).error(),
            "BudgetExceeded: Vision call budget 0 exceeded \u2014 escalate to CUA");
}

// Each case ends in a result, never in an error, and is counted once however many attempts it
// took. The last case shows how two failures are shared out: the log names the first one, 500, and
// the result names the second, 529.
TEST_F(ClientTest, AnswersAndFailuresBecomeResults) {
  // Written out by hand because the peer's helpers add a usage part. Without it the answer is
  // still accepted and its token counts are 0.
  Record no_usage = {{"id", "msg_x"}, {"type", "message"}, {"role", "assistant"},
                     {"content", Record::array({{{"type", "tool_use"}, {"id", "t"},
                                                 {"name", "propose_action"}, {"input", kClick}}})}};
  struct Case {
    const char* name;
    // One reply per expected attempt. With the retry allowed, a 400 still has a single reply,
    // since a refused request would fail the same way again.
    std::vector<peers::Reply> replies;
    bool retry;
    std::string action;
    std::string reason;  // the start of it
    // Shows how far the answer was read: 1200 when the reply could be used or simply lacked a
    // valid action, and 0 when the request failed or reading the confidence raised an error.
    std::int64_t tokens_in;
    // Null means that nothing may be logged. One entry can span several text lines, as the
    // unexpected error does, and still counts as one.
    const char* logged;  // the start of the one line logged
  } cases[] = {
      {"prose only", {anthropic::text("Click the button.")}, true, "declare_failure",
       "model did not return propose_action tool call", 1200, "INFO vision: action=declare_failure"},
      {"a raw body without usage", {peers::Reply{200, core::dumps_compact(no_usage)}}, true, "click",
       "the Share button", 0, "INFO vision: action=click"},
      {"an empty input", {anthropic::tool_use("propose_action", Record::object())}, true,
       "declare_failure", "", 1200, "INFO vision: action=declare_failure confidence=0.00"},
      {"two tool calls",
       {anthropic::content(Record::array(
           {{{"type", "tool_use"}, {"id", "a"}, {"name", "propose_action"}, {"input", kClick}},
            {{"type", "tool_use"}, {"id", "b"}, {"name", "propose_action"}, {"input", {{"action", "wait"}}}}}))},
       true, "click", "the Share button", 1200, "INFO vision: action=click"},
      {"a word as confidence", {anthropic::tool_use("propose_action", {{"confidence", "high"}})}, true,
       "declare_failure", "unexpected error: ValueError: could not convert string to float: 'high'", 0,
       "ERROR vision: unexpected error\nValueError: "},
      {"a refused request is not retried", {anthropic::error(400, "max_tokens: too large")}, true,
       "declare_failure",
       "unexpected error: BadRequestError: Anthropic API error code: 400 - invalid_request_error: "
       "max_tokens: too large",
       0, "ERROR vision: unexpected error"},
      {"a rate limit without the retry", {anthropic::error(429)}, false, "declare_failure",
       "transport error: RateLimitError: Anthropic API error code: 429 - rate_limit_error", 0, nullptr},
      {"a server error twice", {anthropic::error(500), anthropic::error(529)}, true, "declare_failure",
       "transport error: InternalServerError: Anthropic API error code: 529 - overloaded_error", 0,
       "INFO vision: transport error, retrying once: Anthropic API error code: 500 - api_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& r : c.replies) peer.push(r);
    auto before = peer.request_count();
    auto records_before = client->metrics.call_count;
    auto lines_before = log.lines().size();
    auto out = ask(share_context(), {.transport_retry = c.retry});
    ASSERT_FALSE(out.err()) << out.error();
    EXPECT_EQ(out.value().action, c.action);
    // rfind with position 0 can match at the start alone, so this is a prefix test. An empty
    // expected text matches any reason, as in the case with an empty input.
    EXPECT_EQ(out.value().reason.rfind(c.reason, 0), 0u) << out.value().reason;
    EXPECT_EQ(out.value().input_tokens, c.tokens_in);
    EXPECT_EQ(out.value().model_used, test::kLight);
    EXPECT_EQ(peer.request_count() - before, c.replies.size()) << "attempts made";
    EXPECT_EQ(client->metrics.call_count - records_before, 1) << "recorded once";
    auto lines = log.lines();
    // Drops what earlier cases logged, so that the size checked below is this case's own.
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(lines_before));
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u) << log.text();
      EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << log.text();
    }
    expect_no_key(out.value());
  }
  // No case left a reply behind, which would otherwise have gone to the next one as its answer.
  EXPECT_EQ(peer.pending(), 0u);
}

// The single retry waits at least 1.5 seconds first. Both attempts together give one recorded call
// with one latency, so the budget is charged once.
TEST_F(ClientTest, ARateLimitIsRetriedOnceAfterItsPause) {
  peer.push(anthropic::error(429));
  peer.push(anthropic::tool_use("propose_action", kClick));
  auto out = ask(share_context());
  ASSERT_FALSE(out.err()) << out.error();
  EXPECT_EQ(out.value().action, "click");
  EXPECT_GE(out.value().latency_ms, 1500.0) << "the latency covers both attempts and the pause";
  EXPECT_EQ(peer.request_count(), 2u);
  EXPECT_EQ(client->metrics.call_count, 1);
  EXPECT_EQ(client->metrics.latencies_ms, std::vector<double>{out.value().latency_ms});
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << log.text();
  EXPECT_EQ(lines[0].rfind("INFO vision: transport error, retrying once: Anthropic API error code: "
                           "429 - rate_limit_error",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("INFO vision: action=click", 0), 0u) << lines[1];

  // Without the retry the same answer is a failure at once.
  peer.push(anthropic::error(429));
  auto at_once = ask(share_context(), {.transport_retry = false});
  EXPECT_EQ(at_once.value().reason.rfind("transport error: RateLimitError: ", 0), 0u);
  // Staying under 1500 ms shows that the pause is skipped along with the retry.
  EXPECT_LT(at_once.value().latency_ms, 1500.0);
}

// The client is made after the variable is changed so that it takes the closed port as its
// address. The retry is off to leave out its pause.
TEST_F(ClientTest, NoConnectionIsATransportError) {
  ScopedEnv closed("ANTHROPIC_BASE_URL", "http://127.0.0.1:1");
  auto nowhere = test::client_with_key();
  auto out = ask(share_context(), {.transport_retry = false}, nowhere);
  EXPECT_EQ(out.value().reason,
            "transport error: APIConnectionError: Anthropic API connection error: could not reach "
            "127.0.0.1");
  // Failures are grouped by the first 80 characters of the reason. This text is longer, so the key
  // ends in the middle of the message, at "could not r".
  EXPECT_EQ(nowhere->metrics.failures_by_reason[first_chars(out.value().reason, 80)], 1);
}

// The hook may report its failure through `done` or by throwing. Either way the failure is logged
// as a warning, and the caller gets the same result as without a hook.
TEST_F(ClientTest, TheHookSeesTheResultAndItsFailureChangesNothing) {
  std::vector<Record> seen;
  auto hooked = test::client_with_key(
      {.on_action = [&seen](const ActionResult& r, const Record& ctx, plugin::Done done) {
        seen.push_back(Record{{"action", r.action}, {"ctx", ctx}});
        // The hook finishes later on the loop, and fails.
        asio::post(core::loop(), [done] {
          done(std::make_exception_ptr(std::runtime_error("hook broke")));
        });
      }});
  peer.push(anthropic::tool_use("propose_action", kClick));
  auto out = ask(share_context(), {}, hooked);
  ASSERT_FALSE(out.err()) << out.error();
  EXPECT_EQ(out.value().action, "click");
  EXPECT_EQ(out.value().reason, "the Share button is top right");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["ctx"], share_context());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << log.text();
  // The warning stands before the action line, so the client finishes with the hook before it logs
  // the action.
  EXPECT_EQ(lines[0], "WARNING on_action hook raised: hook broke");
  EXPECT_EQ(lines[1].rfind("INFO vision: action=click", 0), 0u);
  EXPECT_EQ(hooked->metrics.call_count, 1);

  // A hook that throws at once is the same; failures never reach it.
  auto throwing = test::client_with_key(
      {.on_action = [](const ActionResult&, const Record&, plugin::Done) {
        throw std::runtime_error("hook threw");
      }});
  peer.push(anthropic::tool_use("propose_action", kClick));
  EXPECT_EQ(ask(share_context(), {}, throwing).value().action, "click");
  EXPECT_NE(log.text().find("WARNING on_action hook raised: hook threw"), std::string::npos);
}

// Captures the page, adds its size to the context if the caller gave none, and then asks. The hook
// is used as a window on the context the client really worked with.
TEST_F(ClientTest, ActAddsTheViewportToACopyOfTheContext) {
  std::vector<Record> seen;
  auto hooked = test::client_with_key(
      {.on_action = [&seen](const ActionResult&, const Record& ctx, plugin::Done done) {
        seen.push_back(ctx);
        done(nullptr);
      }});
  struct Case {
    const char* name;
    plugin::Screenshot shot;
    Record ctx;
    // A size or ratio of 0 in the capture is replaced by 1280, 800 and 1.0. A viewport already in
    // the context is kept as it is, even when it is no object.
    Record viewport;  // what the hook sees
    // The text takes its size from the capture, not from the context: with "given" as the caller's
    // viewport it still says 800×600.
    std::string viewport_line;
  } cases[] = {
      {"the page's size and ratio", {"png-a", 1024, 700, 2.0}, share_context(),
       {{"w", 1024}, {"h", 700}, {"dpr", 2.0}}, "1024\u00d7700 CSS pixels (DPR 2.0)"},
      {"no size and no ratio reported", {"png-b", 0, 0, 0.0}, share_context(),
       {{"w", 1280}, {"h", 800}, {"dpr", 1.0}}, "1280\u00d7800 CSS pixels (DPR 1.0)"},
      {"the caller's own viewport", {"png-c", 800, 600, 1.0},
       [] {
         Record r = share_context();
         r["viewport"] = "given";
         return r;
       }(),
       "given",
       "800\u00d7600 CSS pixels (DPR 1.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    peer.push(anthropic::tool_use("propose_action", kClick));
    auto call = std::make_shared<LoopCall>();
    call->shot = c.shot;
    Record ctx = c.ctx;
    // A second copy to compare with, since the case's own `ctx` has been handed to `act`.
    const Record original = ctx;
    Outcome<ActionResult> out;
    hooked->act(call, ctx, {.transport_retry = false}, out.done());
    out.wait();
    ASSERT_FALSE(out.err()) << out.error();
    EXPECT_EQ(ctx, original) << "the caller's mapping stays unchanged";
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["viewport"], c.viewport);
    auto req = peer.last_request();
    std::string text = req.json["messages"][0]["content"][1]["text"];
    EXPECT_NE(text.find(c.viewport_line), std::string::npos) << text;
    // The search is for the lower-case key with its colon, so the "# Viewport" heading does not
    // match.
    EXPECT_EQ(text.find("viewport:"), std::string::npos) << "the viewport key is not written";
    EXPECT_EQ(req.json["messages"][0]["content"][0]["source"]["data"], _b64(c.shot.png));
  }

  // A failed capture reaches the caller, and nothing is sent.
  auto call = std::make_shared<LoopCall>();
  call->screenshot_error = "page closed";
  Outcome<ActionResult> out;
  auto before = peer.request_count();
  hooked->act(call, share_context(), {}, out.done());
  out.wait();
  // A capture that fails completes with the error itself and not with a declare_failure result;
  // the act loop words its escalation from such an error.
  EXPECT_EQ(out.error(), "RuntimeError: page closed");
  EXPECT_EQ(peer.request_count(), before);
}

TEST_F(ClientTest, ACancelledCallEndsAtOnceAndItsLateAnswerIsDropped) {
  // The delay leaves time to cancel while the request is under way, and the answer still arrives
  // within the test.
  peer.push(anthropic::tool_use("propose_action", kClick).after(std::chrono::milliseconds(800)));
  auto call = std::make_shared<LoopCall>();
  // Watches the call without holding it. Once it expires, the client has let go of its last
  // reference, which is the sign that the late answer has been dealt with.
  std::weak_ptr<LoopCall> alive = call;
  Outcome<ActionResult> out;
  client->ask(call, "png", ImgMeta{1280, 800, 1.0, 0.0}, share_context(), {}, out.done());
  // Waiting until the peer has the request makes this a cancel in flight and not one before
  // sending.
  ASSERT_TRUE(test::pump_until([&] { return peer.request_count() == 1; }));
  call->cancel();
  // Checked directly after cancel() without running the loop in between, so completion has to
  // happen inside that call.
  EXPECT_TRUE(out.fired()) << "ends at once";
  EXPECT_EQ(out.error(), "RuntimeError: vision call cancelled");
  // The test's own reference must go first, or the weak pointer would never expire and the wait
  // below would fail.
  call.reset();
  // The request's thread hands the late answer back to the loop, where it is dropped.
  ASSERT_TRUE(test::pump_until([&] { return alive.expired(); }));
  EXPECT_EQ(out.times(), 1);
  // A cancelled call is not charged to the budget, whereas a timed-out one is counted once.
  EXPECT_EQ(client->metrics.call_count, 0);
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

// A one-second limit on every call, read when the plug-in loads.
class ClientTimeoutTest : public ClientTest {
 protected:
  // Hands the limit to the base class, whose member sets the variable before SetUp runs. Setting
  // it in a test body would come after the load.
  ClientTimeoutTest() : ClientTest("1") {}
};

TEST_F(ClientTimeoutTest, ATimeOutIsNotRetriedAndItsLateAnswerIsDropped) {
  // 1.8 seconds lies past the one-second limit, so the answer arrives after the result has been
  // delivered.
  peer.push(anthropic::tool_use("propose_action", kClick).after(std::chrono::milliseconds(1800)));
  // A ready answer for a second attempt. If the client did retry, the result would be a click and
  // the request count 2, which the checks below rule out.
  peer.push(anthropic::tool_use("propose_action", kClick));
  auto call = std::make_shared<LoopCall>();
  std::weak_ptr<LoopCall> alive = call;
  Outcome<ActionResult> out;
  client->ask(call, "png", ImgMeta{1280, 800, 1.0, 0.0}, share_context(),
              {.transport_retry = true}, out.done());
  // Let go before the wait, so from here on the client alone keeps the call alive.
  call.reset();
  out.wait();
  ASSERT_FALSE(out.err()) << out.error();
  EXPECT_EQ(out.value().action, "declare_failure");
  EXPECT_EQ(out.value().reason, "vision timeout after 1.0s");
  // The latency is the time until the limit struck; the token counts stay 0 since no answer was
  // read.
  EXPECT_GE(out.value().latency_ms, 1000.0);
  EXPECT_EQ(out.value().input_tokens, 0);
  EXPECT_EQ(peer.request_count(), 1u) << "not retried";
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("WARNING vision: timeout after [0-9]+ms \\(model=claude-peer-light, "
                           "workflow=p2-share\\)")))
      << lines[0];
  // Keeps the loop running until the late answer has come and gone. The three checks after it
  // would prove nothing if made earlier.
  ASSERT_TRUE(test::pump_until([&] { return alive.expired(); }));
  EXPECT_EQ(client->metrics.call_count, 1) << "the late answer is not recorded";
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(peer.request_count(), 1u);
}

}  // namespace
}  // namespace zv::vision
