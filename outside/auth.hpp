// The account-link module: the device's Firebase credentials. The refresh token that pairing
// obtains lives in the OS keystore (the Secret Service through libsecret; where no Secret
// Service answers, an owner-only file in the state folder), and is exchanged at the identity
// service for the ID tokens with which the device talks to Firestore and the web app's server.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cloud/firestore/credentials.hpp"

namespace zv::cloud {
class FirestoreClient;
}

namespace zv::outside::auth {

namespace v2_flow {

// The Firebase project id, the web app's Firebase web API key and the web app's base address.
// Settings: an environment variable of the same name gives the value; empty until `init_auth`
// has run (or when the variable is unset).
extern std::string PROJECT_ID;
extern std::string WEB_API_KEY;
extern std::string FE_BASE_URL;

// Reads the three settings; called once during module load.
void init_auth();

// A Firestore client for the paired user, made from the stored refresh token after a live
// refresh. Null when the identity service rejects the token (revoked or expired) or no token is
// stored; throws on any other failure (network, service, missing settings).
std::shared_ptr<cloud::FirestoreClient> init_firestore_user_scoped(const std::string& install_id);

}  // namespace v2_flow

namespace keystore {

// This installation's id (made and kept in the state folder on first use).
std::string install_uuid();
// The refresh token stored for the installation, or none.
std::optional<std::string> try_recover(const std::string& install_id);
// Stores (or replaces) the installation's refresh token.
void store_refresh_token(const std::string& install_id, const std::string& refresh_token);
// Wipes the installation's stored credentials; `reason` is "revoke" or "retire".
void clear_all(const std::string& install_id, std::string_view reason);

namespace detail {
// The fallback file used where no Secret Service answers.
std::string fallback_path();
}  // namespace detail

}  // namespace keystore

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
class RefreshTokenCredentials : public cloud::Credentials {
 public:
  RefreshTokenCredentials(std::string install_id, std::string web_api_key);
  // The current ID token; empty before the first refresh.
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

}  // namespace zv::outside::auth
