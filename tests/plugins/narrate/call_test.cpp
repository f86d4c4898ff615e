// The narration plug-in's static library in process: its settings as the load reads them, the
// panel crop, and one Gemini call against the loopback service.
#include <gmock/gmock.h>

#include <chrono>
#include <map>

#include "core/base64.hpp"
#include "core/plugins.hpp"
#include "core/text.hpp"
#include "peers/gemini_peer.hpp"
#include "plugins/narrate/gemini_call.hpp"
#include "plugins/narrate/png_crop.hpp"
#include "plugins/narrate/settings.hpp"
#include "testkit/testkit.hpp"
#include "tests/plugins/narrate/png_util.hpp"

namespace zv::narrate {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::ScopedEnv;
namespace gemini = peers::gemini;
using namespace std::chrono_literals;

const std::string kKey = "gemini-narrate-key-5150";

// A host table of the test's: the two model ids and the host's HTTP client.
void* lookup(const char* name) {
  static const std::map<std::string, void*> fns = {
      {ZV_HOST_GEMINI_NARRATE_MODEL, reinterpret_cast<void*>(+[]() -> const char* { return "m-primary"; })},
      {ZV_HOST_GEMINI_NARRATE_FALLBACK_MODEL,
       reinterpret_cast<void*>(+[]() -> const char* { return "m-fallback"; })},
      {ZV_HOST_HTTP_REQUEST, reinterpret_cast<void*>(&core::_host_http_request)},
  };
  auto it = fns.find(name);
  return it == fns.end() ? nullptr : it->second;
}
const zv_plugin_host kHost{ZV_PLUGIN_ABI_VERSION, &lookup};

TEST(NarrateSettings, WhatTheLoadReads) {
  using Env = std::vector<std::pair<const char*, std::optional<std::string>>>;
  struct Case {
    const char* name;
    Env env;
    long long budget;  // -1: the load fails
  } cases[] = {
      {"nothing set", {}, 0},
      {"the switch TRUE", {{"VX_VISION_NARRATE", "TRUE"}}, 80},
      {"the switch Yes", {{"VX_VISION_NARRATE", "Yes"}}, 80},
      {"the switch 1", {{"VX_VISION_NARRATE", "1"}}, 80},
      {"the switch on", {{"VX_VISION_NARRATE", "on"}}, 0},
      {"the switch 2", {{"VX_VISION_NARRATE", "2"}}, 0},
      {"the switch with a leading blank", {{"VX_VISION_NARRATE", " 1"}}, 0},
      {"a budget with the switch off", {{"GEMINI_NARRATE_BUDGET", "5"}}, 5},
      {"a budget beats the switch", {{"VX_VISION_NARRATE", "yes"}, {"GEMINI_NARRATE_BUDGET", " 3 "}}, 3},
      {"a budget of 80.0", {{"GEMINI_NARRATE_BUDGET", "80.0"}}, -1},
      {"a budget of abc", {{"GEMINI_NARRATE_BUDGET", "abc"}}, -1},
      {"a budget set but empty", {{"GEMINI_NARRATE_BUDGET", ""}}, -1},
      {"a gap that is no number", {{"GEMINI_NARRATE_MIN_GAP_S", "soon"}}, -1},
      {"a crop set but empty", {{"GEMINI_NARRATE_CROP", ""}}, -1},
      {"a time-out that is no number", {{"GEMINI_NARRATE_TIMEOUT", "8s"}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* n : {"VX_VISION_NARRATE", "GEMINI_NARRATE_BUDGET", "GEMINI_NARRATE_MIN_GAP_S",
                          "GEMINI_NARRATE_CROP", "GEMINI_NARRATE_TIMEOUT"})
      env.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
    for (const auto& [n, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(n, v));
    if (c.budget < 0) {
      EXPECT_THROW(load(&kHost), std::invalid_argument);
      continue;
    }
    load(&kHost);
    auto s = settings();
    EXPECT_EQ(s->PHASE_BUDGET, c.budget);
    EXPECT_EQ(s->GEMINI_TIMEOUT_S, 8.0);
    EXPECT_EQ(s->MIN_GAP_S, 30.0);
    EXPECT_EQ(s->PANEL_CROP_RIGHT_FRACTION, 0.45);
    EXPECT_EQ(s->GEMINI_MODEL_PRIMARY, "m-primary");
    EXPECT_EQ(s->GEMINI_MODEL_FALLBACK, "m-fallback");
  }
  ScopedEnv gap("GEMINI_NARRATE_MIN_GAP_S", "0");
  ScopedEnv crop("GEMINI_NARRATE_CROP", " 1.0\n");
  ScopedEnv timeout("GEMINI_NARRATE_TIMEOUT", "0.25");
  load(&kHost);
  EXPECT_EQ(settings()->MIN_GAP_S, 0.0);
  EXPECT_EQ(settings()->PANEL_CROP_RIGHT_FRACTION, 1.0);
  EXPECT_EQ(settings()->GEMINI_TIMEOUT_S, 0.25);
}

TEST(NarrateSettings, ResetAndTheSnapshot) {
  load(&kHost);
  Record fresh = get_metrics();
  EXPECT_EQ(fresh.dump(), Record({{"calls_total", 0}, {"calls_this_phase", 0}, {"successes", 0},
                                  {"failures", 0}, {"skipped_cooldown", 0}, {"skipped_budget", 0},
                                  {"by_model", Record::object()}, {"last_latency_ms", 0.0},
                                  {"last_error", ""}})
                              .dump());
  EXPECT_EQ(core::dumps_compact(fresh["last_latency_ms"]), "0.0");
  _M = Metrics{7, 3, 1234.5, 4, 2, 5, 6, {{"m-primary", 4}}, 88.5, "http 503: x"};
  Record snap = get_metrics();
  snap["by_model"]["other"] = 9;
  EXPECT_FALSE(get_metrics()["by_model"].contains("other")) << "the snapshot's map is a copy";
  reset_phase_budget();
  Record after = get_metrics();
  EXPECT_EQ(after.dump(), Record({{"calls_total", 7}, {"calls_this_phase", 0}, {"successes", 4},
                                  {"failures", 2}, {"skipped_cooldown", 0}, {"skipped_budget", 0},
                                  {"by_model", {{"m-primary", 4}}}, {"last_latency_ms", 88.5},
                                  {"last_error", "http 503: x"}})
                              .dump());
  EXPECT_EQ(_M.last_call_ts, 1234.5) << "the cooldown carries over into the new phase";
}

// --- crop -------------------------------------------------------------------------------------

TEST(NarrateCrop, TheRightHandStrip) {
  const std::string w900 = test::columns_png(900, 600);
  const std::string w999 = test::columns_png(999, 40);
  struct Case {
    const char* name;
    const std::string& png;
    double frac;
    unsigned width;
    unsigned first_column;
  } cases[] = {
      {"900 at 0.45", w900, 0.45, 405, 495},
      {"999 at 0.45: 549.45 truncated", w999, 0.45, 450, 549},
      {"1.0: the whole image", w900, 1.0, 900, 0},
      {"more than 1", w900, 1.5, 900, 0},
      {"0.999 on 900: a product below 1", w900, 0.999, 900, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = crop_right(c.png, c.frac);
    ASSERT_TRUE(out);
    EXPECT_NE(*out, c.png) << "re-encoded, never the input bytes";
    auto in = test::decode(c.png);
    auto pic = test::decode(*out);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, c.width);
    EXPECT_EQ(pic->height, in->height);
    EXPECT_EQ(pic->format, in->format) << "the decoded pixel format is kept";
    EXPECT_EQ(pic->column_at(0, 0), c.first_column);
    EXPECT_EQ(pic->column_at(pic->width - 1, pic->height - 1), in->width - 1);
    EXPECT_EQ(test::header_size(*out), std::make_pair(c.width, in->height));
  }
}

TEST(NarrateCrop, OtherPixelFormatsStayAsTheyAre) {
  test::Picture gray{10, 4, PNG_FORMAT_GRAY, std::vector<unsigned char>(40)};
  for (size_t i = 0; i < gray.pixels.size(); ++i) gray.pixels[i] = static_cast<unsigned char>(i % 10 * 20);
  test::Picture rgba{10, 4, PNG_FORMAT_RGBA, std::vector<unsigned char>(160, 200)};
  for (size_t i = 3; i < rgba.pixels.size(); i += 4) rgba.pixels[i] = static_cast<unsigned char>(i);
  for (const auto& p : {gray, rgba}) {
    auto out = crop_right(test::encode(p), 0.5);
    ASSERT_TRUE(out);
    auto pic = test::decode(*out);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->format, p.format);
    EXPECT_EQ(pic->width, 5u);
    const unsigned ch = PNG_IMAGE_PIXEL_CHANNELS(p.format);
    for (unsigned y = 0; y < 4; ++y)
      for (unsigned x = 0; x < 5; ++x)
        for (unsigned k = 0; k < ch; ++k)
          EXPECT_EQ(pic->pixels[(y * 5 + x) * ch + k], p.pixels[(y * 10 + x + 5) * ch + k]);
  }
}

TEST(NarrateCrop, FailuresKeepTheInput) {
  const std::string png = test::columns_png(900, 60);
  const std::string cut_off = png.substr(0, png.size() / 2);
  struct Case {
    const char* name;
    std::string bytes;
    double frac;
  } cases[] = {
      {"0: an empty box", png, 0.0},
      {"below 0: an inverted box", png, -0.3},
      {"not a number", png, std::nan("")},
      {"bytes that are no image", "not a png at all", 0.45},
      {"a cut-off image", cut_off, 0.45},
      {"nothing", "", 0.45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(crop_right(c.bytes, c.frac));
    EXPECT_EQ(_crop_right_fraction(c.bytes, c.frac), c.bytes);
  }
}

// --- the Gemini call --------------------------------------------------------------------------

class GeminiCall : public ::testing::Test {
 protected:
  Record call(const std::string& model = "m-primary", double timeout_s = 8.0,
              std::string base = std::string()) {
    GeminiTarget t{&core::_host_http_request, base.empty() ? peer.url() : base, timeout_s};
    return _call_gemini(t, kKey, model, png, "Agent: chatgpt  Phase: 1");
  }
  Record data_of(const Record& inner) {
    peer.push(gemini::json(inner));
    Record r = call();
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    return r.value("data", Record());
  }

  peers::GeminiPeer peer;
  std::string png = test::columns_png(20, 10);
  Record reading = {{"narration", "Reading sources"}, {"progress", "Searching"},
                    {"steps", {"a"}}, {"phase_signal", "reading"}, {"confidence", 0.7}};
};

TEST_F(GeminiCall, TheRequestMemberByMember) {
  peer.push(gemini::json(reading));
  Record r = call();
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  auto req = peer.last_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1beta/models/m-primary:generateContent");
  EXPECT_EQ(req.header("content-type"), "application/json");
  std::vector<std::string> members;
  for (auto& [k, v] : req.json.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"contents", "systemInstruction", "generationConfig"}));
  const Record& content = req.json["contents"][0];
  EXPECT_EQ(req.json["contents"].size(), 1u);
  EXPECT_EQ(content.dump(),
            Record({{"role", "user"},
                    {"parts", {{{"inlineData", {{"mimeType", "image/png"}, {"data", content["parts"][0]["inlineData"]["data"]}}}},
                               {{"text", "Agent: chatgpt  Phase: 1"}}}}})
                .dump());
  const std::string data = content["parts"][0]["inlineData"]["data"];
  EXPECT_EQ(core::base64_decode(data).value_or(""), png);
  EXPECT_EQ(data.find('\n'), std::string::npos);
  EXPECT_EQ(req.json["systemInstruction"].dump(), Record({{"parts", {{{"text", _SYSTEM_PROMPT}}}}}).dump());
  EXPECT_EQ(core::char_count(_SYSTEM_PROMPT), 762u);
  EXPECT_EQ(std::count(_SYSTEM_PROMPT.begin(), _SYSTEM_PROMPT.end(), '\n'), 7);
  EXPECT_THAT(_SYSTEM_PROMPT, StartsWith("You read screenshots of an AI agent's research side panel"));
  EXPECT_EQ(_SYSTEM_PROMPT.back(), '.');
  EXPECT_EQ(req.json["generationConfig"].dump(),
            R"({"temperature":0.1,"maxOutputTokens":600,"responseMimeType":"application/json",)"
            R"("responseSchema":{"type":"OBJECT","properties":{"narration":{"type":"STRING"},)"
            R"("progress":{"type":"STRING"},"steps":{"type":"ARRAY","items":{"type":"STRING"}},)"
            R"("sections":{"type":"ARRAY","items":{"type":"STRING"}},"sources_observed":{"type":"INTEGER"},)"
            R"("phase_signal":{"type":"STRING","enum":["thinking","searching","reading","synthesizing","done","unknown"]},)"
            R"("confidence":{"type":"NUMBER"}},"required":["narration","progress","steps","phase_signal","confidence"]},)"
            R"("thinkingConfig":{"thinkingBudget":0}})");
  // The key in its header only.
  EXPECT_EQ(req.api_key, kKey);
  EXPECT_FALSE(req.key_in_query());
  EXPECT_THAT(req.target, Not(HasSubstr(kKey)));
  // The result record.
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "data", "status", "latency_ms"}));
  EXPECT_EQ(r["status"], 200);
  EXPECT_TRUE(r["latency_ms"].is_number_float());
  EXPECT_GE(r["latency_ms"].get<double>(), 0.0);
}

