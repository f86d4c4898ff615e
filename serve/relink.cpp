#include "serve/relink.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "cloud/connection.hpp"
#include "cloud/device_patch.hpp"
#include "cloud/pair_flow.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/epoch_clock.hpp"
#include "core/loop.hpp"
#include "core/worker.hpp"
#include "serve/server_exit.hpp"

namespace zv::serve {

namespace {

namespace v2 = cloud::auth::v2_flow;
using namespace std::chrono_literals;

bool revoked_and_down() {
  return !cloud::_firebase_db.load() && cloud::_firebase_down_reason.load() == cloud::DownReason::Revoked;
}

// Ends the process itself, with status 0, half a second after its last line: no exit
// scheduling, no device fields cleared, no children stopped, no run waited for.
asio::awaitable<void> end_process() {
  co_await core::wait_clock().sleep(500ms);
  detail::exit_process(0);
}

}  // namespace

asio::awaitable<void> _revoked_recovery_loop() {
  core::log("[relink] watcher armed (idle until Firestore drops)", "DEBUG");
  std::optional<double> first_attempt_s;
  while (true) {
    auto wait = 15s;
    try {
      if (!revoked_and_down()) {
        first_attempt_s.reset();
        co_await core::wait_clock().sleep(wait);
        continue;
      }
      const double now_s = static_cast<double>(core::epoch_now_ms()) / 1000.0;
      if (!first_attempt_s) {
        first_attempt_s = now_s;
      } else if (now_s - *first_attempt_s > MAX_RECOVERY_WALLCLOCK_SEC) {
        core::log("[relink] giving up after " + std::to_string(MAX_RECOVERY_WALLCLOCK_SEC) +
                      "s (device doc TTL likely expired) — exiting so supervisor stops respawning into the same "
                      "dead loop. Owner must run `" + core::_PROG + " --pair` to recover.",
                  "ERROR");
        co_await end_process();
        co_return;
      }
      const std::string secret = core::load_poll_secret().value_or("");
      const std::string device_id = core::load_device_id().value_or("");
      if (secret.empty() || device_id.empty()) {
        co_await core::wait_clock().sleep(30s);
        continue;
      }
      core::log(
          "[relink] Firestore client down — polling pending subdoc for fresh pair code (15 min window). Owner "
          "enters the emailed code in Account → Add Device.");
      const std::string hash = v2::compute_poll_secret_hash(secret);
      bool done = false;
      try {
        auto redeem = v2::do_redeem_reset(device_id, hash, kRelinkCodeWindowSec);
        (void)co_await std::move(redeem);
        core::log("[relink] new refresh token bootstrapped to keystore");
        try {
          auto confirm = [device_id] {
            return cloud::_pair_patch_device(device_id, Record{{"pairConfirmedAt", true}}, {"expireAt"});
          };
          const bool confirmed = co_await core::run_blocking(std::move(confirm));
          if (confirmed)
            core::log(
                "[relink] device-doc TTL canceled — pairConfirmedAt set + expireAt cleared; doc survives supervisor "
                "respawn");
          else
            core::log(
                "[relink] device-confirm patch failed (heartbeat will retry post-respawn — race window with the "
                "5-min TTL)",
                "WARN");
        } catch (const std::exception& e) {
          core::rethrow_if_cancelled();
          core::log(std::string("[relink] device-confirm patch raised: ") + e.what(), "WARN");
        }
        core::log("[relink] exiting --serve so subscriptions reload (supervisor will respawn within ~5s; "
                  "unsupervised installs need `" + core::_PROG + " --serve`).");
        done = true;
      } catch (const v2::PollTimeout&) {
        core::log(
            "[relink] 15-min code window expired — owner can re-Reset from Settings → Manage devices, or run "
            "--pair on this PC.",
            "WARN");
        wait = 300s;
      } catch (const std::exception& e) {
        core::rethrow_if_cancelled();
        core::log(std::string("[relink] recovery attempt failed: ") + e.what(), "WARN");
        wait = 60s;
      }
      if (done) {
        co_await end_process();
        co_return;
      }
    } catch (const std::exception& e) {
      core::rethrow_if_cancelled();
      core::log(std::string("[relink] watcher loop error: ") + e.what(), "WARN");
      wait = 30s;
    }
    co_await core::wait_clock().sleep(wait);
  }
}

}  // namespace zv::serve
