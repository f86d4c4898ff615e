// The gemini.google.com report fixture in the worker's own headless browser with the loopback
// Anthropic peer as the computer-use model, for Gemini's extraction ladder. Time runs at a
// twentieth.
#pragma once

#include <gmock/gmock.h>

#include "browser/extraction_hooks.hpp"
#include "control/runtime.hpp"
#include "control/tier_escalation.hpp"
#include "core/naming.hpp"
#include "core/text.hpp"
#include "phases/extraction/gemini_ladder.hpp"
#include "phases/extraction/hooks.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {

class GeminiLadderTest : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare());
    install_extraction_hooks();
    control::_runtime.phase = 2;
    control::reset_tier_escalations();
    core::init_tracks("run_20260101_120000");
    open_session(true);
    clock.emplace(20);
  }
  void TearDown() override {
    clock.reset();
    close_session();
    core::clear_tracks();
    browser::set_extraction_hooks({});
  }

  // The report page with `html` and, when given, the Copy contents control; the page may read
  // its clipboard.
  cdp::PagePtr show(const std::string& html, const Record& copy = Record()) {
    Record state{{"html", html}};
    if (copy.is_object()) state["copy"] = copy;
    server.set_state("gemini-report", state);
    run(b->navigate(testkit::FixtureServer::url("gemini.google.com", "/report.html")));
    auto page = b->page;
    EXPECT_TRUE(testkit::pump_until([&] {
      try {
        return run(page->evaluate("() => document.body && document.body.dataset.ready === '1'")) == true;
      } catch (const std::exception&) {
        return false;
      }
    }));
    run(b->context->grant_permissions({"clipboard-read", "clipboard-write"},
                                      "https://gemini.google.com"));
    return page;
  }
  std::vector<std::string> ladder_lines(size_t from) {
    std::vector<std::string> out;
    for (auto& l : lines_since(from))
      if (l.find("] [Gemini] ") != std::string::npos) out.push_back(l);
    return out;
  }

  std::optional<testkit::ScaledClock> clock;
};

inline const std::string kGeminiAllFailed = "[ERROR] [Gemini] All extraction tiers failed — returning empty";
inline const std::string kGeminiT3 = "[WARN] [Gemini] Falling back to select-all + clipboard hijack (Tier 3)";
inline const std::string kGeminiT2 = "[INFO] [Gemini] T2: CUA Share & Export → Copy contents";

// A paragraph of `n` characters of `c`.
inline std::string para(size_t n, char c = 'r') { return "<p>" + std::string(n, c) + "</p>"; }

}  // namespace zv::phases