TEST_F(GeminiCall, AModelIdTravelsAsOnePathSegment) {
  peer.push(gemini::json(reading));
  call("tuned/odd?x=1#y");
  auto req = peer.last_request();
  EXPECT_EQ(req.target, "/v1beta/models/tuned%2Fodd%3Fx%3D1%23y:generateContent");
  EXPECT_EQ(req.query, "");
}

TEST_F(GeminiCall, FailureRecords) {
  const std::string body500(500, 'q');
  struct Case {
    const char* name;
    std::optional<peers::Reply> reply;  // none: the closed port
    double timeout_s;
    long status;
    std::string error_starts;
  } cases[] = {
      {"a refused connection", std::nullopt, 2.0, 0, "requests: "},
      {"no answer within the time-out", gemini::json(reading).after(5s), 0.3, 0, "requests: "},
      {"429 with a long body", peers::Reply{429, body500}, 8.0, 429, "http 429: " + body500.substr(0, 200)},
      {"503", gemini::error(503), 8.0, 503, "http 503: {"},
      {"no candidates", gemini::candidates(Record()), 8.0, 200, "parse: "},
      {"an empty candidates list", gemini::candidates(Record::array()), 8.0, 200, "parse: "},
      {"a body without candidates", peers::Reply{200, "{\"usageMetadata\":{}}"}, 8.0, 200, "parse: "},
      {"a body that is no JSON", peers::Reply{200, "<html>busy</html>", "text/html"}, 8.0, 200, "parse: "},
      {"an inner text cut off", gemini::text(R"({"narration": "Reading sou)", "MAX_TOKENS"), 8.0, 200, "parse: "},
      {"an inner JSON that is no object", gemini::text("[1, 2]"), 8.0, 200, "parse: "},
      {"a list as narration", gemini::json({{"narration", {"a", "b"}}, {"confidence", 0.9}}), 8.0, 200, "parse: "},
      {"a number as progress", gemini::json({{"progress", 7}}), 8.0, 200, "parse: "},
      {"a null step", gemini::json({{"steps", {"a", nullptr}}}), 8.0, 200, "parse: "},
      {"sections as a text", gemini::json({{"sections", "Intro"}}), 8.0, 200, "parse: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) peer.push(*c.reply);
    Record r = call("m-primary", c.timeout_s, c.reply ? std::string() : "http://127.0.0.1:1");
    std::vector<std::string> keys;
    for (auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "status", "error", "latency_ms"}));
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["status"].get<long>(), c.status);
    EXPECT_THAT(r["error"].get<std::string>(), StartsWith(c.error_starts));
    if (c.status == 429) {
      EXPECT_EQ(r["error"], c.error_starts);
    }
    EXPECT_THAT(r["error"].get<std::string>(), Not(HasSubstr(kKey)));
    EXPECT_GE(r["latency_ms"].get<double>(), 0.0);
  }
}

