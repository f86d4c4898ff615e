/*
 * Defines the process-wide objects and the small containers behind them. The queue record and the
 * escalation table are vectors of key and value pairs, so a lookup scans from the front and
 * replacing a value keeps its place. QueueState locks its own mutex in each method; the ring and
 * the table take no lock. The init functions at the end put these objects and the upload count
 * back to their starting contents.
 */
#include "core/state.hpp"

namespace zv::core {

QueueState _QUEUE_STATE;
std::mutex _ETA_RECOMPUTE_LOCK;
std::mutex _grpc_heal_lock;
std::mutex _inflight_uploads_lock;
int _inflight_uploads = 0;
bool _cli_mode = false;
EventRing _recent_events;
TierEscalations _tier_escalations;
std::map<std::int64_t, Record> _agent_streams;
Record _last_progress = Record::object();

std::vector<std::string> QueueState::keys() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& [k, v] : items_) out.push_back(k);
  return out;
}

bool QueueState::contains(const std::string& key) const {
  std::lock_guard lk(mu_);
  for (const auto& [k, v] : items_) {
    if (k == key) return true;
  }
  return false;
}

// Hands out a copy made under the lock, so it stays usable after another thread replaces the key.
// A get() followed by a set() takes the lock twice and is not one atomic step.
std::any QueueState::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  for (const auto& [k, v] : items_) {
    if (k == key) return v;
  }
  return {};
}

void QueueState::set(const std::string& key, std::any value) {
  std::lock_guard lk(mu_);
  for (auto& [k, v] : items_) {
    if (k == key) {
      // The old value is destroyed while mu_ is held, so its destructor must not call back into
      // this record.
      v = std::move(value);
      return;
    }
  }
  items_.emplace_back(key, std::move(value));
}

void QueueState::erase(const std::string& key) {
  std::lock_guard lk(mu_);
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first == key) {
      items_.erase(it);
      return;
    }
  }
}

void QueueState::init() {
  std::lock_guard lk(mu_);
  items_.clear();
  items_.emplace_back("running", false);
  items_.emplace_back("current_job", std::any());
  items_.emplace_back("queue_ref", std::any());
  items_.emplace_back("recompute_fn", std::any());
  items_.emplace_back("persist_fn", std::any());
  items_.emplace_back("_hard_reset_lock", std::any());
  items_.emplace_back("last_completed_uid", std::any());
  items_.emplace_back("last_completed_rid", std::any());
  // Held as long long. any_cast needs the exact type, so get_or<int> on this key would return its
  // fallback.
  items_.emplace_back("last_be_done_at", 0LL);
  items_.emplace_back("_pending_listener_enqueues", 0LL);
  items_.emplace_back("_pending_enq_lock", std::any());
}

void EventRing::append(Record event) {
  // Added first, trimmed after: the 51st event pushes out the oldest.
  items_.push_back(std::move(event));
  while (items_.size() > kCapacity) items_.pop_front();
}

std::shared_ptr<TierEscalationRecord> TierEscalations::find(const std::string& key) const {
  for (const auto& [k, v] : items_) {
    if (k == key) return v;
  }
  return nullptr;
}

void TierEscalations::put(const std::string& key, std::shared_ptr<TierEscalationRecord> value) {
  for (auto& [k, v] : items_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  items_.emplace_back(key, std::move(value));
}

void _init_queue_state() {
  _QUEUE_STATE.init();
  // The three locks are constant-initialised, unlocked; the upload count starts at 0.
  _inflight_uploads = 0;
}

void _init_tier_escalations() { _tier_escalations.clear(); }
void _init_recent_events() { _recent_events = EventRing(); }

}  // namespace zv::core
