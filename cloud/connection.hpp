// The process's one Firestore client, built from the device's stored credentials, and what the
// ID token it authenticates with says about this device.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "firebase/client.hpp"
#include "core/record.hpp"

namespace zv::cloud {

// Why `_firebase_db` is empty. None: connected, or no attempt yet. Transient: the stored
// refresh token is intact and a later `init_firebase` may succeed. Revoked: there is no usable
// refresh token; only a new pairing credential helps. Removed: the device's document is gone
// (the device was removed in the web app); nothing is served until it is paired again.
enum class DownReason { None, Transient, Revoked, Removed };

// "transient", "revoked", "removed", or "" for None.
std::string_view down_reason_name(DownReason reason);

// The process's client, scoped to the paired user; null while Firestore is down. Set by
// `init_firebase`; the heartbeat drops it (with the reason Transient) when its writes keep
// failing. Readers take whatever value they find.
extern std::atomic<std::shared_ptr<firebase::FirestoreClient>> _firebase_db;
extern std::atomic<DownReason> _firebase_down_reason;

// Builds the client once from the keystore's refresh token and publishes it; true when
// `_firebase_db` holds a client afterwards. Never retries; errors of the keystore calls reach
// the caller. Blocking (a token refresh at the identity service): never on the event loop.
bool init_firebase();

// The claims of the ID token the client's credentials hold right now (what the store's rules
// evaluate for the next request); empty when there is no client, no credentials or no token.
Record _grpc_token_claims();

// The claims (middle segment) of a JSON Web Token, unverified; an empty record when anything
// is missing or malformed. Never throws.
Record _decode_jwt_claims(std::optional<std::string_view> tok);

namespace detail {
// A value as the log lines print it: a string in single quotes, an absent or null value as
// None, anything else in its JSON form.
std::string literal(const std::optional<Record>& value);
// The text claim `key` of `claims`, or none when absent.
std::optional<Record> claim(const Record& claims, const char* key);
// A readable name of an exception's type.
std::string error_type_name(const std::exception& e);
}  // namespace detail

}  // namespace zv::cloud
