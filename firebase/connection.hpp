// The channel, stub and call conventions that every Firestore request shares (internal).
#pragma once

#include <grpcpp/grpcpp.h>

#include <google/firestore/v1/firestore.grpc.pb.h>

#include <chrono>
#include <memory>
#include <string>

#include "firebase/client.hpp"
#include "firebase/faults.hpp"
#include "firebase/status.hpp"

namespace zv::firebase::detail {

namespace v1 = google::firestore::v1;

class Connection {
 public:
  explicit Connection(FirestoreOptions options);

  const FirestoreOptions& options() const { return options_; }
  bool emulated() const { return emulated_; }
  // "projects/P/databases/D"
  const std::string& database_name() const { return database_name_; }
  // "projects/P/databases/D/documents"
  const std::string& documents_root() const { return documents_root_; }
  // The full resource name of a document or collection path ("users/u" -> ".../documents/users/u").
  std::string resource_name(const std::string& path) const;
  v1::Firestore::Stub& stub() { return *stub_; }
  std::shared_ptr<Credentials> credentials() const { return credentials_; }

  // A context carrying the token, the database routing headers and (when asked) the deadline.
  std::unique_ptr<grpc::ClientContext> context(bool deadline = true) const;

  // Runs `call(ClientContext&) -> grpc::Status`, the RPC `method`; on UNAUTHENTICATED it
  // refreshes the token once and runs it again. Throws FirestoreError when the call fails (or
  // when a test armed a fault for `method`, faults.hpp).
  template <class F>
  void unary(std::string_view method, F&& call) {
    check_fault(method, FaultWhen::before_send);
    auto ctx = context();
    grpc::Status st = call(*ctx);
    if (!st.ok() && refresh_for(st)) {
      ctx = context();
      st = call(*ctx);
    }
    if (!st.ok()) throw error_from(st);
    check_fault(method, FaultWhen::after_reply);
  }

  // Refreshes the credentials when `st` is UNAUTHENTICATED and there are credentials to refresh;
  // true when a retry makes sense.
  bool refresh_for(const grpc::Status& st) const;
  static FirestoreError error_from(const grpc::Status& st);

 private:
  FirestoreOptions options_;
  bool emulated_ = false;
  std::string database_name_, documents_root_, routing_header_;
  std::shared_ptr<Credentials> credentials_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::Firestore::Stub> stub_;
};

}  // namespace zv::firebase::detail
