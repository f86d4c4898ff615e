#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/llm/gemini.hpp"
#include "core/text.hpp"
#include "peers/gemini_peer.hpp"
#include "png.hpp"
#include "testkit/records.hpp"
#include "testkit/testkit.hpp"

using namespace std::chrono_literals;
using zv::Record;
using namespace zv::core::llm;
namespace peer = zv::peers::gemini;

namespace {

const std::string kKey = "AIzaSyTEST-SECRET-key-0042";
using zv::llm_test::kPng;
using zv::testkit::keys_of;

struct GeminiTest : ::testing::Test {
  GeminiTest() { srv.require_key(kKey); }
  GeminiClient client(std::chrono::milliseconds timeout = 5s) {
    GeminiOptions o;
    o.base_url = srv.url();
    o.timeout = timeout;
    return GeminiClient(kKey, o);
  }
  // The key went in its header and nowhere in the address.
  void expect_key_only_in_header(const zv::peers::RecordedRequest& r) {
    EXPECT_EQ(r.api_key, kKey);
    EXPECT_FALSE(r.key_in_query()) << r.target;
    EXPECT_EQ(r.target.find(kKey), std::string::npos) << r.target;
  }
  zv::peers::GeminiPeer srv;
};

}  // namespace

TEST_F(GeminiTest, TextCallSendsInstructionAndConfigAndReadsTheFirstPart) {
  srv.push(peer::text("  The agents are reading sources.  "));
  GenerateRequest req;
  req.model = "gemini-text";
  req.contents.push_back(gemini_user_content(Record::array({gemini_text_part("Narrate.")})));
  req.system_instruction = "One present-tense sentence.";
  req.temperature = 0.2;
  req.max_output_tokens = 200;
  req.thinking_budget = 0;
  GeminiReply reply = client().generate_content(req);

  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.text(), "  The agents are reading sources.  ");
  EXPECT_EQ(reply.finish_reason(), "STOP");
  EXPECT_FALSE(reply.blocked());

  auto got = srv.last_request();
  expect_key_only_in_header(got);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/v1beta/models/gemini-text:generateContent");
  EXPECT_EQ(got.model, "gemini-text");
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_EQ(keys_of(got.json),
            (std::vector<std::string>{"contents", "systemInstruction", "generationConfig"}));
  EXPECT_EQ(got.json["contents"],
            Record::parse(R"([{"role":"user","parts":[{"text":"Narrate."}]}])"));
  EXPECT_EQ(got.json["systemInstruction"],
            Record::parse(R"({"parts":[{"text":"One present-tense sentence."}]})"));
  EXPECT_EQ(
      got.json["generationConfig"],
      Record::parse(
          R"({"temperature":0.2,"maxOutputTokens":200,"thinkingConfig":{"thinkingBudget":0}})"));
  EXPECT_EQ(keys_of(got.json["generationConfig"]),
            (std::vector<std::string>{"temperature", "maxOutputTokens", "thinkingConfig"}));
  EXPECT_EQ(got.images, 0);
}

TEST_F(GeminiTest, ImageCallWithJsonSchemaReadsTheStructuredAnswer) {
  Record schema = Record::parse(
      R"({"type":"OBJECT","properties":{"urls":{"type":"ARRAY","items":{"type":"STRING"}},
                                    "confidence":{"type":"NUMBER"}},"required":["urls","confidence"]})");
  srv.push(peer::json(
      Record{{"urls", {"https://example.org/a", "https://example.org/b"}}, {"confidence", 0.8}}));
  GenerateRequest req;
  req.model = "gemini-narrate";
  req.contents.push_back(gemini_user_content(Record::array(
      {gemini_image_part(kPng), gemini_text_part("Agent: gemini. Extract every source URL.")})));
  req.system_instruction = "Extract every source URL visible in this screenshot.";
  req.temperature = 0.0;
  req.max_output_tokens = 800;
  req.response_mime_type = "application/json";
  req.response_schema = schema;
  GeminiReply reply = client().generate_content(req);

  auto answer = reply.json_text();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["urls"][1], "https://example.org/b");
  EXPECT_DOUBLE_EQ((*answer)["confidence"].get<double>(), 0.8);

  auto got = srv.last_request();
  expect_key_only_in_header(got);
  EXPECT_EQ(got.images, 1);
  EXPECT_EQ(got.json["contents"][0]["parts"][0],
            Record::parse(R"({"inlineData":{"mimeType":"image/png","data":")" + kPng + "\"}}"));
  EXPECT_EQ(keys_of(got.json["generationConfig"]),
            (std::vector<std::string>{"temperature", "maxOutputTokens", "responseMimeType",
                                      "responseSchema"}));
  EXPECT_EQ(got.json["generationConfig"]["responseMimeType"], "application/json");
  EXPECT_EQ(got.json["generationConfig"]["responseSchema"], schema);
}

