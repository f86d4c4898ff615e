// Snapshot listeners. A listener keeps one watch stream open on a thread of its own and calls
// its callback there with every consistent snapshot of its target: the first one as soon as
// the store has sent the whole current state (even when it is empty), then one for every
// change. A stream opened while the store is out of reach waits for the connection to come
// back; one that fails is opened again after a growing pause, resuming where it was.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "firebase/snapshot.hpp"
#include "firebase/status.hpp"

namespace zv::firebase {

struct DocumentChange {
  enum class Type { ADDED, MODIFIED, REMOVED };
  static constexpr Type ADDED = Type::ADDED;
  static constexpr Type MODIFIED = Type::MODIFIED;
  static constexpr Type REMOVED = Type::REMOVED;

  Type type;
  // The new version (for REMOVED: the last version that was seen).
  DocumentSnapshot document;
  // Position before and after the change in the target's ordered results (-1: not there).
  int old_index = -1;
  int new_index = -1;
};

struct WatchSnapshot {
  // Every document of the target, in the query's order (for a document listener: that one
  // document, which may not exist).
  std::vector<DocumentSnapshot> docs;
  // What changed since the previous snapshot: removals, then additions, then modifications.
  std::vector<DocumentChange> changes;
  Timestamp read_time;
};

namespace detail {
struct ListenerState;
}

// Handle of a running listener; copies share it. `unsubscribe` closes the listener's stream and
// waits until the store has ended it and the thread is done (unless called from the listener's
// own callback: the thread then ends on its own soon after); the last handle to go unsubscribes
// too, so keep one for as long as the listener should run.
// Opens the stream of an ended listener again without keeping the listener alive.
class ListenerReopener {
 public:
  ListenerReopener() = default;
  explicit ListenerReopener(std::weak_ptr<detail::ListenerState> s) : state_(std::move(s)) {}
  // Once the listener has ended by an error (its error callback has returned): the same target,
  // its watch resumed where it was, so only what changed since comes. False while it runs, once
  // it is unsubscribed or gone, and from the listener's own thread.
  bool reopen() const;

 private:
  std::weak_ptr<detail::ListenerState> state_;
};

class ListenerRegistration {
 public:
  ListenerRegistration() = default;
  explicit ListenerRegistration(std::shared_ptr<detail::ListenerState> state);
  void unsubscribe();
  // False once the listener has ended: unsubscribed and its stream closed, or ended by an error.
  bool active() const;
  ListenerReopener reopener() const;

 private:
  struct Owner;
  std::shared_ptr<Owner> owner_;
};

// A listener that lives as long as its holder: at every end of its stream, a final status
// included, one WARN line naming it and the end; after its pause (1 s, doubling to 30 s, and
// 1 s again once it hears a snapshot) the stream is opened again, posted to `loop` (the end is
// heard on the listener's own thread), `on_reopen` first. Give `on_error()` to `on_snapshot`,
// call `heard()` from the snapshot callback (which keeps this alive), and `attach` the
// registration `on_snapshot` returned.
class Reopening : public std::enable_shared_from_this<Reopening> {
 public:
  Reopening(std::string name, asio::any_io_executor loop, std::function<void()> on_reopen = {});
  std::function<void(const FirestoreError&)> on_error();
  void heard();
  void attach(const ListenerRegistration& reg);

 private:
  void ended(const FirestoreError& e);
  void reopen_now();

  const std::string name_;
  const asio::any_io_executor loop_;
  const std::function<void()> on_reopen_;
  std::mutex mu_;
  ListenerReopener reopener_;
  int ends_ = 0;
};

}  // namespace zv::firebase
