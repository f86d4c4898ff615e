// `--pair` stage 1 in a child process under a pty (or pipes), against the loopback web-app
// peer and the real Auth and Firestore emulators, with scripted stand-ins for stages 2 to 5;
// and the partial-pair clean-up's steps in process.
#include "cli/pair.hpp"

#include <gtest/gtest.h>
#include <qrencode.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "../cloud/device_cloud_fixture.hpp"
#include "../core/capture.hpp"
#include "cloud/pair_flow.hpp"
#include "core/fileio.hpp"
#include "core/platform.hpp"
#include "firebase/firestore_rest.hpp"
#include "peers/anthropic_peer.hpp"
#include "peers/gemini_peer.hpp"
#include "peers/web_app_peer.hpp"
#include "supervisor/command_runner.hpp"
#include "testkit/http_server.hpp"
#include "testkit/terminal.hpp"
#include "testkit/ports.hpp"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;
namespace ks = outside::auth::keystore;
using namespace std::chrono_literals;

class PairTest : public cloud::test::DeviceCloudTest {
 protected:
  void SetUp() override {
    DeviceCloudTest::SetUp();
    device_uid_ = "device-" + project_;
    peer_.attach(firestore_host_, project_, auth_host_);
    peer_.set_owner(peers::WebAppPeer::Owner{"owner-" + project_, "Ada", "ada@example.test"});
    peer_.claim_after({.waits = 0, .uid = device_uid_});
    peer_.set_pair_code("ABCDEFGH");
    // A systemctl of our own that notes how it was called.
    fs::create_directories(bin_.path());
    fs::create_directories(home() / "prog");
    journal_ = bin_.path() / "journal";
    const fs::path fake = bin_.path() / "systemctl";
    {
      std::ofstream f(fake);
      f << "#!/bin/sh\necho \"systemctl $*\" >> '" << journal_.string() << "'\nexit 1\n";
    }
    fs::permissions(fake, fs::perms::owner_all);
    env_ = {{"FE_BASE_URL", peer_.url()},
            {"PATH", bin_.path().string() + ":" + std::string(std::getenv("PATH"))},
            {"ZV_TEST_PROGRAM_DIR", (home() / "prog").string()},
            {"ZV_TEST_PLATFORM", "Linux"}};
    outside::auth::v2_flow::FE_BASE_URL = peer_.url();
  }
  void TearDown() override {
    outside::auth::v2_flow::FE_BASE_URL.clear();
    core::_set_supervisor_platform_for_tests("");
    DeviceCloudTest::TearDown();
  }

  std::unique_ptr<test::ChildTerminal> start(const std::string& standin, bool tty = true) {
    return std::make_unique<test::ChildTerminal>(
        std::vector<std::string>{ZV_TEST_PAIR_CHILD, "pair", standin}, tty, false, env_);
  }

  std::optional<Record> device_doc(const std::string& id) {
    firebase::FirestoreRest rest({.project_id = project_, .base_url = "http://" + firestore_host_});
    auto got = rest.get_document(firebase::RestPath{"devices", id}, "owner");
    if (!got) return std::nullopt;
    return got.value().data();
  }
  Record config() {
    auto text = core::read_file(core::RESEARCH_CONFIG_PATH);
    return text ? core::parse_record(*text).value_or(Record()) : Record();
  }
  std::string journal() { return core::read_file(journal_).value_or(""); }
  // The model peers as the providers, with no key configured.
  void anthropic_env() {
    env_.emplace_back("ANTHROPIC_BASE_URL", anthropic_.url());
    env_.emplace_back("GEMINI_BASE_URL", gemini_.url());
    env_.emplace_back("ANTHROPIC_API_KEY", "");
    env_.emplace_back("GEMINI_API_KEY", "");
  }

