// The installed program end to end: the real build packed by scripts/package.sh, installed by
// its install.sh with zv-apps into a temporary HOME and ZV_APPS_HOME, then upgraded through
// the loopback package index to a stub next version, uninstalled and installed again. The
// service manager is a scripted systemctl (and systemd-run) first on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/fileio.hpp"
#include "core/proc.hpp"
#include "core/record.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "peers/package_index_peer.hpp"
#include "testkit/terminal.hpp"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using zv::core::ProcOptions;
using zv::core::ProcResult;
using zv::peers::PackageIndexPeer;
using zv::testkit::TempDir;

const std::string kVersion = "0.1.12";

void script(const fs::path& at, const std::string& body) {
  fs::create_directories(at.parent_path());
  zv::core::write_file_in_place(at, "#!/bin/sh\n" + body);
  fs::permissions(at, fs::perms::owner_all);
}

std::string slurp(const fs::path& p) { return zv::core::read_file(p).value_or(""); }

bool leftovers_in(const fs::path& apps) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(apps, ec)) {
    const std::string n = e.path().filename().string();
    if (n.ends_with(".partial") || n.find(".download-") != std::string::npos || n.find(".replaced-") != std::string::npos)
      return true;
  }
  return false;
}

class Installed : public ::testing::Test {
 protected:
  Installed() {
    fs::create_directories(home());
    // The service manager's tools: they record what they are asked and succeed.
    script(fake() / "systemctl", "echo \"$@\" >> '" + (root() / "systemctl.log").string() + "'\nexit 0\n");
    // The real build, packed as a release.
    ProcOptions o;
    o.timeout = std::chrono::seconds(120);
    ProcResult r = zv::core::run_process(
        {"bash", std::string(ZV_SOURCE_DIR) + "/scripts/package.sh", ZV_BUILD_DIR, (root() / "dist").string()}, o);
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    archive_ = zv::core::strip(r.out.substr(0, r.out.find('\n')));
  }

  fs::path root() const { return root_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path apps() const { return root() / "apps"; }
  fs::path fake() const { return root() / "fake"; }
  fs::path state() const { return home() / ".zelvane"; }
  fs::path zelvane() const { return home() / ".local" / "bin" / "zelvane"; }
  std::string current() const {
    std::error_code ec;
    return fs::read_symlink(apps() / "zelvane", ec).string();
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home().string()},
            {"ZV_APPS_HOME", apps().string()},
            {"PATH", fake().string() + ":/usr/bin:/bin"},
            {"VX_PACKAGE_INDEX_URL", peer_.url()}};
  }
  ProcResult run(const std::vector<std::string>& argv) {
    ProcOptions o;
    o.timeout = std::chrono::seconds(120);
    o.env_set = env();
    o.env_unset = {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "COLUMNS", "LINES"};
    return zv::core::run_process(argv, o);
  }

  // install.sh of the real archive, unpacked as a user would.
  void install() {
    fs::path unpacked = root() / "unpacked";
    fs::remove_all(unpacked);
    fs::create_directories(unpacked);
    ASSERT_TRUE(run({"tar", "-xzf", archive_, "-C", unpacked.string()}).ok());
    ProcResult r = run({"sh", (unpacked / ("zelvane-" + kVersion) / "install.sh").string(), archive_});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    ASSERT_EQ(current(), ".zelvane-" + kVersion);
  }

  // A next version whose bin/zelvane is a script: it reports `reported` and records its
  // arguments.
  fs::path stub(const std::string& version, const std::string& reported) {
    fs::path top = root() / "stubs" / (version + "-" + reported) / ("zelvane-" + version);
    fs::create_directories(top / "bin");
    zv::core::write_file_in_place(top / "VERSION", version + "\n");
    script(top / "bin" / "zelvane", "echo \"$@\" >> '" + (root() / "stub-args.log").string() +
                                        "'\n[ \"$1\" = --version ] && echo '  Zelvane  v" + reported + "'\nexit 0\n");
    fs::copy_file(apps() / "zv-apps" / "bin" / "zv-apps", top / "bin" / "zv-apps");
    fs::path out = top.parent_path() / "stub.tar.gz";
    EXPECT_TRUE(run({"tar", "-C", top.parent_path().string(), "-czf", out.string(), top.filename().string()}).ok());
    return out;
  }

  // The waiter's result, once it is there.
  zv::Record result() {
    const fs::path p = state() / "update_result.json";
    EXPECT_TRUE(zv::testkit::wait_until([&] { return fs::exists(p); }, std::chrono::seconds(120)))
        << "no result; upgrade.log:\n" << slurp(state() / "upgrade.log");
    auto doc = zv::core::parse_record(slurp(p));
    return doc ? *doc : zv::Record();
  }

  TempDir root_;
  PackageIndexPeer peer_;
  std::string archive_;
};

