// The vision login check on a fixture page, judged by the Anthropic peer.
#include "browser/cua/vision_login.hpp"
#include "browser/cua/availability.hpp"
#include "core/loop.hpp"
#include "tests/browser/signin_fixture.hpp"

namespace zv::browser::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace peer = zv::peers::anthropic;

class VisionLogin : public SessionPageTest {
 protected:
  // The request exactly as a vision login pass must send it.
  void expect_vision_request(const peers::RecordedRequest& req, const std::string& model,
                             const std::string& display) {
    ASSERT_TRUE(req.json.is_object());
    std::vector<std::string> keys;
    for (auto it = req.json.begin(); it != req.json.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ElementsAre("model", "max_tokens", "thinking", "messages"));
    EXPECT_EQ(req.json["model"], model);
    EXPECT_EQ(req.json["max_tokens"], 8);
    EXPECT_EQ(req.json["thinking"], (Record{{"type", "disabled"}}));
    const Record& messages = req.json["messages"];
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["role"], "user");
    const Record& content = messages[0]["content"];
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0]["type"], "image");
    EXPECT_EQ(content[0]["source"]["type"], "base64");
    EXPECT_EQ(content[0]["source"]["media_type"], "image/png");
    EXPECT_TRUE(content[0]["source"]["data"].get<std::string>().starts_with("iVBORw0KGgo"));
    EXPECT_EQ(content[1], (Record{{"type", "text"}, {"text", _login_question(display)}}));
    EXPECT_FALSE(req.has_header("anthropic-beta"));
  }
};

TEST_F(VisionLogin, LightYesIsOneRequest) {
  face("chatgpt", "app");
  auto page = open("chatgpt.com", "/session.html");
  anthropic.push(peer::text("YES"));
  auto c = client();
  auto o = outcome(verify_login_cua(page, "ChatGPT", &c));
  ASSERT_FALSE(o.error) << error_text(o.error);
  EXPECT_TRUE(*o.value);
  ASSERT_EQ(anthropic.request_count(), 1u);
  expect_vision_request(anthropic.last_request(), outside::models::VISION_LIGHT_MODEL,
                        "ChatGPT (chatgpt.com)");
  EXPECT_THAT(o.lines, ElementsAre("[INFO] [verify_login_cua:ChatGPT] LOGGED IN ✓ (Claude: YES)"));
}

TEST_F(VisionLogin, NoSettlesThenAsksTheHeavyModel) {
  face("claude", "loading");
  auto page = open("claude.ai", "/session.html");
  anthropic.push(peer::text("NO — a spinner covers the page body"));
  anthropic.push(peer::text("Yes"));
  auto c = client();
  auto started = std::chrono::steady_clock::now();
  auto o = outcome(verify_login_cua(page, "claude", &c));
  ASSERT_FALSE(o.error) << error_text(o.error);
  EXPECT_TRUE(*o.value);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
  auto reqs = anthropic.requests();
  ASSERT_EQ(reqs.size(), 2u);
  expect_vision_request(reqs[0], outside::models::VISION_LIGHT_MODEL, "Claude (claude.ai)");
  expect_vision_request(reqs[1], outside::models::VISION_HEAVY_MODEL, "Claude (claude.ai)");
  EXPECT_THAT(o.lines,
              ElementsAre("[INFO] [verify_login_cua:claude] first pass said NO (NO — a spinner "
                          "covers the page) — re-checking after settle",
                          "[INFO] [verify_login_cua:claude] LOGGED IN ✓ on retry (Opus: Yes)"));
}

TEST_F(VisionLogin, RepliesAreReadFromTheFirstTextBlock) {
  face("gemini", "app");
  auto page = open("gemini.google.com", "/session.html");
  struct Case {
    peers::Reply reply;
    bool yes;
    const char* raw;
  } cases[] = {
      {peer::text("Yes."), true, "Yes."},
      {peer::text("YES"), true, "YES"},
      {peer::text(" \nyes, signed in"), true, "yes, signed in"},
      {peer::text("No"), false, "No"},
      {peer::text("Y"), false, "Y"},
      {peer::text(""), false, ""},
      {peer::content(Record::array(
           {Record{{"type", "text"}, {"text", ""}}, Record{{"type", "text"}, {"text", "YES"}}})),
       false, ""},
      {peer::tool_use("computer", Record{{"action", "screenshot"}}), false, ""},
  };
  auto c = client();
  for (auto& cs : cases) {
    anthropic.push(cs.reply);
    auto got = run(_cua_login_call(page, "gemini", &c));
    EXPECT_EQ(got.first, cs.yes) << cs.raw;
    EXPECT_EQ(got.second, cs.raw);
  }
  // A key outside the table is named in the question as given.
  anthropic.push(peer::text("YES"));
  run(_cua_login_call(page, "Poe", &c));
  EXPECT_THAT(anthropic.last_request().json["messages"][0]["content"][1]["text"].get<std::string>(),
              ::testing::StartsWith("Screenshot of Poe.\n\n"));
}

