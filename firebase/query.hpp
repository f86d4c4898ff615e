// Queries over one collection: filters, order, limit; results read at once, streamed, or
// watched with a listener.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firebase/field_path.hpp"
#include "firebase/values.hpp"

namespace zv::firebase {

namespace detail {
class Connection;
}
class DocumentSnapshot;
class ListenerRegistration;
struct WatchSnapshot;
class FirestoreError;
class Transaction;

// Called on the listener's own thread with each consistent snapshot (see listener.hpp).
using SnapshotCallback = std::function<void(const WatchSnapshot&)>;
// Called once, on the listener's thread, when the listener ends for good on an error.
using ListenErrorCallback = std::function<void(const FirestoreError&)>;

class Query {
 public:
  enum class Direction { ASCENDING, DESCENDING };
  static constexpr Direction ASCENDING = Direction::ASCENDING;
  static constexpr Direction DESCENDING = Direction::DESCENDING;

  // `op` is one of "==", "!=", "<", "<=", ">", ">=", "array_contains", "in", "not-in",
  // "array_contains_any" (also spelled "array-contains", "not_in", "array-contains-any").
  // `field` is a dotted path; "__name__" compares document ids (a plain id or a full name).
  // "==" / "!=" with null or NaN become the store's is-null / is-NaN tests.
  Query where(const std::string& field, const std::string& op, Record value) const;
  Query order_by(const std::string& field, Direction direction = ASCENDING) const;
  Query limit(int count) const;

  // Runs the query and hands each result to `fn` as it arrives; `fn` returns false to stop.
  void stream(const std::function<bool(const DocumentSnapshot&)>& fn) const;
  // All results, in the query's order.
  std::vector<DocumentSnapshot> get() const;

  // Watches the query's results; see listener.hpp.
  ListenerRegistration on_snapshot(SnapshotCallback callback,
                                   ListenErrorCallback on_error = {}) const;

  // Orders two results the way the query does (its order_by fields, then document name).
  bool result_less(const DocumentSnapshot& a, const DocumentSnapshot& b) const;

  struct Filter {
    FieldPath field;
    std::string op;  // normalised: "==", "!=", "<", "<=", ">", ">=", "array_contains", "in",
                     // "not_in", "array_contains_any"
    Record value;
  };
  struct Order {
    FieldPath field;
    Direction direction;
  };

 protected:
  Query(std::shared_ptr<detail::Connection> conn, std::string parent_path,
        std::string collection_id);

  std::shared_ptr<detail::Connection> conn_;
  std::string parent_path_;  // document path of the parent ("" for the database root)
  std::string collection_id_;
  std::vector<Filter> filters_;
  std::vector<Order> orders_;
  std::optional<int> limit_;

 private:
  friend class Transaction;
  friend struct QueryAccess;
  void run(const std::string& transaction,
           const std::function<bool(const DocumentSnapshot&)>& fn) const;
};

}  // namespace zv::firebase
