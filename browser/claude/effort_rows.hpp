// The read of the short row texts that show once Claude's Effort submenu has opened.
#pragma once

#include <string>

namespace zv::browser::claude {

// No argument: the texts of the rendered (at least one client rectangle) menu items, radio
// items, options, buttons and list items, each collapsed, trimmed and lower-cased, kept when 1
// to 24 characters long, each distinct text once, in document order, at most 20.
extern const std::string _CLAUDE_SHORT_ROWS_JS;

}  // namespace zv::browser::claude
