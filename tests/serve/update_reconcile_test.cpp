// The update files after an app-driven self-update, on a fixed clock with the versions and the
// waiter's pid probe as stand-ins: what the app is owed (rows A to F), what stays on disk and
// what is deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "../core/capture.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "serve/update_reconcile.hpp"
#include "serve/version_hooks.hpp"
#include "testkit/sim_clock.hpp"
#include "testkit/testkit.hpp"

namespace zv::serve {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t T = 1'800'000'000'000;

class UpdateReconcileTest : public testkit::HomeTest {
 protected:
  void SetUp() override {
    core::_init_paths();
    clock_ = std::make_unique<testkit::SimClock>();
    core::rebase_epoch_clock(T);
    set_version_hooks({.installed_version = [this] { return installed; },
                       .serving_version = [this] { return serving; },
                       .pid_alive = [this](long long pid) { return alive.count(pid) > 0; }});
    fs::create_directories(core::_UPDATE_INTENT_PATH.parent_path());
    saved_pause_ = detail::reread_pause;
    detail::reread_pause = [] {};
  }
  void TearDown() override {
    set_version_hooks({});
    detail::reread_pause = saved_pause_;
    clock_.reset();
    core::rebase_epoch_clock();
  }
  void intent(const std::string& text) { core::write_file_in_place(core::_UPDATE_INTENT_PATH, text); }
  void outcome(const std::string& text) { core::write_file_in_place(core::_UPDATE_RESULT_PATH, text); }
  static std::string launch(std::int64_t age_ms, const std::string& pid, const std::string& current,
                            const std::string& latest) {
    return R"({"action": "upgrade", "waiter_pid": )" + pid + R"(, "at": )" + std::to_string(T - age_ms) +
           R"(, "current": ")" + current + R"(", "latest": ")" + latest + R"("})";
  }
  static bool has_intent() { return fs::exists(core::_UPDATE_INTENT_PATH); }
  static bool has_outcome() { return fs::exists(core::_UPDATE_RESULT_PATH); }

