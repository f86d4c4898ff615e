/*
 * Holds one read-only page script that lists short row texts in normalised form, so a caller can
 * compare them without regard to case or spacing.
 */
#include "browser/claude/effort_rows.hpp"

namespace zv::browser::claude {

// The cap is tested before each element, so the scan ends at twenty kept texts, not twenty
// elements.
const std::string _CLAUDE_SHORT_ROWS_JS = R"JS(() => {
  const out = [];
  const seen = new Set();
  for (const e of document.querySelectorAll('[role="menuitem"], [role="menuitemradio"], [role="option"], button, li')) {
    if (out.length >= 20) break;
    if (e.getClientRects().length === 0) continue;
    const t = String(e.textContent || '').replace(/\s+/g, ' ').trim().toLowerCase();
    if (t.length < 1 || t.length > 24 || seen.has(t)) continue;
    seen.add(t);
    out.push(t);
  }
  return out;
})JS";

}  // namespace zv::browser::claude
