#include "peers/web_app_peer.hpp"

#include <ctime>

#include "core/base64.hpp"
#include "core/record.hpp"

namespace zv::peers {

namespace {

// The JWT form: URL-safe alphabet, no padding.
std::string base64url(const std::string& in) {
  std::string out = core::base64_encode(in);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Reply json(int status, const Record& body) { return Reply{status, core::dumps_compact(body)}; }

std::string text_of(const Record& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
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
  if (claims.is_object() && !claims.empty()) payload["claims"] = claims;
  return base64url(R"({"alg":"none","typ":"JWT"})") + "." +
         base64url(core::dumps_compact(payload)) + ".";
}

WebAppPeer::WebAppPeer() {
  server().Post("/api/devices/initiate-pair",
                [this](const httplib::Request& req, httplib::Response& res) {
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
  start();
}

void WebAppPeer::claim_after(Claim c) {
  std::lock_guard lock(state_mu_);
  claim_ = std::move(c);
  claims_ = true;
}

void WebAppPeer::never_claim() {
  std::lock_guard lock(state_mu_);
  claims_ = false;
}

void WebAppPeer::push_poll(Reply r) {
  std::lock_guard lock(state_mu_);
  poll_replies_.push_back(std::move(r));
}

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
  if (hash.size() != 64) return json(400, {{"error", "pollSecretHash is missing"}});
  std::lock_guard lock(state_mu_);
  ++pairings_;
  device_id_ = "dev-" + hash.substr(0, 8) + "-" + std::to_string(pairings_);
  pair_code_ = "K7QM-" + std::to_string(4200 + pairings_);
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
  ++polls_;
  if (!poll_replies_.empty()) {
    Reply r = std::move(poll_replies_.front());
    poll_replies_.pop_front();
    return r;
  }
  if (!claims_ || polls_ <= claim_.waits) return json(200, {{"status", "pending"}});
  return json(200, {{"status", "claimed"},
                    {"uid", claim_.uid},
                    {"customToken", unsigned_custom_token(claim_.uid, claim_.claims)}});
}

}  // namespace zv::peers
