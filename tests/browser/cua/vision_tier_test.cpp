// The paid-tier check by vision: the Anthropic peer's verdicts cross-checked with real page
// reads on the plan fixtures.
#include "browser/cua/vision_tier.hpp"
#include "browser/cua/availability.hpp"
#include "outside/prompts.hpp"
#include "tests/browser/signin_fixture.hpp"

namespace zv::browser::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace peer = zv::peers::anthropic;

// Each test follows one path: set up a page, queue the peer's replies, run `_cua_pro_tier_call`
// through `outcome`, then check its value, error and log lines against the request the peer
// recorded. The replies must be queued before the call, because the request goes out during it.
class VisionTier : public SessionPageTest {
 protected:
  // The controls are stored before the page opens, so the load finds them. `platform` must be
  // lower case: it is part of the state key, and any name other than "gemini" opens chatgpt.com.
  cdp::PagePtr plan_page(const std::string& platform, Record controls) {
    server.set_state(platform + "-plan", Record{{"controls", std::move(controls)}});
    const std::string host = platform == "gemini" ? "gemini.google.com" : "chatgpt.com";
    return open(host, "/plan.html");
  }
  static Record chip(const std::string& text) {
    return Record::array({Record{{"kind", "chip"}, {"text", text}}});
  }
  static Record upsell(const std::string& text) {
    return Record::array({Record{{"kind", "button"}, {"text", text}}});
  }
  // Checks the whole shape of a request, so an added, missing or reordered top-level member fails.
  // The light and the heavy request differ only in model and question; the token cap and the
  // disabled thinking are the same for both.
  void expect_tier_request(const peers::RecordedRequest& req, const std::string& model,
                           std::string_view question) {
    std::vector<std::string> keys;
    for (auto it = req.json.begin(); it != req.json.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ElementsAre("model", "max_tokens", "thinking", "messages"));
    EXPECT_EQ(req.json["model"], model);
    EXPECT_EQ(req.json["max_tokens"], 8);
    EXPECT_EQ(req.json["thinking"], (Record{{"type", "disabled"}}));
    const Record& content = req.json["messages"][0]["content"];
    // Comes before the lines that index both blocks. As an ASSERT in a helper it leaves only this
    // function, and the calling test goes on.
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0]["source"]["media_type"], "image/png");
    EXPECT_EQ(content[1], (Record{{"type", "text"}, {"text", question}}));
    EXPECT_FALSE(req.has_header("anthropic-beta"));
  }
  const std::string& light() { return outside::models::VISION_LIGHT_MODEL; }
  const std::string& heavy() { return outside::models::VISION_HEAVY_MODEL; }
};

