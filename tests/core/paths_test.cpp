#include "core/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;

// The folder of the binary that holds the core: this test links it statically, so its own.
fs::path module_dir() { return fs::path(ZV_CORE_LIB).parent_path(); }

class PathsTest : public testkit::HomeTest {};

TEST_F(PathsTest, ConstantsFollowHomeAtLoadOnly) {
  _init_profile_dir();
  _init_paths();
  const fs::path state = home() / ".zelvane";
  struct Case {
    const fs::path& got;
    fs::path want;
  } cases[] = {
      {PROFILE_DIR, state / "browser-profile"},
      {_ENV_MIGRATION_SENTINEL, state / "env-migrated-v1"},
      {_STATE_DIR, state},
      {RESEARCH_CONFIG_PATH, state / "research_config.json"},
      {_LEGACY_PIPE_CONFIG_PATH, state / "pipe_config.json"},
      {ANALYTICS_PATH, state / "run_analytics.json"},
      {_SUPERVISOR_PLIST_PATH, home() / "Library/LaunchAgents/com.vxresearch.supervisor.plist"},
      {_SUPERVISOR_UNIT_PATH, home() / ".config/systemd/user/vxresearch-supervisor.service"},
      {_SUPERVISOR_ENV_FILE_DEFAULT_PATH, _program_dir() / ".vx-supervisor.env"},
      {_RUNNING_VERSION_PATH, state / "running-version.json"},
      {_UPDATE_RESULT_PATH, state / "update_result.json"},
      {_UPDATE_INTENT_PATH, state / "update_intent.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_FALSE(fs::exists(state)) << "forming paths must not create anything";

  // A changed HOME moves the places formed at use, not the constants.
  testkit::TempDir other;
  ScopedEnv moved("HOME", other.path().string());
  EXPECT_EQ(_STATE_DIR, state);
  EXPECT_EQ(_home_dir(), other.path());
}

TEST_F(PathsTest, ProgramFolderIsTheModulesFolderNotTheWorkingDirectory) {
  // The program's own folder, not the one this test process stands in with.
  const fs::path own = _program_dir();
  EXPECT_NE(fs::canonical(own), fs::canonical(module_dir()));
  _set_default_program_dir_for_tests({});
  testkit::TempDir cwd;
  fs::path old = fs::current_path();
  fs::current_path(cwd.path());
  fs::path dir = _program_dir();
  fs::current_path(old);
  const fs::path queues = _queues_dir();
  _set_default_program_dir_for_tests(own);
  EXPECT_EQ(fs::canonical(dir), fs::canonical(module_dir()));
  EXPECT_EQ(queues, dir / "queues");
}

TEST_F(PathsTest, HomeFallsBackToTheAccount) {
  ScopedEnv unset("HOME", std::nullopt);
  EXPECT_FALSE(_home_dir().empty());
}

TEST_F(PathsTest, PrivateFoldersAreOwnerOnlyAndCreatedWithParents) {
  fs::path dir = home() / "a" / "b" / "queues";
  make_private_dir(dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  make_private_dir(dir);  // present: no complaint

  make_state_dir();
  ASSERT_EQ(::stat((home() / ".zelvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::path file = home() / "plain";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
  }
  EXPECT_THROW(make_private_dir(file), fs::filesystem_error);
}

TEST(SupervisorNames, FixedOnEveryPlatform) {
  EXPECT_EQ(_SUPERVISOR_TASK_NAME, "ZelvaneBackend");
  EXPECT_EQ(_SUPERVISOR_PLIST_LABEL, "com.vxresearch.supervisor");
  EXPECT_EQ(_SUPERVISOR_UNIT_NAME, "vxresearch-supervisor.service");
  EXPECT_EQ(_LOGIN_MARKER_NAME, "login_in_progress.json");
  const char* want[][2] = {{"ChatGPT", "chatgpt"},
                           {"Gemini", "gemini"},
                           {"Claude", "claude"},
                           {"NotebookLM", "notebooklm"}};
  for (size_t i = 0; i < _LOGIN_SERVICES.size(); ++i) {
    EXPECT_EQ(_LOGIN_SERVICES[i].label, want[i][0]);
    EXPECT_EQ(_LOGIN_SERVICES[i].key, want[i][1]);
    EXPECT_TRUE(_LOGIN_SERVICES[i].home_page.starts_with("https://"));
    EXPECT_TRUE(_LOGIN_SERVICES[i].home_page.ends_with("/"));
  }
}

}  // namespace
}  // namespace zv::core
