// Firebase Storage REST transfers against the real Storage emulator (its rules runtime is our
// allow-all stand-in), authenticated with Auth-emulator ID tokens. Objects live under a prefix
// of the running test, so tests sharing the emulator never meet.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "firebase/storage_rest.hpp"
#include "core/fileio.hpp"
#include "core/http.hpp"
#include "tests/testkit/emulators.hpp"
#include "tests/testkit/firebase_emulators.hpp"
#include "tests/testkit/testkit.hpp"

namespace zv::firebase {
namespace {

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

class StorageRestTest : public ::testing::Test {
 protected:
  StorageRestTest()
      : host_(testkit::emulator_host("storage")),
        env_("FIREBASE_STORAGE_EMULATOR_HOST", host_),
        user_(testkit::sign_up_auth_user(testkit::emulator_host("auth"))),
        prefix_(testkit::test_project_id()),
        st_({.bucket = "demo-test.appspot.com"}) {}

  std::string host_;
  testkit::ScopedEnv env_;
  testkit::AuthUser user_;
  std::string prefix_;
  StorageRest st_;  // address from FIREBASE_STORAGE_EMULATOR_HOST
  testkit::TempDir dir_;
};

TEST_F(StorageRestTest, BinaryFileOfAFewMegabytesGoesUpAndComesBackIntact) {
  const std::string bytes = random_bytes(3 * 1024 * 1024 + 17, 7);
  auto src = dir_.path() / "overview.mp3";
  core::write_file_atomic(src, bytes);
  const std::string name = "audio/" + prefix_ + "/research 1/Deep dive overview.mp3";

  auto up = st_.upload_file(name, src, "audio/mpeg", user_.id_token);
  ASSERT_TRUE(up) << up.error().describe();
  EXPECT_EQ(up->name, name);
  EXPECT_EQ(up->bucket, "demo-test.appspot.com");
  EXPECT_EQ(up->size, static_cast<std::int64_t>(bytes.size()));
  // (The emulator files one-request uploads as application/octet-stream whatever the
  // Content-Type; the production service keeps it, so it is not checked here.)
  ASSERT_FALSE(up->download_tokens.empty());

  auto meta = st_.metadata(name, user_.id_token);
  ASSERT_TRUE(meta) << meta.error().describe();
  EXPECT_EQ(meta->size, up->size);
  EXPECT_EQ(meta->md5_hash, up->md5_hash);
  EXPECT_EQ(meta->download_tokens, up->download_tokens);

  auto dest = dir_.path() / "back.mp3";
  auto down = st_.download_to_file(name, dest, user_.id_token);
  ASSERT_TRUE(down) << down.error().describe();
  EXPECT_EQ(down.value(), static_cast<std::int64_t>(bytes.size()));
  EXPECT_TRUE(core::read_file(dest) == bytes);

  // The public address carries the download token and needs no Authorization header.
  auto pub = core::http_request({.url = st_.download_url(name, up->download_tokens.front())});
  ASSERT_TRUE(pub.ok()) << pub.error;
  EXPECT_TRUE(pub.response->body == bytes);
}

// ("%" is left out: the emulator decodes object names twice and fails on it.)
TEST_F(StorageRestTest, ObjectNamesAreEncodedWholeAsOneSegment) {
  const char* names[] = {
      "users/u/researches/r/sources/two words.pdf",
      "a/b/c/d.bin",
      "plus+and & amp?=#.txt",
      "ümlaut/日本語 name.txt",
  };
  unsigned seed = 1;
  for (const char* n : names) {
    std::string name = prefix_ + "/" + n;
    std::string bytes = random_bytes(1000 + seed, seed);
    ++seed;
    auto up = st_.upload_bytes(name, bytes, "application/octet-stream", user_.id_token);
    ASSERT_TRUE(up) << n << ": " << up.error().describe();
    EXPECT_EQ(up->name, name);
    auto dest = dir_.path() / "out.bin";
    auto down = st_.download_to_file(name, dest, user_.id_token);
    ASSERT_TRUE(down) << n << ": " << down.error().describe();
    EXPECT_TRUE(core::read_file(dest) == bytes) << n;
  }
}

TEST_F(StorageRestTest, MissingObjectsAndUnwritableDestinations) {
  auto dest = dir_.path() / "kept.bin";
  core::write_file_atomic(dest, "old contents");
  auto missing = st_.download_to_file(prefix_ + "/nothing here.bin", dest, user_.id_token);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().failure, RestFailure::Response);
  EXPECT_EQ(missing.error().http_status, 404);
  EXPECT_EQ(missing.error().status, "NOT_FOUND");
  EXPECT_EQ(core::read_file(dest),
            std::optional<std::string>("old contents"));  // an error answer leaves it alone

  auto meta = st_.metadata(prefix_ + "/nothing here.bin", user_.id_token);
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().http_status, 404);

  std::string name = prefix_ + "/present.bin";
  ASSERT_TRUE(st_.upload_bytes(name, "12345", "application/octet-stream", user_.id_token));
  auto nowhere =
      st_.download_to_file(name, dir_.path() / "no such folder" / "f.bin", user_.id_token);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().failure, RestFailure::Local);
  EXPECT_EQ(nowhere.error().http_status, 200);

  // An empty object is written as an empty file.
  ASSERT_TRUE(st_.upload_bytes(prefix_ + "/empty", "", "application/octet-stream", user_.id_token));
  auto empty = st_.download_to_file(prefix_ + "/empty", dest, user_.id_token);
  ASSERT_TRUE(empty) << empty.error().describe();
  EXPECT_EQ(empty.value(), 0);
  EXPECT_EQ(core::read_file(dest), std::optional<std::string>(""));
}

}  // namespace
}  // namespace zv::firebase
