/*
 * Translates records to and from Firestore Value messages and ranks records the way the store
 * would. Encoding and decoding recurse through arrays and maps, with decode_value and
 * decode_fields calling each other for nested maps. Timestamps, geo points and references travel
 * inside records as tagged objects, so encode_value and type_rank must recognise them before
 * treating an object as a plain map. compare_values takes the rank from type_rank first and looks
 * at contents only when the ranks agree.
 */
#include "firebase/codec.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace zv::firebase::detail {

void encode_value(const Record& value, v1::Value* out) {
  switch (value.type()) {
    case Record::value_t::null:
    case Record::value_t::discarded: out->set_null_value(google::protobuf::NULL_VALUE); return;
    case Record::value_t::boolean: out->set_boolean_value(value.get<bool>()); return;
    case Record::value_t::number_integer: out->set_integer_value(value.get<std::int64_t>()); return;
    // Firestore integers are signed 64-bit. 9223372036854775807 is the largest value accepted; one
    // more throws here, since the cast below would turn it into a negative number.
    case Record::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw std::invalid_argument("integer " + std::to_string(u) +
                                    " does not fit a 64-bit signed field");
      out->set_integer_value(static_cast<std::int64_t>(u));
      return;
    }
    case Record::value_t::number_float: out->set_double_value(value.get<double>()); return;
    case Record::value_t::string:
      out->set_string_value(value.get_ref<const std::string&>());
      return;
    case Record::value_t::binary: {
      const auto& bin = value.get_binary();
      out->set_bytes_value(std::string(bin.begin(), bin.end()));
      return;
    }
    case Record::value_t::array: {
      // The mutable call selects the array kind even if the loop adds nothing, so [] stays an
      // array instead of going out with no kind set, which decodes as null. mutable_map_value does
      // the same for {}.
      auto* arr = out->mutable_array_value();
      for (const auto& el : value) encode_value(el, arr->add_values());
      return;
    }
    case Record::value_t::object: {
      // A tagged object that none of these tests accepts falls through and is stored as an
      // ordinary map with all its keys.
      if (const char* tag = tag_of(value)) {
        if (auto ts = Timestamp::from_record(value)) {
          *out->mutable_timestamp_value() = to_proto(*ts);
          return;
        }
        if (auto gp = GeoPoint::from_record(value)) {
          out->mutable_geo_point_value()->set_latitude(gp->latitude);
          out->mutable_geo_point_value()->set_longitude(gp->longitude);
          return;
        }
        if (auto ref = reference_name(value)) {
          out->set_reference_value(*ref);
          return;
        }
        if (is_sentinel(value))
          throw std::invalid_argument(std::string(tag) +
                                      " can only be a field's whole new value in a set or update");
      }
      auto* fields = out->mutable_map_value()->mutable_fields();
      for (auto it = value.begin(); it != value.end(); ++it)
        encode_value(it.value(), &(*fields)[it.key()]);
      return;
    }
  }
}

v1::Value encode_value(const Record& value) {
  v1::Value out;
  encode_value(value, &out);
  return out;
}

Record decode_fields(const ProtoFields& fields) {
  // A protobuf Map iterates in no fixed order. Sorting pointers avoids copying the keys, and they
  // stay valid because fields is not changed meanwhile.
  std::vector<const std::string*> keys;
  keys.reserve(fields.size());
  for (const auto& [k, v] : fields) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  Record out = Record::object();
  for (const std::string* k : keys) out[*k] = decode_value(fields.at(*k));
  return out;
}

Record decode_value(const v1::Value& value) {
  switch (value.value_type_case()) {
    case v1::Value::kNullValue:
    case v1::Value::VALUE_TYPE_NOT_SET: return nullptr;
    case v1::Value::kBooleanValue: return value.boolean_value();
    case v1::Value::kIntegerValue: return static_cast<std::int64_t>(value.integer_value());
    case v1::Value::kDoubleValue: return value.double_value();
    case v1::Value::kTimestampValue: return from_proto(value.timestamp_value()).to_record();
    case v1::Value::kStringValue: return value.string_value();
    case v1::Value::kBytesValue: {
      const std::string& b = value.bytes_value();
      return Record::binary(std::vector<std::uint8_t>(b.begin(), b.end()));
    }
    case v1::Value::kReferenceValue: return reference_value(value.reference_value());
    case v1::Value::kGeoPointValue:
      return GeoPoint{value.geo_point_value().latitude(), value.geo_point_value().longitude()}
          .to_record();
    case v1::Value::kArrayValue: {
      Record out = Record::array();
      for (const auto& el : value.array_value().values()) out.push_back(decode_value(el));
      return out;
    }
    case v1::Value::kMapValue: return decode_fields(value.map_value().fields());
    default:
      // Pipeline-only kinds never appear in stored documents.
      return nullptr;
  }
}

