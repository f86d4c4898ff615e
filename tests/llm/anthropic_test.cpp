#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/llm/anthropic.hpp"
#include "core/text.hpp"
#include "peers/anthropic_peer.hpp"
#include "png.hpp"
#include "testkit/testkit.hpp"

using namespace std::chrono_literals;
using zv::Record;
using namespace zv::core::llm;
namespace peer = zv::peers::anthropic;

namespace {

const std::string kKey = "sk-ant-test-SECRET-0042";
using zv::llm_test::kPng;

AnthropicOptions options_for(const zv::peers::ScriptedPeer& p,
                             std::chrono::milliseconds timeout = 5s) {
  AnthropicOptions o;
  o.base_url = p.url() + "/";  // a trailing slash must not double up in the path
  o.timeout = timeout;
  return o;
}

struct AnthropicTest : ::testing::Test {
  AnthropicTest() { srv.require_key(kKey); }
  AnthropicClient client() { return AnthropicClient(kKey, options_for(srv)); }
  zv::peers::AnthropicPeer srv;
};

}  // namespace

TEST_F(AnthropicTest, TextCallSendsSystemAndUserTurnAndReadsTheReply) {
  srv.push(peer::content(Record::array({Record{{"type", "text"}, {"text", "Deep Sea "}},
                                        Record{{"type", "text"}, {"text", "Mining Outlook"}}})));
  MessagesRequest req;
  req.model = "claude-title";
  req.max_tokens = 40;
  req.system = "Output ONLY a title.";
  req.messages.push_back(user_message("Topic: deep sea mining"));
  MessagesResponse resp = client().create_message(req);

  EXPECT_EQ(resp.text(), "Deep Sea Mining Outlook");
  EXPECT_EQ(resp.first_text(), "Deep Sea ");
  EXPECT_EQ(resp.stop_reason, "end_turn");
  ASSERT_TRUE(resp.usage);
  EXPECT_EQ(resp.usage->input_tokens, 1200);
  EXPECT_EQ(resp.usage->output_tokens, 24);
  EXPECT_TRUE(resp.tool_uses().empty());

  auto got = srv.last_request();
  EXPECT_EQ(got.path, "/v1/messages");
  EXPECT_EQ(got.model, "claude-title");
  EXPECT_EQ(got.api_key, kKey);
  EXPECT_EQ(got.header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(got.has_header("anthropic-beta"));
  EXPECT_EQ(got.json["max_tokens"], 40);
  EXPECT_EQ(got.json["system"], "Output ONLY a title.");
  EXPECT_EQ(got.json["messages"],
            Record::parse(R"([{"role":"user","content":"Topic: deep sea mining"}])"));
  EXPECT_FALSE(got.json.contains("tools"));
  EXPECT_FALSE(got.json.contains("temperature"));
  EXPECT_EQ(got.images, 0);
}

TEST_F(AnthropicTest, ImageCallSendsTheScreenshotAsBase64Png) {
  srv.push(peer::text("YES"));
  MessagesRequest req;
  req.model = "claude-vision-light";
  req.max_tokens = 8;
  req.thinking = Record{{"type", "disabled"}};
  req.messages.push_back(
      user_message(Record::array({png_block(kPng), text_block("Signed in? YES or NO.")})));
  EXPECT_EQ(client().create_message(req).first_text(), "YES");

  auto got = srv.last_request();
  EXPECT_EQ(got.images, 1);
  EXPECT_EQ(got.json["thinking"], Record::parse(R"({"type":"disabled"})"));
  const Record& content = got.json["messages"][0]["content"];
  EXPECT_EQ(content[0],
            Record::parse(
                R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                kPng + "\"}}"));
  EXPECT_EQ(content[1]["type"], "text");
  EXPECT_FALSE(got.json.contains("system"));
}

TEST_F(AnthropicTest, ComputerUseTurnCarriesToolAndBetaAndSendsTheScreenshotBack) {
  srv.push(peer::computer(peer::left_click(640, 400), "Clicking the composer."));
  srv.push(peer::text("The message is typed."));

  MessagesRequest req;
  req.model = "claude-cua";
  req.max_tokens = 4096;
  req.system = "You drive a browser.";
  use_computer_tool(req, 1280, 800);
  req.messages.push_back(
      user_message(Record::array({text_block("Open the composer."), png_block(kPng)})));
  auto c = client();
  MessagesResponse first = c.create_message(req);

  EXPECT_EQ(first.stop_reason, "tool_use");
  EXPECT_EQ(first.first_text(), "Clicking the composer.");
  auto actions = first.computer_actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].action, "left_click");
  ASSERT_TRUE(actions[0].coordinate);
  EXPECT_EQ(*actions[0].coordinate, (std::pair<long long, long long>{640, 400}));
  EXPECT_FALSE(actions[0].tool_use_id.empty());

  auto sent = srv.last_request();
  EXPECT_EQ(sent.header("anthropic-beta"), "computer-use-2025-11-24");
  EXPECT_EQ(sent.json["tools"], Record::parse(R"([{"type":"computer_20251124","name":"computer",
                                                   "display_width_px":1280,"display_height_px":800}])"));

  // The turn goes back: the assistant content unchanged, then the tool result with a screenshot.
  req.messages.push_back(assistant_message(first.content));
  req.messages.push_back(user_message(Record::array({tool_result_block(
      actions[0].tool_use_id,
      Record::array({text_block("Action 'left_click' executed."), png_block(kPng)}))})));
  MessagesResponse second = c.create_message(req);
  EXPECT_EQ(second.stop_reason, "end_turn");
  EXPECT_TRUE(second.computer_actions().empty());

  auto back = srv.last_request();
  EXPECT_EQ(back.header("anthropic-beta"), "computer-use-2025-11-24");
  EXPECT_EQ(back.images, 2);
  EXPECT_EQ(back.json["messages"][1]["content"], first.content);
  Record result = peer::last_user_content(back)[0];
  EXPECT_EQ(result["type"], "tool_result");
  EXPECT_EQ(result["tool_use_id"], actions[0].tool_use_id);
  EXPECT_EQ(result["content"][1]["source"]["data"], kPng);
  EXPECT_FALSE(result.contains("is_error"));
}

