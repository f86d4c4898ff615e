// Titles and summaries written to the research document in the Firestore emulator by their
// background threads, with the models played by the loopback peers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../core/capture.hpp"
#include "core/api_keys.hpp"
#include "core/cloud_hooks.hpp"
#include "core/summaries.hpp"
#include "core/titles.hpp"
#include "cloud/research_doc.hpp"
#include "emulator_docs.hpp"
#include "outside/models.hpp"
#include "peers/anthropic_peer.hpp"
#include "peers/gemini_peer.hpp"
#include "testkit/emulators.hpp"
#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

using namespace std::chrono_literals;
using keys_test::EmulatorDocs;
using test::captured;
namespace anth = peers::anthropic;
namespace gem = peers::gemini;

const std::string kDoc = "users/owner-1/researches/r-1";

class ResearchWritesTest : public testkit::HomeTest {
 protected:
  ResearchWritesTest()
      : docs(testkit::emulator_host("firestore"), testkit::test_project_id()),
        anthropic_url_("ANTHROPIC_BASE_URL", anthropic.url()),
        gemini_url_("GEMINI_BASE_URL", gemini.url()),
        anthropic_key_("ANTHROPIC_API_KEY", "sk-ant-test"),
        gemini_key_("GEMINI_API_KEY", "gem-test") {
    outside::models::init_models();
    _set_cascade_models({.claude = [] { return outside::models::TITLE_HAIKU; },
                         .gemini = [] { return outside::models::GEMINI_TEXT; }});
    _set_run_submitter(std::nullopt);
    _reset_resolved_key_cache();
    _LLM_CALL_TIMEOUT = 500ms;
    // No device configuration: the keys come from the environment; the run identity is set.
    docs.install("owner-1", "r-1");
    docs.set(kDoc, Record{{"title", "Original request title"}, {"status", "ongoing"}});
  }
  ~ResearchWritesTest() override {
    EXPECT_TRUE(
        testkit::wait_until([] { return detail::background_writers_in_flight() == 0; }, 15s));
    EmulatorDocs::disconnect();
    _LLM_CALL_TIMEOUT = 8000ms;
  }

  Record doc() { return docs.get(kDoc).value_or(Record::object()); }
  bool writers_done() {
    return testkit::wait_until([] { return detail::background_writers_in_flight() == 0; }, 15s);
  }

 public:
  EmulatorDocs docs;
  peers::AnthropicPeer anthropic;
  peers::GeminiPeer gemini;

 private:
  testkit::ScopedEnv anthropic_url_, gemini_url_, anthropic_key_, gemini_key_;
};

TEST_F(ResearchWritesTest, TitleThreadWritesTheShapedTitleAndUpdatedAt) {
  anthropic.push(anth::text("\"Quantum Error Correction Advances.\""));
  const long long before = detail::epoch_ms_now();
  _refresh_research_title_async("  " + std::string(250, 'q') + "  ", "", std::string(20000, 'f'));
  ASSERT_TRUE(testkit::wait_until(
      [&] { return doc().value("title", "") == "Quantum Error Correction Advances"; }, 15s));
  Record d = doc();
  ASSERT_TRUE(d["updatedAt"].is_number_integer());
  EXPECT_GE(d["updatedAt"].get<long long>(), before);
  EXPECT_LE(d["updatedAt"].get<long long>(), detail::epoch_ms_now());
  EXPECT_FALSE(d.contains("summary"));
  // The models saw the inputs cut after trimming.
  const std::string user = anthropic.last_request().json["messages"][0]["content"];
  EXPECT_NE(user.find("Original topic: " + std::string(200, 'q') + "\n"), std::string::npos);
  EXPECT_NE(user.find("\n" + std::string(5000, 'f') + "\n"), std::string::npos);
  EXPECT_EQ(user.find(std::string(5001, 'f')), std::string::npos);
}

