#include "browser/claude/setup_scripts.hpp"

namespace zv::browser::claude {

namespace {

// Shared helpers of the scripts below, placed at the top of each function body.
const std::string kHelpers = R"JS(
  const POPUPS = '[role="menu"], [role="listbox"], [role="dialog"]';
  const visible = (e) => e.getClientRects().length > 0;
  const outside = (e) => !e.closest(POPUPS);
  const UPSELL = /(upgrade|subscribe|unlock|try |get )/i;
  const versionOf = (t, src) => {
    const NUM = '([0-9]+(?:\\.[0-9]+)?)';
    const SEP = '[ ._/()-]{0,3}';
    const m = String(t).match(new RegExp(src + SEP + NUM, 'i')) || String(t).match(new RegExp(NUM + SEP + src, 'i'));
    return m ? parseFloat(m[1]) : null;
  };
  const items = (roots) => {
    const out = [];
    const seen = new Set();
    const sel = '[role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"], [role="option"], button, a, li, div, span';
    for (const r of roots)
      for (const e of r.querySelectorAll(sel)) {
        if (seen.has(e) || !visible(e)) continue;
        seen.add(e);
        out.push(e);
      }
    return out;
  };
  const popovers = () => Array.from(document.querySelectorAll(POPUPS)).filter(visible);
)JS";

std::string body(const std::string& head, const std::string& rest) { return head + "{" + kHelpers + rest + "}"; }

const std::string kSegment = R"JS(
  const seg = document.querySelector('[data-surface-segment="chat"]');
  const radio = seg ? (seg.closest('[role="radio"]') || seg.parentElement) : null;
  const onChat = (r) => r.getAttribute('aria-checked') === 'true' || r.hasAttribute('data-checked');
)JS";

}  // namespace

const std::string _CLAUDE_ENSURE_CHAT_JS = "() => {" + kSegment + R"JS(
  if (!seg || !radio) return 'no-toggle';
  if (onChat(radio)) return 'already-chat';
  radio.click();
  return 'clicked-chat';
})JS";

const std::string _CLAUDE_VERIFY_CHAT_JS = "() => {" + kSegment + R"JS(
  if (!seg) return 'no-toggle';
  return radio && onChat(radio) ? 'chat' : 'cowork';
})JS";

const std::string _CLAUDE_TRIGGER_READ_JS = body("({effortWord, fam}) => ", R"JS(
  const src = String(fam);
  const famRe = new RegExp(src, 'i');
  let best = null, bestV = null, famOnly = null;
  for (const e of document.querySelectorAll('button, [role="button"]')) {
    if (!visible(e) || !outside(e)) continue;
    const t = String(e.textContent || '');
    if (UPSELL.test(t)) continue;
    const v = versionOf(t, src);
    if (v !== null) {
      if (bestV === null || v > bestV) { best = t; bestV = v; }
      continue;
    }
    const tag = (String(e.getAttribute('aria-label') || '') + ' ' + String(e.getAttribute('data-testid') || '')).toLowerCase();
    if (famRe.test(t) && tag.includes('model') && (famOnly === null || t.length < famOnly.length)) famOnly = t;
  }
  const win = best !== null ? best : (famOnly !== null ? famOnly : '');
  let effort = null;
  const word = String(effortWord || '');
  if (win && word) {
    const tokens = win.toLowerCase().split(/[^a-z0-9.]+/);
    if (tokens.includes(word.toLowerCase())) effort = word;
  }
  return {ver: bestV, fam: !!win, trigger_text: win.replace(/\s+/g, ' ').trim().slice(0, 120), effort};
)JS");

const std::string _CLAUDE_OPEN_POPOVER_JS = body("(fam) => ", R"JS(
  const famRe = new RegExp(String(fam), 'i');
  const buttons = Array.from(document.querySelectorAll('button, [role="button"]'))
      .filter((e) => visible(e) && outside(e) && !UPSELL.test(String(e.textContent || '')));
  let trig = buttons.find((e) => famRe.test(String(e.textContent || '')));
  if (!trig) trig = buttons.find((e) => /sonnet|haiku|claude/.test(String(e.textContent || '').toLowerCase()));
  if (!trig) return false;
  trig.click();
  return true;
)JS");

const std::string _CLAUDE_PICK_OPUS_JS = body("({pin, below, fam, triggerText}) => ", R"JS(
  const roots = popovers();
  if (!roots.length) return null;
  const src = String(fam);
  const famRe = new RegExp(src, 'i');
  const trig = String(triggerText || '').replace(/\s+/g, ' ').trim();
  const given = (v) => v !== null && v !== undefined;
  let best = null;
  for (const e of items(roots)) {
    const raw = String(e.textContent || '');
    if (trig && raw.replace(/\s+/g, ' ').trim() === trig) continue;
    const t = raw.trim();
    const v = versionOf(t, src);
    if (v === null && !famRe.test(t)) continue;
    let rank;
    if (given(pin) && v !== null && Math.abs(v - pin) <= 0.001) {
      rank = [2, v];
    } else if (given(pin) || given(below)) {
      const bound = given(below) ? below : pin;
      if (v === null || v >= bound - 0.001) continue;
      rank = [1, v];
    } else {
      rank = v === null ? [0, 0] : [1, v];
    }
    if (!best || rank[0] > best.rank[0] || (rank[0] === best.rank[0] && (rank[1] > best.rank[1] ||
        (rank[1] === best.rank[1] && t.length < best.t.length)))) best = {e, t, rank};
  }
  if (!best) return null;
  best.e.click();
  return {label: best.t.slice(0, 60), version: best.rank[0] === 0 ? null : best.rank[1]};
)JS");

const std::string _CLAUDE_PROBE_OPUS_JS = body("({fam}) => ", R"JS(
  const roots = popovers();
  if (!roots.length) return {menu: false, n: 0, highest: null};
  let n = 0, highest = null;
  for (const e of items(roots)) {
    const v = versionOf(String(e.textContent || '').trim(), String(fam));
    if (v === null) continue;
    ++n;
    if (highest === null || v > highest) highest = v;
  }
  return {menu: true, n, highest};
)JS");

}  // namespace zv::browser::claude
