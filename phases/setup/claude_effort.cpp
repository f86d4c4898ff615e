/*
 * Looks for one row that equals a label as a whole, so "higher" does not match "high".
 */
#include "phases/setup/claude_effort.hpp"

#include <algorithm>

namespace zv::phases {

bool _effort_labels_shown(const std::vector<std::string>& rows) {
  for (const auto& r : rows)
    if (std::find(_CLAUDE_EFFORT_LABELS.begin(), _CLAUDE_EFFORT_LABELS.end(), r) != _CLAUDE_EFFORT_LABELS.end())
      return true;
  return false;
}

}  // namespace zv::phases
