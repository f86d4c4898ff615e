// Key resolution against the web app's preferences documents in the Firestore emulator.
#include <gtest/gtest.h>

#include <string>

#include "../core/capture.hpp"
#include "core/api_keys.hpp"
#include "core/cloud_hooks.hpp"
#include "core/device_config.hpp"
#include "core/paths.hpp"
#include "emulator_docs.hpp"
#include "testkit/emulators.hpp"
#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

using keys_test::EmulatorDocs;
using test::captured;
using test::log_tails;

const std::string kOwner = "owner-1", kSharer = "sharer-1", kDevice = "dev-1";
std::string prefs(const std::string& uid) { return "users/" + uid + "/settings/prefs"; }

// The device configuration file as pairing leaves it; an empty text leaves that key out.
void pair_device(const std::string& owner, const std::string& device) {
  Record cfg = Record::object();
  if (!device.empty()) cfg["deviceId"] = device;
  if (!owner.empty()) cfg["pairedUid"] = owner;
  _atomic_write_json(RESEARCH_CONFIG_PATH, cfg);
  _device_id.reset();
  _device_paired_uid.reset();
}

void age(double seconds) {
  auto c = _RESOLVED_KEY_CACHE.get();
  c.ts -= seconds;
  _RESOLVED_KEY_CACHE.set(c);
}

class ResolutionTest : public testkit::HomeTest {
 protected:
  ResolutionTest()
      : docs(testkit::emulator_host("firestore"), testkit::test_project_id()),
        anthropic_env_("ANTHROPIC_API_KEY", std::nullopt),
        gemini_env_("GEMINI_API_KEY", std::nullopt) {
    _init_paths();
    pair_device(kOwner, kDevice);
    docs.install();
    _set_run_submitter(std::nullopt);
    _reset_resolved_key_cache();
    _DEVICE_KEY_OVERRIDE_MEMO.set({});
    _SHARER_KEY_OVERRIDE_MEMO.set({});
    _SHARER_PREFS_CACHE.set({});
    _RUN_ANTHROPIC_ATTR.set({});
  }
  ~ResolutionTest() override { EmulatorDocs::disconnect(); }

  void owner_keys(const std::string& json) {
    docs.set(prefs(kOwner), Record{{"apiKeys", Record::parse(json)}});
  }
  void sharer_keys(const std::string& json) {
    docs.set(prefs(kSharer), Record{{"apiKeys", Record::parse(json)}});
  }

  // Anthropic resolution with a fresh cache: the key and the lines it logged.
  std::pair<std::optional<std::string>, std::vector<std::string>> fresh_anthropic() {
    _reset_resolved_key_cache();
    std::optional<std::string> key;
    std::string out = captured([&] { key = resolve_api_key(); });
    auto lines = log_tails(out);
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return {key, lines};
  }

  EmulatorDocs docs;

 private:
  testkit::ScopedEnv anthropic_env_, gemini_env_;
};

constexpr const char* kFromFirestore =
    "[INFO] [resolve_api_key] using apiKeys.anthropic from Firestore (Account page)";
constexpr const char* kFromEnv =
    "[INFO] [resolve_api_key] using ANTHROPIC_API_KEY from shell env (no User-scope / Firestore key)";

