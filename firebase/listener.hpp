// Snapshot listeners. A listener keeps one watch stream open on a thread of its own and calls
// its callback there with every consistent snapshot of its target: the first one as soon as
// the store has sent the whole current state (even when it is empty), then one for every
// change. The stream reconnects after failures with a growing pause, resuming where it was.
#pragma once

#include <memory>
#include <vector>

#include "firebase/snapshot.hpp"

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
class ListenerRegistration {
 public:
  ListenerRegistration() = default;
  explicit ListenerRegistration(std::shared_ptr<detail::ListenerState> state);
  void unsubscribe();
  // False once the listener has ended: unsubscribed and its stream closed, or ended by an error.
  bool active() const;

 private:
  struct Owner;
  std::shared_ptr<Owner> owner_;
};

}  // namespace zv::firebase
