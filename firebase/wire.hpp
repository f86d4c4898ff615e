// Building request messages and reading replies (internal to the client).
#pragma once

#include <google/firestore/v1/firestore.pb.h>

#include <string>

#include "firebase/snapshot.hpp"

namespace zv::firebase {

struct ReferenceAccess {
  static DocumentReference document(std::shared_ptr<detail::Connection> conn, std::string path);
  static CollectionReference collection(std::shared_ptr<detail::Connection> conn, std::string path);
};

struct QueryAccess {
  static const std::shared_ptr<detail::Connection>& connection(const Query& q) { return q.conn_; }
  // The parent's full resource name, and the query as a message.
  static std::string parent_name(const Query& q);
  static google::firestore::v1::StructuredQuery to_proto(const Query& q);
};

namespace detail {

namespace v1 = google::firestore::v1;

// The path below ".../documents/" of a full document name; throws when it is not in this database.
std::string path_from_name(const Connection& conn, const std::string& name);
DocumentSnapshot snapshot_from_document(const std::shared_ptr<Connection>& conn,
                                        const v1::Document& doc,
                                        const std::optional<Timestamp>& read_time);
DocumentSnapshot missing_snapshot(const std::shared_ptr<Connection>& conn, const std::string& name,
                                  const std::optional<Timestamp>& read_time);

// Reads documents by full name (inside `transaction` when it is not empty); results in the
// order of `names`.
std::vector<DocumentSnapshot> batch_get(const std::shared_ptr<Connection>& conn,
                                        const std::vector<std::string>& names,
                                        const std::string& transaction = {});

// One write message per operation (see DocumentReference for their meaning). Throw
// std::invalid_argument on data that cannot be written that way.
v1::Write set_write(const std::string& name, const Record& data, bool merge);
v1::Write update_write(const std::string& name, const Record& fields,
                       const Precondition& precondition);
v1::Write create_write(const std::string& name, const Record& data);
v1::Write delete_write(const std::string& name, const Precondition& precondition);

// Commits writes (inside `transaction` when it is not empty).
std::vector<WriteResult> commit(Connection& conn, std::vector<v1::Write> writes,
                                const std::string& transaction = {});

}  // namespace detail
}  // namespace zv::firebase
