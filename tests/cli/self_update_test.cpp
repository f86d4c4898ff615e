// How the program reaches the installer and decides an update, in process, against scripted
// stand-ins for zv-apps (sh scripts that speak its command line) and the loopback package index.
#include "cli/self_update.hpp"
#include "cli/version.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "peers/package_index_peer.hpp"
#include "testkit/testkit.hpp"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using testkit::TempDir;

void script(const fs::path& at, const std::string& body, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(at.parent_path());
  core::write_file_in_place(at, "#!/bin/sh\n" + body);
  fs::permissions(at, perms);
}

class SelfUpdate : public ::testing::Test {
 protected:
  SelfUpdate()
      : home_env_("HOME", (root_.path() / "home").string()),
        apps_env_("ZV_APPS_HOME", apps().string()),
        path_env_("PATH", bin().string()),
        index_env_("VX_PACKAGE_INDEX_URL", peer_.url()) {
    fs::create_directories(root_.path() / "home");
    core::_init_paths();
  }
  fs::path root() const { return root_.path(); }
  fs::path home() const { return root_.path() / "home"; }
  fs::path bin() const { return root_.path() / "bin"; }
  fs::path apps() const { return root_.path() / "apps"; }
  fs::path marker() const { return root_.path() / "asked"; }

  // A zv-apps on PATH that answers its applications folder with `folder_line` and `rc`, and
  // leaves a marker whenever it is asked.
  void installer_on_path(const std::string& folder_line, int rc = 0) {
    script(bin() / "zv-apps", "echo \"$@\" >> '" + marker().string() + "'\nprintf '%s\\n' '" +
                                  folder_line + "'\nexit " + std::to_string(rc) + "\n");
  }

  TempDir root_;
  peers::PackageIndexPeer peer_;
  ScopedEnv home_env_, apps_env_, path_env_, index_env_;
};

TEST_F(SelfUpdate, InstallerCmdLooksOnPathThenTheUserLinkThenItsOwnHome) {
  const fs::path on_path = bin() / "zv-apps";
  const fs::path user_link = home() / ".local" / "bin" / "zv-apps";
  const fs::path own = apps() / "zv-apps" / "bin" / "zv-apps";
  enum Link { kNoLink, kExecutable, kNotExecutable, kFolder };
  enum Own { kNoOwn, kAnswers, kFails };
  struct Case {
    const char* name;
    bool path;
    Link link;
    Own own;
    std::optional<fs::path> want;
    bool own_probed;
  } cases[] = {
      {"on PATH: no probe", true, kExecutable, kAnswers, on_path, false},
      {"the user link", false, kExecutable, kAnswers, user_link, false},
      {"a link not executable: its own home", false, kNotExecutable, kAnswers, own, true},
      {"a folder at the link, own home fails", false, kFolder, kFails, std::nullopt, true},
      {"nothing anywhere", false, kNoLink, kNoOwn, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin());
    fs::remove_all(home() / ".local");
    fs::remove_all(apps());
    fs::remove(marker());
    fs::create_directories(bin());
    if (c.path) script(on_path, "exit 0\n");
    if (c.link == kFolder) fs::create_directories(user_link);
    if (c.link == kExecutable) script(user_link, "exit 0\n");
    if (c.link == kNotExecutable) script(user_link, "exit 0\n", fs::perms::owner_read);
    if (c.own != kNoOwn)
      script(own, "echo probed >> '" + marker().string() + "'\nexit " + (c.own == kAnswers ? "0" : "1") + "\n");
    auto got = _installer_cmd();
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, std::vector<std::string>{c.want->string()});
    } else {
      EXPECT_FALSE(got);
    }
    EXPECT_EQ(fs::exists(marker()), c.own_probed);
  }
}

