// Profile 1's account check with real Chromium: Google sign-in cookies planted in the profile
// over the DevTools protocol, the earlier and the linked account varied, and a profile whose
// cookies cannot be read (its browser closed), where an account switch asks first.
#include <gtest/gtest.h>

#include "browser/session_harness.hpp"
#include "cli/pair_stages.hpp"
#include "core/epoch_clock.hpp"
#include "core/worker.hpp"
#include "testkit/piped_stdin.hpp"

namespace zv::cli {
namespace {

Record cookie(const std::string& domain, const std::string& name, const std::string& value) {
  const double expires = static_cast<double>(core::epoch_now_ms() / 1000 + 3600);
  return Record{{"name", name},  {"value", value},      {"domain", domain},
                {"path", "/"},   {"expires", expires},  {"secure", true}};
}

class PairSecurityTest : public testkit::BrowserSessionTest {
 protected:
  void SetUp() override {
    BrowserSessionTest::SetUp();
    core::_PROG = "zelvane";
  }
};

TEST_F(PairSecurityTest, TheCheckAllowsOrRefusesByTheEarlierAccount) {
  const std::vector<Record> google = {cookie(".google.com", "SID", "abcdefghij"),
                                      cookie(".google.com", "HSID", "abcd"),
                                      cookie("accounts.google.com", "LSID", "abcdefgh"),
                                      cookie(".google.com", "SSID", "ab"),
                                      cookie("gemini.google.com", "SAPISID", "on-a-platform-host"),
                                      cookie(".example.test", "SID", "not-google")};
  struct Case {
    const char* what;
    bool plant;
    std::optional<std::string> prior;
    std::string linked;
    bool refused;
    std::vector<std::string> printed;  // the whole output, line by line, log time stamps removed
  };
  const std::vector<std::string> advice = {
      "",
      "  To complete this account switch:",
      "    1. zelvane --unpair --deep  (clears pairing state + browser profile)",
      "    2. zelvane --pair  (re-runs the full flow with a fresh browser)",
      ""};
  std::vector<std::string> block = {
      "",
      "  Refusing to pair: switching to a different account, but prior Google auth still present.",
      "  Multi-account state is unsafe \u2014 agents inherit any persisted Google session and can",
      "  navigate to Workspace-protected resources silently. See VXOPS-7451 for context.",
      "",
      "  Detected: 4 Google auth cookie(s)  \u00b7  prior uid: prior-ui\u2026  \u00b7  new uid: owner-ab\u2026",
      "    \u2022 SID@.google.com=[redacted, 10 chars]",
      "    \u2022 HSID@.google.com=[redacted, 4 chars]",
      "    \u2022 LSID@accounts.google.com=[redacted, 8 chars]"};
  block.insert(block.end(), advice.begin(), advice.end());
  std::vector<std::string> short_uids = block;
  short_uids[5] = "  Detected: 4 Google auth cookie(s)  \u00b7  prior uid: p1\u2026  \u00b7  new uid: \u2026";
  const std::vector<Case> cases = {
      {"no Google sign-in", false, "prior-uid-1", "owner-abcdef", false, {}},
      {"first pair", true, std::nullopt, "owner-abcdef", false,
       {"[INFO] [security] 4 prior Google auth cookie(s) detected \u2014 allowing pair through (first_pair)."}},
      {"an empty earlier uid", true, "", "owner-abcdef", false,
       {"[INFO] [security] 4 prior Google auth cookie(s) detected \u2014 allowing pair through (first_pair)."}},
      {"same account", true, "owner-abcdef", "owner-abcdef", false,
       {"[INFO] [security] 4 prior Google auth cookie(s) detected \u2014 allowing pair through "
        "(same_account_repair)."}},
      {"another account", true, "prior-uid-123456", "owner-abcdefgh9", true, block},
      {"short earlier uid, no linked uid", true, "p1", "", true, short_uids},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run(b->context->clear_cookies(std::nullopt, std::nullopt));
    if (c.plant) run(b->context->add_cookies(google));
    PairStagesArgs args;
    args.linked_uid = c.linked;
    args.initial_paired_uid = c.prior;
    PairStagesFlow flow(std::move(args));
    const size_t from = lines().size();
    EXPECT_EQ(run(flow._p1_security(b)), c.refused);
    const auto printed = lines_since(from);
    EXPECT_EQ(printed, c.printed);
  }
}

TEST_F(PairSecurityTest, AnUnreadableProfileAsksOnlyBeforeAnAccountSwitch) {
  const std::string question =
      "  >  Could not check profile 1 for an earlier account's Google sign-in. Pair anyway? [y/N]: ";
  const std::string read_failed = "[WARN] [security] cookie read failed during pair preflight: ";
  struct Case {
    const char* what;
    std::optional<std::string> prior;
    std::string typed;
    bool asked;
    bool refused;
  } cases[] = {
      {"first pair", std::nullopt, "", false, false},
      {"same account", "owner-1", "", false, false},
      {"another account, yes", "prior-1", "y\n", true, false},
      {"another account, YES", "prior-1", " YES \n", true, false},
      {"another account, no", "prior-1", "n\n", true, true},
      {"another account, Enter", "prior-1", "\n", true, true},
      {"another account, end of input", "prior-1", "", true, true},
  };
  run(b->close());  // the context is gone: its cookies cannot be read
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PairStagesArgs args;
    args.linked_uid = "owner-1";
    args.initial_paired_uid = c.prior;
    PairStagesFlow flow(std::move(args));
    const size_t before = out->text().size();
    bool refused = false;
    {
      testkit::PipedStdin in(c.typed);
      refused = run(flow._p1_security(b));
    }
    const std::string text = out->text().substr(before);
    EXPECT_EQ(refused, c.refused) << text;
    EXPECT_NE(text.find(read_failed), std::string::npos) << text;
    EXPECT_EQ(text.find(question) != std::string::npos, c.asked) << text;
    EXPECT_EQ(text.find("To complete this account switch:") != std::string::npos, c.refused) << text;
    EXPECT_EQ(text.find("Detected:"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zv::cli
