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
#include "tests/browser/claude/artifact_page.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "tests/core/capture.hpp"
#include "tests/browser/session_harness.hpp"

namespace zv::testkit {

class ClaudeSessionTest : public CuaSessionTest {
 protected:
  ClaudeSessionTest() {
    // Look-alikes of the publishing host, served like it.
    server.alias("claude.site.elsewhere.test", "claude.site");
    server.alias("elsewhere.test", "claude.site");
    server.alias("www.claude.site", "claude.site");
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare());
    control::_controls.reset();
    control::_runtime.phase = 2;
    open_session();
  }
  void TearDown() override {
    browser::set_extraction_hooks({});
    close_session();
    control::_controls.reset();
  }

  // Draws the claude.ai artifact fixture (see its comment) in the session's current tab.
  cdp::PagePtr show(const Record& state) {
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
  Record body(const cdp::PagePtr& page) {
    return run(browser::eval_script(page, "() => ({...document.body.dataset})"));
  }

  // Log lines (without time stamps, blank ones left out) since `from`.
  std::vector<std::string> lines(size_t from = 0) const {
    std::vector<std::string> all;
    for (auto& l : core::test::log_tails(out->text()))
      if (!l.empty()) all.push_back(l);
    if (from > all.size()) from = all.size();
    return {all.begin() + static_cast<long>(from), all.end()};
  }
};

}  // namespace zv::testkit
