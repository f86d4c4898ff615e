/*
 * Plays the server side of device pairing: it hands out a pairing, answers the polls until the
 * scripted claim, and later retires the device. The routes run through the base class's serve,
 * with this class's logic plugged in as describe, check or fallback; that choice decides whether a
 * pushed reply can take its place. Starting a pairing stores the device id and hash that later
 * polls are compared with. When emulators are attached, a claim also writes the device document
 * and unpairing deletes document and user. All of this state sits under a mutex separate from the
 * base class's.
 */
#include "peers/web_app_peer.hpp"

#include <ctime>

#include "core/base64.hpp"
#include "core/http.hpp"
#include "core/record.hpp"

namespace zv::peers {

namespace {

// The JWT form: URL-safe alphabet, no padding.
std::string base64url(const std::string& in) {
  // The encoder's output is turned into the JWT form by cutting the padding and swapping two
  // characters, so "+/8=" becomes "-_8".
  std::string out = core::base64_encode(in);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Reply json(int status, const Record& body) { return Reply{status, core::dumps_compact(body)}; }

// Gives "" for a body that is not an object, a missing key or a value that is not a string, so
// handlers can test malformed input with a plain comparison.
std::string text_of(const Record& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The claims of a JWT (unverified), or an empty object.
Record jwt_claims(const std::string& token) {
  // The payload lies between the first two dots: in "h.p.s" they are at 1 and 3, which leaves "p".
  // With fewer than two dots, or a payload that does not decode to an object, the result is an
  // empty object.
  size_t a = token.find('.');
  size_t b = a == std::string::npos ? a : token.find('.', a + 1);
  if (b == std::string::npos) return Record::object();
  auto payload = core::base64url_decode(token.substr(a + 1, b - a - 1));
  auto parsed = payload ? core::parse_record(*payload) : std::nullopt;
  return parsed && parsed->is_object() ? *parsed : Record::object();
}

// One call to an emulator as its administrator.
long admin_call(const std::string& method, const std::string& url, const Record& body) {
  // A null body sends none, as the DELETE call needs. The result is the HTTP status, or 0 when no
  // response came.
  core::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = {{"Authorization", "Bearer owner"}, {"Content-Type", "application/json"}};
  if (!body.is_null()) req.body = core::dumps_compact(body);
  req.timeout = std::chrono::seconds(10);
  auto res = core::http_request(req);
  return res.response ? res.response->status : 0;
}

}  // namespace

std::string unsigned_custom_token(const std::string& uid, const Record& claims) {
  const long long now = static_cast<long long>(std::time(nullptr));
  Record payload{
      {"iss", "web-app-peer@demo-test.test"},
      {"sub", "web-app-peer@demo-test.test"},
      {"aud",
       "https://identitytoolkit.googleapis.com/google.identity.identitytoolkit.v1.IdentityToolkit"},
      {"iat", now},
      {"exp", now + 3600},
      {"uid", uid},
  };
  // Custom claims sit in their own "claims" object, apart from the token's standard fields, and
  // the entry is left out when there are none.
  if (claims.is_object() && !claims.empty()) payload["claims"] = claims;
  // The signature part is empty but its dot stays, because a JWT has three parts.
  return base64url(R"({"alg":"none","typ":"JWT"})") + "." +
         base64url(core::dumps_compact(payload)) + ".";
}

WebAppPeer::WebAppPeer() {
  server().Post("/api/devices/initiate-pair",
                [this](const httplib::Request& req, httplib::Response& res) {
                  // The describe step copies the request here because the fallback gets no
                  // argument. The reference stays valid since serve calls both before it returns.
                  // Pairing happens in the fallback, so a pushed reply creates no device and
                  // leaves the pairing state as it was.
                  RecordedRequest rec;
                  serve(
                      req, res, [&rec](RecordedRequest& r) { rec = r; },
                      [](const RecordedRequest&) { return std::optional<Reply>(); },
                      [this, &rec] { return initiate(rec); });
                });
  server().Post("/api/devices/claim-status",
                [this](const httplib::Request& req, httplib::Response& res) {
                  serve(
                      req, res, [](RecordedRequest&) {},
                      [this](const RecordedRequest& r) { return std::optional<Reply>(poll(r)); },
                      [] {
                        return Reply{500, "{}"};
                      });
                });
  server().Post("/api/devices/unpair-self",
                [this](const httplib::Request& req, httplib::Response& res) {
                  serve(
                      req, res,
                      [this](RecordedRequest& r) {
                        std::lock_guard lock(state_mu_);
                        unpair_requests_.push_back(r);
                      },
                      [this](const RecordedRequest& r) {
                        {
                          std::lock_guard lock(state_mu_);
                          if (!unpair_replies_.empty()) {
                            Reply q = std::move(unpair_replies_.front());
                            unpair_replies_.pop_front();
                            return std::optional<Reply>(q);
                          }
                        }
                        return std::optional<Reply>(unpair(r));
                      },
                      [] { return Reply{500, "{}"}; });
                });
  // The hand-over of phases 4 and 5: taken and answered like the server's accepted upload.
  server().Post("/api/uploadYouTube", [this](const httplib::Request& req, httplib::Response& res) {
    // The answer is a fallback, so a pushed reply comes first. This route and initiate-pair draw
    // on the same base queue, and whichever is called first takes the next reply.
    serve(
        req, res,
        [this](RecordedRequest& r) {
          std::lock_guard lock(state_mu_);
          upload_requests_.push_back(r);
        },
        [](const RecordedRequest&) { return std::optional<Reply>(); },
        [] { return Reply{200, R"({"ok":true})"}; });
  });
  start();
}

std::vector<RecordedRequest> WebAppPeer::upload_requests() const {
  std::lock_guard lock(state_mu_);
  return upload_requests_;
}

void WebAppPeer::attach(std::string firestore_host, std::string project, std::string auth_host) {
  std::lock_guard lock(state_mu_);
  // An empty Firestore host means not attached: claims and unpairing then make no emulator calls,
  // and the token gets no device claims.
  firestore_host_ = std::move(firestore_host);
  project_ = std::move(project);
  auth_host_ = std::move(auth_host);
}

void WebAppPeer::set_owner(std::optional<Owner> owner) {
  std::lock_guard lock(state_mu_);
  owner_ = std::move(owner);
}

void WebAppPeer::set_writes_document(bool on) {
  std::lock_guard lock(state_mu_);
  writes_document_ = on;
}

void WebAppPeer::set_pair_code(std::string code) {
  std::lock_guard lock(state_mu_);
  next_code_ = std::move(code);
}

void WebAppPeer::push_unpair(Reply r) {
  std::lock_guard lock(state_mu_);
  unpair_replies_.push_back(std::move(r));
}

std::vector<RecordedRequest> WebAppPeer::unpair_requests() const {
  std::lock_guard lock(state_mu_);
  return unpair_requests_;
}

// Reads the shared state without locking, because poll already holds the mutex when it calls this.
void WebAppPeer::write_device_doc(const std::string& device_id) {
  if (firestore_host_.empty() || !writes_document_) return;
  Record fields = Record::object();
  if (owner_) {
    fields["ownerUid"] = Record{{"stringValue", owner_->uid}};
    if (!owner_->display_name.empty())
      fields["ownerDisplayName"] = Record{{"stringValue", owner_->display_name}};
    if (!owner_->email.empty()) fields["ownerEmail"] = Record{{"stringValue", owner_->email}};
  }
  // Firestore's REST form wraps every value in an object that names its type, and integers travel
  // as strings.
  fields["deviceId"] = Record{{"stringValue", device_id}};
  fields["expireAt"] = Record{{"integerValue", "4102444800000"}};
  // A PATCH without an update mask creates the document or replaces it whole, so owner fields from
  // an earlier claim do not remain after the owner is removed.
  admin_call("PATCH",
             "http://" + firestore_host_ + "/v1/projects/" + project_ +
                 "/databases/(default)/documents/devices/" + device_id,
             Record{{"fields", fields}});
}

// Identifies the device by the claims in its bearer token. A missing token or one without a
// deviceId claim gets 401, and a body that names another device gets 403. These checks need only
// the request, so the lock is taken after them.
Reply WebAppPeer::unpair(const RecordedRequest& req) {
  std::string auth = req.header("authorization");
  if (auth.rfind("Bearer ", 0) != 0) return json(401, {{"error", "no token"}});
  // Skips the 7 characters of "Bearer ".
  Record claims = jwt_claims(auth.substr(7));
  std::string device = text_of(claims, "deviceId");
  std::string uid = text_of(claims, "user_id");
  if (device.empty()) return json(401, {{"error", "not a device token"}});
  if (device != text_of(req.json, "deviceId")) return json(403, {{"error", "another device"}});
  std::lock_guard lock(state_mu_);
  if (!firestore_host_.empty()) {
    admin_call("DELETE",
               "http://" + firestore_host_ + "/v1/projects/" + project_ +
                   "/databases/(default)/documents/devices/" + device,
               Record());
    admin_call("POST",
               "http://" + auth_host_ +
                   "/identitytoolkit.googleapis.com/v1/projects/demo-test/accounts:delete",
               Record{{"localId", uid}});
  }
  return json(200, {{"ok", true}});
}

// Also undoes an earlier never_claim. The poll count is kept, so polls already made count towards
// the new number of waits.
void WebAppPeer::claim_after(Claim c) {
  std::lock_guard lock(state_mu_);
  claim_ = std::move(c);
  claims_ = true;
}

// Puts the given device in place of the current pairing and restarts the poll count, so the waits
// of the claim script apply afresh. The pair code and the pairing counter stay as they are.
void WebAppPeer::reset_for(std::string device_id, std::string poll_secret_hash) {
  std::lock_guard lock(state_mu_);
  device_id_ = std::move(device_id);
  hash_ = std::move(poll_secret_hash);
  polls_ = 0;
}

void WebAppPeer::never_claim() {
  std::lock_guard lock(state_mu_);
  claims_ = false;
}

void WebAppPeer::push_poll(Reply r) {
  std::lock_guard lock(state_mu_);
  poll_replies_.push_back(std::move(r));
}

// Only changes the number reported to the device; the peer itself lets no pairing run out.
void WebAppPeer::set_expiry(std::chrono::seconds s) {
  std::lock_guard lock(state_mu_);
  expiry_ = s;
}

void WebAppPeer::set_poll_interval(std::chrono::milliseconds ms) {
  std::lock_guard lock(state_mu_);
  poll_interval_ = ms;
}

std::string WebAppPeer::device_id() const {
  std::lock_guard lock(state_mu_);
  return device_id_;
}

std::string WebAppPeer::pair_code() const {
  std::lock_guard lock(state_mu_);
  return pair_code_;
}

int WebAppPeer::polls() const {
  std::lock_guard lock(state_mu_);
  return polls_;
}

Reply WebAppPeer::initiate(const RecordedRequest& req) {
  std::string hash = text_of(req.json, "pollSecretHash");
  // Only the length is checked, not that the characters are hex digits.
  if (hash.size() != 64) return json(400, {{"error", "pollSecretHash is missing"}});
  std::lock_guard lock(state_mu_);
  ++pairings_;
  // The counter keeps ids distinct even when a device sends the same hash again. A first pairing
  // with a hash that starts "0a1b2c3d" gives "dev-0a1b2c3d-1" and, with no code set, "K7QM-4201".
  device_id_ = "dev-" + hash.substr(0, 8) + "-" + std::to_string(pairings_);
  pair_code_ = next_code_.empty() ? "K7QM-" + std::to_string(4200 + pairings_) : next_code_;
  // From here on the previous device is unknown: its polls get 404, as only one pairing is kept.
  hash_ = hash;
  polls_ = 0;
  return json(200, {{"deviceId", device_id_},
                    {"pairCode", pair_code_},
                    {"expiresInSec", expiry_.count()},
                    {"pollIntervalMs", poll_interval_.count()}});
}

Reply WebAppPeer::poll(const RecordedRequest& req) {
  std::lock_guard lock(state_mu_);
  if (device_id_.empty() || text_of(req.json, "deviceId") != device_id_)
    return json(404, {{"error", "unknown device"}});
  // The server knows only the hash the device initiated with; it stands in for the device.
  if (text_of(req.json, "pollSecretHash") != hash_) return json(403, {{"error", "forbidden"}});
  // Counted after both checks, so a refused poll neither uses up a wait nor takes a queued reply.
  // Polls answered from the queue do count.
  ++polls_;
  if (!poll_replies_.empty()) {
    Reply r = std::move(poll_replies_.front());
    poll_replies_.pop_front();
    return r;
  }
  // With waits at 2, polls 1 and 2 are pending and poll 3 is claimed. Later polls are claimed
  // again, each with a newly built token.
  if (!claims_ || polls_ <= claim_.waits) return json(200, {{"status", "pending"}});
  // Works on a copy, so the device claims added below do not leak into the script for a later
  // pairing.
  Record claims = claim_.claims.is_object() ? claim_.claims : Record::object();
  if (!firestore_host_.empty()) {
    // The document is written before the token goes out, so the device can look for it as soon as
    // it has signed in. The two claims below are added even when writing the document is switched
    // off.
    write_device_doc(device_id_);
    claims["deviceId"] = device_id_;
    if (owner_) claims["ownerUid"] = owner_->uid;
  }
  return json(200, {{"status", "claimed"},
                    {"uid", claim_.uid},
                    {"customToken", unsigned_custom_token(claim_.uid, claims)}});
}

}  // namespace zv::peers