// A PRO verdict is taken without a page read, and so is Claude's FREE. A FREE for Gemini or
// ChatGPT is checked against the page: a plan marker turns it into "pro", an upsell confirms
// "free", and neither gives "unsure". Every case costs exactly one request, because none starts
// with an unclear light answer.
TEST_F(VisionTier, VerdictsAndTheirPageCrossChecks) {
  auto c = client();
  struct Case {
    const char* what;
    std::string platform;  // as passed
    Record page_controls;  // on the platform's plan page (Claude: its start page)
    peers::Reply reply;
    // ChatGPT expects the heavy model on the first request, so its unclear answer has no stronger
    // model left to go to and ends at once.
    std::string model;
    // The verdict goes by how the trimmed answer begins, in either case: "\n Professional" gives
    // "pro", and "Free." counts as FREE despite its full stop.
    const char* want;
    // Empty means the call must log nothing at all, not that the line goes unchecked.
    std::string line;  // the check's own line (the page read logs its signals line first)
  } cases[] = {
      {"ChatGPT goes to the heavy model at once", "ChatGPT", Record::array(), peer::text("PRO"),
       heavy(), "pro", ""},
      {"a longer word beginning with pro", "gemini", Record::array(), peer::text("\n Professional"),
       light(), "pro", ""},
      {"Claude's FREE is final", "claude", Record::array(), peer::text("FREE"), light(), "free",
       ""},
      {"Gemini FREE overruled by a plan marker", "gemini", chip("Gemini Advanced"),
       peer::text("free"), light(), "pro",
       "[INFO] [pro_tier:gemini] vision said FREE but DOM shows a current-plan Pro marker — "
       "trusting DOM (pro)"},
      {"Gemini FREE confirmed by an upsell", "gemini", upsell("Upgrade to Google AI Pro"),
       peer::text("Free."), light(), "free",
       "[INFO] [pro_tier:gemini] vision FREE + DOM upsell CTA present — confirmed free"},
      {"ChatGPT FREE with nothing on the page", "chatgpt", Record::array(), peer::text("FREE"),
       heavy(), "unsure",
       "[INFO] [pro_tier:chatgpt] vision said FREE but DOM has no upsell CTA (marker off-screen) "
       "— failing open, assuming Pro (no alert)"},
      {"ChatGPT unclear is unsure at once", "chatgpt", Record::array(),
       peer::tool_use("computer", Record{{"action", "screenshot"}}), heavy(), "unsure", ""},
  };
  for (auto& cs : cases) {
    cdp::PagePtr page;
    // Claude is judged on its start page, so `page_controls` is not used for it.
    if (cs.platform == "claude") {
      face("claude", "app");
      page = open("claude.ai", "/session.html");
    } else {
      page = plan_page(core::to_lower_ascii(cs.platform), cs.page_controls);
    }
    // The peer counts requests over the whole test, so each case compares with the count just
    // before its own call.
    const size_t before = anthropic.request_count();
    anthropic.push(cs.reply);
    auto o = outcome(_cua_pro_tier_call(page, cs.platform, &c));
    // Must pass before `o.value` is dereferenced. A failure here ends the whole table, not just
    // this case.
    ASSERT_FALSE(o.error) << cs.what << ": " << error_text(o.error);
    EXPECT_EQ(*o.value, cs.want) << cs.what;
    ASSERT_EQ(anthropic.request_count(), before + 1) << cs.what;
    const std::string key = core::to_lower_ascii(cs.platform);
    // The name is built from the lower-cased platform: "ChatGPT" becomes "chatgpt" and then
    // PROMPT_DETECT_CHATGPT_PRO. This also shows that a mixed-case platform gets the same
    // question.
    const std::string name = "PROMPT_DETECT_" +
                             std::string(key == "chatgpt"  ? "CHATGPT"
                                         : key == "gemini" ? "GEMINI"
                                                           : "CLAUDE") +
                             "_PRO";
    expect_tier_request(anthropic.last_request(), cs.model,
                        *outside::prompts::prompt_by_name(name));
    if (cs.line.empty()) {
      EXPECT_TRUE(o.lines.empty()) << cs.what << ": " << ::testing::PrintToString(o.lines);
    } else {
      ASSERT_EQ(o.lines.size(), 2u) << cs.what;
      EXPECT_THAT(o.lines[0], HasSubstr("DOM tier signals: ")) << cs.what;
      EXPECT_EQ(o.lines[1], cs.line) << cs.what;
    }
  }
}

// The first reply begins with neither verdict, so the light model's answer is unclear and the
// second reply goes to the heavy model. That one says FREE, the page shows the chip "Google AI
// Pro", and the marker wins.
TEST_F(VisionTier, UnclearLightAnswerGetsOneHeavyReRead) {
  auto page = plan_page("gemini", chip("Google AI Pro"));
  anthropic.push(peer::text("It looks like a paid account, probably"));
  anthropic.push(peer::text("FREE"));
  auto c = client();
  auto started = std::chrono::steady_clock::now();
  auto o = outcome(_cua_pro_tier_call(page, "gemini", &c));
  ASSERT_FALSE(o.error) << error_text(o.error);
  EXPECT_EQ(*o.value, "pro");  // the heavy FREE is overruled by the page read inside the re-read
  // The call with its re-read takes at least two seconds. The bound is only from below, so a slow
  // machine cannot fail it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  auto reqs = anthropic.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].model, light());
  EXPECT_EQ(reqs[1].model, heavy());
  ASSERT_EQ(o.lines.size(), 3u);
  // The log quotes only the first 30 characters of the unclear answer, which is why the quote ends
  // in a blank after "account,". The page's signals line comes after this one: the light answer
  // alone led to no page read.
  EXPECT_EQ(o.lines[0],
            "[INFO] [pro_tier:gemini] light verdict unsure ('It looks like a paid account, ') — "
            "escalating to heavy re-read");
  EXPECT_THAT(o.lines[1], HasSubstr("DOM tier signals: "));
  EXPECT_THAT(o.lines[2], HasSubstr("trusting DOM (pro)"));

  // An answer without a text block is unclear too; a heavy unclear answer ends as "unsure".
  face("claude", "app");
  page = open("claude.ai", "/session.html");
  anthropic.push(peer::tool_use("computer", Record{{"action", "screenshot"}}));
  anthropic.push(peer::text(""));
  auto again = outcome(_cua_pro_tier_call(page, "claude", &c));
  EXPECT_EQ(*again.value, "unsure");
  // Two requests from the Gemini part and two from this one, since the count is not reset.
  EXPECT_EQ(anthropic.request_count(), 4u);
  EXPECT_THAT(again.lines, ElementsAre("[INFO] [pro_tier:claude] light verdict unsure ('') — "
                                       "escalating to heavy re-read"));
}

