/*
 * Reads this device's own Firestore document along two paths, both of which answer with a JSON
 * object that is empty on any failure. Each read copies the shared service callbacks under a mutex
 * and then works on its copy, so replacing the services affects later reads only. The client path
 * hands back the stored data unchanged. The REST path collects a device id, an ID token and a
 * project id in turn, sends one request and unwraps the typed values. Until the services are set,
 * both reads come back empty.
 */
#include "cloud/device_meta.hpp"

#include <charconv>
#include <mutex>

#include "cloud/connection.hpp"
#include "cloud/firestore.hpp"
#include "cloud/user_token.hpp"
#include "firebase/rest.hpp"
#include "core/device_config.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "outside/auth.hpp"

namespace zv::cloud {

using core::HttpRequest;
using core::HttpResult;
using core::parse_record;
using core::strip;
using core::url_encode;

namespace {

std::mutex services_mu;
DeviceMetaServices services;

// Returns a copy so that the callbacks run after the lock is released: a slow token refresh then
// doesn't hold up a thread that replaces the services.
DeviceMetaServices current_services() {
  std::lock_guard lk(services_mu);
  return services;
}

// Folds an unset callback, no answer and an empty string into nullopt, so callers need a single
// test. An exception from `fn` passes through to the caller's catch.
std::optional<std::string> ask(const std::function<std::optional<std::string>()>& fn) {
  if (!fn) return std::nullopt;
  auto v = fn();
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// int() of the REST API's decimal text for a 64-bit integer.
std::optional<long long> parse_integer(const Record& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (!v.is_string()) return std::nullopt;
  std::string s = strip(v.get<std::string>());
  // std::from_chars takes a minus sign but no plus, so "+42" has to become "42" first.
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (s.empty()) return std::nullopt;
  long long n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be consumed: "12x" stops at the x and gives none. A value beyond 64 bits
  // sets `ec` and gives none too.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

void _set_device_meta_services(DeviceMetaServices s) {
  std::lock_guard lk(services_mu);
  services = std::move(s);
}

DeviceMetaServices _device_meta_services() { return current_services(); }

void _install_device_meta_services() {
  _set_device_meta_services({
      .firebase_db = [] { return _firebase_db.load(); },
      .load_device_id = [] { return core::load_device_id(); },
      .fresh_user_mode_id_token = [] { return _fresh_user_mode_id_token(); },
      .project_id = [] { return std::optional<std::string>(outside::auth::v2_flow::PROJECT_ID); },
  });
}

Record _fetch_device_meta() {
  auto svc = current_services();
  try {
    std::shared_ptr<firebase::FirestoreClient> db = svc.firebase_db ? svc.firebase_db() : nullptr;
    if (!db) return Record::object();
    auto device_id = ask(svc.load_device_id);
    if (!device_id) return Record::object();
    auto snap = db->collection("devices").document(*device_id).get();
    if (!snap.exists()) return Record::object();
    const auto& data = snap.to_dict();
    if (!data || !data->is_object()) return Record::object();
    return *data;
  } catch (...) {
    return Record::object();
  }
}

namespace detail {

Record decode_rest_fields(const Record& document) {
  Record out = Record::object();
  if (!document.is_object()) return out;
  auto f = document.find("fields");
  if (f == document.end() || !f->is_object()) return out;
  for (const auto& [name, value] : f->items()) {
    if (!value.is_object()) continue;
    // The first kind found decides. A payload of the wrong type drops the field instead of trying
    // the next kind, and kinds not tested here, such as doubleValue, are left out.
    if (auto s = value.find("stringValue"); s != value.end()) {
      if (s->is_string()) out[name] = *s;
    } else if (auto b = value.find("booleanValue"); b != value.end()) {
      if (b->is_boolean()) out[name] = *b;
    } else if (auto i = value.find("integerValue"); i != value.end()) {
      if (auto n = parse_integer(*i)) out[name] = *n;
    } else if (auto a = value.find("arrayValue"); a != value.end()) {
      if (!a->is_object() && !a->is_null()) continue;
      // Stays an empty list when arrayValue is null or has no "values", so an empty array is still
      // told apart from an absent field.
      Record list = Record::array();
      if (a->is_object()) {
        auto vals = a->find("values");
        if (vals != a->end() && vals->is_array()) {
          for (const auto& el : *vals) {
            if (!el.is_object()) continue;
            auto sv = el.find("stringValue");
            // A non-text element becomes null and keeps its place: "a" followed by an integerValue
            // decodes to ["a", null].
            list.push_back(sv != el.end() && sv->is_string() ? *sv : Record());
          }
        }
      }
      out[name] = std::move(list);
    }
  }
  return out;
}

}  // namespace detail

Record _fetch_device_meta_rest() {
  auto svc = current_services();
  try {
    auto device_id = ask(svc.load_device_id);
    if (!device_id) return Record::object();
    // Asked for only once a device id is known, so no token is fetched for a read that can't be
    // addressed.
    auto id_token = ask(svc.fresh_user_mode_id_token);
    if (!id_token) return Record::object();
    auto project = ask(svc.project_id);
    if (!project) return Record::object();
    HttpRequest req;
    // The device id is one path segment, whatever it holds.
    req.url = firebase::firestore_rest_base() + "/v1/projects/" + url_encode(*project) +
              "/databases/(default)/documents/devices/" + url_encode(*device_id);
    req.headers = {{"Authorization", "Bearer " + *id_token}};
    req.timeout = std::chrono::seconds(5);
    req.connect_timeout = std::chrono::seconds(5);
    HttpResult r = http_request(req);
    if (!r.response || r.response->status != 200) return Record::object();
    auto body = parse_record(r.response->body);
    if (!body) return Record::object();
    if (body->is_null()) return Record::object();
    if (!body->is_object()) return Record::object();
    return detail::decode_rest_fields(*body);
  } catch (...) {
    return Record::object();
  }
}

}  // namespace zv::cloud