google::protobuf::Timestamp to_proto(const Timestamp& ts) {
  google::protobuf::Timestamp out;
  out.set_seconds(ts.seconds());
  out.set_nanos(ts.nanos());
  return out;
}

Timestamp from_proto(const google::protobuf::Timestamp& ts) {
  return Timestamp(ts.seconds(), ts.nanos());
}

namespace {

// The three number types share rank 2, so 5 and 5.0 go on to be compared by value, while 5 against
// "5" is settled here as 2 < 4. An object gets 9 only after the tagged forms are ruled out.
int type_rank(const Record& v) {
  switch (v.type()) {
    case Record::value_t::null:
    case Record::value_t::discarded: return 0;
    case Record::value_t::boolean: return 1;
    case Record::value_t::number_integer:
    case Record::value_t::number_unsigned:
    case Record::value_t::number_float: return 2;
    case Record::value_t::string: return 4;
    case Record::value_t::binary: return 5;
    case Record::value_t::array: return 8;
    case Record::value_t::object:
      if (Timestamp::from_record(v)) return 3;
      if (reference_name(v)) return 6;
      if (GeoPoint::from_record(v)) return 7;
      return 9;
  }
  return 9;
}

template <class T>
int cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Two signed integers are compared as int64, which keeps 9007199254740992 and 9007199254740993
// apart; as doubles both would round to the same value. An integer against a float goes through
// double, so 1 equals 1.0.
int compare_numbers(const Record& a, const Record& b) {
  bool ai = !a.is_number_float(), bi = !b.is_number_float();
  if (ai && bi) {
    if (a.is_number_unsigned() || b.is_number_unsigned())
      return cmp(a.get<double>(), b.get<double>());
    return cmp(a.get<std::int64_t>(), b.get<std::int64_t>());
  }
  // NaN cannot be left to cmp: both of its < tests would be false, so NaN would equal every number
  // and the order would no longer be consistent for sorting.
  double x = a.get<double>(), y = b.get<double>();
  // NaN sorts before every other number.
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) ? (std::isnan(y) ? 0 : -1) : 1;
  return cmp(x, y);
}

// Comparing names segment by segment puts "users/x" before "users-old/x". As whole strings the
// order would flip, because '-' sorts before '/'.
std::vector<std::string> split_name(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find('/', start);
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

}  // namespace

int compare_values(const Record& a, const Record& b) {
  int ra = type_rank(a), rb = type_rank(b);
  if (ra != rb) return cmp(ra, rb);
  switch (ra) {
    case 0: return 0;
    case 1: return cmp(a.get<bool>(), b.get<bool>());
    case 2: return compare_numbers(a, b);
    case 3: return cmp(*Timestamp::from_record(a), *Timestamp::from_record(b));
    case 4: return cmp(a.get_ref<const std::string&>(), b.get_ref<const std::string&>());
    case 5: {
      const auto &x = a.get_binary(), &y = b.get_binary();
      return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end())   ? -1
             : std::lexicographical_compare(y.begin(), y.end(), x.begin(), x.end()) ? 1
                                                                                    : 0;
    }
    case 6: return cmp(split_name(*reference_name(a)), split_name(*reference_name(b)));
    case 7: {
      auto x = *GeoPoint::from_record(a), y = *GeoPoint::from_record(b);
      int c = cmp(x.latitude, y.latitude);
      return c ? c : cmp(x.longitude, y.longitude);
    }
    case 8: {
      // The first differing element decides, and length only breaks a tie: [2] sorts after [1, 9],
      // while [1] sorts before [1, 9].
      std::size_t n = std::min(a.size(), b.size());
      for (std::size_t i = 0; i < n; ++i)
        if (int c = compare_values(a[i], b[i])) return c;
      return cmp(a.size(), b.size());
    }
    default: {
      // Keys are sorted here so the result does not depend on how the record orders them. At each
      // position the key is compared before its value: {a: 1, b: 9} sorts before {a: 1, c: 0}
      // because b < c, and {a: 2} sorts after {a: 1, b: 0} at the first value.
      std::vector<std::string> ka, kb;
      for (auto it = a.begin(); it != a.end(); ++it) ka.push_back(it.key());
      for (auto it = b.begin(); it != b.end(); ++it) kb.push_back(it.key());
      std::sort(ka.begin(), ka.end());
      std::sort(kb.begin(), kb.end());
      std::size_t n = std::min(ka.size(), kb.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (int c = cmp(ka[i], kb[i])) return c;
        if (int c = compare_values(a.at(ka[i]), b.at(kb[i]))) return c;
      }
      return cmp(ka.size(), kb.size());
    }
  }
}

}  // namespace zv::firebase::detail
