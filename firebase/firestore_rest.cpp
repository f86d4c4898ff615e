/*
 * Reads and patches single Firestore documents over the REST API, converting between records and
 * its typed JSON values. Text paths are split into segments and passed to the overload that takes
 * a RestPath, where the request is built and sent. Both calls end in document_from, which turns
 * the HTTP result into a document or an error. Decoding reports a malformed value as an empty
 * optional instead of throwing, and the caller chooses what takes its place.
 */
#include "firebase/firestore_rest.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/http.hpp"
#include "core/record_fields.hpp"

namespace zv::firebase {

namespace {

// decode_rest_value tries these in order and the first one present decides. mapValue has no test
// of its own there: it is what remains after the other ten, so a kind added here without a branch
// would be decoded as a map.
const char* kKinds[] = {"nullValue",      "booleanValue", "integerValue", "doubleValue",
                        "timestampValue", "stringValue",  "bytesValue",   "referenceValue",
                        "geoPointValue",  "arrayValue",   "mapValue"};

// The whole text must be a number in the int64 range: "12x", "+5", "" and "9223372036854775808"
// all give nullopt.
std::optional<std::int64_t> parse_int64(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// JSON integers count too, so a doubleValue of 1 reads as 1.0. Of the strings only the three
// special names are accepted; "1.5" gives nullopt.
std::optional<double> to_double(const Record& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// JSON has no literals for NaN and the infinities, so they travel as the names that to_double
// reads back.
Record double_value(double d) {
  if (std::isnan(d)) return {{"doubleValue", "NaN"}};
  if (std::isinf(d)) return {{"doubleValue", d > 0 ? "Infinity" : "-Infinity"}};
  return {{"doubleValue", d}};
}

RestResult<RestDocument> document_from(const core::HttpResult& res,
                                       const std::vector<std::string>& secrets) {
  if (!res.response || res.response->status != 200) return detail::error_from(res, secrets);
  auto body = core::parse_record(res.response->body);
  if (!body || !body->is_object()) {
    // A 200 with an unreadable body is still a failure. error_from supplies the base error, and
    // its status and message are then replaced.
    RestError err = detail::error_from(res, secrets);
    err.status = "INTERNAL";
    err.message = "the answer is not a JSON object";
    return err;
  }
  RestDocument doc;
  auto text = [&](const char* key) { return core::text_at(*body, key); };
  doc.name = text("name");
  doc.create_time = text("createTime");
  doc.update_time = text("updateTime");
  // A document without fields comes without this key, and doc.fields then keeps its initial value.
  if (auto it = body->find("fields"); it != body->end() && it->is_object()) doc.fields = *it;
  return doc;
}

}  // namespace

Record encode_rest_value(const Record& value) {
  switch (value.type()) {
    case Record::value_t::null: return {{"nullValue", nullptr}};
    case Record::value_t::boolean: return {{"booleanValue", value.get<bool>()}};
    // Integers travel as decimal strings in the REST format, since many JSON readers hold numbers
    // as doubles and would round those beyond 2^53.
    case Record::value_t::number_integer:
      return {{"integerValue", std::to_string(value.get<std::int64_t>())}};
    case Record::value_t::number_unsigned:
      return {{"integerValue", std::to_string(value.get<std::uint64_t>())}};
    case Record::value_t::number_float: return double_value(value.get<double>());
    case Record::value_t::string: return {{"stringValue", value.get<std::string>()}};
    case Record::value_t::array: {
      Record values = Record::array();
      for (const auto& v : value) values.push_back(encode_rest_value(v));
      Record inner = Record::object();
      // An empty array goes out as {"arrayValue": {}}, and the decoder reads a missing "values" as
      // an empty array. Empty maps work the same way with "fields".
      if (!values.empty()) inner["values"] = std::move(values);
      return {{"arrayValue", std::move(inner)}};
    }
    // Every object becomes a map here; unlike the codec's encode_value, this does not look for
    // tagged timestamps, geo points or references.
    case Record::value_t::object: {
      Record inner = Record::object();
      if (!value.empty()) inner["fields"] = encode_rest_fields(value);
      return {{"mapValue", std::move(inner)}};
    }
    default:  // binary and discarded values have no REST form; send their text
      return {{"stringValue", value.dump()}};
  }
}

Record encode_rest_fields(const Record& values) {
  Record fields = Record::object();
  if (!values.is_object()) return fields;
  for (const auto& [k, v] : values.items()) fields[k] = encode_rest_value(v);
  return fields;
}

// An empty optional means the value could not be read, which is different from a stored null,
// returned as a record holding null.
std::optional<Record> decode_rest_value(const Record& value) {
  if (!value.is_object()) return std::nullopt;
  for (const char* kind : kKinds) {
    auto it = value.find(kind);
    if (it == value.end()) continue;
    const Record& v = *it;
    std::string_view k = kind;
    if (k == "nullValue") return Record(nullptr);
    if (k == "booleanValue") return v.is_boolean() ? std::optional<Record>(v) : std::nullopt;
    if (k == "integerValue") {
      if (v.is_number_integer()) return v;
      if (!v.is_string()) return std::nullopt;
      auto n = parse_int64(v.get_ref<const std::string&>());
      return n ? std::optional<Record>(Record(*n)) : std::nullopt;
    }
    if (k == "doubleValue") {
      auto d = to_double(v);
      return d ? std::optional<Record>(Record(*d)) : std::nullopt;
    }
    // These four kinds come back as plain strings and the kind is lost, so encoding the result
    // again yields a stringValue.
    if (k == "timestampValue" || k == "stringValue" || k == "bytesValue" || k == "referenceValue")
      return v.is_string() ? std::optional<Record>(v) : std::nullopt;
    if (k == "geoPointValue") {
      if (!v.is_object()) return std::nullopt;
      // The JSON form of a protobuf message may leave out zero fields, so a missing coordinate
      // means 0.0. One that is present but not readable as a number rejects the whole point.
      auto lat = v.contains("latitude") ? to_double(v["latitude"]) : std::optional<double>(0.0);
      auto lng = v.contains("longitude") ? to_double(v["longitude"]) : std::optional<double>(0.0);
      if (!lat || !lng) return std::nullopt;
      return Record{{"latitude", *lat}, {"longitude", *lng}};
    }
    if (k == "arrayValue") {
      if (!v.is_object()) return std::nullopt;
      Record out = Record::array();
      auto values = v.find("values");
      if (values == v.end()) return out;
      if (!values->is_array()) return std::nullopt;
      // An unreadable element becomes null so that later ones keep their index. decode_rest_fields
      // drops the key instead.
      for (const auto& e : *values) out.push_back(decode_rest_value(e).value_or(Record(nullptr)));
      return out;
    }
    // mapValue
    if (!v.is_object()) return std::nullopt;
    auto fields = v.find("fields");
    if (fields == v.end()) return Record::object();
    if (!fields->is_object()) return std::nullopt;
    return decode_rest_fields(*fields);
  }
  return std::nullopt;
}

Record decode_rest_fields(const Record& fields) {
  Record out = Record::object();
  if (!fields.is_object()) return out;
  for (const auto& [k, v] : fields.items())
    if (auto d = decode_rest_value(v)) out[k] = std::move(*d);
  return out;
}

std::string RestDocument::id() const {
  auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

FirestoreRest::FirestoreRest(FirestoreRestOptions options) : options_(std::move(options)) {}

std::string FirestoreRest::base() const {
  return rest_base(options_.base_url, &firestore_rest_base);
}

namespace {

// Empty segments are dropped, so "/users//u1/" gives {"users", "u1"}. The <= admits one last pass
// after a trailing slash, when at equals the size and substr returns an empty view.
RestPath split_path(std::string_view path) {
  RestPath segments;
  size_t at = 0;
  while (at <= path.size()) {
    auto slash = path.find('/', at);
    std::string_view seg =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!seg.empty()) segments.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return segments;
}

// One path segment; a segment of dots alone is encoded too, or the HTTP client would fold it
// into the path as "." or "..".
std::string encode_segment(std::string_view seg) {
  if (!seg.empty() && seg.find_first_not_of('.') == std::string_view::npos) {
    std::string out;
    for (size_t i = 0; i < seg.size(); ++i) out += "%2E";
    return out;
  }
  return core::url_encode(seg);
}

}  // namespace

std::string FirestoreRest::document_url(std::string_view path) const {
  return document_url(split_path(path));
}

std::string FirestoreRest::document_url(const RestPath& segments) const {
  std::string url = base() + "/v1/projects/" + core::url_encode(options_.project_id) +
                    "/databases/" + core::url_encode(options_.database) + "/documents";
  for (const auto& seg : segments) url += "/" + encode_segment(seg);
  return url;
}

RestResult<RestDocument> FirestoreRest::get_document(std::string_view path,
                                                     std::string_view id_token) const {
  return get_document(split_path(path), id_token);
}

RestResult<RestDocument> FirestoreRest::get_document(const RestPath& segments,
                                                     std::string_view id_token) const {
  core::HttpRequest req;
  req.method = "GET";
  req.url = document_url(segments);
  req.timeout = options_.timeout;
  if (!id_token.empty())
    req.headers.emplace_back("Authorization", "Bearer " + std::string(id_token));
  return document_from(core::http_request(req), {std::string(id_token)});
}

RestResult<RestDocument> FirestoreRest::patch_document(std::string_view path, const Record& values,
                                                       const std::vector<std::string>& update_mask,
                                                       std::string_view id_token,
                                                       RestPrecondition precondition) const {
  return patch_document(split_path(path), values, update_mask, id_token, precondition);
}

RestResult<RestDocument> FirestoreRest::patch_document(const RestPath& segments,
                                                       const Record& values,
                                                       const std::vector<std::string>& update_mask,
                                                       std::string_view id_token,
                                                       RestPrecondition precondition) const {
  // Firestore takes a patch without a mask as replacing the whole document, so an empty mask is
  // refused before anything is sent.
  if (update_mask.empty()) {
    RestError err = detail::local_error("a patch needs at least one field path in its update mask");
    err.status = "INVALID_ARGUMENT";
    return err;
  }
  std::string query;
  for (const auto& field : update_mask) {
    // The parameter repeats for each field: {"a", "b"} gives
    // ?updateMask.fieldPaths=a&updateMask.fieldPaths=b. A field listed here but absent from values
    // is deleted from the document.
    query += query.empty() ? '?' : '&';
    query += "updateMask.fieldPaths=" + core::url_encode(field);
  }
  // This part can start with & because the mask is not empty, so query already begins with its
  // question mark.
  if (precondition.exists)
    query += std::string("&currentDocument.exists=") + (*precondition.exists ? "true" : "false");
  core::HttpRequest req;
  req.method = "PATCH";
  req.url = document_url(segments) + query;
  req.timeout = options_.timeout;
  if (!id_token.empty())
    req.headers.emplace_back("Authorization", "Bearer " + std::string(id_token));
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = core::dumps_compact(Record{{"fields", encode_rest_fields(values)}});
  return document_from(core::http_request(req), {std::string(id_token)});
}

}  // namespace zv::firebase
