// The secure-token service: a Firebase refresh token exchanged for a fresh ID token.
// Honours FIREBASE_AUTH_EMULATOR_HOST. Blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/firestore/rest.hpp"

namespace zv::cloud {

struct SecureTokenOptions {
  std::string api_key;   // the web app's Firebase web API key
  std::string base_url;  // service address; empty: secure_token_base() at each call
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

// True when the error says the refresh token itself is no good any more (revoked, expired,
// malformed, or its user disabled or deleted), so asking again with it cannot succeed.
bool refresh_token_rejected(const RestError& error);

}  // namespace zv::cloud
