// The generation checks on the platforms' conversation faces, in real Chromium.
#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "browser/chatgpt/generation.hpp"
#include "browser/claude/generation.hpp"
#include "browser/gemini/generation.hpp"
#include "browser/page_script.hpp"
#include "core/capture.hpp"
#include "tests/cdp/harness.hpp"

using zv::browser::claude::_claude_conversation_url;
using zv::browser::chatgpt::_verify_chatgpt_generating_diag;
using zv::browser::chatgpt::verify_chatgpt_generating;
using zv::browser::claude::verify_claude_generating;
using zv::browser::gemini::verify_gemini_generating;
using zv::cdp::PagePtr;
using zv::testkit::FixtureRequest;
using zv::testkit::FixtureResponse;
using zv::testkit::FixtureServer;

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Generation : public zv::testkit::BrowserTest {
 protected:
  void SetUp() override {
    // Claude's conversation addresses serve the faces page; the new-chat page and the chat
    // list are plain pages.
    const std::string faces = slurp(FixtureServer::default_sites_root() / "claude.ai" / "generating.html");
    for (const char* path : {"/chat/abc123", "/project/p42"})
      server.handle(path, [faces](const FixtureRequest&) { return FixtureResponse{200, "text/html", faces, {}}; });
    for (const char* path : {"/new", "/chat/", "/recents"})
      server.handle(path, [](const FixtureRequest&) {
        return FixtureResponse{200, "text/html", "<html><body data-ready=\"1\">new chat</body></html>", {}};
      });
    BrowserTest::SetUp();
  }

  // Opens `path` and waits until the page and each of its `frames` sandbox frames are
  // drawn and reachable.
  PagePtr open(const std::string& host, const std::string& path, size_t frames = 0) {
    auto page = BrowserTest::open(host, path);
    const std::string ready = "() => !!document.body && document.body.dataset.ready === '1'";
    const std::string loaded = "() => document.readyState === 'complete'";
    EXPECT_TRUE(zv::testkit::pump_until([&] {
      if (run(zv::browser::eval_script(page, ready)) != true) return false;
      size_t seen = 0;
      for (auto& f : page->frames()) {
        if (f->url().find("oaiusercontent") == std::string::npos) continue;
        try {
          if (run(zv::browser::eval_script(f, loaded)) != true) return false;
        } catch (const std::exception&) {
          return false;
        }
        ++seen;
      }
      return seen == frames;
    })) << path << " frames: " << [&] {
      std::string all;
      for (auto& f : page->frames()) all += f->url() + " ";
      return all;
    }();
    return page;
  }
};

TEST_F(Generation, ChatGptFaces) {
  struct Case {
    const char* query;
    bool generating;
    const char* reason;  // the diagnostic twin's answer (host page only)
  } cases[] = {
      {"faces=answer", false, "no_hit"},
      {"faces=stop_generating", true, "stop_composer:Stop generating"},
      {"faces=stop_testid", true, "stop_composer:stop-button"},
      {"faces=stop_streaming,stop_generating", true, "stop_composer:Stop generating"},
      {"faces=stop_plain", true, "stop_composer:Stop"},
      {"faces=card_cancel", true, "card_stop:research-card"},
      {"faces=card_text_stop", true, "card_stop:research-panel"},
      {"faces=card_progress", true, "card_progress:?"},
      {"faces=stop_lowercase", true, "generic_stop_label:stop generating"},
      {"faces=generic_stop", true, "generic_stop_label:stop this research run"},
      {"faces=anim_running", true, "css_animation:animate-pulse run"},
      {"faces=anim_hidden", false, "no_hit"},
      {"faces=anim_finished", false, "no_hit"},
      {"faces=anim_class_only", false, "no_hit"},
      // Status phrases count only beside a Deep Research marker, and a research-themed class
      // is no marker.
      {"faces=kw_searching", false, "no_hit"},
      {"faces=kw_ellipsis", false, "no_hit"},
      {"faces=research_class", false, "no_hit"},
      {"faces=dr_marker,kw_searching", true, "host_kw:searching the web"},
      {"faces=dr_marker,kw_counting,kw_searching", true, "host_kw:sources and counting"},
      {"faces=dr_marker,kw_ellipsis", true, "researching_ellipsis"},
      // The settled badge outranks a streaming element, but no positive signal.
      {"faces=streaming", true, "data_streaming_attr"},
      {"faces=streaming_attr", true, "data_streaming_attr"},
      {"faces=thought_badge,streaming", false, "no_hit"},
      {"faces=thought_moment,streaming", true, "data_streaming_attr"},
      {"faces=thought_badge,stop_generating", true, "stop_composer:Stop generating"},
      // The first sandbox frame alone decides; its badge is no done signal.
      {"faces=answer&frames=stop_text", true, "no_hit"},
      {"faces=answer&frames=stop_label", true, "no_hit"},
      {"faces=answer&frames=progress", true, "no_hit"},
      {"faces=answer&frames=anim_running", true, "no_hit"},
      {"faces=answer&frames=ellipsis", true, "no_hit"},
      {"faces=answer&frames=none", false, "no_hit"},
      {"faces=answer&frames=thought_badge", false, "no_hit"},
      {"faces=answer&frames=none,stop_text", false, "no_hit"},
      {"faces=answer&other=1&frames=stop_text", true, "no_hit"},
  };
  for (const auto& c : cases) {
    std::string query = c.query;
    size_t frames = 0;
    if (auto at = query.find("frames="); at != std::string::npos)
      frames = 1 + std::count(query.begin() + at, query.end(), ',');
    auto page = open("chatgpt.com", "/generating.html?" + query, frames);
    EXPECT_EQ(run(verify_chatgpt_generating(page)), c.generating) << c.query;
    EXPECT_EQ(run(_verify_chatgpt_generating_diag(page)), c.reason) << c.query;
  }
}

