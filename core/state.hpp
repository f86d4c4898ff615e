// Process-wide state shared by many subsystems: the queue record, the recent-events ring,
// the tier-escalation table and the locks created with them. All of it is created once by
// the module load (`_init_shared_state`) and only changed in place afterwards.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/record.hpp"

namespace zv::core {

// The serve process's queue record: a string-keyed record of mixed values (flags, counters,
// the job record, hooks, locks, the queue reference). Keys keep their insertion order. Each
// read or write of one key is atomic with respect to the others; it may be touched from the
// event loop and from the Firestore listener threads.
class QueueState {
 public:
  // The keys in their order.
  std::vector<std::string> keys() const;
  bool contains(const std::string& key) const;
  // The value under `key`; an empty std::any when the key is missing or holds nothing.
  std::any get(const std::string& key) const;
  // The value as T; `fallback` when the key is missing, holds nothing or holds another type.
  template <class T>
  T get_or(const std::string& key, T fallback) const {
    std::any v = get(key);
    if (const T* p = std::any_cast<T>(&v)) return *p;
    return fallback;
  }
  // Sets `key` (a new key goes at the end); an empty std::any stores "nothing".
  void set(const std::string& key, std::any value);
  // Removes `key`; nothing when it is missing.
  void erase(const std::string& key);
  // Fills the eleven initial keys in their order, dropping anything held before.
  void init();

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::any>> items_;
};

// The types the documented keys hold once in use.
using QueueLock = std::shared_ptr<std::mutex>;  // `_hard_reset_lock`, `_pending_enq_lock`

extern QueueState _QUEUE_STATE;

// Locks created unlocked at load: one queue-position recompute at a time, one credential
// heal at a time, and the guard of the in-progress upload count.
extern std::mutex _ETA_RECOMPUTE_LOCK;
extern std::mutex _grpc_heal_lock;
extern std::mutex _inflight_uploads_lock;
extern int _inflight_uploads;

// True for a one-shot run started from the command line (set by the command-line entry).
extern bool _cli_mode;

// The last events that `emit_event` built, oldest first; touched only on the event loop.
class EventRing {
 public:
  static constexpr size_t kCapacity = 50;
  void append(Record event);
  const std::deque<Record>& items() const { return items_; }
  size_t size() const { return items_.size(); }

 private:
  std::deque<Record> items_;
};

extern EventRing _recent_events;

// What the table holds: run control, which stands above core, derives its record of one
// operation's escalation from this and casts back on the way out.
class TierEscalationRecord {
 public:
  virtual ~TierEscalationRecord() = default;
};

// Tier-escalation records by "operation:agent", in insertion order; touched only on the
// event loop. Filled and emptied through run control's operations.
class TierEscalations {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<TierEscalationRecord>>;
  // The record under `key`, or null.
  std::shared_ptr<TierEscalationRecord> find(const std::string& key) const;
  // Stores `value` under `key` (replacing an existing record in its place).
  void put(const std::string& key, std::shared_ptr<TierEscalationRecord> value);
  void clear() { items_.clear(); }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const std::vector<Entry>& items() const { return items_; }

 private:
  std::vector<Entry> items_;
};

extern TierEscalations _tier_escalations;

// The page observers' latest stream reading per observed page, by page serial; touched only
// on the event loop. The run-state reset empties it at the start of every run.
extern std::map<std::int64_t, Record> _agent_streams;
// The last progress the pollers saw per agent key (one record); touched only on the loop.
extern Record _last_progress;

// The queue record with its initial keys and the three locks (load order).
void _init_queue_state();
// An empty escalation table.
void _init_tier_escalations();
// An empty ring.
void _init_recent_events();

}  // namespace zv::core
