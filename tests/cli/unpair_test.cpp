// The unpair command in process: a device paired against the emulators, the web app peer
// answering the release, scripted service-manager and process tools, and the stop loop's pauses
// on a clock that moves only when it is asked to wait.
#include "cli/unpair.hpp"

#include <fstream>
#include <map>
#include <mutex>
#include <regex>

#include "../core/capture.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "outside/auth.hpp"
#include "peers/web_app_peer.hpp"
#include "supervisor/blocking_clock.hpp"
#include "supervisor/command_runner.hpp"
#include "supervisor/service_common.hpp"
#include "tests/cloud/device_cloud_fixture.hpp"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Tool = std::function<core::ProcResult(const std::vector<std::string>&)>;

core::ProcResult exited(int code, std::string out = {}, std::string err = {}) {
  core::ProcResult r;
  r.started = true;
  r.exit_code = code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}
core::ProcResult missing() {
  core::ProcResult r;
  r.error = "No such file or directory";
  return r;
}

constexpr long long kNoPid = 2'000'000'000;

struct Output {
  std::vector<std::string> screen;  // what a terminal shows, log lines left out
  std::vector<std::string> logs;    // the log lines, without their time stamps
};

Output split(const std::string& out) {
  Output r;
  static const std::regex stamp("\\[\\d\\d:\\d\\d:\\d\\d\\] (\\[[A-Z]+\\] .*)$");
  for (std::string line : core::splitlines(out)) {
    if (auto cr = line.rfind('\r'); cr != std::string::npos) line = line.substr(cr + 1);
    std::smatch m;
    if (std::regex_search(line, m, stamp))
      r.logs.push_back(m[1].str());
    else
      r.screen.push_back(line);
  }
  return r;
}

bool has(const std::vector<std::string>& lines, const std::string& l) {
  return std::find(lines.begin(), lines.end(), l) != lines.end();
}
bool has_prefix(const std::vector<std::string>& lines, const std::string& p) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(p, 0) == 0; });
}

class Unpair : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    DeviceCloudTest::SetUp();
    core::_set_program_dir_for_tests(program_.path());
    core::_init_paths();
    core::_init_profile_dir();
    supervisor::detail::set_effective_uid_for_tests(1000);
    core::_set_supervisor_platform_for_tests("Linux");
    outside::auth::v2_flow::FE_BASE_URL = peer_.url();
  }
  void TearDown() override {
    outside::auth::v2_flow::FE_BASE_URL.clear();
    supervisor::detail::set_effective_uid_for_tests(std::nullopt);
    core::_set_supervisor_platform_for_tests("");
    core::_set_program_dir_for_tests({});
    core::_init_paths();
    DeviceCloudTest::TearDown();
  }
  void paired(bool with_uid = true) {
    pair_device_user(std::string("dev-42"));
    if (with_uid)
      configure_device("dev-42");
    else
      std::ofstream(core::RESEARCH_CONFIG_PATH) << R"({"deviceId": "dev-42"})";
  }
  Output run(bool deep, std::map<std::string, Tool> tools = {}) {
    if (!tools.contains("systemctl")) tools["systemctl"] = [](const std::vector<std::string>&) { return exited(0); };
    if (!tools.contains("ps")) tools["ps"] = [](const std::vector<std::string>&) { return exited(0, ""); };
    supervisor::ScopedCommandRunner guard([&](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      std::lock_guard lk(mu_);
      journal_.push_back({argv, peer_.unpair_requests().size(), fs::exists(core::RESEARCH_CONFIG_PATH)});
      auto it = tools.find(argv.at(0));
      return it != tools.end() ? it->second(argv) : missing();
    });
    supervisor::ScopedBlockingClock clock({[this] { return now_; }, [this](double s) {
                                             now_ += s;
                                             return true;
                                           }});
    return split(core::test::captured([this, deep] { cleared_ = run_unpair(deep); }));
  }
  struct Call {
    std::vector<std::string> argv;
    size_t releases_before;  // release requests the peer had seen when the tool ran
    bool config_existed;
  };

  testkit::TempDir program_;
  peers::WebAppPeer peer_;
  std::mutex mu_;
  std::vector<Call> journal_;
  double now_ = 1e9;
  bool cleared_ = false;  // the last run's result: everything it says it clears was cleared
};

