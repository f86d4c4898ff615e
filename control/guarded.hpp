// Values of the run-control surface that threads off the loop read (and, for the skip
// markers, change) while the loop writes them. Siblings share one lock, so a reader never
// sees half of an update that touches several of them.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace zv::control {

template <class T>
class Guarded {
 public:
  explicit Guarded(std::mutex& mu, T init = {}) : mu_(&mu), value_(std::move(init)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T get() const {
    std::lock_guard lk(*mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lk(*mu_);
    value_ = std::move(value);
  }
  // For an owner that already holds the shared lock.
  void set_locked(T value) { value_ = std::move(value); }

 private:
  std::mutex* mu_;
  T value_;
};

template <class K>
class GuardedSet {
 public:
  explicit GuardedSet(std::mutex& mu) : mu_(&mu) {}
  GuardedSet(const GuardedSet&) = delete;
  GuardedSet& operator=(const GuardedSet&) = delete;

  void add(K key) {
    std::lock_guard lk(*mu_);
    items_.insert(std::move(key));
  }
  // True when the key was there.
  bool erase(const K& key) {
    std::lock_guard lk(*mu_);
    return items_.erase(key) > 0;
  }
  bool contains(const K& key) const {
    std::lock_guard lk(*mu_);
    return items_.count(key) > 0;
  }
  bool empty() const {
    std::lock_guard lk(*mu_);
    return items_.empty();
  }
  std::size_t size() const {
    std::lock_guard lk(*mu_);
    return items_.size();
  }
  // A copy of the members.
  std::set<K> items() const {
    std::lock_guard lk(*mu_);
    return items_;
  }
  void clear() {
    std::lock_guard lk(*mu_);
    items_.clear();
  }

  // For an owner that already holds the shared lock.
  void insert_locked(K key) { items_.insert(std::move(key)); }
  bool erase_locked(const K& key) { return items_.erase(key) > 0; }
  void clear_locked() { items_.clear(); }

 private:
  std::mutex* mu_;
  std::set<K> items_;
};

template <class K, class V>
class GuardedMap {
 public:
  explicit GuardedMap(std::mutex& mu) : mu_(&mu) {}
  GuardedMap(const GuardedMap&) = delete;
  GuardedMap& operator=(const GuardedMap&) = delete;

  void set(K key, V value) {
    std::lock_guard lk(*mu_);
    items_.insert_or_assign(std::move(key), std::move(value));
  }
  std::optional<V> get(const K& key) const {
    std::lock_guard lk(*mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  bool erase(const K& key) {
    std::lock_guard lk(*mu_);
    return items_.erase(key) > 0;
  }
  bool contains(const K& key) const {
    std::lock_guard lk(*mu_);
    return items_.count(key) > 0;
  }
  bool empty() const {
    std::lock_guard lk(*mu_);
    return items_.empty();
  }
  std::map<K, V> items() const {
    std::lock_guard lk(*mu_);
    return items_;
  }
  void clear() {
    std::lock_guard lk(*mu_);
    items_.clear();
  }

  // For an owner that already holds the shared lock.
  bool erase_locked(const K& key) { return items_.erase(key) > 0; }
  void clear_locked() { items_.clear(); }

 private:
  std::mutex* mu_;
  std::map<K, V> items_;
};

}  // namespace zv::control