TEST_F(AnthropicTest, ComputerActionsAreReadFromEveryToolUseBlock) {
  Record blocks = Record::array({Record{{"type", "text"}, {"text", "Several steps."}}});
  for (const Record& input : {peer::screenshot(), peer::type("hello world"),
                              peer::key("ctrl+Return"), peer::scroll(100, 200, "down", 5),
                              peer::zoom(0, 0, 640, 400), Record{{"coordinate", {1.9, 2.2}}}})
    blocks.push_back(Record{{"type", "tool_use"},
                            {"id", "toolu_" + std::to_string(blocks.size())},
                            {"name", "computer"},
                            {"input", input}});
  blocks.push_back(
      Record{{"type", "tool_use"}, {"id", "toolu_other"}, {"name", "other_tool"}, {"input", {}}});
  srv.push(peer::content(blocks, "tool_use"));
  MessagesRequest req{.model = "claude-cua"};
  req.messages.push_back(user_message("go"));
  auto resp = client().create_message(req);

  struct Want {
    std::string action;
    std::optional<std::pair<long long, long long>> coordinate;
    std::optional<std::string> text;
  };
  const std::vector<Want> want = {
      {"screenshot", std::nullopt, std::nullopt},
      {"type", std::nullopt, "hello world"},
      {"key", std::nullopt, "ctrl+Return"},
      {"scroll", std::pair<long long, long long>{100, 200}, std::nullopt},
      {"zoom", std::nullopt, std::nullopt},
      {"", std::pair<long long, long long>{1, 2}, std::nullopt},  // no action named
  };
  auto actions = resp.computer_actions();
  ASSERT_EQ(actions.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actions[i].action, want[i].action);
    EXPECT_EQ(actions[i].coordinate, want[i].coordinate);
    EXPECT_EQ(actions[i].text, want[i].text);
  }
  EXPECT_EQ(actions[3].input["scroll_direction"], "down");
  EXPECT_EQ(actions[3].input["scroll_amount"], 5);
  EXPECT_EQ(actions[4].input["region"], Record::parse("[0,0,640,400]"));
  EXPECT_EQ(resp.tool_uses().size(), 7u);
  EXPECT_EQ(resp.tool_use("other_tool")->id, "toolu_other");
}

TEST_F(AnthropicTest, ComputerUseBetaComesFromTheCaller) {
  srv.push(peer::text("ok"));
  MessagesRequest req{.model = "claude-cua"};
  use_computer_tool(req, 1024, 768, "computer-use-2099-01-01");
  req.betas.push_back("another-beta");
  req.messages.push_back(user_message("go"));
  client().create_message(req);
  auto got = srv.last_request();
  EXPECT_EQ(got.header("anthropic-beta"), "computer-use-2099-01-01,another-beta");
  EXPECT_EQ(got.json["tools"][0]["display_width_px"], 1024);
  EXPECT_EQ(got.json["tools"][0]["display_height_px"], 768);
}

TEST_F(AnthropicTest, ComputerToolWithoutItsBetaHeaderIsRefused) {
  MessagesRequest req{.model = "claude-cua"};
  req.tools = Record::array({computer_tool(1280, 800)});
  req.messages.push_back(user_message("go"));
  try {
    client().create_message(req);
    FAIL() << "expected the service to refuse the request";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.error_type(), "invalid_request_error");
    EXPECT_EQ(e.type_name(), "BadRequestError");
  }
}

