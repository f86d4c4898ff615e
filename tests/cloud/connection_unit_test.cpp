// Token claims, the denial test and the device stamp of payloads: no peer needed.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "../core/capture.hpp"
#include "cloud/connection.hpp"
#include "firebase/status.hpp"
#include "cloud/heal.hpp"
#include "core/device_config.hpp"
#include "core/paths.hpp"
#include "testkit/testkit.hpp"

namespace zv::cloud {
namespace {

// base64url without padding, as JSON Web Tokens carry their segments.
std::string b64url(const std::string& s) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // hence the extra byte. For 17 bytes that is 4 * 6 + 1 = 25.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // The returned count leaves out the NUL, so the resize drops it before the padding is looked for
  // at the end. The 17-byte payload goes from 25 to 24 characters, and then loses one "=" to end
  // at 23.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The two base64 alphabets differ in these two characters alone; the rest pass through
  // unchanged.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

TEST(DecodeJwtClaims, Rules) {
  // Payload lengths that leave each remainder modulo 4 once encoded.
  std::string p2 = R"({"deviceId":"d1"})";     // 17 bytes -> 23 chars, remainder 3
  std::string p3 = R"({"deviceId":"d12"})";    // 18 bytes -> 24 chars, remainder 0
  std::string p1 = R"({"deviceId":"d1234"})";  // 20 bytes -> 27 chars, remainder 3
  std::string p4 = R"({"deviceId":"d123"})";   // 19 bytes -> 26 chars, remainder 2
  std::string subj = R"({"sub":"\u00e9?>"})";  // "-" and "_" in the encoding
  // A decoder has to put back two "=" for remainder 2 and one for remainder 3. The asserts stop
  // the test if an edited payload no longer has the length its case stands for.
  ASSERT_EQ(b64url(p4).size() % 4, 2u);
  ASSERT_EQ(b64url(p2).size() % 4, 3u);
  struct Case {
    std::optional<std::string> token;
    Record want;
  };
  // A token that cannot be read gives an empty object, not a null Record, so callers can look up
  // claims without a check first.
  const Record empty = Record::object();
  // Exactly three segments are accepted. The "h" and "s" around the payload are neither JSON nor a
  // real signature, so the accepted cases also show that the claims are read without verifying the
  // token.
  const Case cases[] = {
      {std::nullopt, empty},
      {"", empty},
      {"a.b", empty},
      {"a.b.c.d", empty},
      {"h." + b64url(p2) + ".s", Record{{"deviceId", "d1"}}},
      {"h." + b64url(p3) + ".s", Record{{"deviceId", "d12"}}},
      {"h." + b64url(p1) + ".s", Record{{"deviceId", "d1234"}}},
      {"h." + b64url(p4) + ".s", Record{{"deviceId", "d123"}}},
      {"h." + b64url(subj) + ".s", Record{{"sub", "\xc3\xa9?>"}}},
      {"h." + b64url("not json") + ".s", empty},
      {"h." + b64url("\xff\xfe") + ".s", empty},
      {"h.!!!.s", empty},
      {"h.a.s", empty},  // one character cannot be base64
      {"h..s", empty},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_decode_jwt_claims(c.token), c.want) << c.token.value_or("<none>");
  }
}

TEST(IsSynthPermissionDenied, RecognisesDenialsAnywhereInTheChain) {
  // Runs the callable and keeps what it throws, with any nested exceptions still attached. A
  // callable that returns normally gives a null pointer, the same input as the "none" case.
  auto as_ptr = [](auto fn) {
    try {
      fn();
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  auto denied = [] { throw firebase::FirestoreError(firebase::StatusCode::PERMISSION_DENIED, "no"); };
  // Returns a new callable rather than throwing at once, so wrappings can be stacked.
  // `throw_with_nested` has to run inside the catch block, because it attaches the exception being
  // handled there.
  auto wrapped = [&](auto inner) {
    return [inner] {
      try {
        inner();
      } catch (...) {
        std::throw_with_nested(std::runtime_error("transaction failed"));
      }
    };
  };
  struct Case {
    const char* name;
    std::exception_ptr exc;
    bool want;
  };
  // The outer text "transaction failed" matches nothing, so the nested cases hold only if the
  // search goes down to the inner exception; "nested_twice" puts it two levels deep. The text
  // cases use plain standard exceptions, which are recognised by message. The thrown 42 has no
  // message and must give false without escaping.
  const Case cases[] = {
      {"none", nullptr, false},
      {"firestore_permission_denied", as_ptr(denied), true},
      {"text_status",
       as_ptr([] { throw std::runtime_error("rpc failed: PERMISSION_DENIED somewhere"); }), true},
      {"text_message",
       as_ptr([] { throw std::logic_error("Missing or insufficient permissions."); }), true},
      {"nested_once", as_ptr(wrapped(denied)), true},
      {"nested_twice", as_ptr(wrapped(wrapped(denied))), true},
      {"other_status", as_ptr([] { throw firebase::FirestoreError(firebase::StatusCode::DEADLINE_EXCEEDED, "slow"); }),
       false},
      {"nested_other",
       as_ptr(wrapped([] { throw firebase::FirestoreError(firebase::StatusCode::UNAVAILABLE, "down"); })), false},
      {"not_std_exception", as_ptr([] { throw 42; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_synth_permission_denied(c.exc), c.want) << c.name;
}

class BePayloadTest : public testkit::HomeTest {
 protected:
  // The device id is kept in a global outside the fixture. Resetting it before and after a test
  // keeps an id saved by one test from reaching the next.
  void SetUp() override {
    core::_init_paths();
    core::_device_id.reset();
  }
  void TearDown() override { core::_device_id.reset(); }
};

TEST_F(BePayloadTest, StampsACopyWithTheDeviceId) {
  core::save_device_config(std::string("dev-9"));
  // The caller's own `deviceId` differs from the configured one, so the test shows which wins: the
  // output carries "dev-9", while `data` keeps "other".
  Record data{{"deviceId", "other"}, {"status", "queued"}};
  Record out = _be_payload(data);
  EXPECT_EQ(out.dump(), R"({"deviceId":"dev-9","status":"queued"})");
  EXPECT_EQ(data["deviceId"], "other");
  EXPECT_EQ(_be_payload({{"a", 1}}).dump(), R"({"a":1,"deviceId":"dev-9"})");
}

TEST_F(BePayloadTest, WithoutADeviceIdTheDataGoesOutAsItIs) {
  Record data{{"a", 1}};
  // No configuration was saved, so there is no id to stamp. The payload is still returned
  // unchanged, and the one trace of the problem is the warning compared below.
  std::string out = core::test::captured([&] { EXPECT_EQ(_be_payload(data), data); });
  EXPECT_EQ(
      core::test::log_tails(out),
      (std::vector<std::string>{
          "[WARN] _be_payload: deviceId missing from research_config.json — re-pair required"}));
}

// An absent value and a null Record print alike. Text gets single quotes and numbers stay bare, so
// the text "5" and the number 5 look different in a log line.
TEST(Literal, PrintsValuesTheWayLogLinesShowThem) {
  EXPECT_EQ(detail::literal(std::nullopt), "None");
  EXPECT_EQ(detail::literal(Record()), "None");
  EXPECT_EQ(detail::literal(Record("d")), "'d'");
  EXPECT_EQ(detail::literal(Record(5)), "5");
}

}  // namespace
}  // namespace zv::cloud