TEST_F(Generation, ChatGptLooksIntoNoFrameWithoutTheSandboxMarker) {
  auto page = open("chatgpt.com", "/generating.html?faces=answer&other=1");
  std::vector<std::string> frames;
  zv::browser::set_script_observer([&](const zv::cdp::FramePtr& f, const std::string&) {
    frames.push_back(f->url());
  });
  EXPECT_FALSE(run(verify_chatgpt_generating(page)));
  zv::browser::set_script_observer({});
  ASSERT_FALSE(frames.empty());
  for (const auto& url : frames) EXPECT_THAT(url, ::testing::HasSubstr("chatgpt.com")) << url;
}

TEST_F(Generation, AClosedPageIsNotGenerating) {
  auto page = open("chatgpt.com", "/generating.html?faces=stop_generating");
  run(page->close());
  EXPECT_FALSE(run(verify_chatgpt_generating(page)));
  EXPECT_FALSE(run(verify_gemini_generating(page)));
  EXPECT_EQ(run(_verify_chatgpt_generating_diag(page)), "diag_error:TargetClosedError");
}

TEST_F(Generation, GeminiFaces) {
  struct Case {
    const char* faces;
    bool generating;
  } cases[] = {
      {"", false},
      {"stop_label", true},
      {"stop_title", true},
      {"stop_text", true},
      {"loading_indicator", true},
      {"streaming_attr", true},
      {"anim_pulse", true},
      // Gemini's animation list has no streaming class.
      {"anim_streaming_only", false},
  };
  for (const auto& c : cases) {
    auto page = open("gemini.google.com", std::string("/generating.html?faces=") + c.faces);
    EXPECT_EQ(run(verify_gemini_generating(page)), c.generating) << c.faces;
  }
}

TEST_F(Generation, ClaudeGateAndFaces) {
  struct Case {
    const char* path;
    bool gate;
    bool generating;
  } cases[] = {
      {"/chat/abc123?faces=cancel_generation", true, true},
      {"/chat/abc123?faces=stop_title#end", true, true},
      {"/chat/abc123?faces=stop_text", true, true},
      {"/chat/abc123?faces=streaming_attr", true, true},
      {"/chat/abc123?faces=anim_streaming", true, true},
      {"/chat/abc123", true, false},
      {"/project/p42?faces=streaming_attr", true, true},
      // Not on a conversation: no page script runs, even with a stop control.
      {"/new", false, false},
      {"/chat/", false, false},
      {"/recents", false, false},
  };
  for (const auto& c : cases) {
    auto page = open("claude.ai", c.path);
    EXPECT_EQ(_claude_conversation_url(page), c.gate) << c.path;
    bool generating = false;
    auto out = zv::core::test::captured([&] { generating = run(verify_claude_generating(page)); });
    EXPECT_EQ(generating, c.generating) << c.path;
    auto lines = zv::core::test::log_tails(out);
    if (c.gate) {
      EXPECT_TRUE(lines.empty()) << out;
    } else {
      ASSERT_EQ(lines.size(), 1u) << out;
      EXPECT_EQ(lines[0], "[WARN] [Claude] not generating \u2014 tab is not on a conversation yet (url=" +
                              FixtureServer::url("claude.ai", c.path) + "); the send never landed");
    }
  }
}

}  // namespace
