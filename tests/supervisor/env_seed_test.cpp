// Laying down the env file from the template beside the program: once, owner-only from the
// start, never over a file that is there (or that appears while the copy is made).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/fileio.hpp"
#include "service_fixture.hpp"
#include "supervisor/env_file.hpp"

namespace zv::supervisor {
namespace {

namespace fs = std::filesystem;

class EnvSeedTest : public test::ServiceTest {
 protected:
  fs::path env_file() const { return core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH; }
  fs::path template_file() const { return program_dir() / "scripts" / "vx-supervisor.env.example"; }
  void write_template(const std::string& bytes) {
    fs::create_directories(template_file().parent_path());
    std::ofstream(template_file(), std::ios::binary) << bytes;
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  // The names in the program folder other than the template's folder (a temporary file left
  // behind would show here).
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(program_dir()))
      if (e.path().filename() != "scripts") names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(EnvSeedTest, CopiesTheTemplateOwnerOnlyWithoutItsMarkAndWithLfLines) {
  ::umask(022);
  write_template("\xEF\xBB\xBF# first\r\n# second\rKEY_X='a b'\n");
  bool seeded = false;
  auto lines = logged([&] { seeded = _seed_env_file_if_missing(); });
  EXPECT_TRUE(seeded);
  EXPECT_EQ(core::read_file(env_file()), "# first\n# second\nKEY_X='a b'\n");
  EXPECT_EQ(mode_of(env_file()), 0600u);
  EXPECT_EQ(at(lines, "INFO"),
            (std::vector<std::string>{"[env] seeded " + env_file().string() +
                                      " from scripts/vx-supervisor.env.example"}));
  EXPECT_EQ(folder_names(), (std::vector<std::string>{".vx-supervisor.env"}));
  // Once there, it stays the user's.
  lines = logged([&] { seeded = _seed_env_file_if_missing(); });
  EXPECT_FALSE(seeded);
  EXPECT_TRUE(lines.empty() || (lines.size() == 1 && lines[0].empty()));
}

TEST_F(EnvSeedTest, WhatIsThereAlreadyIsKeptSilently) {
  write_template("# template\n");
  struct Case {
    const char* what;
    void (*make)(const fs::path&);
  } cases[] = {
      {"a file", [](const fs::path& p) { std::ofstream(p) << "ANTHROPIC_API_KEY='k'\n"; }},
      {"an empty file", [](const fs::path& p) { std::ofstream{p}; }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(env_file());
    c.make(env_file());
    auto before = core::read_file(env_file());
    bool seeded = true;
    std::string out = core::test::captured([&] { seeded = _seed_env_file_if_missing(); });
    EXPECT_FALSE(seeded) << c.what;
    EXPECT_EQ(out, "") << c.what;
    EXPECT_EQ(core::read_file(env_file()), before) << c.what;
  }
}

TEST_F(EnvSeedTest, AFileThatAppearsWhileCopyingIsKept) {
  write_template("# template\n");
  bool seeded = true;
  std::string out = core::test::captured([&] {
    seeded = detail::seed_env_file(env_file(), template_file(), [&] {
      std::ofstream(env_file()) << "GEMINI_API_KEY='written meanwhile'\n";
    });
  });
  EXPECT_FALSE(seeded);
  EXPECT_EQ(out, "");
  EXPECT_EQ(core::read_file(env_file()), "GEMINI_API_KEY='written meanwhile'\n");
  EXPECT_EQ(folder_names(), (std::vector<std::string>{".vx-supervisor.env"}));
}

TEST_F(EnvSeedTest, NoUsableTemplateLeavesNoFile) {
  struct Case {
    const char* what;
    std::optional<std::string> template_bytes;
    std::string warn_start;
  } cases[] = {
      {"no template", std::nullopt,
       "[env] no example template at " + template_file().string() + " \u2014 skipping seed"},
      {"not UTF-8", std::string("# caf\xE9\n"),
       "[env] failed to seed " + env_file().string() + ": "},
  };
  for (const auto& c : cases) {
    fs::remove_all(program_dir() / "scripts");
    if (c.template_bytes) write_template(*c.template_bytes);
    bool seeded = true;
    auto lines = logged([&] { seeded = _seed_env_file_if_missing(); });
    EXPECT_FALSE(seeded) << c.what;
    auto warns = at(lines, "WARN");
    ASSERT_EQ(warns.size(), 1u) << c.what;
    EXPECT_EQ(warns[0].rfind(c.warn_start, 0), 0u) << c.what << ": " << warns[0];
    EXPECT_FALSE(fs::exists(env_file())) << c.what;
    EXPECT_TRUE(folder_names().empty()) << c.what;
  }
}

TEST_F(EnvSeedTest, TheShippedTemplateSetsNothing) {
  write_template(core::read_file(ZV_TEST_ENV_TEMPLATE).value());
  ASSERT_TRUE(_seed_env_file_if_missing());
  Record set;
  auto lines = logged([&] { set = _load_env_file(env_file()); });
  EXPECT_EQ(set, Record::object());
  EXPECT_TRUE(at(lines, "WARN").empty());
}

}  // namespace
}  // namespace zv::supervisor
