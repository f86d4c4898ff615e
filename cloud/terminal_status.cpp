#include "cloud/terminal_status.hpp"

#include <mutex>

#include "cloud/connection.hpp"
#include "cloud/firestore.hpp"
#include "cloud/heal.hpp"
#include "cloud/ordered_writer.hpp"
#include "cloud/research_doc.hpp"
#include "core/console.hpp"
#include "core/text.hpp"

namespace zv::cloud {

namespace {

std::mutex& memo_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
StatusMemo<std::string>& agent_memo() {
  static auto* m = new StatusMemo<std::string>;
  return *m;
}
StatusMemo<int>& phase_memo() {
  static auto* m = new StatusMemo<int>;
  return *m;
}

}  // namespace

bool terminal_status_allowed(const std::string& status) {
  return status == "complete" || status == "skipped" || status == "errored" || status == "running";
}

void _record_terminal_status(StatusMemo<std::string>& store, const std::string& rid,
                             const std::string& key, const std::string& status) {
  std::lock_guard lock(memo_mutex());
  store.record(rid, key, status);
}

void _record_terminal_status(StatusMemo<int>& store, const std::string& rid, int key,
                             const std::string& status) {
  std::lock_guard lock(memo_mutex());
  store.record(rid, key, status);
}

void _write_agent_terminal_status(const std::string& agent_key, const std::string& status,
                                  bool force, const std::string& reason,
                                  const std::string& detail) {
  auto id = current_run_identity();
  if (!_firebase_db.load() || !id.set()) return;
  if (agent_key.empty() || !terminal_status_allowed(status)) return;
  const std::string key = core::to_lower_ascii(agent_key);
  {
    std::lock_guard lock(memo_mutex());
    if (status == "running" && !force) {
      auto prior = agent_memo().lookup(id.research_id, key);
      if (prior && (*prior == "complete" || *prior == "skipped")) {
        core::log("[" + agent_key +
                  "] Ignoring transient 'running' status write — agent already recorded '" +
                  *prior + "' (stale retry on a resolved card)");
        return;
      }
    }
    agent_memo().record(id.research_id, key, status);
  }
  try {
    status_writer().post([id, agent_key, status, reason, detail] {
      _do_agent_terminal_status_write(id.uid, id.research_id, agent_key, status, reason, detail);
    });
  } catch (const std::exception& e) {
    core::log(
        "Failed to dispatch agent-status thread (" + agent_key + "=" + status + "): " + e.what(),
        "WARN");
  }
}

void _write_phase_terminal_status(int phase_num, const std::string& status) {
  auto id = current_run_identity();
  if (!_firebase_db.load() || !id.set()) return;
  if (!terminal_status_allowed(status)) return;
  _record_terminal_status(phase_memo(), id.research_id, phase_num, status);
  try {
    status_writer().post([id, phase_num, status] {
      _do_phase_terminal_status_write(id.uid, id.research_id, phase_num, status);
    });
  } catch (const std::exception& e) {
    core::log("Failed to dispatch phase-status thread (phase=" + std::to_string(phase_num) +
                  ", status=" + status + "): " + e.what(),
              "WARN");
  }
}

void _do_agent_terminal_status_write(const std::string& uid, const std::string& rid,
                                     const std::string& agent_key, const std::string& status,
                                     const std::string& reason, const std::string& detail) {
  auto db = _firebase_db.load();
  if (!db || uid.empty() || rid.empty()) return;
  const std::string key = core::to_lower_ascii(agent_key);
  // The merge of this agent's own fields, sent as an update so that a research the user
  // deleted mid-run is not re-created holding only `agents` and `deviceId`.
  Record updates = Record::object();
  updates[detail::field_path({research_field::agents, key, "status"})] = status;
  if (!reason.empty())
    updates[detail::field_path({research_field::agents, key, "statusReason"})] = reason;
  if (!detail.empty())
    updates[detail::field_path({research_field::agents, key, "statusDetail"})] = detail;
  (void)_update_research_doc(uid, rid, updates);
}

void _do_phase_terminal_status_write(const std::string& uid, const std::string& rid, int phase_num,
                                     const std::string& status) {
  auto db = _firebase_db.load();
  if (!db || uid.empty() || rid.empty()) return;
  auto ref = db->document(research_doc_path(uid, rid));
  auto _op = [&] {
    auto snap = ref.get();
    const Record& data = snap.data();
    Record list = Record::array();
    if (data.is_object() && data.contains(research_field::phases) &&
        data[research_field::phases].is_array())
      list = data[research_field::phases];
    bool matched = false;
    for (auto& entry : list) {
      if (entry.is_object() && entry.contains("phase") && entry["phase"].is_number_integer() &&
          entry["phase"].get<long long>() == phase_num) {
        entry["status"] = status;
        matched = true;
        break;
      }
    }
    if (!matched)
      list.push_back(Record{{"phase", phase_num},
                            {"label", "Phase " + std::to_string(phase_num)},
                            {"startedAt", detail::now_ms()},
                            {"status", status}});
    ref.update(_be_payload(Record{{research_field::phases, list}}));
  };
  try {
    _grpc_write_with_heal(_op, "phase-status phase=" + std::to_string(phase_num));
  } catch (const std::exception& e) {
    core::log("Firestore phase-status write failed (phase=" + std::to_string(phase_num) +
                  ", status=" + status + "): " + e.what(),
              "WARN");
  }
}

std::optional<std::string> recorded_agent_status(const std::string& agent_key) {
  auto rid = _fb_research_id();
  std::lock_guard lock(memo_mutex());
  return agent_memo().lookup(rid, core::to_lower_ascii(agent_key));
}

std::optional<std::string> recorded_phase_status(int phase_num) {
  auto rid = _fb_research_id();
  std::lock_guard lock(memo_mutex());
  return phase_memo().lookup(rid, phase_num);
}

std::map<std::string, std::string> recorded_agent_statuses() {
  auto rid = _fb_research_id();
  std::lock_guard lock(memo_mutex());
  return agent_memo().of(rid);
}

std::map<int, std::string> recorded_phase_statuses() {
  auto rid = _fb_research_id();
  std::lock_guard lock(memo_mutex());
  return phase_memo().of(rid);
}

namespace detail {
std::vector<std::string> agent_memo_rids() {
  std::lock_guard lock(memo_mutex());
  return agent_memo().rids();
}
void clear_status_memos() {
  std::lock_guard lock(memo_mutex());
  agent_memo().clear();
  phase_memo().clear();
}
void remember_agent_status(const std::string& rid, const std::string& agent_key, const std::string& status) {
  std::lock_guard lock(memo_mutex());
  agent_memo().record(rid, core::to_lower_ascii(agent_key), status);
}
}  // namespace detail

}  // namespace zv::cloud