// Overload (529), rate limit (429) and a refused key (401) leave the call as
// `CuaUnavailableError`, without a log line. Other failures, here a 503 and a missing client, are
// logged as a warning and answered with "unsure".
TEST_F(VisionTier, StructuralFailuresRaiseAndPassingOnesAreUnsure) {
  face("claude", "app");
  auto page = open("claude.ai", "/session.html");
  auto c = client();
  for (int status : {529, 429, 401}) {
    anthropic.push(peer::error(status));
    auto o = outcome(_cua_pro_tier_call(page, "claude", &c));
    ASSERT_TRUE(o.error) << status;
    // `outcome` keeps the exception instead of letting it escape, so it has to be thrown again to
    // check its type.
    EXPECT_THROW(std::rethrow_exception(o.error), CuaUnavailableError);
    EXPECT_THAT(error_text(o.error), HasSubstr("error code: " + std::to_string(status)));
    EXPECT_TRUE(o.lines.empty()) << status;
  }
  anthropic.push(peer::error(503));
  auto o = outcome(_cua_pro_tier_call(page, "claude", &c));
  ASSERT_FALSE(o.error) << error_text(o.error);
  EXPECT_EQ(*o.value, "unsure");
  ASSERT_EQ(o.lines.size(), 1u);
  EXPECT_TRUE(
      o.lines[0].starts_with("[WARN] [pro_tier:claude] API error: Anthropic API error code: 503"))
      << o.lines[0];

  // A key failure in the heavy re-read leaves as the same error.
  anthropic.push(peer::text("maybe"));
  // Answers the second request: "maybe" is unclear to the light model, so the call reaches the
  // heavy one and meets the 401 there.
  anthropic.push(peer::error(401));
  auto reread = outcome(_cua_pro_tier_call(page, "Claude", &c));
  ASSERT_TRUE(reread.error);
  EXPECT_THROW(std::rethrow_exception(reread.error), CuaUnavailableError);
  EXPECT_THAT(error_text(reread.error), HasSubstr("error code: 401"));

  // Without a client the request cannot be made: a passing failure.
  auto none = outcome(_cua_pro_tier_call(page, "claude", nullptr));
  EXPECT_EQ(*none.value, "unsure");
  ASSERT_EQ(none.lines.size(), 1u);
  EXPECT_TRUE(none.lines[0].starts_with("[WARN] [pro_tier:claude] API error: ")) << none.lines[0];
}

TEST_F(VisionTier, NoCheckForOtherPlatformsAndAClosedPage) {
  auto page = open("claude.ai", "/session.html");
  auto c = client();
  // A platform without a check gives "unsure" before anything is logged or sent, even though the
  // page is open and a client is there.
  auto other = outcome(_cua_pro_tier_call(page, "notebooklm", &c));
  EXPECT_EQ(*other.value, "unsure");
  EXPECT_TRUE(other.lines.empty());

  run(page->close());
  auto closed = outcome(_cua_pro_tier_call(page, "claude", &c));
  EXPECT_EQ(*closed.value, "unsure");
  ASSERT_EQ(closed.lines.size(), 1u);
  EXPECT_TRUE(closed.lines[0].starts_with("[WARN] [pro_tier:claude] screenshot failed: "))
      << closed.lines[0];
  // Covers both calls: the closed page already fails at the screenshot, so there is no image to
  // send.
  EXPECT_EQ(anthropic.request_count(), 0u);
}

}  // namespace
}  // namespace zv::browser::test
