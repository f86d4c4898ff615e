// The check of a research request's delivery address, made once when a run starts.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/record.hpp"

namespace zv::browser {

// The address pattern, matched from the start of the trimmed text; \w is any script's
// letters and digits and "_".
inline constexpr std::string_view _EMAIL_RE = R"(^[\w.+-]+@[\w-]+(\.[\w-]+)+$)";

// (true, "") for a usable address; otherwise false and the reason: "empty or non-string
// email", "email too long" (over 320 characters once trimmed) or "email format invalid: "
// with the first 60 characters of the trimmed text. Takes any value; never throws.
std::pair<bool, std::string> validate_email(const Record& email);

}  // namespace zv::browser
