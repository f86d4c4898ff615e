// The stored Google sign-in detector and the run-start cookie scrub on a real Chromium
// profile, with cookies planted in its jar.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "tests/cdp/harness.hpp"
#include "tests/core/capture.hpp"
#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/research_doc.hpp"
#include "core/naming.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "phases/links/security.hpp"

namespace zv::phases {
namespace {

using core::test::captured;
using core::test::log_tails;

// A cookie for the jar: a domain cookie (the jar lists it with a leading dot), or with
// `host_only` a cookie of that one host (listed without the dot).
struct Planted {
  std::string name, domain, path = "/", value = "v4lue-not-for-logs";
  bool host_only = false;
};

class SecurityGuardTest : public testkit::BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    cloud::_firebase_db.store(nullptr);
    cloud::clear_run_identity();
    cloud::detail::clear_recent_events();
    core::init_tracks("run_security");
  }
  void TearDown() override {
    core::clear_tracks();
    BrowserTest::TearDown();
    deny_hosts_.reset();
    deny_switch_.reset();
    core::_read_security_settings();
  }

  // The deny list a worker started with these settings would hold.
  void deny_settings(const std::string& hosts, const std::string& enabled) {
    deny_hosts_.emplace("VX_SECURITY_DENY_HOSTS", hosts);
    deny_switch_.emplace("VX_SECURITY_DENY_LIST_ENABLED", enabled);
    core::_read_security_settings();
  }

  void plant(const std::vector<Planted>& cookies) {
    std::vector<Record> list;
    for (const auto& c : cookies) {
      // Persistent cookies: a session cookie would go with the last window.
      Record r{{"name", c.name},
               {"value", c.value},
               {"path", c.path},
               {"secure", true},
               {"expires", static_cast<double>(std::time(nullptr) + 3600)}};
      if (c.host_only)
        r["url"] = "https://" + c.domain + c.path;
      else
        r["domain"] = c.domain;
      list.push_back(r);
    }
    run(ctx->add_cookies(list));
  }

  // "name@domain path" of every cookie in the jar, sorted.
  std::vector<std::string> jar() {
    std::vector<std::string> out;
    for (auto& c : run(ctx->cookies()))
      out.push_back(c["name"].get<std::string>() + "@" + c["domain"].get<std::string>() + " " +
                    c["path"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<testkit::ScopedEnv> deny_hosts_, deny_switch_;
};

TEST_F(SecurityGuardTest, ScrubClearsDenyListedHostsAndKeepsPreservedOnes) {
  // Additions name a preserved apex and a platform host too: the preserve list wins. The
  // switch that turns the route off does not govern the scrub.
  deny_settings(" Tracker.TEST, google.com ,chatgpt.com,youtube.com,,", "0");
  ASSERT_FALSE(core::VX_SECURITY_DENY_LIST_ENABLED);
  const std::string main(core::_SECURITY_DENY_HOSTS_DEFAULT[0]);
  const std::string eng(core::_SECURITY_DENY_HOSTS_DEFAULT[1]);
  const std::string watch(core::_SECURITY_DENY_HOSTS_DEFAULT[2]);
  plant({
      // Cleared: the defaults with and without a leading dot, a subdomain, an addition and
      // its subdomain, and one name on two paths (two clears, both counted).
      {"sess", "." + main},
      {"pref", eng, "/", "v4lue", true},
      {"tok", "api." + watch},
      {"trk", "tracker.test", "/", "v4lue", true},
      {"trk", "cdn.tracker.test"},
      {"dup", "." + main, "/"},
      {"dup", "." + main, "/app"},
      // Kept: look-alikes, Google and YouTube, the platform hosts.
      {"la", "evil" + main},
      {"la", main + ".example"},
      {"SID", ".google.com"},
      {"NID", "accounts.google.com"},
      {"VISITOR", ".youtube.com"},
      {"yt", "studio.youtube.com"},
      {"cg", "chatgpt.com", "/", "v4lue", true},
      {"cg", ".chatgpt.com"},
      {"cl", "claude.ai"},
      {"nb", "notebooklm.google"},
  });
  const auto before = jar();
  Record summary;
  std::string out = captured([&] {
    summary = run(_scrub_persisted_google_auth(ctx, "run_start", "pre-pipeline scrub"));
  });
  EXPECT_EQ(summary.dump(), Record({{"scope", "run_start"},
                                    {"reason", "pre-pipeline scrub"},
                                    {"cookiesCleared", 7},
                                    {"originsCleared", 0},
                                    {"errors", Record::array()}})
                                .dump());
  EXPECT_EQ(log_tails(out),
            (std::vector<std::string>{"[INFO] [security] scrub(run_start): cookies=7, errors=0"}));
  std::vector<std::string> kept;
  for (const auto& c : before) {
    const bool gone = c.rfind("sess@", 0) == 0 || c.rfind("pref@", 0) == 0 ||
                      c.rfind("tok@", 0) == 0 || c.rfind("trk@", 0) == 0 || c.rfind("dup@", 0) == 0;
    if (!gone) kept.push_back(c);
  }
  EXPECT_EQ(before.size() - kept.size(), 7u) << ::testing::PrintToString(before);
  EXPECT_EQ(kept.size(), 10u) << ::testing::PrintToString(before);
  EXPECT_EQ(jar(), kept);
  // The event carries the summary; no phase, no agent, no cookie value anywhere.
  const auto& events = core::_recent_events.items();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "security_scrub");
  EXPECT_FALSE(events[0].contains("agent"));
  EXPECT_EQ(events[0]["data"].dump(), summary.dump());
  EXPECT_EQ(out.find("v4lue"), std::string::npos);

  // Nothing left to clear: zero counts, and the event still goes out.
  out = captured([&] { summary = run(_scrub_persisted_google_auth(ctx)); });
  EXPECT_EQ(summary["scope"], "run");
  EXPECT_EQ(summary["reason"], "");
  EXPECT_EQ(summary["cookiesCleared"], 0);
  EXPECT_EQ(log_tails(out),
            (std::vector<std::string>{"[INFO] [security] scrub(run): cookies=0, errors=0"}));
  EXPECT_EQ(core::_recent_events.items().size(), 2u);
}

TEST_F(SecurityGuardTest, FailedClearsAndAFailedListingAreRecorded) {
  deny_settings("", "1");
  const std::string main(core::_SECURITY_DENY_HOSTS_DEFAULT[0]);
  plant({{"sess", "." + main}, {"pref", "www." + main, "/", "v", true}, {"SID", ".google.com"}});
  // Clearing one cookie is a page-session command: with every tab closed, each clear fails
  // while the listing still works.
  for (auto& p : ctx->pages()) run(p->close());
  ASSERT_TRUE(testkit::pump_until([&] { return ctx->pages().empty(); }));
  ASSERT_TRUE(ctx->is_connected());
  Record summary;
  std::string out = captured([&] { summary = run(_scrub_persisted_google_auth(ctx, "run_start")); });
  EXPECT_EQ(summary["cookiesCleared"], 0);
  std::vector<std::string> errors = summary["errors"].get<std::vector<std::string>>();
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "cookie clear pref@www." + main + ": clear_cookies: no open page",
                        "cookie clear sess@." + main + ": clear_cookies: no open page"}));
  EXPECT_EQ(log_tails(out),
            (std::vector<std::string>{"[INFO] [security] scrub(run_start): cookies=0, errors=2"}));
  EXPECT_EQ(jar().size(), 3u);

  // A browser that is gone: the listing fails, one entry, nothing cleared.
  run(ctx->close());
  out = captured([&] { summary = run(_scrub_persisted_google_auth(ctx, "run_start")); });
  EXPECT_EQ(summary["cookiesCleared"], 0);
  ASSERT_EQ(summary["errors"].size(), 1u);
  EXPECT_EQ(summary["errors"][0].get<std::string>().rfind("cookie read: ", 0), 0u)
      << summary.dump();
  EXPECT_EQ(log_tails(out),
            (std::vector<std::string>{"[INFO] [security] scrub(run_start): cookies=0, errors=1"}));
  // The detector's only failure point is the same read: one WARN line and no result.
  std::optional<Record> found;
  out = captured([&] { found = run(_detect_persisted_google_auth(ctx)); });
  EXPECT_FALSE(found.has_value());
  auto lines = log_tails(out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[WARN] [security] cookie read failed during pair preflight: ", 0), 0u)
      << lines[0];
}