TEST_F(GeminiTest, AnswersWithoutTextAreReadDefensively) {
  struct Case {
    const char* name;
    zv::peers::Reply reply;
    std::string text;
    std::string finish;
    std::string block;
    bool blocked;
    bool json;
  };
  const std::vector<Case> cases = {
      {"blocked prompt", peer::blocked_prompt("PROHIBITED_CONTENT"), "", "", "PROHIBITED_CONTENT",
       true, true},
      {"safety stop", peer::safety_stop(), "", "SAFETY", "", true, true},
      {"token budget spent",
       peer::candidates(
           Record::parse(R"([{"finishReason":"MAX_TOKENS","content":{"role":"model"}}])")),
       "", "MAX_TOKENS", "", false, true},
      {"empty candidates", peer::candidates(Record::array()), "", "", "", false, true},
      {"two parts",
       peer::candidates(
           Record::parse(R"([{"content":{"parts":[{"text":"first"},{"text":" second"}]}}])")),
       "first", "", "", false, true},
      {"wrong kinds", zv::peers::Reply{200, R"({"candidates":{"content":1},"promptFeedback":"x"})"},
       "", "", "", false, true},
      {"not json", zv::peers::Reply{200, "<html>proxy</html>", "text/html"}, "", "", "", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.push(c.reply);
    GenerateRequest req{.model = "gemini-text"};
    req.contents.push_back(gemini_user_content(Record::array({gemini_text_part("x")})));
    GeminiReply reply = client().generate_content(req);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.text(), c.text);
    EXPECT_EQ(reply.finish_reason(), c.finish);
    EXPECT_EQ(reply.block_reason(), c.block);
    EXPECT_EQ(reply.blocked(), c.blocked);
    EXPECT_EQ(reply.json.has_value(), c.json);
  }
  // All text parts joined, for callers that want the whole answer.
  srv.push(peer::candidates(
      Record::parse(R"([{"content":{"parts":[{"text":"first"},{"text":" second"}]}}])")));
  GenerateRequest req{.model = "gemini-text"};
  req.contents.push_back(gemini_user_content(Record::array({gemini_text_part("x")})));
  EXPECT_EQ(client().generate_content(req).all_text(), "first second");
}

// Refusals come back as answers (callers tell a 429 from the rest and read the body); their
// failure text holds "error code: NNN", the Google status and the message, never the key.
TEST_F(GeminiTest, RefusalsAreAnswersWhoseErrorTextHoldsStatusButNeverTheKey) {
  struct Case {
    zv::peers::Reply reply;
    bool wrong_key;
    long status;
    std::string words;
  };
  const std::vector<Case> cases = {
      {{},
       true,
       400,
       "error code: 400 - INVALID_ARGUMENT: API key not valid. Please pass a valid API key."},
      {peer::error(403), false, 403,
       "error code: 403 - PERMISSION_DENIED: The caller does not have permission"},
      {peer::error(429), false, 429,
       "error code: 429 - RESOURCE_EXHAUSTED: Resource has been exhausted"},
      {peer::error(500), false, 500, "error code: 500 - INTERNAL"},
      {peer::error(503), false, 503, "error code: 503 - UNAVAILABLE: The model is overloaded."},
      {zv::peers::Reply{502, "Bad Gateway", "text/plain"}, false, 502,
       "error code: 502 - Bad Gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    if (!c.wrong_key) srv.push(c.reply);
    GeminiOptions o;
    o.base_url = srv.url();
    GeminiClient cl(c.wrong_key ? "AIzaWRONG-key-77" : kKey, o);
    GenerateRequest req{.model = "gemini-text"};
    req.contents.push_back(gemini_user_content(Record::array({gemini_text_part("x")})));
    GeminiReply reply = cl.generate_content(req);
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.text(), "");
    ApiError e = reply.error();
    std::string text = e.what();
    EXPECT_EQ(e.status(), c.status);
    EXPECT_NE(text.find(c.words), std::string::npos) << text;
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    EXPECT_EQ(text.find("AIzaWRONG-key-77"), std::string::npos) << text;
    EXPECT_EQ(reply.body.find("AIzaWRONG-key-77"), std::string::npos) << reply.body;
  }
  // The invalid-key answer keeps its details for the key check to read.
  GeminiOptions o;
  o.base_url = srv.url();
  auto bad = GeminiClient("AIzaWRONG-key-77", o).list_models();
  ASSERT_TRUE(bad.json);
  EXPECT_EQ((*bad.json)["error"]["details"][0]["reason"], "API_KEY_INVALID");
}

