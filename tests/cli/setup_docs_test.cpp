// The first set-up as the README and the env template describe it: every setting that pairing
// reads from the environment is named in both, so a newcomer can fill them in before --pair.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fileio.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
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

// The template's package-index example is an address the program uses as it stands: a base
// (scheme and host) under which it asks /pypi/zelvane/json, not an index page of its own.
TEST(SetupDocs, TheTemplatesIndexExampleIsABase) {
  const std::string env_template = source_file("scripts/vx-supervisor.env.example");
  const std::string head = "\n# VX_PACKAGE_INDEX_URL='";
  const size_t at = env_template.find(head);
  ASSERT_NE(at, std::string::npos);
  const size_t from = at + head.size();
  const std::string example = env_template.substr(from, env_template.find('\'', from) - from);
  auto parts = zv::core::parse_url(example);
  ASSERT_TRUE(parts) << example;
  EXPECT_EQ(parts->scheme, "https") << example;
  EXPECT_EQ(parts->path, "/") << example;
  EXPECT_FALSE(parts->query) << example;
}

// The tools the program runs come with the build's set-up, and the README says which.
TEST(SetupDocs, TheRuntimeToolsAreInstalledByTheBuildAndNamedInTheReadme) {
  const std::string readme = source_file("README.md");
  const std::string runtime = source_file("scripts/packages-runtime.txt");
  std::vector<std::string> names;
  for (std::string line; const auto& l : zv::core::splitlines(runtime)) {
    line = zv::core::strip(l);
    if (line.empty() || line[0] == '#') continue;
    if (line.back() == '?') line.pop_back();
    names.push_back(line);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ffmpeg", "xclip", "wl-clipboard", "libxcb-res0", "libxcb-xfixes0"}));
  for (const auto& n : names) EXPECT_NE(readme.find("`" + n + "`"), std::string::npos) << n;
  // Both set-ups install the list: the build's (which scripts/build.sh runs) and the tests'.
  const std::string deps = source_file("scripts/install-deps.sh");
  EXPECT_NE(deps.find("lists=(\"$here/packages.txt\" \"$here/packages-runtime.txt\")"), std::string::npos);
  EXPECT_NE(source_file("scripts/build.sh").find("install-deps.sh\" build"), std::string::npos);
}

// The terminal road: what a run at the terminal needs, and no pairing.
TEST(SetupDocs, TheReadmeWalksOneResearchAtTheTerminal) {
  const std::string readme = source_file("README.md");
  const size_t at = readme.find("\n## One research at the terminal\n");
  ASSERT_NE(at, std::string::npos);
  const std::string section = readme.substr(at, readme.find("\n## ", at + 1) - at);
  for (const char* word : {"--login", "ANTHROPIC_API_KEY", "--api-key", "Google Chrome", "status 0", "queues/"})
    EXPECT_NE(section.find(word), std::string::npos) << word;
  EXPECT_EQ(section.find("--pair"), std::string::npos) << "no pairing on this road";
}

}  // namespace
