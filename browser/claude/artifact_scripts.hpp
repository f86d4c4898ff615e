// The page scripts behind Claude's artifact-panel primitives, the miss snapshot and the
// tracking walker. Each is a function expression for `eval_script`.
#pragma once

#include <string>

namespace zv::browser::claude {

// The array literal of the 20 panel-content selectors both read scripts carry.
extern const std::string _CLAUDE_PANEL_SELECTORS_JS;
// The fragment both read scripts and the state probe begin with: NAV_MARKERS, the viewport
// size, _candidates, _isLikelyPanel, _bestGeoPanel and the docked-panel gate they share.
extern const std::string _PANEL_GATE_JS;

namespace artifact_js {
extern const std::string kCount;       // () => number of cards
extern const std::string kClick;       // (index) => {cx, cy, vw, vh} | false
extern const std::string kReadHtml;    // ({frame}) => innerHTML of the panel content | ''
extern const std::string kReadText;    // ({frame}) => innerText of the panel content | ''
extern const std::string kState;       // () => {open, width, text_len, menu_open}
extern const std::string kStillOpen;   // () => a panel-like element wider than 100 px
extern const std::string kCloseClick;  // () => clicked a close button
extern const std::string kSnapshot;    // () => {counts, cards, panels}
extern const std::string kWalker;      // () => {steps, sections, source_urls, root}
}  // namespace artifact_js

// The walker under its own name.
inline const std::string& _CLAUDE_ARTIFACT_WALKER_JS = claude::artifact_js::kWalker;

}  // namespace zv::browser::claude
