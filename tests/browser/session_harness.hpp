// Tests of the worker's own browser session (`Browser`, headless) on the fixture sites: the
// fixture server, the session's launches pointed at the test Chromium, and standard output
// captured in a file the test reads (and prints when the test fails).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser.hpp"
#include "browser/launch_options.hpp"
#include "core/capture.hpp"
#include "core/llm/anthropic.hpp"
#include "core/settings.hpp"
#include "tests/cdp/harness.hpp"
#include "peers/anthropic_peer.hpp"

namespace zv::testkit {

class BrowserSessionTest : public HomeTest {
 protected:
  // For a test that needs nothing set between the two steps: prepare(), then a started session.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare());
    open_session();
  }
  void TearDown() override { close_session(); }

  // Starts the fixture server (aliases and handlers go in before), points the session's
  // launches at the test Chromium with the browser's log in the test's home, and reads the
  // settings a module load would have read (the viewport, the deny list).
  void prepare() {
    // The browser's own temporary files (its single-instance socket folder) go to the test's
    // home, so a browser a test kills leaves nothing in the shared temporary folder.
    std::filesystem::create_directories(home() / "tmp");
    tmpdir_.emplace("TMPDIR", (home() / "tmp").string());
    server.start();
    chromium = find_chromium();
    ASSERT_FALSE(chromium.empty()) << "no Chromium found";
    browser::_set_launch_override_for_tests(
        browser::LaunchOverride{chromium, server.browser_args(), (home() / "browser.log").string()});
    core::_read_int_settings();
    core::_read_security_settings();
  }
  // Points standard output at stdout.log and makes the session on the test's profile; starts
  // it unless `start` is false, then opens `url` when one is given.
  void open_session(bool start = true, const std::string& url = "") {
    out.emplace(home() / "stdout.log");
    b = std::make_shared<browser::Browser>(home() / "profile", true);
    if (!start) return;
    run(b->start());
    if (!url.empty()) run(b->navigate(url));
  }
  // Closes the session, prints the captured output when the test failed and puts the real
  // launch back.
  void close_session() {
    if (b) run(b->close());
    if (out) {
      auto text = out->text();
      out.reset();
      if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
    }
    browser::_set_launch_override_for_tests(std::nullopt);
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return run_on_loop(std::move(aw));
  }

  // Log lines without their time stamps.
  std::vector<std::string> lines() const { return core::test::log_tails(out->text()); }
  // The log lines written since the first `from`.
  std::vector<std::string> lines_since(size_t from) const {
    auto l = lines();
    return {l.begin() + static_cast<long>(std::min(from, l.size())), l.end()};
  }
  size_t count(const std::string& line) const {
    auto l = lines();
    return static_cast<size_t>(std::count(l.begin(), l.end(), line));
  }
  size_t count_prefix(const std::string& prefix) const {
    auto l = lines();
    return static_cast<size_t>(
        std::count_if(l.begin(), l.end(), [&](auto& s) { return s.rfind(prefix, 0) == 0; }));
  }

  std::optional<ScopedEnv> tmpdir_;
  FixtureServer server;
  std::string chromium;
  std::optional<core::test::StdoutFile> out;
  browser::BrowserPtr b;
};

// The key the Anthropic peer of a session test answers to.
inline constexpr const char* kPeerKey = "sk-ant-test-key";

// A session test with the loopback Anthropic peer as the computer-use model.
class CuaSessionTest : public BrowserSessionTest {
 protected:
  CuaSessionTest() { peer.require_key(kPeerKey); }

  // A client of the peer.
  core::llm::AnthropicClient client() {
    core::llm::AnthropicOptions o;
    o.base_url = peer.url();
    return core::llm::AnthropicClient(kPeerKey, o);
  }

  peers::AnthropicPeer peer;
};

}  // namespace zv::testkit
