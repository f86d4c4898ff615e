/*
 * Builds one Connection from the options and passes that same shared pointer to the references,
 * batches and batched reads made through the client. The accessors read from the connection rather
 * than from copies, so database() gives "(default)" when the options left it empty.
 */
#include "firebase/client.hpp"

#include "firebase/codec.hpp"
#include "firebase/connection.hpp"
#include "firebase/wire.hpp"

namespace zv::firebase {

FirestoreClient::FirestoreClient(FirestoreOptions options)
    : conn_(std::make_shared<detail::Connection>(std::move(options))) {}

const std::string& FirestoreClient::project() const { return conn_->options().project; }
const std::string& FirestoreClient::database() const { return conn_->options().database; }
bool FirestoreClient::emulated() const { return conn_->emulated(); }

CollectionReference FirestoreClient::collection(const std::string& path) const {
  return ReferenceAccess::collection(conn_, path);
}

DocumentReference FirestoreClient::document(const std::string& path) const {
  return ReferenceAccess::document(conn_, path);
}

std::vector<DocumentSnapshot> FirestoreClient::get_all(
    const std::vector<DocumentReference>& refs) const {
  // Order and duplicates in refs carry over to names, which batch_get receives in one call.
  std::vector<std::string> names;
  for (const auto& r : refs) names.push_back(r.name());
  return detail::batch_get(conn_, names);
}

WriteBatch FirestoreClient::batch() const { return WriteBatch(conn_); }

std::shared_ptr<Credentials> FirestoreClient::_credentials() const { return conn_->credentials(); }

}  // namespace zv::firebase
