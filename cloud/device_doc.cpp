/*
 * Builds and reads the field paths, map entries and ordering keys of the device document and its
 * queue requests. The readers look at a field's type before taking its value, so a missing or
 * mistyped field gives an empty result and not an exception. There are two sets of them, one for
 * plain records and one for the REST form, where each value is wrapped in an object naming its
 * type. The queue part builds on the device part for paths and text fields.
 */
#include "cloud/device_doc.hpp"

#include <cmath>

#include "firebase/values.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"

namespace zv::cloud {

using core::truthy;

namespace device_doc {

std::string path(std::string_view device_id) {
  return std::string(kCollection) + "/" + std::string(device_id);
}

std::string legacy_path(std::string_view owner_uid, std::string_view device_id) {
  return "users/" + std::string(owner_uid) + "/devices/" + std::string(device_id);
}

firebase::RestPath rest_path(std::string_view device_id) {
  return {std::string(kCollection), std::string(device_id)};
}

std::string worker_field(long long worker_id, std::string_view member) {
  std::string f = std::string(workers) + "." + std::to_string(worker_id);
  if (!member.empty()) f += "." + std::string(member);
  return f;
}

std::string title_of(std::string_view topic) { return core::cut_chars(topic, kTitleChars); }

Record worker_entry_of(std::string_view uid, std::string_view run_id, std::string_view topic,
                       long long phase) {
  return Record{{worker_entry::uid, uid},
                {worker_entry::runId, run_id},
                {worker_entry::title, title_of(topic)},
                {worker_entry::phase, phase},
                {worker_entry::totalPhases, kTotalPhases}};
}

Record queue_owner_of(std::string_view uid, std::string_view run_id, std::string_view topic,
                      long long position) {
  // The uid is trimmed here, whereas worker_entry_of stores it as given; code that compares the
  // two has to allow for that.
  return Record{{queue_owner::uid, core::strip(uid)},
                {queue_owner::runId, run_id},
                {queue_owner::title, title_of(topic)},
                {queue_owner::position, position}};
}

std::string text(const Record& fields, const char* field) { return core::text_at(fields, field); }

bool flag(const Record& fields, const char* field) {
  if (!fields.is_object()) return false;
  auto it = fields.find(field);
  // The type is tested before get<bool>, which would throw on another type. The string "true" and
  // the number 1 therefore read as false.
  return it != fields.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> texts(const Record& fields, const char* field) {
  std::vector<std::string> out;
  if (!fields.is_object()) return out;
  auto it = fields.find(field);
  if (it == fields.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    // Entries that are not strings are dropped, so an index in the result need not match the index
    // in the array.
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::vector<long long> resting_ids(const Record& fields) {
  std::vector<long long> ids;
  if (!fields.is_object()) return ids;
  auto it = fields.find(restingWorkerIds);
  if (it == fields.end() || !it->is_array()) return ids;
  for (const auto& v : *it) {
    if (v.is_boolean()) continue;
    if (v.is_number_integer()) {
      ids.push_back(v.get<long long>());
    } else if (v.is_number_unsigned()) {
      ids.push_back(static_cast<long long>(v.get<unsigned long long>()));
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      // Converting a double outside the range of long long is undefined, and 9e18 lies just below
      // its limit of about 9.22e18. Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2.
      if (std::isfinite(d) && std::fabs(d) < 9e18)
        ids.push_back(static_cast<long long>(std::trunc(d)));
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      // At most 18 digits are accepted, which always fit in long long, so stoll cannot throw.
      // "007" gives 7, while "", "-3" and " 4" are skipped.
      bool digits = !s.empty() && s.size() < 19;
      for (char c : s) digits = digits && c >= '0' && c <= '9';
      if (digits) ids.push_back(std::stoll(s));
    }
  }
  return ids;
}

namespace {
std::string rest_scalar(const Record& v) {
  if (!v.is_object()) return {};
  if (auto it = v.find("stringValue"); it != v.end() && it->is_string())
    return it->get<std::string>();
  if (auto it = v.find("booleanValue"); it != v.end() && it->is_boolean())
    return it->get<bool>() ? "true" : "false";
  // Firestore's REST form carries 64-bit integers as decimal strings, so the string is taken as it
  // stands; a plain JSON integer is accepted too.
  if (auto it = v.find("integerValue"); it != v.end()) {
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
  }
  return {};
}
}  // namespace

std::string rest_text(const Record& rest_fields, const char* field) {
  if (!rest_fields.is_object()) return {};
  auto it = rest_fields.find(field);
  return it == rest_fields.end() ? std::string() : rest_scalar(*it);
}

std::vector<std::string> rest_texts(const Record& rest_fields, const char* field) {
  std::vector<std::string> out;
  if (!rest_fields.is_object()) return out;
  auto it = rest_fields.find(field);
  if (it == rest_fields.end() || !it->is_object()) return out;
  auto arr = it->find("arrayValue");
  if (arr == it->end() || !arr->is_object()) return out;
  auto values = arr->find("values");
  // Firestore may leave out "values" for an empty array, which ends here as an empty list.
  if (values == arr->end() || !values->is_array()) return out;
  for (const auto& v : *values) {
    if (v.is_object()) {
      if (auto s = v.find("stringValue"); s != v.end() && s->is_string())
        out.push_back(s->get<std::string>());
    }
  }
  return out;
}

firebase::RestResult<firebase::RestDocument> patch_device_rest(const firebase::FirestoreRest& rest, std::string_view device_id,
                                           const Record& set_fields,
                                           const std::vector<std::string>& delete_fields,
                                           std::string_view id_token) {
  Record values = Record::object();
  std::vector<std::string> mask;
  for (const auto& [k, v] : set_fields.items()) {
    mask.push_back(k);
    if (v.is_boolean() || v.is_number_integer() || v.is_number_unsigned() || v.is_string()) {
      values[k] = v;
    } else {
      // Null is sent as the string "None" and not as a null value, and floats, arrays and maps go
      // as their dumped text. A reader of such a field gets a string back.
      values[k] = v.is_null() ? std::string("None") : core::dumps(v);
    }
  }
  // A name in the mask without a matching value tells Firestore to delete that field. A name that
  // is also in set_fields would keep its value and appear in the mask twice.
  for (const auto& d : delete_fields) mask.push_back(d);
  return rest.patch_document(rest_path(device_id), values, mask, id_token,
                             firebase::RestPrecondition{.exists = true});
}

}  // namespace device_doc

namespace queue_doc {

std::string collection_path(std::string_view device_id) {
  return device_doc::path(device_id) + "/" + std::string(kCollection);
}

std::string action_of(const Record& fields) {
  std::string a = device_doc::text(fields, action);
  return a.empty() ? std::string(kStart) : a;
}

bool is_processed(const Record& fields) { return truthy(fields, processed); }
bool is_claimed(const Record& fields) { return truthy(fields, assignedWorker); }

std::string owner_uid(const Record& fields) {
  // Trimming comes before the emptiness test, so a submittedBy of only spaces falls back to uid.
  std::string by = core::strip(device_doc::text(fields, submittedBy));
  return by.empty() ? core::strip(device_doc::text(fields, uid)) : by;
}

bool OrderKey::operator<(const OrderKey& other) const {
  // When only one side has a time, that side comes first. So {100, "b"} sorts before {200, "a"},
  // then {200, "c"}, then an undated "a".
  if (ms.has_value() != other.ms.has_value()) return ms.has_value();
  if (ms && *ms != *other.ms) return *ms < *other.ms;
  return id < other.id;
}

namespace {
std::optional<std::int64_t> positive_timestamp(const Record& fields) {
  if (!fields.is_object()) return std::nullopt;
  auto it = fields.find(timestamp);
  if (it == fields.end() || it->is_boolean() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  // Written as a negated comparison so that NaN fails it along with zero and negative numbers;
  // infinity is caught by the second test.
  if (!(v > 0) || !std::isfinite(v)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}
}  // namespace

OrderKey order_key(const std::string& doc_id, const Record& fields) {
  if (fields.is_object()) {
    if (auto it = fields.find(submittedAt); it != fields.end()) {
      // A submittedAt that yields no time does not make the request undated: control falls through
      // to the browser's timestamp.
      if (auto ms = firebase::timestamp_ms(*it)) return {ms, doc_id};
    }
  }
  return {positive_timestamp(fields), doc_id};
}

OrderKey rescan_order_key(const std::string& doc_id, const Record& fields) {
  // Keys from here and from order_key should not be mixed in one sort. A request with submittedAt
  // at 5000 ms and timestamp 4000 sorts at 5000 there and at 4000 here.
  return {positive_timestamp(fields), doc_id};
}

}  // namespace queue_doc

}  // namespace zv::cloud
