// The automated check of a signed-in profile on headless sessions: the services' home pages
// are fixture pages on their real hosts (the app, a Cloudflare wall, a redirect to a sign-in
// page), the session cookies are planted in the jar, and the Anthropic peer answers the
// vision and tier questions.
#include "cli/login_verify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

#include "browser/session_harness.hpp"
#include "core/epoch_clock.hpp"
#include "outside/models.hpp"
#include "testkit/step_clock.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace peer = zv::peers::anthropic;

using Row = std::tuple<std::string, bool, std::string>;

Record cookie(const std::string& domain, const std::string& name) {
  const double expires = static_cast<double>(core::epoch_now_ms() / 1000 + 3600);
  return Record{{"name", name}, {"value", "signed-in"}, {"domain", domain},
                {"path", "/"},  {"expires", expires},   {"secure", true}};
}

const std::map<std::string, Record> kSessionCookie = {
    {"claude", cookie(".claude.ai", "sessionKey")},
    {"notebooklm", cookie(".google.com", "SID")},
};

class LoginVerifyTest : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    outside::models::init_models();
    // Every home page shows what `faces_` says for its host: the app (default), a wall that
    // stays, or a redirect to the host's sign-in page.
    server.handle("/", [this](const testkit::FixtureRequest& req) {
      testkit::FixtureResponse r;
      std::string face;
      {
        std::lock_guard lock(mu_);
        face = faces_.count(req.host) ? faces_[req.host] : "app";
      }
      if (face == "signin") {
        r.status = 302;
        r.headers["Location"] = "https://" + req.host + "/login?next=%2F";
      } else if (face == "wall") {
        r.body = "<!doctype html><title>Just a moment...</title><main><h1>Just a moment...</h1>"
                 "<p>" + req.host + " needs to review the security of your connection before "
                 "proceeding.</p><p>Performance &amp; security by Cloudflare</p></main>";
      } else {
        r.body = "<!doctype html><title>App</title><main><div contenteditable=\"true\" "
                 "id=\"composer\"></div><p>How can I help you today?</p></main>";
      }
      return r;
    });
    server.handle("/login", [](const testkit::FixtureRequest&) {
      return testkit::FixtureResponse{200, "text/html", "<!doctype html><title>Log in</title>", {}};
    });
    testkit::CuaSessionTest::SetUp();
  }
  void set_face(const std::string& host, const std::string& face) {
    std::lock_guard lock(mu_);
    faces_[host] = face;
  }

  struct Outcome {
    std::map<std::string, bool> results;
    std::map<std::string, std::string> flags;
    std::vector<Row> rows;
  };
  Outcome verify(std::vector<core::LoginService> services, const core::llm::AnthropicClient* cua) {
    Outcome o;
    EmitRow emit = [&o](const std::string& n, bool ok, const std::string& d) { o.rows.emplace_back(n, ok, d); };
    run(_verify_platform_logins(b, std::move(services), cua, o.results, emit, &o.flags));
    return o;
  }

  std::mutex mu_;
  std::map<std::string, std::string> faces_;
};

const core::LoginService kClaude = {"Claude", "https://claude.ai/", "claude"};
const core::LoginService kNotebook = {"NotebookLM", "https://notebooklm.google.com/", "notebooklm"};
// A service on a fixture host whose key has no cookie rule: its cookie verdict stays open.
const core::LoginService kNoRule = {"Poe", "https://claude.ai/", "poe"};
// Nothing listens there: the tab cannot open.
const core::LoginService kUnreachable = {"Offline", "http://127.0.0.1:9/", "offline"};

