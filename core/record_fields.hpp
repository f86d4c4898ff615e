// Reading one field of a plain record, the way the readers of page, service and file records
// all need it: a missing or mistyped field reads as the empty value.
#pragma once

#include <string>
#include <string_view>

#include "core/record.hpp"

namespace zv::core {

// The text at `obj[key]`; empty when `obj` is no object, has no such key or holds no text there.
std::string text_at(const Record& obj, std::string_view key);

}  // namespace zv::core
