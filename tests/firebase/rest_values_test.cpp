// The REST value form, addresses and failures that need no service.
#include <gtest/gtest.h>

#include <cmath>

#include "firebase/firestore_rest.hpp"
#include "firebase/rest.hpp"
#include "firebase/secure_token.hpp"
#include "firebase/storage_rest.hpp"
#include "tests/testkit/testkit.hpp"

namespace zv::firebase {
namespace {

// Checks the parts of the REST layer that work without a service: conversion between Records and
// typed JSON values, base addresses and URLs, and the errors of calls that cannot succeed. Most
// tests run a table of inputs against expected JSON or flags, with R parsing the literals. The
// address test changes environment variables through scoped overrides, while the failure tests
// pass base_url themselves and so don't depend on the environment.
Record R(const char* json) { return Record::parse(json); }

TEST(RestValues, EncodeEachKind) {
  // Integers are written as decimal strings, which keeps -9007199254740993 exact although it lies
  // beyond the range where doubles hold every integer. NaN and the infinities become strings
  // because JSON has no literal for them. An empty array or map leaves out its inner "values" or
  // "fields".
  struct Case {
    Record in;
    const char* want;
  } cases[] = {
      {Record(true), R"({"booleanValue":true})"},
      {Record(3), R"({"integerValue":"3"})"},
      {Record(-9007199254740993LL), R"({"integerValue":"-9007199254740993"})"},
      {Record(1.5), R"({"doubleValue":1.5})"},
      {Record(std::nan("")), R"({"doubleValue":"NaN"})"},
      {Record(-INFINITY), R"({"doubleValue":"-Infinity"})"},
      {Record("täxt"), R"({"stringValue":"täxt"})"},
      {Record(nullptr), R"({"nullValue":null})"},
      {R("[]"), R"({"arrayValue":{}})"},
      {R(R"(["a",1])"), R"({"arrayValue":{"values":[{"stringValue":"a"},{"integerValue":"1"}]}})"},
      {R("{}"), R"({"mapValue":{}})"},
      {R(R"({"x":{"y":false}})"),
       R"({"mapValue":{"fields":{"x":{"mapValue":{"fields":{"y":{"booleanValue":false}}}}}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_rest_value(c.in), R(c.want)) << c.in.dump();
}

TEST(RestValues, DecodeEachKindAndRejectMalformedOnes) {
  // A malformed value gives no result on its own, becomes null inside an array so that later
  // elements keep their positions, and is dropped from a map. So the elements "a", integer "x",
  // integer "2" decode to ["a",null,2]. Integer text must parse completely and fit 64 bits:
  // 9223372036854775807 is the largest accepted, and "12abc" and the empty string give nothing.
  struct Case {
    const char* in;
    const char* want;  // nullptr: no value
  } cases[] = {
      {R"({"stringValue":"x"})", R"("x")"},
      {R"({"booleanValue":false})", "false"},
      {R"({"integerValue":"9223372036854775807"})", "9223372036854775807"},
      {R"({"integerValue":"-3"})", "-3"},
      {R"({"doubleValue":2})", "2.0"},
      {R"({"nullValue":null})", "null"},
      {R"({"timestampValue":"2024-01-02T03:04:05.123Z"})", R"("2024-01-02T03:04:05.123Z")"},
      {R"({"bytesValue":"AAE="})", R"("AAE=")"},
      {R"({"referenceValue":"projects/p/databases/(default)/documents/a/b"})",
       R"("projects/p/databases/(default)/documents/a/b")"},
      {R"({"geoPointValue":{"latitude":1.5}})", R"({"latitude":1.5,"longitude":0.0})"},
      {R"({"arrayValue":{}})", "[]"},
      {R"({"arrayValue":{"values":[{"stringValue":"a"},{"integerValue":"x"},{"integerValue":"2"}]}})",
       R"(["a",null,2])"},
      {R"({"mapValue":{}})", "{}"},
      {R"({"mapValue":{"fields":{"a":{"integerValue":"1"},"bad":{"integerValue":"1.5"}}}})",
       R"({"a":1})"},
      // malformed or unknown
      {R"({"integerValue":"12abc"})", nullptr},
      {R"({"integerValue":"99999999999999999999"})", nullptr},
      {R"({"integerValue":""})", nullptr},
      {R"({"booleanValue":"true"})", nullptr},
      {R"({"stringValue":5})", nullptr},
      {R"({"arrayValue":[]})", nullptr},
      {R"({"mapValue":{"fields":[]}})", nullptr},
      {R"({"somethingValue":1})", nullptr},
      {R"("plain")", nullptr},
  };
  for (const auto& c : cases) {
    auto got = decode_rest_value(R(c.in));
    if (!c.want) {
      EXPECT_FALSE(got) << c.in << " gave " << (got ? got->dump() : "");
      // There is no value to dereference in the checks below.
      continue;
    }
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, R(c.want)) << c.in;
    // Integers stay integers, doubles doubles.
    EXPECT_EQ(got->is_number_integer(), R(c.want).is_number_integer()) << c.in;
    // The input doubleValue 2 is written without a fraction, yet must decode to the double 2.0 and
    // not to an integer.
    EXPECT_EQ(got->is_number_float(), R(c.want).is_number_float()) << c.in;
  }
  // NaN stands outside the table because it never equals itself and, like Infinity, cannot be
  // written as a JSON literal for the expected side.
  auto nan = decode_rest_value(R(R"({"doubleValue":"NaN"})"));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->get<double>()));
  EXPECT_EQ(decode_rest_value(R(R"({"doubleValue":"Infinity"})"))->get<double>(), INFINITY);
}

TEST(RestValues, FieldsKeepWhatDecodesAndDropTheRest) {
  // Two entries must vanish without spoiling their neighbours: n holds text that is no integer,
  // and odd is a bare number instead of a typed value.
  Record fields = R(R"({"name":{"stringValue":"Desk"},"n":{"integerValue":"not a number"},
                        "ok":{"booleanValue":true},"odd":7,"count":{"integerValue":"3"}})");
  EXPECT_EQ(decode_rest_fields(fields), R(R"({"name":"Desk","ok":true,"count":3})"));
  // Input that is not an object gives an empty object, not an error.
  EXPECT_EQ(decode_rest_fields(R("[]")), R("{}"));
  // A round trip keeps every plain value and its order.
  Record plain = R(R"({"z":1,"a":[true,null,"s",{"k":-2}],"m":{"b":2.5,"a":"x"}})");
  // Comparing the dumped text makes key order count: z must still come before a, at the top level
  // as well as in nested maps.
  EXPECT_EQ(decode_rest_fields(encode_rest_fields(plain)).dump(), plain.dump());
}

