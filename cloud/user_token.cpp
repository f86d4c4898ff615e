#include "cloud/user_token.hpp"

#include "cloud/auth_credentials.hpp"
#include "core/console.hpp"
#include "outside/auth.hpp"

namespace zv::cloud {

namespace {

namespace ks = outside::auth::keystore;
using auth::credentials::RefreshTokenCredentials;
using auth::credentials::RevokedError;

std::string refreshed_token(const std::string& install, const std::string& api_key) {
  RefreshTokenCredentials creds(install, api_key);
  creds.refresh();
  return creds.token();
}

}  // namespace

std::optional<std::string> _fresh_user_mode_id_token() {
  const std::string api_key = outside::auth::v2_flow::WEB_API_KEY;
  if (api_key.empty()) {
    core::log(
        "user-mode id-token: auth/ import failed: the web app's API key (WEB_API_KEY) is "
        "not set",
        "WARN");
    return std::nullopt;
  }
  const std::string install = ks::install_uuid();
  if (!ks::try_recover(install)) return std::nullopt;
  try {
    return refreshed_token(install, api_key);
  } catch (const RevokedError&) {
    // Fall through to the second attempt below, outside this handler.
  } catch (const std::exception& e) {
    core::log(std::string("user-mode id-token: refresh failed: ") + e.what(), "WARN");
    return std::nullopt;
  }
  // Revoked: another process (the relink loop of a serve process) may have stored a new
  // refresh token since the first read; use it rather than wiping it.
  try {
    if (ks::try_recover(install)) return refreshed_token(install, api_key);
  } catch (const RevokedError&) {
    // Rejected again: wiped below.
  } catch (const std::exception&) {
    return std::nullopt;  // no verdict on the token: keep it, say nothing
  }
  core::log("user-mode id-token: refresh token revoked — wiping keystore", "WARN");
  ks::clear_all(install, "revoke");
  return std::nullopt;
}

}  // namespace zv::cloud
