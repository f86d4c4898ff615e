// Read-then-write transactions. The body reads documents through the transaction, then
// queues writes; the writes are committed together when the body returns, and only if nothing
// it read changed meanwhile. On contention (ABORTED) the whole body runs again.
#pragma once

#include <chrono>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "firebase/batch.hpp"
#include "firebase/snapshot.hpp"

namespace zv::firebase {

class Transaction {
 public:
  Transaction(std::shared_ptr<detail::Connection> conn, std::string id);
  const std::string& id() const { return id_; }

  // Reads inside the transaction. All reads must come before the first write.
  DocumentSnapshot get(const DocumentReference& ref);
  std::vector<DocumentSnapshot> get(const Query& query);

  Transaction& set(const DocumentReference& ref, const Record& data, bool merge = false);
  Transaction& update(const DocumentReference& ref, const Record& fields,
                      const Precondition& precondition = {});
  Transaction& create(const DocumentReference& ref, const Record& data);
  Transaction& delete_(const DocumentReference& ref, const Precondition& precondition = {});

 private:
  friend struct TransactionRunner;
  void check_read_allowed() const;
  std::shared_ptr<detail::Connection> conn_;
  std::string id_;
  WriteBatch writes_;
};

struct TransactionOptions {
  // Runs of the body in all; contention past the last one fails with ABORTED.
  int max_attempts = 5;
};

// Waits for the rollbacks sent without waiting (a failed transaction's) to end, for at most
// `bound`; false when some are still in flight. The process's end calls it before it exits.
bool wait_rollbacks(std::chrono::steady_clock::duration bound);

namespace detail {
// Runs `body` in a transaction: begin, body, commit; again on ABORTED (see above). Any other
// failure (and the body's own exceptions) rolls the transaction back and is rethrown.
void run_transaction(const std::shared_ptr<Connection>& conn,
                     const std::function<void(Transaction&)>& body,
                     const TransactionOptions& options);
}  // namespace detail

}  // namespace zv::firebase