  // The clean-up's effects, all of them.
  void expect_undone(const test::ChildTerminal& child, peers::WebAppPeer& peer) {
    const std::string device_id = peer.device_id();
    const std::string& out = child.output();
    EXPECT_NE(out.find("[WARN] Pair interrupted \u2014 reverting partial state so your FE "
                       "Account doesn't show a half-paired device tile."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[INFO] Cleanup done. Re-run `zelvane --pair` to try again from a clean "
                       "slate."),
              std::string::npos);
    EXPECT_NE(out.find("[cleanup] device retired server-side \u2713"), std::string::npos) << out;
    EXPECT_NE(out.find("[cleanup] OS keystore cleared"), std::string::npos);
    EXPECT_NE(out.find("[cleanup] research_config.json removed"), std::string::npos);
    auto unpairs = peer.unpair_requests();
    ASSERT_EQ(unpairs.size(), 1u);
    EXPECT_EQ(unpairs[0].json, (Record{{"deviceId", device_id}}));
    EXPECT_EQ(cloud::_decode_jwt_claims(unpairs[0].header("authorization").substr(7))
                  .value("deviceId", ""),
              device_id);
    EXPECT_FALSE(device_doc(device_id));
    EXPECT_FALSE(ks::try_recover(ks::install_uuid()));
    EXPECT_FALSE(fs::exists(core::RESEARCH_CONFIG_PATH));
    EXPECT_EQ(journal(), "systemctl --user disable --now vxresearch-supervisor.service\n");
  }

  peers::WebAppPeer peer_;
  peers::AnthropicPeer anthropic_;
  peers::GeminiPeer gemini_;
  testkit::TempDir bin_;
  fs::path journal_;
  std::string device_uid_;
  std::vector<std::pair<std::string, std::string>> env_;
};

// The QR rows of the output: the lines between the code's empty line and the instructions.
std::vector<std::string> qr_rows(const std::string& out) {
  std::vector<std::string> rows;
  size_t at = out.find("ABCD-EFGH\n\n");
  size_t end = out.find("\n\n  Enter this code in the Zelvane app:");
  if (at == std::string::npos || end == std::string::npos) return rows;
  at += std::string("ABCD-EFGH\n\n").size();
  std::string block = out.substr(at, end - at + 1);
  size_t s = 0;
  while (s < block.size()) {
    size_t e = block.find('\n', s);
    rows.push_back(block.substr(s, e - s));
    s = e + 1;
  }
  return rows;
}

