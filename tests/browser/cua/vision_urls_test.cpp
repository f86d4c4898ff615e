// Source URLs from a screenshot, against the loopback Gemini service and a real page.
#include <gmock/gmock.h>

#include <filesystem>

#include "browser/cua/narrate.hpp"
#include "browser/cua/vision_urls.hpp"
#include "core/base64.hpp"
#include "tests/core/capture.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "tests/cdp/harness.hpp"
#include "outside/models.hpp"
#include "tests/browser/cua/plugin_host.hpp"
#include "tests/peers/gemini_peer.hpp"
#include "tests/plugins/narrate/png_util.hpp"

using zv::Record;
using zv::browser::extract_source_urls_via_vision;
using zv::peers::GeminiPeer;
using zv::testkit::FixtureServer;
using zv::testkit::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;
namespace gemini = zv::peers::gemini;

namespace {

// The environment holds this key with blanks around it, so finding exactly this text in the
// request's header shows that the code trims it.
const std::string kKey = "test-gemini-key-123";
// The eight bytes that open every PNG file. None of them is zero, so building the string from a
// literal keeps them all.
const std::string kPngSignature = "\x89PNG\r\n\x1a\n";

// Runs the extraction on a real browser page while the environment points it at a loopback Gemini
// peer. A test queues a reply, calls `extract`, then looks at the returned URLs, the captured log
// and the request the peer received.
class VisionUrls : public zv::testkit::BrowserTest {
 protected:
  void SetUp() override {
    zv::outside::models::init_models();
    BrowserTest::SetUp();
    page = first_page();
    run(page->goto_(FixtureServer::url("cdp.test", "/index.html"), "load"));
    // No narration plug-in beside the program unless a test puts one there.
    zv::core::_set_program_dir_for_tests(plugin_dir.path());
  }
  // Clears the program directory while `plugin_dir` still exists; the member is destroyed only
  // after TearDown, so no later test is left with a path to a removed directory.
  void TearDown() override {
    zv::core::_set_program_dir_for_tests({});
    BrowserTest::TearDown();
  }
  // The built narration plug-in beside the program, opened at the next call that needs it.
  void install_narrate() {
    zv::testkit::register_plugin_host({});
    fs::copy_file(ZV_REAL_NARRATE_SO, plugin_dir.path() / "libnarrate.so",
                  fs::copy_options::overwrite_existing);
    // Comes after the copy. The crop test has already made a call without the plug-in by then, and
    // the next call has to look for it again.
    zv::browser::_set_narrate_plugin_for_tests(nullptr);
  }
  // `dom` is the count of URLs already found, which the request quotes to the model. The log is
  // captured on every call but handed over only if `out` is given; `urls` lives outside the lambda
  // because `captured` returns the log.
  std::vector<std::string> extract(const std::string& agent, long long dom = 0,
                                   std::string* out = nullptr) {
    std::vector<std::string> urls;
    std::string log = zv::core::test::captured(
        [&] { urls = run(extract_source_urls_via_vision(page, agent, dom)); });
    if (out) *out = log;
    return urls;
  }
  // The image the request carried, decoded.
  std::string sent_image() {
    auto req = peer.last_request();
    // Data that does not decode becomes an empty string, so a broken image fails the caller's
    // comparison instead of dereferencing an empty optional.
    return zv::core::base64_decode(req.json["contents"][0]["parts"][0]["inlineData"]["data"].get<std::string>())
        .value_or("");
  }

  zv::cdp::PagePtr page;
  // Must stay declared above `base_url`: members are initialized in declaration order, and that
  // one asks the peer for its address.
  GeminiPeer peer;
  ScopedEnv base_url{"GEMINI_BASE_URL", peer.url()};
  ScopedEnv key{"GEMINI_API_KEY", "  " + kKey + " "};
  zv::testkit::TempDir plugin_dir;
};

// Pins the whole request: the key, the path with the model name, the order of the members, the
// prompt and the image. The 7 passed to `extract` comes back in the text as "found 7 URLs".
TEST_F(VisionUrls, TheRequestCarriesTheKeyInItsHeaderOnly) {
  peer.push(gemini::json({{"urls", {"https://example.org/a"}}, {"confidence", 0.9}}));
  std::string log;
  EXPECT_EQ(extract("claude", 7, &log), std::vector<std::string>{"https://example.org/a"});
  EXPECT_EQ(log, "");
  auto req = peer.last_request();
  EXPECT_EQ(req.api_key, kKey);
  EXPECT_FALSE(req.key_in_query());
  // Wider than the query check above: the key may not stand in the path either.
  EXPECT_THAT(req.target, Not(HasSubstr(kKey)));
  EXPECT_EQ(req.path, "/v1beta/models/" + zv::outside::models::GEMINI_NARRATE + ":generateContent");

  std::vector<std::string> members;
  for (auto& [k, v] : req.json.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"contents", "systemInstruction", "generationConfig"}));
  const Record& parts = req.json["contents"][0]["parts"];
  EXPECT_EQ(req.json["contents"][0]["role"], "user");
  EXPECT_EQ(parts[0]["inlineData"]["mimeType"], "image/png");
  EXPECT_EQ(parts[1]["text"],
            "Agent: claude. DOM scrape found 7 URLs. Extract every additional source URL visible in the side panel.");
  EXPECT_EQ(req.json["systemInstruction"]["parts"][0]["text"], zv::browser::_VISION_URL_PROMPT());
  // Comparing the dumped text makes the order of the members and the written form of the numbers
  // count too.
  EXPECT_EQ(req.json["generationConfig"].dump(),
            Record({{"temperature", 0.0},
                    {"maxOutputTokens", 800},
                    {"responseMimeType", "application/json"},
                    {"responseSchema", zv::browser::_VISION_URL_SCHEMA()}})
                .dump());
  EXPECT_EQ(sent_image().substr(0, 8), kPngSignature);
}

