// The pairing's stages after the handshake, in process, against the Firestore and Auth
// emulators: a paired device whose document the On Startup choice and Ready write, answers
// typed into a pipe that stands as standard input, the one-profile sign-in scripted, the
// arming and disarming records scripted, and `systemctl` scripted for what is installed.
#include "cli/pair_stages.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../cloud/device_cloud_fixture.hpp"
#include "../core/capture.hpp"
#include "core/console.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/interrupt.hpp"
#include "core/line_reader.hpp"
#include "core/platform.hpp"
#include "firebase/firestore_rest.hpp"
#include "supervisor/command_runner.hpp"
#include "testkit/piped_stdin.hpp"
#include "testkit/run_to_end.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;

// The output as the terminal shows it: a spinner's frames and its wipe are overwritten by the
// text after the last carriage return of each line.
std::string as_shown(const std::string& out) {
  std::string shown;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string l = out.substr(start, end - start);
    if (auto cr = l.rfind('\r'); cr != std::string::npos) l = l.substr(cr + 1);
    shown += l + (end < out.size() ? "\n" : "");
    start = end + 1;
  }
  return shown;
}

::testing::AssertionResult in_order(const std::string& out, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& p : parts) {
    size_t found = out.find(p, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing after byte " << at << ": [" << p << "]\nin:\n" << out;
    at = found + p.size();
  }
  return ::testing::AssertionSuccess();
}

// One scripted sign-in per call, in order: STATUS[:KEYS] records KEYS ("all", or joined by
// "+") true and the rest false and returns STATUS; "eof" and "int" end as end of input and
// Ctrl+C do; "error" records every service, then fails; "breakcount" makes the configuration
// unwritable, then signs in every service.
struct ScriptedSignIns {
  std::vector<std::string> words;
  size_t next = 0;
  std::vector<std::string> calls;  // "<folder name> <label> <mode>"

  LoginOneProfileFn fn() {
    return [this](std::string dir, const core::llm::AnthropicClient*, LoginOneProfileArgs a)
               -> asio::awaitable<std::string> {
      std::string word = words.at(std::min(next++, words.size() - 1));
      calls.push_back(fs::path(dir).filename().string() + " " + a.label + " " + a.verify_mode +
                      (a.security_check ? " checked" : ""));
      if (word == "eof") throw core::EndOfInput();
      if (word == "int") throw core::KeyboardInterrupt{};
      if (word == "breakcount") {
        fs::remove(core::RESEARCH_CONFIG_PATH);
        fs::create_directories(core::RESEARCH_CONFIG_PATH / "held");
        word = "ok:all";
      }
      const bool fails = word == "error";
      if (fails) word = "ok:all";
      std::string status = word.substr(0, word.find(':'));
      std::string keys = word.find(':') == std::string::npos ? "" : word.substr(word.find(':') + 1);
      for (const auto& s : core::_LOGIN_SERVICES)
        (*a.results)[std::string(s.key)] =
            keys == "all" || ("+" + keys + "+").find("+" + std::string(s.key) + "+") != std::string::npos;
      if (fails) throw std::runtime_error("scripted failure " + std::string(130, 'x'));
      co_return status;
    };
  }
};

