// The page scripts that read a Claude Research conversation. They run in the browser layer's
// isolated world (`eval_script`) and return plain data.
#pragma once

#include <string>

namespace zv::browser::claude::js {

// The whole progress snapshot, in its key order: title, model, thinking, the live ticker and
// done lines, tool uses, sources, sections, text length, artifact-card previews, side-panel
// rows, the synthesised steps, activity and status. No argument.
extern const std::string kProgress;

// Completion detector: stop and streaming signals, the done lines, the live ticker, research
// cards, counts, and the right-docked panel with its header controls. No argument.
extern const std::string kDetect;

// The finished-research marker alone; takes `strict` (boolean) and returns a boolean.
extern const std::string kModernMarker;

}  // namespace zv::browser::claude::js
