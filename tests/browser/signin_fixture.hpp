// Session-check tests: a browser on the fixture sites, the Anthropic peer, and the log lines
// a check printed.
#pragma once

#include <gmock/gmock.h>

#include <string>
#include <utility>
#include <vector>

#include "../core/capture.hpp"
#include "core/fileio.hpp"
#include "core/llm/anthropic.hpp"
#include "core/text.hpp"
#include "tests/cdp/harness.hpp"
#include "outside/models.hpp"
#include "peers/anthropic_peer.hpp"

namespace zv::browser::test {

namespace cdp = zv::cdp;
using testkit::FixtureRequest;
using testkit::FixtureResponse;
using testkit::FixtureServer;

inline const std::string kKey = "sk-ant-session-0042";

class SessionPageTest : public testkit::BrowserTest {
 protected:
  void SetUp() override {
    outside::models::init_models();
    anthropic.require_key(kKey);
    // The start pages the checks navigate to are the hosts' session pages.
    auto start_page = [](const FixtureRequest& r) {
      FixtureResponse out;
      auto body = core::read_file(FixtureServer::default_sites_root() / r.host / "session.html");
      if (!body) out.status = 404;
      out.body = body.value_or("not found");
      return out;
    };
    server.handle("/app", start_page);
    server.handle("/chats", start_page);
    // A saved chat whose session ended: the platform sends it to its sign-in page.
    server.handle("/c/expired", [](const FixtureRequest&) {
      FixtureResponse out;
      out.status = 302;
      out.headers["Location"] =
          "https://auth.openai.com/log-in.html?state=Zx9q&login_hint=ada%40example.com#resume";
      return out;
    });
    // Plain pages at the addresses the session-expiry patterns look for.
    auto plain = [](const FixtureRequest&) {
      FixtureResponse out;
      out.body = "<!doctype html><title>plain</title><p>A plain page.</p>";
      return out;
    };
    for (const char* p : {"/login", "/signin", "/auth/callback", "/c/6780aa01"})
      server.handle(p, plain);
    testkit::BrowserTest::SetUp();
  }

  void face(const std::string& platform, const std::string& name) {
    server.set_state(platform + "-session", Record{{"face", name}});
  }

  core::llm::AnthropicClient client() {
    core::llm::AnthropicOptions o;
    o.base_url = anthropic.url();
    o.timeout = std::chrono::seconds(10);
    return core::llm::AnthropicClient(kKey, o);
  }

  template <class T>
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    std::vector<std::string> lines;  // what it logged, without the time stamps
  };
  // Runs a check on the loop and keeps what it returned or raised and what it logged.
  template <class T>
  Outcome<T> outcome(asio::awaitable<T> aw) {
    Outcome<T> o;
    auto out = core::test::captured([&] {
      try {
        o.value = run(std::move(aw));
      } catch (...) {
        o.error = std::current_exception();
      }
    });
    o.lines = core::test::log_tails(out);
    return o;
  }
  // The raised error's text, or "" when nothing was raised.
  static std::string error_text(const std::exception_ptr& e) {
    if (!e) return "";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return x.what();
    }
  }

  peers::AnthropicPeer anthropic;
};

}  // namespace zv::browser::test
