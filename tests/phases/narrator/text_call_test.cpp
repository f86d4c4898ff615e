// The narrator's text call against the loopback Gemini and Anthropic peers: every row of its
// failure table with the result, the log lines and the holder; the requests as sent; the held
// replies that end at the 5 s inactivity limit.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/api_keys.hpp"
#include "core/capture.hpp"
#include "outside/models.hpp"
#include "peers/anthropic_peer.hpp"
#include "peers/gemini_peer.hpp"
#include "phases/narrator/text_call.hpp"
#include "testkit/records.hpp"
#include "testkit/testkit.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using peers::Reply;
using testkit::ScopedEnv;
namespace gem = peers::gemini;
namespace ant = peers::anthropic;
using Result = std::pair<std::optional<std::string>, int>;

const std::string kGeminiKey = "AIzaNARRATOR-gemini-key-0042";
const std::string kClaudeKey = "sk-ant-NARRATOR-claude-key-0042";
const std::string kLead = "[WARN] [narrator] Gemini gemini-narr";
const std::string kRunningOn = " \u2014 narration is running on haiku-narr until this is fixed";
const std::string kFallingBack = " \u2014 falling back to haiku-narr";

Reply raw(int status, std::string body, std::string type = "application/json") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

Record fresh_holder() { return Record{{"gemini_downgrade_logged", false}, {"last_vendor", ""}}; }

class TextCallTest : public testkit::HomeTest {
 protected:
  TextCallTest() {
    outside::models::GEMINI_TEXT = "gemini-narr";
    outside::models::NARRATOR_HAIKU = "haiku-narr";
    gemini.require_key(kGeminiKey);
    claude.require_key(kClaudeKey);
    core::_reset_resolved_key_cache();
  }
  ~TextCallTest() override { core::_reset_resolved_key_cache(); }

  // The call, with what it printed; `lines` are the narrator's log lines without their time.
  Result call(const std::string& user, Record* holder, bool use_gemini = true,
              const std::string& key = kGeminiKey, int max_tokens = 200) {
    Result r;
    out = core::test::captured(
        [&] { r = _call_text_narrator("Be brief.", user, key, use_gemini, holder, max_tokens); });
    lines.clear();
    for (auto& l : core::test::log_tails(out))
      if (l.find("[narrator]") != std::string::npos) lines.push_back(l);
    return r;
  }

  peers::GeminiPeer gemini;
  peers::AnthropicPeer claude;
  ScopedEnv gemini_base{"GEMINI_BASE_URL", gemini.url()};
  ScopedEnv claude_base{"ANTHROPIC_BASE_URL", claude.url()};
  ScopedEnv claude_key{"ANTHROPIC_API_KEY", kClaudeKey};
  std::string out;
  std::vector<std::string> lines;
};

