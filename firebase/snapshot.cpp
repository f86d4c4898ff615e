#include "firebase/snapshot.hpp"

#include <map>

#include "firebase/codec.hpp"
#include "firebase/connection.hpp"
#include "firebase/wire.hpp"

namespace zv::firebase {

DocumentSnapshot::DocumentSnapshot(DocumentReference reference, std::optional<Record> data,
                                   std::optional<Timestamp> create_time,
                                   std::optional<Timestamp> update_time,
                                   std::optional<Timestamp> read_time)
    : reference_(std::move(reference)),
      data_(std::move(data)),
      create_time_(create_time),
      update_time_(update_time),
      read_time_(read_time) {}

const Record& DocumentSnapshot::data() const {
  static const Record kEmpty = Record::object();
  return data_ ? *data_ : kEmpty;
}

std::optional<Record> DocumentSnapshot::get(const std::string& field_path) const {
  return get(split_field_path(field_path));
}

std::optional<Record> DocumentSnapshot::get(const FieldPath& field_path) const {
  if (!data_) return std::nullopt;
  const Record* cur = &*data_;
  for (const auto& seg : field_path) {
    if (!cur->is_object() || detail::tag_of(*cur)) return std::nullopt;
    auto it = cur->find(seg);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
  }
  return *cur;
}

namespace detail {

std::string path_from_name(const Connection& conn, const std::string& name) {
  const std::string& root = conn.documents_root();
  if (name.size() <= root.size() + 1 || name.compare(0, root.size(), root) != 0 ||
      name[root.size()] != '/')
    throw FirestoreError(StatusCode::INTERNAL, "document name outside this database: " + name);
  return name.substr(root.size() + 1);
}

DocumentSnapshot snapshot_from_document(const std::shared_ptr<Connection>& conn,
                                        const v1::Document& doc,
                                        const std::optional<Timestamp>& read_time) {
  std::optional<Timestamp> create, update;
  if (doc.has_create_time()) create = from_proto(doc.create_time());
  if (doc.has_update_time()) update = from_proto(doc.update_time());
  return DocumentSnapshot(ReferenceAccess::document(conn, path_from_name(*conn, doc.name())),
                          decode_fields(doc.fields()), create, update, read_time);
}

DocumentSnapshot missing_snapshot(const std::shared_ptr<Connection>& conn, const std::string& name,
                                  const std::optional<Timestamp>& read_time) {
  return DocumentSnapshot(ReferenceAccess::document(conn, path_from_name(*conn, name)),
                          std::nullopt, std::nullopt, std::nullopt, read_time);
}

std::vector<DocumentSnapshot> batch_get(const std::shared_ptr<Connection>& conn,
                                        const std::vector<std::string>& names,
                                        const std::string& transaction) {
  if (names.empty()) return {};
  v1::BatchGetDocumentsRequest req;
  req.set_database(conn->database_name());
  for (const auto& n : names) req.add_documents(n);
  if (!transaction.empty()) req.set_transaction(transaction);
  std::map<std::string, DocumentSnapshot> by_name;
  check_fault("BatchGetDocuments", FaultWhen::before_send);
  for (int attempt = 0;; ++attempt) {
    auto ctx = conn->context();
    auto reader = conn->stub().BatchGetDocuments(ctx.get(), req);
    v1::BatchGetDocumentsResponse resp;
    while (reader->Read(&resp)) {
      std::optional<Timestamp> read_time;
      if (resp.has_read_time()) read_time = from_proto(resp.read_time());
      if (resp.has_found())
        by_name.insert_or_assign(resp.found().name(),
                                 snapshot_from_document(conn, resp.found(), read_time));
      else if (!resp.missing().empty())
        by_name.insert_or_assign(resp.missing(), missing_snapshot(conn, resp.missing(), read_time));
    }
    grpc::Status st = reader->Finish();
    if (st.ok()) break;
    if (attempt == 0 && by_name.empty() && conn->refresh_for(st)) continue;
    throw Connection::error_from(st);
  }
  check_fault("BatchGetDocuments", FaultWhen::after_reply);
  std::vector<DocumentSnapshot> out;
  for (const auto& n : names) {
    auto it = by_name.find(n);
    if (it == by_name.end()) throw FirestoreError(StatusCode::INTERNAL, "no result for " + n);
    out.push_back(it->second);
  }
  return out;
}

}  // namespace detail
}  // namespace zv::firebase