  std::string installed = "1.0", serving = "1.0";
  std::set<long long> alive;
  std::unique_ptr<testkit::SimClock> clock_;
  std::function<void()> saved_pause_;
};

TEST_F(UpdateReconcileTest, WithoutAnOutcomeTheLaunchRecordDecides) {
  EXPECT_EQ(_consume_pending_update_result(), std::nullopt);
  EXPECT_FALSE(_update_report_pending());
  EXPECT_EQ(_update_in_flight(), std::nullopt);

  const std::string stopped = "the background upgrade stopped without reporting back";
  struct Row {
    const char* what;
    std::string record;
    std::string installed, serving;
    std::optional<Record> owed;  // none: not yet
    bool in_flight;
  };
  const std::vector<Row> rows = {
      {"unclaimed, 10 s old", launch(10'000, "null", "1.0", "2.0"), "1.0", "1.0", std::nullopt, false},
      {"unclaimed at 30 s, still on the previous version", launch(30'000, "null", "1.0", "2.0"), "1.0", "1.0",
       Record{{"state", "failed"}, {"current", "1.0"}, {"latest", "2.0"}, {"reason", stopped + " — still on v1.0"}},
       false},
      {"unclaimed at 30 s, no previous version", launch(30'000, "null", "", ""), "1.0", "1.0",
       Record{{"state", "failed"}, {"current", "1.0"}, {"latest", nullptr}, {"reason", stopped}}, false},
      {"dead waiter, installed, this process still old", launch(60'000, "77", "1.0", " 2.0 "), "2.0", "1.0",
       Record{{"state", "installed"}, {"current", "1.0"}, {"latest", "2.0"}, {"needsRestart", true},
        {"reason", "v2.0 is installed but the backend is still running v1.0 — restart it to finish"}},
       false},
      {"dead waiter, installed, this process new", launch(60'000, "77", "1.0", "2.0"), "2.0", "2.0",
       Record{{"state", "installed"}, {"current", "2.0"}, {"latest", "2.0"}, {"needsRestart", false}, {"reason", ""}},
       false},
      {"live waiter at the age ceiling", launch(28'800'000, "42", "1.0", "2.0"), "1.0", "1.0", std::nullopt, true},
      {"live pid past the age ceiling", launch(28'800'001, "42", "1.0", "2.0"), "1.0", "1.0",
       Record{{"state", "failed"}, {"current", "1.0"}, {"latest", "2.0"}, {"reason", stopped + " — still on v1.0"}},
       false},
      {"a stamp that is no number", R"({"action": "upgrade", "waiter_pid": 42, "at": "soon", "latest": "2.0"})", "1.0",
       "", Record{{"state", "failed"}, {"current", "1.0"}, {"latest", "2.0"}, {"reason", stopped}}, false},
      {"a latest that is no text", R"({"action": "upgrade", "waiter_pid": null, "at": 0, "latest": 2})", "1.0", "1.0",
       Record{{"state", "failed"}, {"current", "1.0"}, {"latest", nullptr}, {"reason", stopped}}, false},
  };
  alive = {42};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    installed = row.installed;
    serving = row.serving;
    intent(row.record);
    EXPECT_EQ(_update_in_flight().has_value(), row.in_flight);
    EXPECT_EQ(_consume_pending_update_result(), row.owed);
    EXPECT_TRUE(_update_report_pending());
    EXPECT_TRUE(has_intent());  // a verdict deletes nothing; the publisher discards
  }
  // An unusable launch record is deleted on its first read.
  for (const char* bad : {"[1, 2]", R"({"action": "downgrade", "at": 0})", "not json"}) {
    SCOPED_TRACE(bad);
    intent(bad);
    EXPECT_EQ(_consume_pending_update_result(), std::nullopt);
    EXPECT_FALSE(has_intent());
    EXPECT_FALSE(_update_report_pending());
  }
}

TEST_F(UpdateReconcileTest, TheWaitersOutcomeBecomesTheStatus) {
  installed = "2.0";
  serving = "1.0";
  struct Row {
    const char* what;
    std::string text;
    std::string serving;
    std::optional<Record> owed;
  };
  const std::vector<Row> rows = {
      {"restarting, 10 s ago", R"({"action": "upgrade", "rc": 0, "latest": "2.0", "restarting": true, "at": )" +
                                   std::to_string(T - 10'000) + "}",
       "1.0", std::nullopt},
      {"restarting, 90 s ago", R"({"action": "upgrade", "rc": 0, "latest": "2.0", "restarting": true, "at": )" +
                                   std::to_string(T - 90'000) + "}",
       "1.0",
       Record{{"state", "installed"}, {"current", "1.0"}, {"latest", "2.0"}, {"needsRestart", true},
              {"reason", "v2.0 is installed but the backend is still running v1.0 — restart it to finish"}}},
      {"this process serves it", R"({"action": "upgrade", "rc": 0, "latest": "2.0", "restarting": true, "at": )" +
                                     std::to_string(T) + "}",
       "2.0", Record{{"state", "installed"}, {"current", "2.0"}, {"latest", "2.0"}, {"needsRestart", false}, {"reason", ""}}},
      {"no latest", R"({"action": "upgrade", "rc": 0, "latest": "", "restarting": false, "at": 0})", "",
       Record{{"state", "installed"}, {"current", "2.0"}, {"latest", "2.0"}, {"needsRestart", false}, {"reason", ""}}},
      {"installer failed", R"({"action": "upgrade", "rc": 1, "latest": "2.0", "log_tail": "no  space\n\n left   on device "})",
       "1.0",
       Record{{"state", "failed"}, {"current", "2.0"}, {"latest", "2.0"},
              {"reason", "zv-apps upgrade failed (exit 1): no space left on device"}}},
      {"no exit code", R"({"action": "upgrade", "latest": ""})", "1.0",
       Record{{"state", "failed"}, {"current", "2.0"}, {"latest", nullptr}, {"reason", "zv-apps upgrade failed (exit unknown)"}}},
      {"a long tail", R"({"action": "upgrade", "rc": 2, "latest": "2.0", "log_tail": ")" +
                          std::string(300, 'x') + "\\n\\n  " + std::string(900, 'y') + "\"}",
       "1.0",
       Record{{"state", "failed"}, {"current", "2.0"}, {"latest", "2.0"},
              {"reason", "zv-apps upgrade failed (exit 2): " + std::string(300, 'x') + " " + std::string(99, 'y')}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    serving = row.serving;
    intent(launch(60'000, "null", "1.0", "2.0"));
    outcome(row.text);
    EXPECT_EQ(_consume_pending_update_result(), row.owed);
    EXPECT_TRUE(has_outcome());
    EXPECT_TRUE(has_intent());
  }
  _discard_pending_update_result();
  EXPECT_FALSE(has_outcome());
  EXPECT_FALSE(has_intent());
  EXPECT_FALSE(_update_report_pending());

  // Nothing to publish: both files go; only an unreadable outcome says so.
  struct Bad {
    const char* text;
    bool warns;
  };
  for (const Bad& bad : std::vector<Bad>{{"{}", false}, {R"({"action": "install", "rc": 0})", false},
                                         {"not json", true}, {"[1]", true}}) {
    SCOPED_TRACE(bad.text);
    intent(launch(60'000, "null", "1.0", "2.0"));
    outcome(bad.text);
    std::optional<Record> got;
    const std::string out = core::test::captured([&] { got = _consume_pending_update_result(); });
    EXPECT_EQ(got, std::nullopt);
    EXPECT_FALSE(has_outcome());
    EXPECT_FALSE(has_intent());
    EXPECT_EQ(core::test::lines_with(out, "[WARN] [update] unreadable update-result sentinel (").size(),
              bad.warns ? 1u : 0u)
        << out;
  }
}

// The waiter claims the launch record by rewriting it in place: a read that meets the file
// half-written reads it again a moment later instead of deleting it.
TEST_F(UpdateReconcileTest, ALaunchRecordCaughtHalfRewrittenIsKept) {
  const std::string whole = launch(5'000, "42", "1.0", "2.0");
  alive = {42};
  intent(whole.substr(0, whole.size() / 2));
  int pauses = 0;
  detail::reread_pause = [&] {
    ++pauses;
    intent(whole);  // the slow writer finishes meanwhile
  };
  const auto live = _update_in_flight();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ((*live)["waiter_pid"], 42);
  EXPECT_EQ(pauses, 1);
  EXPECT_TRUE(has_intent());
  // A record that stays broken is deleted after the second read.
  intent("{\"action\": \"upg");
  detail::reread_pause = [&] { ++pauses; };
  EXPECT_EQ(_read_update_intent(), std::nullopt);
  EXPECT_EQ(pauses, 2);
  EXPECT_FALSE(has_intent());
}

}  // namespace
}  // namespace zv::serve
