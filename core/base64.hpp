// Base64 (standard alphabet with padding, and the URL-safe form JSON Web Tokens use), on
// OpenSSL's block coder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::core {

std::string base64_encode(std::string_view bytes);

// The bytes of standard Base64 text (padding required, white space not allowed); no value
// for anything else.
std::optional<std::string> base64_decode(std::string_view text);

// The bytes of URL-safe Base64 text ("-" and "_", padding optional); no value for anything
// else, the standard alphabet's "+" and "/" included.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace zv::core
