// The resurrect command end to end on Linux: the built program in a folder of the test's own
// (the fake worker under the launcher's name, the real program beside it), the fake service
// managers first on PATH (`systemctl --user enable --now` starts the unit's command, the real
// daemon), a temporary HOME holding a device paired against the Firestore and Auth emulators.
// The daemon's worker answers the local API on port 8000.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../cloud/device_cloud_fixture.hpp"
#include "../supervisor/service_managers.hpp"
#include "core/fileio.hpp"
#include "core/hostfacts.hpp"
#include "core/http.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "firebase/firestore_rest.hpp"
#include "supervisor/processes.hpp"
#include "testkit/program_copy.hpp"
#include "testkit/terminal.hpp"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ResurrectProcess : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    DeviceCloudTest::SetUp();
    for (const auto& p : own_procs())
      FAIL() << "a program process this test did not start is running (pid " << p.pid << ": " << p.cmdline
             << "); the daemon's sweeps would stop it";
    testkit::install_program_copy(bin(), ZV_TEST_LAUNCHER, ZV_TEST_CORE_LIB, "zelvane.real");
    fs::copy_file(ZV_TEST_FAKE_LAUNCHER, bin() / "zelvane");
    fs::create_directories(bin() / "scripts");
    std::ofstream(bin() / "scripts" / "vx-supervisor.env.example") << "# keys\n";
    std::ofstream(scenario()) << nlohmann::json{{"journal", journal().string()}}.dump();
    env_.tools().answer({"systemctl", "--user", "is-enabled"}, 1, "disabled\n");
    env_.tools().answer({"systemctl", "--user", "is-active"}, 3, "inactive\n");
    env_.tools().answer({"loginctl"}, 0, "Linger=yes\n");

    // The device: paired, its document on the emulator with the flag off.
    pair_device_user(std::nullopt);
    configure_device("dev-1");
    admin_ = std::make_unique<firebase::FirestoreRest>(firebase::FirestoreRestOptions{
        .project_id = project_, .base_url = "http://" + firestore_host_});
    auto made = admin_->patch_document(firebase::RestPath{"devices", "dev-1"},
                                       Record{{"ownerUid", "o1"}, {"supervised", false}},
                                       {"ownerUid", "supervised"}, "owner");
    ASSERT_TRUE(made) << made.error().describe();

    if (root_) {
      ASSERT_TRUE(testkit::give_trees_to({dir_.path(), home(), env_.tools().dir()}, uid_)) << std::strerror(errno);
    }
  }
  void TearDown() override {
    for (const auto& p : own_procs()) ::kill(p.pid, SIGKILL);
    DeviceCloudTest::TearDown();
  }

  supervisor::ProcList own_procs() const {
    auto r = core::run_process({"ps", "-ww", "-U", std::to_string(uid_), "-o", "pid=,command="});
    return supervisor::detail::parse_ps_listing(r.out, (bin() / "zelvane").string());
  }
  std::vector<std::string> as_user(std::vector<std::string> argv) const {
    if (!root_) return argv;
    std::string id = std::to_string(uid_);
    std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path home() const { return env_.home(); }
  fs::path journal() const { return dir_.path() / "journal"; }
  fs::path scenario() const { return dir_.path() / "scenario.json"; }
  Record stored() {
    auto got = admin_->get_document(firebase::RestPath{"devices", "dev-1"}, "owner");
    EXPECT_TRUE(got) << got.error().describe();
    return got ? got->fields : Record();
  }

  const bool root_ = ::geteuid() == 0;
  const uid_t uid_ = root_ ? static_cast<uid_t>(40000 + ::getpid() % 20000) : ::geteuid();
  supervisor::test::ServiceManagerEnv env_;
  testkit::TempDir dir_;
  std::unique_ptr<firebase::FirestoreRest> admin_;
};

