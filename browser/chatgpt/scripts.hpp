// The page scripts that read ChatGPT's conversation page and its Deep Research frame. Each is
// a function expression taking no argument and returning a plain record; they run in the
// browser layer's isolated world (`eval_script`).
#pragma once

#include <string>

namespace zv::browser::chatgpt {

// The activity drawer of the last assistant turn: null without a turn, else {steps,
// source_urls, sections, searches, partial_text_len, progress, status_line, expanded}.
// Also read by the activity-panel probes.
extern const std::string _CHATGPT_INLINE_ACTIVITY_JS;

namespace js {

// Host page: the scraper's working record (model, title, stop control, keywords, collapsed
// activity strip, thinking, source links, headings, text length).
extern const std::string kHostPage;
// Host page: the right-docked activity or sources panel.
extern const std::string kSidePanel;
// Deep Research frame: steps, links, headings, text length, activity and done texts.
extern const std::string kResearchFrame;
// Deep Research frame: opens the sources list once (never closes an open one).
extern const std::string kSourcesControl;
// Deep Research frame: every outside link of the document.
extern const std::string kFrameLinks;
// Deep Research frame: the plan rows; opens the live row once.
extern const std::string kPlanRows;
// Deep Research frame: outside links under the expanded element.
extern const std::string kExpandedLinks;

// Completion detector: host page and Deep Research frame.
extern const std::string kDetectHost;
extern const std::string kDetectFrame;

}  // namespace js
}  // namespace zv::browser::chatgpt