TEST_F(VisionLogin, StructuralFailureOnTheFirstPassEscapesAtOnce) {
  face("chatgpt", "app");
  auto page = open("chatgpt.com", "/session.html");
  struct Case {
    int status;
  } cases[] = {{429}, {401}, {529}};
  auto c = client();
  for (auto cs : cases) {
    const size_t before = anthropic.request_count();
    anthropic.push(peer::error(cs.status));
    anthropic.push(peer::text("YES"));  // must stay unasked
    auto started = std::chrono::steady_clock::now();
    auto o = outcome(verify_login_cua(page, "chatgpt", &c));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
    ASSERT_TRUE(o.error) << cs.status;
    EXPECT_THROW(std::rethrow_exception(o.error), CuaUnavailableError);
    EXPECT_THAT(error_text(o.error), HasSubstr("error code: " + std::to_string(cs.status)));
    EXPECT_EQ(anthropic.request_count(), before + 1);
    EXPECT_TRUE(o.lines.empty());
    // Drain the reply the check never asked for.
    run(_cua_login_call(page, "chatgpt", &c));
  }
}

TEST_F(VisionLogin, TwoPassingApiFailuresAreSignedOut) {
  face("chatgpt", "app");
  auto page = open("chatgpt.com", "/session.html");
  anthropic.push(peer::error(503));
  anthropic.push(peer::error(503));
  auto c = client();
  auto o = outcome(verify_login_cua(page, "chatgpt", &c));
  ASSERT_FALSE(o.error) << error_text(o.error);
  EXPECT_FALSE(*o.value);
  EXPECT_EQ(anthropic.request_count(), 2u);
  ASSERT_EQ(o.lines.size(), 2u);
  EXPECT_THAT(o.lines[0], HasSubstr("first pass said NO (API error: Anthropic API error)"));
  EXPECT_EQ(o.lines[1],
            "[INFO] [verify_login_cua:chatgpt] NOT LOGGED IN ✗ (Claude both passes: 'API error: "
            "Anthropic' / 'API error: Anthropic')");
}

TEST_F(VisionLogin, ACallersTimeOutEndsAHeldCheckAtOnce) {
  face("chatgpt", "app");
  auto page = open("chatgpt.com", "/session.html");
  anthropic.push(peer::text("YES").after(std::chrono::milliseconds(4000)));
  auto c = client();
  const auto started = std::chrono::steady_clock::now();
  auto check = verify_login_cua(page, "ChatGPT", &c);
  EXPECT_THROW(run(core::with_timeout(std::move(check), std::chrono::milliseconds(300))), core::TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

TEST_F(VisionLogin, NoClientIsAFailedRequest) {
  auto page = open("chatgpt.com", "/session.html");
  auto got = run(_cua_login_call(page, "chatgpt", nullptr));
  EXPECT_FALSE(got.first);
  EXPECT_TRUE(got.second.starts_with("API error: ")) << got.second;
}

TEST_F(VisionLogin, ClosedPageIsAScreenshotErrorOnBothPasses) {
  auto page = open("chatgpt.com", "/session.html");
  run(page->close());
  auto c = client();
  auto o = outcome(verify_login_cua(page, "chatgpt", &c));
  ASSERT_FALSE(o.error) << error_text(o.error);
  EXPECT_FALSE(*o.value);
  EXPECT_EQ(anthropic.request_count(), 0u);
  ASSERT_EQ(o.lines.size(), 4u);
  EXPECT_TRUE(o.lines[0].starts_with("[WARN] [verify_login_cua:chatgpt] screenshot failed: "));
  EXPECT_THAT(o.lines[1], HasSubstr("first pass said NO (screenshot error: Target page,)"));
  EXPECT_TRUE(o.lines[2].starts_with("[WARN] [verify_login_cua:chatgpt] screenshot failed: "));
  EXPECT_THAT(o.lines[3], HasSubstr("NOT LOGGED IN ✗ (Claude both passes: 'screenshot error: Ta' / "
                                    "'screenshot error: Ta')"));
}

}  // namespace
}  // namespace zv::browser::test