TEST_F(ResurrectProcess, InstallsTheUnitStartsTheDaemonAndTheApiAnswers) {
  // A worker started by hand before the command.
  core::ProcOptions o;
  o.new_session = true;
  o.env_set["ZVTEST_WORKER_SCENARIO"] = scenario().string();
  std::string error;
  auto hand = core::Child::start(as_user({(bin() / "zelvane").string(), "--serve", "--port", "8001"}), o, &error);
  ASSERT_TRUE(hand) << error;
  ASSERT_TRUE(testkit::wait_until([&] { return !own_procs().empty(); }, 10s));

  zv::test::ChildTerminal t(as_user({(bin() / "zelvane").string(), "--resurrect"}), false, false,
                            {{"ZVTEST_WORKER_SCENARIO", scenario().string()}, {"HOME", home().string()}});
  const int status = t.wait_exit(120s);
  const std::string out = t.output();
  EXPECT_EQ(status, 0) << out;
  for (const char* want :
       {"resurgam", "Device:", "dev-1", "Paired to:", "\u25c7 quiescens \u2192 vigilans", "[1/4] Pre-flight",
        "[2/4] Installing", "[3/4] Firestore sync", "[4/4] Handoff",
        "  \u2713  systemd user unit installed (vxresearch-supervisor.service)\n",
        "  \u2713  Synced to the Zelvane app\n",
        ", supervised by systemd)\n", "  \u2713  API responding (200 OK)\n", "The supervisor holds watch.",
        "--retire"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  // The hand-started worker is stopped by the command or, when the daemon the unit starts
  // sweeps it first, by the daemon; the command counts only those it stopped itself.
  if (out.find("Stopped ") != std::string::npos) {
    EXPECT_NE(out.find("       Stopped 1 stale --serve process.\n"), std::string::npos) << out;
  }
  EXPECT_NE(out.find("  \u2713  Backend started (PID "), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(home() / ".config" / "systemd" / "user" / "vxresearch-supervisor.service"));
  EXPECT_EQ(stored()["supervised"], (Record{{"booleanValue", true}}));
  EXPECT_TRUE(hand->wait_for(10s)) << "the hand-started worker is gone";
}

// A program of this user and home on every address of port 8000 before --resurrect on a
// two-worker device: it is left running, the command names it and ends 1 (never "API
// responding"), and worker 1 serves on port 8000 once it has ended.
TEST_F(ResurrectProcess, AnotherProgramOnPort8000IsNamedLeftRunningAndTheCommandEndsOne) {
  const fs::path config = home() / ".zelvane" / "research_config.json";
  auto device = nlohmann::json::parse(core::read_file(config).value_or("{}"));
  device["workerCount"] = 2;
  std::ofstream(config) << device.dump();
  fs::copy_file(ZV_TEST_FAKE_LAUNCHER, bin() / "devserver");
  if (root_) {
    ASSERT_TRUE(testkit::give_trees_to({dir_.path(), home()}, uid_)) << std::strerror(errno);
  }
  const fs::path ready = dir_.path() / "devserver.ready";
  core::ProcOptions o;
  o.new_session = true;
  std::string error;
  auto holder = core::Child::start(as_user({(bin() / "devserver").string(), "--listen-at", "0.0.0.0", "--port",
                                            "8000", "--for", "600", "--ready", ready.string()}),
                                   o, &error);
  ASSERT_TRUE(holder) << error;
  ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(ready); }, 10s)) << "the other program is not listening";

  zv::test::ChildTerminal t(as_user({(bin() / "zelvane").string(), "--resurrect"}), false, false,
                            {{"ZVTEST_WORKER_SCENARIO", scenario().string()}, {"HOME", home().string()}});
  const int status = t.wait_exit(120s);
  const std::string out = t.output();
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("Port 8000 is held by devserver (PID " + std::to_string(holder->pid()) +
                     "), another program: stop it and the backend serves\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("API responding"), std::string::npos) << out;
  EXPECT_EQ(out.find("API still warming up"), std::string::npos) << out;
  EXPECT_FALSE(holder->poll()) << "the other program was ended";
  // Its end frees the port for worker 1, within one retry.
  holder->kill();
  holder->wait();
  EXPECT_TRUE(testkit::wait_until([&] { return core::_local_api_health_answer(8000, 1.0).ours(); }, 40s));
}

