// The pairing's API-key checks against the loopback model peers, and its key prompts typed
// into a child process through a pipe or an echoing pty.
#include "cli/pair_keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/fileio.hpp"
#include "peers/anthropic_peer.hpp"
#include "peers/gemini_peer.hpp"
#include "testkit/terminal.hpp"
#include "testkit/ports.hpp"
#include "testkit/testkit.hpp"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peers::Reply;

const std::string kKey = "sk-ant-test-0123456789abcdef";  // 28 characters
const std::string kGeminiKey = "AIzaTest0123456789abcdefgh";

class KeyChecks : public ::testing::Test {
 protected:
  KeyChecks()
      : anthropic_env_("ANTHROPIC_BASE_URL", anthropic_.url()),
        gemini_env_("GEMINI_BASE_URL", gemini_.url()) {}
  peers::AnthropicPeer anthropic_;
  peers::GeminiPeer gemini_;
  testkit::ScopedEnv anthropic_env_, gemini_env_;
};

TEST_F(KeyChecks, EmptyKeysAreRefusedWithoutARequest) {
  EXPECT_EQ(_verify_anthropic_key(""), "auth_failed");
  EXPECT_EQ(_verify_gemini_key(""), "auth_failed");
  EXPECT_EQ(anthropic_.request_count(), 0u);
  EXPECT_EQ(gemini_.request_count(), 0u);
}

TEST_F(KeyChecks, AnthropicAnswers) {
  struct Case {
    const char* what;
    Reply reply;
    const char* word;
  } cases[] = {
      {"the list", peers::anthropic::models({"m1"}), "ok"},
      {"401", peers::anthropic::error(401, "invalid x-api-key"), "auth_failed"},
      {"403", peers::anthropic::error(403, "not permitted"), "auth_failed"},
      {"429", peers::anthropic::error(429), "network_error"},
      {"500", peers::anthropic::error(500), "network_error"},
      {"not JSON", Reply{200, "<html>", "text/html"}, "network_error"},
      {"slower than 5 s", peers::anthropic::models({"m1"}).after(6500ms), "network_error"},
  };
  for (const auto& c : cases) {
    const size_t before = anthropic_.request_count();
    anthropic_.push(c.reply);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(_verify_anthropic_key(kKey), c.word) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s) << c.what;
    ASSERT_EQ(anthropic_.request_count(), before + 1) << c.what << ": one request, no retry";
    auto req = anthropic_.last_request();
    EXPECT_EQ(req.path, "/v1/models") << c.what;
    EXPECT_EQ(req.header("x-api-key"), kKey) << c.what;
    EXPECT_EQ(req.target.find(kKey), std::string::npos) << c.what;
  }
}

TEST_F(KeyChecks, GeminiAnswers) {
  const std::string invalid =
      R"({"error":{"status":"INVALID_ARGUMENT","details":[{"reason":"API_KEY_INVALID"}]}})";
  struct Case {
    const char* what;
    Reply reply;
    const char* word;
  } cases[] = {
      {"200, any body", Reply{200, "not even JSON", "text/plain"}, "ok"},
      {"400 with API_KEY_INVALID", peers::gemini::api_key_invalid(), "auth_failed"},
      {"400 INVALID_ARGUMENT alone", peers::gemini::error(400), "network_error"},
      {"403 PERMISSION_DENIED", peers::gemini::error(403), "auth_failed"},
      {"another status, the reason", Reply{500, invalid}, "auth_failed"},
      {"another status, PERMISSION_DENIED",
       Reply{503, R"({"error":{"status":"PERMISSION_DENIED"}})"}, "auth_failed"},
      {"429", peers::gemini::error(429), "network_error"},
      {"503", peers::gemini::error(503), "network_error"},
      {"an HTML page", Reply{502, "<html>bad gateway</html>", "text/html"}, "network_error"},
      {"an empty body", Reply{500, ""}, "network_error"},
      {"error as a string", Reply{400, R"({"error":"PERMISSION_DENIED"})"}, "network_error"},
      {"a string among the details",
       Reply{403, R"({"error":{"status":"PERMISSION_DENIED","details":["x"]}})"}, "network_error"},
      {"null and empty details",
       Reply{403, R"({"error":{"status":"PERMISSION_DENIED","details":[null,{}]}})"},
       "auth_failed"},
      {"slower than 5 s", peers::gemini::models({"models/g"}).after(6500ms), "network_error"},
  };
  for (const auto& c : cases) {
    const size_t before = gemini_.request_count();
    gemini_.push(c.reply);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(_verify_gemini_key(kGeminiKey), c.word) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s) << c.what;
    ASSERT_EQ(gemini_.request_count(), before + 1) << c.what << ": one request, no retry";
    auto req = gemini_.last_request();
    EXPECT_EQ(req.path, "/v1beta/models") << c.what;
    EXPECT_EQ(req.header("x-goog-api-key"), kGeminiKey) << c.what;
    EXPECT_FALSE(req.key_in_query()) << c.what;
    EXPECT_EQ(req.target.find(kGeminiKey), std::string::npos) << c.what;
  }
}

