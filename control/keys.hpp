// How run control reads the agents and phases that requests name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/record.hpp"

namespace zv::control {

// An agent's key: white space at both ends removed, then lower-cased. An absent agent is
// the empty text, and an empty key is never recorded.
std::string agent_key(std::string_view agent);

// A phase number from a request: an integer as it is, a finite fractional number truncated
// toward zero, a text holding a decimal integer (optionally signed, white space around it
// allowed). Anything else (null, other text, NaN, infinity, a boolean, out of range) is no
// phase number.
std::optional<int> phase_number(const Record& value);

}  // namespace zv::control