TEST_F(TextCallTest, FailureTable) {
  const Record violations = Record::parse(R"({"error": {"code": 400, "status": "INVALID_ARGUMENT",
      "message": "Invalid JSON payload received. Unknown name \"thinkingConfig\".",
      "details": [{"@type": "type.googleapis.com/google.rpc.BadRequest",
                   "fieldViolations": [{"field": "generation_config.thinking_config",
                                        "description": "Unknown name"}]}]}})");
  struct Row {
    std::string name;
    std::vector<Reply> gemini, claude;
    Result want;
    std::string line;  // "" for none
    std::string vendor;
    bool use_gemini = true;
    std::string key = kGeminiKey;
    bool claude_key = true;
  };
  const std::vector<Row> rows = {
      {"Gemini answers", {gem::text("  Gemini reads sources.  ")}, {}, {"Gemini reads sources.", 200}, "", "gemini"},
      {"only the first part",
       {gem::candidates(Record::parse(R"([{"content": {"parts": [{"text": "First."}, {"text": "Second."}]}},
                                          {"content": {"parts": [{"text": "Other."}]}}])"))},
       {}, {"First.", 200}, "", "gemini"},
      {"Gemini rate limit", {gem::error(429)}, {}, {"", 429}, "", ""},
      {"400 with field violations", {raw(400, violations.dump())}, {ant::text(" Claude reads. ")},
       {"Claude reads.", 200},
       kLead + " refused the call \u2014 HTTP 400 INVALID_ARGUMENT: Invalid JSON payload received. "
               "Unknown name \"thinkingConfig\". [generation_config.thinking_config: Unknown name]" + kRunningOn,
       "haiku"},
      {"HTML 502 page", {raw(502, "<html>\n  <body>\n\t<h1>502  Bad Gateway</h1>\n</body></html>", "text/html")},
       {ant::text("Claude.")}, {"Claude.", 200},
       kLead + " refused the call \u2014 HTTP 502 <html> <body> <h1>502 Bad Gateway</h1> </body></html>" + kRunningOn,
       "haiku"},
      {"empty candidates and a block reason",
       {gem::candidates(Record::array(), Record{{"blockReason", "SAFETY"}})}, {ant::text("Claude.")},
       {"Claude.", 200}, kLead + " returned 200 with no text (blockReason=SAFETY)" + kRunningOn, "haiku"},
      {"empty candidates alone", {gem::candidates(Record::array())}, {ant::text("Claude.")}, {"Claude.", 200},
       kLead + " returned 200 with no text (no finishReason and no blockReason)" + kRunningOn, "haiku"},
      {"blank text", {gem::text("   ", "MAX_TOKENS")}, {ant::text("Claude.")}, {"Claude.", 200},
       kLead + " returned 200 with no text (finishReason=MAX_TOKENS)" + kRunningOn, "haiku"},
      {"non-JSON 200 body", {raw(200, "not json at all", "text/plain")}, {ant::text("Claude.")}, {"Claude.", 200},
       kLead + " sent a 200 body we could not read (JSONDecodeError)" + kFallingBack, "haiku"},
      {"candidates a text", {raw(200, R"({"candidates": "abc"})")}, {ant::text("Claude.")}, {"Claude.", 200},
       kLead + " sent a 200 body we could not read (TypeError)" + kFallingBack, "haiku"},
      {"parts an object", {raw(200, R"({"candidates": [{"content": {"parts": {"text": "x"}}}]})")},
       {ant::text("Claude.")}, {"Claude.", 200},
       kLead + " sent a 200 body we could not read (TypeError)" + kFallingBack, "haiku"},
      {"text a number", {raw(200, R"({"candidates": [{"content": {"parts": [{"text": 5}]}}]})")},
       {ant::text("Claude.")}, {"Claude.", 200},
       kLead + " sent a 200 body we could not read (TypeError)" + kFallingBack, "haiku"},
      {"body a list", {raw(200, "[1]")}, {ant::text("Claude.")}, {"Claude.", 200},
       kLead + " sent a 200 body we could not read (AttributeError)" + kFallingBack, "haiku"},
      {"error member a text", {raw(400, R"({"error": "bad"})")}, {ant::text("Claude.")}, {"Claude.", 200},
       kLead + " error (AttributeError: 'str' object has no attribute 'get')" + kFallingBack, "haiku"},
      {"keys echoed in an error body",
       {gem::error(403, "key " + kGeminiKey + " and " + kClaudeKey + " refused")}, {ant::text("Claude.")},
       {"Claude.", 200}, kLead + " refused the call \u2014 HTTP 403 PERMISSION_DENIED: key *** and *** refused" + kRunningOn,
       "haiku"},
      {"Claude answers without text", {gem::error(500)},
       {ant::content(Record::parse(R"([{"type": "tool_use", "id": "t1", "name": "x", "input": {}}])"))},
       {"", 200}, kLead + " refused the call \u2014 HTTP 500 INTERNAL: An internal error has occurred." + kRunningOn, "haiku"},
      {"Claude rate limit", {gem::error(500)}, {ant::error(429)}, {"", 429},
       kLead + " refused the call \u2014 HTTP 500 INTERNAL: An internal error has occurred." + kRunningOn, ""},
      {"Claude fails", {gem::error(500)}, {ant::error(500)}, {std::nullopt, 0},
       kLead + " refused the call \u2014 HTTP 500 INTERNAL: An internal error has occurred." + kRunningOn, ""},
      {"no Anthropic key", {gem::error(503, "Busy.")}, {}, {std::nullopt, 0},
       kLead + " refused the call \u2014 HTTP 503 UNAVAILABLE: Busy." + kRunningOn, "", true, kGeminiKey, false},
      {"Gemini switched off", {}, {ant::text("Claude.")}, {"Claude.", 200}, "", "haiku", false},
      {"no Gemini key", {}, {ant::text("Claude.")}, {"Claude.", 200}, "", "haiku", true, ""},
      {"neither", {}, {}, {std::nullopt, 0}, "", "", false, kGeminiKey, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv key_env("ANTHROPIC_API_KEY", row.claude_key ? std::optional<std::string>(kClaudeKey)
                                                          : std::nullopt);
    core::_reset_resolved_key_cache();
    const size_t g0 = gemini.request_count(), c0 = claude.request_count();
    auto push_all = [&] {
      for (const auto& r : row.gemini) gemini.push(r);
      for (const auto& r : row.claude) claude.push(r);
    };
    push_all();
    Record holder = fresh_holder();
    holder["other"] = 7;
    EXPECT_EQ(call("Narrate.", &holder, row.use_gemini, row.key), row.want);
    EXPECT_EQ(lines, row.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.line});
    EXPECT_EQ(holder["last_vendor"], row.vendor);
    EXPECT_EQ(holder["gemini_downgrade_logged"], !row.line.empty());
    EXPECT_EQ(holder["other"], 7);
    EXPECT_EQ(gemini.request_count() - g0, row.gemini.size());
    EXPECT_EQ(claude.request_count() - c0, row.claude.size());
    EXPECT_EQ(out.find(kGeminiKey), std::string::npos);
    EXPECT_EQ(out.find(kClaudeKey), std::string::npos);

    // The same holder again: the line is not logged twice.
    push_all();
    EXPECT_EQ(call("Narrate.", &holder, row.use_gemini, row.key), row.want);
    EXPECT_TRUE(lines.empty()) << out;
    // No holder: nothing is logged on any path.
    push_all();
    EXPECT_EQ(call("Narrate.", nullptr, row.use_gemini, row.key), row.want);
    EXPECT_TRUE(lines.empty()) << out;
    EXPECT_EQ(gemini.pending(), 0u);
    EXPECT_EQ(claude.pending(), 0u);
  }
}

