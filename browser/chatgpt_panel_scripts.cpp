// Page scripts of ChatGPT's activity view: is a side panel open, and its close button.
#include "browser/chatgpt_panel.hpp"

namespace zv::browser {

// Looks for a panel in two ways. First it takes a short heading in the right half of the window
// and climbs from it, at most 8 nodes counting the heading, to a panel-sized box. At a window
// width of 1000 that box is 200 to 600 wide, at least 150 high and ends beyond 550. Then it tries
// likely containers, which must also hold 50 characters of text. A box containing the composer is
// refused in both, so the main chat column does not count as a panel. Each selector has its own
// try, so one that throws does not stop the rest.
const std::string _CHATGPT_SIDE_PANEL_JS = R"JS(() => {
  const W = window.innerWidth;
  const COMPOSER = '#prompt-textarea, form textarea, [data-testid*="composer" i]';
  const text = (el) => ((el && el.innerText) || '').trim();
  const panelSized = (r) => r.width >= 200 && r.width <= 0.6 * W && r.height >= 150 && r.right > 0.55 * W;
  try {
    for (const el of document.querySelectorAll('*')) {
      const t = text(el);
      if (!/^(?:activity|deep research)\b/i.test(t)) continue;
      if (t.length > 40) continue;
      const b = el.getBoundingClientRect();
      if (!b.width || !b.height || b.left < 0.5 * W) continue;
      let node = el;
      for (let i = 0; i < 8 && node && node.nodeType === 1; i++, node = node.parentElement) {
        if (panelSized(node.getBoundingClientRect()) && !node.querySelector(COMPOSER)) return true;
      }
    }
  } catch (e) {}
  const selectors = ['aside', '[role="complementary"]', '[role="region"]', '[aria-label*="source" i]',
    '[aria-label*="activity" i]', '[aria-label*="research" i]', '[class*="panel" i][class*="side" i]',
    '[class*="research" i][class*="panel" i]'];
  for (const sel of selectors) {
    try {
      for (const el of document.querySelectorAll(sel)) {
        const r = el.getBoundingClientRect();
        if (r.width < 240 || r.height < 200 || r.right < 0.55 * W) continue;
        if (text(el).length < 50) continue;
        if (el.querySelector(COMPOSER)) continue;
        return true;
      }
    } catch (e) {}
  }
  return false;
})JS";

// Gathers candidate roots, heading matches first, and clicks the first button in them that reads
// as a close control. The same root may be listed twice, which is harmless because the script
// returns at the first click. A button's visible text decides, and its aria-label is read only
// when that text is empty; the cross signs must be the whole label, while "close" may be part of
// it. A click that throws moves on to the next button.
const std::string _CHATGPT_CLOSE_PANEL_JS = R"JS(() => {
  const W = window.innerWidth;
  const roots = [];
  const panelSized = (r) => r.width >= 200 && r.width <= 0.6 * W && r.height >= 150 && r.right > 0.55 * W;
  try {
    for (const el of document.querySelectorAll('*')) {
      const t = ((el.innerText) || '').trim();
      if (!/^(?:activity|deep research)\b/i.test(t) || t.length > 40) continue;
      const b = el.getBoundingClientRect();
      if (!b.width || !b.height || b.left < 0.5 * W) continue;
      let node = el;
      for (let i = 0; i < 8 && node && node.nodeType === 1; i++, node = node.parentElement) {
        if (panelSized(node.getBoundingClientRect())) { roots.push(node); break; }
      }
    }
  } catch (e) {}
  for (const sel of ['aside', '[role="complementary"]', '[aria-label*="activity" i]', '[aria-label*="research" i]']) {
    try {
      for (const el of document.querySelectorAll(sel)) {
        const r = el.getBoundingClientRect();
        if (r.width >= 200 && r.height >= 150 && r.right > 0.55 * W) roots.push(el);
      }
    } catch (e) {}
  }
  for (const root of roots) {
    for (const b of root.querySelectorAll('button[aria-label*="close" i], [role="button"][aria-label*="close" i], button')) {
      const label = ((b.innerText || '').trim() || (b.getAttribute('aria-label') || '')).trim().toLowerCase();
      if (label === 'x' || label === '\u00d7' || label === '\u2715' || label.includes('close')) {
        try { b.click(); return true; } catch (e) {}
      }
    }
  }
  return false;
})JS";

}  // namespace zv::browser