std::vector<std::string> expected_qr(const std::string& code) {
  QRcode* qr = QRcode_encodeString(code.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  std::vector<std::string> rows;
  const int w = qr->width;
  for (int y = -1; y <= w; ++y) {
    std::string r = "  ";
    for (int x = -1; x <= w; ++x) {
      bool dark = x >= 0 && y >= 0 && x < w && y < w && (qr->data[y * w + x] & 1);
      r += dark ? "\u2588" : " ";
    }
    rows.push_back(r);
  }
  QRcode_free(qr);
  return rows;
}

TEST_F(PairTest, StageOneEndToEnd) {
  peer_.set_poll_interval(250ms);
  peer_.claim_after({.waits = 40, .uid = device_uid_});
  auto child = start("true");
  ASSERT_EQ(child->wait_exit(30s), 0) << child->output();
  const std::string out = child->output();
  const std::string device_id = peer_.device_id();

  EXPECT_NE(out.find("  \u2713 Minted new 256-bit pollSecret."), std::string::npos) << out;
  EXPECT_NE(out.find("  Pair code\n  ABCD-EFGH\n"), std::string::npos) << out;
  EXPECT_EQ(qr_rows(out), expected_qr("ABCDEFGH")) << out;
  EXPECT_NE(out.find("Waiting for FE claim... 4s"), std::string::npos) << out;
  EXPECT_NE(out.find("Waiting for FE claim... 9s"), std::string::npos) << out;
  EXPECT_EQ(out.find("Waiting for FE claim... 5s"), std::string::npos) << out;
  EXPECT_NE(out.find("  \u2713 Refresh token saved to OS keystore."), std::string::npos);
  EXPECT_NE(out.find("  Device id  \u00b7  " + device_id + "\n\n  \u2713  Linked to Ada "
                     "(ada@example.test)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("STAGES profile=" + (home() / ".zelvane" / "browser-profile").string() +
                     " linked_uid=owner-" + project_ +
                     " linked_email=ada@example.test initial=<none> token=[] device=" +
                     device_id),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("[pair +"), std::string::npos) << "no trace without VX_PAIR_TRACE";
  EXPECT_EQ(out.find("Pair interrupted"), std::string::npos);

  // The device document is confirmed; the configuration names the owner.
  auto doc = device_doc(device_id);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->value("pairConfirmedAt", false), true);
  EXPECT_FALSE(doc->contains("expireAt"));
  Record cfg = config();
  EXPECT_EQ(cfg.value("authMode", ""), "user");
  EXPECT_EQ(cfg.value("deviceId", ""), device_id);
  EXPECT_EQ(cfg.value("pairedUid", ""), "owner-" + project_);
  const std::string secret = cfg.value("pollSecret", "");
  ASSERT_EQ(secret.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(core::RESEARCH_CONFIG_PATH.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No secret or token in the output or an address.
  const std::string hash = cloud::auth::v2_flow::compute_poll_secret_hash(secret);
  auto refresh = ks::try_recover(ks::install_uuid());
  ASSERT_TRUE(refresh);
  for (const std::string& s : {secret, hash, *refresh}) {
    EXPECT_EQ(out.find(s.substr(0, 16)), std::string::npos);
    for (const auto& r : peer_.requests()) EXPECT_EQ(r.target.find(s), std::string::npos);
  }
  EXPECT_EQ(out.find("eyJ"), std::string::npos) << "no JWT in the output";

  // A second run reuses the secret (the same hash) and passes the uid paired before.
  peer_.set_poll_interval(20ms);
  peer_.claim_after({.waits = 0, .uid = device_uid_});
  auto again = start("true");
  ASSERT_EQ(again->wait_exit(30s), 0) << again->output();
  EXPECT_NE(again->output().find("Reusing pollSecret from config \u2014 same hash \u2192 same "
                                 "Firestore subdoc path."),
            std::string::npos)
      << again->output();
  EXPECT_NE(again->output().find("initial=owner-" + project_), std::string::npos);
  auto reqs = peer_.requests();
  std::vector<std::string> hashes;
  for (const auto& r : reqs)
    if (r.path == "/api/devices/initiate-pair") hashes.push_back(r.json.value("pollSecretHash", ""));
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0], hash);
  EXPECT_EQ(hashes[1], hash);
}