TEST(RestAddresses, EmulatorVariablesAndEncoding) {
  {
    // The inner block ends these overrides before the next set is made. An unset variable and one
    // holding only blanks both lead to the production address.
    testkit::ScopedEnv f("FIRESTORE_EMULATOR_HOST", std::nullopt);
    testkit::ScopedEnv s("FIREBASE_STORAGE_EMULATOR_HOST", "  ");
    testkit::ScopedEnv a("FIREBASE_AUTH_EMULATOR_HOST", std::nullopt);
    EXPECT_EQ(firestore_rest_base(), "https://firestore.googleapis.com");
    EXPECT_EQ(storage_rest_base(), "https://firebasestorage.googleapis.com");
    EXPECT_EQ(secure_token_base(), "https://securetoken.googleapis.com");
  }
  testkit::ScopedEnv f("FIRESTORE_EMULATOR_HOST", "127.0.0.1:8080");
  testkit::ScopedEnv s("FIREBASE_STORAGE_EMULATOR_HOST", "http://127.0.0.1:9199/");
  testkit::ScopedEnv a("FIREBASE_AUTH_EMULATOR_HOST", "localhost:9099");
  EXPECT_EQ(firestore_rest_base(), "http://127.0.0.1:8080");
  EXPECT_EQ(storage_rest_base(), "http://127.0.0.1:9199");
  EXPECT_EQ(secure_token_base(), "http://localhost:9099/securetoken.googleapis.com");

  FirestoreRest fs({.project_id = "demo-p"});
  // In a document path the slashes stay as separators and each segment is encoded, so the space
  // becomes %20 and the parentheses of (default) are escaped too.
  EXPECT_EQ(
      fs.document_url("devices/dev 1"),
      "http://127.0.0.1:8080/v1/projects/demo-p/databases/%28default%29/documents/devices/dev%201");
  // The explicit base_url wins over the storage variable set above. An object name is encoded as
  // one segment, so its slashes turn into %2F, and ä becomes its two UTF-8 bytes, %C3%A4.
  StorageRest st({.bucket = "demo-p.appspot.com", .base_url = "https://h"});
  EXPECT_EQ(st.object_url("users/u 1/ä+%.mp3"),
            "https://h/v0/b/demo-p.appspot.com/o/users%2Fu%201%2F%C3%A4%2B%25.mp3");
  EXPECT_EQ(st.download_url("a/b", "t-1"),
            "https://h/v0/b/demo-p.appspot.com/o/a%2Fb?alt=media&token=t-1");
}