class PairStagesTest : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    DeviceCloudTest::SetUp();
    fs::create_directories(home() / "prog");
    core::_set_program_dir_for_tests(home() / "prog");
    core::_init_paths();
    core::_set_supervisor_platform_for_tests("Linux");
    keys_.emplace_back(std::make_unique<testkit::ScopedEnv>("ANTHROPIC_API_KEY", "sk-ant-test-0123456789"));
    keys_.emplace_back(std::make_unique<testkit::ScopedEnv>("GEMINI_API_KEY", "AIza-test-0123456789"));
    keys_.emplace_back(std::make_unique<testkit::ScopedEnv>("PATH", "/usr/bin:/bin"));
    pair_device_user("dev-1");
    admin_ = std::make_unique<firebase::FirestoreRest>(
        firebase::FirestoreRestOptions{.project_id = project_, .base_url = "http://" + firestore_host_});
  }
  void TearDown() override {
    detail::set_login_one_profile_for_tests({});
    detail::set_pair_supervisor_ops_for_tests({});
    core::_set_supervisor_platform_for_tests("");
    DeviceCloudTest::TearDown();
  }

  // A fresh device document with the flag off and a configuration naming the device.
  void fresh_device() {
    fs::remove_all(core::RESEARCH_CONFIG_PATH);
    core::_device_id.reset();
    configure_device("dev-1");
    auto made = admin_->patch_document(firebase::RestPath{"devices", "dev-1"},
                                       Record{{"ownerUid", "owner-1"}, {"supervised", false}},
                                       {"ownerUid", "supervised", "logins"}, "owner");
    ASSERT_TRUE(made) << made.error().describe();
  }
  Record device() {
    auto got = admin_->get_document(firebase::RestPath{"devices", "dev-1"}, "owner");
    EXPECT_TRUE(got) << got.error().describe();
    return got ? got->data() : Record();
  }
  long long worker_count() {
    auto text = core::read_file(core::RESEARCH_CONFIG_PATH);
    Record cfg = text ? core::parse_record(*text).value_or(Record()) : Record();
    return cfg.is_object() && cfg.contains("workerCount") ? cfg["workerCount"].get<long long>() : -1;
  }

  struct Run {
    bool result = false;
    std::string out;
  };
  // The stages with `typed` as the terminal's input; `detected` is what `systemctl` reports.
  Run run_stages(const std::string& typed, ScriptedSignIns& signins, bool detected,
                 std::string linked_email = "ada@example.test") {
    detail::set_login_one_profile_for_tests(signins.fn());
    supervisor::ScopedCommandRunner runner([detected](const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds) {
      core::ProcResult r;
      r.started = true;
      const bool enabled = argv.size() > 2 && argv[2] == "is-enabled";
      r.exit_code = detected ? 0 : (enabled ? 1 : 3);
      r.out = enabled ? (detected ? "enabled\n" : "disabled\n") : (detected ? "active\n" : "inactive\n");
      return r;
    });
    PairStagesArgs args;
    args.profile_dir = (home() / ".zelvane" / "browser-profile").string();
    args.linked_uid = "owner-1";
    args.linked_email = std::move(linked_email);
    args.device_id_for_progress = "dev-1";
    testkit::PipedStdin in(typed);
    Run r;
    r.out = as_shown(core::test::captured([&] {
      r.result = testkit::run_to_end(_continue_pair_stages_2_to_5(std::move(args)));
    }));
    return r;
  }

  std::unique_ptr<firebase::FirestoreRest> admin_;
  std::vector<std::unique_ptr<testkit::ScopedEnv>> keys_;
};

// The armed backend's health answer: a worker that reached the store at this stamp, or none.
constexpr long long kBeatAt = 1767000000000LL;

const std::string kArmRoad = "  \u2713  systemd user unit installed (vxresearch-supervisor.service)\n";

