// The pure parts of the session checks: Anthropic error kinds, the delivery address check,
// the sign-in tables and the login question.
#include <gmock/gmock.h>

#include <algorithm>
#include <string>

#include "browser/cua/availability.hpp"
#include "browser/delivery_email.hpp"
#include "browser/login_check.hpp"
#include "browser/cua/vision_login.hpp"
#include "core/paths.hpp"

namespace zv::browser {
namespace {

using ::testing::HasSubstr;

TEST(AnthropicErrKind, RulesInOrder) {
  struct Case {
    const char* text;
    const char* kind;
  } cases[] = {
      // Rule order: a rate limit wins over everything after it.
      {"Anthropic API error code: 429 - overloaded_error: Overloaded", "rate_limit"},
      {"RATE LIMIT reached", "rate_limit"},
      {"error type rate_limit_error", "rate_limit"},
      {"Too Many Requests", "rate_limit"},
      {"Anthropic API error code: 400 - invalid_request_error: You have reached your specified "
       "API usage limits.",
       "key"},
      {"You have reached your Workspace API Usage Limits", "key"},
      {"Anthropic API error code: 401 - authentication_error: invalid x-api-key", "key"},
      {"401 Unauthorized", "key"},
      {"error code: 401 - bad api_key header", "key"},
      {"authentication_error", "key"},
      // 400 without "usage limit" and a bare 401 fall through.
      {"Anthropic API error code: 400 - invalid_request_error: max_tokens: Field required",
       "other"},
      {"status 401", "other"},
      {"Anthropic API error code: 529 - overloaded_error: Overloaded", "overload"},
      {"the service is OVERLOADED", "overload"},
      {"Anthropic API error code: 403 - permission_error: no permission", "transient"},
      {"Anthropic API error code: 503 - api_error: Internal server error", "transient"},
      {"request id req_0150042 failed", "transient"},  // a code inside other text counts
      {"Anthropic API request timed out (api.anthropic.com)", "transient"},
      {"Read Timeout", "transient"},
      {"Connection refused", "transient"},
      {"No Anthropic client for the vision check", "other"},
      {"", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(_anthropic_err_kind(c.text), c.kind) << c.text;
}

TEST(ValidateEmail, ReasonsForEveryKindOfValue) {
  const std::string local64(64, 'a');
  auto address_of = [](size_t n) {  // n characters: "x...x@example.com"
    return std::string(n - 12, 'x') + "@example.com";
  };
  const std::string long100 = std::string(100, 'b');
  struct Case {
    Record in;
    bool ok;
    std::string reason;
  } cases[] = {
      {nullptr, false, "empty or non-string email"},
      {"", false, "empty or non-string email"},
      {42, false, "empty or non-string email"},
      {Record::array({"a@b.co"}), false, "empty or non-string email"},
      {"   ", false, "email format invalid: "},
      {"  ada@example.com\n", true, ""},
      {"ada.lovelace+runs@mail.example.co.uk", true, ""},
      {"a..b@example.com", true, ""},
      {"ada@my_host.example", true, ""},
      {"ada@example", false, "email format invalid: ada@example"},
      {"ada@.example.com", false, "email format invalid: ada@.example.com"},
      {"ada@example.com extra", false, "email format invalid: ada@example.com extra"},
      {"名前@例え.日本", true, ""},
      {"пользователь@пример.рф", true, ""},
      {address_of(320), true, ""},
      {address_of(321), false, "email too long"},
      {long100, false, "email format invalid: " + std::string(60, 'b')},
  };
  for (const auto& c : cases) {
    auto [ok, reason] = validate_email(c.in);
    EXPECT_EQ(ok, c.ok) << c.in.dump();
    EXPECT_EQ(reason, c.reason) << c.in.dump();
  }
  // Characters, not bytes: 320 two-byte letters pass the length rule.
  std::string wide;
  for (int i = 0; i < 308; ++i) wide += "é";
  wide += "@example.com";
  EXPECT_EQ(validate_email(wide), std::make_pair(true, std::string()));
  EXPECT_EQ(validate_email("é" + wide).second, "email too long");
}

TEST(LoginTables, StartPagesAndDisplayNamesUseTheServiceHosts) {
  ASSERT_EQ(LOGIN_PLATFORMS.size(), 4u);
  const char* roots[][2] = {{"chatgpt", "https://chatgpt.com/"},
                            {"gemini", "https://gemini.google.com/app"},
                            {"claude", "https://claude.ai/chats"},
                            {"notebooklm", "https://notebooklm.google.com/"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(LOGIN_PLATFORMS[i].key, roots[i][0]);
    EXPECT_EQ(LOGIN_PLATFORMS[i].root, roots[i][1]);
    EXPECT_FALSE(LOGIN_PLATFORMS[i].markers.empty());
    EXPECT_EQ(login_platform(roots[i][0]), &LOGIN_PLATFORMS[i]);
  }
  EXPECT_EQ(login_platform("ChatGPT"), nullptr);  // callers lower-case first
  EXPECT_EQ(_PLATFORM_DISPLAY.at("chatgpt"), "ChatGPT (chatgpt.com)");
  EXPECT_EQ(_PLATFORM_DISPLAY.at("gemini"), "Google Gemini (gemini.google.com)");
  EXPECT_EQ(_PLATFORM_DISPLAY.at("claude"), "Claude (claude.ai)");
  EXPECT_EQ(_PLATFORM_DISPLAY.at("notebooklm"), "Google NotebookLM (notebooklm.google.com)");
}

TEST(LoginQuestion, FiveParagraphsNamingThePlatform) {
  const std::string q = _login_question("Claude (claude.ai)");
  EXPECT_TRUE(q.starts_with("Screenshot of Claude (claude.ai).\n\nSay YES if the authenticated"));
  EXPECT_THAT(q, HasSubstr("a Google account picker at accounts.google.com, or a marketing "
                           "landing page where the dominant action is \"Log in\" / \"Sign "
                           "up\".\n\n"));
  EXPECT_THAT(q, HasSubstr("labelled \"Log in\" on an otherwise-authenticated page"));
  EXPECT_THAT(q, HasSubstr("visible and usable — e.g.,"));
  EXPECT_THAT(q, HasSubstr("login wall — answer YES in those cases.\n\n"));
  EXPECT_TRUE(q.ends_with("\n\nReply with ONLY one word: YES or NO."));
  size_t breaks = 0;
  for (size_t i = q.find("\n\n"); i != std::string::npos; i = q.find("\n\n", i + 2)) ++breaks;
  EXPECT_EQ(breaks, 4u);
  EXPECT_EQ(std::count(q.begin(), q.end(), '\n'), 8);  // no single line breaks
}

}  // namespace
}  // namespace zv::browser
