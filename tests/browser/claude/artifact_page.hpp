// The claude.ai artifact fixture for the artifact-panel tests: a conversation with cards and
// the panel drawn from the server's state, in a 1280×800 headless Chromium, a wait clock
// that records its pauses, and hook doubles for the conversion.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cdp/cdp.hpp"
#include "browser/extraction_hooks.hpp"
#include "browser/page_script.hpp"
#include "core/loop.hpp"
#include "tests/cdp/harness.hpp"
#include "tests/testkit/wait_clocks.hpp"

namespace zv::testkit {

// Records every pause, runs `on_sleep` (if set) inside it, then waits a hundredth of the
// time asked.
struct RecordingClock : ScaledClock {
  RecordingClock() : ScaledClock(100) {}
};

class ClaudeArtifactTest : public BrowserTest {
 protected:
  ClaudeArtifactTest() {
    viewport = {1280, 800};
    // A host that fails the frame test, serving the same content frame.
    server.alias("elsewhere.test", "claude.site");
  }

  void TearDown() override {
    browser::set_extraction_hooks({});
    browser::set_script_observer({});
    BrowserTest::TearDown();
  }

  // Draws `state` (see the fixture's comment) in a fresh tab (so no frame of an earlier
  // drawing lingers) and waits until the page and `frames` frames besides it have loaded.
  cdp::PagePtr show(const Record& state, size_t frames = 0) {
    server.set_state("claude-artifact", state);
    if (shown_ && !shown_->is_closed()) run(shown_->close());
    auto page = run(ctx->new_page());
    shown_ = page;
    run(page->goto_(FixtureServer::url("claude.ai", "/artifact.html"), "load"));
    EXPECT_TRUE(pump_until([&] {
      auto all = page->frames();
      if (all.size() != frames + 1) return false;
      try {
        return run(browser::eval_script(page, "() => document.body.dataset.ready === '1'")) ==
               true;
      } catch (const std::exception&) {
        return false;
      }
    })) << state.dump();
    return page;
  }

  Record eval(const cdp::PagePtr& page, const std::string& script) {
    return run(browser::eval_script(page, script));
  }
  Record body(const cdp::PagePtr& page) {
    return eval(page, "() => ({...document.body.dataset})");
  }

  // A content frame on `host` showing `html`.
  static Record src_frame(const std::string& host, const std::string& html) {
    std::string q;
    for (unsigned char c : html) {
      if (std::isalnum(c)) {
        q += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        q += buf;
      }
    }
    return {{"kind", "src"}, {"src", FixtureServer::url(host, "/frame.html?html=" + q)}};
  }

  // Installs a conversion double that records its inputs and answers `convert(html)`.
  void convert_with(std::function<std::string(const std::string&)> convert) {
    browser::ExtractionHooks h;
    h.html_to_markdown = [this, convert](const std::string& html) {
      converted.push_back(html);
      return convert(html);
    };
    browser::set_extraction_hooks(std::move(h));
  }
  std::vector<std::string> converted;

 private:
  cdp::PagePtr shown_;
};

}  // namespace zv::testkit