// The real backend under a user manager's environment: the program copy is the launcher, so the
// unit's daemon loop starts real workers, which get only what the unit passes (the default env
// file) and what the manager itself holds (here the emulators' addresses, as a machine's own
// settings would be). The account settings come from where a newcomer puts them.
class ResurrectRealBackend : public ResurrectProcess {
 protected:
  void SetUp() override {
    ResurrectProcess::SetUp();
    if (HasFatalFailure()) return;
    fs::remove(bin() / "zelvane");
    fs::copy_file(ZV_TEST_LAUNCHER, bin() / "zelvane");
    env_.tools().manager_env({"FIRESTORE_EMULATOR_HOST", "FIREBASE_AUTH_EMULATOR_HOST"});
    if (root_) {
      ASSERT_TRUE(testkit::give_trees_to({dir_.path()}, uid_)) << std::strerror(errno);
    }
  }
  // A failed row shows what the daemons and their workers said: a run on a busy machine is the
  // only place some of them fail.
  void TearDown() override {
    if (HasFailure()) {
      std::vector<fs::path> logs;
      std::error_code ec;
      for (const fs::path& d : {dir_.path(), bin() / "logs", home() / ".zelvane" / "logs"})
        for (const auto& e : fs::directory_iterator(d, ec))
          if (e.path().extension() == ".out" || e.path().extension() == ".log") logs.push_back(e.path());
      std::sort(logs.begin(), logs.end());
      for (const fs::path& p : logs) {
        const std::string text = core::read_file(p).value_or("");
        std::fprintf(stderr, "----- %s (last 6000 bytes)\n%s\n", p.c_str(),
                     text.substr(text.size() > 6000 ? text.size() - 6000 : 0).c_str());
      }
    }
    ResurrectProcess::TearDown();
  }

  // The heartbeat the device document holds, 0 for none.
  long long heartbeat() {
    Record doc = stored();
    if (!doc.contains("lastHeartbeat")) return 0;
    const Record& v = doc["lastHeartbeat"];
    if (v.contains("integerValue")) return std::stoll(v["integerValue"].get<std::string>());
    return 1;
  }
  // How the worker on port 8000 answers the web app's page at `origin`: allowed or refused.
  long web_app_call(const std::string& origin = kWebApp) {
    core::HttpRequest req;
    req.url = "http://127.0.0.1:8000/api/health";
    req.headers = {{"Origin", origin}};
    core::HttpResult r = core::http_request(req);
    if (!r.response) return 0;
    if (r.response->status == 200 && r.response->header("Access-Control-Allow-Origin") != origin) return -1;
    return r.response->status;
  }
  // The program run as the user with `env` added to the test's environment and `unset` taken
  // out of it; its output, its exit status in `status`.
  std::string program(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& env,
                      const std::vector<std::string>& unset, int* status) {
    zv::test::ChildTerminal t(as_user(std::move(argv)), false, false, env, unset);
    *status = t.wait_exit(150s);
    return t.output();
  }

  static constexpr const char* kWebApp = "http://127.0.0.1:5173";
};

