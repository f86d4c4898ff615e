// The Firestore client: one per process, shared by every thread. All calls block; from the
// event loop, run them through core::run_blocking.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "firebase/batch.hpp"
#include "firebase/listener.hpp"
#include "firebase/options.hpp"
#include "firebase/snapshot.hpp"
#include "firebase/status.hpp"
#include "firebase/transaction.hpp"
#include "firebase/values.hpp"

namespace zv::firebase {

class FirestoreClient {
 public:
  // Sets up the channel; nothing is sent until the first call.
  explicit FirestoreClient(FirestoreOptions options);

  const std::string& project() const;
  const std::string& database() const;
  bool emulated() const;

  // "users" or "users/u1/researches" (an odd number of segments).
  CollectionReference collection(const std::string& path) const;
  // "users/u1" (an even number of segments).
  DocumentReference document(const std::string& path) const;
  // Reads several documents at once; results in the order of `refs`.
  std::vector<DocumentSnapshot> get_all(const std::vector<DocumentReference>& refs) const;

  WriteBatch batch() const;

  // Runs `body(Transaction&)` in a transaction (see transaction.hpp) and returns its result.
  template <class F>
  auto run_transaction(F&& body, TransactionOptions options = {}) const
      -> std::invoke_result_t<F, Transaction&> {
    using R = std::invoke_result_t<F, Transaction&>;
    if constexpr (std::is_void_v<R>) {
      detail::run_transaction(
          conn_, [&](Transaction& tx) { body(tx); }, options);
    } else {
      std::optional<R> result;
      detail::run_transaction(
          conn_, [&](Transaction& tx) { result.emplace(body(tx)); }, options);
      return std::move(*result);
    }
  }

  // The precondition "the document's last update time is still `last_update_time`".
  Precondition write_option(const Timestamp& last_update_time) const {
    return Precondition::last_update_time(last_update_time);
  }

  // The token source the client authenticates with (none when it sends no token).
  std::shared_ptr<Credentials> _credentials() const;

 private:
  std::shared_ptr<detail::Connection> conn_;
};

}  // namespace zv::firebase
