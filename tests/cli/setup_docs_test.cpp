// The first set-up as the README and the env template describe it: every setting that pairing
// reads from the environment is named in both, so a newcomer can fill them in before --pair.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/fileio.hpp"
#include "outside/auth.hpp"

namespace {

namespace fs = std::filesystem;

std::string source_file(const std::string& relative) {
  auto text = zv::core::read_file(fs::path(ZV_SOURCE_DIR) / relative);
  EXPECT_TRUE(text) << relative;
  return text.value_or("");
}

TEST(SetupDocs, EveryPairingSettingIsInTheReadmeAndTheEnvTemplate) {
  const std::string readme = source_file("README.md");
  const std::string env_template = source_file("scripts/vx-supervisor.env.example");
  const auto& settings = zv::outside::auth::v2_flow::auth_settings();
  ASSERT_FALSE(settings.empty());
  for (const auto& s : settings) {
    SCOPED_TRACE(s.name);
    const std::string name = s.name;
    // In the README as the code's name; in the template as a line to fill in.
    EXPECT_NE(readme.find("`" + name + "`"), std::string::npos);
    EXPECT_NE(env_template.find("\n# " + name + "="), std::string::npos);
  }
  // The README's first set-up names where they go and what else the program needs.
  const size_t at = readme.find("\n## First set-up\n");
  ASSERT_NE(at, std::string::npos);
  const std::string section = readme.substr(at, readme.find("\n## ", at + 1) - at);
  for (const char* word : {".vx-supervisor.env", "scripts/vx-supervisor.env.example", "Google Chrome",
                           "--pair", "--login", "--serve", "--resurrect"})
    EXPECT_NE(section.find(word), std::string::npos) << word;
}

}  // namespace
