// The session-cookie predicate over cookie records as the jar read returns them, and the
// tables it and the sign-in wall probe read.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "control/signin.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"

namespace zv::control {
namespace {

// Wall-clock time in seconds since the epoch, the unit of a cookie's "expires". The fraction is
// kept.
double now_sec() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The defaults make a live session cookie. Value and expiry are taken as Records so that a case
// can pass the wrong type, and null leaves the field out altogether, which is a different input
// from an empty value or from -1.
Record cookie(std::string domain, std::string name, Record value = "v", Record expires = -1) {
  Record c = Record::object();
  c["domain"] = std::move(domain);
  c["name"] = std::move(name);
  if (!value.is_null()) c["value"] = std::move(value);
  if (!expires.is_null()) c["expires"] = std::move(expires);
  return c;
}

// One passing cookie in the list is enough. The host is compared without regard to case and the
// name with it, and a chunk suffix needs its dot: the name plus ".0" counts, the name plus "0"
// does not.
TEST(SignInRules, CookiePredicate) {
  // Read once for the whole table. An expiry one second back is past whenever the predicate reads
  // its own clock, and one an hour ahead leaves ample room for a slow run.
  const double now = now_sec();
  const std::string chatgpt = "__Secure-next-auth.session-token";
  struct Case {
    const char* what;
    std::vector<Record> cookies;
    std::string agent;
    bool present;
  };
  // The host must match on a label boundary: "evilchatgpt.com" ends in "chatgpt.com" but has no
  // dot before it, so it fails. For the expiry, -1, 0, a missing field and text all count as no
  // expiry. The text "1" is thus not taken for a time just after the epoch, which would be long
  // past.
  const std::vector<Case> cases = {
      {"exact host", {cookie("chatgpt.com", chatgpt)}, "chatgpt", true},
      {"leading dots", {cookie("..chatgpt.com", chatgpt)}, "chatgpt", true},
      {"subdomain", {cookie("auth.chatgpt.com", chatgpt)}, "chatgpt", true},
      {"host in other case", {cookie(".ChatGPT.COM", chatgpt)}, "chatgpt", true},
      {"look-alike host", {cookie("evilchatgpt.com", chatgpt)}, "chatgpt", false},
      {"host as a prefix", {cookie("chatgpt.com.evil.test", chatgpt)}, "chatgpt", false},
      {"chunked name", {cookie("chatgpt.com", chatgpt + ".0")}, "chatgpt", true},
      {"chunk without a dot", {cookie("chatgpt.com", chatgpt + "0")}, "chatgpt", false},
      {"name in other case", {cookie("chatgpt.com", "__secure-next-auth.session-token")}, "chatgpt", false},
      {"empty value", {cookie("chatgpt.com", chatgpt, "")}, "chatgpt", false},
      {"no value", {cookie("chatgpt.com", chatgpt, nullptr)}, "chatgpt", false},
      {"empty value, then a live one",
       {cookie("chatgpt.com", chatgpt, ""), cookie(".chatgpt.com", chatgpt + ".1")}, "chatgpt", true},
      {"session cookie (-1)", {cookie("chatgpt.com", chatgpt, "v", -1)}, "chatgpt", true},
      {"expires 0", {cookie("chatgpt.com", chatgpt, "v", 0)}, "chatgpt", true},
      {"no expiry", {cookie("chatgpt.com", chatgpt, "v", nullptr)}, "chatgpt", true},
      {"expired a second ago", {cookie("chatgpt.com", chatgpt, "v", now - 1)}, "chatgpt", false},
      {"expires in an hour", {cookie("chatgpt.com", chatgpt, "v", now + 3600)}, "chatgpt", true},
      {"expiry as text", {cookie("chatgpt.com", chatgpt, "v", "1")}, "chatgpt", true},
      {"no domain", {Record{{"name", chatgpt}, {"value", "v"}}}, "chatgpt", false},
      {"claude", {cookie(".claude.ai", "sessionKey")}, "claude", true},
      {"claude's cookie for chatgpt", {cookie(".claude.ai", "sessionKey")}, "chatgpt", false},
      {"google apex for gemini", {cookie(".google.com", "SID")}, "gemini", true},
      {"google subdomain for notebooklm", {cookie("accounts.google.com", "__Secure-3PSID")}, "notebooklm", true},
      {"google look-alike", {cookie("notgoogle.com", "SID")}, "gemini", false},
      {"no rule for youtube", {cookie(".youtube.com", "SID"), cookie(".google.com", "SID")}, "youtube", false},
      {"key in other case", {cookie("chatgpt.com", chatgpt)}, "ChatGPT", false},
      {"empty list", {}, "chatgpt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_auth_cookie_present_in(c.cookies, c.agent), c.present);
  }
}

// Runs the predicate over the whole Google list for both agents that use it.
TEST(SignInRules, EachGoogleNameIsASession) {
  // Fatal, so a change in the length of the list stops the test here, before the loop.
  ASSERT_EQ(core::_SECURITY_GOOGLE_AUTH_COOKIE_NAMES.size(), 13u);
  for (auto name : core::_SECURITY_GOOGLE_AUTH_COOKIE_NAMES) {
    SCOPED_TRACE(std::string(name));
    for (const char* agent : {"gemini", "notebooklm"}) {
      EXPECT_TRUE(_auth_cookie_present_in({cookie(".google.com", std::string(name))}, agent));
      // The chunk rule holds for the Google names too, not just for ChatGPT's split token.
      EXPECT_TRUE(_auth_cookie_present_in({cookie(".google.com", std::string(name) + ".2")}, agent));
    }
  }
  // The counter-example: the right host, but a name that is not in the list.
  EXPECT_FALSE(_auth_cookie_present_in({cookie(".google.com", "NID")}, "gemini"));
}

// Pins the agents that have a cookie rule, and their order. A key outside this list, such as
// "youtube", has no rule and so is reported as having no session cookie.
TEST(SignInRules, Tables) {
  std::vector<std::string> keys;
  for (const auto& [k, rule] : _PHASE_GATE_AUTH_COOKIES()) keys.push_back(std::string(k));
  EXPECT_EQ(keys, (std::vector<std::string>{"chatgpt", "claude", "gemini", "notebooklm"}));
  EXPECT_EQ(_auth_cookie_rule("gemini")->names.size(), 13u);
  // Both Google agents look at the same host, so one Google sign-in serves the two of them.
  EXPECT_EQ(_auth_cookie_rule("notebooklm")->host, _auth_cookie_rule("gemini")->host);
  for (auto fragment : core::_LOGIN_HOST_NEGATIVES) {
    SCOPED_TRACE(std::string(fragment));
    // The wall probe finds these fragments in addresses of mixed case, such as /ServiceLogin. A
    // fragment with a capital in it could not match an address that has been lowered.
    for (char ch : fragment) EXPECT_FALSE(ch >= 'A' && ch <= 'Z');
  }
}

}  // namespace
}  // namespace zv::control