TEST_F(Installed, UpdateSwitchesOnlyToAVerifiedBuildAndKeepsTheData) {
  install();
  // What the user made with the first version: an env-file key and a run folder.
  zv::core::write_file_in_place(apps() / "zelvane" / "bin" / ".vx-supervisor.env", "VX_TEST_KEY=kept\n");
  fs::create_directories(apps() / "zelvane" / "bin" / "queues" / "run-kept");
  EXPECT_TRUE(fs::is_regular_file(apps() / ".zelvane-data" / ".vx-supervisor.env")) << "the link leads to the data";

  const fs::path next = stub("0.1.13", "0.1.13");
  const fs::path garbage = root() / "garbage.tar.gz";
  zv::core::write_file_in_place(garbage, "this is no archive");
  struct Failing {
    const char* name;
    fs::path archive;
    std::string digest;
    std::string in_log;
  } failing[] = {
      {"wrong digest", next, std::string(64, '0'), "is not the index's"},
      {"the stub reports another version", stub("0.1.13", "0.1.14"), "", "does not report v0.1.13"},
      {"not an archive", garbage, "", "tar could not unpack"},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    peer_.publish_archive("zelvane", "0.1.13", c.archive, c.digest);
    ProcResult r = run({zelvane().string(), "--update"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  Updating  v0.1.12  \u2192  v0.1.13\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  \u2713  Update running \u2014 completes a moment after this exits.\n"), std::string::npos);
    EXPECT_NE(r.out.find("      zelvane --serve   (stop the running backend first)\n"), std::string::npos) << r.out;
    auto res = result();
    EXPECT_NE(res.value("rc", 0), 0);
    EXPECT_NE(zv::core::text_at(res, "log_tail").find(c.in_log), std::string::npos) << res.dump();
    EXPECT_EQ(current(), ".zelvane-0.1.12");
    EXPECT_FALSE(leftovers_in(apps()));
    EXPECT_FALSE(fs::exists(apps() / ".zelvane-0.1.13"));
  }

  // With On Startup set up the advice is --restart; the verified build becomes current.
  fs::create_directories(home() / ".config" / "systemd" / "user");
  zv::core::write_file_in_place(home() / ".config" / "systemd" / "user" / "zelvane.service", "[Unit]\n");
  peer_.publish_archive("zelvane", "0.1.13", next);
  ProcResult r = run({zelvane().string(), "--update"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto res = result();
  EXPECT_EQ(res.value("rc", -1), 0) << res.dump() << slurp(state() / "upgrade.log");
  EXPECT_EQ(zv::core::text_at(res, "current"), "0.1.12");
  EXPECT_EQ(zv::core::text_at(res, "latest"), "0.1.13");
  EXPECT_EQ(zv::core::text_at(res, "log_tail"), "");
  EXPECT_EQ(current(), ".zelvane-0.1.13");
  EXPECT_FALSE(fs::exists(apps() / ".zelvane-0.1.12")) << "no process runs the old build any more";
  EXPECT_FALSE(leftovers_in(apps()));
  EXPECT_NE(run({zelvane().string(), "--version"}).out.find("v0.1.13"), std::string::npos);
  EXPECT_EQ(slurp(apps() / "zelvane" / "bin" / ".vx-supervisor.env"), "VX_TEST_KEY=kept\n");
  EXPECT_TRUE(fs::is_directory(apps() / "zelvane" / "bin" / "queues" / "run-kept"));
  EXPECT_NE(slurp(root() / "stub-args.log").find("--version"), std::string::npos) << "checked before the switch";
}

// Run as a user who is not root (the service manager refuses root), by the test's child.
TEST_F(Installed, UninstallAsksThenSwitchesOnStartupOffThenRemoves) {
  install();
  zv::core::write_file_in_place(apps() / "zelvane" / "bin" / ".vx-supervisor.env", "VX_TEST_KEY=kept\n");
  fs::create_directories(apps() / "zelvane" / "bin" / "queues" / "run-kept");
  std::vector<std::pair<std::string, std::string>> env_pairs;
  for (const auto& [k, v] : env()) env_pairs.emplace_back(k, v);

  enum How { kType, kEnd, kCtrlC };
  struct Answer {
    const char* name;
    How how;
    std::string text;
  } cancels[] = {
      {"ye", kType, "ye"}, {"yess", kType, "yess"}, {"no", kType, "n"}, {"empty", kType, ""},
      {"end of input", kEnd, ""}, {"Ctrl+C", kCtrlC, ""},
  };
  for (const auto& c : cancels) {
    SCOPED_TRACE(c.name);
    zv::test::ChildTerminal t({ZV_SELF_UPDATE_CHILD, "uninstall"}, true, false, env_pairs);
    ASSERT_TRUE(t.wait_for("[y/N]"));
    const size_t at = t.output().find("[y/N]");
    if (c.how == kType) t.type(c.text);
    if (c.how == kEnd) t.end_input();
    if (c.how == kCtrlC) t.interrupt();
    ASSERT_TRUE(t.wait_for("Cancelled \u2014 nothing removed.", at)) << t.output();
    EXPECT_EQ(t.wait_exit(), 0);
    if (c.how != kType) {
      const std::string between = t.output().substr(at, t.output().find("Cancelled", at) - at);
      EXPECT_EQ(between.find('\n'), std::string::npos) << "the cancel line follows the prompt: " << t.output();
    }
  }
  EXPECT_FALSE(fs::exists(root() / "systemctl.log")) << "nothing was switched off";
  EXPECT_EQ(current(), ".zelvane-" + kVersion);

  // A disarm that fails removes nothing.
  script(fake() / "systemctl", "echo 'Failed to connect to bus' >&2\nexit 1\n");
  {
    zv::test::ChildTerminal t({ZV_SELF_UPDATE_CHILD, "uninstall"}, true, false, env_pairs);
    ASSERT_TRUE(t.wait_for("[y/N]"));
    t.type("y");
    ASSERT_TRUE(t.wait_for("Couldn't switch On Startup off")) << t.output();
    EXPECT_EQ(t.wait_exit(), 1);
  }
  EXPECT_EQ(current(), ".zelvane-" + kVersion);
  EXPECT_FALSE(fs::exists(state() / "uninstall.log")) << "no waiter was started";

  // Confirmed: On Startup goes off before anything is removed.
  script(fake() / "systemctl", "echo \"$@\" >> '" + (root() / "systemctl.log").string() + "'\nexit 0\n");
  {
    zv::test::ChildTerminal t({ZV_SELF_UPDATE_CHILD, "uninstall"}, true, false, env_pairs);
    ASSERT_TRUE(t.wait_for("[y/N]"));
    t.type(" YES ");
    ASSERT_TRUE(t.wait_for("to fully disconnect.")) << t.output();
    EXPECT_NE(t.output().find("  \u2713  Zelvane removed.\n"), std::string::npos);
    EXPECT_NE(t.output().find("Finalizing in the background (~3s) \u2014 verify with  zv-apps list."), std::string::npos);
    EXPECT_NE(slurp(root() / "systemctl.log").find("--user disable --now"), std::string::npos);
    EXPECT_EQ(current(), ".zelvane-" + kVersion) << "removed only after this process ends";
    EXPECT_EQ(t.wait_exit(), 0);
  }
  auto removed = [&] {
    std::error_code ec;
    return !fs::is_symlink(apps() / "zelvane", ec) && !fs::exists(apps() / ".zelvane-0.1.12", ec);
  };
  ASSERT_TRUE(zv::testkit::wait_until(removed, std::chrono::seconds(120)))
      << slurp(state() / "uninstall.log");
  EXPECT_FALSE(fs::is_symlink(zelvane()));
  EXPECT_TRUE(fs::is_directory(state())) << "logins are kept";
  EXPECT_FALSE(fs::exists(state() / "update_result.json"));
  EXPECT_EQ(slurp(apps() / ".zelvane-data" / ".vx-supervisor.env"), "VX_TEST_KEY=kept\n");

  // Installed again, it finds what the first installation left.
  install();
  EXPECT_EQ(slurp(apps() / "zelvane" / "bin" / ".vx-supervisor.env"), "VX_TEST_KEY=kept\n");
  EXPECT_TRUE(fs::is_directory(apps() / "zelvane" / "bin" / "queues" / "run-kept"));
}

// The update the web app asks for, as worker 1 runs it: through the control-group escape, with
// the restart after a successful upgrade only.
TEST_F(Installed, AppDrivenUpdateGoesThroughTheEscape) {
  const fs::path entry = apps() / "zelvane" / "bin" / "zelvane";
  script(entry, "echo \"$@\" >> '" + (root() / "restart.log").string() + "'\n");
  zv::core::write_file_in_place(apps() / "zelvane" / "zv-apps.json", R"({"backend": "tar"})");
  // An installer that answers its folder and upgrades with the status in upgrade-rc, saying
  // which attempt it is.
  script(fake() / "zv-apps", "case \"$1\" in\n  environment) echo '" + apps().string() +
                                 "' ;;\n  upgrade) echo \"upgrading, attempt $(cat '" + (root() / "attempt").string() +
                                 "')\"; exit $(cat '" + (root() / "upgrade-rc").string() + "') ;;\nesac\nexit 0\n");
  // systemd-run: records its arguments, then runs the command after "--" with only the
  // variables it was given, in the background, as a transient unit would: its output goes to
  // the journal (here: nowhere), not to the caller's.
  script(fake() / "systemd-run",
         "printf '%s\\n' \"$@\" > '" + (root() / "systemd-run.argv").string() +
             "'\nvars=''\nwhile [ $# -gt 0 ]; do\n  case \"$1\" in\n    --setenv=*) vars=\"$vars ${1#--setenv=}\" ;;\n"
             "    --) shift; break ;;\n  esac\n  shift\ndone\nenv -i $vars \"$@\" </dev/null >/dev/null 2>&1 &\nexit 0\n");
  peer_.publish("0.1.13");

  int attempt = 0;
  for (int rc : {1, 2, 0}) {
    SCOPED_TRACE("upgrade exits " + std::to_string(rc));
    ++attempt;
    zv::core::write_file_in_place(root() / "attempt", std::to_string(attempt) + "\n");
    zv::core::write_file_in_place(root() / "upgrade-rc", std::to_string(rc) + "\n");
    fs::remove(root() / "restart.log");
    ProcOptions o;
    o.timeout = std::chrono::seconds(60);
    o.env_set = env();
    o.env_set["XDG_RUNTIME_DIR"] = root().string();
    ProcResult r = zv::core::run_process({ZV_SELF_UPDATE_CHILD, "restart"}, o);
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    auto rec = zv::core::parse_record(r.out);
    ASSERT_TRUE(rec) << r.out;
    EXPECT_EQ(zv::core::text_at(*rec, "state"), "started") << r.out;
    const long long front = rec->value("waiter_pid", 0LL);

    auto res = result();
    EXPECT_EQ(res.value("rc", -1), rc);
    EXPECT_EQ(res.value("restarting", !rc), rc == 0);
    if (rc != 0) {
      // This attempt's own words, and nothing of the one before.
      const std::string tail = zv::core::text_at(res, "log_tail");
      EXPECT_NE(tail.find("upgrading, attempt " + std::to_string(attempt)), std::string::npos) << res.dump();
      EXPECT_EQ(tail.find("attempt " + std::to_string(attempt - 1)), std::string::npos) << res.dump();
    }
    auto intent = zv::core::parse_record(slurp(state() / "update_intent.json"));
    ASSERT_TRUE(intent);
    ASSERT_TRUE((*intent)["waiter_pid"].is_number_integer()) << intent->dump();
    EXPECT_NE((*intent)["waiter_pid"].get<long long>(), front) << "claimed by the waiter itself";
    EXPECT_EQ(zv::core::text_at(*intent, "latest"), "0.1.13");

    std::vector<std::string> argv;
    for (const auto& l : zv::core::splitlines(slurp(root() / "systemd-run.argv"))) argv.push_back(l);
    ASSERT_GE(argv.size(), 12u);
    const std::string st = state().string();
    const std::vector<std::string> head = {
        "--user", "--collect", "--quiet", "--setenv=PATH=" + argv[3].substr(std::string("--setenv=PATH=").size()),
        "--setenv=VX_LIFECYCLE_RESULT=" + st + "/update_result.json",
        "--setenv=VX_LIFECYCLE_INTENT=" + st + "/update_intent.json",
        "--setenv=VX_LIFECYCLE_LOG=" + st + "/upgrade.log", "--setenv=VX_LIFECYCLE_ACTION=upgrade",
        "--setenv=VX_LIFECYCLE_FROM=0.1.12", "--setenv=VX_LIFECYCLE_TO=0.1.13", "--"};
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + head.size()), head);
    EXPECT_EQ(argv[3].rfind("--setenv=PATH=/opt/homebrew/bin:/usr/local/bin:" + home().string() + "/.local/bin:", 0), 0u);
    // The restart waits for the upgrade's success.
    if (rc == 0) {
      // The file is there as soon as the shell opens it, before its line is written.
      EXPECT_TRUE(zv::testkit::wait_until([&] { return slurp(root() / "restart.log") == "--restart\n"; },
                                          std::chrono::seconds(60)))
          << slurp(root() / "restart.log");
    } else {
      EXPECT_FALSE(fs::exists(root() / "restart.log"));
    }
  }
}

// zv-apps run: the agent package fetched through the index on first use, its digest checked,
// its exit status passed on; later runs use the copy fetched.
TEST_F(Installed, RunFetchesAVerifiedAgentOnce) {
  install();
  const fs::path top = root() / "agent" / "zelvane-agent-2.0.0";
  fs::create_directories(top / "bin");
  zv::core::write_file_in_place(top / "VERSION", "2.0.0\n");
  script(top / "bin" / "zelvane-agent", "echo \"agent: $*\"\nexit 3\n");
  const fs::path archive = root() / "agent" / "agent.tar.gz";
  ASSERT_TRUE(run({"tar", "-C", top.parent_path().string(), "-czf", archive.string(), top.filename().string()}).ok());
  const std::string zv_apps = (home() / ".local" / "bin" / "zv-apps").string();

  peer_.publish_archive("zelvane-agent", "2.0.0", archive, std::string(64, 'f'));
  ProcResult r = run({zv_apps, "run", "zelvane-agent", "connect"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("is not the index's"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(apps() / ".zelvane-agent-2.0.0"));
  EXPECT_FALSE(leftovers_in(apps()));

  peer_.publish_archive("zelvane-agent", "2.0.0", archive);
  for (int i = 0; i < 2; ++i) {
    r = run({zv_apps, "run", "zelvane-agent", "status", "--json"});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(r.out, "agent: status --json\n");
  }
  EXPECT_EQ(peer_.downloads("zelvane-agent"), 1) << "one fetch for both runs";
}

// The restart and the escape belong to an app-driven upgrade whose console entry was found;
// an uninstall writes no launch record and no result, whatever it is asked.
TEST_F(Installed, SpawnerAddsTheRestartOnlyForAnUpgradeWithItsEntry) {
  script(fake() / "zv-apps", "case \"$1\" in\n  environment) echo '" + apps().string() +
                                 "' ;;\n  upgrade|uninstall) echo \"ran $1\" ;;\nesac\nexit 0\n");
  script(fake() / "systemd-run", "echo called > '" + (root() / "systemd-run.argv").string() + "'\nexit 1\n");
  struct Case {
    const char* name;
    std::string action;
    bool entry;
    bool warned, intent;
  } cases[] = {
      {"no entry: in place, without the escape", "upgrade", false, true, true},
      {"an uninstall takes no restart", "uninstall", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(apps());
    if (c.entry) script(apps() / "zelvane" / "bin" / "zelvane", "exit 0\n");
    zv::core::write_file_in_place(root() / "stale", "{}");
    fs::create_directories(state());
    fs::copy_file(root() / "stale", state() / "update_result.json", fs::copy_options::overwrite_existing);
    ProcOptions o;
    o.timeout = std::chrono::seconds(60);
    o.env_set = env();
    o.env_set["XDG_RUNTIME_DIR"] = root().string();
    ProcResult r = zv::core::run_process({ZV_SELF_UPDATE_CHILD, "spawn", c.action, "restart"}, o);
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_NE(r.out.rfind("none", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("couldn't resolve the 'zelvane' console script") != std::string::npos, c.warned) << r.out;
    EXPECT_EQ(fs::exists(state() / "update_intent.json"), c.intent);
    EXPECT_FALSE(fs::exists(state() / "update_result.json")) << "the earlier result is gone at the launch";
    const fs::path log = state() / (c.action + ".log");
    EXPECT_TRUE(zv::testkit::wait_until([&] { return slurp(log).find("ran " + c.action) != std::string::npos; },
                                        std::chrono::seconds(60)));
    if (c.action == "upgrade") {
      EXPECT_TRUE(zv::testkit::wait_until([&] { return fs::exists(state() / "update_result.json"); },
                                          std::chrono::seconds(60)));
    } else {
      EXPECT_FALSE(fs::exists(state() / "update_result.json"));
    }
    EXPECT_FALSE(fs::exists(root() / "systemd-run.argv")) << "no escape";
  }
}

}  // namespace
