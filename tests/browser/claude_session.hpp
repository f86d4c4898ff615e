// A real browser session (the worker's `Browser`, headless, 1280×800) on the fixture sites,
// with the loopback Anthropic peer as the computer-use model, for the Claude artifact steps
// that open tabs or fall back to computer use. Log lines go to a file the test reads.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "browser/browser.hpp"
#include "browser/extraction_hooks.hpp"
#include "browser/launch_options.hpp"
#include "claude_artifact_page.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/capture.hpp"
#include "core/settings.hpp"
#include "harness.hpp"
#include "peers/anthropic_peer.hpp"

namespace zv::testkit {

class ClaudeSessionTest : public HomeTest {
 protected:
  static constexpr const char* kKey = "sk-ant-test-key";

  ClaudeSessionTest() {
    // Look-alikes of the publishing host, served like it.
    server.alias("claude.site.elsewhere.test", "claude.site");
    server.alias("elsewhere.test", "claude.site");
    server.alias("www.claude.site", "claude.site");
  }

  void SetUp() override {
    server.start();
    peer.require_key(kKey);
    auto chromium = find_chromium();
    ASSERT_FALSE(chromium.empty()) << "no Chromium found";
    browser::_set_launch_override_for_tests(browser::LaunchOverride{
        chromium, server.browser_args(), (home() / "browser.log").string()});
    core::_read_int_settings();
    core::_read_security_settings();
    control::_controls.reset();
    control::_runtime.phase = 2;
    out.emplace(home() / "stdout.log");
    b = std::make_shared<browser::Browser>((home() / "profile").string(), true);
    run(b->start());
  }
  void TearDown() override {
    browser::set_extraction_hooks({});
    if (b) run(b->close());
    control::_controls.reset();
    auto text = out->text();
    out.reset();
    if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
    browser::_set_launch_override_for_tests(std::nullopt);
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return run_on_loop(std::move(aw));
  }

  core::llm::AnthropicClient client() {
    core::llm::AnthropicOptions o;
    o.base_url = peer.url();
    return core::llm::AnthropicClient(kKey, o);
  }

  // Draws the claude.ai artifact fixture (see its comment) in the session's current tab.
  browser::cdp::PagePtr show(const Record& state) {
    server.set_state("claude-artifact", state);
    run(b->navigate(FixtureServer::url("claude.ai", "/artifact.html")));
    EXPECT_TRUE(pump_until([&] {
      try {
        return run(browser::eval_script(b->page, "() => document.body.dataset.ready === '1'")) ==
               true;
      } catch (const std::exception&) {
        return false;
      }
    }));
    return b->page;
  }
  Record body(const browser::cdp::PagePtr& page) {
    return run(browser::eval_script(page, "() => ({...document.body.dataset})"));
  }

  // Log lines (without time stamps) since `from`.
  std::vector<std::string> lines(size_t from = 0) const {
    std::vector<std::string> all;
    for (auto& l : core::test::log_tails(out->text()))
      if (!l.empty()) all.push_back(l);
    if (from > all.size()) from = all.size();
    return {all.begin() + static_cast<long>(from), all.end()};
  }

  FixtureServer server;
  peers::AnthropicPeer peer;
  std::optional<core::test::StdoutFile> out;
  browser::BrowserPtr b;
};

}  // namespace zv::testkit
