/*
 * Converts timestamps, geo points, references and write sentinels to and from Record objects with
 * a single key, where that key is the tag telling the kinds apart. Readers return none when the
 * shape does not match, and writers produce the same shape the readers accept. Timestamp holds
 * whole seconds and nanoseconds separately, and its text form is parsed and printed here with
 * calendar arithmetic. tag_of is the common test for which kind a value is, and is_sentinel builds
 * on it.
 */
#include "firebase/values.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace zv::firebase {

namespace {

bool is_one_key_object(const Record& v, const char* key) {
  // Exactly one key is required, so a map that holds the tag beside other fields is read as plain
  // data.
  return v.is_object() && v.size() == 1 && v.contains(key);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: -1 gives era -1
  // and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 wraps in unsigned arithmetic, and the sum wraps back, so March gives month 0 and
  // January month 10.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

Timestamp Timestamp::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return Timestamp(ns / 1000000000, static_cast<std::int32_t>(ns % 1000000000));
}

Timestamp Timestamp::from_epoch_ms(std::int64_t ms) {
  std::int64_t s = ms / 1000, rem = ms % 1000;
  // Keeps the nanoseconds non-negative for times before 1970: -1 ms becomes -1 s plus 999000000
  // ns, which epoch_ms() turns back into -1.
  if (rem < 0) {
    rem += 1000;
    s -= 1;
  }
  return Timestamp(s, static_cast<std::int32_t>(rem * 1000000));
}

std::int64_t Timestamp::epoch_ms() const { return seconds_ * 1000 + nanos_ / 1000000; }

std::string Timestamp::rfc3339() const {
  std::time_t t = static_cast<std::time_t>(seconds_);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos_ != 0) {
    // The padding to nine digits must come before the zeros are cut: 5000000 ns is "005000000" and
    // prints as ".005".
    std::string frac = fmt::format("{:09}", nanos_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::optional<Timestamp> Timestamp::parse(const std::string& text) {
  int y, mo, d, h, mi, s;
  char sep;
  int used = 0;
  // %n stores the number of characters read and is not counted in the 7. For "2024-01-02T03:04:05"
  // it is 19, where the fraction or zone begins.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s,
                  &used) != 7 ||
      (sep != 'T' && sep != 't' && sep != ' '))
    return std::nullopt;
  std::size_t i = static_cast<std::size_t>(used);
  std::int32_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is truncated and nanos cannot
      // overflow.
      if (digits < 9) nanos = nanos * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" reads as 25 and is multiplied by ten seven
    // times, giving 250000000.
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int oh, om;
    if (std::sscanf(text.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (text[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    // Steps over the sign and a five-character "hh:mm". A shorter zone such as "+1:30" pushes i
    // past the end, and the length check below rejects it.
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text left after the zone is refused. A seconds value of 60 is let through for leap seconds and
  // counts as the first second of the next minute.
  if (i != text.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
    return std::nullopt;
  // The offset is subtracted to reach UTC: 1970-01-01T02:00:00+02:00 is 7200 - 7200, or 0.
  std::int64_t secs =
      days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + s - offset;
  return Timestamp(secs, nanos);
}

std::optional<Timestamp> Timestamp::from_record(const Record& value) {
  if (!is_one_key_object(value, detail::kTimestampKey)) return std::nullopt;
  const Record& inner = value[detail::kTimestampKey];
  if (!inner.is_object() || !inner.contains("seconds") || !inner["seconds"].is_number_integer())
    return std::nullopt;
  // Nanoseconds are optional: if missing or not an integer they count as 0, whereas seconds must
  // be an integer.
  std::int32_t nanos = 0;
  if (inner.contains("nanos") && inner["nanos"].is_number_integer())
    nanos = inner["nanos"].get<std::int32_t>();
  return Timestamp(inner["seconds"].get<std::int64_t>(), nanos);
}

Record Timestamp::to_record() const {
  Record inner = Record::object();
  inner["seconds"] = seconds_;
  inner["nanos"] = nanos_;
  Record out = Record::object();
  out[detail::kTimestampKey] = std::move(inner);
  return out;
}

std::optional<std::int64_t> timestamp_ms(const Record& value) {
  auto ts = Timestamp::from_record(value);
  if (!ts) return std::nullopt;
  return ts->epoch_ms();
}

std::optional<GeoPoint> GeoPoint::from_record(const Record& value) {
  if (!is_one_key_object(value, detail::kGeoPointKey)) return std::nullopt;
  const Record& inner = value[detail::kGeoPointKey];
  if (!inner.is_object() || !inner.contains("latitude") || !inner.contains("longitude") ||
      !inner["latitude"].is_number() || !inner["longitude"].is_number())
    return std::nullopt;
  return GeoPoint{inner["latitude"].get<double>(), inner["longitude"].get<double>()};
}

Record GeoPoint::to_record() const {
  Record inner = Record::object();
  inner["latitude"] = latitude;
  inner["longitude"] = longitude;
  Record out = Record::object();
  out[detail::kGeoPointKey] = std::move(inner);
  return out;
}

Record reference_value(const std::string& document_name) {
  Record out = Record::object();
  out[detail::kReferenceKey] = document_name;
  return out;
}

std::optional<std::string> reference_name(const Record& value) {
  if (!is_one_key_object(value, detail::kReferenceKey) || !value[detail::kReferenceKey].is_string())
    return std::nullopt;
  return value[detail::kReferenceKey].get<std::string>();
}

void to_json(Record& out, const DeleteFieldSentinel&) {
  out = Record::object();
  // The value true carries no information, as tag_of and is_sentinel look at the key alone.
  out[detail::kDeleteKey] = true;
}

void to_json(Record& out, const ServerTimestampSentinel&) {
  out = Record::object();
  out[detail::kServerTimestampKey] = true;
}

namespace {
Record array_sentinel(const char* key, Record values) {
  // An empty array passes; any other kind of value throws, with the tag in the message.
  if (!values.is_array())
    throw std::invalid_argument(std::string(key) + " needs an array of values");
  Record out = Record::object();
  out[key] = std::move(values);
  return out;
}
}  // namespace

Record ArrayUnion(Record values) {
  return array_sentinel(detail::kArrayUnionKey, std::move(values));
}
Record ArrayRemove(Record values) {
  return array_sentinel(detail::kArrayRemoveKey, std::move(values));
}

namespace detail {

const char* tag_of(const Record& value) {
  if (!value.is_object() || value.size() != 1) return nullptr;
  const std::string& key = value.begin().key();
  // Returns the constant itself, not the key's text, so the result stays valid after the value is
  // gone and can be compared by address.
  for (const char* tag : {kTimestampKey, kGeoPointKey, kReferenceKey, kDeleteKey,
                          kServerTimestampKey, kArrayUnionKey, kArrayRemoveKey})
    if (key == tag) return tag;
  return nullptr;
}

bool is_sentinel(const Record& value) {
  const char* tag = tag_of(value);
  // Comparing pointers is enough because tag_of hands back these same constants. Timestamps, geo
  // points and references have tags too but are stored data, so they give false.
  return tag && (tag == kDeleteKey || tag == kServerTimestampKey || tag == kArrayUnionKey ||
                 tag == kArrayRemoveKey);
}

}  // namespace detail
}  // namespace zv::firebase
