// Firestore's REST documents API for single-document reads and patches, authenticated with a
// Firebase ID token, for the commands that must not wait for the gRPC client to start.
// Honours FIRESTORE_EMULATOR_HOST. Blocking.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firebase/rest.hpp"
#include "core/record.hpp"

namespace zv::firebase {

// ---- Values in the REST API's JSON form ({"stringValue": "x"}, {"integerValue": "3"}, ...).

// A plain value as a REST value: booleans as booleanValue, integers as integerValue (decimal
// text), other numbers as doubleValue ("NaN", "Infinity", "-Infinity" for the non-finite
// ones), text as stringValue, null as nullValue, lists as arrayValue and records as mapValue.
Record encode_rest_value(const Record& value);
// A record of plain values as the REST "fields" object.
Record encode_rest_fields(const Record& values);

// A REST value as a plain value: integers parsed from their decimal text, doubles as numbers
// (the non-finite spellings included), timestamps, bytes (Base64) and references as their
// text, geo points as {"latitude", "longitude"}, arrays as lists (an element that cannot be
// decoded becomes null) and maps as records (a member that cannot be decoded is left out).
// No value when the object holds no known kind or a kind with a malformed value.
std::optional<Record> decode_rest_value(const Record& value);
// A REST "fields" object as a record of plain values; members that cannot be decoded are left
// out and the others kept. Anything but an object gives the empty record.
Record decode_rest_fields(const Record& fields);

// ---- Documents.

struct RestDocument {
  std::string name;                  // full resource name (projects/P/databases/D/documents/...)
  Record fields = Record::object();  // the REST value form, as the service sent it
  std::string create_time;           // RFC 3339 texts
  std::string update_time;
  // The fields as plain values (decode_rest_fields).
  Record data() const { return decode_rest_fields(fields); }
  // The document's id: the last segment of its name.
  std::string id() const;
};

struct FirestoreRestOptions {
  std::string project_id;
  std::string database = "(default)";
  // Service address; empty: firestore_rest_base() at each call.
  std::string base_url;
  std::chrono::milliseconds timeout{10000};
};

// Conditions the stored document must meet for a patch to be applied.
struct RestPrecondition {
  // true: the document must exist (the patch fails with NOT_FOUND otherwise); false: it must
  // not (ALREADY_EXISTS).
  std::optional<bool> exists;
};

// A document's path below the database given segment by segment ({"devices", id}): each
// segment is percent-encoded whole, so an id that holds a "/" (or is "." or "..") stays one
// segment of the address instead of reaching another document.
using RestPath = std::vector<std::string>;

class FirestoreRest {
 public:
  explicit FirestoreRest(FirestoreRestOptions options);

  // The address of a document given by its path below the database ("devices/abc"); each
  // segment is percent-encoded.
  std::string document_url(std::string_view path) const;
  std::string document_url(const RestPath& segments) const;

  // Reads one document. A missing document is the error NOT_FOUND.
  RestResult<RestDocument> get_document(std::string_view path, std::string_view id_token) const;
  RestResult<RestDocument> get_document(const RestPath& segments, std::string_view id_token) const;

  // Writes the fields named in `update_mask` (field paths, used as given: "a", "m.x"):
  // those present in `values` (plain values, encoded with encode_rest_value) are set, those
  // absent from it are removed. Fields outside the mask are kept. Answers the document as
  // stored afterwards. An empty mask is refused (INVALID_ARGUMENT) without a request, so a
  // patch never replaces a whole document by accident.
  RestResult<RestDocument> patch_document(std::string_view path, const Record& values,
                                          const std::vector<std::string>& update_mask,
                                          std::string_view id_token,
                                          RestPrecondition precondition = {}) const;
  RestResult<RestDocument> patch_document(const RestPath& segments, const Record& values,
                                          const std::vector<std::string>& update_mask,
                                          std::string_view id_token,
                                          RestPrecondition precondition = {}) const;

  const FirestoreRestOptions& options() const { return options_; }

 private:
  std::string base() const;
  FirestoreRestOptions options_;
};

}  // namespace zv::firebase
