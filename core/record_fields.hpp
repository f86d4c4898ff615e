// Reading one field of a plain record, the way the readers of page, service and file records
// all need it: a missing or mistyped field reads as the empty value.
#pragma once

#include <string>
#include <string_view>

#include "core/record.hpp"

namespace zv::core {

// The text at `obj[key]`; empty when `obj` is no object, has no such key or holds no text there.
std::string text_at(const Record& obj, std::string_view key);

// The value at `obj[key]`; a null record when `obj` is no object or has no such key.
const Record& field(const Record& obj, std::string_view key);

// The list at `obj[key]`; the empty list when missing or not a list.
Record list_at(const Record& obj, std::string_view key);

// How many entries the list at `obj[key]` holds; 0 when missing or not a list.
long long list_len(const Record& obj, std::string_view key);

}  // namespace zv::core
