// The last outcome of each agent and phase of a run, kept in a process-wide memo and written
// to the research document by the ordered status writer (the caller never waits on the store).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/record.hpp"

namespace zv::cloud {

inline constexpr size_t _STATUS_BY_RID_CAP = 64;

// The allowed status values.
bool terminal_status_allowed(const std::string& status);

// A memo: research ids in insertion order, each with its key -> status map.
template <class Key>
class StatusMemo {
 public:
  // Records `status` under rid/key; a new rid goes last and the oldest ones beyond the cap go.
  void record(const std::string& rid, const Key& key, const std::string& status) {
    auto it = find(rid);
    if (it == items_.end()) {
      items_.emplace_back(rid, std::map<Key, std::string>{});
      while (items_.size() > _STATUS_BY_RID_CAP) items_.erase(items_.begin());
      it = std::prev(items_.end());
    }
    it->second[key] = status;
  }
  std::optional<std::string> lookup(const std::string& rid, const Key& key) const {
    for (const auto& [r, m] : items_)
      if (r == rid) {
        auto k = m.find(key);
        if (k != m.end()) return k->second;
        return std::nullopt;
      }
    return std::nullopt;
  }
  // The map of one research id (empty when it is not recorded).
  std::map<Key, std::string> of(const std::string& rid) const {
    for (const auto& [r, m] : items_)
      if (r == rid) return m;
    return {};
  }
  std::vector<std::string> rids() const {
    std::vector<std::string> out;
    for (const auto& [r, m] : items_) out.push_back(r);
    return out;
  }
  void clear() { items_.clear(); }

 private:
  using Items = std::vector<std::pair<std::string, std::map<Key, std::string>>>;
  typename Items::iterator find(const std::string& rid) {
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (it->first == rid) return it;
    return items_.end();
  }
  Items items_;
};

// Records the status in the memo (under one lock over both maps).
void _record_terminal_status(StatusMemo<std::string>& store, const std::string& rid,
                             const std::string& key, const std::string& status);
void _record_terminal_status(StatusMemo<int>& store, const std::string& rid, int key,
                             const std::string& status);

// Records and queues the write of one agent's `status` (`statusReason`, `statusDetail` when
// given) on the current run's document. A transient unforced "running" after "complete" or
// "skipped" is ignored. Never blocks on the store; never throws.
void _write_agent_terminal_status(const std::string& agent_key, const std::string& status,
                                  bool force = false, const std::string& reason = "",
                                  const std::string& detail = "");

// Records and queues the write of one phase's `status` in the document's `phases` array; a
// phase also takes "stopped" (the user stopped the run in it).
void _write_phase_terminal_status(int phase_num, const std::string& status);

// The write bodies (run by the status writer) for the research they were recorded under.
void _do_agent_terminal_status_write(const std::string& uid, const std::string& rid,
                                     const std::string& agent_key, const std::string& status,
                                     const std::string& reason, const std::string& detail);
void _do_phase_terminal_status_write(const std::string& uid, const std::string& rid, int phase_num,
                                     const std::string& status);

// The copy of a run's meta record (`agents`, `phases`, `status`, `phase`, `updatedAt`) onto the
// research document of uid/rid, merged with the document as it is: agents and phases key by
// key and phase by phase, a status the document already holds staying (statuses move only
// through the writers above); a copy made at an earlier phase than the document's leaves its
// `status` and `phase` alone. Never creates the document. False, with a WARN line, when the
// write fails; never throws. The status writer is the one writer of `phases` and of the agents'
// statuses: `_queue_meta_copy` hands it the copy, after the status writes queued before it.
bool _copy_meta_to_research_doc(const std::string& uid, const std::string& rid, const Record& copy);
void _queue_meta_copy(const std::string& uid, const std::string& rid, const Record& copy);

// Readers of the memo under the current research id.
std::optional<std::string> recorded_agent_status(const std::string& agent_key);
std::optional<std::string> recorded_phase_status(int phase_num);
std::map<std::string, std::string> recorded_agent_statuses();
std::map<int, std::string> recorded_phase_statuses();
// The same under a given research id (a save bound to its run).
std::map<std::string, std::string> recorded_agent_statuses_of(const std::string& rid);
std::map<int, std::string> recorded_phase_statuses_of(const std::string& rid);

namespace detail {
// The research ids each memo holds, oldest first, and an empty start (tests).
std::vector<std::string> agent_memo_rids();
void clear_status_memos();
// Records an agent's status in the memo alone, as a write with a store would (tests).
void remember_agent_status(const std::string& rid, const std::string& agent_key, const std::string& status);
// The researches whose lost meta copy waits to be taken again: at most `kLostCopiesKept`, the
// most recent ones.
inline constexpr std::size_t kLostCopiesKept = 64;
std::vector<std::string> lost_copy_rids();
}  // namespace detail

}  // namespace zv::cloud
