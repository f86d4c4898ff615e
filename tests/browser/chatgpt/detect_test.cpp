// The ChatGPT completion detector against the fixture site: one table of page states.
#include <gmock/gmock.h>

#include "browser/chatgpt/detect.hpp"
#include "tests/browser/chatgpt/page.hpp"

using zv::Record;
using zv::browser::CompletionVerdict;
using zv::browser::chatgpt::detect_completion_chatgpt;

namespace {

class ChatGptDetect : public zv::testkit::ChatGptPageTest {};

const char* const kReport = "Report body text.";  // 17 characters in the last message
const char* const kNoMarker =
    "no_done_marker (Thought-for badge, Research-complete text, completed chip AND doc-panel "
    "affordances all missing)";

Record with_report(Record host) {
  host["turn"] = {{"text", kReport}};
  return host;
}

Record doc_panel(int width, int button_top, int right_gap) {
  return {{"width", width},
          {"height_frac", 0.8},
          {"button_top", button_top},
          {"right_gap", right_gap},
          {"title", "Download"}};
}

TEST_F(ChatGptDetect, VerdictsForPageStates) {
  const std::string long_frame_text(300, 'y');
  struct Case {
    const char* name;
    Record host;
    Record frames;
    bool done;
    // "{snap}" stands for "(text=N, src=N, st=N)" with the expected numbers.
    std::string reason;
    bool frame_counts;             // whether the first sandbox frame's numbers enter the snap
    bool cut_first_frame = false;  // its process goes away: it stays listed, but unreadable
  } cases[] = {
      {"stop beside a Thought-for badge",
       with_report({{"stop", "aria-label"}, {"thought_for", "Thought for 12 seconds"}}),
       Record::object(), false, "stop_btn_present {snap}", false},
      {"stop only in the frame",
       with_report({{"thought_for", "Thought for 3 minutes"}, {"frames", {"main"}}}),
       {{"main", {{"stop", true}}}},
       false,
       "stop_btn_present {snap}",
       true},
      {"marker only in the frame",
       with_report({{"frames", {"main"}}}),
       {{"main", {{"done", "Research completed"}}}},
       true,
       "no_stop + done_marker=thought_for",
       true},
      {"badge and research-complete text",
       with_report({{"thought_for", "Thought for 12 seconds"},
                    {"body_text", "Research complete — 12 sources"}}),
       Record::object(), true, "no_stop + done_marker=thought_for", false},
      {"research-complete text alone",
       with_report({{"body_text", "Research completed · 9 sources"}}), Record::object(), true,
       "no_stop + done_marker=research_complete", false},
      {"collapsed chip and document panel",
       with_report({{"completed_chip_collapsed", "Research completed in 14m"},
                    {"doc_panel", doc_panel(600, 10, 0)}}),
       Record::object(), true, "no_stop + done_marker=completed_chip", false},
      {"collapsed chip alone",
       with_report({{"completed_chip_collapsed", "Research completed in 14m"}}), Record::object(),
       true, "no_stop + done_marker=completed_chip", false},
      {"running chip alone", with_report({{"running_chip", "Researching · 5m"}}), Record::object(),
       false, kNoMarker, false},
      {"document panel with a download control in its header",
       with_report({{"doc_panel", doc_panel(600, 10, 0)}}), Record::object(), true,
       "no_stop + done_marker=doc_panel_affordances", false},
      {"download control below the header strip",
       with_report({{"doc_panel", doc_panel(600, 100, 0)}}), Record::object(), false, kNoMarker,
       false},
      {"document panel 379 px wide", with_report({{"doc_panel", doc_panel(379, 10, 0)}}),
       Record::object(), false, kNoMarker, false},
      {"document panel 50 px short of the edge",
       with_report({{"doc_panel", doc_panel(600, 10, 50)}}), Record::object(), false, kNoMarker,
       false},
      {"long report without marker",
       {{"turn", {{"text", std::string(5000, 'r')}}}},
       Record::object(),
       false,
       kNoMarker,
       false},
      {"first marked frame fails, the second's stop is never seen",
       with_report({{"thought_for", "Thought for 12 seconds"}, {"frames", {"first", "second"}}}),
       {{"first", {{"text", long_frame_text}}},
        {"second", {{"stop", true}, {"text", long_frame_text}}}},
       true,
       "no_stop + done_marker=thought_for",
       false,
       true},
      {"text, sources and steps are the larger of host and frame",
       with_report({{"thought_for", "Thought for 2 seconds"}, {"frames", {"main"}}}),
       {{"main",
         {{"text", long_frame_text},
          {"steps", {"step one", "step two"}},
          {"links", {"https://a.example/1", "https://a.example/2", "https://a.example/3"}}}}},
       true,
       "no_stop + done_marker=thought_for",
       true},
  };
  for (auto& c : cases) {
    auto page = open(c.host, c.frames);
    if (c.cut_first_frame) cut_off(page);
    auto v = run(detect_completion_chatgpt(page));
    SCOPED_TRACE(std::string(c.name) + "\nfixture state: " + c.host.dump() + " frames " +
                 c.frames.dump() + "\nverdict: " + (v.done ? "true" : "false") + ", " + v.reason +
                 ", " + v.snap.dump());
    long long text_len = std::string(c.host["turn"]["text"]).size(), sources = 0, steps = 0;
    if (c.frame_counts) {
      text_len = std::max(text_len,
                          in_frame(page, "() => document.body.innerText.length").get<long long>());
      sources = in_frame(page, "() => document.querySelectorAll('a[target=_blank]').length")
                    .get<long long>();
      steps = in_frame(page, "() => document.querySelectorAll('li.research-step').length")
                  .get<long long>();
    }
    auto reason = c.reason;
    if (auto at = reason.find("{snap}"); at != std::string::npos)
      reason.replace(at, 6,
                     "(text=" + std::to_string(text_len) + ", src=" + std::to_string(sources) +
                         ", st=" + std::to_string(steps) + ")");
    EXPECT_EQ(v.done, c.done);
    EXPECT_EQ(v.reason, reason);
    EXPECT_EQ(v.snap.dump(),
              Record({{"text_len", text_len}, {"sources", sources}, {"steps", steps}}).dump());
  }
}

TEST_F(ChatGptDetect, AClosedPageGivesADetectErrorAndNoSnap) {
  auto page = open(with_report(Record::object()));
  run(page->close());
  CompletionVerdict v = run(detect_completion_chatgpt(page));
  EXPECT_FALSE(v.done);
  EXPECT_EQ(v.reason, std::string("detect_error: ") + zv::cdp::kTargetClosedText);
  EXPECT_TRUE(v.snap.is_object() && v.snap.empty()) << v.snap.dump();
}

}  // namespace
