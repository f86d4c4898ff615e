// Whether Claude's Effort submenu has opened, told from the short row texts the page shows
// after the Effort row was pressed.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zv::phases {

// The labels of the Effort submenu and its Thinking switch.
inline constexpr std::array<std::string_view, 7> _CLAUDE_EFFORT_LABELS = {
    "max", "max effort", "thinking", "low", "medium", "high", "extra"};

// True at the first row whose whole text is one of the seven labels; false for an empty list.
// The rows come normalised (collapsed, trimmed, lower-cased) from `_CLAUDE_SHORT_ROWS_JS`.
bool _effort_labels_shown(const std::vector<std::string>& rows);

}  // namespace zv::phases