TEST_F(AnthropicTest, ForcedToolCallSendsSchemaAndChoiceAndReadsTheInput) {
  Record schema = Record::parse(R"({"type":"object",
      "properties":{"action":{"type":"string","enum":["click","type"]},"confidence":{"type":"number"}},
      "required":["action","confidence"]})");
  srv.push(peer::tool_use("propose_action",
                          Record{{"action", "click"}, {"confidence", 0.82}, {"x_ratio", 0.5}},
                          "Looking at the page."));
  MessagesRequest req;
  req.model = "claude-vision-light";
  req.max_tokens = 512;
  req.system = "Use the propose_action tool.";
  req.tools =
      Record::array({custom_tool("propose_action", "Propose the next browser action.", schema)});
  req.tool_choice = force_tool("propose_action");
  req.messages.push_back(
      user_message(Record::array({png_block(kPng), text_block("# Workflow context")})));
  auto resp = client().create_message(req);

  auto call = resp.tool_use("propose_action");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->input["action"], "click");
  EXPECT_DOUBLE_EQ(call->input["confidence"].get<double>(), 0.82);
  EXPECT_FALSE(resp.tool_use("computer"));

  auto got = srv.last_request();
  EXPECT_EQ(got.json["tool_choice"], Record::parse(R"({"type":"tool","name":"propose_action"})"));
  EXPECT_EQ(got.json["tools"][0]["name"], "propose_action");
  EXPECT_EQ(got.json["tools"][0]["input_schema"], schema);
  EXPECT_FALSE(got.json["tools"][0].contains("type"));
  EXPECT_FALSE(got.has_header("anthropic-beta"));
}

// The error texts are what callers classify failures by: each holds the status as "error code:
// NNN", the error type and the message, and none holds the key.
TEST_F(AnthropicTest, ErrorTextsHoldStatusTypeAndMessageButNeverTheKey) {
  struct Case {
    zv::peers::Reply reply;
    bool wrong_key;
    long status;
    std::string type;
    std::string type_name;
    bool transport;
    std::vector<std::string> words;  // lower-cased text must contain each
  };
  const std::vector<Case> cases = {
      {{},
       true,
       401,
       "authentication_error",
       "AuthenticationError",
       false,
       {"error code: 401", "authentication_error", "invalid x-api-key"}},
      {peer::error(403),
       false,
       403,
       "permission_error",
       "PermissionDeniedError",
       false,
       {"error code: 403"}},
      {peer::error(429),
       false,
       429,
       "rate_limit_error",
       "RateLimitError",
       true,
       {"error code: 429", "rate_limit_error", "rate limit"}},
      {peer::error(529),
       false,
       529,
       "overloaded_error",
       "InternalServerError",
       true,
       {"error code: 529", "overloaded"}},
      {peer::error(500),
       false,
       500,
       "api_error",
       "InternalServerError",
       true,
       {"error code: 500", "api_error", "internal server error"}},
      {peer::error(
           400,
           "Your credit balance is too low. You have reached your specified workspace API usage limits."),
       false,
       400,
       "invalid_request_error",
       "BadRequestError",
       false,
       {"error code: 400", "workspace api usage limits"}},
      {zv::peers::Reply{502, "<html>\n<body>Bad   Gateway</body>\n</html>", "text/html"},
       false,
       502,
       "",
       "InternalServerError",
       true,
       {"error code: 502 - <html> <body>bad gateway</body> </html>"}},
      {zv::peers::Reply{503, "", "text/plain"},
       false,
       503,
       "",
       "InternalServerError",
       true,
       {"error code: 503 - (no error body)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    if (!c.wrong_key) srv.push(c.reply);
    AnthropicClient cl(c.wrong_key ? "sk-ant-WRONG-KEY-77" : kKey, options_for(srv));
    MessagesRequest req{.model = "claude-cua"};
    req.messages.push_back(user_message("ping"));
    try {
      cl.create_message(req);
      ADD_FAILURE() << "expected an error";
    } catch (const ApiError& e) {
      std::string text = e.what();
      std::string lower = zv::core::to_lower_ascii(text);
      EXPECT_EQ(e.kind(), ApiErrorKind::Status);
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.error_type(), c.type);
      EXPECT_EQ(e.type_name(), c.type_name);
      EXPECT_EQ(e.is_transport(), c.transport);
      for (const auto& w : c.words) EXPECT_NE(lower.find(w), std::string::npos) << text;
      EXPECT_EQ(text.find(kKey), std::string::npos) << text;
      EXPECT_EQ(text.find("sk-ant-WRONG-KEY-77"), std::string::npos) << text;
      EXPECT_EQ(text.find("127.0.0.1"), std::string::npos)
          << text;  // no address, so no port digits
    }
  }
}

TEST_F(AnthropicTest, TimeoutsAndRefusedConnectionsAreKindsOfTheirOwn) {
  srv.push(peer::text("too late").after(10s));
  AnthropicClient slow(kKey, options_for(srv, 300ms));
  MessagesRequest req{.model = "claude-narrator"};
  req.messages.push_back(user_message("narrate"));
  try {
    slow.create_message(req);
    FAIL() << "expected a time-out";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind(), ApiErrorKind::Timeout);
    EXPECT_EQ(e.status(), 0);
    EXPECT_EQ(e.type_name(), "APITimeoutError");
    EXPECT_FALSE(e.is_transport());
    std::string text = e.what();
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    // The port (random digits that could read as a status code) stays out of the text.
    EXPECT_EQ(text.find(srv.url().substr(srv.url().rfind(':'))), std::string::npos) << text;
  }
  // The per-request time-out wins over the client's.
  srv.push(peer::text("late again").after(10s));
  req.timeout = 200ms;
  EXPECT_THROW(client().create_message(req), ApiError);

  AnthropicOptions closed;
  closed.base_url = "http://127.0.0.1:1";
  closed.timeout = 2s;
  try {
    AnthropicClient(kKey, closed).list_models();
    FAIL() << "expected a connection error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind(), ApiErrorKind::Connection);
    EXPECT_TRUE(e.is_transport());
    std::string text = e.what();
    EXPECT_NE(zv::core::to_lower_ascii(text).find("connection"), std::string::npos) << text;
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  }
}

