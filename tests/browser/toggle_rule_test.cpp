// The toggle rule with and without the self-healing plug-in, loaded through the host's loader
// from a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "browser/chatgpt/tier.hpp"
#include "core/plugins.hpp"
#include "testkit/testkit.hpp"

namespace zv::browser {
namespace {

// Loading sets the process-wide `core::mendrel`, so a test that skips `load` exercises the
// built-in rule.
class ToggleRule : public ::testing::Test {
 protected:
  // Clears the shared pointer after each test, while `dir_` still exists; otherwise the next test
  // would start with this plug-in.
  void TearDown() override { core::mendrel.reset(); }
  // Loads `so` as the process's `mendrel`.
  void load(const char* so) {
    std::filesystem::copy_file(so, dir_.path() / "libmendrel.so");
    std::string error;
    core::mendrel = core::_load_plugin("mendrel", dir_.path(), &error);
    ASSERT_TRUE(core::mendrel) << error;
  }
  int plugin_calls() {
    // A library without the counter yields -1, which never equals the expected count.
    auto fn = reinterpret_cast<int (*)()>(core::mendrel->symbol("zv_fake_mendrel_calls"));
    return fn ? fn() : -1;
  }
  testkit::TempDir dir_;
};

struct Case {
  std::optional<bool> target_active;
  std::optional<bool> opposite_confirmed;
  const char* want;
};
// An active target wins whatever the opposite says; failing that, a confirmed opposite means act,
// and anything else is ambiguous.
const Case kCases[] = {
    {true, true, "skip"},           {true, false, "skip"},        {true, std::nullopt, "skip"},
    {false, true, "act"},           {std::nullopt, true, "act"},  {false, false, "ambiguous"},
    {std::nullopt, std::nullopt, "ambiguous"}, {false, std::nullopt, "ambiguous"},
};

TEST_F(ToggleRule, InlineWithoutThePlugin) {
  for (const auto& c : kCases) EXPECT_EQ(chatgpt::_toggle_decision(c.target_active, c.opposite_confirmed), c.want);
}

TEST_F(ToggleRule, ThroughThePluginWhenItIsLoaded) {
  load(ZV_FAKE_MENDREL_SO);
  int n = 0;
  for (const auto& c : kCases) {
    EXPECT_EQ(chatgpt::_toggle_decision(c.target_active, c.opposite_confirmed), c.want);
    // The built-in rule gives the same answers, so only the counter, rising by one per decision,
    // proves the plug-in was asked.
    EXPECT_EQ(plugin_calls(), ++n);
  }
}

TEST_F(ToggleRule, ThroughTheRealPlugin) {
  load(ZV_REAL_MENDREL_SO);
  // Without this check a missing symbol would fall back to the built-in rule and the table would
  // still pass.
  ASSERT_TRUE(core::mendrel->symbol(ZV_MENDREL_DECIDE_TOGGLE_SYMBOL));
  for (const auto& c : kCases) EXPECT_EQ(chatgpt::_toggle_decision(c.target_active, c.opposite_confirmed), c.want);
}

TEST_F(ToggleRule, APluginWithoutTheRuleCountsAsAbsent) {
  load(ZV_NO_RULE_PLUGIN_SO);
  for (const auto& c : kCases) EXPECT_EQ(chatgpt::_toggle_decision(c.target_active, c.opposite_confirmed), c.want);
}

}  // namespace
}  // namespace zv::browser
