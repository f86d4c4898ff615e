// The pairing handshake of the account-link module: how this machine becomes a device of the
// user's account and gets a Firebase user of its own.
//
// The protocol between the device and the web app's server (JSON bodies both ways, over
// HTTPS; plain HTTP only to this machine):
//
//   1. POST FE_BASE_URL/api/devices/initiate-pair
//        {"pollSecretHash": "<64 hex digits>", "machineName": "...", "hostname": "...",
//         "os": "<OS name> <release>"}
//      200 {"deviceId": "...", "pairCode": "...", "expiresInSec": 300, "pollIntervalMs": 2000}
//      The server files the pending pairing under the hash (the device reuses its poll secret
//      across re-pairs, so the same hash finds the same record) and hands out a short code for
//      the user to enter in the web app. The last two members are optional: without them the
//      device waits at most 10 minutes and polls every 2 s. Any other answer fails the pairing.
//
//   2. POST FE_BASE_URL/api/devices/claim-status, every pollIntervalMs
//        {"deviceId": "...", "pollSecretHash": "<the same 64 hex digits>"}
//      200 {"status": "pending"}                 the user has not entered the code yet
//      200 {"status": "claimed", "uid": "<the device user's uid>",
//           "customToken": "<Firebase custom token for that user>"}
//      200 {"status": "expired"}, 404 or 410     the code expired or was withdrawn: stop
//      401 or 403                                the hash does not match the device: stop
//      The server must answer the claim only to a poll carrying the hash the pairing was
//      initiated with, and must not expose the hash to the web app's clients: it is the
//      device's proof of identity until the claim. Anything else (5xx, no answer, a body that
//      is not JSON) is passing trouble: the device polls on until the code's expiry.
//
//   3. The device signs in at the identity service with the custom token
//      (accounts:signInWithCustomToken), stores the refresh token it gets in the keystore and
//      from then on mints its ID tokens from it.
//
// The poll secret itself never leaves the machine: only its SHA-256 does, in request bodies
// (never in an address or a log line), as does the refresh token.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cloud/auth_credentials.hpp"

namespace zv::cloud::auth::v2_flow {

// 256 bits from the operating system's random generator, as 64 lower-case hex digits.
std::string generate_poll_secret();
// The SHA-256 of the secret as 64 lower-case hex digits: the only form that leaves the machine.
std::string compute_poll_secret_hash(std::string_view poll_secret);

// Nobody claimed the pair code before it expired.
class PollTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The pair-code request failed; the text says why (no answer, the status, a malformed answer).
class InitiatePairError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PairArgs {
  std::string poll_secret_hash;
  std::string machine_name;
  std::string hostname;
  std::string os_string;
  // Called once the code is known, and with the seconds waited so far while the claim is
  // awaited; both on the loop's thread.
  std::function<void(const std::string& device_id, const std::string& pair_code)> on_code;
  std::function<void(double elapsed_s)> on_waiting;
  // The longest wait for the claim; the code's own expiry ends it sooner.
  std::chrono::milliseconds max_wait = std::chrono::minutes(10);
};

struct PairResult {
  std::string device_id;
  std::string uid;  // the device user's uid
  // Its token() is the device user's current ID token.
  std::shared_ptr<credentials::RefreshTokenCredentials> credentials;
};

// Runs the handshake above on the caller's loop (blocking requests go to the pool) and stores
// the device's refresh token in the keystore before it returns. Throws InitiatePairError when
// the code cannot be had, PollTimeout when nobody claims it in time, and another error when the
// server refuses the poll or the sign-in with the custom token fails. Ctrl+C
// (core/interrupt.hpp) ends it with KeyboardInterrupt before the exchange, storing nothing.
asio::awaitable<PairResult> do_pair_v2(PairArgs args);

// After the owner reset the pair code: the claim-status poll of step 2 for this known device
// and its stored poll secret's hash (no new code is asked for), every 2 s until a claim or
// `poll_timeout_seconds` (PollTimeout), then step 3. Completes only once the new refresh token
// is in the keystore; throws as `do_pair_v2` does.
asio::awaitable<PairResult> do_redeem_reset(std::string device_id, std::string poll_secret_hash,
                                            double poll_timeout_seconds);

}  // namespace zv::cloud::auth::v2_flow
