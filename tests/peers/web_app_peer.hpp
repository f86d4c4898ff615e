// Loopback stand-in for the web app's server in the pairing handshake: it speaks the two
// routes the device calls (see the protocol comment in the account-link module).
//
//   POST /api/devices/initiate-pair   {pollSecretHash, machineName, hostname, os}
//        -> 200 {deviceId, pairCode, expiresInSec, pollIntervalMs}
//   POST /api/devices/claim-status    {deviceId, pollSecretHash}
//        -> 200 {status: "pending"}, then {status: "claimed", uid, customToken}
//
//   POST /api/uploadYouTube       {research_id, ownerUid}, Authorization: Bearer <device user's ID token>
//        -> 200 {ok: true}: the device's hand-over of phases 4 and 5, recorded
//
//   POST /api/devices/unpair-self    {deviceId}, Authorization: Bearer <device user's ID token>
//        -> 200 once the token's `deviceId` claim names that device: the device document and
//           the device user are deleted; 401 without a token of the device, 403 for another
//
// Attached to the emulators (`attach`), the claim writes `devices/{deviceId}` in Firestore
// (owner fields when an owner is set, `expireAt`) and the custom token carries the claims
// `deviceId` and `ownerUid`, as the real server's claim does.
//
// A queued reply (push) answers the next initiate-pair instead, so a test can make it fail
// with any status or body, and `push_poll` does the same for the polls. The claim is scripted:
// after `waits` pending answers the peer hands over a Firebase custom token for `uid`, unsigned,
// which the Auth emulator accepts; or it never claims. A poll whose hash is not the one the device
// initiated with gets 403. After a reset of the pair code (`reset_for`) the known device polls
// with its stored hash and gets a new custom token the same way.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/scripted_peer.hpp"

namespace zv::peers {

class WebAppPeer : public ScriptedPeer {
 public:
  struct Claim {
    int waits = 0;  // pending answers before the claim
    std::string uid = "device-user";
    Record claims = Record::object();  // custom claims the token carries
  };

  struct Owner {
    std::string uid = "owner-1";
    std::string display_name;
    std::string email;
  };

  // Starts serving on 127.0.0.1 at once. By default the first poll is claimed.
  WebAppPeer();

  // The emulators the claim and the retire write to (hosts as host:port).
  void attach(std::string firestore_host, std::string project, std::string auth_host);
  // The owner the device document names at the claim; none: a document without owner fields.
  void set_owner(std::optional<Owner> owner);
  // Whether the claim writes the device document (on by default once attached).
  void set_writes_document(bool on);
  // The code the next initiate-pair hands out.
  void set_pair_code(std::string code);
  // Queues an answer for the next unpair-self (it then retires nothing).
  void push_unpair(Reply r);
  // The unpair-self requests received.
  std::vector<RecordedRequest> unpair_requests() const;
  // The hand-over POSTs received.
  std::vector<RecordedRequest> upload_requests() const;

  void claim_after(Claim c);
  void never_claim();
  // The owner has reset the pair code of a device paired before: the polls of `device_id` with
  // `poll_secret_hash` (no new initiate-pair) are answered by the claim script from now on.
  void reset_for(std::string device_id, std::string poll_secret_hash);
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
  Reply unpair(const RecordedRequest& req);
  // Writes the device document of a claim (with the state lock held).
  void write_device_doc(const std::string& device_id);

  mutable std::mutex state_mu_;
  Claim claim_;
  bool claims_ = true;
  std::chrono::seconds expiry_{300};
  std::chrono::milliseconds poll_interval_{20};
  int pairings_ = 0;
  std::string device_id_, pair_code_, hash_;
  int polls_ = 0;
  std::deque<Reply> poll_replies_;
  std::string firestore_host_, project_, auth_host_;
  std::optional<Owner> owner_ = Owner{};
  std::string next_code_;
  bool writes_document_ = true;
  std::deque<Reply> unpair_replies_;
  std::vector<RecordedRequest> unpair_requests_;
  std::vector<RecordedRequest> upload_requests_;
};

// An unsigned Firebase custom token for `uid` (the form the Auth emulator accepts).
std::string unsigned_custom_token(const std::string& uid, const Record& claims = Record::object());

}  // namespace zv::peers