TEST_F(GeminiCall, AKeyQuotedInAnErrorIsMasked) {
  peer.push(peers::Reply{400, "bad key " + kKey + " given"});
  Record r = call();
  EXPECT_EQ(r["error"], "http 400: bad key *** given");
}

TEST_F(GeminiCall, TheReadingIsNormalised) {
  const std::string long_text = "  " + std::string(300, 'n') + "  ";
  Record steps = Record::array();
  for (int i = 0; i < 20; ++i) steps.push_back(i == 3 ? "   " : "\u00a0step " + std::to_string(i) + std::string(300, 's'));
  Record sections = Record::array();
  for (int i = 0; i < 12; ++i) sections.push_back(std::string(100, 'x'));
  Record d = data_of({{"narration", long_text},
                      {"extra", {{"kept", true}}},
                      {"progress", "\u2003" + std::string(250, 'p')},
                      {"steps", steps},
                      {"sections", sections},
                      {"sources_observed", "12"},
                      {"confidence", "0.8"},
                      {"phase_signal", "synthesizing"}});
  EXPECT_EQ(d["narration"], std::string(140, 'n'));
  EXPECT_EQ(d["progress"], std::string(200, 'p'));
  ASSERT_EQ(d["steps"].size(), 15u);
  EXPECT_EQ(d["steps"][3], "") << "a step of blanks stays, empty";
  EXPECT_EQ(core::char_count(d["steps"][0].get<std::string>()), 220u);
  EXPECT_THAT(d["steps"][0].get<std::string>(), StartsWith("step 0s"));
  ASSERT_EQ(d["sections"].size(), 10u);
  EXPECT_EQ(d["sections"][9], std::string(80, 'x'));
  EXPECT_EQ(d["sources_observed"], 12);
  EXPECT_EQ(d["confidence"].get<double>(), 0.8);
  EXPECT_EQ(d["phase_signal"], "synthesizing");
  EXPECT_EQ(d["extra"].dump(), R"({"kept":true})");
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"narration", "extra", "progress", "steps", "sections",
                                            "sources_observed", "confidence", "phase_signal"}));

  // The conversions of the two numbers, and the members a reply lacks.
  struct Case {
    const char* name;
    Record sources;
    Record confidence;
    long long want_sources;
    double want_confidence;
  } cases[] = {
      {"whole numbers", 12, 1, 12, 1.0},
      {"fractions", 12.7, 1.7, 12, 1.7},
      {"negative fraction toward zero", -3.9, -0.5, -3, -0.5},
      {"texts without numbers", "twelve", "high", 0, 0.0},
      {"a fraction as text is no integer", "12.5", " 0.25 ", 0, 0.25},
      {"missing", Record(), Record(), 0, 0.0},
      {"empty and zero", "", 0, 0, 0.0},
      {"lists", {1}, {0.5}, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record inner = {{"narration", "x"}};
    if (!c.sources.is_null()) inner["sources_observed"] = c.sources;
    if (!c.confidence.is_null()) inner["confidence"] = c.confidence;
    Record got = data_of(inner);
    EXPECT_EQ(got["sources_observed"].get<long long>(), c.want_sources);
    EXPECT_TRUE(got["confidence"].is_number_float());
    EXPECT_EQ(got["confidence"].get<double>(), c.want_confidence);
  }
  Record bare = data_of(Record::object());
  EXPECT_EQ(bare.dump(), R"({"narration":"","progress":"","steps":[],"sections":[],"sources_observed":0,"confidence":0.0})")
      << "no phase_signal is added";
  Record empties = data_of({{"narration", nullptr}, {"steps", Record::array()}, {"sections", nullptr}});
  EXPECT_EQ(empties["narration"], "");
  EXPECT_EQ(empties["steps"], Record::array());
}

}  // namespace
}  // namespace zv::narrate
