// The built plug-in as the host loads it: its table, what it exports, the mode switch, and a
// load that writes, logs and builds nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/browser/cua/real_vision.hpp"

namespace zv::vision {
namespace {

using testkit::RealVision;

TEST(VisionPlugin, TheTableAndWhatIsExported) {
  RealVision vision;
  ASSERT_TRUE(vision.loaded()) << vision.error();
  const plugin::VisionApi* api = vision.table();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->version, ZV_VISION_API_VERSION);
  EXPECT_EQ(api->version, 2);
  EXPECT_NE(api->is_vision_enabled, nullptr);
  EXPECT_EQ(api->ACT_MAX_STEPS_DEFAULT, 8);
  EXPECT_NE(api->reset_default_metrics, nullptr);
  EXPECT_NE(api->act_loop, nullptr);
  EXPECT_NE(api->shadow_observe_then_cua, nullptr);
  EXPECT_NE(api->observe_only, nullptr);
  for (const char* entry : {ZV_PLUGIN_INIT_SYMBOL, ZV_VISION_API_SYMBOL, ZV_VISION_LOG_SINK_SYMBOL})
    EXPECT_NE(core::_vision->symbol(entry), nullptr) << entry;
  // Its own copy of the core's record code stays inside it.
  EXPECT_EQ(core::_vision->symbol("_ZN2zv4core10float_textB5cxx11Ed"), nullptr);
}

TEST(VisionPlugin, TheModeAtEveryCall) {
  struct Case {
    std::optional<std::string> tier;
    const char* want;
  } cases[] = {
      {std::nullopt, "off"}, {"", "off"},      {"  ShAdOw ", "shadow"}, {"ACT", "tier2"},
      {"tier2", "tier2"},    {"tier3", "tier3"}, {"off", "off"},        {"on", "off"},
      {"1", "off"},          {"yes", "off"},
  };
  RealVision vision;
  ASSERT_TRUE(vision.loaded()) << vision.error();
  auto mode = vision.table()->is_vision_enabled;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tier.value_or("(unset)"));
    testkit::ScopedEnv env("VX_VISION_TIER", c.tier);
    EXPECT_EQ(mode(), c.want);
  }
}

TEST(VisionPlugin, AHostWithoutAModelOrHttpFailsTheLoadNamingIt) {
  struct Case {
    RealVision::Host host;
    const char* named;
  } cases[] = {
      {{.light_model = false}, "VISION_LIGHT_MODEL"},
      {{.heavy_model = false}, "VISION_HEAVY_MODEL"},
      {{.http = false}, "http_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    RealVision vision(RealVision::Env{}, c.host);
    EXPECT_FALSE(vision.loaded());
    EXPECT_NE(vision.error().find(c.named), std::string::npos) << vision.error();
  }
  RealVision without_resolver(RealVision::Env{}, {.resolver = false});
  EXPECT_TRUE(without_resolver.loaded()) << without_resolver.error();
}

TEST(VisionPlugin, LoadingWritesLogsAndBuildsNothing) {
  testkit::TempDir home;
  testkit::ScopedEnv h("HOME", home.path().string());
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  {
    RealVision vision(RealVision::Env{{"VX_VISION_TIMEOUT_S", "oops"}, {"VX_VISION_TIER", "tier2"}});
    ASSERT_TRUE(vision.loaded()) << vision.error();
    vision.table()->reset_default_metrics();
    EXPECT_TRUE(vision.lines().empty());
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(RealVision::resolver_calls(), 0) << "no client was built";
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

}  // namespace
}  // namespace zv::vision
