/*
 * Wraps OpenSSL's block coder, adding the length and padding handling it leaves to its caller; the
 * URL-safe decoder rewrites its input to the standard alphabet and passes it on.
 */
#include "core/base64.hpp"

#include <openssl/evp.h>

namespace zv::core {

std::string base64_encode(std::string_view bytes) {
  // Five bytes give 4 * (7 / 3) + 1 = 9: eight characters and the NUL that EVP_EncodeBlock
  // appends, cut off by the resize.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  if (pad > 2) return std::nullopt;
  // EVP_DecodeBlock skips leading and trailing white space; we accept none.
  for (char c : text)
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v')
      return std::nullopt;
  std::string out(text.size() / 4 * 3 + 3, '\0');
  // For "TWE=" this returns 3, and the one "=" brings the result down to 2 bytes.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // It counts the padding as data bytes: take them off again.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/')
      return std::nullopt;  // not in the URL-safe alphabet
  }
  while (s.size() % 4 != 0) s += '=';
  // Five characters would have gained three "=", which the decoder refuses as too much padding.
  return base64_decode(s);
}

}  // namespace zv::core
