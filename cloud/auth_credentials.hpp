// The account-link module's Firestore half: ID tokens minted from the refresh token in the
// keystore (outside/auth.hpp), and the paired user's Firestore client made with them.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "firebase/credentials.hpp"

namespace zv::firebase {
class FirestoreClient;
}  // namespace zv::firebase

namespace zv::cloud {
}

namespace zv::cloud::auth {

namespace credentials {

// The identity service turned the refresh token down (revoked, expired, its user disabled or
// deleted), or none is stored: asking again with it cannot succeed.
class RevokedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ID tokens minted from the refresh token stored under one installation. `refresh` reads the
// keystore afresh each time (so a token another process stored meanwhile is used) and keeps a
// new refresh token the service hands out.
class RefreshTokenCredentials : public firebase::Credentials {
 public:
  // `id_token`: one the caller already holds for this user (from the sign-in), served until the
  // first refresh.
  RefreshTokenCredentials(std::string install_id, std::string web_api_key,
                          std::string id_token = {});
  // The current ID token; empty before the first refresh unless one was given.
  std::string token() override;
  // Mints a new ID token. Throws RevokedError when the refresh token is rejected, another
  // error for any other failure.
  void refresh() override;

 private:
  std::string install_id_;
  std::string web_api_key_;
  std::mutex mu_;
  std::string token_;
};

}  // namespace credentials

namespace v2_flow {

// A Firestore client for the paired user, made from the stored refresh token after a live
// refresh. Null when the identity service rejects the token (revoked or expired) or no token is
// stored; throws on any other failure (network, service, missing settings).
std::shared_ptr<firebase::FirestoreClient> init_firestore_user_scoped(const std::string& install_id);

}  // namespace v2_flow

}  // namespace zv::cloud::auth
