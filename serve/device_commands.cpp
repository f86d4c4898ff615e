/*
 * Turns documents added under a device's Firestore command collection into actions on this worker:
 * hard reset, storage wipe, restart, update and update check. Installing fills a serve slot; when
 * that slot is called, it sweeps out processed documents and opens a listener whose snapshots go
 * change by change through one handler. The handler drops processed and stale commands, checks the
 * sender of the two destructive ones, and takes the document out of play before it acts. That
 * order matters because a restart ends the process, and a document left unprocessed would be
 * delivered again to the next listener.
 */
#include "serve/device_commands.hpp"

#include <cmath>
#include <exception>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "cloud/connection.hpp"
#include "core/device_config.hpp"
#include "core/epoch_clock.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/record.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "serve/hard_reset.hpp"
#include "serve/job_queue.hpp"
#include "serve/run_folders.hpp"
#include "serve/server.hpp"
#include "serve/server_exit.hpp"
#include "serve/update_command.hpp"
#include "serve/update_status.hpp"
#include "serve/version_hooks.hpp"

namespace zv::serve {

namespace fs = std::filesystem;

namespace {

// Only the device's owner may reset the device or wipe its folders.
bool sent_by_owner(const Record& data) {
  // With no paired uid stored nobody counts as the owner, so both destructive commands are refused
  // on an unpaired device.
  const auto paired = core::load_paired_uid();
  if (!paired || paired->empty()) return false;
  return data.contains("submittedBy") && data["submittedBy"].is_string() &&
         data["submittedBy"].get<std::string>() == *paired;
}

// Stale when `timestamp` is a finite number above 0 more than STALE_COMMAND_AGE_MS in the past.
bool is_stale(const Record& data) {
  // A command without a usable timestamp is treated as fresh and still runs.
  if (!data.contains("timestamp")) return false;
  const Record& ts = data["timestamp"];
  std::int64_t stamp = 0;
  if (ts.is_number_integer()) {
    stamp = ts.get<std::int64_t>();
  } else if (ts.is_number_float()) {
    const double d = ts.get<double>();
    // Non-finite stamps, and stamps beyond any clock, never go stale.
    if (!std::isfinite(d) || d >= 9.0e18) return false;
    // The range check above has to come before this cast, since converting a double too large for
    // 64 bits is undefined.
    stamp = static_cast<std::int64_t>(d);
  } else {
    return false;
  }
  // Zero and negative stamps count as no stamp. A stamp in the future gives a negative age below,
  // so it is not stale either.
  if (stamp <= 0) return false;
  return core::epoch_now_ms() - stamp > STALE_COMMAND_AGE_MS;
}

// The trimmed action; a value that is not text names no command.
std::string action_of(const Record& data) {
  // A missing or null action gives the empty string. Any other non-text value comes back as its
  // JSON text, so the number 5 shows as "5" in the log, matches no command, and its document is
  // still consumed.
  if (!data.contains("action") || data["action"].is_null()) return "";
  const Record& a = data["action"];
  if (!a.is_string()) return core::dumps(a);
  return core::strip(a.get<std::string>());
}

// Deletes a taken document, falling back to the `processed` mark.
void consume(const firebase::DocumentSnapshot& doc) {
  // Either outcome keeps the command from running twice: a deleted document is gone, and a marked
  // one is skipped by the handler and removed by the sweep at the next listener start. If both
  // writes fail, the caller still carries on with the action.
  try {
    doc.reference().delete_();
  } catch (const std::exception& e) {
    try {
      doc.reference().update({{"processed", true}});
    } catch (...) {
    }
    core::log("[device-cmds] doc cleanup failed for " + doc.id() + ": " + e.what(), "WARN");
  }
}

// Actions that worker 1 alone carries out. Other workers must leave the document untouched, or
// worker 1 might not see it.
bool worker_one_action(const std::string& action) {
  return action == "update" || action == "check-update" || action == "restart";
}

void handle_change(const std::string& device_id, const std::optional<asio::any_io_executor>& loop,
                   const firebase::DocumentChange& change) {
  // The `processed` marks written here come back as modifications and deletions as removals, so
  // only additions may start an action.
  if (change.type != firebase::DocumentChange::ADDED) return;
  const firebase::DocumentSnapshot& doc = change.document;
  const Record data = doc.exists() && doc.data().is_object() ? doc.data() : Record::object();
  if (core::truthy(data, "processed")) return;
  // Staleness is judged before the action is read, so a device that was offline does not carry out
  // old commands on reconnecting. The document is marked, not deleted, and the next startup sweep
  // removes it.
  if (is_stale(data)) {
    try {
      doc.reference().update({{"processed", true}, {"staleSkipped", true}});
    } catch (...) {
    }
    return;
  }
  const std::string action = action_of(data);
  core::log("[device-cmds] received action=" + detail::quoted_action(action) + " doc=" + doc.id());

  if ((action == "hard_reset" || action == "clear_local_storage") && !sent_by_owner(data)) {
    const std::string label = action == "hard_reset" ? "HARD_RESET" : "CLEAR_LOCAL_STORAGE";
    core::log("[device-cmds] " + label + ": refusing — submittedBy is not the device owner", "WARN");
    // A refused command is consumed too, so it is not delivered and refused again at the next
    // start.
    consume(doc);
    return;
  }
  // The reset is handed the document itself, so here it is only marked and not deleted. A failed
  // mark is logged and the reset goes ahead.
  if (action == "hard_reset") {
    try {
      doc.reference().update({{"processed", true}});
    } catch (const std::exception& e) {
      core::log("[device-cmds] processed-marker write failed for " + doc.id() + ": " + e.what(), "DEBUG");
    }
  } else if (worker_one_action(action) && core::WORKER_ID != 1) {
    return;
  } else {
    consume(doc);
  }

  // An unknown action matches no branch; its document is already consumed, so it has no further
  // effect.
  if (action == "hard_reset") {
    _run_hard_reset(doc, loop);
  } else if (action == "clear_local_storage") {
    _clear_local_storage();
  } else if (action == "restart") {
    _handle_restart_command(device_id);
  } else if (action == "update") {
    _handle_update_command(data, device_id, loop);
  } else if (action == "check-update") {
    _handle_check_update_command(device_id);
  }
}

}  // namespace

namespace detail {
// Puts the action on one log line, in single quotes unless it holds ' and no ". So it's becomes
// "it's", while text with both kinds keeps single quotes and escapes each ' with a backslash.
std::string quoted_action(const std::string& action) {
  const bool dq = action.find('\'') != std::string::npos && action.find('"') == std::string::npos;
  const char q = dq ? '"' : '\'';
  std::string out(1, q);
  // Read as unsigned, bytes from 0x80 up are not mistaken for control characters, so UTF-8 text
  // passes through unchanged.
  for (unsigned char c : action) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(q)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      // High digit first: byte 0x1b gives 1 and then b, written \x1b.
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}
}  // namespace detail

void _on_snap(const std::string& device_id, const std::optional<asio::any_io_executor>& loop,
              const firebase::WatchSnapshot& snap) {
  for (const auto& change : snap.changes) {
    // One bad document never costs the rest of its delivery, which the store sends only once.
    try {
      handle_change(device_id, loop, change);
    } catch (const std::exception& e) {
      core::log("[device-cmds] command " + change.document.id() + " failed: " + e.what(), "WARN");
    } catch (...) {
      core::log("[device-cmds] command " + change.document.id() + " failed", "WARN");
    }
  }
}

// Removes the run folders under the queues directory except the active run's. With folders A, B
// and C, C active and both others removed, the log reads "wiped 2 dir(s); preserved active run C".
void _clear_local_storage() {
  const fs::path root = core::_queues_dir();
  std::optional<std::string> active;
  if (auto t = core::_tracks_dir()) active = t->filename().string();
  const std::string prefix = "[device-cmds] CLEAR_LOCAL_STORAGE: ";
  int wiped = 0;
  int preserved = 0;
  std::error_code ec;
  if (fs::exists(root, ec)) {
    try {
      // Read once before the walk, so each folder is judged against the same set of queued runs.
      const std::set<std::string> in_line = run_folders_in_line();
      wiped += remove_removal_leftovers(root, prefix);
      for (const auto& entry : fs::directory_iterator(root)) {
        std::error_code sec;
        // `is_directory` follows symbolic links, so links need their own test to keep the wipe
        // from acting on a folder they point to.
        if (!entry.is_directory(sec) || entry.is_symlink(sec)) continue;
        const std::string name = entry.path().filename().string();
        if (is_removal_name(name)) continue;  // another process's removal at work
        if (active && name == *active) {
          ++preserved;
          continue;
        }
        // Folders that could not be removed, or were kept, do not raise the count.
        if (remove_run_folder(entry.path(), in_line, prefix).fate == FolderFate::removed) ++wiped;
      }
    } catch (const std::exception& e) {
      core::log(prefix + "walk failed: " + e.what(), "WARN");
    }
  }
  std::string line = prefix + "wiped " + std::to_string(wiped) + " dir(s)";
  if (active && preserved != 0) line += "; preserved active run " + *active;
  core::log(line);
}

// Restarts only when something will start the process again and no run is active or queued.
// Refusals are reported through the update status; the command is already consumed by then, so
// nothing here tries it again later.
void _handle_restart_command(const std::string& device_id) {
  const auto hooks = version_hooks();
  const std::string current = hooks.installed_version ? hooks.installed_version() : "";
  auto status = [&](const char* state, const char* reason) {
    Record s = Record::object();
    s["state"] = state;
    s["current"] = current.empty() ? Record() : Record(current);
    s["latest"] = nullptr;
    s["reason"] = reason;
    _write_update_status(device_id, s);
  };
  const auto serve = serve_hooks();
  // An unset hook counts as not supervised: exiting then could leave the device without a backend.
  if (!(serve.detect_supervised && serve.detect_supervised())) {
    core::log("[device-cmds] RESTART: not supervised (no OS auto-start) — refusing; nothing would relaunch the backend",
              "WARN");
    status("failed", "not supervised — restart it on the machine");
    return;
  }
  bool busy = core::_QUEUE_STATE.get_or<bool>("running", false);
  // The running flag alone misses jobs still waiting in the queue. If the queue cannot be read,
  // the flag's answer stands.
  try {
    if (auto q = registered_job_queue(); q && q->qsize() > 0) busy = true;
  } catch (...) {
  }
  if (busy) {
    core::log("[device-cmds] RESTART: deferred — a run is in progress", "WARN");
    status("deferred", "a research run is in progress");
    return;
  }
  core::log("[device-cmds] RESTART: cycling this worker so the supervisor respawns it on the installed build");
  _schedule_server_exit("device-restart", 1.5);
}

// Gives no registration when the store or device id is missing, or when listening fails.
std::optional<firebase::ListenerRegistration> _start_device_command_listener(
    const std::string& /*uid*/, const std::string& device_id, std::optional<asio::any_io_executor> loop) {
  auto db = cloud::_firebase_db.load();
  if (!db || device_id.empty()) {
    core::log("[device-cmds] not starting — missing device_id/firebase", "DEBUG");
    return std::nullopt;
  }
  const firebase::CollectionReference col = db->collection("devices/" + device_id + "/commands");
  // Sweeping first keeps old processed documents out of the listener's initial delivery. A failed
  // sweep is harmless to that delivery, since the handler skips them anyway.
  try {
    col.where("processed", "==", true).stream([](const firebase::DocumentSnapshot& d) {
      try {
        d.reference().delete_();
      } catch (...) {
      }
      return true;
    });
  } catch (const std::exception& e) {
    core::log(std::string("[device-cmds] startup sweep failed: ") + e.what(), "DEBUG");
  }
  try {
    // It lives as long as the worker: a stream the store ends for good is opened again.
    auto reopening = std::make_shared<firebase::Reopening>("[device-cmds] the device command listener",
                                                           loop ? *loop : core::loop().get_executor());
    firebase::ListenerRegistration reg = col.on_snapshot(
        [device_id, loop, reopening](const firebase::WatchSnapshot& snap) {
          reopening->heard();
          _on_snap(device_id, loop, snap);
        },
        reopening->on_error());
    reopening->attach(reg);
    core::log("Device command listener started for device " + core::cut_chars(device_id, 24) + "…");
    return reg;
  } catch (const std::exception& e) {
    core::log(std::string("Could not start device command listener: ") + e.what(), "WARN");
    return std::nullopt;
  }
}

void _install_device_commands() {
  // Changes one slot in a copy and writes the whole set back, which keeps the slots others have
  // filled. The loop's executor is looked up when the slot is called, not at installation.
  ServeSlots slots = serve_slots();
  slots.start_device_command_listener = [](const std::string& uid, const std::string& device_id) {
    return _start_device_command_listener(uid, device_id, core::loop().get_executor());
  };
  set_serve_slots(std::move(slots));
}

}  // namespace zv::serve