TEST(RestFailures, NoServiceAndRefusedCallsAreValuesWithoutSecrets) {
  // Port 1 on loopback: nothing listens there.
  const std::string dead = "http://127.0.0.1:1";
  // The same text serves as ID token and as refresh token, and must not appear in any error
  // description checked below.
  const std::string secret = "eyJSECRET-TOKEN-VALUE";
  FirestoreRest fs({.project_id = "demo-p", .base_url = dead});
  auto got = fs.get_document("devices/d", secret);
  ASSERT_FALSE(got);
  // no_response tells a connection that failed from an answer that carried an error.
  EXPECT_TRUE(got.error().no_response());
  EXPECT_EQ(got.error().status, "UNAVAILABLE");
  EXPECT_EQ(got.error().describe().find(secret), std::string::npos);

  auto refresh = refresh_id_token(secret, {.api_key = "AIzaKEY-VALUE", .base_url = dead});
  ASSERT_FALSE(refresh);
  EXPECT_TRUE(refresh.error().no_response());
  EXPECT_FALSE(
      refresh_token_rejected(refresh.error()));  // a network failure says nothing of the token
  EXPECT_EQ(refresh.error().describe().find("AIzaKEY-VALUE"), std::string::npos)
      << refresh.error().describe();
  EXPECT_EQ(refresh.error().describe().find(secret), std::string::npos);

  // An empty mask would replace the whole document: refused before anything is sent.
  auto patched = fs.patch_document("devices/d", Record{{"a", 1}}, {}, secret);
  ASSERT_FALSE(patched);
  // Had the patch been sent, the dead address would have given a failure without response; Local
  // shows that it stopped earlier.
  EXPECT_EQ(patched.error().failure, RestFailure::Local);
  EXPECT_EQ(patched.error().status, "INVALID_ARGUMENT");

  StorageRest st({.bucket = "b", .base_url = dead});
  auto up = st.upload_file("x", "/nonexistent/file.bin", "audio/mpeg", secret);
  ASSERT_FALSE(up);
  // The missing source file is reported as a local failure, not as the unreachable address.
  EXPECT_EQ(up.error().failure, RestFailure::Local);
}

TEST(RestFailures, RejectedRefreshTokenCodes) {
  struct Case {
    const char* message;
    bool rejected;
  } cases[] = {
      {"INVALID_REFRESH_TOKEN", true},
      {"TOKEN_EXPIRED", true},
      {"USER_DISABLED", true},
      {"USER_NOT_FOUND", true},
      {"INVALID_REFRESH_TOKEN : x", true},
      {"PROJECT_NOT_FOUND", false},
      {"INVALID_ARGUMENT", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Status and HTTP code are the same in each row, so the message alone decides. A code followed
    // by " : " and more text still counts, while an empty message or an unrelated code doesn't
    // condemn the token.
    RestError e{.failure = RestFailure::Response,
                .http_status = 400,
                .status = "INVALID_ARGUMENT",
                .message = c.message};
    EXPECT_EQ(refresh_token_rejected(e), c.rejected) << c.message;
  }
}

}  // namespace
}  // namespace zv::firebase
