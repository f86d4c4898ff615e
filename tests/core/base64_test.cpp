/*
 * Pins the standard and URL-safe base64 forms with fixed pairs, a large round trip and input that
 * must be refused.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using zv::core::base64_decode;
using zv::core::base64_encode;
using zv::core::base64url_decode;

// The last row's bytes encode to both "/" and "+", the two characters the URL-safe form replaces.
TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
  std::string big(100000, '\x7f');
  EXPECT_EQ(base64_decode(base64_encode(big)), big);
}

// Padding must be exact, and no blank or newline is skipped.
TEST(Base64, RefusesWhatIsNotBase64) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", " Zm9v", "Zm!v", "Zm9v===="})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

TEST(Base64, UrlSafeFormTakesItsOwnAlphabetWithOrWithoutPadding) {
  EXPECT_EQ(base64url_decode("AP_-"), std::string("\0\xff\xfe", 3));
  EXPECT_EQ(base64url_decode("Zg"), "f");
  EXPECT_EQ(base64url_decode("Zg=="), "f");
  EXPECT_EQ(base64url_decode("AP/+"), std::nullopt);
  // One character carries six bits, too few for a byte.
  EXPECT_EQ(base64url_decode("a"), std::nullopt);
}
