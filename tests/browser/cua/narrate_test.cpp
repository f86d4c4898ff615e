// The narration plug-in as the host calls it: the built libnarrate.so, a real tab on input.test
// for the screenshot, and the loopback Gemini service for the two models.
#include <gmock/gmock.h>

#include "browser/cua/narrate.hpp"
#include "core/base64.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "tests/core/capture.hpp"
#include "tests/browser/cua/real_narrate.hpp"
#include "tests/cdp/harness.hpp"
#include "tests/peers/gemini_peer.hpp"
#include "tests/plugins/narrate/png_util.hpp"

namespace zv::browser {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::GeminiResolver;
using testkit::kPeerNarrateFallback;
using testkit::kPeerNarrateModel;
using testkit::RealNarrate;
using testkit::ScopedEnv;
namespace gemini = peers::gemini;
using namespace std::chrono_literals;

// The fixture puts this value in GEMINI_API_KEY, and the failure tests search log lines and
// last_error for it, so it must be a string that no ordinary message would contain.
const std::string kKey = "gemini-env-key-777";

// Each test gets its own page, peer and environment, then usually calls load(), queues replies
// with peer.push() and calls narrate(). Replies are used up in order, one for each request to a
// model, so a call that falls back needs two.
class Narrate : public testkit::BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    page = open("input.test", "/index.html");
    // The resolver's answer and counter are static and outlive a test, so both are set back here.
    // With an empty answer the key comes from GEMINI_API_KEY.
    GeminiResolver::set("");
    GeminiResolver::calls() = 0;
  }
  // Loads a fresh plug-in with these settings on top of the fixture's.
  void load(RealNarrate::Env env = {}) {
    // A gap of 0 lets tests call twice in a row without meeting the cooldown. The test's settings
    // are appended after these, so a name may stand in the list twice, and the tests count on the
    // later one: with "3" passed for the budget, the warning speaks of 3 and not 80.
    RealNarrate::Env all = {{"GEMINI_NARRATE_BUDGET", "80"}, {"GEMINI_NARRATE_MIN_GAP_S", "0"}};
    for (auto& e : env) all.push_back(e);
    plugin.reset();  // the old one lets go of the handle first
    plugin = std::make_unique<RealNarrate>(all);
    ASSERT_TRUE(plugin->loaded()) << plugin->error();
  }
  // Runs one call to its end on the loop and returns its reading, or null when the call was
  // refused or failed. Without a page of its own it uses the fixture's.
  Record narrate(NarrateArgs args = {"chatgpt", 1, "deep research", "Searching", 4, 2},
                 cdp::PagePtr on = nullptr) {
    return run(narrate_panel(on ? on : page, std::move(args)));
  }
  Record metrics() const { return plugin->metrics(); }
  // A well-formed model answer. The narration can be changed so that a test can tell which of two
  // replies came back.
  Record reading(const std::string& narration = "Reading the sources") const {
    return {{"narration", narration}, {"progress", "Reading"}, {"steps", {"Searched"}},
            {"phase_signal", "reading"}, {"confidence", 0.8}};
  }

  cdp::PagePtr page;
  peers::GeminiPeer peer;
  // Members are built in the order they are declared, so the peer must stand above this line,
  // which needs its URL. The plug-in is declared last and so is destroyed first, while the peer
  // and the environment still exist.
  ScopedEnv base_url{"GEMINI_BASE_URL", peer.url()};
  ScopedEnv key{"GEMINI_API_KEY", kKey};
  std::unique_ptr<RealNarrate> plugin;
};