TEST_F(Unpair, SweepAndReleaseComeFirstThenTheWipeThenTheStop) {
  paired();
  peer_.push_unpair(peers::Reply{200, R"({"action":"retired"})"});
  const std::string listing = std::to_string(kNoPid) + " /opt/zv/zelvane --daemon-loop\n" +
                              std::to_string(kNoPid + 1) + " /opt/zv/zelvane --serve --port 8000\n";
  auto n = std::make_shared<int>(0);
  Output r = run(false, {{"ps", [listing, n](const std::vector<std::string>&) {
                         return exited(0, (*n)++ == 0 ? listing : "");
                       }}});
  // The sweep ran on a live client before the release.
  EXPECT_TRUE(has(r.logs, "[DEBUG] [unpair] Firestore sweep \u2014 no stale runs found (owner + sharers)"));
  auto requests = peer_.unpair_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json["deviceId"], "dev-42");
  bool bearer = false;
  for (const auto& [k, v] : requests[0].headers) bearer = bearer || (k == "authorization" && v.rfind("Bearer ", 0) == 0);
  EXPECT_TRUE(bearer);
  // The service manager and the process table are touched only after the release and the wipe.
  ASSERT_FALSE(journal_.empty());
  for (const auto& c : journal_) {
    EXPECT_EQ(c.releases_before, 1u);
    EXPECT_FALSE(c.config_existed);
  }
  EXPECT_EQ(journal_[0].argv, (std::vector<std::string>{"systemctl", "--user", "disable", "--now",
                                                        "vxresearch-supervisor.service"}));
  EXPECT_EQ(journal_[1].argv, (std::vector<std::string>{"systemctl", "--user", "daemon-reload"}));
  EXPECT_FALSE(outside::auth::keystore::try_recover(outside::auth::keystore::install_uuid()));
  EXPECT_FALSE(fs::exists(core::RESEARCH_CONFIG_PATH));

  EXPECT_TRUE(has(r.screen, "  Device:      dev-42"));
  EXPECT_TRUE(has_prefix(r.screen, "  Paired to:   owner-1"));
  // No keyring answers here: the token lay in the fallback file.
  EXPECT_TRUE(has(r.screen, "  \u2713  Deleted: research_config.json, keystore file"));
  EXPECT_TRUE(has(r.screen, "  \u2713  Local config wiped (step 1) + keystore cleared."));
  EXPECT_TRUE(has(r.screen, "  \u2713  systemd unit removed (vxresearch-supervisor.service)"));
  EXPECT_TRUE(has(r.screen, "  \u2713  Stopped 2 backend processes"));
  EXPECT_TRUE(has(r.screen, "  \u2713  Deleted devices/dev-42 on the server."));
  EXPECT_TRUE(has(r.screen, "       The device tile will disappear from all browsers immediately."));
  EXPECT_TRUE(has(r.screen, "       Pre-cutover devices: tap Unlink on the tile in your Account page."));
  EXPECT_TRUE(cleared_);
  EXPECT_FALSE(has_prefix(r.screen, "  \u26a0  Not everything was cleared"));
  EXPECT_TRUE(has(r.screen, "  \u2713  No research process remains"));
  // Without --deep: the long list.
  EXPECT_TRUE(has(r.screen, "       \u2022 Chrome profile(s) at ~/.zelvane/browser-profile*/  (your logins)"));
  EXPECT_TRUE(has(r.screen, "         Add --deep to also wipe the Chrome profile(s) + pair-time API keys next time."));
}