TEST_F(ResearchWritesTest, ALockedTitleIsNeverReplaced) {
  struct Case {
    const char* what;
    Record locked;
  };
  const Case cases[] = {{"true", true}, {"non-zero number", 1}, {"non-empty text", "yes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    docs.set(kDoc, Record{{"title", "My Own Title"}, {"titleLocked", c.locked}});
    std::string out = captured([] { _refresh_research_title_worker("Topic", "", "Findings"); });
    EXPECT_NE(
        out.find("[INFO] [title-refresh] titleLocked=True \u2014 user renamed, skipping refresh"),
        std::string::npos)
        << out;
    EXPECT_EQ(anthropic.request_count() + gemini.request_count(), 0u);
    EXPECT_EQ(doc()["title"], "My Own Title");
  }
  // An unlocked flag lets the refresh through; an empty text is no lock either.
  const Case unlocked[] = {{"false", false}, {"empty text", ""}, {"zero", 0}};
  for (const auto& c : unlocked) {
    SCOPED_TRACE(c.what);
    docs.set(kDoc, Record{{"title", "My Own Title"}, {"titleLocked", c.locked}});
    anthropic.push(anth::text("Fresh Findings Based Title"));
    captured([] { _refresh_research_title_worker("Topic", "", "Findings"); });
    EXPECT_EQ(doc()["title"], "Fresh Findings Based Title");
  }
}

TEST_F(ResearchWritesTest, AFailedLockReadBailsWithoutAskingTheModels) {
  EmulatorDocs unreachable("127.0.0.1:1", "demo-none");
  CloudHooks hooks = cloud_hooks();
  hooks.get_document = [unreachable](const std::string& p) { return unreachable.get(p); };
  set_cloud_hooks(hooks);
  std::string out = captured([] { _refresh_research_title_worker("Topic", "", "Findings"); });
  EXPECT_NE(out.find("[WARN] [title-refresh] titleLocked read failed ("), std::string::npos) << out;
  EXPECT_NE(out.find(") \u2014 bailing safe (no overwrite)"), std::string::npos) << out;
  EXPECT_EQ(anthropic.request_count() + gemini.request_count(), 0u);
  EXPECT_EQ(doc()["title"], "Original request title");
}

TEST_F(ResearchWritesTest, TitleCascadeTimesOutAtEachStepAndLeavesTheTitle) {
  anthropic.push(anth::text("Slow Claude Title Here").after(5s));
  gemini.push(gem::text("Slow Gemini Title Here").after(5s));
  std::string out = captured([] { _refresh_research_title_worker("Topic", "Brief", "Findings"); });
  EXPECT_NE(out.find("[WARN] [title-refresh] Haiku failed (APITimeoutError: "), std::string::npos)
      << out;
  EXPECT_NE(out.find("[WARN] [title-refresh] Gemini Flash failed (APITimeoutError: "),
            std::string::npos)
      << out;
  EXPECT_EQ(doc()["title"], "Original request title");
  EXPECT_FALSE(doc().contains("updatedAt"));
}

TEST_F(ResearchWritesTest, ShortAnswersAndMissingRunIdentityWriteNothing) {
  anthropic.push(anth::text("Battery Chemistry"));
  captured([] { _refresh_research_title_worker("Topic", "", "Findings"); });
  EXPECT_EQ(doc()["title"], "Original request title");

  // Without a run identity the lock check is skipped, the models are asked, nothing is written.
  docs.install();
  anthropic.push(anth::text("A Perfectly Good Title"));
  captured([] { _refresh_research_title_worker("Topic", "", "Findings"); });
  EXPECT_EQ(anthropic.pending(), 0u);
  EXPECT_EQ(doc()["title"], "Original request title");

  // All inputs blank: no thread at all.
  _refresh_research_title_async("  ", std::nullopt, "\n");
  _generate_research_summary_async(std::nullopt, " ", "");
  EXPECT_EQ(detail::background_writers_in_flight(), 0);
}

// The threads write to the research they were started for: answers that come after the next
// run has begun land on the first run's document, never on the next one's.
TEST_F(ResearchWritesTest, ALateAnswerLandsOnTheResearchItWasStartedFor) {
  _LLM_CALL_TIMEOUT = 8000ms;
  const std::string next = "users/owner-1/researches/r-2";
  docs.set(next, Record{{"title", "The next request"}, {"status", "ongoing"}});
  const std::string title_system = _title_system_text(), summary_system = _summary_system_text();
  anthropic.add_rule([title_system, summary_system](const peers::RecordedRequest& r) -> std::optional<peers::Reply> {
    const std::string system = r.json.value("system", "");
    if (system == title_system) return anth::text("Tidal Power In Small Harbours").after(1500ms);
    if (system == summary_system)
      return anth::text("Small harbours can host tidal turbines. They pay back slowly.").after(1500ms);
    return std::nullopt;
  });
  _refresh_research_title_async("Tidal power", "The brief", "The findings");
  _generate_research_summary_async("Tidal power", "The brief", "The findings");
  cloud::set_run_identity("owner-1", "r-2");  // the next run begins
  ASSERT_TRUE(writers_done());
  EXPECT_EQ(anthropic.request_count(), 2u);
  Record d = doc();
  EXPECT_EQ(d["title"], "Tidal Power In Small Harbours");
  EXPECT_EQ(d["summary"], "Small harbours can host tidal turbines. They pay back slowly.");
  const Record other = docs.get(next).value_or(Record::object());
  EXPECT_EQ(other["title"], "The next request");
  EXPECT_FALSE(other.contains("summary"));
}

TEST_F(ResearchWritesTest, SummaryThreadWritesTheShapedModelSummary) {
  docs.set(kDoc, Record{{"title", "Mine"}, {"titleLocked", true}});  // no lock on summaries
  anthropic.push(anth::text(
      "Summary: Storage costs fell 12.5% in 2025. Grids added capacity! Demand rose? Extra."));
  _generate_research_summary_async("Grid storage", "The brief", "The findings");
  ASSERT_TRUE(writers_done());
  Record d = doc();
  // "12.5" spends one of the three sentences, and reads unbroken.
  EXPECT_EQ(d["summary"], "Storage costs fell 12.5% in 2025. Grids added capacity!");
  EXPECT_EQ(d["title"], "Mine");
  EXPECT_FALSE(d.contains("updatedAt"));
}

TEST_F(ResearchWritesTest, SummaryFallsBackWhenNoModelAnswers) {
  const std::string findings = std::string(60, 'x') + ". " + std::string(200, 'y');
  struct Case {
    const char* what;
    std::function<void(ResearchWritesTest&)> arrange;
    std::string summary;
  };
  const Case cases[] = {
      {"both time out",
       [](ResearchWritesTest& t) {
         t.anthropic.push(anth::text("late").after(5s));
         t.gemini.push(gem::text("late").after(5s));
       },
       std::string(60, 'x') + "."},
      {"Claude fails, Gemini answers an error status",
       [](ResearchWritesTest& t) {
         t.anthropic.push(anth::error(529));
         t.gemini.push(gem::error(503));
       },
       std::string(60, 'x') + "."},
      {"no keys at all",
       [](ResearchWritesTest&) {
         ::unsetenv("ANTHROPIC_API_KEY");
         ::unsetenv("GEMINI_API_KEY");
       },
       std::string(60, 'x') + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    docs.set(kDoc, Record{{"title", "t"}});
    _reset_resolved_key_cache();
    c.arrange(*this);
    captured([&] {
      _generate_research_summary_async("Topic", "", findings);
      ASSERT_TRUE(writers_done());
    });
    EXPECT_EQ(doc()["summary"], c.summary);
  }
  // A raw answer of only quotes is an answer: it shapes to nothing, and nothing is written.
  testkit::ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-test");
  _reset_resolved_key_cache();
  docs.set(kDoc, Record{{"title", "t"}});
  anthropic.push(anth::text("\"\""));
  captured([&] { _generate_research_summary_worker("Topic", "", findings); });
  EXPECT_FALSE(doc().contains("summary"));
}

}  // namespace
}  // namespace zv::core