TEST_F(Narrate, AReadingFromThePrimaryModel) {
  load();
  peer.push(gemini::json(reading()));
  // The empty workflow should reach the prompt as "?". The progress text has 154 characters and is
  // cut to 140, so ten of the p's and the whole "tail" are dropped.
  NarrateArgs args{"claude", 2, "", std::string(150, 'p') + "tail", 7, 3};
  Record r = narrate(args);
  EXPECT_EQ(r["narration"], "Reading the sources");
  EXPECT_EQ(r["phase_signal"], "reading");
  EXPECT_EQ(r["_source"], "vision");
  EXPECT_EQ(r["_model"], kPeerNarrateModel);

  ASSERT_EQ(peer.request_count(), 1u);
  auto req = peer.last_request();
  EXPECT_EQ(req.model, kPeerNarrateModel);
  EXPECT_EQ(req.api_key, kKey);
  EXPECT_FALSE(req.key_in_query());
  // The request has two parts in a fixed order: the image is parts[0] and the text is parts[1].
  EXPECT_EQ(req.json["contents"][0]["parts"][1]["text"],
            "Agent: claude  Phase: 2  Workflow: ?\nLast known DOM scrape: progress=\"" +
                std::string(140, 'p') +
                "\" sources=7 steps_count=3\nThe side panel is on the right of the screenshot. "
                "Extract panel state and produce the JSON.");
  // The right 45% of the viewport's screenshot.
  std::string png =
      core::base64_decode(req.json["contents"][0]["parts"][0]["inlineData"]["data"].get<std::string>()).value_or("");
  auto pic = narrate::test::decode(png);
  ASSERT_TRUE(pic);
  const unsigned full = static_cast<unsigned>(viewport.width);
  // The left edge is truncated first and the crop is what remains, so the width can be one more
  // than 45% truncated. For a viewport of 1001 the edge is at 550 and the crop is 451 wide, not
  // 450.
  EXPECT_EQ(pic->width, full - static_cast<unsigned>(full * (1.0 - 0.45)));

  Record m = metrics();
  EXPECT_EQ(m["calls_total"], 1);
  EXPECT_EQ(m["calls_this_phase"], 1);
  EXPECT_EQ(m["successes"], 1);
  EXPECT_EQ(m["failures"], 0);
  EXPECT_EQ(m["by_model"].dump(), Record({{kPeerNarrateModel, 1}}).dump());
  EXPECT_GT(m["last_latency_ms"].get<double>(), 0.0);
  EXPECT_EQ(m["last_error"], "");
  EXPECT_TRUE(plugin->lines().empty());
  // Another caller opening the library again empties nothing.
  plugin->init_again();
  EXPECT_EQ(metrics().dump(), m.dump());
}

TEST_F(Narrate, WhereTheKeyComesFrom) {
  load();
  // No key anywhere: nothing, no page access, no metric moves, however spent the budget.
  {
    // The variable is changed after load(), so this also shows that the key is looked up at each
    // call and not kept from loading.
    ScopedEnv none("GEMINI_API_KEY", std::nullopt);
    ScopedEnv budget("GEMINI_NARRATE_BUDGET", "0");
    Record before = metrics();
    EXPECT_TRUE(narrate().is_null());
    EXPECT_EQ(metrics().dump(), before.dump());
    EXPECT_EQ(GeminiResolver::calls(), 1);
    // An empty variable counts as no key, just like an unset one. Both overrides end with this
    // block, so the calls after it find kKey again.
    ScopedEnv empty("GEMINI_API_KEY", "");
    EXPECT_TRUE(narrate().is_null());
    EXPECT_EQ(metrics().dump(), before.dump());
  }
  EXPECT_EQ(peer.request_count(), 0u);
  // The host's resolver comes before the environment.
  GeminiResolver::set("resolved-key-1");
  peer.push(gemini::json(reading()));
  EXPECT_FALSE(narrate().is_null());
  EXPECT_EQ(peer.last_request().api_key, "resolved-key-1");
  // An empty answer from the resolver means that it has no key, so the lookup goes on to the
  // environment.
  GeminiResolver::set("");
  peer.push(gemini::json(reading()));
  EXPECT_FALSE(narrate().is_null());
  EXPECT_EQ(peer.last_request().api_key, kKey);
}