TEST_F(GeminiTest, ServiceThatEchoesTheKeyHasItMasked) {
  srv.push(zv::peers::Reply{400, R"({"error":{"code":400,"message":"bad key )" + kKey +
                                     R"(","status":"INVALID_ARGUMENT"}})"});
  GenerateRequest req{.model = "gemini-text"};
  req.contents.push_back(gemini_user_content(Record::array({gemini_text_part("x")})));
  GeminiReply reply = client().generate_content(req);
  EXPECT_EQ(reply.body.find(kKey), std::string::npos) << reply.body;
  EXPECT_EQ(std::string(reply.error().what()).find(kKey), std::string::npos);
  EXPECT_NE(std::string(reply.error().what()).find("bad key ***"), std::string::npos);
}

TEST_F(GeminiTest, TimeoutsAndRefusedConnectionsThrowWithoutTheKey) {
  srv.push(peer::text("too late").after(10s));
  GenerateRequest req{.model = "gemini-text"};
  req.contents.push_back(gemini_user_content(Record::array({gemini_text_part("x")})));
  try {
    client(300ms).generate_content(req);
    FAIL() << "expected a time-out";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind(), ApiErrorKind::Timeout);
    std::string text = e.what();
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    EXPECT_EQ(e.error_message().find(kKey), std::string::npos) << e.error_message();
  }
  GeminiOptions closed;
  closed.base_url = "http://127.0.0.1:1";
  try {
    GeminiClient(kKey, closed).list_models(2s);
    FAIL() << "expected a connection error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind(), ApiErrorKind::Connection);
    EXPECT_NE(zv::core::to_lower_ascii(e.what()).find("connection"), std::string::npos) << e.what();
  }
}

TEST_F(GeminiTest, ModelsListServesKeyChecks) {
  srv.push(peer::models({"models/gemini-a", "models/gemini-b"}));
  GeminiReply reply = client().list_models();
  EXPECT_TRUE(reply.ok());
  EXPECT_EQ(reply.model_names(), (std::vector<std::string>{"models/gemini-a", "models/gemini-b"}));
  auto got = srv.last_request();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.path, "/v1beta/models");
  EXPECT_TRUE(got.query.empty());
  expect_key_only_in_header(got);
}

TEST(GeminiOptions, EnvironmentGivesTheDefaults) {
  {
    zv::testkit::ScopedEnv base("GEMINI_BASE_URL", std::nullopt);
    EXPECT_EQ(GeminiOptions::from_env().base_url, "https://generativelanguage.googleapis.com");
  }
  zv::peers::GeminiPeer p;
  p.push(peer::text("from the environment"));
  zv::testkit::ScopedEnv base("GEMINI_BASE_URL", p.url() + "/");
  zv::testkit::ScopedEnv timeout("GEMINI_API_TIMEOUT_S", "2.5");
  GeminiClient c(kKey);
  EXPECT_EQ(c.options().timeout, 2500ms);
  GenerateRequest req{.model = "gemini-text"};
  req.contents.push_back(gemini_user_content(Record::array({gemini_text_part("x")})));
  EXPECT_EQ(c.generate_content(req).text(), "from the environment");
  EXPECT_EQ(p.last_request().path, "/v1beta/models/gemini-text:generateContent");
  EXPECT_THROW(GeminiClient(""), std::invalid_argument);
}
