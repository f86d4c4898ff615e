#include "serve/update_command.hpp"

#include <set>

#include "cloud/connection.hpp"
#include "control/controls.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/epoch_clock.hpp"
#include "core/record_fields.hpp"
#include "core/state.hpp"
#include "serve/job_queue.hpp"
#include "serve/server.hpp"
#include "serve/server_exit.hpp"
#include "serve/update_reconcile.hpp"
#include "serve/update_status.hpp"
#include "serve/version_hooks.hpp"

namespace zv::serve {

namespace {

Record text_or_null(const std::string& s) { return s.empty() ? Record() : Record(s); }

Record status_of(const std::string& state, const Record& current, const Record& latest, const std::string& reason) {
  Record s = Record::object();
  s["state"] = state;
  s["current"] = current;
  s["latest"] = latest;
  s["reason"] = reason;
  return s;
}

std::string text_of(const Record& r, const char* key) {
  return r.is_object() && r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : "";
}

}  // namespace

void _handle_update_command(const Record& data, const std::string& device_id,
                            const std::optional<asio::any_io_executor>& loop) {
  const auto vh = version_hooks();
  const std::string cur = vh.installed_version ? vh.installed_version() : "";
  Record device = Record::object();
  try {
    auto db = cloud::_firebase_db.load();
    if (!db) throw std::runtime_error("no Firestore client");
    auto snap = db->document("devices/" + device_id).get();
    if (snap.exists() && snap.data().is_object()) device = snap.data();
  } catch (const std::exception& e) {
    core::log(std::string("[device-cmds] UPDATE: device read failed (") + e.what() + ") — refusing", "WARN");
    return;
  }
  // The device's recorded owner, and the paired owner of this backend, both have to match.
  const std::string owner = text_of(device, "ownerUid");
  const std::string by = text_of(data, "submittedBy");
  const std::string paired = core::load_paired_uid().value_or("");
  if (owner.empty() || by.empty() || by != owner || by != paired) {
    core::log("[device-cmds] UPDATE: refusing — submittedBy is not the device owner", "WARN");
    _write_update_status(device_id, status_of("failed", text_or_null(cur), nullptr, "not the device owner"));
    return;
  }
  const bool force = core::truthy(data, "force");
  const std::optional<Record> live = _update_in_flight();
  const bool clear_stuck = live && force;
  if (live && !force) {
    core::log("[device-cmds] UPDATE: one is already running — reporting progress instead of starting a second");
    const std::string rc = text_of(*live, "current");
    const std::string rl = text_of(*live, "latest");
    _write_update_status(device_id, status_of("installing", text_or_null(rc.empty() ? cur : rc), text_or_null(rl), ""));
    return;
  }
  const auto hooks = serve_hooks();
  if (!(hooks.detect_supervised && hooks.detect_supervised())) {
    core::log("[device-cmds] UPDATE: not supervised (no OS auto-start) — refusing remote update", "WARN");
    _write_update_status(device_id, status_of("failed", text_or_null(cur), nullptr,
                                              "not supervised — run `zelvane --update` on the machine"));
    return;
  }
  bool local_busy = core::_QUEUE_STATE.get_or<bool>("running", false);
  try {
    if (auto q = registered_job_queue(); q && q->qsize() > 0) local_busy = true;
  } catch (...) {
  }
  const bool busy = local_busy || core::truthy(device, "busyWorkerIds");
  if (busy && !force) {
    core::log("[device-cmds] UPDATE: deferred — a run is in progress (resend with force to override)");
    _write_update_status(device_id, status_of("deferred", text_or_null(cur), nullptr, "a research run is in progress"));
    return;
  }
  if (clear_stuck) {
    core::log("[device-cmds] UPDATE: forced past an in-flight record — discarding it");
    _discard_update_intent();
  }
  if (!hooks.perform_self_update) {
    const std::string reason = "self-update is not available in this build";
    _write_update_status(device_id, status_of("failed", text_or_null(cur), nullptr, reason));
    core::log("[device-cmds] UPDATE: no upgrade (failed: " + reason + ")");
    return;
  }
  const Record res = hooks.perform_self_update(true, true);
  const std::string state = text_of(res, "state");
  auto copied = [&](const char* k) { return res.is_object() && res.contains(k) ? res[k] : Record(); };
  _write_update_status(device_id, status_of(state, copied("current"), copied("latest"), text_of(res, "reason")));
  if (state != "started") {
    core::log("[device-cmds] UPDATE: no upgrade (" + state + ": " + text_of(res, "reason") + ")");
    return;
  }
  if (loop && local_busy) {
    try {
      asio::post(*loop, [] { control::_controls.request_stop(); });
      core::log("[device-cmds] UPDATE: signalled this worker's run to stop before the upgrade");
    } catch (const std::exception& e) {
      core::log(std::string("[device-cmds] UPDATE: request_stop dispatch failed: ") + e.what(), "WARN");
    }
  }
  const std::string latest = text_of(res, "latest");
  core::log("[device-cmds] UPDATE: upgrade launched (" + text_of(res, "current") + " → " +
            (latest.empty() ? "latest" : latest) +
            ") — this worker exits so the application installer can rebuild the program's environment");
  std::set<long long> protect;
  if (res.is_object() && res.contains("waiter_pid") && res["waiter_pid"].is_number_integer()) {
    const long long pid = res["waiter_pid"].get<long long>();
    if (pid != 0) protect.insert(pid);
  }
  _schedule_server_exit("device-update", 1.5, protect);
}

void _handle_check_update_command(const std::string& device_id) {
  Record fields = Record::object();
  try {
    const auto vh = version_hooks();
    if (vh.device_version_fields_fresh) fields = vh.device_version_fields_fresh();
    if (!fields.is_object()) fields = Record::object();
  } catch (...) {
    fields = Record::object();
  }
  fields["versionCheckedAt"] = core::epoch_now_ms();
  try {
    auto db = cloud::_firebase_db.load();
    if (!db) throw std::runtime_error("no Firestore client");
    db->document("devices/" + device_id).update(fields);
  } catch (const std::exception& e) {
    core::log(std::string("[device-cmds] check-update publish skipped: ") + e.what(), "DEBUG");
  }
}

}  // namespace zv::serve