TEST_F(TextCallTest, RequestsAsSent) {
  gemini.push(gem::error(500));
  claude.push(ant::text("Claude."));
  Record holder = fresh_holder();
  EXPECT_EQ(call(" \n\t", &holder, true, kGeminiKey, 220), Result("Claude.", 200));
  const std::string fallback = "Narrate the current pipeline moment in one present-tense sentence.";

  const auto g = gemini.last_request();
  EXPECT_EQ(g.path, "/v1beta/models/gemini-narr:generateContent");
  EXPECT_EQ(g.api_key, kGeminiKey);
  EXPECT_FALSE(g.key_in_query());
  EXPECT_EQ(g.target.find(kGeminiKey), std::string::npos);
  EXPECT_EQ(g.header("content-type"), "application/json");
  EXPECT_EQ(testkit::keys_of(g.json),
            (std::vector<std::string>{"contents", "systemInstruction", "generationConfig"}));
  EXPECT_EQ(g.json["contents"], Record::parse(R"([{"role": "user", "parts": [{"text": ")" + fallback + R"("}]}])"));
  EXPECT_EQ(g.json["systemInstruction"], Record::parse(R"({"parts": [{"text": "Be brief."}]})"));
  EXPECT_EQ(testkit::keys_of(g.json["generationConfig"]),
            (std::vector<std::string>{"temperature", "maxOutputTokens", "thinkingConfig"}));
  EXPECT_EQ(g.json["generationConfig"],
            Record::parse(R"({"temperature": 0.2, "maxOutputTokens": 220, "thinkingConfig": {"thinkingBudget": 0}})"));

  const auto c = claude.last_request();
  EXPECT_EQ(c.path, "/v1/messages");
  EXPECT_EQ(c.header("x-api-key"), kClaudeKey);
  EXPECT_EQ(testkit::keys_of(c.json), (std::vector<std::string>{"model", "max_tokens", "system", "messages"}));
  EXPECT_EQ(c.json["model"], "haiku-narr");
  EXPECT_EQ(c.json["max_tokens"], 220);
  EXPECT_EQ(c.json["system"], "Be brief.");
  EXPECT_EQ(c.json["messages"],
            Record::parse(R"([{"role": "user", "content": ")" + fallback + R"("}])"));

  // An empty system instruction is still sent to both.
  gemini.push(gem::error(500));
  claude.push(ant::text("Claude."));
  _call_text_narrator("", "Say it.", kGeminiKey, true, nullptr, 200);
  EXPECT_EQ(gemini.last_request().json["systemInstruction"], Record::parse(R"({"parts": [{"text": ""}]})"));
  EXPECT_EQ(gemini.last_request().json["contents"][0]["parts"][0]["text"], "Say it.");
  EXPECT_EQ(claude.last_request().json["system"], "");
  EXPECT_EQ(claude.last_request().json["messages"][0]["content"], "Say it.");
}

TEST_F(TextCallTest, HeldRepliesEndAtTheInactivityLimit) {
  // Gemini holds its reply past 5 s: the " error (" line, and Claude answers.
  gemini.push(gem::text("Too late.").after(8s));
  claude.push(ant::text("Claude in time."));
  Record holder = fresh_holder();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call("Narrate.", &holder), Result("Claude in time.", 200));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(lines, std::vector<std::string>{kLead + " error (APITimeoutError: Gemini API request timed out "
                                                    "(127.0.0.1))" + kFallingBack});
  EXPECT_EQ(holder["last_vendor"], "haiku");

  // Claude holds its reply: no answer.
  claude.push(ant::text("Too late.").after(8s));
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call("Narrate.", &holder, false), Result(std::nullopt, 0));
  took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 8s);
}

TEST_F(TextCallTest, AnUnreachableGeminiFallsToClaude) {
  ScopedEnv closed("GEMINI_BASE_URL", "http://127.0.0.1:9");
  claude.push(ant::text("Claude."));
  Record holder = fresh_holder();
  EXPECT_EQ(call("Narrate.", &holder), Result("Claude.", 200));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(kLead + " error (APIConnectionError: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(kFallingBack)) << lines[0];
}

}  // namespace
}  // namespace zv::phases