TEST_F(Narrate, CooldownAndBudget) {
  // A cooldown refusal is no budget refusal, even with the budget spent.
  load({{"GEMINI_NARRATE_MIN_GAP_S", "30"}, {"GEMINI_NARRATE_BUDGET", "1"}});
  peer.push(gemini::json(reading()));
  EXPECT_FALSE(narrate().is_null());
  // The first call used up the budget of 1 and started the 30 s gap, so both limits would refuse
  // this one. The cooldown is checked first: skipped_cooldown goes to 1, skipped_budget stays 0
  // and no warning is logged.
  EXPECT_TRUE(narrate().is_null());
  Record m = metrics();
  EXPECT_EQ(m["skipped_cooldown"], 1);
  EXPECT_EQ(m["skipped_budget"], 0);
  EXPECT_EQ(m["calls_total"], 1);
  EXPECT_TRUE(plugin->lines().empty());

  // Budget refusals do not start the cooldown: the next call meets the budget again.
  load({{"GEMINI_NARRATE_MIN_GAP_S", "30"}, {"GEMINI_NARRATE_BUDGET", "0"}});
  EXPECT_TRUE(narrate().is_null());
  EXPECT_TRUE(narrate().is_null());
  m = metrics();
  EXPECT_EQ(m["skipped_budget"], 2);
  EXPECT_EQ(m["skipped_cooldown"], 0);
  EXPECT_THAT(plugin->lines(), ElementsAre("WARNING narrate: phase budget 0 exhausted",
                                           "WARNING narrate: phase budget 0 exhausted"));
  // The peer outlives the reload, so this one request is the call from the first half; the two
  // budget refusals sent nothing.
  EXPECT_EQ(peer.request_count(), 1u);
}

TEST_F(Narrate, ABudgetOfThreeAndTheReset) {
  load({{"GEMINI_NARRATE_BUDGET", "3"}});
  // Three replies serve the calls within the budget. The refused calls take none, which leaves the
  // fourth for the call after the reset.
  for (int i = 0; i < 4; ++i) peer.push(gemini::json(reading()));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(narrate().is_null()) << i;
  EXPECT_TRUE(narrate().is_null());
  EXPECT_TRUE(narrate().is_null());
  EXPECT_THAT(plugin->lines(), ElementsAre("WARNING narrate: phase budget 3 exhausted",
                                           "WARNING narrate: phase budget 3 exhausted"));
  Record m = metrics();
  EXPECT_EQ(m["calls_this_phase"], 3);
  EXPECT_EQ(m["skipped_budget"], 2);
  EXPECT_EQ(peer.request_count(), 3u);

  plugin->reset_phase_budget();
  Record after = metrics();
  // The reset clears the counters that belong to a phase. The running totals and the last latency
  // and error, checked in the next loop, must come through unchanged.
  for (const char* field : {"calls_this_phase", "skipped_cooldown", "skipped_budget"})
    EXPECT_EQ(after[field], 0) << field;
  for (const char* field : {"calls_total", "successes", "failures", "by_model", "last_latency_ms", "last_error"})
    EXPECT_EQ(after[field], m[field]) << field;
  EXPECT_FALSE(narrate().is_null());
  EXPECT_EQ(metrics()["calls_total"], 4);
}

TEST_F(Narrate, WithoutASinkTheWarningGoesToStandardErrorAlone) {
  load({{"GEMINI_NARRATE_BUDGET", "1"}});
  auto set_sink =
      reinterpret_cast<plugin::SetLogSinkFn>(plugin->plugin()->symbol(ZV_NARRATE_LOG_SINK_SYMBOL));
  set_sink(nullptr);
  // A failed primary and the fallback's answer make up one call, so these two replies use up the
  // budget of 1 and the second call is refused.
  peer.push(gemini::error(503));
  peer.push(gemini::json(reading()));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(narrate().is_null());  // the primary's failure: an info line, which goes nowhere
  EXPECT_TRUE(narrate().is_null());
  // Comparing the whole text shows that the info line was not printed either, and that the warning
  // has no level in front of it here.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "narrate: phase budget 1 exhausted\n");
}

