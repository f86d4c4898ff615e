// The share extractors' pure tests: which new tab is a Gemini share preview, which clipboard
// text each read accepts, and what a mission's answer yields as the link.
#include <gtest/gtest.h>

#include "phases/links/agent_share.hpp"

namespace zv::phases {
namespace {

TEST(GeminiSharePreview, OnlyTheTwoPreviewShapesAreClosed) {
  struct Case {
    const char* url;
    bool preview;
  };
  const Case cases[] = {
      {"https://gemini.google.com/share/abc123", true},
      {"https://GEMINI.Google.com/share/abc123", true},  // host case is ignored
      {"https://gemini.google.com/share/", true},
      {"https://g.co/gemini/share/xyz", true},
      {"https://G.CO/gemini/x", true},
      {"http://gemini.google.com/share/abc", true},  // the test is host and path only
      {"https://gemini.google.com/sharer", false},
      {"https://gemini.google.com/shared/abc", false},
      {"https://gemini.google.com/share", false},
      {"https://gemini.google.com/Share/abc", false},  // the path keeps its case
      {"https://gemini.google.com/app/abc", false},
      {"https://g.co/gemini", false},
      {"https://g.co/maps/abc", false},
      {"https://x.gemini.google.com/share/abc", false},  // a subdomain is another host
      {"https://gemini.google.com.evil.test/share/abc", false},
      {"https://search.test/?q=https://gemini.google.com/share/abc", false},
      {"https://search.test/r?u=g.co/gemini/abc", false},
      {"about:blank", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_gemini_share_preview(c.url), c.preview) << c.url;
}

// The copy-link read, and the reads after the mission (its answer without a link, and its
// time-out), which share one test.
TEST(GeminiShareClipboard, EachReadAcceptsItsOwnShapes) {
  struct Case {
    const char* text;
    bool after_copy, after_mission;
  };
  const Case cases[] = {
      {"https://gemini.google.com/share/abc", true, true},
      {"https://g.co/gemini/share/abc", true, true},
      {"g.co/share-abc", false, true},  // the short host and "share" without "gemini"
      {"https://g.co/gemini/abc", false, false},  // no "share"
      {"https://gemini.google.com/Share/abc", false, false},
      {"notes about shares", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_gemini_copy_accept(c.text), c.after_copy);
    EXPECT_EQ(_gemini_mission_accept(c.text), c.after_mission);
  }
}

TEST(ShareAnswers, TheLinkInAMissionsAnswerLosesItsSentencePunctuation) {
  struct Case {
    const char* answer;
    std::string chatgpt, gemini, claude;
  };
  const Case cases[] = {
      {"Done: https://chatgpt.com/share/6f2a-b9).", "https://chatgpt.com/share/6f2a-b9", "", ""},
      {"(https://gemini.google.com/share/abc123).", "", "https://gemini.google.com/share/abc123", ""},
      {"Link: https://g.co/gemini/share/x9!", "", "https://g.co/gemini/share/x9", ""},
      {"Copied https://g.co/gemini/k2, done", "", "https://g.co/gemini/k2", ""},
      {"Published at https://claude.site/artifacts/1f2e-9a).", "", "",
       "https://claude.site/artifacts/1f2e-9a"},
      {"It is \"https://claude.ai/public/artifacts/77\"; open it", "", "",
       "https://claude.ai/public/artifacts/77"},
      {"first https://claude.ai/a then https://claude.site/artifacts/b", "", "", "https://claude.ai/a"},
      {"https://claude.site/ alone", "", "", ""},
      {"No link was visible.", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(_chatgpt_share_url_in(c.answer), c.chatgpt);
    EXPECT_EQ(_gemini_share_url_in(c.answer), c.gemini);
    EXPECT_EQ(_claude_share_url_in(c.answer), c.claude);
  }
}

TEST(ShareMissions, TheMessagesNameBothLinkForms) {
  EXPECT_EQ(_gemini_share_mission(),
            "Click the Share button for this Gemini conversation. IMPORTANT: Change the access to "
            "'Anyone with the link' (not Restricted). Then copy the shareable link and tell me the "
            "EXACT URL (g.co/gemini/... or gemini.google.com/share/...).");
  const std::string claude = _claude_share_mission();
  EXPECT_EQ(claude.rfind("Publish the research ARTIFACT in the right panel (not the conversation). "
                         "If two artifacts exist, open the SECOND/bottom one first. Click the "
                         "Publish/Share icon on the artifact.",
                         0),
            0u);
  EXPECT_NE(claude.find("(claude.site/artifacts/... or claude.ai/...)"), std::string::npos);
  EXPECT_EQ(claude.substr(claude.size() - 16), "Tell me the URL.");
}

}  // namespace
}  // namespace zv::phases
