// The narrator task through the event emitter on a running loop: phase starts replace the loop
// and reset the narrate plug-in's phase budget; a stop during a held model call publishes
// nothing more; a start off the loop thread runs nothing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "browser/cua/narrate.hpp"
#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/research_doc.hpp"
#include "control/alert_copy.hpp"
#include "control/controls.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "phases/narrator/narrator.hpp"
#include "testkit/records.hpp"
#include "testkit/testkit.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

namespace fs = std::filesystem;
using Result = std::pair<std::optional<std::string>, int>;

class NarratorLifecycle : public testkit::HomeTest {
 protected:
  void SetUp() override {
    cloud::_firebase_db.store(nullptr);
    cloud::clear_run_identity();
    cloud::set_emitter_hooks({});
    cloud::detail::clear_recent_events();
    control::_controls.reset();
    core::init_tracks("run_20260101_120000");
    fs::copy_file(ZV_TEST_NARRATE_PLUGIN, plugin_dir.path() / "libnarrate.so", fs::copy_options::overwrite_existing);
    core::_set_program_dir_for_tests(plugin_dir.path());
    browser::_set_narrate_plugin_for_tests(nullptr);
    install_narrator_hooks();
    work_.emplace(asio::make_work_guard(core::loop()));
    loop_thread_ = std::thread([] { core::run_loop(); });
    on_loop([] { return 0; });
  }
  void TearDown() override {
    on_loop([] {
      stop_narrator();
      return 0;
    });
    work_.reset();
    core::loop().stop();
    loop_thread_.join();
    control::set_text_narrator(nullptr);
    cloud::set_emitter_hooks({});
    browser::_set_narrate_plugin_for_tests(nullptr);
    core::_set_program_dir_for_tests({});
    core::clear_tracks();
  }
  template <class F>
  auto on_loop(F fn) -> decltype(fn()) {
    std::promise<decltype(fn())> p;
    auto fut = p.get_future();
    core::post_to_loop([&] { p.set_value(fn()); });
    return fut.get();
  }
  int resets() {
    return on_loop([] {
      auto plugin = browser::_narrate_plugin();
      auto count = plugin ? reinterpret_cast<int (*)()>(plugin->symbol("zvtest_narrate_reset_count")) : nullptr;
      return count ? count() : -1;
    });
  }

  testkit::TempDir plugin_dir;
  testkit::ScopedEnv gemini_key_{"GEMINI_API_KEY", "gk-narrator"};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread loop_thread_;
};

TEST_F(NarratorLifecycle, PhaseStartsReplaceTheLoopAndResetTheBudget) {
  const int before = resets();
  auto [first, second] = on_loop([] {
    cloud::emit_event("phase_start", Record(1));
    core::Task a = _narrator_task_handle();
    cloud::emit_event("phase_start", Record(2));
    return std::make_pair(a, _narrator_task_handle());
  });
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_TRUE(testkit::wait_until([&] { return first.done(); }));
  EXPECT_FALSE(second.done());
  EXPECT_EQ(resets(), before + 2);

  // The phase's end stops it; a stop with an empty or a finished handle is harmless.
  on_loop([] {
    cloud::emit_event("phase_complete", Record(2));
    return 0;
  });
  EXPECT_FALSE(on_loop([] { return static_cast<bool>(_narrator_task_handle()); }));
  EXPECT_TRUE(testkit::wait_until([&] { return second.done(); }));
  on_loop([] {
    stop_narrator();
    return 0;
  });
  // A phase start without a phase, or with a negative one, starts nothing.
  on_loop([] {
    cloud::emit_event("phase_start", Record(-1));
    cloud::emit_event("phase_start");
    return 0;
  });
  EXPECT_FALSE(on_loop([] { return static_cast<bool>(_narrator_task_handle()); }));
}

TEST_F(NarratorLifecycle, AStopDuringAHeldCallPublishesNothingMore) {
  testkit::ScaledClock clock(100);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false, returned = false;
  control::set_text_narrator([&](const std::string&, const std::string&, const std::string&, bool, Record*, int) {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
    returned = true;
    cv.notify_all();
    return Result("The pipeline is reading forty sources now.", 200);
  });
  on_loop([] {
    cloud::emit_event("phase_start", Record(2));
    return 0;
  });
  const core::Task task = on_loop([] { return _narrator_task_handle(); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return entered; }));
  }
  on_loop([] {
    cloud::emit_event("pipeline_stopped", Record(2));
    return 0;
  });
  // The loop ends while the call is still held.
  EXPECT_TRUE(testkit::wait_until([&] { return task.done(); }));
  {
    std::unique_lock lk(mu);
    released = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return returned; }));
  }
  on_loop([] { return 0; });  // whatever the answer could still have caused has run
  EXPECT_TRUE(testkit::recent_events_of("phase_narration").empty());
  EXPECT_TRUE(testkit::recent_events_of("agent_narration").empty());
}

TEST_F(NarratorLifecycle, AStartOffTheLoopThreadRunsNothing) {
  const int before = resets();
  start_narrator(1);  // the test's own thread
  EXPECT_FALSE(_narrator_task_handle());
  EXPECT_EQ(resets(), before);
  stop_narrator();
  EXPECT_FALSE(_narrator_task_handle());
}

}  // namespace
}  // namespace zv::phases
