// Document values that plain records cannot hold by themselves, and the write sentinels.
//
// Fields map to zv::Record like this: integers stay integers, doubles stay doubles, strings,
// booleans, null, maps and arrays as themselves, bytes as a binary value. The other kinds are
// one-key objects with a reserved key:
//   timestamp  {"__timestamp__": {"seconds": S, "nanos": N}}   (Timestamp::to_record)
//   geo point  {"__geopoint__": {"latitude": LAT, "longitude": LNG}}
//   reference  {"__reference__": "projects/P/databases/D/documents/a/b"}
// so a timestamp never reads as a number: the system writes its own times as integer epoch
// milliseconds, and code that finds a store timestamp (a server timestamp the web app wrote)
// converts it with timestamp_ms().
//
// Write sentinels are values too, placed where a field's new value would go:
//   DELETE_FIELD, SERVER_TIMESTAMP, ArrayUnion({...}), ArrayRemove({...}).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"

namespace zv::firebase {

// A point in time with nanosecond precision (seconds since the epoch, UTC).
class Timestamp {
 public:
  constexpr Timestamp() = default;
  constexpr Timestamp(std::int64_t seconds, std::int32_t nanos)
      : seconds_(seconds), nanos_(nanos) {}

  static Timestamp now();
  static Timestamp from_epoch_ms(std::int64_t ms);
  // RFC 3339 text such as "2026-12-21T13:23:10.5Z" or with an offset; none when malformed.
  static std::optional<Timestamp> parse(const std::string& text);
  // The timestamp a record holds (see above); none for any other record.
  static std::optional<Timestamp> from_record(const Record& value);

  std::int64_t seconds() const { return seconds_; }
  std::int32_t nanos() const { return nanos_; }
  // Whole milliseconds since the epoch (rounded down).
  std::int64_t epoch_ms() const;
  // "2026-12-21T13:23:10.123456789Z" (UTC, fraction only as long as needed).
  std::string rfc3339() const;
  Record to_record() const;

  auto operator<=>(const Timestamp&) const = default;

 private:
  std::int64_t seconds_ = 0;
  std::int32_t nanos_ = 0;
};

// Epoch milliseconds of a store timestamp value; none when `value` is not one.
std::optional<std::int64_t> timestamp_ms(const Record& value);

struct GeoPoint {
  double latitude = 0;
  double longitude = 0;
  static std::optional<GeoPoint> from_record(const Record& value);
  Record to_record() const;
  bool operator==(const GeoPoint&) const = default;
};

// A reference value to the document with that full resource name.
Record reference_value(const std::string& document_name);
// The full resource name a reference value holds; none for any other record.
std::optional<std::string> reference_name(const Record& value);

// Write sentinels. DELETE_FIELD and SERVER_TIMESTAMP convert to records by assignment
// (`data["x"] = DELETE_FIELD;`).
struct DeleteFieldSentinel {};
struct ServerTimestampSentinel {};
inline constexpr DeleteFieldSentinel DELETE_FIELD{};
inline constexpr ServerTimestampSentinel SERVER_TIMESTAMP{};
void to_json(Record& out, const DeleteFieldSentinel&);
void to_json(Record& out, const ServerTimestampSentinel&);

// Adds each element that the array does not hold yet (the field becomes an array).
Record ArrayUnion(Record values);
// Removes every occurrence of each element.
Record ArrayRemove(Record values);

namespace detail {
inline constexpr const char* kTimestampKey = "__timestamp__";
inline constexpr const char* kGeoPointKey = "__geopoint__";
inline constexpr const char* kReferenceKey = "__reference__";
inline constexpr const char* kDeleteKey = "__delete_field__";
inline constexpr const char* kServerTimestampKey = "__server_timestamp__";
inline constexpr const char* kArrayUnionKey = "__array_union__";
inline constexpr const char* kArrayRemoveKey = "__array_remove__";

// The reserved key of a one-key tagged object, or nullptr for any other record.
const char* tag_of(const Record& value);
bool is_sentinel(const Record& value);
}  // namespace detail

}  // namespace zv::firebase