TEST(KeyChecksOffline, NoConnectionIsANetworkError) {
  // A port nothing listens on, kept for this test: one a server just let go may be another
  // test's by the time it is called.
  const int port = testkit::unused_port();
  testkit::ScopedEnv a("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(port));
  testkit::ScopedEnv g("GEMINI_BASE_URL", "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(_verify_anthropic_key(kKey), "network_error");
  EXPECT_EQ(_verify_gemini_key(kGeminiKey), "network_error");
}

// The key stage in a child process, with the peers as the providers.
class KeyPrompts : public testkit::HomeTest {
 protected:
  KeyPrompts() {
    fs::create_directories(program_dir_.path());
    env_ = {{"ANTHROPIC_BASE_URL", anthropic_.url()},
            {"GEMINI_BASE_URL", gemini_.url()},
            {"ZV_TEST_PROGRAM_DIR", program_dir_.path().string()},
            {"HOME", home().string()},
            {"ANTHROPIC_API_KEY", ""},
            {"GEMINI_API_KEY", ""},
            {"ZV_TEST_EXPECT_ANTHROPIC", kKey},
            {"ZV_TEST_EXPECT_GEMINI", kGeminiKey}};
  }

  std::unique_ptr<test::ChildTerminal> start(bool tty = false, bool echo = false,
                                             const std::string& scenario = "keys") {
    return std::make_unique<test::ChildTerminal>(
        std::vector<std::string>{ZV_TEST_PAIR_CHILD, scenario}, tty, echo, env_);
  }

  fs::path env_file() const { return program_dir_.path() / ".vx-supervisor.env"; }
  std::string env_text() const {
    return core::read_file(env_file()).value_or("");
  }

  peers::AnthropicPeer anthropic_;
  peers::GeminiPeer gemini_;
  testkit::TempDir program_dir_;
  std::vector<std::pair<std::string, std::string>> env_;
};

TEST_F(KeyPrompts, WhatAPasteBecomes) {
  const std::string key19 = "sk-ant-0123456789ab";  // 19 characters
  const std::string key20 = "sk-ant-0123456789abc";
  struct Case {
    const char* what;
    std::vector<std::string> typed;  // at the Anthropic prompt
    std::vector<std::string> warnings;
    std::string sent;  // the key the provider got; empty: no check
  } cases[] = {
      {"in double quotes", {"  \" " + kKey + " \"  "}, {}, kKey},
      {"in single quotes", {"'" + kKey + "'"}, {}, kKey},
      {"a quote at one end", {"\"" + kKey}, {}, "\"" + kKey},
      {"mixed quotes", {"\"" + kKey + "'"}, {}, "\"" + kKey + "'"},
      {"19 characters", {key19, "s"}, {"That does not look like a valid key"}, ""},
      {"20 characters", {key20}, {}, key20},
      {"white space inside", {"sk-ant-0123 456789abcdefgh", "s"},
       {"That does not look like a valid key"}, ""},
      {"a no-break space inside", {"sk-ant-0123\u00a0456789abcdefgh", "s"},
       {"That does not look like a valid key"}, ""},
      {"empty lines", {"", "   ", "S"}, {"Enter a key or type s to skip.", "Enter a key"}, ""},
      {"Skip", {"Skip"}, {}, ""},
      {"SKIP", {"SKIP"}, {}, ""},
      {"neither skip nor key", {"sk", "skipped", "s"},
       {"That does not look like a valid key", "That does not look like a valid key"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(env_file());
    const size_t before = anthropic_.request_count();
    auto child = start();
    for (const auto& t : c.typed) child->type(t);
    child->type("s");  // the Gemini prompt
    ASSERT_EQ(child->wait_exit(), 0) << child->output();
    const std::string& out = child->output();
    size_t at = 0;
    for (const auto& w : c.warnings) {
      at = out.find("       " + w, at);
      ASSERT_NE(at, std::string::npos) << w << "\n" << out;
      ++at;
    }
    if (c.warnings.empty()) {
      EXPECT_EQ(out.find("     That does not"), std::string::npos) << out;
    }
    EXPECT_NE(out.find("  >  Paste Anthropic key (sk-ant-...)  or [S]kip \u2014 input hidden: "),
              std::string::npos)
        << out;
    if (!c.sent.empty()) {
      ASSERT_EQ(anthropic_.request_count(), before + 1) << out;
      EXPECT_EQ(anthropic_.last_request().header("x-api-key"), c.sent);
      EXPECT_NE(out.find("  \u2713  Anthropic key verified."), std::string::npos) << out;
      EXPECT_NE(out.find(c.sent == kKey ? "ANTHROPIC expected" : "ANTHROPIC other"),
                std::string::npos)
          << out;
      EXPECT_NE(env_text().find("ANTHROPIC_API_KEY="), std::string::npos);
    } else {
      EXPECT_EQ(anthropic_.request_count(), before) << out;
      EXPECT_NE(out.find("Skipped Anthropic \u2014 set later from the web app"), std::string::npos)
          << out;
      EXPECT_NE(out.find("ANTHROPIC unset"), std::string::npos) << out;
      EXPECT_EQ(env_text(), "");
    }
    EXPECT_NE(out.find("Skipped Gemini"), std::string::npos) << out;
  }
}

TEST_F(KeyPrompts, RejectionsThenSaveAnyway) {
  struct Case {
    const char* answer;
    bool kept;
  } cases[] = {{"Y", true}, {" yes ", true}, {"YES", true}, {"", false}, {"n", false},
               {"whatever", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("answer '") + c.answer + "'");
    fs::remove(env_file());
    for (int i = 0; i < 3; ++i) anthropic_.push(peers::anthropic::error(401, "invalid x-api-key"));
    const size_t before = anthropic_.request_count();
    auto child = start();
    for (int i = 0; i < 3; ++i) child->type(kKey);
    child->type(c.answer);
    child->type("s");
    ASSERT_EQ(child->wait_exit(), 0) << child->output();
    const std::string& out = child->output();
    EXPECT_EQ(anthropic_.request_count(), before + 3);
    size_t a = out.find("Anthropic rejected this key (2 attempts left \u2014 try again or type s "
                        "to skip).");
    size_t b = out.find("Anthropic rejected this key (1 attempt left \u2014 try again or type s "
                        "to skip).");
    size_t d = out.find("Anthropic rejected this key on attempt 3/3.");
    size_t q = out.find("  >  Save this key anyway [y/N]: ");
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos) << out;
    ASSERT_NE(d, std::string::npos) << out;
    ASSERT_NE(q, std::string::npos) << out;
    EXPECT_TRUE(a < b && b < d && d < q);
    // The header line before every attempt.
    size_t headers = 0;
    for (size_t at = out.find("  Anthropic  \u2014 get one at "); at != std::string::npos;
         at = out.find("  Anthropic  \u2014 get one at ", at + 1))
      ++headers;
    EXPECT_EQ(headers, 3u);
    if (c.kept) {
      EXPECT_NE(out.find("Saving unverified key. Jobs will fail-loud"), std::string::npos);
      EXPECT_NE(out.find("ANTHROPIC expected"), std::string::npos) << out;
      EXPECT_NE(env_text().find("ANTHROPIC_API_KEY="), std::string::npos);
    } else {
      EXPECT_NE(out.find("Skipped Anthropic"), std::string::npos) << out;
      EXPECT_NE(out.find("ANTHROPIC unset"), std::string::npos) << out;
      EXPECT_EQ(env_text().find("ANTHROPIC_API_KEY="), std::string::npos);
    }
  }
}

TEST_F(KeyPrompts, ASkipAfterARejectionAndANetworkErrorSavedAtOnce) {
  anthropic_.push(peers::anthropic::error(401));
  gemini_.push(peers::gemini::error(503));
  auto child = start();
  child->type(kKey);
  child->type("skip");
  child->type(kGeminiKey);
  ASSERT_EQ(child->wait_exit(), 0) << child->output();
  const std::string& out = child->output();
  EXPECT_NE(out.find("Skipped Anthropic"), std::string::npos) << out;
  EXPECT_EQ(gemini_.request_count(), 1u);
  EXPECT_NE(out.find("  !  Could not reach Gemini API to verify (network error \u2014 saving "
                     "without check)."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Jobs will fail-loud at first run if the key is invalid."),
            std::string::npos);
  EXPECT_NE(out.find("GEMINI expected"), std::string::npos) << out;
  EXPECT_NE(env_text().find("GEMINI_API_KEY='" + kGeminiKey + "'"), std::string::npos);
  EXPECT_NE(out.find("Saved to this machine \u2014 survives reboots via the supervisor."),
            std::string::npos);
}

TEST_F(KeyPrompts, AnUnwritableEnvFileStillAppliesTheKey) {
  // The env file's folder is a plain file: no write can succeed, even as root.
  const fs::path blocker = program_dir_.path() / "not-a-folder";
  { std::ofstream(blocker) << "x"; }
  for (auto& [k, v] : env_)
    if (k == "ZV_TEST_PROGRAM_DIR") v = blocker.string();
  auto child = start();
  child->type(kKey);
  child->type("s");
  ASSERT_EQ(child->wait_exit(), 0) << child->output();
  const std::string& out = child->output();
  EXPECT_NE(out.find("Could not persist \u2014 applied to this session only."), std::string::npos)
      << out;
  EXPECT_NE(out.find("     Save permanently from the web app: Account \u2192 API Config."),
            std::string::npos);
  EXPECT_NE(out.find("ANTHROPIC expected"), std::string::npos) << out;
  EXPECT_NE(out.find("RESOLVES yes"), std::string::npos) << out;
}

TEST_F(KeyPrompts, ConfiguredKeysAreNotAskedAndBothSkipsReturn) {
  for (auto& [k, v] : env_) {
    if (k == "ANTHROPIC_API_KEY") v = kKey;
    if (k == "GEMINI_API_KEY") v = kGeminiKey;
  }
  auto child = start();
  ASSERT_EQ(child->wait_exit(), 0) << child->output();
  std::string out = child->output();
  EXPECT_NE(out.find("  \u2713  Anthropic key already configured \u2014 using existing source.\n"
                     "\n  \u2713  Gemini key already configured \u2014 using existing source.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Paste"), std::string::npos);
  EXPECT_EQ(out.find(kKey), std::string::npos);
  EXPECT_EQ(out.find(kGeminiKey), std::string::npos);
  EXPECT_EQ(anthropic_.request_count() + gemini_.request_count(), 0u);

  for (auto& [k, v] : env_)
    if (k == "ANTHROPIC_API_KEY" || k == "GEMINI_API_KEY") v = "";
  auto skipper = start();
  skipper->type("s");
  skipper->type("s");
  ASSERT_EQ(skipper->wait_exit(), 0);
  out = skipper->output();
  const std::string expected =
      "  Anthropic  \u2014 get one at https://console.anthropic.com/settings/keys\n"
      "  >  Paste Anthropic key (sk-ant-...)  or [S]kip \u2014 input hidden: "
      "  \u2500  Skipped Anthropic \u2014 set later from the web app (Account \u2192 API Config).\n"
      "\n"
      "  Gemini  \u2014 get one at https://aistudio.google.com/app/apikey\n"
      "  >  Paste Gemini key (AIza...)  or [S]kip \u2014 input hidden: "
      "  \u2500  Skipped Gemini \u2014 set later from the web app (Account \u2192 API Config).\n"
      "STATUS done\n";
  EXPECT_EQ(out.substr(0, expected.size()), expected);
  EXPECT_EQ(anthropic_.request_count() + gemini_.request_count(), 0u);
}

TEST_F(KeyPrompts, EndOfInputSkipsAKey) {
  auto child = start();
  child->end_input();
  ASSERT_EQ(child->wait_exit(), 0) << child->output();
  EXPECT_NE(child->output().find("Skipped Anthropic"), std::string::npos);
  EXPECT_NE(child->output().find("Skipped Gemini"), std::string::npos);
}

TEST_F(KeyPrompts, AnEchoingTerminalNeverShowsTheKey) {
  auto child = start(true, true);
  ASSERT_TRUE(child->wait_for("Paste Anthropic key"));
  ASSERT_TRUE(child->wait_for("input hidden: "));
  child->type(kKey);
  ASSERT_TRUE(child->wait_for("Paste Gemini key"));
  child->type(kGeminiKey);
  ASSERT_EQ(child->wait_exit(), 0) << child->output();
  const std::string& out = child->output();
  EXPECT_NE(out.find("Anthropic key verified."), std::string::npos) << out;
  EXPECT_NE(out.find("Gemini key verified."), std::string::npos) << out;
  EXPECT_NE(out.find("GEMINI expected"), std::string::npos) << out;
  for (const auto& k : {kKey, kGeminiKey}) {
    EXPECT_EQ(out.find(k), std::string::npos) << out;
    EXPECT_EQ(out.find(k.substr(0, 12)), std::string::npos) << out;
    for (const auto& r : anthropic_.requests()) EXPECT_EQ(r.target.find(k), std::string::npos);
    for (const auto& r : gemini_.requests()) EXPECT_EQ(r.target.find(k), std::string::npos);
  }
  EXPECT_NE(out.find("ECHO on"), std::string::npos) << out;
  // Only the env file holds the keys, owner-only.
  struct stat st {};
  ASSERT_EQ(::stat(env_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& entry : fs::recursive_directory_iterator(home())) {
    if (!entry.is_regular_file()) continue;
    std::string text = core::read_file(entry.path()).value_or("");
    EXPECT_EQ(text.find(kKey), std::string::npos) << entry.path();
  }
}

TEST_F(KeyPrompts, CtrlCAtTheHiddenPromptRestoresEcho) {
  auto child = start(true, true);
  ASSERT_TRUE(child->wait_for("input hidden: "));
  child->interrupt();
  EXPECT_EQ(child->wait_exit(), 130) << child->output();
  EXPECT_NE(child->output().find("STATUS interrupted"), std::string::npos) << child->output();
  EXPECT_NE(child->output().find("ECHO on"), std::string::npos) << child->output();
  EXPECT_EQ(child->output().find("Gemini"), std::string::npos) << child->output();
}

TEST_F(KeyPrompts, OneReaderOwnsTheInput) {
  // A hidden question on a terminal, then a plain one: each gets its own line.
  auto child = start(true, true, "ask");
  ASSERT_TRUE(child->wait_for("hidden? "));
  child->type("secret-answer");
  ASSERT_TRUE(child->wait_for("plain? "));
  child->type("plain answer");
  ASSERT_EQ(child->wait_exit(), 0) << child->output();
  EXPECT_NE(child->output().find("got hidden of 13 bytes"), std::string::npos) << child->output();
  EXPECT_NE(child->output().find("got plain 'plain answer'"), std::string::npos);
  EXPECT_EQ(child->output().find("secret-answer"), std::string::npos);
}

}  // namespace
}  // namespace zv::cli
