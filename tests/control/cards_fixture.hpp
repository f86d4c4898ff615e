// The decision-card state the card tests start from: the registries, the event ring and the
// pending-decision mirror as a fresh process has them, with or without the emulator behind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/pending_decision.hpp"
#include "cloud/terminal_status.hpp"
#include "control/command_listener.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/runtime.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "testkit/records.hpp"
#include "testkit/research_run.hpp"
#include "testkit/testkit.hpp"

namespace zv::control::test {

// An empty event ring, no pending decision, no emitter hooks, and the card registries as
// loaded, with every card retired.
inline void reset_cards() {
  cloud::detail::clear_recent_events();
  cloud::_pending_decision_active = false;
  cloud::_pending_decision_agent.reset();
  cloud::_pending_decision_did.reset();
  cloud::_pending_decision_phase.reset();
  cloud::set_emitter_hooks({});
  _init_decision_cards();
  _disarm_registry("__all__");
}

// Cards with no Firestore client and no run identity, in a run of its own name.
inline void begin_offline_cards() {
  cloud::_firebase_db.store(nullptr);
  cloud::clear_run_identity();
  reset_cards();
  core::init_tracks("run_20260101_120000");
}

// Retires every card and drops the emitter hooks and the run's tracks.
inline void end_cards() {
  _disarm_registry("__all__");
  cloud::set_emitter_hooks({});
  core::clear_tracks();
}

// Each test in its own HOME, with the cards as `begin_offline_cards` leaves them.
class OfflineCardsTest : public testkit::HomeTest {
 protected:
  void SetUp() override { begin_offline_cards(); }
  void TearDown() override { end_cards(); }
  static std::vector<Record> ring() { return testkit::recent_events(); }
  static Record last() { return ring().back(); }
};

// The cards of the emulator's research run, with its research document written; the
// run-command listener's posts queue up here and run on the test's thread. A mix-in for
// fixtures on either the plain or the browser base.
class EmulatorCards : protected testkit::EmulatorResearch {
 protected:
  // The runtime stands at `phase`.
  void begin_emulator_cards(int phase) {
    core::_init_paths();
    connect_emulator();
    cloud::detail::clear_status_memos();
    reset_cards();
    _controls.reset();
    _runtime.phase = phase;
    put_research_doc();
    enter_run();
    core::init_tracks("run_1");
  }
  // Stops the listener, waits for every queued write, and leaves no client or run behind.
  void end_emulator_cards() {
    _stop_command_listener();
    drain();
    end_cards();
    leave_emulator();
    _controls.reset();
    _runtime.phase = 0;
  }

  // The listener's posts, run on this thread as the loop would run them.
  PostFn poster() {
    return [this](std::string what, std::function<void()> fn) {
      std::lock_guard lk(mu_);
      posts_.emplace_back(std::move(what), std::move(fn));
      cv_.notify_all();
    };
  }
  // Waits for the post named `name` and runs every post up to it.
  bool run_posts_until(const std::string& name) {
    std::unique_lock lk(mu_);
    for (;;) {
      while (!posts_.empty()) {
        auto [what, fn] = std::move(posts_.front());
        posts_.pop_front();
        lk.unlock();
        fn();
        lk.lock();
        if (what == name) return true;
      }
      if (!cv_.wait_for(lk, std::chrono::seconds(20), [&] { return !posts_.empty(); }))
        return false;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::function<void()>>> posts_;
};

}  // namespace zv::control::test
