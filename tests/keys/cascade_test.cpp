// The model cascade of titles and summaries against the loopback model peers: Claude first,
// Gemini second, nothing (or the fallback) last, with a time-out at each step.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../core/capture.hpp"
#include "core/api_keys.hpp"
#include "core/cloud_hooks.hpp"
#include "core/summaries.hpp"
#include "core/titles.hpp"
#include "outside/models.hpp"
#include "peers/anthropic_peer.hpp"
#include "peers/gemini_peer.hpp"
#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

using namespace std::chrono_literals;
using test::captured;
namespace anth = peers::anthropic;
namespace gem = peers::gemini;

const std::string kAnthropicKey = "sk-ant-test-KEY-1234567890";
const std::string kGeminiKey = "AIza-test-GEMINI-KEY-0987654321";

class CascadeTest : public testkit::HomeTest {
 protected:
  CascadeTest()
      : anthropic_url_("ANTHROPIC_BASE_URL", anthropic.url()),
        gemini_url_("GEMINI_BASE_URL", gemini.url()),
        anthropic_key_("ANTHROPIC_API_KEY", kAnthropicKey),
        gemini_key_("GEMINI_API_KEY", kGeminiKey) {
    outside::models::init_models();
    _set_cascade_models({.claude = [] { return outside::models::TITLE_HAIKU; },
                         .gemini = [] { return outside::models::GEMINI_TEXT; }});
    set_cloud_hooks({});  // Firestore down: keys come from the environment
    _set_run_submitter(std::nullopt);
    _reset_resolved_key_cache();
    detail::reset_gemini_status_warning();
    _LLM_CALL_TIMEOUT = 500ms;
  }
  ~CascadeTest() override { _LLM_CALL_TIMEOUT = 8000ms; }

  std::string title_of(const std::string& topic = "Grid batteries") {
    return _try_llm_title(topic, "", "Findings about grid batteries.");
  }

  // The lines that the cascade logged while running fn (the key resolver's source lines left
  // out), and the check that no key reached any line.
  template <class F>
  std::string logged(F fn) {
    std::string out = captured(fn);
    EXPECT_EQ(out.find(kAnthropicKey), std::string::npos) << out;
    EXPECT_EQ(out.find(kGeminiKey), std::string::npos) << out;
    std::string kept;
    for (const auto& line : test::log_tails(out))
      if (!line.empty() && !line.starts_with("[INFO] [resolve_api_key]"))
        kept += "[00:00:00] " + line + "\n";
    return kept;
  }

 public:
  peers::AnthropicPeer anthropic;
  peers::GeminiPeer gemini;

 private:
  testkit::ScopedEnv anthropic_url_, gemini_url_, anthropic_key_, gemini_key_;
};

TEST_F(CascadeTest, ClaudeAnswersTheTitleWithExactlyTheseParameters) {
  anthropic.push(anth::content(Record::array(
      {Record{{"type", "text"}, {"text", "  Grid Storage"}}, Record{{"text", "ignored: no type"}},
       Record{{"type", "text"}}, Record{{"type", "text"}, {"text", " Economics  "}}})));
  std::string out = logged([&] { EXPECT_EQ(title_of(), "Grid Storage Economics"); });
  EXPECT_EQ(out, "");
  ASSERT_EQ(anthropic.request_count(), 1u);
  EXPECT_EQ(gemini.request_count(), 0u);
  auto req = anthropic.last_request();
  EXPECT_EQ(req.api_key, kAnthropicKey);
  EXPECT_EQ(req.json,
            Record({{"model", outside::models::TITLE_HAIKU},
                    {"max_tokens", 40},
                    {"system", _title_system_text()},
                    {"messages",
                     Record::array({Record{
                         {"role", "user"},
                         {"content", _title_user_text("Grid batteries", "",
                                                      "Findings about grid batteries.")}}})}}));
}