// The three settings exported only in the shell, then given only in an --env-file file: the
// arming command writes them into the default env file that the unit passes, says so, and the
// supervised worker reaches the store (its heartbeat lands) and answers the web app's page.
TEST_F(ResurrectRealBackend, TheSettingsOfTheSetUpReachTheSupervisedWorker) {
  const std::string file = (bin() / ".vx-supervisor.env").string();
  struct Case {
    const char* what;
    bool from_file;
  } cases[] = {{"exported in the shell", false}, {"in an --env-file file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& p : own_procs()) ::kill(p.pid, SIGKILL);
    ASSERT_TRUE(testkit::wait_until([&] { return own_procs().empty(); }, 10s));
    fs::remove(file);
    fs::remove(home() / ".config" / "systemd" / "user" / "vxresearch-supervisor.service");
    auto off = admin_->patch_document(firebase::RestPath{"devices", "dev-1"},
                                      Record{{"supervised", false}}, {"supervised", "lastHeartbeat"}, "owner");
    ASSERT_TRUE(off) << off.error().describe();
    ASSERT_EQ(heartbeat(), 0);

    const std::vector<std::pair<std::string, std::string>> settings = {
        {"PROJECT_ID", project_}, {"WEB_API_KEY", "demo-key"}, {"FE_BASE_URL", kWebApp}};
    std::vector<std::string> argv = {(bin() / "zelvane").string(), "--resurrect"};
    std::vector<std::pair<std::string, std::string>> env = {{"HOME", home().string()}};
    std::vector<std::string> unset;
    if (c.from_file) {
      const fs::path other = dir_.path() / "other.env";
      std::ofstream out(other);
      for (const auto& [k, v] : settings) out << k << "=" << v << "\n";
      out.close();
      if (root_) {
        ASSERT_EQ(::chown(other.c_str(), uid_, uid_), 0) << std::strerror(errno);
      }
      argv.insert(argv.end(), {"--env-file", other.string()});
      for (const auto& [k, v] : settings) unset.push_back(k);
    } else {
      env.insert(env.end(), settings.begin(), settings.end());
    }
    {
      // Before: the doctor, run as the set-up was, names the settings the backend would lack.
      std::vector<std::string> doctor = argv;
      doctor[1] = "--doctor";
      zv::test::ChildTerminal d(as_user(doctor), false, false, env, unset);
      EXPECT_GE(d.wait_exit(120s), 0);
      EXPECT_NE(d.output().find("Account settings the backend does not see  \u00b7 PROJECT_ID, WEB_API_KEY and "
                                "FE_BASE_URL are set only in the shell or another env file, not in " + file + "\n"),
                std::string::npos)
          << d.output();
    }
    zv::test::ChildTerminal t(as_user(argv), false, false, env, unset);
    const int status = t.wait_exit(150s);
    const std::string out = t.output();
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("  \u2713  PROJECT_ID, WEB_API_KEY and FE_BASE_URL written to " + file +
                       ", which the backend reads\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  \u2713  API responding (200 OK)\n"), std::string::npos) << out;
    const std::string text = core::read_file(file).value_or("");
    EXPECT_NE(text.find("\nPROJECT_ID='" + project_ + "'\nWEB_API_KEY='demo-key'\nFE_BASE_URL='" +
                        std::string(kWebApp) + "'\n"),
              std::string::npos)
        << text;
    EXPECT_GT(heartbeat(), 0) << "the supervised worker reached the store";
    EXPECT_EQ(web_app_call(), 200) << "the supervised worker answers the web app's page";
  }
}