TEST_F(ResolutionTest, SourcesInOrder) {
  struct Case {
    const char* what;
    std::optional<std::string> owner, sharer, submitter, anthropic_env;
    std::optional<std::string> anthropic;
    std::string gemini;
    std::string source_line;  // the last line logged; "" for none
  };
  const Case cases[] = {
      {"web app over the environment",
       R"({"anthropic": " sk-web ", "gemini": "g-web"})",
       {},
       {},
       "sk-env",
       "sk-web",
       "g-web",
       kFromFirestore},
      {"environment when the web app has none",
       R"({"gemini": "   "})",
       {},
       {},
       "  sk-env  ",
       "sk-env",
       "",
       kFromEnv},
      {"this device's own key",
       R"({"anthropic": "sk-acct", "byDevice": {"dev-1": {"anthropic": "sk-dev"}}})",
       {},
       {},
       {},
       "sk-dev",
       "",
       kFromFirestore},
      {"another device's key never applies",
       R"({"anthropic": "sk-acct", "byDevice": {"dev-2": {"anthropic": "x"}}})",
       {},
       {},
       {},
       "sk-acct",
       "",
       kFromFirestore},
      {"a sharer's own key for this device",
       R"({"anthropic": "sk-owner", "gemini": "g-owner"})",
       R"({"anthropic": "sk-sharer-acct", "byDevice": {"dev-1": {"anthropic": "sk-sharer-dev", "deepgram": "d"}}})",
       kSharer,
       {},
       "sk-sharer-dev",
       "g-owner",
       kFromFirestore},
      {"a sharer without one runs on the owner's key",
       R"({"anthropic": "sk-owner"})",
       R"({"anthropic": "sk-sharer-acct"})",
       kSharer,
       {},
       "sk-owner",
       "",
       kFromFirestore},
      {"no owner document: no web-app keys, even for a sharer",
       {},
       R"({"byDevice": {"dev-1": {"anthropic": "sk-sharer-dev"}}})",
       kSharer,
       "sk-env",
       "sk-env",
       "",
       kFromEnv},
      {"a white-space-only environment value counts as unset",
       R"({})",
       {},
       {},
       "   ",
       std::nullopt,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::reset_firestore(docs.host(), docs.project());
    _SHARER_PREFS_CACHE.set({});
    if (c.owner) owner_keys(*c.owner);
    if (c.sharer) sharer_keys(*c.sharer);
    _set_run_submitter(c.submitter);
    testkit::ScopedEnv env("ANTHROPIC_API_KEY", c.anthropic_env);
    auto [key, lines] = fresh_anthropic();
    EXPECT_EQ(key, c.anthropic);
    if (c.source_line.empty()) {
      EXPECT_TRUE(lines.empty() || !lines.back().starts_with("[INFO] [resolve_api_key]"));
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), c.source_line);
    }
    EXPECT_EQ(resolve_gemini_api_key(), c.gemini);
  }
}

TEST_F(ResolutionTest, CommandLineKeyWinsAndLeavesTheCacheAlone) {
  owner_keys(R"({"anthropic": "sk-web"})");
  testkit::ScopedEnv env("ANTHROPIC_API_KEY", "sk-env");
  std::string out = captured([] { EXPECT_EQ(resolve_api_key("sk-cli"), "sk-cli"); });
  EXPECT_NE(out.find("[INFO] [resolve_api_key] using --api-key CLI argument"), std::string::npos);
  EXPECT_EQ(docs.reads(), 0);
  EXPECT_EQ(_RESOLVED_KEY_CACHE.get().ts, 0.0);
  EXPECT_EQ(resolve_api_key(), "sk-web");
  EXPECT_EQ(resolve_api_key(""), "sk-web");  // an empty command-line key is none
}

