#include "emulator_docs.hpp"

#include <memory>
#include <stdexcept>

#include "core/console.hpp"
#include "core/http.hpp"

namespace zv::keys_test {

Record to_value(const Record& v) {
  if (v.is_null()) return Record{{"nullValue", nullptr}};
  if (v.is_boolean()) return Record{{"booleanValue", v.get<bool>()}};
  if (v.is_number_integer() || v.is_number_unsigned()) return Record{{"integerValue", std::to_string(v.get<long long>())}};
  if (v.is_number_float()) return Record{{"doubleValue", v.get<double>()}};
  if (v.is_string()) return Record{{"stringValue", v}};
  if (v.is_array()) {
    Record values = Record::array();
    for (const auto& e : v) values.push_back(to_value(e));
    return Record{{"arrayValue", Record{{"values", values}}}};
  }
  Record fields = Record::object();
  for (const auto& [k, e] : v.items()) fields[k] = to_value(e);
  return Record{{"mapValue", Record{{"fields", fields}}}};
}

Record from_value(const Record& v) {
  for (const char* scalar : {"booleanValue", "doubleValue", "stringValue", "timestampValue"})
    if (auto it = v.find(scalar); it != v.end()) return *it;
  if (v.contains("nullValue")) return nullptr;
  if (auto it = v.find("integerValue"); it != v.end()) return std::stoll(it->get<std::string>());
  if (auto it = v.find("arrayValue"); it != v.end()) {
    Record out = Record::array();
    if (auto values = it->find("values"); values != it->end())
      for (const auto& e : *values) out.push_back(from_value(e));
    return out;
  }
  Record out = Record::object();
  if (auto it = v.find("mapValue"); it != v.end())
    if (auto fields = it->find("fields"); fields != it->end())
      for (const auto& [k, e] : fields->items()) out[k] = from_value(e);
  return out;
}

namespace {

core::HttpResponse call(const std::string& method, const std::string& url, const std::string& body = {}) {
  core::HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.timeout = std::chrono::seconds(10);
  req.connect_timeout = std::chrono::seconds(2);
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer owner"}};
  auto res = core::http_request(req);
  if (!res.response) throw std::runtime_error("Firestore unreachable: " + res.error);
  return *res.response;
}

Record fields_of(const Record& data) {
  Record fields = Record::object();
  for (const auto& [k, e] : data.items()) fields[k] = to_value(e);
  return Record{{"fields", fields}};
}

}  // namespace

std::string EmulatorDocs::url(const std::string& path) const {
  return "http://" + host_ + "/v1/projects/" + project_ + "/databases/(default)/documents/" + path;
}

std::optional<Record> EmulatorDocs::get(const std::string& path) const {
  ++*reads_;
  auto r = call("GET", url(path));
  if (r.status == 404) return std::nullopt;
  if (!r.ok()) throw std::runtime_error("Firestore GET " + path + " answered " + std::to_string(r.status));
  auto doc = core::parse_record(r.body).value();
  Record data = Record::object();
  if (auto fields = doc.find("fields"); fields != doc.end())
    for (const auto& [k, e] : fields->items()) data[k] = from_value(e);
  return data;
}

void EmulatorDocs::set(const std::string& path, const Record& data) const {
  auto r = call("PATCH", url(path), core::dumps_compact(fields_of(data)));
  if (!r.ok()) throw std::runtime_error("Firestore set " + path + " answered " + std::to_string(r.status) + r.body);
}

void EmulatorDocs::update(const std::string& path, const Record& fields) const {
  std::string q = "?currentDocument.exists=true";
  for (const auto& [k, e] : fields.items()) q += "&updateMask.fieldPaths=" + core::url_encode(k);
  auto r = call("PATCH", url(path) + q, core::dumps_compact(fields_of(fields)));
  if (!r.ok()) throw std::runtime_error("Firestore update " + path + " answered " + std::to_string(r.status));
}

void EmulatorDocs::remove(const std::string& path) const { call("DELETE", url(path)); }

core::CloudHooks EmulatorDocs::hooks(std::string owner_uid, std::string device_id, std::string run_uid,
                                     std::string rid) const {
  core::CloudHooks h;
  EmulatorDocs self = *this;
  h.firestore_connected = [] { return true; };
  h.get_document = [self](const std::string& path) { return self.get(path); };
  h.load_paired_uid = [owner_uid]() -> std::optional<std::string> {
    if (owner_uid.empty()) return std::nullopt;
    return owner_uid;
  };
  h.load_device_id = [device_id]() -> std::optional<std::string> {
    if (device_id.empty()) return std::nullopt;
    return device_id;
  };
  h.fb_uid = [run_uid] { return run_uid; };
  h.fb_research_id = [rid] { return rid; };
  // The research-document update as the document writers do it: best-effort, failures logged.
  h.update_firestore_research = [self, run_uid, rid](const Record& updates) {
    if (run_uid.empty() || rid.empty()) return;
    try {
      self.update("users/" + run_uid + "/researches/" + rid, updates);
    } catch (const std::exception& e) {
      core::log(std::string("research update failed: ") + e.what(), "WARN");
    }
  };
  return h;
}

}  // namespace zv::keys_test
