/*
 * Holds one page script that walks the page's buttons a single time and reports two independent
 * flags, changing nothing on the page.
 */
#include "browser/claude/mode_state.hpp"

namespace zv::browser::claude {

// The family flag needs a rendered button outside popups whose text is no upsell. The research
// flag needs the word in the text or aria-label plus an on mark, so the label alone doesn't set
// it. Each flag latches at its first match.
const std::string _CLAUDE_MODE_STATE_JS = R"JS((fam) => {
  const famRe = new RegExp(String(fam), 'i');
  const upsell = /upgrade|subscribe|unlock|try |get /i;
  const rendered = (el) => el.getClientRects().length > 0;
  const inPopup = (el) => !!el.closest('[role="menu"], [role="listbox"], [role="dialog"]');
  let hasExtended = false;
  let researchOn = false;
  for (const el of document.querySelectorAll('button, [role="button"]')) {
    const text = String(el.textContent || '');
    if (!hasExtended && rendered(el) && !inPopup(el) && famRe.test(text) && !upsell.test(text)) hasExtended = true;
    if (!researchOn) {
      const t = text.toLowerCase();
      const aria = String(el.getAttribute('aria-label') || '').toLowerCase();
      if ((t.includes('research') || aria.includes('research')) &&
          (el.getAttribute('aria-pressed') === 'true' || el.getAttribute('data-state') === 'on' ||
           el.classList.contains('active') || el.classList.contains('selected'))) researchOn = true;
    }
  }
  return {hasExtended, researchOn};
})JS";

}  // namespace zv::browser::claude