// Opened by the program's plug-in loader, the plug-in's lines are the program's log lines, its
// info lines too.
TEST_F(Narrate, ThePluginsLinesGoToTheProgramsLog) {
  plugin.reset();
  // Built directly because load() has no way to ask for the program's log, so the zero gap has to
  // be given again.
  plugin = std::make_unique<RealNarrate>(
      RealNarrate::Env{{"GEMINI_NARRATE_BUDGET", "1"}, {"GEMINI_NARRATE_MIN_GAP_S", "0"}}, testkit::PluginHost{},
      /*program_log=*/true);
  ASSERT_TRUE(plugin->loaded()) << plugin->error();
  peer.push(gemini::error(503));
  peer.push(gemini::json(reading()));
  testing::internal::CaptureStderr();
  const std::string out = core::test::captured([&] {
    EXPECT_FALSE(narrate().is_null());
    EXPECT_TRUE(narrate().is_null());
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const auto lines = core::test::log_tails(out);
  EXPECT_THAT(lines, Contains(StartsWith("[INFO] narrate: primary failed (status=503 err=http 503: "))) << out;
  EXPECT_THAT(lines, Contains("[WARN] narrate: phase budget 1 exhausted")) << out;
}

TEST_F(Narrate, AFailedScreenshotCountsNothingAndStartsNoCooldown) {
  load({{"GEMINI_NARRATE_MIN_GAP_S", "30"}});
  // A page that is already closed makes the screenshot fail before any request is sent.
  auto closed = run(ctx->new_page());
  run(closed->close());
  EXPECT_TRUE(narrate({"gemini", 1}, closed).is_null());
  Record m = metrics();
  // The failure still leaves its reason in last_error, although no call is counted.
  EXPECT_THAT(m["last_error"].get<std::string>(), StartsWith("screenshot: "));
  EXPECT_EQ(m["calls_total"], 0);
  EXPECT_EQ(m["calls_this_phase"], 0);
  EXPECT_EQ(peer.request_count(), 0u);
  peer.push(gemini::json(reading()));
  EXPECT_FALSE(narrate().is_null()) << "the next call passes the cooldown at once";
}

TEST_F(Narrate, ThePrimaryFailsAndTheFallbackAnswers) {
  struct Case {
    const char* name;
    peers::Reply primary;
    std::string info_starts;
  } cases[] = {
      {"503", gemini::error(503), "INFO narrate: primary failed (status=503 err=http 503: "},
      {"a malformed reading", gemini::json({{"narration", {"a"}}}),
       "INFO narrate: primary failed (status=200 err=parse: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load();
    // The peer is shared by both cases while load() starts the plug-in's metrics and lines afresh,
    // so requests are counted from here: the second case starts at 2 and looks at requests 2 and
    // 3.
    const size_t before = peer.request_count();
    peer.push(c.primary);
    peer.push(gemini::json(reading("From the fallback")));
    Record r = narrate();
    EXPECT_EQ(r["narration"], "From the fallback");
    EXPECT_EQ(r["_model"], kPeerNarrateFallback);
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_EQ(reqs[before].model, kPeerNarrateModel);
    EXPECT_EQ(reqs[before + 1].model, kPeerNarrateFallback);
    auto lines = plugin->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith(c.info_starts));
    EXPECT_THAT(lines[0], HasSubstr(") \u2014 trying fallback"));
    Record m = metrics();
    // The outcome is counted per call, not per request: the fallback's answer makes it one
    // success, and the primary's error adds nothing to failures.
    EXPECT_EQ(m["successes"], 1);
    EXPECT_EQ(m["failures"], 0);
    EXPECT_EQ(m["calls_total"], 1);
    EXPECT_EQ(m["by_model"].dump(), Record({{kPeerNarrateFallback, 1}}).dump());
    EXPECT_THAT(m["last_error"].get<std::string>(), Not(HasSubstr(kKey)));
  }
}

TEST_F(Narrate, BothModelsFail) {
  load();
  peer.push(gemini::error(503, "busy"));
  // The error body repeats the key, as a server might. last_error keeps the body of this later
  // failure but must show *** in place of the key.
  peer.push(peers::Reply{429, "slow down, " + kKey});
  EXPECT_TRUE(narrate().is_null());
  Record m = metrics();
  EXPECT_EQ(m["failures"], 1);
  EXPECT_EQ(m["calls_total"], 1);
  EXPECT_EQ(m["calls_this_phase"], 1);
  EXPECT_EQ(m["successes"], 0);
  EXPECT_EQ(m["last_error"], "http 429: slow down, ***");
  EXPECT_EQ(plugin->lines().size(), 1u);
  for (const auto& l : plugin->lines()) EXPECT_THAT(l, Not(HasSubstr(kKey)));
}

TEST_F(Narrate, TheSameIdAsPrimaryAndFallbackIsAskedTwice) {
  // The settings come from the environment because this test needs its own PluginHost, which
  // load() does not take.
  ScopedEnv gap("GEMINI_NARRATE_MIN_GAP_S", "0");
  ScopedEnv budget("GEMINI_NARRATE_BUDGET", "5");
  plugin = std::make_unique<RealNarrate>(RealNarrate::Env{}, testkit::PluginHost{.fallback_is_primary = true});
  ASSERT_TRUE(plugin->loaded()) << plugin->error();
  peer.push(gemini::error(500));
  peer.push(gemini::error(500));
  EXPECT_TRUE(narrate().is_null());
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].model, kPeerNarrateModel);
  EXPECT_EQ(reqs[1].model, kPeerNarrateModel);
  // The info line depends on the model id and not on which attempt it is. With different ids two
  // failures give one line, as in BothModelsFail; here both attempts carry the primary's id and
  // give two.
  EXPECT_EQ(plugin->lines().size(), 2u) << "the info line with each failure of the primary's id";
  EXPECT_EQ(metrics()["failures"], 1);
}

