// Loopback stand-in for the web app's server in the pairing handshake: it speaks the two
// routes the device calls (see the protocol comment in the account-link module).
//
//   POST /api/devices/initiate-pair   {pollSecretHash, machineName, hostname, os}
//        -> 200 {deviceId, pairCode, expiresInSec, pollIntervalMs}
//   POST /api/devices/claim-status    {deviceId, pollSecretHash}
//        -> 200 {status: "pending"}, then {status: "claimed", uid, customToken}
//
// A queued reply (push) answers the next initiate-pair instead, so a test can make it fail
// with any status or body, and `push_poll` does the same for the polls. The claim is scripted:
// after `waits` pending answers the peer hands over a Firebase custom token for `uid`, unsigned,
// which the Auth emulator accepts; or it never claims. A poll whose hash is not the one the device
// initiated with gets 403.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "peers/scripted_peer.hpp"

namespace zv::peers {

class WebAppPeer : public ScriptedPeer {
 public:
  struct Claim {
    int waits = 0;  // pending answers before the claim
    std::string uid = "device-user";
    Record claims = Record::object();  // custom claims the token carries
  };

  // Starts serving on 127.0.0.1 at once. By default the first poll is claimed.
  WebAppPeer();

  void claim_after(Claim c);
  void never_claim();
  // Queues an answer for the next poll (ahead of the claim script; the hash is checked first).
  void push_poll(Reply r);
  // What the initiate-pair answer promises.
  void set_expiry(std::chrono::seconds s);
  void set_poll_interval(std::chrono::milliseconds ms);

  // The pairing the peer handed out last (empty before any).
  std::string device_id() const;
  std::string pair_code() const;
  int polls() const;

 private:
  Reply initiate(const RecordedRequest& req);
  Reply poll(const RecordedRequest& req);

  mutable std::mutex state_mu_;
  Claim claim_;
  bool claims_ = true;
  std::chrono::seconds expiry_{300};
  std::chrono::milliseconds poll_interval_{20};
  int pairings_ = 0;
  std::string device_id_, pair_code_, hash_;
  int polls_ = 0;
  std::deque<Reply> poll_replies_;
};

// An unsigned Firebase custom token for `uid` (the form the Auth emulator accepts).
std::string unsigned_custom_token(const std::string& uid, const Record& claims = Record::object());

}  // namespace zv::peers