TEST_F(CascadeTest, GeminiIsAskedWhenClaudeGivesNothing) {
  struct Case {
    const char* what;
    std::function<void(CascadeTest&)> arrange;
    std::string warn;  // expected WARN line start, or empty for none
  };
  const Case cases[] = {
      {"no Anthropic key", [](CascadeTest&) { ::unsetenv("ANTHROPIC_API_KEY"); }, ""},
      {"empty text blocks",
       [](CascadeTest& t) {
         t.anthropic.push(anth::content(Record::array({Record{{"type", "text"}, {"text", "  "}}})));
       },
       ""},
      {"server error", [](CascadeTest& t) { t.anthropic.push(anth::error(500)); },
       "[WARN] [title-refresh] Haiku failed (InternalServerError: "},
      {"rejected key",
       [](CascadeTest& t) {
         t.anthropic.push(anth::error(401, "invalid x-api-key " + kAnthropicKey));
       },
       "[WARN] [title-refresh] Haiku failed (AuthenticationError: "},
      {"time-out",
       [](CascadeTest& t) { t.anthropic.push(anth::text("Too Late Title Here").after(5s)); },
       "[WARN] [title-refresh] Haiku failed (APITimeoutError: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::ScopedEnv keep("ANTHROPIC_API_KEY", kAnthropicKey);
    _reset_resolved_key_cache();
    c.arrange(*this);
    gemini.push(gem::text("Gemini Grid Storage Title"));
    const size_t before = gemini.request_count();
    auto start = std::chrono::steady_clock::now();
    std::string out = logged([&] { EXPECT_EQ(title_of(), "Gemini Grid Storage Title"); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(gemini.request_count(), before + 1);
    if (c.warn.empty()) {
      EXPECT_EQ(out, "");
    } else {
      auto lines = test::log_tails(out);
      ASSERT_EQ(lines.size(), 1u) << out;
      EXPECT_TRUE(lines[0].starts_with(c.warn)) << lines[0];
      EXPECT_TRUE(lines[0].ends_with(") \u2014 trying Gemini Flash")) << lines[0];
    }
  }
}

TEST_F(CascadeTest, GeminiFailuresEndTheCascadeEmpty) {
  ::unsetenv("ANTHROPIC_API_KEY");
  struct Case {
    const char* what;
    std::function<void(CascadeTest&)> arrange;
    std::string warn;
  };
  const Case cases[] = {
      {"time-out", [](CascadeTest& t) { t.gemini.push(gem::text("Late Gemini Title").after(5s)); },
       "[WARN] [title-refresh] Gemini Flash failed (APITimeoutError: "},
      {"empty candidates list",
       [](CascadeTest& t) { t.gemini.push(gem::candidates(Record::array())); },
       "[WARN] [title-refresh] Gemini Flash failed (IndexError: "},
      {"empty parts list",
       [](CascadeTest& t) {
         t.gemini.push(gem::candidates(
             Record::array({Record{{"content", Record{{"parts", Record::array()}}}}})));
       },
       "[WARN] [title-refresh] Gemini Flash failed (IndexError: "},
      {"body is not JSON",
       [](CascadeTest& t) {
         t.gemini.push(peers::Reply{200, "<html>oops</html>", "text/html"});
       },
       "[WARN] [title-refresh] Gemini Flash failed (JSONDecodeError: "},
      {"text of the wrong kind",
       [](CascadeTest& t) {
         t.gemini.push(gem::candidates(Record::array(
             {Record{{"content", Record{{"parts", Record::array({Record{{"text", 7}}})}}}}})));
       },
       "[WARN] [title-refresh] Gemini Flash failed (TypeError: "},
      {"null text",
       [](CascadeTest& t) {
         t.gemini.push(gem::candidates(Record::array({Record{
             {"content", Record{{"parts", Record::array({Record{{"text", nullptr}}})}}}}})));
       },
       ""},
      {"no candidates member at all",
       [](CascadeTest& t) {
         t.gemini.push(peers::Reply{200, "{}"});
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(*this);
    std::string out = logged([&] { EXPECT_EQ(title_of(), ""); });
    if (c.warn.empty()) {
      EXPECT_EQ(out, "");
    } else {
      auto lines = test::log_tails(out);
      ASSERT_EQ(lines.size(), 1u) << out;
      EXPECT_TRUE(lines[0].starts_with(c.warn)) << lines[0];
    }
  }
  // No Gemini key: no call, no line.
  ::unsetenv("GEMINI_API_KEY");
  const size_t before = gemini.request_count();
  EXPECT_EQ(logged([&] { EXPECT_EQ(title_of(), ""); }), "");
  EXPECT_EQ(gemini.request_count(), before);
}

TEST_F(CascadeTest, GeminiKeyTravelsInTheHeaderAndTheBodyIsInOrder) {
  ::unsetenv("ANTHROPIC_API_KEY");
  gemini.require_key(kGeminiKey);
  gemini.push(gem::text("A Summary Of The Findings."));
  EXPECT_EQ(_try_llm_summary("T", "B", "F"), "A Summary Of The Findings.");
  auto req = gemini.last_request();
  EXPECT_EQ(req.header("x-goog-api-key"), kGeminiKey);
  EXPECT_FALSE(req.key_in_query());
  EXPECT_EQ(req.target.find(kGeminiKey), std::string::npos) << req.target;
  EXPECT_EQ(req.path, "/v1beta/models/" + outside::models::GEMINI_TEXT + ":generateContent");
  EXPECT_EQ(
      dumps_compact(req.json),
      dumps_compact(Record{
          {"contents",
           Record::array({Record{
               {"role", "user"},
               {"parts", Record::array({Record{{"text", _summary_user_text("T", "B", "F")}}})}}})},
          {"systemInstruction",
           Record{{"parts", Record::array({Record{{"text", _summary_system_text()}}})}}},
          {"generationConfig", Record{{"temperature", 0.2},
                                      {"maxOutputTokens", 400},
                                      {"thinkingConfig", Record{{"thinkingBudget", 0}}}}}}));

  gemini.push(gem::text("Title From Gemini Here"));
  title_of();
  auto cfg = gemini.last_request().json["generationConfig"];
  EXPECT_EQ(cfg["temperature"], 0.3);
  EXPECT_EQ(cfg["maxOutputTokens"], 40);
}

TEST_F(CascadeTest, AnErrorStatusIsQuietForTheCallerAndLoggedOncePerProcess) {
  ::unsetenv("ANTHROPIC_API_KEY");
  gemini.push(gem::error(400, "API key not valid. Please pass a valid API key."));
  gemini.push(gem::error(429));
  std::string first = logged([&] { EXPECT_EQ(title_of(), ""); });
  std::string second = logged([&] { EXPECT_EQ(_try_llm_summary("T", "", ""), ""); });
  auto lines = test::log_tails(first);
  ASSERT_EQ(lines.size(), 1u) << first;
  EXPECT_TRUE(lines[0].starts_with("[WARN] [title-refresh] Gemini Flash answered HTTP 400 ("))
      << lines[0];
  EXPECT_NE(lines[0].find("API key not valid"), std::string::npos) << lines[0];
  EXPECT_EQ(first.find("Gemini Flash failed"), std::string::npos);
  EXPECT_EQ(second, "");
}

TEST_F(CascadeTest, SummaryWorkerFallsBackWhenBothModelsTimeOut) {
  // The writer hook stands for the research-document update: here it only records the fields.
  std::vector<Record> writes;
  std::mutex mu;
  CloudHooks hooks;
  hooks.update_research = [&](const std::string&, const std::string&, const Record& r) {
    std::lock_guard lock(mu);
    writes.push_back(r);
  };
  set_cloud_hooks(hooks);
  anthropic.push(anth::text("Late.").after(5s));
  gemini.push(gem::text("Late too.").after(5s));
  std::string out = logged([] { _generate_research_summary_worker("Grid batteries", "", ""); });
  auto lines = test::log_tails(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_TRUE(lines[0].starts_with("[WARN] [summary] Haiku failed (APITimeoutError: "));
  EXPECT_TRUE(lines[1].starts_with("[WARN] [summary] Gemini Flash failed (APITimeoutError: "));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], Record({{"summary", "Research on Grid batteries"}}));
  set_cloud_hooks({});
}

}  // namespace
}  // namespace zv::core
