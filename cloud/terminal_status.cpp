#include "cloud/terminal_status.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <mutex>

#include "cloud/connection.hpp"
#include "cloud/firestore.hpp"
#include "cloud/heal.hpp"
#include "cloud/ordered_writer.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/status_mark.hpp"
#include "core/console.hpp"
#include "core/record.hpp"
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

// The document's `phases` list (an empty one when it has none).
Record phases_of(const Record& data) {
  if (data.is_object() && data.contains(research_field::phases) &&
      data[research_field::phases].is_array())
    return data[research_field::phases];
  return Record::array();
}

// The first entry of `list` that is a map with this integer `phase`, or none.
Record* entry_of_phase(Record& list, long long phase) {
  for (auto& entry : list)
    if (entry.is_object() && entry.contains("phase") && entry["phase"].is_number_integer() &&
        entry["phase"].get<long long>() == phase)
      return &entry;
  return nullptr;
}

bool has_status(const Record& entry) {
  auto it = entry.find("status");
  return it != entry.end() && it->is_string() && !it->get<std::string>().empty();
}

// `copy`'s fields over `stored`'s, except a `status` the stored map already has: statuses
// are the status writer's, a copy only fills one that is missing.
void merge_keeping_status(Record& stored, const Record& copy) {
  const bool keep = has_status(stored);
  for (const auto& [key, value] : copy.items()) {
    if (key == "status" && keep) continue;
    stored[key] = value;
  }
}

// A meta copy that lost to conflicting writes on every attempt, per research: taken again at
// the research's next write on the status writer, unless a later copy landed first.
struct LostCopy {
  std::string uid;
  Record copy;
  std::optional<std::uint64_t> taken_at;
  std::uint64_t lost_at = 0;  // when it was lost (a tick of all of them)
};
std::uint64_t g_lost_tick = 0;  // under `lost_mutex()`
std::mutex& lost_mutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, LostCopy>& lost_copies() {
  static std::map<std::string, LostCopy> copies;
  return copies;
}

void retake_lost_copy(const std::string& rid);

// Reads and writes of one phase's status in the list while other writes keep landing between.
constexpr int kListAttempts = 5;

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
      retake_lost_copy(id.research_id);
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
      retake_lost_copy(id.research_id);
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
  // The list is read and written back on the status writer, which also writes the meta
  // copies, so no other write of this device lands between the read and the write; the web app
  // writes the list too (its own phases after the hand-over), so the list goes back only onto
  // the version it was read from, and is read again when another write came in between.
  auto _op = [&] {
    for (int attempt = 1;; ++attempt) {
      const auto snap = ref.get();
      Record list = phases_of(snap.data());
      if (Record* entry = entry_of_phase(list, phase_num)) {
        (*entry)["status"] = status;
      } else {
        list.push_back(Record{{"phase", phase_num},
                              {"label", "Phase " + std::to_string(phase_num)},
                              {"startedAt", detail::now_ms()},
                              {"status", status}});
      }
      try {
        const Record payload = _be_payload(Record{{research_field::phases, list}});
        if (snap.update_time())
          ref.update(payload, firebase::Precondition::last_update_time(*snap.update_time()));
        else
          ref.update(payload);
        return;
      } catch (const firebase::FirestoreError& e) {
        if (e.code() != firebase::StatusCode::FAILED_PRECONDITION || attempt >= kListAttempts) throw;
      }
    }
  };
  try {
    _grpc_write_with_heal(_op, "phase-status phase=" + std::to_string(phase_num));
  } catch (const std::exception& e) {
    core::log("Firestore phase-status write failed (phase=" + std::to_string(phase_num) +
                  ", status=" + status + "): " + e.what(),
              "WARN");
  }
}

