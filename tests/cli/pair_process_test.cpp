// `--pair` end to end on Linux, as a user runs it on a fresh machine: the built program in a
// folder of the test's own (the fake worker under the launcher's name, the real program beside
// it), run as an unprivileged user with a temporary HOME under a pty; the web-app peer claims
// the pair code against the Auth and Firestore emulators; the model peers check the pasted
// keys; `google-chrome` on PATH is Chromium (headful, under the browser tests' Xvfb display)
// whose four home pages set the services' sign-in cookies; the fake service managers come
// first on PATH (`systemctl --user enable --now` starts the unit's daemon loop).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "../cloud/device_cloud_fixture.hpp"
#include "../supervisor/service_managers.hpp"
#include "cli/chrome_profile.hpp"
#include "cloud/auth_credentials.hpp"
#include "core/fileio.hpp"
#include "core/proc.hpp"
#include "firebase/firestore_rest.hpp"
#include "peers/anthropic_peer.hpp"
#include "peers/fixture_server.hpp"
#include "peers/gemini_peer.hpp"
#include "peers/web_app_peer.hpp"
#include "supervisor/processes.hpp"
#include "testkit/own_display.hpp"
#include "testkit/program_copy.hpp"
#include "testkit/terminal.hpp"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;
namespace ks = outside::auth::keystore;
using namespace std::chrono_literals;

const std::string kAnthropicKey = "sk-ant-e2e-0123456789abcdefghij";
const std::string kGeminiKey = "AIzaE2e0123456789abcdefghijk";

// The output without its colour escapes.
std::string plain(const std::string& out) {
  std::string r;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
      size_t end = out.find('m', i);
      if (end != std::string::npos) {
        i = end;
        continue;
      }
    }
    r += out[i];
  }
  return r;
}

std::string display() { return zv::testkit::own_display(); }

