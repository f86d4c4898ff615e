#include "firebase/connection.hpp"

#include <cstdlib>

#include "core/http.hpp"

namespace zv::firebase::detail {

Connection::Connection(FirestoreOptions options) : options_(std::move(options)) {
  if (options_.project.empty()) throw std::invalid_argument("Firestore client needs a project id");
  if (options_.database.empty()) options_.database = "(default)";
  std::string host;
  if (options_.emulator_host) {
    host = *options_.emulator_host;
  } else if (const char* env = std::getenv("FIRESTORE_EMULATOR_HOST"); env && *env) {
    host = env;
  }
  emulated_ = !host.empty();
  database_name_ = "projects/" + options_.project + "/databases/" + options_.database;
  documents_root_ = database_name_ + "/documents";
  routing_header_ = "database=" + core::url_encode(database_name_);
  credentials_ = options_.credentials;
  if (!credentials_ && emulated_)
    credentials_ = std::make_shared<StaticCredentials>(kEmulatorAdminToken);

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, 64 * 1024 * 1024);
  // After an outage, try the connection again soon: listeners wait on it.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  // A failed connection asks the resolver for the address again before the next attempt; its
  // default cool-down (30 s) would otherwise hold the reconnection back far past the backoff.
  args.SetInt(GRPC_ARG_DNS_MIN_TIME_BETWEEN_RESOLUTIONS_MS, 1000);
  // Each client has its own connection, so a client rebuilt after an outage starts afresh.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::ChannelCredentials> channel_creds =
      emulated_ ? grpc::InsecureChannelCredentials()
                : grpc::SslCredentials(grpc::SslCredentialsOptions());
  channel_ = grpc::CreateCustomChannel(emulated_ ? host : options_.endpoint, channel_creds, args);
  stub_ = v1::Firestore::NewStub(channel_);
}

std::string Connection::resource_name(const std::string& path) const {
  return path.empty() ? documents_root_ : documents_root_ + "/" + path;
}

std::unique_ptr<grpc::ClientContext> Connection::context(bool deadline) const {
  auto ctx = std::make_unique<grpc::ClientContext>();
  if (deadline) ctx->set_deadline(std::chrono::system_clock::now() + options_.timeout);
  if (credentials_) {
    std::string token = credentials_->token();
    if (!token.empty()) ctx->AddMetadata("authorization", "Bearer " + token);
  }
  ctx->AddMetadata("google-cloud-resource-prefix", database_name_);
  ctx->AddMetadata("x-goog-request-params", routing_header_);
  return ctx;
}

bool Connection::refresh_for(const grpc::Status& st) const {
  if (st.error_code() != grpc::StatusCode::UNAUTHENTICATED || !credentials_) return false;
  try {
    credentials_->refresh();
  } catch (...) {
    return false;
  }
  return true;
}

FirestoreError Connection::error_from(const grpc::Status& st) {
  return FirestoreError(status_code_from_int(static_cast<int>(st.error_code())),
                        st.error_message());
}

}  // namespace zv::firebase::detail
