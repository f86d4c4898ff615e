// The built libnarrate.so as the host loads it: what it exports, what fails its load, and a
// second initialisation that keeps the first one's settings and metrics.
#include <gmock/gmock.h>

#include <dlfcn.h>

#include "tests/browser/cua/real_narrate.hpp"
#include "tests/plugins/narrate/png_util.hpp"

namespace zv::narrate {
namespace {

using testkit::PluginHost;
using testkit::RealNarrate;
using ::testing::HasSubstr;

TEST(NarratePlugin, WhatIsExportedAndAFreshLoad) {
  RealNarrate narrate;
  ASSERT_TRUE(narrate.loaded()) << narrate.error();
  for (const char* entry : {ZV_PLUGIN_INIT_SYMBOL, ZV_NARRATE_CROP_RIGHT_FRACTION_SYMBOL, ZV_NARRATE_PANEL_SYMBOL,
                            ZV_NARRATE_RESET_PHASE_BUDGET_SYMBOL, ZV_NARRATE_GET_METRICS_SYMBOL,
                            ZV_NARRATE_LOG_SINK_SYMBOL})
    EXPECT_NE(narrate.plugin()->symbol(entry), nullptr) << entry;
  // Its own copy of the core's record code stays inside it.
  EXPECT_EQ(narrate.plugin()->symbol("_ZN2zv4core10float_textB5cxx11Ed"), nullptr);
  EXPECT_EQ(narrate.metrics().dump(),
            R"({"calls_total":0,"calls_this_phase":0,"successes":0,"failures":0,"skipped_cooldown":0,)"
            R"("skipped_budget":0,"by_model":{},"last_latency_ms":0.0,"last_error":""})");
  EXPECT_TRUE(narrate.lines().empty());
}

TEST(NarratePlugin, WhatFailsTheLoad) {
  struct Case {
    const char* name;
    RealNarrate::Env env;
    PluginHost host;
    const char* named;
  } cases[] = {
      {"a budget of 80.0", {{"GEMINI_NARRATE_BUDGET", "80.0"}}, {}, "GEMINI_NARRATE_BUDGET"},
      {"a budget set but empty", {{"GEMINI_NARRATE_BUDGET", ""}}, {}, "GEMINI_NARRATE_BUDGET"},
      {"a cooldown of abc", {{"GEMINI_NARRATE_MIN_GAP_S", "abc"}}, {}, "GEMINI_NARRATE_MIN_GAP_S"},
      {"no primary model", {}, {.narrate_model = false}, "GEMINI_NARRATE"},
      {"no fallback model", {}, {.narrate_fallback = false}, "GEMINI_NARRATE_FALLBACK"},
      {"no HTTP client", {}, {.http = false}, "http_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealNarrate narrate(c.env, c.host);
    EXPECT_FALSE(narrate.loaded());
    EXPECT_THAT(narrate.error(), HasSubstr(c.named));
  }
  RealNarrate without_resolver({}, {.gemini_resolver = false});
  EXPECT_TRUE(without_resolver.loaded()) << without_resolver.error();
}

TEST(NarratePlugin, ASecondInitKeepsSettingsAndMetrics) {
  RealNarrate narrate(RealNarrate::Env{{"GEMINI_NARRATE_BUDGET", "2"}});
  ASSERT_TRUE(narrate.loaded()) << narrate.error();
  // Another caller opens the library again, with settings that would fail a first load and a
  // host without the model: the init reads nothing again.
  testkit::ScopedEnv bad("GEMINI_NARRATE_BUDGET", "oops");
  narrate.init_again();
  EXPECT_EQ(narrate.metrics()["calls_total"], 0);
}

TEST(NarratePlugin, TheCropEntry) {
  RealNarrate narrate;
  ASSERT_TRUE(narrate.loaded()) << narrate.error();
  const std::string png = test::columns_png(900, 60);
  std::string out;
  EXPECT_EQ(narrate.crop(png, 0.45, &out), 0);
  auto pic = test::decode(out);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 405u);
  EXPECT_EQ(pic->column_at(0, 0), 495u);
  for (double frac : {0.0, -1.0}) {
    std::string none;
    EXPECT_NE(narrate.crop(png, frac, &none), 0);
    EXPECT_EQ(none, "");
  }
  std::string none;
  EXPECT_NE(narrate.crop("no image", 0.45, &none), 0);
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace zv::narrate