TEST_F(Narrate, ACancelledCallKeepsItsCountAndDropsTheLateAnswer) {
  load();
  std::atomic<bool> answered{false};
  // The answer comes 1500 ms after the request, well past the 300 ms limit below, so the call is
  // cancelled while it waits.
  peers::Reply late = gemini::json(reading()).after(1500ms);
  late.on_answer = [&] { answered = true; };
  peer.push(late);
  EXPECT_THROW(run(core::with_timeout(narrate_panel(page, {"chatgpt", 1}), 300ms)), core::TimeoutError);
  // The loop must keep running after the timeout, or the late answer could not be delivered and
  // the checks below would prove nothing.
  ASSERT_TRUE(testkit::pump_until([&] { return answered.load(); }, 10s));
  Record m = metrics();
  // The call was counted before its answer came, and cancelling does not take that back. After a
  // cancelled call calls_total is therefore larger than successes and failures together: 1 against
  // 0 + 0.
  EXPECT_EQ(m["calls_total"], 1);
  EXPECT_EQ(m["successes"], 0);
  EXPECT_EQ(m["failures"], 0);
  // A whole call later (its key lookup, screenshot, crop and request) the late answer has long
  // reached the loop: only the second call counts a success.
  peer.push(gemini::json(reading()));
  EXPECT_FALSE(narrate().is_null());
  m = metrics();
  EXPECT_EQ(m["calls_total"], 2);
  EXPECT_EQ(m["successes"], 1);
  EXPECT_EQ(m["failures"], 0);
  EXPECT_EQ(m["by_model"].dump(), Record({{kPeerNarrateModel, 1}}).dump());
}

}  // namespace
}  // namespace zv::browser