TEST_F(PairStagesTest, SignInsDecideTheWorkerCountAndWhatReadySays) {
  struct Case {
    const char* what;
    std::string typed;
    std::vector<std::string> signins;
    bool detected;  // what the service manager reports
    bool result;
    long long count;  // -1: never written
    std::optional<bool> supervised;
    std::vector<std::string> shown;   // in this order
    std::vector<std::string> absent;
  };
  const std::string all = "  \u2713  All 4 platforms logged in\n";
  const std::vector<Case> cases = {
      {"a service missing: no count, no offer",
       "\n",
       {"ok:chatgpt+gemini+claude"},
       false,
       true,
       -1,
       true,
       {"  \u2713  3/4 platforms logged in\n", "  \u26a0  Not logged in yet: NotebookLM\n",
        "       Sign the rest in with  zelvane --login  (a real browser \u2014 no re-pair needed).\n",
        "  \u2713  Browser closed\n", kArmRoad},
       {"Profile 1 logins complete", "Add another browser profile"}},
      {"profile 2 complete, profile 3 cancelled",
       "\ny\ny\n",
       {"ok:all", "ok:all", "eof"},
       false,
       true,
       2,
       true,
       {"  \u2713  Profile 1 logins complete.\n",
        "  Each browser profile = 1 concurrent run slot. Recommended: 2 profiles total.\n",
        "  >  Add another browser profile (profile 2)? [y/N]: ",
        "  Profile 2 at " + (home() / ".zelvane" / "browser-profile-2").string() + "\n",
        "  \u2713  Profile 2 logins complete \u2014 concurrent capacity is now 2.\n",
        "  >  Add another browser profile (profile 3)? [y/N]: ",
        "[INFO] Multi-profile loop: Ctrl+C during profile 3 \u2014 keeping workerCount=2\n",
        "  \u26a0  Profile 3 logins cancelled \u2014 keeping workerCount=2.\n", all},
       {}},
      {"a failing count write",
       "n\ny\nn\n",
       {"ok:all", "breakcount"},
       false,
       true,
       -1,
       false,
       {"[WARN] save_worker_count(2) failed (continuing): ",
        "  \u26a0  Profile 2 logins complete \u2014 could not save the worker count (still 1).\n",
        "  >  Add another browser profile (profile 3)? [y/N]: ", all},
       {"concurrent capacity is now 2"}},
      {"an added profile without Chrome",
       "\ny\n",
       {"ok:all", "no_chrome"},
       false,
       true,
       1,
       true,
       {"  \u26a0  Profile 2 logins incomplete \u2014 keeping workerCount=1.\n",
        "       Did not verify: ChatGPT, Gemini, Claude, NotebookLM\n", all},
       {"(profile 3)"}},
      {"end of input at On Startup and at the offer",
       "",
       {"ok:all"},
       false,
       true,
       1,
       false,
       {"  >  Enable On Startup? [Y/n]: \n\n",
        "       Skipped. You will run --serve manually in step 5.\n",
        "       Enable later with:  zelvane --resurrect\n", "  [3/5] API keys\n",
        "[INFO] Multi-profile loop: Ctrl+C at profile 2 prompt \u2014 keeping workerCount=1\n",
        "       No supervisor was installed.\n", "       zelvane --serve\n"},
       {kArmRoad}},
      {"nothing signed in", "n\n", {"ok"}, false, true, -1, false,
       {"  \u26a0  No platforms logged in yet\n",
        "       Sign in with  zelvane --login  (a real browser), then  zelvane --serve. No re-pair needed.\n",
        "  \u2713  Browser closed\n"},
       {"platforms logged in\n"}},
      {"end of input in profile 1's sign-in", "\n", {"eof"}, false, false, -1, true,
       {"[INFO] Setup cancelled by user (Stage 4 sign-in)\n"}, {"[5/5]"}},
      {"Ctrl+C in profile 1's sign-in", "\n", {"int"}, false, false, -1, true,
       {"[INFO] Setup cancelled by user (Stage 4 sign-in)\n"}, {"[5/5]"}},
      {"no Chrome for profile 1", "\n", {"no_chrome"}, false, false, -1, true, {"  [4/5] Browser logins\n"},
       {"[5/5]", "Setup cancelled"}},
      // Stage 1 undoes the pairing on a false result (its clean-up is tested there).
      {"a refusal ends the pairing", "\n", {"refused"}, true, false, -1, true,
       {"  [4/5] Browser logins\n",
        "[WARN] Pairing refused (Stage 4 \u2014 account switch) \u2014 this pairing is undone; the machine is "
        "left unpaired until the account switch above is complete.\n"},
       {"[5/5]", "Profile 1 logins complete"}},
      {"profile 1's sign-in fails after recording every service",
       "\n",
       {"error", "ok:all"},
       false,
       true,
       1,
       true,
       {"[WARN] Setup: profile-1 login/verify failed (scripted failure " + std::string(130, 'x') +
            ") \u2014 completing pair with current logins\n",
        "  Could not verify sign-ins: scripted failure " + std::string(120 - 17, 'x') + "\n",
        "  \u2713  Profile 1 logins complete.\n", all},
       {}},
  };
  detail::set_pair_supervisor_ops_for_tests(
      {.arm = [] { return supervisor::ArmResult{true, 4242, "", 0}; },
       .disarm = [] { return supervisor::DisarmResult{"no-task", 0}; },
       .heartbeat_at = [] { return kBeatAt; }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(fresh_device());
    ScriptedSignIns signins{c.signins};
    Run r = run_stages(c.typed, signins, c.detected);
    EXPECT_EQ(r.result, c.result) << r.out;
    EXPECT_TRUE(in_order(r.out, c.shown));
    for (const auto& a : c.absent) EXPECT_EQ(r.out.find(a), std::string::npos) << a << "\n" << r.out;
    EXPECT_EQ(worker_count(), c.count);
    Record doc = device();
    if (c.supervised) {
      EXPECT_EQ(doc.value("supervised", !*c.supervised), *c.supervised) << doc.dump();
    }
    EXPECT_FALSE(doc.contains("logins")) << "nothing is published without a Firestore client";
    ASSERT_FALSE(signins.calls.empty());
    EXPECT_EQ(signins.calls[0], "browser-profile profile ask checked");
    for (size_t i = 1; i < signins.calls.size(); ++i)
      EXPECT_EQ(signins.calls[i], "browser-profile-" + std::to_string(i + 1) + " profile " +
                                      std::to_string(i + 1) + " ask");
    EXPECT_FALSE(core::interrupt_requested()) << "a handled Ctrl+C is taken back";
  }
}

TEST_F(PairStagesTest, ReadyPutsTheArmAndDisarmRecordsIntoWords) {
  struct Case {
    const char* what;
    std::string platform;
    bool on_startup;
    supervisor::ArmResult arm;
    supervisor::DisarmResult disarm;
    bool detected;
    bool supervised;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
    long long heartbeat_at = kBeatAt;
  };
  const std::string armed = "    The bond is forged.  The backend is live \u2014 running in the background.\n";
  const std::string unarmed = "    The bond is forged.  Start the backend in this terminal to accept jobs:\n";
  const std::string rune =
      "  \u25c7  vinctus est  \u25c7    Bound. Backend listening on this machine.\n";
  const std::vector<Case> cases = {
      {"fresh start", "Linux", true, {true, 4242, "", 0}, {}, false, true,
       {kArmRoad, "  \u2713  Backend started (PID 4242, running in background)\n",
        "  \u2713  Synced to the Zelvane app\n", "\n" + armed, "    \u2192  zelvane --retire", "disable On Startup\n",
        "    \u2192  zelvane --unpair", "fully disconnect this machine\n", "    \u2192  zelvane agent connect",
        "drive Zelvane from chat (Hermes / OpenClaw)\n"},
       {"Stopped", "zelvane --resurrect", rune}},
      {"armed, and no worker reaches the store within the minute", "Linux", true, {true, 4242, "", 0}, {}, false,
       true,
       {kArmRoad, "  \u2713  Backend started (PID 4242, running in background)\n",
        "  \u26a0  The backend has not reached Firestore within 60 s: it takes no research yet.\n"
        "       Run  zelvane --doctor  to check the settings it runs with.\n",
        "  \u2713  Synced to the Zelvane app\n",
        "    The bond is forged.  On Startup is set up, but the backend is not live yet.\n",
        "    \u2192  zelvane --retire"},
       {"The backend is live"}, 0},
      {"one --serve stopped", "Linux", true, {true, 7, "", 1}, {}, false, true,
       {kArmRoad, "       Stopped 1 running --serve process to free port 8000.\n"}, {}},
      {"two --serve stopped", "Linux", true, {true, 7, "", 2}, {}, false, true,
       {"       Stopped 2 running --serve processes to free port 8000.\n"}, {}},
      {"already running", "Linux", true, {true, 77, "already running", 0}, {}, false, true,
       {"  \u2713  Backend already running (PID 77)\n"}, {"Backend started"}},
      {"no daemon seen", "Linux", true, {true, std::nullopt, "", 0}, {}, false, true,
       {"  \u26a0  Backend did not appear within 5s\n",
        "       The scheduled task still fires at next login as a fallback.\n", armed},
       {}},
      {"LaunchAgent", "Darwin", true, {true, 5, "", 0}, {}, false, true,
       {"  \u2713  LaunchAgent installed (com.vxresearch.supervisor)\n"}, {}},
      {"Scheduled Task", "Windows", true, {true, 5, "", 0}, {}, false, true,
       {"  \u2713  Scheduled Task pinned to login (ZelvaneBackend)\n"}, {}},
      {"unsupported: the flag is what is installed", "Linux", true, {false, std::nullopt, "unsupported", 0}, {},
       false, false,
       {"  \u26a0  Only Windows / macOS / Linux desktop is supported.\n",
        "       Run manually with:  zelvane --resurrect\n", unarmed, "\n       zelvane --serve\n\n", rune,
        "    \u2192  zelvane --resurrect", "enable On Startup (auto-start in background)\n"},
       {"Synced", "zelvane --retire"}},
      {"a failed arm with an artefact still installed", "Linux", true,
       {false, std::nullopt, "systemctl enable --now failed: boom", 0}, {}, true, true,
       {"  \u26a0  Could not enable On Startup: systemctl enable --now failed: boom\n", unarmed}, {}},
      {"leftover unit removed", "Linux", false, {}, {"removed", 1}, false, false,
       {"  \u2713  Removed leftover systemd-user unit (vxresearch-supervisor.service)\n",
        "  \u2713  Stopped 1 leftover backend process\n", unarmed},
       {"Enabling"}},
      {"leftover agent removed", "Darwin", false, {}, {"removed", 0}, false, false,
       {"  \u2713  Removed leftover LaunchAgent (com.vxresearch.supervisor)\n",
        "       No backend processes were running.\n"}, {}},
      {"leftover task removed", "Windows", false, {}, {"removed", 0}, false, false,
       {"  \u2713  Removed leftover Scheduled Task (ZelvaneBackend)\n"}, {}},
      {"nothing installed", "Linux", false, {}, {"missing", 3}, false, false,
       {"       No supervisor was installed.\n", "  \u2713  Stopped 3 leftover backend processes\n"}, {}},
      {"no supervisor here", "Linux", false, {}, {"unsupported", 0}, false, false,
       {"  \u2713  Browser closed\n", "       No backend processes were running.\n"}, {"teardown", "No supervisor"}},
      {"a refused teardown still writes false", "Linux", false, {}, {"refuse: do not run under sudo", 0}, true,
       false, {"  \u26a0  Supervisor teardown: refuse: do not run under sudo\n"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(fresh_device());
    core::_set_supervisor_platform_for_tests(c.platform);
    int arms = 0, disarms = 0;
    int probes = 0;
    detail::set_pair_supervisor_ops_for_tests({.arm = [&] { ++arms; return c.arm; },
                                               .disarm = [&] { ++disarms; return c.disarm; },
                                               .heartbeat_at = [&] {
                                                 ++probes;
                                                 return c.heartbeat_at;
                                               }});
    // The wait for a heartbeat that never comes runs its minute in a tenth of a second.
    std::optional<testkit::FastClock> fast;
    if (c.heartbeat_at == 0) fast.emplace(600);
    ScriptedSignIns signins{{"ok:all"}};
    Run r = run_stages(c.on_startup ? "\nn\n" : "n\nn\n", signins, c.detected);
    EXPECT_TRUE(r.result);
    EXPECT_TRUE(in_order(r.out, c.shown));
    for (const auto& a : c.absent) EXPECT_EQ(r.out.find(a), std::string::npos) << a << "\n" << r.out;
    EXPECT_EQ(arms, c.on_startup ? 1 : 0);
    EXPECT_EQ(disarms, c.on_startup ? 0 : 1);
    if (!c.arm.installed_ok) {
      EXPECT_EQ(probes, 0) << "nothing armed, nothing to wait for";
    } else if (c.heartbeat_at != 0) {
      EXPECT_EQ(probes, 1);
    } else {
      // Probed again and again through the minute; how often depends on how fast this machine
      // runs the loop under the scaled clock, so only the repetition is asserted.
      EXPECT_GE(probes, 2) << "probed through the minute";
    }
    EXPECT_EQ(device().value("supervised", !c.supervised), c.supervised);
  }
  // The account as it is named, or a dash.
  core::_set_supervisor_platform_for_tests("Linux");
  for (const auto& [email, shown] : std::vector<std::pair<std::string, std::string>>{
           {"ada@example.test", "  \u2713  Paired with ada@example.test\n"}, {"", "  \u2713  Paired with \u2014\n"}}) {
    ASSERT_NO_FATAL_FAILURE(fresh_device());
    ScriptedSignIns signins{{"ok:all"}};
    Run r = run_stages("n\nn\n", signins, false, email);
    EXPECT_TRUE(in_order(r.out, {"  [5/5] Ready\n", shown, "  \u2713  All 4 platforms logged in\n"}));
  }
}

// The app's switch shows what the device document says: with the flag's write refused by the
// store, Ready says the sync did not happen instead of claiming it.
TEST_F(PairStagesTest, ARefusedFlagWriteIsNotCalledSynced) {
  ASSERT_NO_FATAL_FAILURE(fresh_device());
  core::_set_supervisor_platform_for_tests("Linux");
  // The store refuses every device write from the moment the supervisor is armed; the flag
  // reads false then (as on a device whose earlier write was lost).
  const char* refuse = R"(rules_version = '2';
service cloud.firestore { match /databases/{db}/documents { match /{rest=**} { allow read: if true; } } })";
  detail::set_pair_supervisor_ops_for_tests({.arm =
                                                 [&] {
                                                   auto off = admin_->patch_document(
                                                       firebase::RestPath{"devices", "dev-1"},
                                                       Record{{"supervised", false}}, {"supervised"}, "owner");
                                                   EXPECT_TRUE(off) << off.error().describe();
                                                   testkit::set_firestore_rules(firestore_host_, project_, refuse);
                                                   return supervisor::ArmResult{true, 4242, "", 0};
                                                 },
                                             .disarm = [] { return supervisor::DisarmResult{}; },
                                             .heartbeat_at = [] { return kBeatAt; }});
  ScriptedSignIns signins{{"ok:all"}};
  Run r = run_stages("\nn\n", signins, false);
  testkit::set_firestore_rules(firestore_host_, project_, cloud::test::kUserTreeRules);
  EXPECT_TRUE(r.result);
  EXPECT_TRUE(in_order(r.out, {kArmRoad, "  \u2713  Backend started (PID 4242, running in background)\n",
                               "  \u26a0  Could not sync to the Zelvane app (On Startup is installed all the same)\n",
                               "       The app shows it once  zelvane --resurrect  has run again.\n"}));
  EXPECT_EQ(r.out.find("Synced"), std::string::npos) << r.out;
  EXPECT_EQ(device().value("supervised", true), false) << "the write did not land";
}

TEST_F(PairStagesTest, TheOpeningStagesPrintTheirLinesAndWriteTheChoice) {
  detail::set_pair_supervisor_ops_for_tests({.arm = [] { return supervisor::ArmResult{true, 1, "", 0}; },
                                             .disarm = [] { return supervisor::DisarmResult{"no-task", 0}; },
                                             .heartbeat_at = [] { return kBeatAt; }});
  struct Case {
    std::string typed;
    bool on;
  } cases[] = {{"\n", true}, {"  YES \n", true}, {"y\n", true}, {"n\n", false}, {"no\n", false}, {"1\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    ASSERT_NO_FATAL_FAILURE(fresh_device());
    // Stop in profile 1's sign-in: Stage 2 wrote the choice and nothing was armed.
    ScriptedSignIns signins{{"eof"}};
    Run r = run_stages(c.typed + "\n", signins, false);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(device().value("supervised", !c.on), c.on) << r.out;
    EXPECT_TRUE(in_order(
        r.out, {"  [2/5] On Startup\n", "  Keep the backend running in the background?\n",
                "  It will auto-start when you log in and stay alive through crashes\n",
                "  and reboots. You can turn it off anytime with --retire.\n\n",
                "  >  Enable On Startup? [Y/n]: ",
                c.on ? "  \u2713  On Startup will be enabled after the logins finish.\n"
                     : "       Skipped. You will run --serve manually in step 5.\n",
                "  [3/5] API keys\n", "  Anthropic powers the agents (CUA + Vision).  Gemini powers narration.\n",
                "  Already-set keys are detected and reused. Skip to set later via the web app.\n\n",
                "Anthropic key", "already configured", "Gemini key", "already configured",
                "  [4/5] Browser logins\n",
                "  We open your real Chrome \u2014 sign in to each platform (+ solve any check).\n",
                "  Your sign-ins are saved to the profile (verification optional afterwards).\n\n",
                "  \u26a0  Chrome readiness check didn't pass \u2014 trying to launch anyway.\n",
                "       Google Chrome not found",
                "       If logins fail to open:  Install Google Chrome:  apt install google-chrome-stable",
                "[INFO] Setup Stage 4: CUA vision verifier enabled \u2014 each platform will be double-checked.\n"}));
  }
}

TEST_F(PairStagesTest, TheRowPrinterPadsToTheLongestName) {
  PairStagesFlow flow(PairStagesArgs{});
  flow.pad = 10;
  std::string out = core::test::captured([&] {
    flow._emit_row("Claude", true, "");
    flow._emit_row("ChatGPT", false, "not signed in");
    flow._emit_row("AVeryLongServiceName", true, "Pro");
  });
  EXPECT_EQ(out,
            "        [ok]  Claude    \n"
            "        [--]  ChatGPT     not signed in\n"
            "        [ok]  AVeryLongServiceName  Pro\n");
}

// Documents compared as maps: the store keeps no key order.
nlohmann::json unordered(const Record& r) { return nlohmann::json::parse(r.dump()); }

TEST_F(PairStagesTest, ProgressGoesToTheDeviceOrTheTokenDocument) {
  auto client = std::make_shared<firebase::FirestoreClient>(
      firebase::FirestoreOptions{.project = project_, .emulator_host = firestore_host_});
  const Record other{{"name", "desk"}, {"logins", Record{{"foo", true}}}};
  struct Case {
    const char* what;
    bool connected;
    std::string device, token;
    LoginResults results;
    bool device_written;
    std::optional<std::string> setup_state;  // the token document's, when written
  };
  const LoginResults partial{{"chatgpt", true}, {"claude", true}, {"gemini", false}};
  const LoginResults all{{"chatgpt", true}, {"gemini", true}, {"claude", true}, {"notebooklm", true}};
  const std::vector<Case> cases = {
      {"no client", false, "dev-p", "tok-p", partial, false, std::nullopt},
      {"device and token: the device only", true, "dev-p", "tok-p", partial, true, std::nullopt},
      {"token, one missing", true, "", "tok-p", partial, false, "awaiting_login"},
      {"token, all four", true, "", "tok-p", all, false, "ready"},
      {"neither", true, "", "", all, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client->document("devices/dev-p").set(other);
    client->document("research_tokens/tok-p").set(other);
    cloud::_firebase_db.store(c.connected ? client : nullptr);
    PairStagesArgs args;
    args.device_id_for_progress = c.device;
    args.token = c.token;
    PairStagesFlow flow(std::move(args));
    flow.services.assign(core::_LOGIN_SERVICES.begin(), core::_LOGIN_SERVICES.end());
    flow.results = c.results;
    const long long before = core::epoch_now_ms() / 1000;
    std::string out = core::test::captured([&] { flow._push_firestore_progress(); });
    const long long after = core::epoch_now_ms() / 1000;
    EXPECT_EQ(out, "");
    Record logins;
    for (const auto& s : core::_LOGIN_SERVICES) {
      auto it = c.results.find(std::string(s.key));
      logins[std::string(s.key)] = it != c.results.end() && it->second;
    }
    Record dev = client->document("devices/dev-p").get().data();
    EXPECT_EQ(unordered(dev), unordered(c.device_written ? Record{{"name", "desk"}, {"logins", logins}} : other));
    Record tok = client->document("research_tokens/tok-p").get().data();
    if (c.setup_state) {
      EXPECT_EQ(unordered(tok["logins"]), unordered(logins));
      EXPECT_EQ(tok.value("setupState", ""), *c.setup_state);
      const long long at = tok.value("lastSetupCheck", 0LL);
      EXPECT_GE(at, before);
      EXPECT_LE(at, after);
      EXPECT_EQ(tok.value("name", ""), "desk");
    } else {
      EXPECT_EQ(unordered(tok), unordered(other));
    }
  }
  // A missing document: nothing written, nothing said.
  cloud::_firebase_db.store(client);
  PairStagesArgs args;
  args.device_id_for_progress = "dev-gone";
  PairStagesFlow flow(std::move(args));
  flow.services.assign(core::_LOGIN_SERVICES.begin(), core::_LOGIN_SERVICES.end());
  std::string out = core::test::captured([&] { flow._push_firestore_progress(); });
  EXPECT_EQ(out, "");
  EXPECT_FALSE(client->document("devices/dev-gone").get().exists());
}

}  // namespace
}  // namespace zv::cli