// The first call has no plug-in and gives the full size to compare with, using an agent whose
// image is cropped later. With the plug-in in place, ChatGPT and Gemini get the right-hand strip
// while Claude still gets the whole picture.
TEST_F(VisionUrls, TheSidePanelCropByAgent) {
  auto answer = gemini::json({{"urls", Record::array()}, {"confidence", 0.0}});
  // Without the plug-in every agent's image goes whole.
  peer.push(answer);
  extract("chatgpt");
  const auto whole = zv::narrate::test::decode(sent_image());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->width, static_cast<unsigned>(viewport.width));

  install_narrate();
  // The right 45% of the screenshot: from column trunc(width * 0.55) to the edge.
  const unsigned strip = whole->width - static_cast<unsigned>(whole->width * (1.0 - 0.45));
  struct Case {
    const char* agent;
    unsigned width;
  } cases[] = {{"chatgpt", strip}, {"gemini", strip}, {"claude", whole->width}};
  for (const auto& c : cases) {
    peer.push(answer);
    extract(c.agent);
    std::string image = sent_image();
    EXPECT_EQ(image.substr(0, 8), kPngSignature) << c.agent;
    auto pic = zv::narrate::test::decode(image);
    ASSERT_TRUE(pic) << c.agent;
    EXPECT_EQ(pic->width, c.width) << c.agent;
    // The crop takes away columns only, so the height stays that of the uncropped image.
    EXPECT_EQ(pic->height, whole->height) << c.agent;
  }
}

// Every case sends one reply and compares the exact list, so the order of the kept URLs matters as
// well as which ones pass.
TEST_F(VisionUrls, ConfidenceAndTheUrlFilters) {
  std::vector<std::string> sixty;
  Record many = Record::array();
  for (int i = 0; i < 60; ++i) many.push_back("https://site" + std::to_string(i) + ".example/");
  for (int i = 0; i < 50; ++i) sixty.push_back("https://site" + std::to_string(i) + ".example/");
  const std::string long500 = "https://a.example/" + std::string(500 - 18, 'x');
  const std::string long501 = long500 + "y";
  struct Case {
    const char* name;
    Record urls;
    // The threshold is inclusive: 0.4 keeps the list and 0.39 empties it, however good the URLs
    // are.
    double confidence;
    std::vector<std::string> want;
  } cases[] = {
      {"confidence 0.4 passes", {"https://a.example/"}, 0.4, {"https://a.example/"}},
      {"confidence 0.39 does not", {"https://a.example/"}, 0.39, {}},
      {"whitespace variants are one URL, trimmed, at the first place",
       {" https://a.example/ ", "https://b.example/", "https://a.example/\n"}, 0.9,
       {"https://a.example/", "https://b.example/"}},
      {"the scheme is case-sensitive", {"HTTPS://a.example/", "ftp://a.example/", "http://b.example/"}, 0.9,
       {"http://b.example/"}},
      {"500 characters stay, 501 go", {long501, long500}, 0.9, {long500}},
      {"the platforms' own hosts anywhere in the URL",
       {"https://chatgpt.com/c/1", "https://x.example/?ref=CLAUDE.AI", "https://docs.anthropic.com/x",
        "https://accounts.google.com/", "https://files.oaiusercontent.com/f", "https://kept.example/"},
       0.9, {"https://kept.example/"}},
      {"entries that are not strings", {1, nullptr, {{"u", "https://x.example/"}}, "https://y.example/"}, 0.9,
       {"https://y.example/"}},
      {"the first 50 of 60", many, 0.9, sixty},
  };
  for (const auto& c : cases) {
    peer.push(gemini::json({{"urls", c.urls}, {"confidence", c.confidence}}));
    EXPECT_EQ(extract("gemini"), c.want) << c.name;
  }
  // No `urls`, or an empty list, whatever the confidence.
  peer.push(gemini::json({{"confidence", 0.95}}));
  EXPECT_TRUE(extract("gemini").empty());
}