TEST_F(ResolutionTest, AFoundKeyIsServedForSixtySecondsAMissForFive) {
  owner_keys(R"({"anthropic": "sk-web", "gemini": "g-1"})");
  captured([] { EXPECT_EQ(resolve_api_key(), "sk-web"); });
  const int reads = docs.reads();
  owner_keys(R"({"gemini": "g-2"})");  // the key removed in the web app
  std::string out = captured([] { EXPECT_EQ(resolve_api_key(), "sk-web"); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(docs.reads(), reads);
  EXPECT_EQ(resolve_gemini_api_key(), "g-2");  // no cache for Gemini
  age(59.0);
  captured([] { EXPECT_EQ(resolve_api_key(), "sk-web"); });
  age(1.5);
  captured([] { EXPECT_EQ(resolve_api_key(), std::nullopt); });  // looked again: gone

  // The miss is served for 5 s: a key put in the environment meanwhile waits for it.
  testkit::ScopedEnv env("ANTHROPIC_API_KEY", "sk-env");
  const int after_miss = docs.reads();
  EXPECT_EQ(resolve_api_key(), std::nullopt);
  EXPECT_EQ(docs.reads(), after_miss);
  age(4.5);
  EXPECT_EQ(resolve_api_key(), std::nullopt);
  age(0.6);
  captured([] { EXPECT_EQ(resolve_api_key(), "sk-env"); });
}

TEST_F(ResolutionTest, BindingAnotherSubmitterResetsTheCache) {
  owner_keys(R"({"anthropic": "sk-owner"})");
  sharer_keys(R"({"byDevice": {"dev-1": {"anthropic": "sk-sharer"}}})");
  _set_run_submitter(" " + kOwner + " ");
  EXPECT_EQ(_RUN_SUBMITTER.get().uid, kOwner);
  captured([] { EXPECT_EQ(resolve_api_key(), "sk-owner"); });
  _set_run_submitter(kOwner);  // the same submitter keeps the cache
  EXPECT_GT(_RESOLVED_KEY_CACHE.get().ts, 0.0);
  _set_run_submitter(kSharer);
  EXPECT_EQ(_RESOLVED_KEY_CACHE.get().ts, 0.0);
  captured([] { EXPECT_EQ(resolve_api_key(), "sk-sharer"); });
  _set_run_submitter("   ");
  EXPECT_EQ(_RUN_SUBMITTER.get().uid, std::nullopt);
  captured([] { EXPECT_EQ(resolve_api_key(), "sk-owner"); });
}

TEST_F(ResolutionTest, OverrideChangesAreLoggedOnceByFieldNeverByValue) {
  auto lines_of = [](const std::function<void()>& fn) {
    std::vector<std::string> out;
    for (auto& l : log_tails(captured(fn)))
      if (l.starts_with("[INFO] [_read_firestore_api_keys]")) out.push_back(l);
    return out;
  };
  owner_keys(
      R"({"anthropic": "sk-a", "byDevice": {"dev-1": {"gemini": "g-d", "anthropic": "sk-d"}}})");
  EXPECT_EQ(lines_of([] { _read_firestore_api_keys(); }),
            std::vector<std::string>{
                "[INFO] [_read_firestore_api_keys] device-scoped key override active for "
                "anthropic, gemini (device dev-1)"});
  EXPECT_TRUE(lines_of([] { _read_firestore_api_keys(); }).empty());
  owner_keys(R"({"anthropic": "sk-a", "byDevice": {"dev-1": {"gemini": " "}}})");
  EXPECT_EQ(lines_of([] { _read_firestore_api_keys(); }),
            std::vector<std::string>{
                "[INFO] [_read_firestore_api_keys] device-scoped key override cleared \u2014 "
                "account-wide/local fallback (device dev-1)"});

  sharer_keys(R"({"byDevice": {"dev-1": {"gemini": "g-s"}}})");
  _set_run_submitter(kSharer);
  EXPECT_EQ(lines_of([] { _read_firestore_api_keys(); }),
            std::vector<std::string>{
                "[INFO] [_read_firestore_api_keys] sharer key override active for gemini "
                "(device dev-1)"});
  _set_run_submitter(kOwner);
  EXPECT_EQ(lines_of([] { _read_firestore_api_keys(); }),
            std::vector<std::string>{});  // memo reset by the binding
  _SHARER_KEY_OVERRIDE_MEMO.set(SharerKeyOverrideMemo{std::vector<std::string>{"gemini"}, kSharer});
  EXPECT_EQ(lines_of([] { _read_firestore_api_keys(); }),
            std::vector<std::string>{
                "[INFO] [_read_firestore_api_keys] sharer key override cleared \u2014 computer "
                "owner's keys (device dev-1)"});
  EXPECT_EQ(_SHARER_KEY_OVERRIDE_MEMO.get().uid, kOwner);
}

TEST_F(ResolutionTest, SubmitterPreferencesAreCachedThirtySecondsEvenAfterAFailure) {
  owner_keys(R"({"gemini": "g-owner"})");
  sharer_keys(R"({"byDevice": {"dev-1": {"gemini": "g-1"}}})");
  _set_run_submitter(kSharer);
  EXPECT_EQ(resolve_gemini_api_key(), "g-1");
  const int reads = docs.reads();
  sharer_keys(R"({"byDevice": {"dev-1": {"gemini": "g-2"}}})");
  EXPECT_EQ(resolve_gemini_api_key(), "g-1");
  EXPECT_EQ(docs.reads(), reads + 1);  // the owner's document only
  auto c = _SHARER_PREFS_CACHE.get();
  c.ts -= 30.0;
  _SHARER_PREFS_CACHE.set(c);
  EXPECT_EQ(resolve_gemini_api_key(), "g-2");

  // A submitter whose document cannot be read: one WARN line, the owner's keys stand.
  _set_run_submitter("__reserved__");  // the store refuses this document id
  std::string first = captured([] { EXPECT_EQ(resolve_gemini_api_key(), "g-owner"); });
  EXPECT_NE(
      first.find(
          "[WARN] [_read_firestore_api_keys] sharer prefs read failed (non-fatal, owner-chain "
          "fallback): "),
      std::string::npos)
      << first;
  std::string again = captured([] { EXPECT_EQ(resolve_gemini_api_key(), "g-owner"); });
  EXPECT_EQ(again.find("sharer prefs read failed"), std::string::npos) << again;
}

TEST_F(ResolutionTest, QuietEmptyResultsAndTheFailedRead) {
  // byDevice present but no map, with a device id: the whole read fails.
  docs.set(prefs(kOwner), Record{{"apiKeys", Record{{"anthropic", "sk"}, {"byDevice", "oops"}}}});
  std::string out = captured([] { EXPECT_TRUE(_read_firestore_api_keys().empty()); });
  EXPECT_NE(out.find("[WARN] [_read_firestore_api_keys] read failed (non-fatal): "),
            std::string::npos)
      << out;

  // Without a device id the per-device layer is skipped and the read stands.
  pair_device(kOwner, "");
  EXPECT_EQ(_read_firestore_api_keys(), (KeyMap{{"anthropic", "sk"}}));

  // Firestore down, or the device unpaired: empty, nothing logged, no read.
  const int reads = docs.reads();
  struct Case {
    const char* what;
    bool connected;
    std::string owner;
  };
  const Case cases[] = {{"no client", false, kOwner}, {"device not paired", true, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    docs.install();
    if (!c.connected) EmulatorDocs::disconnect();
    pair_device(c.owner, kDevice);
    std::string quiet = captured([] {
      EXPECT_TRUE(_read_firestore_api_keys().empty());
      EXPECT_EQ(resolve_gemini_api_key(), "");
    });
    EXPECT_EQ(quiet, "");
  }
  EXPECT_EQ(docs.reads(), reads);
}

TEST_F(ResolutionTest, CardWordingFollowsWhoseKeyTheRunStartedOn) {
  owner_keys(R"({"anthropic": "sk-owner"})");
  auto start_run = [&](const std::string& submitter) {
    _set_run_submitter(submitter);
    captured([] { ASSERT_TRUE(resolve_api_key().has_value()); });
    _capture_anthropic_attribution();
  };
  const std::string owner_rate =
      "Your Anthropic API key hit its rate limit. Switch to another key in Account \u2192 "
      "API Config, then Retry.";
  const std::string sharer_rate =
      "The computer owner's Anthropic API key hit its rate limit. You can add your own "
      "key for this computer in Account \u2192 API Config, then Retry.";

  start_run(kOwner);
  EXPECT_FALSE(_is_sharer_run());
  EXPECT_EQ(_anthropic_key_card_copy("rate_limit"), owner_rate);
  EXPECT_EQ(
      _anthropic_key_card_copy("login_walk", "Claude"),
      "Can't verify your Claude login right now \u2014 your Anthropic API key looks rate-limited, invalid, or over "
      "its limit. Update or switch it in Account \u2192 API Config, then Retry.");

  // A sharer on the owner's key; adding their own key mid-run leaves the wording.
  start_run(kSharer);
  EXPECT_TRUE(_is_sharer_run());
  EXPECT_FALSE(_anthropic_key_is_sharers());
  EXPECT_EQ(_anthropic_key_card_copy("rate_limit"), sharer_rate);
  EXPECT_EQ(
      _anthropic_key_card_copy("missing"),
      "This computer has no Anthropic API key. Add your own for this computer in Account \u2192 API Config (or "
      "ask the owner to add one), then Retry.");
  sharer_keys(R"({"byDevice": {"dev-1": {"anthropic": "sk-sharer"}}})");
  _SHARER_PREFS_CACHE.set({});
  _reset_resolved_key_cache();
  captured([] { EXPECT_EQ(resolve_api_key(), "sk-sharer"); });
  _capture_anthropic_attribution();
  EXPECT_EQ(_anthropic_key_card_copy("rate_limit"), sharer_rate);

  // A sharer whose own key was in force at the run's entry reads the owner's texts.
  docs.set(prefs("sharer-2"),
           Record{{"apiKeys", Record::parse(R"({"byDevice": {"dev-1": {"anthropic": "k2"}}})")}});
  start_run("sharer-2");
  EXPECT_TRUE(_is_sharer_run());
  EXPECT_TRUE(_anthropic_key_is_sharers());
  EXPECT_EQ(_anthropic_key_card_copy("rate_limit"), owner_rate);

  EXPECT_THROW(_anthropic_key_card_copy("unknown"), std::out_of_range);
}

}  // namespace
}  // namespace zv::core