TEST_F(SecurityGuardTest, DetectorCountsGoogleSignInCookiesOutsideThePlatformHosts) {
  EXPECT_FALSE(run(_detect_persisted_google_auth(ctx)).has_value()) << "an empty profile";
  plant({
      {"SID", "example.test"},               // another domain
      {"NID", ".google.com"},                // not a sign-in cookie name
      {"sid", ".google.com"},                // names compare exactly
      {"SAPISID", "gemini.google.com"},      // a platform host
      {"__Secure-1PSID", ".notebooklm.google.com"},
      {"SID", "evilgoogle.com"},             // not under the apex
  });
  EXPECT_FALSE(run(_detect_persisted_google_auth(ctx)).has_value());

  const std::vector<Planted> passing = {
      {"SID", ".google.com", "/", "abc"},
      {"HSID", "accounts.google.com", "/", "0123456789"},
      {"SSID", ".google.com", "/", ""},
      {"__Secure-3PAPISID", "www.google.com", "/", "xyz-secret"},
      {"LSID", "google.com", "/", "abcd", true},
  };
  plant(passing);
  std::optional<Record> found;
  std::string out = captured([&] { found = run(_detect_persisted_google_auth(ctx)); });
  EXPECT_EQ(out, "");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)["cookieMatches"], 5);
  // The sample: the first three passing cookies in the order the context lists them.
  std::vector<std::string> want;
  for (auto& c : run(ctx->cookies())) {
    for (const auto& p : passing) {
      std::string domain = c["domain"].get<std::string>();
      if (c["name"] == p.name && (domain == p.domain || domain == "." + p.domain) &&
          want.size() < 3)
        want.push_back(p.name + "@" + domain + "=[redacted, " +
                       std::to_string(core::char_count(p.value)) + " chars]");
    }
  }
  EXPECT_EQ((*found)["sample"].get<std::vector<std::string>>(), want);
  EXPECT_EQ(found->dump().find("xyz-secret"), std::string::npos);
  EXPECT_EQ(found->size(), 2u);
  // Read only: the jar is as it was.
  EXPECT_EQ(jar().size(), 11u);
}

}  // namespace
}  // namespace zv::phases