class PairProcessTest : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display().empty()) << "the row has no display of its own";
    DeviceCloudTest::SetUp();
    for (const auto& p : own_procs()) FAIL() << "a program process this test did not start runs: " << p.cmdline;
    testkit::install_program_copy(bin(), ZV_TEST_LAUNCHER, ZV_TEST_CORE_LIB, "zelvane.real");
    fs::copy_file(ZV_TEST_FAKE_LAUNCHER, bin() / "zelvane");
    fs::create_directories(bin() / "scripts");
    std::ofstream(bin() / "scripts" / "vx-supervisor.env.example") << "# keys\n";
    std::ofstream(scenario()) << nlohmann::json{{"journal", (dir_.path() / "workers").string()}}.dump();
    env_.tools().answer({"systemctl", "--user", "is-enabled"}, 1, "disabled\n");
    env_.tools().answer({"systemctl", "--user", "is-active"}, 3, "inactive\n");
    env_.tools().answer({"loginctl"}, 0, "Linger=yes\n");

    peer_.attach(firestore_host_, project_, auth_host_);
    peer_.set_owner(peers::WebAppPeer::Owner{"owner-" + project_, "Ada", "ada@example.test"});
    peer_.set_poll_interval(50ms);

    // The sign-in pages: each sets its service's session cookie (Google's on the apex domain)
    // and reports once loaded.
    server_.handle("/", [](const testkit::FixtureRequest& req) {
      static const std::map<std::string, std::string> set = {
          {"chatgpt.com", "__Secure-next-auth.session-token=s; Path=/; Secure; Max-Age=3600"},
          {"claude.ai", "sessionKey=s; Path=/; Secure; Max-Age=3600"},
          {"gemini.google.com", "SID=s; Domain=google.com; Path=/; Secure; Max-Age=3600"},
          {"notebooklm.google.com", "__Secure-3PSID=s; Domain=google.com; Path=/; Secure; Max-Age=3600"}};
      testkit::FixtureResponse r;
      if (auto it = set.find(req.host); it != set.end()) r.headers["Set-Cookie"] = it->second;
      r.body = "<!doctype html><title>App</title><script>fetch('/zv-loaded');</script>";
      return r;
    });
    server_.handle("/zv-loaded", [this](const testkit::FixtureRequest& req) {
      std::lock_guard lock(mu_);
      loaded_.insert(req.host);
      return testkit::FixtureResponse{200, "text/plain", "ok", {}};
    });
    server_.start();
    const std::string chromium = testkit::find_chromium();
    ASSERT_FALSE(chromium.empty());
    // The user's Chrome: Chromium on the fixture sites. A marker file slows its headless start
    // (the readiness probe); another slows `systemctl enable`, deaf to Ctrl+C as a service
    // manager's call is. Each slowed step says so in a file of its own once it is under way.
    fs::create_directories(wrappers());
    {
      std::ofstream w(wrappers() / "google-chrome");
      w << "#!/bin/sh\n"
        << "case \"$*\" in *--headless*) [ -f '" << slow_probe().string() << "' ] && { touch '"
        << slow_probe().string() << ".running'; sleep 60; };; esac\n"
        << "exec '" << chromium << "'";
      for (auto& a : server_.browser_args()) w << " '" << a << "'";
      w << " --no-sandbox \"$@\"\n";
    }
    {
      std::ofstream w(wrappers() / "systemctl");
      w << "#!/bin/sh\n"
        << "case \"$*\" in *'enable --now'*) [ -f '" << slow_arm().string() << "' ] && { trap '' INT; touch '"
        << slow_arm().string() << ".running'; sleep 4; };; esac\n"
        << "exec '" << (env_.tools().dir() / "systemctl").string() << "' \"$@\"\n";
    }
    for (const char* f : {"google-chrome", "systemctl"}) fs::permissions(wrappers() / f, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read | fs::perms::others_exec | fs::perms::group_exec);
    ASSERT_NO_FATAL_FAILURE(own_tree());
  }
  void TearDown() override {
    for (const auto& p : own_procs()) ::kill(p.pid, SIGKILL);
    DeviceCloudTest::TearDown();
  }

  // Everything the program writes belongs to its user.
  void own_tree() {
    if (root_) {
      ASSERT_TRUE(testkit::give_trees_to({dir_.path(), home(), env_.tools().dir()}, uid_)) << std::strerror(errno);
    }
  }
  supervisor::ProcList own_procs() const {
    auto r = core::run_process({"ps", "-ww", "-U", std::to_string(uid_), "-o", "pid=,command="});
    return supervisor::detail::parse_ps_listing(r.out, (bin() / "zelvane").string());
  }

  std::unique_ptr<test::ChildTerminal> start() {
    std::vector<std::string> argv = {(bin() / "zelvane").string(), "--pair"};
    if (root_) {
      const std::string id = std::to_string(uid_);
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    }
    const std::string path = wrappers().string() + ":" + env_.tools().dir().string() + ":/usr/bin:/bin";
    return std::make_unique<test::ChildTerminal>(
        argv, true, true,
        std::vector<std::pair<std::string, std::string>>{
            {"HOME", home().string()},
            {"PATH", path},
            {"DISPLAY", display()},
            {"TMPDIR", (home() / "tmp").string()},
            {"FE_BASE_URL", peer_.url()},
            {"ANTHROPIC_BASE_URL", anthropic_.url()},
            {"GEMINI_BASE_URL", gemini_.url()},
            {"ANTHROPIC_API_KEY", ""},
            {"GEMINI_API_KEY", ""},
            {"ZVTEST_WORKER_SCENARIO", scenario().string()}});
  }

  // Answers every question up to (not including) `stop`; the stops are the questions in order.
  enum class Stop { OnStartup, Paste, BrowserCheck, ChromeEnter, Skip, AddProfile, Arm, None };
  // Types through the pairing: `on_startup` at the first question, both keys, Enter once the
  // four pages are loaded, Enter at the verification question, "n" at the offer.
  // With no `on_startup` that question was answered already.
  ::testing::AssertionResult drive(test::ChildTerminal& t, Stop stop,
                                   const std::optional<std::string>& on_startup = "") {
    auto at = [&](const std::string& needle, size_t from, std::chrono::milliseconds wait = 60s) {
      return t.wait_for(needle, from, wait);
    };
    if (!at("Enable On Startup? ", 0, 90s)) return ::testing::AssertionFailure() << "no On Startup question";
    if (stop == Stop::OnStartup) return ::testing::AssertionSuccess();
    size_t from = t.output().find("Enable On Startup? ");
    if (on_startup) t.type(*on_startup);
    if (!at("input hidden:", from)) return ::testing::AssertionFailure() << "no Anthropic prompt";
    if (stop == Stop::Paste) return ::testing::AssertionSuccess();
    t.type(kAnthropicKey);
    if (!at("Anthropic key verified.", from)) return ::testing::AssertionFailure() << "Anthropic key not verified";
    from = t.output().find("Anthropic key verified.", from);
    if (!at("input hidden:", from)) return ::testing::AssertionFailure() << "no Gemini prompt";
    t.type(kGeminiKey);
    if (!at("Gemini key verified.", from)) return ::testing::AssertionFailure() << "Gemini key not verified";
    if (!at("Checking the browser", from)) return ::testing::AssertionFailure() << "no browser check";
    if (stop == Stop::BrowserCheck) return running(slow_probe(), "the probe's Chrome");
    if (!at("Press Enter when you are signed in and done", from, 120s))
      return ::testing::AssertionFailure() << "no Chrome prompt";
    if (!testkit::wait_until([&] { return loaded() == 4; }, 60s))
      return ::testing::AssertionFailure() << "the four pages did not load";
    if (stop == Stop::ChromeEnter) return ::testing::AssertionSuccess();
    t.type("");
    if (!at("Skip the verification step? ", from)) return ::testing::AssertionFailure() << "no skip question";
    if (stop == Stop::Skip) return ::testing::AssertionSuccess();
    t.type("");
    if (!at("Add another browser profile (profile 2)? ", from, 120s))
      return ::testing::AssertionFailure() << "no offer";
    if (stop == Stop::AddProfile) return ::testing::AssertionSuccess();
    t.type("n");
    if (stop == Stop::Arm) {
      if (!at("Enabling On Startup", from)) return ::testing::AssertionFailure() << "no arm";
      return running(slow_arm(), "systemctl enable");
    }
    return ::testing::AssertionSuccess();
  }
  // Waits until the slowed step behind `marker` has begun.
  ::testing::AssertionResult running(const fs::path& marker, const char* what) {
    fs::path started = marker.string() + ".running";
    if (testkit::wait_until([&] { return fs::exists(started); }, 120s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << " never started";
  }

  size_t loaded() {
    std::lock_guard lock(mu_);
    return loaded_.size();
  }
  std::optional<Record> device_doc(const std::string& id) {
    firebase::FirestoreRest rest({.project_id = project_, .base_url = "http://" + firestore_host_});
    auto got = rest.get_document(firebase::RestPath{"devices", id}, "owner");
    if (!got) return std::nullopt;
    return got.value().data();
  }
  Record config() {
    auto text = core::read_file(core::RESEARCH_CONFIG_PATH);
    return text ? core::parse_record(*text).value_or(Record()) : Record();
  }
  std::string env_file() { return core::read_file(bin() / ".vx-supervisor.env").value_or(""); }
  bool journaled(const std::vector<std::string>& call) {
    for (const auto& c : env_.tools().journal())
      if (c == call) return true;
    return false;
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  // Back to a fresh machine: HOME emptied, no env file, the journal and the loads cleared.
  void fresh_machine() {
    for (const auto& p : own_procs()) ::kill(p.pid, SIGKILL);
    for (const auto& e : fs::directory_iterator(home())) fs::remove_all(e.path());
    fs::remove(bin() / ".vx-supervisor.env");
    fs::remove(env_.tools().dir() / "journal");
    for (const fs::path& m : {slow_probe(), slow_arm()}) {
      fs::remove(m);
      fs::remove(m.string() + ".running");
    }
    fs::create_directories(home() / "tmp");
    core::_device_id.reset();
    core::_device_paired_uid.reset();
    std::lock_guard lock(mu_);
    loaded_.clear();
  }

  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path wrappers() const { return dir_.path() / "wrappers"; }
  fs::path scenario() const { return dir_.path() / "scenario.json"; }
  fs::path slow_probe() const { return dir_.path() / "slow-probe"; }
  fs::path slow_arm() const { return dir_.path() / "slow-arm"; }
  fs::path home() const { return env_.home(); }
  fs::path profile() const { return home() / ".zelvane" / "browser-profile"; }

  const bool root_ = ::geteuid() == 0;
  const uid_t uid_ = root_ ? static_cast<uid_t>(40000 + ::getpid() % 20000) : ::geteuid();
  supervisor::test::ServiceManagerEnv env_;
  testkit::TempDir dir_;
  peers::WebAppPeer peer_;
  peers::AnthropicPeer anthropic_;
  peers::GeminiPeer gemini_;
  testkit::FixtureServer server_;
  std::mutex mu_;
  std::set<std::string> loaded_;
};

TEST_F(PairProcessTest, AFreshMachineEndToEnd) {
  fs::create_directories(home() / "tmp");
  ASSERT_NO_FATAL_FAILURE(own_tree());
  auto t = start();
  ASSERT_TRUE(drive(*t, Stop::None)) << t->output();
  ASSERT_EQ(t->wait_exit(180s), 0) << t->output();
  const std::string out = plain(t->output());
  size_t at = 0;
  for (const char* want : {"[2/5] On Startup", "  \u2713  On Startup will be enabled after the logins finish.",
                           "[3/5] API keys", "Anthropic key verified.", "Gemini key verified.", "[4/5] Browser logins",
                           "  \u2713  Browser ready  \u00b7 Google Chrome + patchright wrapper",
                           "(first_pair).", "  \u2713  Profile 1 logins complete.", "[5/5] Ready",
                           "  \u2713  Paired with ada@example.test", "  \u2713  All 4 platforms logged in",
                           "  \u2713  systemd user unit installed (vxresearch-supervisor.service)",
                           "  \u2713  Backend started (PID ", ", running in background)",
                           "  \u2713  Synced to the Zelvane app", "The bond is forged.",
                           "The backend is live \u2014 running in the background.", "zelvane --retire",
                           "disable On Startup", "zelvane --unpair", "zelvane agent connect"}) {
    size_t found = out.find(want, at);
    ASSERT_NE(found, std::string::npos) << want << "\n" << out;
    at = found;
  }
  EXPECT_EQ(out.find("Pair interrupted"), std::string::npos) << out;
  EXPECT_TRUE(t->echo_on());

  const std::string device_id = peer_.device_id();
  Record cfg = config();
  EXPECT_EQ(cfg.value("pairedUid", ""), "owner-" + project_);
  EXPECT_EQ(cfg.value("deviceId", ""), device_id);
  EXPECT_EQ(cfg.value("workerCount", 0), 1);
  EXPECT_EQ(mode(core::RESEARCH_CONFIG_PATH), 0600u);
  auto doc = device_doc(device_id);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->value("pairConfirmedAt", false), true);
  EXPECT_EQ(doc->value("supervised", false), true);
  EXPECT_FALSE(doc->contains("expireAt"));
  const std::string env = env_file();
  EXPECT_NE(env.find("ANTHROPIC_API_KEY='" + kAnthropicKey + "'"), std::string::npos) << env;
  EXPECT_NE(env.find("GEMINI_API_KEY='" + kGeminiKey + "'"), std::string::npos) << env;
  EXPECT_EQ(mode(bin() / ".vx-supervisor.env"), 0600u);
  // The account settings this pairing had from the shell go to the file the unit passes, which
  // is all the supervised backend reads.
  for (const std::string& want : std::vector<std::string>{"\nPROJECT_ID='" + project_ + "'\n", "\nWEB_API_KEY='demo-key'\n",
                                  "\nFE_BASE_URL='" + peer_.url() + "'\n"})
    EXPECT_NE(("\n" + env).find(want), std::string::npos) << want << "\n" << env;
  EXPECT_NE(out.find("  \u2713  PROJECT_ID, WEB_API_KEY and FE_BASE_URL written to " +
                     (bin() / ".vx-supervisor.env").string() + ", which the backend reads\n"),
            std::string::npos)
      << out;
  const std::string unit =
      core::read_file(home() / ".config" / "systemd" / "user" / "vxresearch-supervisor.service").value_or("");
  std::string exec_start;
  for (const auto& l : core::splitlines(unit))
    if (l.rfind("ExecStart=", 0) == 0) exec_start = l;
  EXPECT_NE(exec_start.find((bin() / "zelvane").string()), std::string::npos) << unit;
  EXPECT_NE(exec_start.find("--daemon-loop --env-file"), std::string::npos) << unit;
  EXPECT_NE(exec_start.find((bin() / ".vx-supervisor.env").string()), std::string::npos) << unit;
  EXPECT_TRUE(journaled({"systemctl", "--user", "enable", "--now", "vxresearch-supervisor.service"}));

  // With that HOME the stored token opens Firestore as the device user.
  auto db = cloud::auth::v2_flow::init_firestore_user_scoped(ks::install_uuid());
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->document("devices/" + device_id).get().exists());

  // The secrets live only in their 0600 homes.
  const auto refresh = ks::try_recover(ks::install_uuid());
  ASSERT_TRUE(refresh);
  const std::string poll_secret = cfg.value("pollSecret", "");
  ASSERT_FALSE(poll_secret.empty());
  for (const std::string& s : {kAnthropicKey, kGeminiKey, *refresh, poll_secret}) {
    EXPECT_EQ(out.find(s.substr(0, 16)), std::string::npos);
    for (const auto& r : peer_.requests()) EXPECT_EQ(r.target.find(s), std::string::npos) << r.target;
    for (const auto& r : gemini_.requests()) EXPECT_EQ(r.target.find(s), std::string::npos) << r.target;
    for (const auto& r : anthropic_.requests()) EXPECT_EQ(r.target.find(s), std::string::npos) << r.target;
  }
  for (const fs::path& top : {home(), dir_.path()}) {
    for (const auto& e : fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied)) {
      if (!e.is_regular_file() || e.file_size() > (4u << 20)) continue;
      const std::string text = core::read_file(e.path()).value_or("");
      for (const std::string& s : {kAnthropicKey, kGeminiKey, *refresh, poll_secret}) {
        if (text.find(s) == std::string::npos) continue;
        EXPECT_EQ(mode(e.path()), 0600u) << e.path();
        if (s == kAnthropicKey || s == kGeminiKey) {
          EXPECT_EQ(e.path(), bin() / ".vx-supervisor.env");
        }
        if (s == poll_secret) {
          EXPECT_EQ(e.path(), core::RESEARCH_CONFIG_PATH);
        }
      }
    }
  }
}

