/*
 * Mints ID tokens from the refresh token in the keystore and builds the paired user's Firestore
 * client on them. The factory refreshes once before it makes a client, so a rejected token shows
 * up there as null and not at the first request.
 */
#include "cloud/auth_credentials.hpp"

#include <stdexcept>

#include "firebase/client.hpp"
#include "firebase/secure_token.hpp"
#include "outside/auth.hpp"

namespace zv::cloud::auth {

// ---- credentials ------------------------------------------------------------------------

namespace credentials {

RefreshTokenCredentials::RefreshTokenCredentials(std::string install_id, std::string web_api_key,
                                                 std::string id_token)
    : install_id_(std::move(install_id)),
      web_api_key_(std::move(web_api_key)),
      token_(std::move(id_token)) {}

std::string RefreshTokenCredentials::token() {
  std::lock_guard lock(mu_);
  return token_;
}

void RefreshTokenCredentials::refresh() {
  auto refresh_token = outside::auth::keystore::try_recover(install_id_);
  if (!refresh_token) throw RevokedError("no refresh token is stored for this installation");
  // Runs before the lock is taken, so token() keeps answering with the previous ID token while the
  // network call is under way.
  auto grant = firebase::refresh_id_token(*refresh_token, {.api_key = web_api_key_});
  if (!grant.ok()) {
    if (firebase::refresh_token_rejected(grant.error())) throw RevokedError(grant.error().describe());
    throw std::runtime_error("token refresh failed: " + grant.error().describe());
  }
  // An empty or unchanged token in the reply leaves the keystore alone. A new one is stored before
  // the ID token is published, so if storing throws, token_ keeps its old value.
  if (!grant->refresh_token.empty() && grant->refresh_token != *refresh_token) {
    outside::auth::keystore::store_refresh_token(install_id_, grant->refresh_token);
  }
  std::lock_guard lock(mu_);
  token_ = grant->id_token;
}

}  // namespace credentials

// ---- client factory ---------------------------------------------------------------------

namespace v2_flow {

std::shared_ptr<firebase::FirestoreClient> init_firestore_user_scoped(const std::string& install_id) {
  if (outside::auth::v2_flow::PROJECT_ID.empty())
    throw std::runtime_error("the Firebase project id (PROJECT_ID) is not set");
  auto creds = std::make_shared<credentials::RefreshTokenCredentials>(
      install_id, outside::auth::v2_flow::WEB_API_KEY);
  try {
    creds->refresh();
  } catch (const credentials::RevokedError&) {
    // Only a rejected or absent token ends as null; other errors pass through to the caller.
    return nullptr;
  }
  firebase::FirestoreOptions opts;
  opts.project = outside::auth::v2_flow::PROJECT_ID;
  opts.credentials = creds;
  return std::make_shared<firebase::FirestoreClient>(std::move(opts));
}

}  // namespace v2_flow

}  // namespace zv::cloud::auth