// Every failure ends in an empty list and never in an exception; only the log tells them apart. A
// missing key is silent, HTTP and parse errors are warnings, and a failed screenshot is a debug
// line.
TEST_F(VisionUrls, FailuresGiveAnEmptyListAndTheirLine) {
  std::string log;
  {
    // Takes the key away for this block only. The requests further down need the fixture's key
    // again.
    ScopedEnv no_key{"GEMINI_API_KEY", std::nullopt};
    EXPECT_TRUE(extract("claude", 0, &log).empty());
    EXPECT_EQ(log, "");
    EXPECT_EQ(peer.request_count(), 0u);
  }

  // The error body quotes the key: the line masks it.
  zv::peers::Reply refused = gemini::error(500, "internal trouble with key " + kKey + " " + std::string(200, 'z'));
  // The 200 trailing letters make the body longer than the log's limit, so this reply tests the
  // cut as well as the masking.
  peer.push(refused);
  EXPECT_TRUE(extract("claude", 0, &log).empty());
  auto lines = zv::core::test::log_tails(log);
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_THAT(lines[0], ::testing::StartsWith("[WARN] [claude] vision-urls http 500: "));
  EXPECT_THAT(log, Not(HasSubstr(kKey)));
  std::string body_part = lines[0].substr(std::string("[WARN] [claude] vision-urls http 500: ").size());
  // The limit applies to the quoted body, not to the prefix in front of it.
  EXPECT_LE(zv::core::char_count(body_part), 140u);

  // A key across the 140-character cut leaves none of itself in the line either.
  const size_t lead = gemini::error(500, "@").body.find('@');
  // `lead` is where the message starts inside the error body. The bound keeps `134 - lead`
  // positive; as an unsigned value it would otherwise wrap to a huge length.
  ASSERT_LT(lead, 130u);
  // The padding puts the key at offset 134 of the body, so a cut at 140 would keep its first six
  // characters, "test-g". Masking after the cut would not recognise that piece, so the key has to
  // be masked first.
  peer.push(gemini::error(500, std::string(134 - lead, 'p') + kKey + " tail"));
  EXPECT_TRUE(extract("claude", 0, &log).empty());
  EXPECT_THAT(log, HasSubstr("[WARN] [claude] vision-urls http 500: "));
  EXPECT_THAT(log, Not(HasSubstr(kKey.substr(0, 6))));

  // All of these arrive as replies, yet none yields a usable answer. A confidence of "high"
  // discards the list even though its URL is valid.
  struct Case {
    const char* name;
    zv::peers::Reply reply;
  } parse_failures[] = {
      {"a text that is not JSON", gemini::text("these are the urls: none")},
      {"no candidates", gemini::candidates(Record::array())},
      {"a confidence that is no number", gemini::json({{"urls", {"https://a.example/"}}, {"confidence", "high"}})},
      {"a body that is not JSON", zv::peers::Reply{200, "<html>", "text/html", {}, {}}},
  };
  for (const auto& c : parse_failures) {
    peer.push(c.reply);
    EXPECT_TRUE(extract("claude", 0, &log).empty()) << c.name;
    lines = zv::core::test::log_tails(log);
    ASSERT_EQ(lines.size(), 1u) << c.name << ": " << log;
    EXPECT_THAT(lines[0], ::testing::StartsWith("[WARN] [claude] vision-urls call/parse error: ")) << c.name;
  }

  // A reply slower than ten seconds is a time-out, without a retry.
  peer.push(gemini::json({{"urls", {"https://late.example/"}}, {"confidence", 0.9}}).after(std::chrono::seconds(12)));
  size_t before = peer.request_count();
  EXPECT_TRUE(extract("claude", 0, &log).empty());
  EXPECT_THAT(log, HasSubstr("[WARN] [claude] vision-urls call/parse error: "));
  EXPECT_THAT(log, Not(HasSubstr(kKey)));
  EXPECT_EQ(peer.request_count(), before + 1);

  // A screenshot that fails ends the call before any request.
  run(page->close());
  // Read again because the timed-out request has been counted since the last reading.
  before = peer.request_count();
  EXPECT_TRUE(extract("claude", 0, &log).empty());
  lines = zv::core::test::log_tails(log);
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_THAT(lines[0], ::testing::StartsWith("[DEBUG] [claude] vision-urls screenshot failed: "));
  EXPECT_EQ(peer.request_count(), before);

  // So does a missing tab.
  page = nullptr;
  EXPECT_TRUE(extract("gemini", 0, &log).empty());
  // With no page at all the text is fixed and can be compared in full, whereas the closed page
  // above is matched by its prefix only.
  EXPECT_EQ(zv::core::test::log_tails(log),
            (std::vector<std::string>{"[DEBUG] [gemini] vision-urls screenshot failed: " +
                                      std::string(zv::cdp::kTargetClosedText) + ": no page"}));
  EXPECT_EQ(peer.request_count(), before);
}

}  // namespace