TEST_F(PairProcessTest, CtrlCAtEachStage) {
  struct Case {
    const char* what;
    Stop stop;
    std::string on_startup;
    int status;
    bool undone;
    bool keys_saved;
  } cases[] = {
      // A pairing undone is not a pairing: the command ends non-zero.
      {"On Startup", Stop::OnStartup, "", 1, true, false},
      {"the hidden paste", Stop::Paste, "", 1, true, false},
      {"the browser check", Stop::BrowserCheck, "", 130, true, true},
      {"the Chrome Enter prompt", Stop::ChromeEnter, "", 1, true, true},
      {"the skip question", Stop::Skip, "", 1, true, true},
      {"the add-profile question", Stop::AddProfile, "n", 0, false, true},
      {"the arm", Stop::Arm, "", 130, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_machine();
    if (c.stop == Stop::BrowserCheck) std::ofstream(slow_probe()) << "1";
    if (c.stop == Stop::Arm) std::ofstream(slow_arm()) << "1";
    ASSERT_NO_FATAL_FAILURE(own_tree());
    peers::WebAppPeer::Claim claim;
    claim.uid = "device-" + project_ + "-" + std::to_string(static_cast<int>(c.stop));
    peer_.claim_after(claim);
    auto t = start();
    ASSERT_TRUE(drive(*t, c.stop, c.on_startup)) << t->output();
    t->interrupt();
    EXPECT_EQ(t->wait_exit(120s), c.status) << t->output();
    const std::string out = plain(t->output());
    const std::string device_id = peer_.device_id();
    EXPECT_TRUE(t->echo_on());
    EXPECT_TRUE(testkit::wait_until([&] { return _count_chrome_for_profile(profile().string()) == 0; }, 10s));
    if (c.undone) {
      EXPECT_NE(out.find("[cleanup] device retired server-side \u2713"), std::string::npos) << out;
      EXPECT_FALSE(fs::exists(core::RESEARCH_CONFIG_PATH));
      EXPECT_FALSE(ks::try_recover(ks::install_uuid()));
      EXPECT_FALSE(device_doc(device_id));
      EXPECT_TRUE(journaled({"systemctl", "--user", "disable", "--now", "vxresearch-supervisor.service"}));
    } else {
      EXPECT_NE(out.find("Multi-profile loop: Ctrl+C at profile 2 prompt \u2014 keeping workerCount=1"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("The bond is forged."), std::string::npos) << out;
      EXPECT_EQ(config().value("workerCount", 0), 1);
      EXPECT_TRUE(device_doc(device_id));
    }
    if (c.stop == Stop::Arm) {
      // The arm ended before the clean-up disarmed.
      auto calls = env_.tools().journal();
      auto pos = [&](const std::string& verb) {
        for (size_t i = 0; i < calls.size(); ++i)
          if (calls[i].size() > 2 && calls[i][2] == verb) return static_cast<long>(i);
        return -1L;
      };
      EXPECT_GE(pos("enable"), 0);
      EXPECT_GT(pos("disable"), pos("enable"));
    }
    EXPECT_EQ(env_file().find(kAnthropicKey) != std::string::npos, c.keys_saved) << env_file();
  }
}

TEST_F(PairProcessTest, EndOfInputAtOnStartupTakesTheDisarmRoad) {
  // No unit was ever installed, as systemd says it.
  env_.tools().answer({"systemctl", "--user", "disable"}, 1, "",
                      "Failed to disable unit: Unit file vxresearch-supervisor.service does not exist.\n");
  fs::create_directories(home() / "tmp");
  ASSERT_NO_FATAL_FAILURE(own_tree());
  auto t = start();
  ASSERT_TRUE(t->wait_for("Enable On Startup? ", 0, 90s)) << t->output();
  t->end_input();
  ASSERT_TRUE(drive(*t, Stop::None, std::nullopt)) << t->output();
  ASSERT_EQ(t->wait_exit(180s), 0) << t->output();
  const std::string out = plain(t->output());
  EXPECT_NE(out.find("       Skipped. You will run --serve manually in step 5."), std::string::npos) << out;
  EXPECT_NE(out.find("       No supervisor was installed."), std::string::npos) << out;
  EXPECT_NE(out.find("Start the backend in this terminal to accept jobs:"), std::string::npos) << out;
  EXPECT_EQ(device_doc(peer_.device_id())->value("supervised", true), false);
  EXPECT_FALSE(journaled({"systemctl", "--user", "enable", "--now", "vxresearch-supervisor.service"}));
}

// The app's switch shows what the device document says: with the store refusing the flag's
// write at Ready, the pairing says so instead of claiming the sync.
TEST_F(PairProcessTest, ARefusedFlagWriteIsNotCalledSynced) {
  fs::create_directories(home() / "tmp");
  ASSERT_NO_FATAL_FAILURE(own_tree());
  auto t = start();
  ASSERT_TRUE(drive(*t, Stop::AddProfile)) << t->output();
  // From the last question on, the store refuses every write.
  testkit::set_firestore_rules(firestore_host_, project_, R"(rules_version = '2';
service cloud.firestore { match /databases/{db}/documents { match /{rest=**} { allow read: if true; } } })");
  t->type("n");
  ASSERT_EQ(t->wait_exit(180s), 0) << t->output();
  const std::string out = plain(t->output());
  size_t at = 0;
  for (const char* want : {"  \u2713  systemd user unit installed (vxresearch-supervisor.service)",
                           "  \u26a0  Could not sync to the Zelvane app (On Startup is installed all the same)",
                           "The app shows it once  zelvane --resurrect  has run again.", "The bond is forged."}) {
    size_t found = out.find(want, at);
    ASSERT_NE(found, std::string::npos) << want << "\n" << out;
    at = found;
  }
  EXPECT_EQ(out.find("Synced to the Zelvane app"), std::string::npos) << out;
}

// The refusal ends the pairing as a cancellation does: released server side, the keystore and
// the configuration wiped, the supervisor disarmed, so no earlier supervisor serves the new
// account with the earlier account's Google session.
TEST_F(PairProcessTest, AnotherAccountsGoogleSignInRefusesAndUndoesThePairing) {
  // A machine paired to another account before, its Google sign-in still in profile 1.
  fs::create_directories(home() / ".zelvane");
  fs::create_directories(home() / "tmp");
  std::ofstream(home() / ".zelvane" / "research_config.json") << R"({"pairedUid": "earlier-account-uid"})";
  ASSERT_NO_FATAL_FAILURE(own_tree());
  auto t = start();
  ASSERT_TRUE(drive(*t, Stop::Skip)) << t->output();
  t->type("");
  ASSERT_EQ(t->wait_exit(180s), 1) << t->output();
  const std::string out = plain(t->output());
  size_t at = 0;
  for (const std::string& want :
       {std::string("Refusing to pair: switching to a different account, but prior Google auth still present."),
        "prior uid: earlier-\u2026  \u00b7  new uid: " + ("owner-" + project_).substr(0, 8) + "\u2026",
        std::string("[WARN] Pairing refused (Stage 4 \u2014 account switch) \u2014 this pairing is undone; the "
                    "machine is left unpaired until the account switch above is complete."),
        std::string("[cleanup] device retired server-side \u2713"), std::string("[cleanup] OS keystore cleared"),
        std::string("[cleanup] research_config.json removed"),
        std::string("Cleanup done. Re-run `zelvane --pair` to try again from a clean slate.")}) {
    size_t found = out.find(want, at);
    ASSERT_NE(found, std::string::npos) << want << "\n---\n" << out;
    at = found + want.size();
  }
  EXPECT_EQ(out.find("[5/5] Ready"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(home() / ".zelvane" / "research_config.json"));
  EXPECT_EQ(peer_.unpair_requests().size(), 1u);
  EXPECT_FALSE(device_doc(peer_.device_id())) << "released server side";
  EXPECT_FALSE(journaled({"systemctl", "--user", "enable", "--now", "vxresearch-supervisor.service"}));
  EXPECT_TRUE(journaled({"systemctl", "--user", "disable", "--now", "vxresearch-supervisor.service"}));
}

}  // namespace
}  // namespace zv::cli
