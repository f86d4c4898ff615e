// The page scripts that read a Gemini Deep Research conversation. Each is a function
// expression taking no argument and returning a plain record; they run in the browser
// layer's isolated world (`eval_script`).
#pragma once

#include <string>

namespace zv::browser::gemini::js {

// The whole progress snapshot, in its key order: title, steps, the activity panel's rows,
// links and counts, plan, sources, sections and their completed marks, the thinking expander,
// text length, activity and the Start-research gate.
extern const std::string kProgress;

// Completion detector: stop controls, weak running signals, the Start button, the finished
// report's button row, the completion line, and the counts of the snapshot.
extern const std::string kDetect;

}  // namespace zv::browser::gemini::js