TEST_F(Unpair, TheServersAnswers) {
  const std::string warning = "  \u26a0  Server-side retire didn't complete \u2014 the device tile may stick around.";
  struct Case {
    const char* name;
    peers::Reply reply;
    std::string line;
    std::string log;  // a log line's start, "" for none
  } cases[] = {
      {"left-shared", peers::Reply{200, R"({"action":"left-shared"})"},
       "  \u2713  Removed your account from the device's shared list.", ""},
      {"an empty object", peers::Reply{200, "{}"}, warning, ""},
      {"a page that is no JSON", peers::Reply{200, "<html>proxy</html>", "text/html"}, warning, ""},
      {"another action", peers::Reply{200, R"({"action":"kept"})"}, warning, ""},
      {"404 with a long body", peers::Reply{404, std::string(300, 'x'), "text/plain"}, warning,
       "[WARN] [unpair] retire endpoint HTTP 404: " + std::string(200, 'x')},
      {"past 15 s", peers::Reply{200, R"({"action":"retired"})"}.after(17s), warning,
       "[WARN] [unpair] retire endpoint failed (continuing): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    paired();
    peer_.push_unpair(c.reply);
    Output r = run(false);
    EXPECT_TRUE(has(r.screen, c.line));
    if (c.line == warning) {
      EXPECT_TRUE(has(r.screen, "       If it does, tap Unlink on the tile in your Account page."));
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(has(r.logs, c.log) || has_prefix(r.logs, c.log)) << c.log;
    }
  }
}

TEST_F(Unpair, AnUnpairedMachineAndADeviceWithoutUid) {
  Output r = run(false);
  EXPECT_TRUE(peer_.unpair_requests().empty());
  EXPECT_FALSE(has_prefix(r.logs, "[WARN] [unpair]"));
  EXPECT_TRUE(has(r.screen, "  Device:      (unknown)"));
  EXPECT_TRUE(has(r.screen, "  Paired to:   (not paired)"));
  // Nothing was stored, and nothing is said to be deleted.
  EXPECT_TRUE(has(r.screen, "       No local config files to wipe."));
  EXPECT_TRUE(has(r.screen, "  \u2713  Local config wiped (step 1); no keystore holds a token here."));
  EXPECT_FALSE(has_prefix(r.screen, "  \u26a0  The OS keyring could not be reached"));
  EXPECT_TRUE(has(r.screen, "       No paired modern device on this machine \u2014 nothing to remove server-side."));
  EXPECT_TRUE(has(r.screen, "       No backend processes were running."));

  paired(false);
  peer_.push_unpair(peers::Reply{200, R"({"action":"retired"})"});
  r = run(false);
  EXPECT_FALSE(has_prefix(r.logs, "[DEBUG] [unpair] Firestore sweep"));
  EXPECT_EQ(peer_.unpair_requests().size(), 1u);
  EXPECT_TRUE(has(r.screen, "  \u2713  Deleted devices/dev-42 on the server."));
}

// A paired machine whose token went to a keyring that cannot be reached now: the wipe says the
// token may stay there and the command fails, whether or not a fallback file without the
// token stands beside it.
TEST_F(Unpair, AKeyringOutOfReachIsSaid) {
  for (const char* fallback : {"", "{}"}) {
    SCOPED_TRACE(*fallback ? "an empty keystore.json" : "no keystore.json");
    paired();
    const fs::path file = outside::auth::keystore::detail::fallback_path();
    fs::remove(file);
    if (*fallback) std::ofstream(file) << fallback;
    peer_.push_unpair(peers::Reply{200, R"({"action":"retired"})"});
    Output r = run(false);
    EXPECT_TRUE(has(r.screen, "  \u2713  Deleted: research_config.json"));
    EXPECT_TRUE(has(r.screen, "  \u26a0  The OS keyring could not be reached \u2014 a token it holds stays there; "
                              "run --unpair again where it answers (in your desktop session)."));
    EXPECT_TRUE(has(r.screen, "  \u26a0  Local config wiped (step 1); the keystore was not cleared."));
    EXPECT_FALSE(has_prefix(r.screen, "  \u2713  Local config wiped (step 1) + keystore cleared."));
    EXPECT_TRUE(has(r.screen, "  \u26a0  Not everything was cleared \u2014 see the \u26a0 lines above, then run "
                              "--unpair again."));
    EXPECT_FALSE(cleared_);
  }
}

TEST_F(Unpair, TheServerNeverGetsTheTokenInClear) {
  paired();
  outside::auth::v2_flow::FE_BASE_URL = "http://app.example.test";
  Output r = run(false);
  EXPECT_TRUE(peer_.unpair_requests().empty());
  EXPECT_TRUE(has(r.screen, "  \u26a0  Server-side retire didn't complete \u2014 the device tile may stick around."));
}

TEST_F(Unpair, RootRefusesTheUnitButStillStops) {
  supervisor::detail::set_effective_uid_for_tests(0);
  Output r = run(false);
  EXPECT_TRUE(has(r.screen, "  \u26a0  Refusing under sudo \u2014 user unit must be in your own home."));
  for (const auto& c : journal_) EXPECT_NE(c.argv.at(0), "systemctl");
  EXPECT_FALSE(journal_.empty());  // the process listing still ran
}

// Run with sudo, the user's daemon and workers run under the user's uid: the stop leaves them
// (never another user's to kill), and the last step names them instead of the check mark.
TEST_F(Unpair, UnderSudoTheUsersOwnBackendIsReportedAsStillRunning) {
  supervisor::detail::set_effective_uid_for_tests(0);
  paired();
  peer_.push_unpair(peers::Reply{200, R"({"action":"retired"})"});
  const std::string invoker = std::to_string(::getuid() + 4242);
  testkit::ScopedEnv sudo("SUDO_UID", invoker);
  const std::string theirs = std::to_string(kNoPid) + " /opt/zv/zelvane --daemon-loop\n" +
                             std::to_string(kNoPid + 1) + " /opt/zv/zelvane --serve --port 8000\n";
  Output r = run(false, {{"ps", [invoker, theirs](const std::vector<std::string>& argv) {
                         const bool asked = ("," + argv.at(3) + ",").find("," + invoker + ",") != std::string::npos;
                         return exited(0, asked ? theirs : "");
                       }}});
  EXPECT_FALSE(has(r.screen, "  \u2713  No research process remains"));
  EXPECT_TRUE(has(r.screen, "  \u26a0  2 related process(es) would not terminate:"));
  EXPECT_TRUE(has(r.screen, "       PID " + std::to_string(kNoPid) + "  (daemon-loop)"));
  EXPECT_TRUE(has(r.screen, "       PID " + std::to_string(kNoPid + 1) + "  (serve)"));
  // Only the last look asked for the user's processes.
  std::vector<std::string> listed_users;
  for (const auto& c : journal_)
    if (c.argv.at(0) == "ps") listed_users.push_back(c.argv.at(3));
  ASSERT_FALSE(listed_users.empty());
  EXPECT_EQ(listed_users.back(), std::to_string(::getuid()) + "," + invoker);
  for (size_t i = 0; i + 1 < listed_users.size(); ++i) EXPECT_EQ(listed_users[i], std::to_string(::getuid()));
}

TEST_F(Unpair, DeepWipesProfilesKeysAndWorkerFiles) {
  paired();
  peer_.push_unpair(peers::Reply{200, R"({"action":"retired"})"});
  const fs::path state = core::PROFILE_DIR.parent_path();
  for (auto name : {"browser-profile", "browser-profile-2", "browser-profile-x", "browser-profile-"}) {
    fs::create_directories(state / name / "Default");
    std::ofstream(state / name / "Default" / "Cookies") << "c";
  }
  std::ofstream(state / "browser-profile-3") << "a file";
  // A link named like a profile, to a tree that is not ours: it stays, and so does the tree.
  testkit::TempDir elsewhere;
  std::ofstream(elsewhere.path() / "keep.txt") << "keep";
  fs::create_directory_symlink(elsewhere.path(), state / "browser-profile-4");
  const fs::path queues = core::_queues_dir();
  fs::create_directories(queues / "run_20260101_120000");
  std::ofstream(queues / "run_20260101_120000" / "brief.md") << "b";
  // The snapshots and the temporary files a writer killed mid-write leaves beside them.
  const char* const worker_files[] = {".worker.1.lock",
                                      ".worker.2.lock.tmp",
                                      "_pending_queue.json",
                                      "_pending_queue_worker_2.json",
                                      "_pending_queue.json.tmp.4242.0.17",
                                      "_pending_queue_worker_2.json.tmp.4242.3.99051"};
  for (auto name : worker_files) std::ofstream(queues / name) << "{}";

  Output r = run(true);
  EXPECT_FALSE(fs::exists(state / "browser-profile"));
  EXPECT_FALSE(fs::exists(state / "browser-profile-2"));
  EXPECT_TRUE(fs::exists(state / "browser-profile-x"));
  EXPECT_TRUE(fs::exists(state / "browser-profile-"));
  EXPECT_TRUE(fs::is_regular_file(state / "browser-profile-3"));
  EXPECT_TRUE(fs::is_symlink(state / "browser-profile-4"));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "keep.txt"));
  EXPECT_EQ(core::read_file(core::RESEARCH_CONFIG_PATH).value_or(""), "{\n  \"workerCount\": 1\n}");
  EXPECT_TRUE(fs::exists(queues / "run_20260101_120000" / "brief.md"));
  for (auto name : worker_files) EXPECT_FALSE(fs::exists(queues / name)) << name;
  EXPECT_TRUE(has(r.screen,
                  "  \u2713  Pair-time API keys cleared (`--deep`) \u2014 Stage 3 will re-prompt and re-verify on next --pair."));
  EXPECT_TRUE(has(r.screen, "  \u2713  Cleared 6 stale worker-state files from queues/ (`--deep`)."));
  EXPECT_TRUE(has(r.screen, "  \u2713  2 Chrome profiles wiped (`--deep`) \u2014 fresh browsers on next --pair."));
  EXPECT_FALSE(has(r.screen, "       \u2022 Chrome profile(s) at ~/.zelvane/browser-profile*/  (your logins)"));
  EXPECT_TRUE(has(r.screen, "       \u2022 Research history in queues/"));
}

TEST(ReleaseAnswer, OnlyAnObjectWithAKnownActionCounts) {
  EXPECT_EQ(_release_action(R"({"action":"retired"})"), "retired");
  EXPECT_EQ(_release_action(R"({"action":"left-shared","x":1})"), "left-shared");
  for (const char* body : {"{}", "null", "[\"retired\"]", "\"retired\"", "<html>", "", R"({"action":7})"})
    EXPECT_EQ(_release_action(body), std::nullopt) << body;
}

}  // namespace
}  // namespace zv::cli
