/*
 * Keeps the device's document fresh from a timed loop and hangs slower publishing work on each
 * write that succeeds. Store calls block, so they run off the event loop, and those made through
 * the bounded helper are waited for only up to a limit. A failed write raises a shared failure
 * count that ends in the client being dropped, while a "not found" answer leads to a confirming
 * read and, if the document is gone, to the end of serving. What was last published, and when the
 * next look is due, lives in variables that persist between ticks. The second loop makes only the
 * confirming read.
 */
#include "serve/heartbeat.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

#include "cloud/connection.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/epoch_clock.hpp"
#include "core/loop.hpp"
#include "core/worker.hpp"
#include "firebase/status.hpp"
#include "firebase/values.hpp"
#include "serve/liveness.hpp"
#include "serve/update_reconcile.hpp"
#include "serve/update_status.hpp"
#include "serve/version_hooks.hpp"

namespace zv::serve {

namespace {

using namespace std::chrono_literals;

constexpr auto kWriteBound = 10s;

// Empty until a first publish succeeds, so the first look finds a difference whatever the fields
// are.
std::optional<Record> g_last_published_version_fields;
std::int64_t g_version_publish_next_ms = 0;
// Once true, the update step returns at once for the rest of the process.
bool g_update_result_published = false;
std::int64_t g_update_live_next_ms = 0;

// One blocking store call off the loop, waited for at most 10 s; the call itself runs on and
// may still land after the wait gave up.
template <class F>
asio::awaitable<void> bounded(F fn) {
  // The callable is a parameter, so it is moved into the coroutine's own frame; a capture would
  // live in the lambda object instead. Since the call can outlast the wait, callers must hand in
  // callables that own all they use, never references to their locals.
  auto call = [](F f) -> asio::awaitable<void> { co_await core::run_blocking_abandonable(std::move(f)); };
  auto aw = call(std::move(fn));
  co_await core::with_timeout(std::move(aw), core::io_bound(kWriteBound));
}

bool is_not_found(const std::exception& e) {
  auto* fe = dynamic_cast<const firebase::FirestoreError*>(&e);
  return fe != nullptr && fe->code() == firebase::StatusCode::NOT_FOUND;
}

// Whether the device's document is gone, read once to be sure; false when the read fails.
asio::awaitable<bool> device_document_gone(std::shared_ptr<firebase::FirestoreClient> db, std::string device_id) {
  if (!db) co_return false;
  // Shared with the read, which may still write its answer after the wait has given up and this
  // frame is gone; atomic because the read runs on another thread.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  try {
    auto read = [db, device_id, gone] { *gone = !db->document("devices/" + device_id).get().exists(); };
    co_await bounded(std::move(read));
  } catch (const std::exception&) {
    // Passes a cancellation on before the error is handled as an ordinary failure; otherwise the
    // loop above would carry on instead of ending.
    core::rethrow_if_cancelled();
    // An unanswered read must not count as a removal, because a removal drops the client for good.
    co_return false;
  }
  co_return gone->load();
}

// The device was removed in the web app (its document deleted without an unpair): said once,
// then nothing is served. The client goes with the reason Removed, so the reconnect loop
// rebuilds nothing and no respawn follows; the supervisor's watchdog leaves such a worker be.
void device_removed(const std::string& device_id) {
  core::log("[heartbeat] This device (" + device_id +
                ") was removed from its account in the web app \u2014 serving stopped. Pair it again with `" +
                core::_PROG + " --pair`.",
            "ERROR");
  cloud::_firebase_down_reason = cloud::DownReason::Removed;
  // With no client stored, the later ticks of both loops skip their store calls, which is what
  // keeps the message above from repeating.
  cloud::_firebase_db.store(nullptr);
}

bool is_timeout(const std::exception& e) {
  if (dynamic_cast<const core::TimeoutError*>(&e)) return true;
  if (auto* fe = dynamic_cast<const firebase::FirestoreError*>(&e))
    return fe->code() == firebase::StatusCode::DEADLINE_EXCEEDED;
  return false;
}

std::string detail_of(const std::exception& e) {
  // The seconds are written out here, so this text has to change together with kWriteBound.
  if (is_timeout(e)) return "write timed out after 10s";
  std::string text = e.what();
  return text.empty() ? std::string(typeid(e).name()) : text;
}

// Step 6: the version fields, at the first look of the process and at most every 300 s.
asio::awaitable<void> publish_version_fields(std::string device_id, std::int64_t now_ms) {
  if (now_ms < g_version_publish_next_ms) co_return;
  std::string failure;
  bool failed = false;
  try {
    auto look = [] {
      auto hooks = version_hooks();
      return hooks.device_version_fields ? hooks.device_version_fields() : Record::object();
    };
    Record vf = co_await core::run_blocking(std::move(look));
    if (!g_last_published_version_fields || *g_last_published_version_fields != vf) {
      // Loaded afresh, since the client may have been dropped while the look ran; the throw lands
      // in the handler below and is logged as a skipped publish.
      auto db = cloud::_firebase_db.load();
      if (!db) throw std::runtime_error("no Firestore client");
      auto write = [db, device_id, vf] { db->document("devices/" + device_id).update(vf); };
      co_await bounded(std::move(write));
      // Recorded only after the write returned, so fields that failed to go out still differ at
      // the next look.
      g_last_published_version_fields = vf;
    }
  } catch (const core::TimeoutError&) {
    failed = true;  // a time-out carries no text
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    failed = true;
    failure = e.what();
  }
  // Moved on after success and failure alike: a publish that fails at 1,000,000 ms is tried again
  // from 1,300,000 ms, not on the next tick.
  g_version_publish_next_ms = now_ms + kVersionLookEveryMs;
  if (failed) core::log("[heartbeat] version-signal publish skipped (" + failure + ")", "DEBUG");
}

// Step 7: the outcome of an app-driven update, until nothing more is owed in this process.
asio::awaitable<void> publish_update_outcome(std::string device_id, std::int64_t now_ms) {
  if (g_update_result_published) co_return;
  try {
    auto consume = [] { return _consume_pending_update_result(); };
    std::optional<Record> ur = co_await core::run_blocking(std::move(consume));
    // No outcome yet means one of three things: nothing is owed and the step is finished for good,
    // an update is running and gets an "installing" status, or a report is pending with nothing
    // running and the next tick asks again.
    if (!ur) {
      auto pending_fn = [] { return _update_report_pending(); };
      const bool pending = co_await core::run_blocking(std::move(pending_fn));
      if (!pending) {
        g_update_result_published = true;
        co_return;
      }
      auto live_fn = [] { return _update_in_flight(); };
      std::optional<Record> live = co_await core::run_blocking(std::move(live_fn));
      if (live && now_ms >= g_update_live_next_ms) {
        // Set before the write, whose result is ignored, so a failed status also waits 20 s, about
        // four ticks.
        g_update_live_next_ms = now_ms + _UPDATE_LIVE_REPUBLISH_MS;
        auto text = [&live](const char* key) {
          auto it = live->find(key);
          return it != live->end() && it->is_string() && !it->get<std::string>().empty() ? it->get<std::string>()
                                                                                         : std::string();
        };
        Record status{{"state", "installing"}, {"current", text("current")}, {"latest", text("latest")}, {"reason", ""}};
        auto write = [device_id, status] { return _write_update_status(device_id, status); };
        (void)co_await core::run_blocking(std::move(write));
      }
      co_return;
    }
    const Record outcome = *ur;
    auto write = [device_id, outcome] { return _write_update_status(device_id, outcome); };
    const bool ok = co_await core::run_blocking(std::move(write));
    if (!ok) {
      core::log("[update] pending outcome not published yet — retrying on the next heartbeat", "WARN");
      co_return;
    }
    // The order is write, discard, then latch: the pending outcome is given up only once the write
    // has reported success, and a failure before the latch leaves the step open for the next tick.
    auto discard = [] { _discard_pending_update_result(); };
    co_await core::run_blocking(std::move(discard));
    g_update_result_published = true;
    auto text = [&outcome](const char* key) {
      auto it = outcome.find(key);
      return it != outcome.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string state = text("state");
    std::string line = "[update] published pending outcome: state=" + state + " current=" + text("current");
    if (!text("reason").empty()) line += " reason=" + text("reason");
    core::log(line, state == "installed" ? "INFO" : "WARN");
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    core::log(std::string("[update] pending-outcome publish skipped (") + e.what() + ")", "WARN");
  }
}

}  // namespace

// The failure count and the last heartbeat time are not reset here.
void detail::reset_heartbeat_state() {
  g_last_published_version_fields.reset();
  g_version_publish_next_ms = 0;
  g_update_result_published = false;
  g_update_live_next_ms = 0;
}

asio::awaitable<void> _heartbeat_loop() {
  while (true) {
    bool wrote = false;
    bool not_found = false;
    std::string device_id;
    std::shared_ptr<firebase::FirestoreClient> db;
    try {
      device_id = core::load_device_id().value_or("");
      db = cloud::_firebase_db.load();
      if (db && !device_id.empty()) {
        const int workers = core::load_worker_count();
        Record fields{{"lastHeartbeat", static_cast<long long>(core::epoch_now_ms())},
                      {"status", "active"},
                      {"pairConfirmedAt", true},
                      {"workerCount", workers}};
        fields["expireAt"] = firebase::DELETE_FIELD;
        // An update fails on a missing document, which the removal check below relies on; a set
        // would create the document again and hide the removal.
        auto write = [db, device_id, fields] { db->document("devices/" + device_id).update(fields); };
        co_await bounded(std::move(write));
        // Taken after the write returned, so it can be later than the lastHeartbeat sent.
        _last_heartbeat_at_ms = core::epoch_now_ms();
        if (const auto failures = _heartbeat_failures.load(); failures > 0) {
          core::log("[heartbeat] recovered after " + std::to_string(failures) + " consecutive failures");
          _heartbeat_failures = 0;
        }
        wrote = true;
      }
    } catch (const std::exception& e) {
      core::rethrow_if_cancelled();
      not_found = is_not_found(e);
      const auto count = ++_heartbeat_failures;
      core::log("[heartbeat] write failed (consecutive=" + std::to_string(count) + "): " + detail_of(e), "WARN");
      // The third failure in a row drops the client, and this loop leaves the count standing.
      // After a rebuild, a success logs a recovery after 3 failures, while another failure makes
      // it 4 and drops the new client at once. A missing document is counted too but never dropped
      // for here.
      if (!not_found && count >= HEARTBEAT_REINIT_THRESHOLD && cloud::_firebase_db.load()) {
        core::log("[heartbeat] " + std::to_string(count) +
                      " consecutive failures — dropping client; reconnect loop will rebuild",
                  "WARN");
        // The reason first: whoever sees the client gone also sees why.
        cloud::_firebase_down_reason = cloud::DownReason::Transient;
        cloud::_firebase_db.store(nullptr);
      }
    }
    // Done after the handler because co_await is not allowed inside a catch block; db still holds
    // the client that the failed write used.
    if (not_found) {
      // An update of a document that does not exist: the device may be gone from its account.
      const bool gone = co_await device_document_gone(db, device_id);
      if (gone) device_removed(device_id);
    }
    // Both steps need the non-empty device id that a successful write implies, and both handle
    // their own failures, so neither ends the loop.
    if (wrote) {
      const std::int64_t now_ms = core::epoch_now_ms();
      co_await publish_version_fields(device_id, now_ms);
      co_await publish_update_outcome(device_id, now_ms);
    }
    // The pause follows the work, so the real period is 5 s plus the time the tick took.
    co_await core::wait_clock().sleep(std::chrono::seconds(HEARTBEAT_INTERVAL_SEC));
  }
}

asio::awaitable<void> _device_presence_loop() {
  while (true) {
    try {
      const std::string device_id = core::load_device_id().value_or("");
      auto db = cloud::_firebase_db.load();
      // The read is made only with a client and an id at hand; a failed read gives false and
      // changes nothing until the next round.
      if (db && !device_id.empty() && co_await device_document_gone(db, device_id)) device_removed(device_id);
    } catch (const std::exception& e) {
      core::rethrow_if_cancelled();
      core::log(std::string("[heartbeat] device presence check failed: ") + e.what(), "DEBUG");
    }
    co_await core::wait_clock().sleep(std::chrono::seconds(DEVICE_PRESENCE_INTERVAL_SEC));
  }
}

}  // namespace zv::serve
