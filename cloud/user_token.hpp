// The device user's ID token: every REST call the device makes as itself (the device
// document's patch and read, storage transfers, the hand-over to the web app's server) asks
// for a new one, minted from the refresh token in the keystore.
#pragma once

#include <optional>
#include <string>

namespace zv::cloud {

// A freshly refreshed ID token of the device user, or none: when no refresh token is stored
// (silently, without a request), when the refresh fails (one WARN line; the keystore is kept),
// or when the identity service rejects the refresh token. A rejected token is tried once more
// with the keystore read afresh, since another process of the device may have stored a new one
// meanwhile; only when that finds nothing, or is rejected too, is the keystore wiped (one WARN
// line). Nothing is cached: every call refreshes. Blocking.
//
// Errors of the keystore itself (the install id, the first read, the wipe) reach the caller.
std::optional<std::string> _fresh_user_mode_id_token();

}  // namespace zv::cloud
