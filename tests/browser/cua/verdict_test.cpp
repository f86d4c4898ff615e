// The diagnosis-answer classifier over answers in the shapes models give.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "browser/cua/verdict.hpp"

using zv::browser::_classify_completion_verdict;

TEST(CompletionVerdict, AnswerTexts) {
  struct Case {
    const char* text;
    const char* verdict;
  } cases[] = {
      {"Stop button: Yes. The response is complete.", "generating"},
      {"Stop button: No. Response complete.", "complete"},
      {"STOP BUTTON: YES", "generating"},
      {"Stop: yes. Response complete.", "generating"},
      {"Stop icon: yes", "generating"},
      // Only the first occurrence of a key is read.
      {"No stop button visible. Response complete. Stop button: yes", "complete"},
      // The answer lies past the 30-character window.
      {"Stop button: definitely visible on the page, yes. Response complete.", "complete"},
      {"Stop button: shown on the page right now: yes. Response complete.", "complete"},
      {"Stop button: shown on the page right: yes. Response complete.", "generating"},
      // The window ends at the first delimiter of any kind.
      {"Loading? yes. Response complete.", "complete"},
      {"Animation! yes. Response complete.", "complete"},
      {"Spinner: no, animation: no. Response complete.", "complete"},
      {"Spinner: yes", "generating"},
      {"Response complete, though I'm not sure.", "generating"},
      {"The report is incomplete.", "generating"},
      {"It hasn't finished; response visible", "generating"},
      {"Thought for 3m 2s shown; response complete", "complete"},
      {"The page shows the answer.", "generating"},
      {"", "generating"},
      // A multi-byte character counts once in the window.
      {"Stop button: éééééééééééééééééééééééé yes", "generating"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_classify_completion_verdict(std::string(c.text)), c.verdict) << c.text;
  EXPECT_EQ(_classify_completion_verdict(std::nullopt), "generating");
}
