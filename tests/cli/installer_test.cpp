// The installed program end to end: the real build packed by scripts/package.sh, installed by
// its install.sh with zv-apps into a temporary HOME and ZV_APPS_HOME, upgraded through the
// loopback package index, restarted, uninstalled and installed again. The service manager is
// the fake systemctl first on PATH: it runs the unit's ExecStart in its WorkingDirectory with
// its output appended to the unit's log files, and a start whose folders are missing fails as
// systemd's does. The releases after the first are the real build under a launcher stand-in
// that reports the release's version (the build reports its own) and plays the `--serve`
// workers, so no test binds the API's port. Run as root, everything runs as a user of the
// test's own, so the commands that stop the program's processes by name stop only the test's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../supervisor/service_managers.hpp"
#include "../supervisor/supervisor_testkit.hpp"
#include "core/fileio.hpp"
#include "core/proc.hpp"
#include "core/record.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "peers/package_index_peer.hpp"
#include "supervisor/systemd_unit.hpp"
#include "testkit/program_copy.hpp"
#include "testkit/terminal.hpp"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::core::ProcOptions;
using zv::core::ProcResult;
using zv::peers::PackageIndexPeer;
using zv::testkit::TempDir;

const std::string kVersion = "0.1.12";
const std::string kUnit = "vxresearch-supervisor.service";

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

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Installed : public ::testing::Test {
 protected:
  // The release archive, packed again only when the build has changed since (every case runs
  // in a process of its own, one after another).
  static void SetUpTestSuite() {
    const fs::path out = fs::path(ZV_BUILD_DIR) / "tests" / "installer-release";
    utsname u{};
    ::uname(&u);
    archive_ = (out / ("zelvane-" + kVersion + "-linux-" + u.machine + ".tar.gz")).string();
    std::error_code ec;
    bool fresh = fs::is_regular_file(archive_, ec);
    const auto packed_at = fresh ? fs::last_write_time(archive_, ec) : fs::file_time_type();
    for (const auto& e : fs::directory_iterator(fs::path(ZV_BUILD_DIR) / "bin", ec))
      fresh = fresh && !(e.is_regular_file() && e.last_write_time() > packed_at);
    if (fresh) return;
    ProcOptions o;
    o.timeout = std::chrono::seconds(600);
    ProcResult r = zv::core::run_process(
        {"bash", std::string(ZV_SOURCE_DIR) + "/scripts/package.sh", ZV_BUILD_DIR, out.string()}, o);
    if (!r.ok() || zv::core::strip(r.out.substr(0, r.out.find('\n'))) != archive_) {
      ADD_FAILURE() << r.out << r.err;
      archive_.clear();
    }
  }

  Installed() {
    fs::create_directories(home());
    fs::create_directories(fake());
    // The service manager's tools answer every call; a Chrome that the doctor finds and that
    // fails at once.
    script(fake() / "google-chrome", "exit 1\n");
    zv::core::write_file_in_place(root() / "worker.json", R"({"default": {"bind": false}})");
  }
  void SetUp() override { ASSERT_FALSE(archive_.empty()) << "the release was not packed"; }
  void TearDown() override {
    // What the test's user still runs: daemons, workers, waiters.
    if (root_user_) {
      ProcResult r = zv::core::run_process({"ps", "-U", std::to_string(uid_), "-o", "pid="});
      for (const auto& l : zv::core::splitlines(r.out))
        if (!zv::core::strip(l).empty()) ::kill(static_cast<pid_t>(std::stol(l)), SIGKILL);
    }
  }

  fs::path root() const { return root_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path apps() const { return root() / "apps"; }
  fs::path fake() const { return root() / "fake"; }
  fs::path data() const { return apps() / ".zelvane-data"; }
  fs::path state() const { return home() / ".zelvane"; }
  fs::path unit_file() const { return home() / ".config" / "systemd" / "user" / kUnit; }
  fs::path zelvane() const { return home() / ".local" / "bin" / "zelvane"; }
  std::string current() const {
    std::error_code ec;
    return fs::read_symlink(apps() / "zelvane", ec).string();
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home().string()},
            {"ZV_APPS_HOME", apps().string()},
            {"PATH", tools_.dir().string() + ":" + fake().string() + ":/usr/bin:/bin"},
            {"VX_PACKAGE_INDEX_URL", peer_.url()},
            {"ZVTEST_WORKER_SCENARIO", (root() / "worker.json").string()}};
  }
  const std::vector<std::string> unset_ = {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY",
                                           "WAYLAND_DISPLAY", "XAUTHORITY", "COLUMNS", "LINES"};
  // As the test's user; the trees are handed to that user first.
  std::vector<std::string> as_user(std::vector<std::string> argv) {
    if (!root_user_) return argv;
    EXPECT_TRUE(zv::testkit::give_trees_to({root(), tools_.dir()}, uid_)) << std::strerror(errno);
    const std::string id = std::to_string(uid_);
    std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  ProcResult run(const std::vector<std::string>& argv, std::map<std::string, std::string> extra = {}) {
    ProcOptions o;
    o.timeout = std::chrono::seconds(120);
    o.env_set = env();
    for (auto& [k, v] : extra) o.env_set[k] = v;
    o.env_unset = unset_;
    return zv::core::run_process(as_user(argv), o);
  }

  // install.sh of a release archive, unpacked as a user would.
  void install(const fs::path& archive, const std::string& version) {
    fs::path unpacked = root() / "unpacked";
    fs::remove_all(unpacked);
    fs::create_directories(unpacked);
    ASSERT_TRUE(run({"tar", "-xzf", archive.string(), "-C", unpacked.string()}).ok());
    ProcResult r = run({"sh", (unpacked / ("zelvane-" + version) / "install.sh").string(), archive.string()});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    ASSERT_EQ(current(), ".zelvane-" + version);
  }
  void install() { install(archive_, kVersion); }

  // The real release as version `version`: its launcher behind the stand-in, which reports
  // that version and plays the workers.
  fs::path release(const std::string& version) {
    const fs::path top = root() / "releases" / version;
    fs::create_directories(top);
    EXPECT_TRUE(zv::core::run_process({"tar", "-xzf", archive_, "-C", top.string()}).ok());
    const fs::path tree = top / ("zelvane-" + version);
    if (version != kVersion) fs::rename(top / ("zelvane-" + kVersion), tree);
    fs::remove(tree / "VERSION");
    zv::core::write_file_in_place(tree / "VERSION", version + "\n");
    fs::rename(tree / "bin" / "zelvane", tree / "bin" / "zelvane.real");
    fs::copy_file(ZV_TEST_FAKE_LAUNCHER, tree / "bin" / "zelvane");
    fs::permissions(tree / "bin" / "zelvane", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
    zv::core::write_file_in_place(tree / "bin" / "zelvane.version", version + "\n");
    const fs::path out = top / ("zelvane-" + version + ".tar.gz");
    EXPECT_TRUE(zv::core::run_process({"bash", "-c", "tar -C \"$1\" --owner=0 --group=0 -cf - \"$2\" | gzip -1 > \"$3\"",
                                       "pack", top.string(), tree.filename().string(), out.string()})
                    .ok());
    fs::remove_all(tree);
    return out;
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
    EXPECT_TRUE(zv::core::run_process({"tar", "-C", top.parent_path().string(), "-czf", out.string(),
                                       top.filename().string()})
                    .ok());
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
  // `--update` to `version` as published, until the waiter's result.
  zv::Record update_to(const std::string& version, const fs::path& archive) {
    peer_.publish_archive("zelvane", version, archive);
    ProcResult r = run({zelvane().string(), "--update"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return result();
  }

  // The service manager's calls so far that begin with `prefix`.
  size_t calls(const std::vector<std::string>& prefix) const {
    size_t n = 0;
    for (const auto& c : tools_.journal())
      n += c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin());
    return n;
  }
  std::optional<pid_t> unit_process() const { return tools_.unit_process(); }
  static std::string proc_link(pid_t pid, const char* what) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/" + what, ec).string();
  }
  std::string unit_logs() const {
    return slurp(data() / "logs" / "supervisor.out.log") + slurp(data() / "logs" / "supervisor.err.log");
  }

  static std::string archive_;
  const bool root_user_ = ::geteuid() == 0;
  const uid_t uid_ = root_user_ ? static_cast<uid_t>(40000 + ::getpid() % 20000) : ::geteuid();
  zv::supervisor::test::FakeServiceTools tools_;
  TempDir root_;
  PackageIndexPeer peer_;
};

std::string Installed::archive_;

// What users download is the program without its debug information, which lies beside it in
// an archive of its own.
TEST_F(Installed, TheReleaseCarriesNoDebugInformation) {
  const fs::path unpacked = root() / "unpacked";
  fs::create_directories(unpacked);
  ASSERT_TRUE(zv::core::run_process({"tar", "-xzf", archive_, "-C", unpacked.string()}).ok());
  const fs::path bin = unpacked / ("zelvane-" + kVersion) / "bin";
  ASSERT_TRUE(fs::is_regular_file(bin / "libzv_core.so"));
  for (const char* file : {"libzv_core.so", "libzv_firestore.so", "libzv_httpd.so", "libvision.so", "zelvane", "zv-apps"}) {
    SCOPED_TRACE(file);
    ProcResult r = zv::core::run_process({"readelf", "-S", "-W", (bin / file).string()});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_FALSE(contains(r.out, " .debug_")) << r.out;
    EXPECT_TRUE(contains(r.out, " .gnu_debuglink")) << "it names its debug file";
  }
  const fs::path debug = archive_.substr(0, archive_.size() - std::string(".tar.gz").size()) + ".debug.tar.gz";
  ASSERT_TRUE(fs::is_regular_file(debug)) << debug;
  ASSERT_TRUE(zv::core::run_process({"tar", "-xzf", debug.string(), "-C", unpacked.string()}).ok());
  ProcResult r = zv::core::run_process({"readelf", "-S", "-W", (bin / "libzv_core.so.debug").string()});
  EXPECT_TRUE(contains(r.out, " .debug_info")) << r.out;
}

// Each update road leaves a unit that starts again: its folders are the applications folder's
// link and the shared data, which outlive every version folder an upgrade removes.
TEST_F(Installed, AfterUpdatesTheBackendStartsFromTheNewestVersionAndKeepsItsLogs) {
  install(release(kVersion), kVersion);
  fs::create_directories(state());
  zv::core::write_file_in_place(state() / "research_config.json", R"({"pairedUid": "u-test"})");

  // On Startup from the installed copy.
  ProcResult r = run({zelvane().string(), "--resurrect"});
  ASSERT_TRUE(contains(r.out, "systemd user unit installed (" + kUnit + ")")) << r.out << r.err;
  const std::string unit = slurp(unit_file());
  EXPECT_TRUE(contains(unit, "\nWorkingDirectory=" + (apps() / "zelvane" / "bin").string() + "\n")) << unit;
  EXPECT_TRUE(contains(unit, "\nStandardOutput=append:" + (apps() / "zelvane" / "bin" / "logs").string() +
                                 "/supervisor.out.log\n"))
      << unit;
  ASSERT_TRUE(zv::testkit::wait_until([&] { return !unit_logs().empty(); }, 30s)) << "the daemon wrote no log";
  const std::string first_logs = unit_logs();

  // Twice through --update, which stops the backend first: nothing runs the old version, and
  // its folder goes at once.
  const std::map<std::string, fs::path> releases = {
      {"0.1.13", release("0.1.13")}, {"0.1.14", release("0.1.14")}, {"0.1.15", release("0.1.15")}};
  for (const char* v : {"0.1.13", "0.1.14"}) {
    SCOPED_TRACE(v);
    auto res = update_to(v, releases.at(v));
    ASSERT_EQ(res.value("rc", -1), 0) << res.dump() << slurp(state() / "upgrade.log");
    EXPECT_EQ(current(), std::string(".zelvane-") + v);
    EXPECT_FALSE(unit_process()) << "the update stopped the backend";
  }
  EXPECT_FALSE(fs::exists(apps() / (".zelvane-" + kVersion)));
  EXPECT_EQ(slurp(unit_file()), unit) << "the unit needed no change";

  // Then as the web app asks, in the worker: the upgrade and the restart after it.
  peer_.publish_archive("zelvane", "0.1.15", releases.at("0.1.15"));
  fs::remove(state() / "upgrade.log");
  r = run({ZV_SELF_UPDATE_CHILD, "restart"});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_EQ(result().value("rc", -1), 0);
  ASSERT_TRUE(zv::testkit::wait_until(
      [&] { return contains(slurp(state() / "upgrade.log"), "  \u2713  Backend restarted on v0.1.15.\n"); }, 60s))
      << slurp(state() / "upgrade.log");
  ASSERT_TRUE(unit_process()) << slurp(state() / "upgrade.log");

  // And once more by hand: the backend runs the newest version, its logs all in one place.
  r = run({zelvane().string(), "--restart"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "  \u2713  Backend restarted on v0.1.15.\n")) << r.out;
  auto daemon = unit_process();
  ASSERT_TRUE(daemon);
  EXPECT_EQ(proc_link(*daemon, "exe"), (apps() / ".zelvane-0.1.15" / "bin" / "zelvane.real").string());
  EXPECT_EQ(proc_link(*daemon, "cwd"), (apps() / ".zelvane-0.1.15" / "bin").string());
  EXPECT_EQ(unit_logs().rfind(first_logs, 0), 0u) << "the first version's lines are kept";
  EXPECT_TRUE(zv::testkit::wait_until([&] { return unit_logs().size() > first_logs.size(); }, 30s));
  EXPECT_TRUE(fs::is_symlink(apps() / ".zelvane-0.1.15" / "bin" / "logs"));
}

// A unit that an earlier version wrote names its own version folder; once an upgrade has
// removed it, every start fails. The next --restart mends it, and a start that still fails is
// said to have failed, by the restart and by the doctor.
TEST_F(Installed, RestartMendsAUnitWhoseFolderIsGoneAndSaysWhenTheStartFails) {
  install(release(kVersion), kVersion);
  // As an earlier version wrote it from its version folder, which an upgrade has removed since.
  const std::string gone = (apps() / ".zelvane-0.1.11" / "bin").string();
  zv::supervisor::detail::UnitInputs earlier;
  earlier.module_dir = gone;
  earlier.launcher = (apps() / "zelvane" / "bin" / "zelvane").string();
  earlier.env_file = (data() / ".vx-supervisor.env").string();
  earlier.path_value = "/usr/bin:/bin";
  earlier.graphical = {{"DISPLAY", ":7"}};
  earlier.log_dir = gone + "/logs";
  fs::create_directories(unit_file().parent_path());
  zv::core::write_file_in_place(unit_file(), zv::supervisor::detail::unit_content(earlier));

  ProcResult r = run({zelvane().string(), "--restart"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "  \u2713  Backend restarted on v" + kVersion + ".\n")) << r.out;
  const std::string unit = slurp(unit_file());
  EXPECT_TRUE(contains(unit, "\nWorkingDirectory=" + (apps() / "zelvane" / "bin").string() + "\n")) << unit;
  EXPECT_TRUE(contains(unit, "\nEnvironment=\"DISPLAY=:7\"\n")) << "the session's variables stay: " << unit;
  EXPECT_FALSE(contains(unit, gone));
  EXPECT_EQ(calls({"systemctl", "--user", "daemon-reload"}), 1u);
  EXPECT_EQ(calls({"systemctl", "--user", "reset-failed", kUnit}), 1u);
  ASSERT_TRUE(unit_process());
  EXPECT_EQ(proc_link(*unit_process(), "cwd"), (apps() / (".zelvane-" + kVersion) / "bin").string());

  // Its log folder refuses the service's logs: every start fails from now on.
  fs::permissions(data() / "logs", fs::perms::none);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> said;
  } cases[] = {
      {"--restart", {zelvane().string(), "--restart"},
       {"  \u26a0  The backend did not start again: the unit is failed.\n",
        "  Set On Startup up afresh with  zelvane --resurrect\n"}},
      {"--doctor", {zelvane().string(), "--doctor"},
       {"  \u2717  Backend did not start after the restart  \u00b7 the unit is failed\n", ". zelvane --resurrect\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r = run(c.argv);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    for (const auto& s : c.said) EXPECT_TRUE(contains(r.out, s)) << s << "\n" << r.out;
    EXPECT_FALSE(contains(r.out, "Backend restarted")) << r.out;
    EXPECT_FALSE(contains(r.out, "Restarted vxresearch-supervisor")) << r.out;
    EXPECT_FALSE(unit_process());
  }
  fs::permissions(data() / "logs", fs::perms::owner_all);
}

TEST_F(Installed, UpdateSwitchesOnlyToAVerifiedBuildAndKeepsTheData) {
  install();
  // What the user made with the first version: an env-file key and a run folder.
  zv::core::write_file_in_place(apps() / "zelvane" / "bin" / ".vx-supervisor.env", "VX_TEST_KEY=kept\n");
  fs::create_directories(apps() / "zelvane" / "bin" / "queues" / "run-kept");
  EXPECT_TRUE(fs::is_regular_file(data() / ".vx-supervisor.env")) << "the link leads to the data";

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
  fs::create_directories(unit_file().parent_path());
  zv::core::write_file_in_place(unit_file(), "[Unit]\n");
  peer_.publish_archive("zelvane", "0.1.13", next);
  ProcResult r = run({zelvane().string(), "--update"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("      zelvane --restart   (~20s after this exits; keeps On Startup on)\n"), std::string::npos)
      << r.out;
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
  EXPECT_EQ(fs::read_symlink(apps() / "zelvane" / "bin" / "logs"), data() / "logs");
  EXPECT_NE(slurp(root() / "stub-args.log").find("--version"), std::string::npos) << "checked before the switch";
}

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
    zv::test::ChildTerminal t(as_user({ZV_SELF_UPDATE_CHILD, "uninstall"}), true, false, env_pairs);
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
  EXPECT_EQ(calls({"systemctl"}), 0u) << "nothing was switched off";
  EXPECT_EQ(current(), ".zelvane-" + kVersion);

  // A disarm that fails removes nothing.
  tools_.answer({"systemctl", "--user", "disable"}, 1, "", "Failed to connect to bus\n");
  {
    zv::test::ChildTerminal t(as_user({ZV_SELF_UPDATE_CHILD, "uninstall"}), true, false, env_pairs);
    ASSERT_TRUE(t.wait_for("[y/N]"));
    t.type("y");
    ASSERT_TRUE(t.wait_for("Couldn't switch On Startup off")) << t.output();
    EXPECT_EQ(t.wait_exit(), 1);
  }
  EXPECT_EQ(current(), ".zelvane-" + kVersion);
  EXPECT_FALSE(fs::exists(state() / "uninstall.log")) << "no waiter was started";

  // Confirmed: On Startup goes off before anything is removed, and the last lines say what
  // stays and how to remove it.
  tools_.answer({"systemctl", "--user", "disable"}, 0);
  {
    zv::test::ChildTerminal t(as_user({ZV_SELF_UPDATE_CHILD, "uninstall"}), true, false, env_pairs);
    ASSERT_TRUE(t.wait_for("[y/N]"));
    t.type(" YES ");
    ASSERT_TRUE(t.wait_for("in the app's Account page).")) << t.output();
    EXPECT_NE(t.output().find("  \u2713  Zelvane removed.\n"), std::string::npos);
    EXPECT_NE(t.output().find("Finalizing in the background (~3s) \u2014 verify with  zv-apps list."), std::string::npos);
    EXPECT_NE(t.output().find("  Kept: sign-ins and pairing in " + state().string() +
                              "; API keys, run history and logs in " + data().string() + ".\n"),
              std::string::npos)
        << t.output();
    EXPECT_NE(t.output().find("  To remove them too:  rm -rf " + state().string() + " " + data().string() +
                              "  (and Unlink this device in the app's Account page)."),
              std::string::npos)
        << t.output();
    EXPECT_FALSE(contains(t.output(), "--unpair")) << "that command goes with the program";
    EXPECT_EQ(calls({"systemctl", "--user", "disable", "--now", kUnit}), 2u);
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
  EXPECT_EQ(slurp(data() / ".vx-supervisor.env"), "VX_TEST_KEY=kept\n");

  // Installed again, it finds what the first installation left.
  install();
  EXPECT_EQ(slurp(apps() / "zelvane" / "bin" / ".vx-supervisor.env"), "VX_TEST_KEY=kept\n");
  EXPECT_TRUE(fs::is_directory(apps() / "zelvane" / "bin" / "queues" / "run-kept"));
}

// The update the web app asks for, as worker 1 runs it: through the control-group escape, with
// the restart after a successful upgrade only, and how that restart went recorded when it
// failed.
TEST_F(Installed, AppDrivenUpdateGoesThroughTheEscape) {
  const fs::path entry = apps() / "zelvane" / "bin" / "zelvane";
  // The restart says how it went by its exit status, in restart-rc.
  script(entry, "echo \"$@\" >> '" + (root() / "restart.log").string() + "'\nexit $(cat '" +
                    (root() / "restart-rc").string() + "')\n");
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

  struct Attempt {
    int upgrade_rc, restart_rc;
  } attempts[] = {{1, 0}, {2, 0}, {0, 0}, {0, 1}};
  int attempt = 0;
  for (const auto& a : attempts) {
    SCOPED_TRACE("upgrade exits " + std::to_string(a.upgrade_rc) + ", restart " + std::to_string(a.restart_rc));
    ++attempt;
    zv::core::write_file_in_place(root() / "attempt", std::to_string(attempt) + "\n");
    zv::core::write_file_in_place(root() / "upgrade-rc", std::to_string(a.upgrade_rc) + "\n");
    zv::core::write_file_in_place(root() / "restart-rc", std::to_string(a.restart_rc) + "\n");
    fs::remove(root() / "restart.log");
    ProcResult r = run({ZV_SELF_UPDATE_CHILD, "restart"}, {{"XDG_RUNTIME_DIR", root().string()}});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    auto rec = zv::core::parse_record(r.out);
    ASSERT_TRUE(rec) << r.out;
    EXPECT_EQ(zv::core::text_at(*rec, "state"), "started") << r.out;
    const long long front = rec->value("waiter_pid", 0LL);

    auto res = result();
    EXPECT_EQ(res.value("rc", -1), a.upgrade_rc);
    EXPECT_EQ(res.value("restarting", a.upgrade_rc != 0), a.upgrade_rc == 0);
    if (a.upgrade_rc != 0) {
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
    ASSERT_GE(argv.size(), 14u);
    const std::string st = state().string();
    const std::vector<std::string> head = {
        "--user", "--collect", "--quiet", "--setenv=PATH=" + argv[3].substr(std::string("--setenv=PATH=").size()),
        "--setenv=VX_LIFECYCLE_RESULT=" + st + "/update_result.json",
        "--setenv=VX_LIFECYCLE_INTENT=" + st + "/update_intent.json",
        "--setenv=VX_LIFECYCLE_LOG=" + st + "/upgrade.log", "--setenv=VX_LIFECYCLE_ACTION=upgrade",
        "--setenv=VX_LIFECYCLE_FROM=0.1.12", "--setenv=VX_LIFECYCLE_TO=0.1.13",
        // The upgrade asks this index and installs into this applications folder.
        "--setenv=VX_PACKAGE_INDEX_URL=" + peer_.url(), "--setenv=ZV_APPS_HOME=" + apps().string(), "--"};
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + head.size()), head);
    EXPECT_EQ(argv[3].rfind("--setenv=PATH=/opt/homebrew/bin:/usr/local/bin:" + home().string() + "/.local/bin:", 0), 0u);
    // The restart waits for the upgrade's success.
    if (a.upgrade_rc != 0) {
      EXPECT_FALSE(fs::exists(root() / "restart.log"));
      continue;
    }
    // The file is there as soon as the shell opens it, before its line is written.
    EXPECT_TRUE(zv::testkit::wait_until([&] { return slurp(root() / "restart.log") == "--restart\n"; },
                                        std::chrono::seconds(60)))
        << slurp(root() / "restart.log");
    if (a.restart_rc == 0) continue;
    // A restart that failed: said in the log and recorded with the outcome.
    EXPECT_TRUE(zv::testkit::wait_until(
        [&] { return zv::core::parse_record(slurp(state() / "update_result.json")).value_or(zv::Record()).contains("restart_rc"); },
        std::chrono::seconds(60)))
        << slurp(state() / "update_result.json");
    res = zv::core::parse_record(slurp(state() / "update_result.json")).value_or(zv::Record());
    EXPECT_EQ(res.value("restart_rc", 0), 1) << res.dump();
    EXPECT_EQ(res.value("rc", -1), 0) << res.dump();
    EXPECT_TRUE(contains(slurp(state() / "upgrade.log"),
                         "the restart after the upgrade failed (exit 1); run `zelvane --resurrect`"))
        << slurp(state() / "upgrade.log");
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
    ProcResult r = run({ZV_SELF_UPDATE_CHILD, "spawn", c.action, "restart"}, {{"XDG_RUNTIME_DIR", root().string()}});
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