// A device that serves already, its web app moved to another address: the address changed in
// the shell and `--resurrect` run again reach the running backend (its unit is restarted, since
// an active unit is left as it runs and its daemon hands its workers what it read at its own
// start), the new origin is answered and the old one refused, and the doctor agrees. A value
// then edited in the file by hand, which the running worker has not read, is named by the
// doctor against the worker's own environment.
TEST_F(ResurrectRealBackend, AnAddressChangedOnARunningDeviceReachesItsWorker) {
  const std::string file = (bin() / ".vx-supervisor.env").string();
  const std::string moved = "http://127.0.0.1:5174";
  const std::vector<std::string> resurrect = {(bin() / "zelvane").string(), "--resurrect"};
  const std::vector<std::string> doctor = {(bin() / "zelvane").string(), "--doctor"};
  // The unit's state as the tool keeps it: active while its daemon lives.
  env_.tools().forget({"systemctl", "--user", "is-active"});
  auto shell = [&](const std::string& address) {
    return std::vector<std::pair<std::string, std::string>>{
        {"HOME", home().string()}, {"PROJECT_ID", project_}, {"WEB_API_KEY", "demo-key"}, {"FE_BASE_URL", address}};
  };
  int status = -1;
  std::string out = program(resurrect, shell(kWebApp), {}, &status);
  ASSERT_EQ(status, 0) << out;
  ASSERT_EQ(web_app_call(kWebApp), 200);

  out = program(resurrect, shell(moved), {}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("  \u2713  FE_BASE_URL written to " + file + ", which the backend reads\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("  \u2713  API responding (200 OK)\n"), std::string::npos) << out;
  EXPECT_EQ(web_app_call(moved), 200) << "the running backend answers the web app at its new address";
  EXPECT_NE(web_app_call(kWebApp), 200) << "and no longer the old one";
  out = program(doctor, shell(moved), {}, &status);
  EXPECT_NE(out.find("  \u2713  Account settings  \u00b7 PROJECT_ID, WEB_API_KEY, FE_BASE_URL set\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Account settings the backend"), std::string::npos) << out;

  // Edited in the file, not yet read by the running worker: the doctor, reading the file as the
  // set-up does, names the worker's own value as the one the backend has.
  std::string text = core::read_file(file).value_or("");
  const std::string from = "FE_BASE_URL='" + moved + "'";
  ASSERT_NE(text.find(from), std::string::npos) << text;
  text.replace(text.find(from), from.size(), "FE_BASE_URL='http://127.0.0.1:5175'");
  std::ofstream(file) << text;
  auto own = shell(moved);
  own.pop_back();
  out = program(doctor, own, {"FE_BASE_URL"}, &status);
  EXPECT_NE(out.find("Account settings the backend sees otherwise  \u00b7 the running backend (PID "), std::string::npos)
      << out;
  EXPECT_NE(out.find(") runs with another FE_BASE_URL than " + file + " gives\n"), std::string::npos) << out;
}

// Armed while the settings are nowhere: the command says so at once (its worker says it runs
// without them), with what to do, and ends 1, its backend running offline. The user puts them
// in the file as it says: the running worker read the file at its start, before the change,
// and says it holds none, so the doctor names what it lacks and the command that starts it
// again; after that command the worker reaches the store, answers the web app's page, and the
// doctor finds nothing.
TEST_F(ResurrectRealBackend, SettingsPutInTheFileAfterTheArmReachTheWorkerThroughResurrect) {
  const std::string file = (bin() / ".vx-supervisor.env").string();
  const std::vector<std::string> resurrect = {(bin() / "zelvane").string(), "--resurrect"};
  const std::vector<std::string> doctor = {(bin() / "zelvane").string(), "--doctor"};
  const std::vector<std::pair<std::string, std::string>> env = {{"HOME", home().string()}};
  const std::vector<std::string> unset = {"PROJECT_ID", "WEB_API_KEY", "FE_BASE_URL"};
  // The unit's state as the tool keeps it: active while its daemon lives.
  env_.tools().forget({"systemctl", "--user", "is-active"});
  int status = -1;
  std::string out = program(resurrect, env, unset, &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("  \u26a0  The API answers, but the backend has not reached Firestore: it runs without PROJECT_ID "
                     "and WEB_API_KEY, which it reads from " + file +
                     " at its start: put them there, then run `zelvane --resurrect`.\n"),
            std::string::npos)
      << out;
  // The worker says it runs without them, so the command does not wait for a store it
  // cannot reach.
  EXPECT_EQ(out.find("Waiting for the backend to reach Firestore"), std::string::npos) << out;
  EXPECT_EQ(heartbeat(), 0);

  {
    std::ofstream put(file, std::ios::app);
    put << "PROJECT_ID=" << project_ << "\nWEB_API_KEY=demo-key\nFE_BASE_URL=" << kWebApp << "\n";
  }
  out = program(doctor, env, unset, &status);
  EXPECT_NE(out.find("  \u26a0  Account settings the backend has not read  \u00b7 the running backend (PID "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(") runs without PROJECT_ID, WEB_API_KEY and FE_BASE_URL, which " + file + " gives\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("\u2713  Account settings"), std::string::npos) << out;
  EXPECT_NE(out.find(". Run `zelvane --resurrect` (or `zelvane --restart`) from this shell: it starts the backend "
                     "again to read " + file),
            std::string::npos)
      << out;

  out = program(resurrect, env, unset, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("  \u2713  Backend restarted (PID "), std::string::npos) << out;
  EXPECT_NE(out.find(", supervised by systemd) to read " + file + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  \u2713  API responding (200 OK)\n"), std::string::npos) << out;
  EXPECT_GT(heartbeat(), 0) << "the supervised worker reached the store";
  EXPECT_EQ(web_app_call(), 200) << "the supervised worker answers the web app's page";
  out = program(doctor, env, unset, &status);
  EXPECT_NE(out.find("  \u2713  Account settings  \u00b7 PROJECT_ID, WEB_API_KEY, FE_BASE_URL set\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Account settings the backend"), std::string::npos) << out;

  // Over the running daemon with nothing to hand on, the command says the daemon ran already.
  out = program(resurrect, env, unset, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("  \u2713  Backend already running (PID "), std::string::npos) << out;
  EXPECT_NE(out.find("       Restarted 1 worker of the running backend.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Backend started"), std::string::npos) << out;
  EXPECT_EQ(out.find("stale --serve"), std::string::npos) << out;
}

// A newcomer over ssh (no DISPLAY) arms the device before the settings are anywhere: the
// doctor's steps name `--resurrect` once, where putting the settings ends. The user puts them
// in the file and the worker dies: the daemon, which started without them, starts a worker
// that reads them from the file itself, so they never appear in its start environment. The
// file touched afterwards, its content unchanged, leaves the doctor's ✓: it asks the worker
// what it holds.
TEST_F(ResurrectRealBackend, TheDoctorAsksTheWorkerWhatItHoldsAndNamesEachCommandOnce) {
  const std::string file = (bin() / ".vx-supervisor.env").string();
  const std::vector<std::string> resurrect = {(bin() / "zelvane").string(), "--resurrect"};
  const std::vector<std::string> doctor = {(bin() / "zelvane").string(), "--doctor"};
  const std::vector<std::pair<std::string, std::string>> env = {{"HOME", home().string()}};
  const std::vector<std::string> unset = {"PROJECT_ID", "WEB_API_KEY", "FE_BASE_URL", "DISPLAY", "WAYLAND_DISPLAY"};
  env_.tools().forget({"systemctl", "--user", "is-active"});
  int status = -1;
  std::string out = program(resurrect, env, unset, &status);
  ASSERT_EQ(status, 1) << out;

  out = program(doctor, env, unset, &status);
  std::vector<std::string> steps;
  const size_t at = out.find("Manual steps still required:\n");
  ASSERT_NE(at, std::string::npos) << out;
  for (const auto& l : core::splitlines(out.substr(at)))
    if (l.find(". ") != std::string::npos && l.find_first_not_of(' ') == 4) steps.push_back(l);
  std::vector<std::string> resurrects;
  for (const auto& step : steps)
    if (step.find("--resurrect") != std::string::npos) resurrects.push_back(step);
  EXPECT_EQ(resurrects.size(), 1u) << out;
  EXPECT_NE(resurrects.at(0).find(". Put PROJECT_ID, WEB_API_KEY and FE_BASE_URL in " + file +
                               " (one NAME=value a line, as scripts/vx-supervisor.env.example shows), then run "
                               "`zelvane --resurrect`  (from a graphical-session terminal)"),
            std::string::npos)
      << out;

  {
    std::ofstream put(file, std::ios::app);
    put << "PROJECT_ID=" << project_ << "\nWEB_API_KEY=demo-key\nFE_BASE_URL=" << kWebApp << "\n";
  }
  pid_t first = 0;
  for (const auto& p : own_procs())
    if (p.role == "serve") first = p.pid;
  ASSERT_NE(first, 0) << "the supervised worker runs";
  ASSERT_EQ(::kill(first, SIGKILL), 0) << std::strerror(errno);
  ASSERT_TRUE(testkit::wait_until([&] { return heartbeat() > 0; }, 90s))
      << "waited for the worker the daemon started again to reach the store with the file's settings";
  pid_t second = 0;
  for (const auto& p : own_procs())
    if (p.role == "serve") second = p.pid;
  ASSERT_NE(second, 0);
  ASSERT_NE(second, first);
  // Its heartbeat can land before its local API serves: the doctor asks that API.
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        const core::LocalHealth h = core::_local_api_health_answer();
        return h.ok && h.pid == second;
      },
      30s))
      << "waited for the worker the daemon started again to answer on its port";
  const auto start_env = core::read_file("/proc/" + std::to_string(second) + "/environ").value_or("");
  ASSERT_EQ(start_env.find("PROJECT_ID="), std::string::npos) << "the worker's start environment lacks them";

  // Touched: a later change time, the same content.
  const std::string before = core::read_file(file).value_or("");
  fs::last_write_time(file, fs::file_time_type::clock::now() + 1s);
  ASSERT_EQ(core::read_file(file).value_or(""), before);
  out = program(doctor, env, unset, &status);
  EXPECT_NE(out.find("  \u2713  Account settings  \u00b7 PROJECT_ID, WEB_API_KEY, FE_BASE_URL set\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Account settings the backend"), std::string::npos) << out;
  EXPECT_EQ(out.find("starts the backend again"), std::string::npos) << out;
}

}  // namespace
}  // namespace zv::cli
