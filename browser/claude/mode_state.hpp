// The read-only probe of Claude's composer mode, shared by the outcome probe and the check just
// before the brief is sent.
#pragma once

#include <string>

namespace zv::browser::claude {

// Argument: the model-family word (a case-insensitive pattern). {hasExtended: the composer's
// model selector (outside any menu, listbox or dialog, not an upsell) names the family;
// researchOn: a Research control reads as switched on}.
extern const std::string _CLAUDE_MODE_STATE_JS;

}  // namespace zv::browser::claude
