// The computer-use availability probe against the loopback Anthropic peer.
#include <gmock/gmock.h>

#include "tests/core/capture.hpp"
#include "browser/cua/availability.hpp"
#include "core/text.hpp"
#include "tests/cdp/harness.hpp"
#include "outside/models.hpp"
#include "tests/peers/anthropic_peer.hpp"

namespace zv::browser {
namespace {

using core::test::captured;
using core::test::log_tails;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace peer = zv::peers::anthropic;

const std::string kKey = "sk-ant-probe-0042";

struct CuaProbe : ::testing::Test {
  CuaProbe() {
    outside::models::init_models();
    srv.require_key(kKey);
  }
  core::llm::AnthropicClient client() {
    core::llm::AnthropicOptions o;
    o.base_url = srv.url();
    o.timeout = std::chrono::seconds(10);
    return core::llm::AnthropicClient(kKey, o);
  }
  // Runs the probe; the error it raised, if any, and the log lines without their stamps.
  std::pair<std::optional<CuaUnavailableError>, std::vector<std::string>> probe(
      const core::llm::AnthropicClient* c) {
    std::optional<CuaUnavailableError> raised;
    auto out = captured([&] {
      try {
        testkit::run_on_loop(_probe_cua_available(c));
      } catch (const CuaUnavailableError& e) {
        raised = e;
      }
    });
    auto lines = log_tails(out);
    return {raised, lines};
  }
  peers::AnthropicPeer srv;
};

TEST_F(CuaProbe, SendsTheSmallestRequestAndPassesWhenAnthropicAnswers) {
  srv.push(peer::text("p"));
  auto c = client();
  auto [raised, lines] = probe(&c);
  EXPECT_FALSE(raised);
  EXPECT_THAT(lines, ElementsAre("[INFO] [probe_cua] CUA/Anthropic reachable ✓"));
  auto req = srv.last_request();
  EXPECT_EQ(req.json,
            (Record{{"model", outside::models::VISION_LIGHT_MODEL},
                    {"max_tokens", 1},
                    {"thinking", {{"type", "disabled"}}},
                    {"messages", Record::array({Record{{"role", "user"}, {"content", "ping"}}})}}));
  EXPECT_FALSE(req.has_header("anthropic-beta"));
}

TEST_F(CuaProbe, StructuralFailuresRaiseWithTheWholeTextAndPassingOnesWarn) {
  const std::string long_message(300, 'm');
  struct Case {
    peers::Reply reply;
    bool raises;
    std::string line_start;
  } cases[] = {
      {peer::error(429, "rate " + long_message), true,
       "[ERROR] [probe_cua] Anthropic unavailable (rate_limit) — fail-closed at P0: "},
      {peer::error(401), true, "[ERROR] [probe_cua] Anthropic unavailable (key) — fail-closed"},
      {peer::error(400, "You have reached your specified API usage limits."), true,
       "[ERROR] [probe_cua] Anthropic unavailable (key) — fail-closed"},
      {peer::error(529), false,
       "[WARN] [probe_cua] probe error treated as non-blocking (overload): "},
      {peer::error(503), false,
       "[WARN] [probe_cua] probe error treated as non-blocking (transient): "},
  };
  auto c = client();
  for (auto& cs : cases) {
    const size_t before = srv.request_count();
    srv.push(cs.reply);
    auto [raised, lines] = probe(&c);
    EXPECT_EQ(srv.request_count(), before + 1);
    ASSERT_EQ(lines.size(), 1u) << cs.line_start;
    EXPECT_TRUE(lines[0].starts_with(cs.line_start)) << lines[0];
    const std::string logged = lines[0].substr(lines[0].find(": ", lines[0].find(")")) + 2);
    EXPECT_LE(core::char_count(logged), 160u);
    EXPECT_EQ(raised.has_value(), cs.raises) << cs.line_start;
    if (raised) {
      EXPECT_THAT(raised->what(), HasSubstr("error code: "));
      EXPECT_TRUE(std::string(raised->what()).starts_with(logged)) << raised->what();
      ASSERT_TRUE(raised->cause());
      EXPECT_THROW(std::rethrow_exception(raised->cause()), core::llm::ApiError);
    }
    if (cs.reply.status == 429) {  // the line carries 160 characters, the error all of them
      EXPECT_EQ(core::char_count(logged), 160u);
      EXPECT_THAT(raised->what(), HasSubstr(long_message));
    }
  }
}

TEST_F(CuaProbe, NoClientRaisesAndSendsAndLogsNothing) {
  auto [raised, lines] = probe(nullptr);
  ASSERT_TRUE(raised);
  EXPECT_STREQ(raised->what(), "No Anthropic client (API key did not resolve)");
  EXPECT_FALSE(raised->cause());
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(srv.request_count(), 0u);
}

}  // namespace
}  // namespace zv::browser
