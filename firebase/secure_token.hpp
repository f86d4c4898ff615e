// The identity service's token grants: a Firebase refresh token exchanged for a fresh ID token
// (the secure-token service), and a custom token from the web app's server exchanged for the
// first ID and refresh tokens of its user. Honours FIREBASE_AUTH_EMULATOR_HOST. Blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "firebase/rest.hpp"

namespace zv::firebase {

struct SecureTokenOptions {
  std::string api_key;  // the web app's Firebase web API key
  // Service address; empty: secure_token_base() (identity_toolkit_base() for a custom token)
  // at each call.
  std::string base_url;
  std::chrono::milliseconds timeout{15000};
};

struct IdTokenGrant {
  std::string id_token;
  std::string refresh_token;    // the service may hand out a new one: store it
  std::int64_t expires_in = 0;  // seconds
  std::string user_id;
  std::string project_id;
};

// One refresh. A token the service turns down is a Response error whose message is the
// service's own code ("INVALID_REFRESH_TOKEN", "TOKEN_EXPIRED", "USER_DISABLED", ...).
RestResult<IdTokenGrant> refresh_id_token(std::string_view refresh_token,
                                          const SecureTokenOptions& options);

// Signs in with a custom token: the grant carries the user's first ID and refresh tokens (the
// service names no user here: read it from the ID token). A token the service turns down is a
// Response error whose message is the service's code ("INVALID_CUSTOM_TOKEN", ...); the custom
// token never appears in it.
RestResult<IdTokenGrant> sign_in_with_custom_token(std::string_view custom_token,
                                                   const SecureTokenOptions& options);

// True when the error says the refresh token itself is no good any more (revoked, expired,
// malformed, or its user disabled or deleted), so asking again with it cannot succeed.
bool refresh_token_rejected(const RestError& error);

}  // namespace zv::firebase
