#include "browser/research_panel_js.hpp"

namespace zv::browser {

const char* const kPanelRowsJs = R"JS(
  const ROW_RE = /^(checking|searching|looking|browsing|investigating|analyzing|reading|exploring|visiting|researching|thinking|reasoning|gathering|reviewing|consulting|comparing|evaluating|considering|drafting|writing|finalizing|finalising|summari[zs]ing)\b/i;
  const panelRows = (roots) => {
    const rows = [];
    const seen = new Set();
    let live = '';
    for (const root of roots) {
      for (const el of root.querySelectorAll('li, [role="listitem"], div, p, button, [role="button"]')) {
        const t = (el.innerText || '').trim();
        if (!t || t.length < 12 || t.length > 240) continue;
        if (el.querySelector('li, [role="listitem"]')) continue;
        if (t === t.toUpperCase() && t.length < 30) continue;
        if ((t.match(/[A-Za-z]/g) || []).length < 8) continue;
        if ((t.match(/\n/g) || []).length > 3) continue;
        const check = !!el.querySelector('svg[class*="check"], svg[data-icon*="check"], [aria-label*="completed" i]');
        const spinner = !!el.querySelector('svg[class*="spin"], svg[class*="loader"], [class*="animate-spin"], [aria-busy="true"]');
        const pattern = ROW_RE.test(t);
        const key = t.slice(0, 80);
        if (seen.has(key)) continue;
        seen.add(key);
        const text = t.slice(0, 220);
        rows.push({ text, check, spinner, pattern });
        if (spinner && !live) live = text.slice(0, 160);
      }
    }
    return { rows, live };
  };
  // The live row, else the first open activity row, else the last row; cut to 160.
  const panelProgress = (walk) => {
    if (walk.live) return walk.live;
    const open = walk.rows.find((x) => x.pattern && !x.check);
    return (open ? open.text : walk.rows[walk.rows.length - 1].text).slice(0, 160);
  };
)JS";

}  // namespace zv::browser
