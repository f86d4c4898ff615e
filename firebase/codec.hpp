// Conversion between records and the wire's Value messages, and the store's order of values.
#pragma once

#include <google/firestore/v1/document.pb.h>

#include "firebase/values.hpp"

namespace zv::firebase::detail {

namespace v1 = google::firestore::v1;
using ProtoFields = google::protobuf::Map<std::string, v1::Value>;

// Throws std::invalid_argument for a write sentinel or an integer beyond int64.
void encode_value(const Record& value, v1::Value* out);
v1::Value encode_value(const Record& value);
Record decode_value(const v1::Value& value);
// A map's fields as a record object, keys in ascending order.
Record decode_fields(const ProtoFields& fields);

google::protobuf::Timestamp to_proto(const Timestamp& ts);
Timestamp from_proto(const google::protobuf::Timestamp& ts);

// The store's order of values (null < booleans < numbers < timestamps < strings < bytes <
// references < geo points < arrays < maps): negative, 0 or positive.
int compare_values(const Record& a, const Record& b);

}  // namespace zv::firebase::detail