TEST_F(LoginVerifyTest, EachServiceGetsTheVerdictOfTheFirstRuleThatApplies) {
  testkit::ScaledClock clock(20);
  struct Case {
    const char* what;
    core::LoginService service;
    std::string face;
    bool cookie;
    bool with_client;
    std::vector<peers::Reply> replies;
    std::string flag;  // "" for no flag at all
    bool ok;
    std::string detail;
    size_t requests;
    std::string warn;  // a WARN line the check must log ("" for none)
  };
  const std::vector<Case> cases = {
      {"a wall with the cookie", kClaude, "wall", true, true, {}, "no_check", true,
       "couldn't verify \u2014 Cloudflare check in the way (you're likely still signed in)", 0, ""},
      {"a wall without it", kClaude, "wall", false, true, {}, "missing", false,
       "not signed in \u2014 no session cookie (Cloudflare check blocked the visual verify)", 0, ""},
      {"a sign-in address decides without a model", kClaude, "signin", true, true, {}, "missing",
       false, "not signed in", 0, ""},
      {"no client, cookie not determined", kNoRule, "app", false, false, {}, "no_check", true,
       "no vision check (no API key)", 0, ""},
      {"no client, cookie absent", kClaude, "app", false, false, {}, "missing", false,
       "not signed in \u2014 no session cookie", 0, ""},
      {"vision unavailable, cookie absent", kClaude, "app", false, true, {peer::error(429)}, "missing",
       false, "not signed in \u2014 no session cookie", 1, "[WARN] verify: CUA unavailable for claude ("},
      {"vision unavailable, cookie present", kClaude, "app", true, true, {peer::error(429)}, "no_check",
       true, "signed in (vision check unavailable)", 1, "[WARN] verify: CUA unavailable for claude ("},
      {"a NO beats the cookie", kClaude, "app", true, true, {peer::text("NO"), peer::text("NO")},
       "missing", false, "not signed in", 2, ""},
      {"YES and Pro", kClaude, "app", true, true, {peer::text("YES"), peer::text("PRO")}, "ok", true,
       "Pro \u2713", 2, ""},
      {"YES and Free", kClaude, "app", true, true, {peer::text("YES"), peer::text("FREE")}, "free",
       true, "Free tier \u2014 Phase 1/2 quality will be degraded", 2, ""},
      {"YES and an unclear tier", kClaude, "app", true, true,
       {peer::text("YES"), peer::text("maybe"), peer::text("maybe")}, "ok", true,
       "signed in \u00b7 tier unconfirmed", 3, ""},
      {"YES and a failing tier call", kClaude, "app", true, true, {peer::text("YES"), peer::error(429)},
       "ok", true, "signed in \u00b7 tier unconfirmed", 2, ""},
      {"NotebookLM has no tier check", kNotebook, "app", true, true, {peer::text("YES")}, "ok", true, "",
       1, ""},
      {"a page that cannot open", kUnreachable, "app", false, true, {}, "", false, "could not open", 0,
       "[WARN] verify: failed to open Offline: "},
  };
  auto c = client();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    set_face("claude.ai", cs.face);
    set_face("notebooklm.google.com", cs.face);
    run(b->context->clear_cookies(std::nullopt));
    if (cs.cookie) run(b->context->add_cookies({kSessionCookie.at(std::string(cs.service.key))}));
    const size_t asked = peer.request_count();
    const size_t logged = lines().size();
    for (const auto& r : cs.replies) peer.push(r);
    Outcome o = verify({cs.service}, cs.with_client ? &c : nullptr);
    const std::string key(cs.service.key);
    EXPECT_EQ(o.results, (std::map<std::string, bool>{{key, cs.ok}}));
    if (cs.flag.empty()) {
      EXPECT_TRUE(o.flags.empty());
    } else {
      EXPECT_EQ(o.flags, (std::map<std::string, std::string>{{key, cs.flag}}));
    }
    EXPECT_EQ(o.rows, (std::vector<Row>{{std::string(cs.service.label), cs.ok, cs.detail}}));
    EXPECT_EQ(peer.request_count() - asked, cs.requests);
    auto since = lines_since(logged);
    bool warned = false;
    for (const auto& l : since) warned = warned || l.find(cs.warn) != std::string::npos;
    if (!cs.warn.empty()) {
      EXPECT_TRUE(warned) << ::testing::PrintToString(since);
    }
    // Every tab the check opened is closed again.
    EXPECT_EQ(b->context->pages().size(), 1u);
  }
}

TEST_F(LoginVerifyTest, OnlyTheFirstServiceStartsWithoutAPause) {
  testkit::StepClock clock;
  auto pauses = [&] {
    detail::seed_verify_pacing(81);
    clock.clear_sleeps();
    verify({kUnreachable, kUnreachable, kUnreachable}, nullptr);
    // The failed loads poll every 0.5 s; nothing opened, so there is no settle.
    std::vector<testkit::TestWaitClock::Clock::duration> own;
    for (auto d : clock.sleeps())
      if (d != 500ms) own.push_back(d);
    return own;
  };
  auto first = pauses();
  ASSERT_EQ(first.size(), 2u);
  for (auto d : first) {
    EXPECT_GE(d, 1500ms);
    EXPECT_LE(d, 3000ms);
  }
  EXPECT_NE(first[0], first[1]);
  EXPECT_EQ(pauses(), first);  // the same seed, the same pauses
}

}  // namespace
}  // namespace zv::cli
