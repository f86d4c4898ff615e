// The built libmendrel.so as the host loads it: its table, and the manifest it reads from
// beside its own file, also when it is reached through a symbolic link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/plugin_api.hpp"
#include "core/plugins.hpp"
#include "tests/testkit/testkit.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;

const char* const kManifest = R"({"claude.enable_deep_research": {"platform": "claude",
  "intent_id": "enable_deep_research", "type": "toggle", "irreversible": false, "region": "composer",
  "outcome_predicate": "claude_research_tool:on", "signal_hints": {"accessible_name": "research"},
  "tier_sequence": ["heal"]}})";

const plugin::MendrelApi* table_of(const core::Plugin& p) {
  auto fn = reinterpret_cast<plugin::MendrelApiFn>(p.symbol(ZV_MENDREL_API_SYMBOL));
  return fn ? fn() : nullptr;
}

TEST(MendrelLoad, TheManifestBesideThePluginsOwnFile) {
  testkit::ScopedEnv no_override("VX_MENDREL_INTENTS", std::nullopt);
  testkit::TempDir root;
  // A copy with a manifest beside it.
  fs::path direct = root.path() / "direct";
  fs::create_directories(direct);
  fs::copy_file(ZV_REAL_MENDREL_SO, direct / "libmendrel.so");
  std::ofstream(direct / "mendrel_intents.json") << kManifest;
  // Another copy, opened through a link from a folder without a manifest.
  fs::path real = root.path() / "real";
  fs::path linked = root.path() / "linked";
  fs::create_directories(real);
  fs::create_directories(linked);
  fs::copy_file(ZV_REAL_MENDREL_SO, real / "libmendrel.so");
  std::ofstream(real / "mendrel_intents.json") << kManifest;
  fs::create_symlink(real / "libmendrel.so", linked / "libmendrel.so");
  // And one without any.
  fs::path bare = root.path() / "bare";
  fs::create_directories(bare);
  fs::copy_file(ZV_REAL_MENDREL_SO, bare / "libmendrel.so");

  struct Case {
    fs::path dir;
    std::size_t contracts;
  } cases[] = {{direct, 1}, {linked, 1}, {bare, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    std::string error;
    auto p = core::_load_plugin("mendrel", c.dir, &error);
    ASSERT_TRUE(p) << error;
    const plugin::MendrelApi* api = table_of(*p);
    ASSERT_TRUE(api);
    EXPECT_EQ(api->version, ZV_MENDREL_API_VERSION);
    ASSERT_TRUE(api->load_intents);
    Record intents = api->load_intents();
    EXPECT_EQ(intents.size(), c.contracts);
    if (c.contracts == 1) {
      EXPECT_EQ(intents, Record::parse(kManifest));
    }
    EXPECT_TRUE(api->is_enabled && api->act_enabled && api->probe_region && api->shadow_heal_decision);
    EXPECT_EQ(p->symbol("zv_mendrel_decide_toggle") != nullptr, true);
  }
}

}  // namespace
}  // namespace zv