TEST_F(AnthropicTest, UnreadableSuccessBodiesAreBadResponses) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {"not json at all", false},
      {"[1, 2]", false},
      {R"({"id":"msg_1","content":"text instead of blocks"})", false},
      {R"({"id":"msg_1"})", true},  // no content: an empty answer
      {R"({"content":[null, 7, {"type":"text"}, {"text":"no type"}]})",
       true},  // odd blocks are passed over
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    srv.push(zv::peers::Reply{200, c.body});
    MessagesRequest req{.model = "m"};
    req.messages.push_back(user_message("x"));
    if (c.ok) {
      auto resp = client().create_message(req);
      EXPECT_EQ(resp.text(), "");
      EXPECT_TRUE(resp.tool_uses().empty());
      EXPECT_FALSE(resp.usage);
    } else {
      try {
        client().create_message(req);
        ADD_FAILURE() << "expected a bad response";
      } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiErrorKind::BadResponse);
        EXPECT_EQ(e.status(), 200);
      }
    }
  }
}

TEST_F(AnthropicTest, ModelsListServesKeyChecks) {
  srv.push(peer::models({"claude-a", "claude-b"}));
  auto models = client().list_models();
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id, "claude-a");
  auto got = srv.last_request();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.path, "/v1/models");
  EXPECT_EQ(got.api_key, kKey);
  EXPECT_TRUE(got.body.empty());

  try {
    AnthropicClient("sk-ant-revoked-key", options_for(srv)).list_models();
    FAIL() << "expected the key to be refused";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(std::string(e.what()).find("sk-ant-revoked-key"), std::string::npos);
  }
}

TEST(AnthropicOptions, EnvironmentGivesTheDefaults) {
  {
    zv::testkit::ScopedEnv base("ANTHROPIC_BASE_URL", std::nullopt);
    zv::testkit::ScopedEnv version("ANTHROPIC_API_VERSION", std::nullopt);
    zv::testkit::ScopedEnv timeout("ANTHROPIC_TIMEOUT_S", std::nullopt);
    auto o = AnthropicOptions::from_env();
    EXPECT_EQ(o.base_url, "https://api.anthropic.com");
    EXPECT_EQ(o.api_version, "2023-06-01");
    EXPECT_EQ(o.timeout, 600s);
  }
  struct Case {
    const char* timeout;
    std::chrono::milliseconds want;
  } cases[] = {{"7.5", 7500ms}, {" 12 ", 12s},  {"0", 600s},
               {"-3", 600s},    {"soon", 600s}, {"", 600s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    zv::testkit::ScopedEnv timeout("ANTHROPIC_TIMEOUT_S", c.timeout);
    EXPECT_EQ(AnthropicOptions::from_env().timeout, c.want);
  }

  zv::peers::AnthropicPeer p;
  p.push(peer::text("from the environment"));
  zv::testkit::ScopedEnv base("ANTHROPIC_BASE_URL", p.url());
  zv::testkit::ScopedEnv version("ANTHROPIC_API_VERSION", "2099-01-01");
  AnthropicClient c(kKey);
  MessagesRequest req{.model = "m"};
  req.messages.push_back(user_message("x"));
  EXPECT_EQ(c.create_message(req).text(), "from the environment");
  EXPECT_EQ(p.last_request().header("anthropic-version"), "2099-01-01");
  EXPECT_THROW(AnthropicClient(""), std::invalid_argument);
}
