// The env-file key store: its writers against real files, read back by the start-up loader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "../core/capture.hpp"
#include "core/api_keys.hpp"
#include "core/api_keys_env.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "supervisor/env_file.hpp"
#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

namespace fs = std::filesystem;
using test::captured;

std::string slurp(const fs::path& p) { return read_file(p).value_or("<missing>"); }

void spit(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

class EnvStoreTest : public testkit::HomeTest {
 protected:
  EnvStoreTest() {
    env_file = home() / "prog" / ".vx-supervisor.env";
    fs::create_directories(env_file.parent_path());
    _SUPERVISOR_ENV_FILE_DEFAULT_PATH = env_file;
    _ENV_MIGRATION_SENTINEL = home() / ".zelvane" / "env-migrated-v1";
  }
  fs::path env_file;
};

TEST_F(EnvStoreTest, EveryValueReadsBackThroughTheStartUpLoader) {
  struct Case {
    const char* name;
    std::string value;
  };
  const Case cases[] = {
      {"ZV_T_PLAIN", "sk-ant-api03-AbC_123-xyz"},
      {"ZV_T_QUOTE", "it's a 'quoted' key"},
      {"ZV_T_ONLY_QUOTE", "'"},
      {"ZV_T_SPACES", "  padded value  "},
      {"ZV_T_EQUALS", "a=b==c="},
      {"ZV_T_DOUBLE", "\"double\" quoted"},
      {"ZV_T_BACKSLASH", "back\\slash \\' mix"},
      {"ZV_T_HASH", "#not-a-comment"},
      {"ZV_T_UNICODE", "cl\u00e9-\u2603"},
      {"ZV_T_EMPTY", ""},
  };
  std::vector<std::unique_ptr<testkit::ScopedEnv>> unset;
  for (const auto& c : cases) {
    unset.push_back(std::make_unique<testkit::ScopedEnv>(c.name, std::nullopt));
    ASSERT_TRUE(_save_api_key_local(c.name, c.value)) << c.name;
  }
  Record loaded;
  captured([&] { loaded = supervisor::_load_env_file(env_file); });
  for (const auto& c : cases) {
    const char* got = std::getenv(c.name);
    // The loader trims values before it unquotes; a value with outer blanks keeps them only
    // inside the quotes, which is where the writer puts them.
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_EQ(std::string(got), c.value) << c.name;
  }
}

TEST_F(EnvStoreTest, UpsertIntoAMissingFileWritesOneCanonicalLineOwnerOnly) {
  ASSERT_TRUE(_save_api_key_local("ANTHROPIC_API_KEY", "sk-1"));
  EXPECT_EQ(slurp(env_file), "ANTHROPIC_API_KEY='sk-1'\n");
  EXPECT_EQ(mode_of(env_file), 0600u);
  EXPECT_EQ(_env_file_line("K", "a'b"), "K='a'\\''b'");
}

TEST_F(EnvStoreTest, RewriteReplacesTheFileByRenameAndTightensItsMode) {
  spit(env_file, "# keys\nGEMINI_API_KEY='g'\n");
  ::chmod(env_file.c_str(), 0644);
  const ino_t before = inode_of(env_file);
  ASSERT_TRUE(_save_api_key_local("GEMINI_API_KEY", "g2"));
  EXPECT_NE(inode_of(env_file), before);  // a new file took the name
  EXPECT_EQ(mode_of(env_file), 0600u);
  EXPECT_EQ(slurp(env_file), "# keys\nGEMINI_API_KEY='g2'\n");
  for (const auto& e : fs::directory_iterator(env_file.parent_path()))
    EXPECT_EQ(e.path().filename(), ".vx-supervisor.env") << "left behind: " << e.path();
}

TEST_F(EnvStoreTest, UpsertAndDeleteKeepEverythingElseInPlace) {
  const std::string file =
      "# Zelvane supervisor env\n"
      "\n"
      "   # indented comment = not an entry\n"
      "  ANTHROPIC_API_KEY = 'old'  \n"
      "just some words\n"
      "export GEMINI_API_KEY=exported\n"
      "ANTHROPIC_API_KEY='second'\n"
      "OTHER=1";
  struct Case {
    const char* what;
    bool upsert;
    std::string expected;
  };
  const Case cases[] = {
      {"upsert replaces the first entry in its place and leaves the second", true,
       "# Zelvane supervisor env\n\n   # indented comment = not an entry\n"
       "ANTHROPIC_API_KEY='new'\njust some words\nexport GEMINI_API_KEY=exported\n"
       "ANTHROPIC_API_KEY='second'\nOTHER=1\n"},
      {"delete removes every entry of the name", false,
       "# Zelvane supervisor env\n\n   # indented comment = not an entry\n"
       "just some words\nexport GEMINI_API_KEY=exported\nOTHER=1\n"},
  };
  for (const auto& c : cases) {
    spit(env_file, file);
    ASSERT_TRUE(c.upsert ? _save_api_key_local("ANTHROPIC_API_KEY", "new")
                         : _clear_api_key_local("ANTHROPIC_API_KEY"))
        << c.what;
    EXPECT_EQ(slurp(env_file), c.expected) << c.what;
  }
  // "export NAME=" is no entry of NAME: an upsert appends a real one.
  spit(env_file, "export GEMINI_API_KEY=exported\n");
  ASSERT_TRUE(_save_api_key_local("GEMINI_API_KEY", "g"));
  EXPECT_EQ(slurp(env_file), "export GEMINI_API_KEY=exported\nGEMINI_API_KEY='g'\n");
}

TEST_F(EnvStoreTest, LineEndsAndByteOrderMarkAreNormalisedOnRewrite) {
  struct Case {
    const char* what;
    std::string before;
  };
  const Case cases[] = {
      {"CR LF", "# c\r\nA='1'\r\nB='2'\r\n"},
      {"BOM", "\xEF\xBB\xBF# c\nA='1'\nB='2'\n"},
      {"lone CR and other breaks",
       "# c\rA='1'\x0c"
       "B='2'"},
  };
  for (const auto& c : cases) {
    spit(env_file, c.before);
    ASSERT_TRUE(_save_api_key_local("A", "x")) << c.what;
    EXPECT_EQ(slurp(env_file), "# c\nA='x'\nB='2'\n") << c.what;
  }
}

TEST_F(EnvStoreTest, DeleteEdgeCases) {
  // The only entry: an empty file, 0 bytes.
  spit(env_file, "CUA_API_KEY='x'\n");
  ASSERT_TRUE(_clear_api_key_local("CUA_API_KEY"));
  EXPECT_EQ(slurp(env_file), "");

  // A name that is not there: true, and the file is not rewritten.
  spit(env_file, "A='1'\r\nB='2'");
  const ino_t before = inode_of(env_file);
  ASSERT_TRUE(_clear_api_key_local("CUA_API_KEY"));
  EXPECT_EQ(slurp(env_file), "A='1'\r\nB='2'");
  EXPECT_EQ(inode_of(env_file), before);

  // No file: true, and none is created.
  fs::remove(env_file);
  ASSERT_TRUE(_clear_api_key_local("CUA_API_KEY"));
  EXPECT_FALSE(fs::exists(env_file));
}

TEST_F(EnvStoreTest, BadNamesAreRefusedByBothWriters) {
  spit(env_file, "A='1'\n");
  for (const char* name : {"lower_case", "HAS-HYPHEN", "9LEADING_DIGIT", "", "SP ACE", "NL\n"}) {
    std::string out = captured([&] {
      EXPECT_FALSE(_save_api_key_local(name, "v")) << name;
      EXPECT_FALSE(_clear_api_key_local(name)) << name;
    });
    EXPECT_NE(out.find("[WARN] [save-api-key-local] invalid env var name: "), std::string::npos)
        << out;
    EXPECT_NE(out.find("[WARN] [clear-api-key-local] invalid env var name: "), std::string::npos)
        << out;
    EXPECT_EQ(slurp(env_file), "A='1'\n") << name;
  }
  std::string out = captured([] { _save_api_key_local("bad-name", "v"); });
  EXPECT_NE(out.find("invalid env var name: 'bad-name'"), std::string::npos) << out;
  out = captured([] { _save_api_key_local("NL\n", "v"); });
  EXPECT_NE(out.find("invalid env var name: 'NL\\n'"), std::string::npos) << out;
}

TEST_F(EnvStoreTest, ValuesThatWouldBreakTheLineAreRefused) {
  spit(env_file, "A='1'\n");
  for (const std::string& value :
       {std::string("sk-1\nINJECTED=1"), std::string("sk-1\r"), std::string("tab\there"),
        std::string("esc\x1b[0m"), std::string("nel\u0085x"), std::string("ls\u2028x"),
        std::string("nul\0x", 5), std::string("bad\xff utf8")}) {
    std::string out = captured([&] { EXPECT_FALSE(_save_api_key_local("A", value)); });
    EXPECT_NE(
        out.find("[WARN] [save-api-key-local] write " + env_file.string() + " failed: value "),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("sk-1"), std::string::npos) << "the value reached the log: " << out;
    EXPECT_EQ(slurp(env_file), "A='1'\n");
  }
}

TEST_F(EnvStoreTest, UnreadableFileFailsWithItsWarningAndStaysUnchanged) {
  spit(env_file, "A='\xff'\n");
  std::string out = captured([&] {
    EXPECT_FALSE(_save_api_key_local("B", "2"));
    EXPECT_FALSE(_clear_api_key_local("A"));
  });
  EXPECT_NE(out.find("[WARN] [save-api-key-local] write " + env_file.string() + " failed: "),
            std::string::npos);
  EXPECT_NE(out.find("[WARN] [clear-api-key-local] clear " + env_file.string() + " failed: "),
            std::string::npos);
  EXPECT_EQ(slurp(env_file), "A='\xff'\n");

  // An explicit path wins over the default one.
  fs::path other = home() / "other.env";
  ASSERT_TRUE(_save_api_key_to_env_file("B", "2", other));
  EXPECT_EQ(slurp(other), "B='2'\n");
}

TEST_F(EnvStoreTest, MigrationCopiesALegacyKeyAndRetiresItsName) {
  testkit::ScopedEnv legacy("CUA_API_KEY", "sk-legacy"),
      canonical("ANTHROPIC_API_KEY", std::nullopt);
  testkit::ScopedEnv g1("GOOGLE_API_KEY", std::nullopt), g2("GEMINI_API_KEY", std::nullopt);
  spit(env_file, "CUA_API_KEY='sk-legacy'\n");
  _RESOLVED_KEY_CACHE.set(ResolvedKeyCache{"cached", 1e12});

  std::string out = captured([] { _migrate_legacy_api_keys(); });

  EXPECT_EQ(slurp(env_file), "ANTHROPIC_API_KEY='sk-legacy'\n");
  EXPECT_STREQ(std::getenv("ANTHROPIC_API_KEY"), "sk-legacy");
  EXPECT_EQ(std::getenv("CUA_API_KEY"), nullptr);
  EXPECT_NE(
      out.find(
          "[INFO] [migrate-env] copied CUA_API_KEY \u2192 ANTHROPIC_API_KEY (legacy name retired)"),
      std::string::npos)
      << out;
  EXPECT_FALSE(_RESOLVED_KEY_CACHE.get().key.has_value());
  EXPECT_EQ(_RESOLVED_KEY_CACHE.get().ts, 0.0);
  EXPECT_TRUE(fs::exists(_ENV_MIGRATION_SENTINEL));
}

TEST_F(EnvStoreTest, MigrationKeepsACanonicalKeyThatIsAlreadySet) {
  testkit::ScopedEnv legacy("GOOGLE_API_KEY", "g-old"), canonical("GEMINI_API_KEY", "g-new");
  testkit::ScopedEnv a1("CUA_API_KEY", "   "), a2("ANTHROPIC_API_KEY", std::nullopt);
  spit(env_file, "GEMINI_API_KEY='g-new'\nGOOGLE_API_KEY='g-old'\n");

  std::string out = captured([] { _migrate_legacy_api_keys(); });

  EXPECT_EQ(slurp(env_file), "GEMINI_API_KEY='g-new'\n");
  EXPECT_STREQ(std::getenv("GEMINI_API_KEY"), "g-new");
  EXPECT_EQ(std::getenv("GOOGLE_API_KEY"), nullptr);
  EXPECT_EQ(out.find("[migrate-env] copied"), std::string::npos) << out;
  // White space only counts as unset: left alone, nothing written for it.
  EXPECT_STREQ(std::getenv("CUA_API_KEY"), "   ");
  EXPECT_EQ(std::getenv("ANTHROPIC_API_KEY"), nullptr);
  EXPECT_TRUE(fs::exists(_ENV_MIGRATION_SENTINEL));
}

TEST_F(EnvStoreTest, MigrationRunsOnlyUntilItsSentinelExists) {
  fs::create_directories(_ENV_MIGRATION_SENTINEL.parent_path());
  spit(_ENV_MIGRATION_SENTINEL, "");
  testkit::ScopedEnv legacy("CUA_API_KEY", "sk-legacy"),
      canonical("ANTHROPIC_API_KEY", std::nullopt);
  _migrate_legacy_api_keys();
  EXPECT_STREQ(std::getenv("CUA_API_KEY"), "sk-legacy");
  EXPECT_EQ(std::getenv("ANTHROPIC_API_KEY"), nullptr);
  EXPECT_FALSE(fs::exists(env_file));
}

TEST_F(EnvStoreTest, GetEnvAndTheUnusedUserScopeStore) {
  testkit::ScopedEnv set("ZV_T_SET", "v"), empty("ZV_T_EMPTY", ""),
      unset("ZV_T_UNSET", std::nullopt);
  EXPECT_EQ(get_env("ZV_T_SET"), "v");
  EXPECT_EQ(get_env("ZV_T_EMPTY"), "");
  EXPECT_EQ(get_env("ZV_T_UNSET"), "");
  EXPECT_EQ(_read_user_scope_env("ZV_T_SET"), "");
  EXPECT_FALSE(_save_api_key_to_user_scope("ZV_T_SET", "x"));
  EXPECT_FALSE(_clear_api_key_from_user_scope("ZV_T_SET"));
}

}  // namespace
}  // namespace zv::core