namespace {

// Reads and writes of one meta copy while other writes keep landing between them.
constexpr int kCopyAttempts = 5;

// The copy as `_copy_meta_to_research_doc` makes it; one taken at status mark `taken_at` also
// leaves `status` and `phase` alone once a direct write of them was made since.
bool copy_meta(const std::string& uid, const std::string& rid, const Record& copy,
               std::optional<std::uint64_t> taken_at) {
  auto db = _firebase_db.load();
  if (!db || uid.empty() || rid.empty()) return false;
  auto ref = db->document(research_doc_path(uid, rid));
  // The copy is made on the version it read, and made again on the next one when another write
  // came in between: a direct write of the status that lands after the check is never overwritten.
  auto _op = [&] {
    for (int attempt = 1;; ++attempt) {
      const auto snap = ref.get();
      if (!snap.exists())
        throw firebase::FirestoreError(firebase::StatusCode::NOT_FOUND, "no research document " + rid);
      const Record& data = snap.data();
      Record updates = Record::object();
      if (auto it = copy.find(research_field::agents); it != copy.end() && it->is_object()) {
        Record agents = data.is_object() && data.contains(research_field::agents) &&
                                data[research_field::agents].is_object()
                            ? data[research_field::agents]
                            : Record::object();
        for (const auto& [key, value] : it->items()) {
          if (!value.is_object()) continue;
          if (!agents.contains(key) || !agents[key].is_object()) agents[key] = Record::object();
          merge_keeping_status(agents[key], value);
        }
        updates[research_field::agents] = std::move(agents);
      }
      if (auto it = copy.find(research_field::phases); it != copy.end() && it->is_array()) {
        Record list = phases_of(data);
        for (const auto& entry : *it) {
          if (!entry.is_object() || !entry.contains("phase") || !entry["phase"].is_number_integer())
            continue;
          if (Record* stored = entry_of_phase(list, entry["phase"].get<long long>()))
            merge_keeping_status(*stored, entry);
          else
            list.push_back(entry);
        }
        // In phase order, as the record keeps them (what is no phase entry stays in front).
        auto rank = [](const Record& e) {
          return e.is_object() && e.contains("phase") && e["phase"].is_number_integer() ? e["phase"].get<long long>()
                                                                                         : -1LL;
        };
        std::stable_sort(list.begin(), list.end(), [&](const Record& a, const Record& b) { return rank(a) < rank(b); });
        updates[research_field::phases] = std::move(list);
      }
      // A copy made at an earlier phase than the document shows is late: the run has moved on,
      // so its status and phase stay as they are. So is one taken before the run's last direct
      // write of the status or phase (a resume's "ongoing", a reset's "stopped").
      // An "ongoing" (or "paused") copy never lands over a final status either (a cancel's or a Stop's that
      // came before the run heard it, the watchdog's, a completion): a resume sets the research
      // "ongoing" itself before its run copies anything.
      const auto stored_phase = data.is_object() ? data.find("phase") : data.end();
      const Record stored_status = data.is_object() ? data.value("status", Record()) : Record();
      const Record copied_status = copy.value("status", Record());
      const bool over_final = (copied_status == Record(research_status::ongoing) ||
                               copied_status == Record(research_status::paused)) &&
                              stored_status.is_string() &&
                              status_in(kGateFinished, stored_status.get<std::string>());
      const bool overtaken = taken_at && *taken_at != detail::status_write_mark(rid);
      const bool late = over_final || overtaken ||
                        (copy.contains("phase") && copy["phase"].is_number_integer() && data.is_object() &&
                         stored_phase != data.end() && stored_phase->is_number_integer() &&
                         stored_phase->get<long long>() > copy["phase"].get<long long>());
      for (const auto& [key, value] : copy.items()) {
        if (key == research_field::agents || key == research_field::phases) continue;
        if (late && (key == "status" || key == "phase")) continue;
        updates[key] = value;
      }
      try {
        if (snap.update_time())
          ref.update(_be_payload(updates), firebase::Precondition::last_update_time(*snap.update_time()));
        else
          ref.update(_be_payload(updates));
        return;
      } catch (const firebase::FirestoreError& e) {
        if (e.code() != firebase::StatusCode::FAILED_PRECONDITION || attempt >= kCopyAttempts) throw;
      }
    }
  };
  try {
    _grpc_write_with_heal(_op, "meta copy " + detail::short8(rid) + "…");
    std::lock_guard lock(lost_mutex());
    lost_copies().erase(rid);  // a later copy has landed: a lost one has nothing left to say
    return true;
  } catch (const std::exception& e) {
    if (const auto* fe = dynamic_cast<const firebase::FirestoreError*>(&e);
        fe && fe->code() == firebase::StatusCode::FAILED_PRECONDITION) {
      std::lock_guard lock(lost_mutex());
      auto& lost = lost_copies();
      lost[rid] = LostCopy{uid, copy, taken_at, ++g_lost_tick};
      // Bounded: the copy lost longest ago goes first (its research's next write of its own
      // brings the status the copy would have said).
      while (lost.size() > detail::kLostCopiesKept) {
        auto oldest = lost.begin();
        for (auto it = lost.begin(); it != lost.end(); ++it)
          if (it->second.lost_at < oldest->second.lost_at) oldest = it;
        lost.erase(oldest);
      }
    }
    core::log("research doc update failed (uid=" + detail::short8(uid) + ".., rid=" + detail::short8(rid) +
                  "..): " + e.what(),
              "WARN");
    return false;
  }
}

}  // namespace

namespace {
void retake_lost_copy(const std::string& rid) {
  std::optional<LostCopy> lost;
  {
    std::lock_guard lock(lost_mutex());
    auto it = lost_copies().find(rid);
    if (it == lost_copies().end()) return;
    lost = std::move(it->second);
    lost_copies().erase(it);
  }
  (void)copy_meta(lost->uid, rid, lost->copy, lost->taken_at);
}
}  // namespace

bool _copy_meta_to_research_doc(const std::string& uid, const std::string& rid, const Record& copy) {
  return copy_meta(uid, rid, copy, std::nullopt);
}

void _queue_meta_copy(const std::string& uid, const std::string& rid, const Record& copy) {
  if (!_firebase_db.load() || uid.empty() || rid.empty()) return;
  try {
    const std::uint64_t mark = detail::status_write_mark(rid);
    status_writer().post([uid, rid, copy, mark] { (void)copy_meta(uid, rid, copy, mark); });
  } catch (const std::exception& e) {
    core::log(std::string("save_meta: firestore propagation failed: ") + e.what(), "WARN");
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

std::map<std::string, std::string> recorded_agent_statuses_of(const std::string& rid) {
  std::lock_guard lock(memo_mutex());
  return agent_memo().of(rid);
}

std::map<int, std::string> recorded_phase_statuses_of(const std::string& rid) {
  std::lock_guard lock(memo_mutex());
  return phase_memo().of(rid);
}

namespace detail {
std::vector<std::string> agent_memo_rids() {
  std::lock_guard lock(memo_mutex());
  return agent_memo().rids();
}
void clear_status_memos() {
  {
    std::lock_guard lock(memo_mutex());
    agent_memo().clear();
    phase_memo().clear();
  }
  std::lock_guard lock(lost_mutex());
  lost_copies().clear();
}
std::vector<std::string> lost_copy_rids() {
  std::lock_guard lock(lost_mutex());
  std::vector<std::string> out;
  for (const auto& [rid, lost] : lost_copies()) out.push_back(rid);
  return out;
}
void remember_agent_status(const std::string& rid, const std::string& agent_key, const std::string& status) {
  std::lock_guard lock(memo_mutex());
  agent_memo().record(rid, core::to_lower_ascii(agent_key), status);
}
}  // namespace detail

}  // namespace zv::cloud