TEST_F(PairTest, TheFourOwnerForms) {
  struct Case {
    std::string name, email;
    std::string summary;  // after "Linked to "
    std::string linked_email;
  } cases[] = {
      {"Ada", "ada@example.test", "Ada (ada@example.test)", "ada@example.test"},
      {"", "bea@example.test", "bea (bea@example.test)", "bea@example.test"},
      {"Cy", "", "Cy", "Cy"},
      {"", "@example.test", "@example.test", "@example.test"},
      {"", "", "your account", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    fs::remove(core::RESEARCH_CONFIG_PATH);
    peer_.set_owner(peers::WebAppPeer::Owner{"owner-" + project_, c.name, c.email});
    auto child = start("true", false);
    ASSERT_EQ(child->wait_exit(30s), 0) << child->output();
    const std::string& out = child->output();
    EXPECT_NE(out.find("  \u2713  Linked to " + c.summary + "\n"), std::string::npos) << out;
    const std::string linked =
        c.linked_email.empty() ? std::string("owner-" + project_).substr(0, 8) : c.linked_email;
    EXPECT_NE(out.find(" linked_email=" + linked + " "), std::string::npos) << out;
  }
}

TEST_F(PairTest, HandshakeFailuresStoreNothing) {
  struct Case {
    const char* what;
    std::function<void(peers::WebAppPeer&)> script;
    bool ctrl_c;
    std::vector<std::string> lines;
  } cases[] = {
      {"time-out",
       [](peers::WebAppPeer& p) {
         p.never_claim();
         p.set_expiry(1s);
       },
       false,
       {"[ERROR] [pair +", "s] polling timed out \u2014 re-run --pair to start fresh"}},
      {"initiate 500", [](peers::WebAppPeer& p) { p.push(peers::Reply{500, "{}"}); }, false,
       {"s] could not contact backend: ", "[ERROR]   Check internet + that 127.0.0.1 is reachable."}},
      {"initiate not JSON",
       [](peers::WebAppPeer& p) { p.push(peers::Reply{200, "<html>", "text/html"}); }, false,
       {"s] could not contact backend: ", "is not JSON", "Check internet + that 127.0.0.1"}},
      {"Ctrl+C while waiting", [](peers::WebAppPeer& p) { p.never_claim(); }, true,
       {"\n[", "[WARN] Cancelled before exchange \u2014 nothing to clean up server-side."}},
      {"another error",
       [](peers::WebAppPeer& p) { p.push_poll(peers::Reply{403, R"({"error":"forbidden"})"}); },
       false,
       {"[ERROR] [pair +", "s] unexpected error: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peers::WebAppPeer peer;
    peer.attach(firestore_host_, project_, auth_host_);
    c.script(peer);
    for (auto& [k, v] : env_)
      if (k == "FE_BASE_URL") v = peer.url();
    auto child = start("true");
    if (c.ctrl_c) {
      ASSERT_TRUE(child->wait_for("Enter this code in the Zelvane app:")) << child->output();
      child->interrupt();
    }
    EXPECT_EQ(child->wait_exit(30s), 0) << child->output();
    const std::string& out = child->output();
    size_t at = 0;
    for (const auto& l : c.lines) {
      at = out.find(l, at);
      ASSERT_NE(at, std::string::npos) << l << "\n" << out;
    }
    EXPECT_EQ(out.find("Cancelled."), std::string::npos) << out;
    EXPECT_EQ(out.find("STAGES"), std::string::npos);
    EXPECT_EQ(out.find("[cleanup]"), std::string::npos);
    EXPECT_TRUE(peer.unpair_requests().empty());
    EXPECT_FALSE(fs::exists(core::RESEARCH_CONFIG_PATH));
    EXPECT_FALSE(ks::try_recover(ks::install_uuid()));
  }
}

TEST_F(PairTest, UnfinishedStagesAreUndone) {
  struct Case {
    const char* standin;
    int status;
    bool ctrl_c_at_question;
  } cases[] = {{"false", 0, false}, {"interrupt", 130, false}, {"question", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standin);
    fs::remove(journal_);
    peers::WebAppPeer peer;
    peer.attach(firestore_host_, project_, auth_host_);
    peer.set_owner(peers::WebAppPeer::Owner{"owner-" + project_, "Ada", ""});
    peer.claim_after({.waits = 0, .uid = device_uid_ + "-" + c.standin});
    for (auto& [k, v] : env_)
      if (k == "FE_BASE_URL") v = peer.url();
    auto child = start(c.standin);
    if (c.ctrl_c_at_question) {
      ASSERT_TRUE(child->wait_for("Start on login? [Y/n]: ")) << child->output();
      child->interrupt();
    }
    EXPECT_EQ(child->wait_exit(30s), c.status) << child->output();
    const std::string& out = child->output();
    if (c.ctrl_c_at_question) {
      EXPECT_NE(out.find("Pairing cancelled by user (Stage 2 \u2014 On Startup)"),
                std::string::npos);
    }
    EXPECT_EQ(out.find("Cancelled.") != std::string::npos, c.status == 130) << out;
    expect_undone(*child, peer);
  }
}

TEST_F(PairTest, TraceLinesOnlyForExactlyOne) {
  struct Case {
    const char* value;
    bool traced;
  } cases[] = {{"1", true}, {"0", false}, {"true", false}, {" 1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("VX_PAIR_TRACE='") + c.value + "'");
    fs::remove(core::RESEARCH_CONFIG_PATH);
    auto env = env_;
    env.emplace_back("VX_PAIR_TRACE", c.value);
    test::ChildTerminal child({ZV_TEST_PAIR_CHILD, "pair", "true"}, false, false, env);
    ASSERT_EQ(child.wait_exit(30s), 0) << child.output();
    const std::string& out = child.output();
    const bool traced = out.find("[DEBUG] [pair +") != std::string::npos;
    EXPECT_EQ(traced, c.traced) << out;
    if (c.traced) {
      for (const char* t : {"s] calling /api/devices/initiate-pair...", "s] exchange OK \u2014 deviceId=",
                            "s] refresh token saved to OS keystore",
                            "s] device confirmed in Firestore \u2014 FE tile should appear",
                            "s] owner resolved \u2014 uid=owner-", "s] paired_uid updated: synth \u2192 ",
                            "s] entering stages 2-5"})
        EXPECT_NE(out.find(t), std::string::npos) << t << "\n" << out;
      // The timing field: "[pair + 0.12s]".
      EXPECT_NE(out.find("[DEBUG] [pair + "), std::string::npos) << out;
      const std::string secret = config().value("pollSecret", "");
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(out.find(secret.substr(0, 16)), std::string::npos);
      EXPECT_EQ(out.find(cloud::auth::v2_flow::compute_poll_secret_hash(secret).substr(0, 16)),
                std::string::npos);
      EXPECT_EQ(out.find("eyJ"), std::string::npos) << "no token in a trace line";
    }
  }
}

TEST_F(PairTest, KeysEnteredInACancelledPairingAreKept) {
  anthropic_env();
  auto child = start("keys-false", false);
  child->type("sk-ant-kept-0123456789abcdef");
  child->type("s");
  ASSERT_EQ(child->wait_exit(30s), 0) << child->output();
  const std::string& out = child->output();
  EXPECT_NE(out.find("Anthropic key verified."), std::string::npos) << out;
  EXPECT_NE(out.find("[cleanup] research_config.json removed"), std::string::npos) << out;
  EXPECT_NE(core::read_file(home() / "prog" / ".vx-supervisor.env")
                .value_or("")
                .find("ANTHROPIC_API_KEY='sk-ant-kept-0123456789abcdef'"),
            std::string::npos);
  EXPECT_EQ(out.find("sk-ant-kept"), std::string::npos);
}

TEST_F(PairTest, CtrlCAtTheKeyPromptCancelsThePairing) {
  anthropic_env();
  auto child = start("keys");
  ASSERT_TRUE(child->wait_for("input hidden: ")) << child->output();
  child->interrupt();
  EXPECT_EQ(child->wait_exit(30s), 0) << child->output();
  const std::string& out = child->output();
  EXPECT_NE(out.find("Pairing cancelled by user (Stage 3 \u2014 API keys)"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Paste Gemini"), std::string::npos);
  expect_undone(*child, peer_);
}

// The owner read through a relay in front of the emulator that answers the device's reads as
// scripted: a short loss is waited out, a refusal that will not change ends the pairing at
// once, and a loss that outlasts the two minutes (on a fast clock) ends it then.
TEST_F(PairTest, TheOwnerReadWaitsOutALossAndEndsOnARefusal) {
  struct Case {
    const char* what;
    int status;      // the relay's answer to the device's reads
    int failures;    // how many reads get it (-1: all)
    const char* fast_clock;
    std::string why;  // empty: paired
  } cases[] = {
      {"a short loss", 503, 3, "", ""},
      {"refused", 403, -1, "", "HTTP 403: the device may not read its document"},
      {"down for good", 503, -1, "40", "no answer in 2 minutes; last: HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(journal_);
    fs::remove(core::RESEARCH_CONFIG_PATH);
    std::mutex mu;
    int reads = 0;
    testkit::LoopbackServer relay;
    auto forward = [&](const char* method) {
      return [this, &mu, &reads, &c, method](const httplib::Request& req, httplib::Response& res) {
        if (std::string(method) == "GET" && req.path.find("/documents/devices/") != std::string::npos) {
          std::lock_guard lock(mu);
          const int before = reads++;
          if (c.failures < 0 || before < c.failures) {
            res.status = c.status;
            res.set_content(R"({"error": {"code": )" + std::to_string(c.status) + "}}", "application/json");
            return;
          }
        }
        core::HttpRequest fwd;
        fwd.method = method;
        fwd.url = "http://" + firestore_host_ + req.target;
        fwd.headers = {{"Authorization", req.get_header_value("Authorization")},
                       {"Content-Type", req.get_header_value("Content-Type")}};
        fwd.body = req.body;
        testkit::answer_with_forwarded(fwd, res);
      };
    };
    relay.server().Get(".*", forward("GET"));
    relay.server().Patch(".*", forward("PATCH"));
    relay.server().Post(".*", forward("POST"));
    relay.start();
    peers::WebAppPeer peer;
    peer.attach(firestore_host_, project_, auth_host_);
    peer.set_owner(peers::WebAppPeer::Owner{"owner-" + project_, "Ada", ""});
    peer.claim_after({.waits = 0, .uid = device_uid_ + "-" + std::to_string(&c - cases)});
    auto env = env_;
    for (auto& [k, v] : env)
      if (k == "FE_BASE_URL") v = peer.url();
    env.emplace_back("FIRESTORE_EMULATOR_HOST", "127.0.0.1:" + std::to_string(relay.port()));
    if (*c.fast_clock) env.emplace_back("ZV_TEST_FAST_CLOCK", c.fast_clock);
    test::ChildTerminal child({ZV_TEST_PAIR_CHILD, "pair", "true"}, true, false, env);
    ASSERT_EQ(child.wait_exit(60s), 0) << child.output();
    const std::string& out = child.output();
    if (c.why.empty()) {
      EXPECT_NE(out.find("Confirming with Zelvane \u2014 owner not readable yet (HTTP 503), retrying"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("Linked to"), std::string::npos) << out;
      EXPECT_NE(out.find("STAGES"), std::string::npos) << out;
      EXPECT_EQ(out.find("[cleanup]"), std::string::npos) << out;
      EXPECT_EQ(config().value("pairedUid", ""), "owner-" + project_);
      std::lock_guard lock(mu);
      EXPECT_EQ(reads, 4);
      continue;
    }
    EXPECT_NE(out.find("[ERROR] Could not read this device's owner (" + c.why +
                       ") \u2014 pairing undone. Run `zelvane --pair` again."),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("STAGES"), std::string::npos);
    EXPECT_EQ(out.find("Linked to"), std::string::npos);
    expect_undone(child, peer);
    std::lock_guard lock(mu);
    if (c.status == 403) {
      EXPECT_EQ(reads, 1) << "a refusal is not asked again";
    } else {
      EXPECT_GT(reads, 5) << "asked again for two minutes";
    }
  }
}

TEST_F(PairTest, AnOwnerThatCannotBeReadUndoesThePairing) {
  peer_.set_owner(std::nullopt);
  env_.emplace_back("ZV_TEST_FAST_CLOCK", "40");
  auto child = start("true", false);
  ASSERT_EQ(child->wait_exit(30s), 0) << child->output();
  const std::string& out = child->output();
  EXPECT_NE(out.find("[ERROR] Could not read this device's owner (no answer in 2 minutes; last: the device "
                     "document names no owner) \u2014 pairing undone. Run `zelvane --pair` again."),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("STAGES"), std::string::npos);
  EXPECT_EQ(out.find("Linked to"), std::string::npos);
  expect_undone(*child, peer_);
}

TEST_F(PairTest, NoDeviceDocumentToConfirm) {
  // The confirmation fails (its WARN trace shows without VX_PAIR_TRACE) and the owner read
  // answers 404: the pairing is undone at once.
  peer_.set_writes_document(false);
  auto child = start("true", false);
  ASSERT_EQ(child->wait_exit(30s), 0) << child->output();
  const std::string& out = child->output();
  EXPECT_NE(out.find("[WARN] [pair +"), std::string::npos) << out;
  EXPECT_NE(out.find("s] device-confirm patch failed (heartbeat will retry)"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("[DEBUG]"), std::string::npos) << out;
  EXPECT_NE(out.find("[ERROR] Could not read this device's owner (HTTP 404: the device's document does not "
                     "exist) \u2014 pairing undone. Run `zelvane --pair` again."),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("STAGES"), std::string::npos);
  EXPECT_NE(out.find("[cleanup] OS keystore cleared"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(core::RESEARCH_CONFIG_PATH));
}

// The clean-up's steps in process: each failure is a line and the later steps still run.
TEST_F(PairTest, CleanupStepsAreIndependent) {
  std::vector<std::vector<std::string>> commands;
  supervisor::ScopedCommandRunner runner(
      [&commands](const std::vector<std::string>& argv, std::chrono::milliseconds) {
        commands.push_back(argv);
        core::ProcResult r;
        r.started = true;
        r.exit_code = 1;
        return r;
      });
  // A port nothing listens on, kept for this test: one a server just let go may be another
  // test's by the time it is called.
  const int closed_port = testkit::unused_port();
  struct Case {
    const char* what;
    bool token;
    std::optional<peers::Reply> reply;
    std::string base;  // empty: the peer
    std::string line;
  } cases[] = {
      {"no token", false, std::nullopt, "", "[WARN] [cleanup] no idToken \u2014 skipping "
                                            "server-side retire"},
      {"404", true, peers::Reply{404, "{}"}, "",
       "[WARN] [cleanup] /unpair-self HTTP 404 \u2014 run --unpair to clean up manually"},
      {"500", true, peers::Reply{500, "{}"}, "",
       "[WARN] [cleanup] /unpair-self HTTP 500 \u2014 run --unpair to clean up manually"},
      {"slower than 10 s", true, peers::Reply{200, "{}"}.after(11s), "",
       "[WARN] [cleanup] server-side retire failed: "},
      {"peer down", true, std::nullopt, "http://127.0.0.1:" + std::to_string(closed_port),
       "[WARN] [cleanup] server-side retire failed: "},
      {"plain HTTP elsewhere", true, std::nullopt, "http://app.invalid",
       "[WARN] [cleanup] server-side retire failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    commands.clear();
    const size_t before = peer_.unpair_requests().size();
    if (c.token) pair_device_user("dev-x");
    configure_device("dev-x");
    if (c.reply) peer_.push_unpair(*c.reply);
    outside::auth::v2_flow::FE_BASE_URL = c.base.empty() ? peer_.url() : c.base;
    core::_set_supervisor_platform_for_tests("Linux");
    std::string out = core::test::captured([] { _cleanup_partial_pair("dev-x"); });
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(peer_.unpair_requests().size(), before + (c.reply ? 1 : 0));
    EXPECT_NE(out.find("[INFO] [cleanup] OS keystore cleared"), std::string::npos) << out;
    EXPECT_NE(out.find("[INFO] [cleanup] research_config.json removed"), std::string::npos);
    EXPECT_FALSE(fs::exists(core::RESEARCH_CONFIG_PATH));
    EXPECT_FALSE(core::load_device_id());
    EXPECT_FALSE(ks::try_recover(ks::install_uuid()));
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], (std::vector<std::string>{"systemctl", "--user", "disable", "--now",
                                                     "vxresearch-supervisor.service"}));
  }
  // The other platforms' disarm; nothing where the platform is not supported; no config file
  // gives no line.
  struct Platform {
    const char* name;
    std::vector<std::string> argv;
  } platforms[] = {
      {"Darwin",
       {"launchctl", "bootout", "gui/" + std::to_string(::getuid()) + "/com.vxresearch.supervisor"}},
      {"Windows", {"schtasks", "/Delete", "/TN", "ZelvaneBackend", "/F"}},
      {"Unsupported", {}},
  };
  for (const auto& p : platforms) {
    commands.clear();
    core::_set_supervisor_platform_for_tests(p.name);
    std::string out = core::test::captured([] { _cleanup_partial_pair("dev-x"); });
    EXPECT_EQ(out.find("research_config.json removed"), std::string::npos) << p.name;
    if (p.argv.empty()) {
      EXPECT_TRUE(commands.empty()) << p.name;
    } else {
      ASSERT_EQ(commands.size(), 1u) << p.name;
      EXPECT_EQ(commands[0], p.argv) << p.name;
    }
  }
}

}  // namespace
}  // namespace zv::cli
