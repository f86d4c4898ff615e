/*
 * Keeps one worker's Firestore client alive by looping for ever over its state and rebuilding it
 * off the loop's thread when it is gone. A turn with a client resets the back-off and hands over
 * kept requests; a turn without one either leaves the state alone or tries to connect again. A
 * rebuilt client is followed by a scheduled process exit, put off through a local flag while a run
 * is in progress. Turns are separated by a pause that the shared wake event can cut short.
 */
#include "serve/reconnect.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <string>

#include "cloud/connection.hpp"
#include "control/commands.hpp"
#include "core/console.hpp"
#include "core/epoch_clock.hpp"
#include "core/loop.hpp"
#include "core/state.hpp"
#include "core/worker.hpp"
#include "serve/intake.hpp"
#include "serve/liveness.hpp"

namespace zv::serve {

namespace {

constexpr std::array<int, 4> kBackoff = {5, 5, 10, 30};

bool run_active() { return core::_QUEUE_STATE.get_or<bool>("running", false); }

void schedule_respawn() {
  control::_schedule_server_exit("firestore-reconnect", {.delay_sec = reconnect_restart_delay_sec()});
}

// Allocated once and never freed, so a call from another thread while the process is ending still
// finds a live event.
core::Event& wake() {
  static auto* e = new core::Event;
  return *e;
}

// The requests the queue listener kept while the client was away, handed over now it is back.
asio::awaitable<void> hand_over_kept() {
  if (!_kept_changes_waiting()) co_return;
  auto hand = [] { return _hand_over_kept_changes(); };
  co_await core::run_blocking(std::move(hand));
}

}  // namespace

void _wake_reconnect_loop() { wake().set(); }

// Worker 1 waits 3 s, worker 2 waits 11 s and worker 3 waits 19 s, so workers do not all go down
// together; an id below 1 counts as 1.
double reconnect_restart_delay_sec() { return 3.0 + (std::max(1, core::WORKER_ID) - 1) * 8.0; }

asio::awaitable<void> _firebase_reconnect_loop() {
  using std::chrono::seconds;
  core::log("[reconnect] watcher armed (idle while Firestore healthy)", "DEBUG");
  size_t idx = 0;
  bool pending_respawn = false;
  while (true) {
    int wait_s = 5;
    wake().clear();  // a wake from now on ends the next pause
    try {
      _last_loop_tick_ms = core::epoch_now_ms();
      if (cloud::_firebase_db.load()) {
        idx = 0;
        co_await hand_over_kept();
        // The exit owed since an earlier rebuild is paid on the first turn that finds no run in
        // progress, then the flag is cleared so that it is scheduled once.
        if (pending_respawn && !run_active()) {
          core::log("[reconnect] run finished — clean respawn to re-bind Firestore listeners");
          schedule_respawn();
          pending_respawn = false;
        }
      } else if (cloud::_firebase_down_reason.load() == cloud::DownReason::Revoked) {
        // The relink's to handle.
      } else if (cloud::_firebase_down_reason.load() == cloud::DownReason::Removed) {
        // The device is gone from its account: a rebuilt client and a respawn would find it
        // gone again, for ever. Only a new pairing helps.
      } else {
        auto attempt = [] { return cloud::init_firebase(); };
        const bool ok = co_await core::run_blocking(std::move(attempt));
        if (ok) {
          idx = 0;
          co_await hand_over_kept();
          if (run_active()) {
            pending_respawn = true;
            core::log(
                "[reconnect] Firestore back, run active — rebuilt in-process; clean respawn deferred to idle to "
                "re-bind listeners");
          } else {
            core::log("[reconnect] Firestore reachable again — clean respawn to re-bind listeners");
            schedule_respawn();
          }
        } else if (cloud::_firebase_down_reason.load() == cloud::DownReason::Revoked) {
          // The failed attempt has just shown the credentials to be revoked, so the next turn
          // starts at once, takes the revoked branch above and pauses there for the usual 5 s.
          wait_s = 0;
        } else {
          // Failures in a row read indexes 0, 1, 2, 3 and give 5, 5, 10, 30 s; from the fifth on,
          // the minimum holds the index at 3.
          wait_s = kBackoff[std::min<size_t>(idx, kBackoff.size() - 1)];
          ++idx;
          core::log("[reconnect] Firestore still unreachable — retrying init in " + std::to_string(wait_s) + "s",
                    "WARN");
        }
      }
    } catch (const std::exception& e) {
      core::rethrow_if_cancelled();
      core::log(std::string("[reconnect] loop error: ") + e.what(), "WARN");
      wait_s = 10;
    }
    if (wait_s > 0) co_await core::sleep_for(seconds(wait_s), &wake());
  }
}

}  // namespace zv::serve