TEST_F(SelfUpdate, EntryAndRecordedBackendFromTheInstallersFolder) {
  const fs::path folder = root() / "folder";
  struct Case {
    const char* name;
    std::string answer;
    int rc;
    bool entry;
    std::optional<std::string> metadata;
    std::optional<std::string> want_entry, want_backend;
  } cases[] = {
      {"trimmed, lower case", folder.string(), 0, true, R"({"backend": "  TAR "})",
       (folder / "zelvane/bin/zelvane").string(), "tar"},
      {"only blanks", folder.string(), 0, true, R"({"backend": "   "})", (folder / "zelvane/bin/zelvane").string(), ""},
      {"no field", folder.string(), 0, false, R"({"version": "1"})", std::nullopt, std::nullopt},
      {"null", folder.string(), 0, false, R"({"backend": null})", std::nullopt, std::nullopt},
      {"a list", folder.string(), 0, false, R"(["tar"])", std::nullopt, std::nullopt},
      {"not JSON", folder.string(), 0, false, "{", std::nullopt, std::nullopt},
      {"no metadata", folder.string(), 0, false, std::nullopt, std::nullopt, std::nullopt},
      {"blank answer", "   ", 0, true, R"({"backend": "tar"})", std::nullopt, std::nullopt},
      {"query fails", folder.string(), 1, true, R"({"backend": "tar"})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder / "zelvane" / "bin");
    if (c.entry) script(folder / "zelvane" / "bin" / "zelvane", "exit 0\n");
    if (c.metadata) core::write_file_in_place(folder / "zelvane" / "zv-apps.json", *c.metadata);
    installer_on_path(c.answer, c.rc);
    EXPECT_EQ(_installed_zv_entry(), c.want_entry);
    EXPECT_EQ(_installer_recorded_backend(), c.want_backend);
  }
  // zelvane on PATH wins without asking the installer.
  fs::remove(marker());
  script(bin() / "zelvane", "exit 0\n");
  EXPECT_EQ(_installed_zv_entry(), (bin() / "zelvane").string());
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(SelfUpdate, DoomedByLocationNotIdentity) {
  const fs::path version = root() / "apps" / ".zelvane-1.0";
  fs::create_directories(version / "bin");
  script(version / "bin" / "sh", "exit 0\n");
  fs::create_directories(root() / "outside");
  fs::create_symlink(version / "bin" / "sh", root() / "outside" / "sh");    // resolves inside
  fs::create_symlink("/bin/sh", version / "bin" / "system-sh");              // lies inside
  const std::vector<std::string> doomed = {(root() / "apps" / "zelvane").string(), version.string()};
  struct Case {
    std::string exe;
    std::vector<std::string> doomed;
    bool want;
  } cases[] = {
      {(version / "bin" / "sh").string(), doomed, true},
      {version.string(), doomed, true},
      {(version / "bin" / ".." / "bin" / "sh").string(), doomed, true},
      {(root() / "outside" / "sh").string(), doomed, true},
      {(version / "bin" / "system-sh").string(), doomed, true},
      {(root() / "apps" / ".zelvane-1.0x" / "sh").string(), doomed, false},
      {"/bin/sh", doomed, false},
      {(version / "bin" / "sh").string(), {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_doomed(c.exe, c.doomed), c.want) << c.exe;
  EXPECT_TRUE(_doomed_folders().empty()) << "a test binary is no installed copy";
  EXPECT_TRUE(_path_interpreter()) << "with nothing doomed, sh is found";
}

TEST_F(SelfUpdate, PreflightRefusesOnlyATarBackendWithNoTarInReach) {
  const fs::path folder = root() / "folder";
  struct Case {
    const char* name;
    std::optional<std::string> backend;
    bool tar_in_cargo, tar_bundled;
    bool refused;
  } cases[] = {
      {"tar, none in reach", "tar", false, false, true},
      {"capitals count", "TAR", false, false, true},
      {"tar in ~/.cargo/bin", "tar", true, false, false},
      {"tar beside the installer", "tar", false, true, false},
      {"another backend", "zip", false, false, false},
      {"no metadata", std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::remove_all(home() / ".cargo");
    fs::create_directories(folder / "zelvane");
    if (c.backend)
      core::write_file_in_place(folder / "zelvane" / "zv-apps.json", R"({"backend": ")" + *c.backend + "\"}");
    if (c.tar_in_cargo) script(home() / ".cargo" / "bin" / "tar", "exit 0\n");
    if (c.tar_bundled) script(folder / "zv-apps" / "bin" / "tar", "exit 0\n");
    installer_on_path(folder.string());
    auto refusal = _upgrade_preflight();
    EXPECT_EQ(refusal.has_value(), c.refused);
    if (refusal) {
      EXPECT_EQ(refusal->rfind("this install was built with the 'tar' backend and 'tar' isn't on the "
                               "background service's PATH",
                               0),
                0u);
      EXPECT_TRUE(refusal->ends_with("re-run `zelvane --resurrect` to refresh the service's PATH"));
    }
  }
}

// The outcomes that end before a waiter starts (the started ones run the real program, in
// installer_test.cpp), and what `--update` prints for each.
TEST_F(SelfUpdate, OutcomesAndTheirLines) {
  const fs::path folder = root() / "folder";
  struct Case {
    const char* name;
    bool installer;
    std::string published;  // empty: the index is unreachable
    std::string backend;
    std::string state, reason;
    std::vector<std::string> lines;
    int rc;
    int index_requests;
  } cases[] = {
      {"no installer: the index is not read", false, "0.1.13", "tar", "failed", "zv-apps not found",
       {"  \u26a0  zv-apps not found \u2014 update manually:  zv-apps upgrade zelvane"}, 1, 0},
      {"the same version", true, "0.1.12", "tar", "already", "",
       {"  \u2713  Already up to date  (v0.1.12)"}, 0, 1},
      {"an older version", true, "0.1.2", "tar", "already", "", {"  \u2713  Already up to date  (v0.1.12)"}, 0, 1},
      {"refused", true, "0.1.13", "tar", "failed", "",
       {"  Updating  v0.1.12  \u2192  v0.1.13", "  \u26a0  Couldn't start the update \u2014 this install was built"},
       1, 1},
      {"the index names no version, then refused", true, "", "tar", "failed", "",
       {"  Updating Zelvane  (current: v0.1.12)", "  \u26a0  Couldn't start the update \u2014 this install"}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin());
    fs::create_directories(folder / "zelvane");
    core::write_file_in_place(folder / "zelvane" / "zv-apps.json", R"({"backend": ")" + c.backend + "\"}");
    if (c.installer) installer_on_path(folder.string());
    const size_t before = peer_.request_count();
    peer_.publish(c.published);
    auto rec = _perform_self_update(true, false);
    EXPECT_EQ(core::text_at(rec, "state"), c.state);
    EXPECT_EQ(core::text_at(rec, "current"), "0.1.12");
    if (!c.reason.empty()) {
      EXPECT_EQ(core::text_at(rec, "reason"), c.reason);
    }
    EXPECT_FALSE(rec.contains("waiter_pid"));
    EXPECT_EQ(static_cast<int>(peer_.request_count() - before), c.index_requests);

    ::testing::internal::CaptureStdout();
    int rc = _self_update();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.rc);
    size_t at = 0;
    for (const auto& l : c.lines) {
      size_t found = out.find(l, at);
      EXPECT_NE(found, std::string::npos) << l << "\n---\n" << out;
      if (found != std::string::npos) at = found + l.size();
    }
    if (c.state == "failed" && c.installer) {
      EXPECT_NE(out.find("[WARN] [update] refusing before shutdown: this install"), std::string::npos) << out;
    }
  }
  EXPECT_FALSE(fs::exists(home() / ".zelvane" / "update_intent.json")) << "no launch was prepared";
}

// A worker that outlives an upgrade: the installed version is the installer's record, read at
// each call, so the device shows the new build with no update on offer, and the app's update
// command answers "already installed" with the restart still to do instead of a second upgrade.
TEST_F(SelfUpdate, AWorkerThatOutlivedAnUpgradeSeesTheInstalledBuild) {
  const fs::path old_dir = apps() / ".zelvane-0.1.12", new_dir = apps() / ".zelvane-0.1.13";
  fs::create_directories(old_dir / "bin");
  fs::create_directories(new_dir / "bin");
  core::write_file_in_place(old_dir / "zv-apps.json", R"({"backend": "tar", "version": "0.1.12"})");
  core::write_file_in_place(new_dir / "zv-apps.json", R"({"backend": "tar", "version": "0.1.13"})");
  fs::create_symlink(old_dir.filename(), apps() / "zelvane");
  installer_on_path(apps().string());
  peer_.publish("0.1.13");
  core::_set_program_dir_for_tests(old_dir / "bin");
  struct Restore {
    ~Restore() { core::_set_program_dir_for_tests(""); }
  } restore;
  EXPECT_EQ(_zv_version(), "0.1.12");
  _init_boot_version();
  EXPECT_EQ(_device_version_fields(true),
            (Record{{"version", "0.1.12"}, {"updateAvailable", "0.1.13"}, {"sourceCheckout", false}}));

  // The upgrade switches the link while this process runs on.
  fs::remove(apps() / "zelvane");
  fs::create_symlink(new_dir.filename(), apps() / "zelvane");
  EXPECT_EQ(_zv_version(), "0.1.13");
  EXPECT_EQ(_serving_version(), "0.1.12");
  EXPECT_EQ(_device_version_fields(true),
            (Record{{"version", "0.1.13"}, {"updateAvailable", nullptr}, {"sourceCheckout", false}}));
  auto rec = _perform_self_update(true, true);
  EXPECT_EQ(core::text_at(rec, "state"), "already") << rec.dump();
  EXPECT_EQ(core::text_at(rec, "current"), "0.1.13");
  EXPECT_EQ(core::text_at(rec, "reason"),
            "v0.1.13 is already installed but this backend still runs v0.1.12 \u2014 restart it to finish");
  EXPECT_FALSE(fs::exists(home() / ".zelvane" / "update_intent.json")) << "no second upgrade";

  // A record that cannot be read: the build's own version.
  core::write_file_in_place(new_dir / "zv-apps.json", "{not json");
  EXPECT_EQ(_zv_version(), "0.1.12");
}

TEST_F(SelfUpdate, AgentHandOff) {
  const fs::path argv_file = root() / "agent-argv";
  struct Case {
    const char* name;
    bool installer;
    std::vector<std::string> args;
    int rc;
    std::vector<std::string> tail;  // the last lines printed
  } cases[] = {
      {"its status passes on", true, {"status", "--json"}, 3, {}},
      {"missing, no words", false, {}, 2,
       {"The Zelvane agent runs via zv-apps, which isn't installed.",
        "Install zv-apps (the install.sh of an archive that scripts/package.sh makes installs it; the agent "
        "package itself must be on the package index that VX_PACKAGE_INDEX_URL names, exported in the shell), "
        "then run:",
        "  zv-apps run zelvane-agent connect"}},
      {"missing, with words", false, {"status", "--json"}, 2, {"  zv-apps run zelvane-agent status --json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin());
    fs::create_directories(bin());
    fs::remove(argv_file);
    if (c.installer) script(bin() / "zv-apps", "echo \"$@\" > '" + argv_file.string() + "'\nexit 3\n");
    ::testing::internal::CaptureStdout();
    int rc = _delegate_agent_via_installer(c.args);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.rc);
    // The download is promised only when the installer is there to make it.
    EXPECT_EQ(out.rfind("Fetching the Zelvane agent (first run downloads it; this can take a moment)\u2026\n", 0) == 0,
              c.installer)
        << out;
    std::string want;
    for (const auto& l : c.tail) want += l + "\n";
    EXPECT_TRUE(out.ends_with(want)) << out;
    if (c.installer) {
      EXPECT_EQ(core::read_file(argv_file).value_or(""), "run zelvane-agent status --json\n");
    }
  }

  // Ctrl+C while the agent runs: the child is killed and the hand-off ends with 130. (The
  // agent finds no sleep on a PATH of the test's folder alone.)
  const fs::path started = root() / "agent-started";
  script(bin() / "zv-apps", "echo up > '" + started.string() + "'\nexec /bin/sleep 60\n");
  std::thread press([&] {
    if (testkit::wait_until([&] { return fs::exists(started); }, std::chrono::seconds(30)))
      ::kill(::getpid(), SIGINT);
  });
  ::testing::internal::CaptureStdout();
  int rc = _delegate_agent_via_installer({});
  ::testing::internal::GetCapturedStdout();
  press.join();
  EXPECT_EQ(rc, 130);
}

}  // namespace
}  // namespace zv::cli
