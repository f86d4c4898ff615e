// The read-only probe of Gemini's composer mode, shared by the Deep Research set-up, the
// outcome probe and the check just before the brief is sent.
#pragma once

#include <string>

namespace zv::browser::gemini {

// No argument: {pillVisible, pressed, placeholderResearch, placeholderChat, placeholder,
// pillText, pillCls, pillAria}. The placeholder decides the mode ("What do you want to
// research?" against "Ask Gemini"); a Deep Research pill alone proves neither.
extern const std::string _GEMINI_DR_STATE_JS;

}  // namespace zv::browser::gemini
