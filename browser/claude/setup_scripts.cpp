/*
 * Page scripts that read or set the chat surface, model, effort, thinking and research controls,
 * each a complete function built from shared fragments. The model scripts work in sequence: one
 * reads the trigger, one opens its popover, and the pick and probe scripts search only rendered
 * popups, so they find nothing until one is open. Scripts that switch an option on read its state
 * before clicking, so repeating them doesn't turn it off again. A returned success reports the
 * click, not the state the page settles in.
 */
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

// Supplies the function's braces, so `rest` carries none. It reads kHelpers during static
// initialisation, which is why that string must stay defined above the scripts. A family word
// passed to versionOf goes into a pattern unescaped and must hold no capturing group, because
// group 1 is read as the version.
std::string body(const std::string& head, const std::string& rest) { return head + "{" + kHelpers + rest + "}"; }

// The radio is the segment's nearest role="radio" element, or its parent when there is none. A
// data-checked attribute counts as on whatever its value.
const std::string kSegment = R"JS(
  const seg = document.querySelector('[data-surface-segment="chat"]');
  const radio = seg ? (seg.closest('[role="radio"]') || seg.parentElement) : null;
  const onChat = (r) => r.getAttribute('aria-checked') === 'true' || r.hasAttribute('data-checked');
)JS";

}  // namespace

// 'clicked-chat' says only that a click was sent; the verify script below reads the resulting
// state.
const std::string _CLAUDE_ENSURE_CHAT_JS = "() => {" + kSegment + R"JS(
  if (!seg || !radio) return 'no-toggle';
  if (onChat(radio)) return 'already-chat';
  radio.click();
  return 'clicked-chat';
})JS";

// With the segment present, anything not marked as on is reported as 'cowork', so that answer is a
// fallback and not a reading of another segment.
const std::string _CLAUDE_VERIFY_CHAT_JS = "() => {" + kSegment + R"JS(
  if (!seg) return 'no-toggle';
  return radio && onChat(radio) ? 'chat' : 'cowork';
})JS";

// A button with a version beats one that only names the family, and the highest version wins. With
// "opus" as the family, "Opus 4.5" and "4.5 Opus" both give 4.5. A button without a version must
// have "model" in its label or test id, and the shortest text is kept; `ver` is then null while
// `fam` is true. Effort must match a whole token: "Opus 4.5 Max" splits into opus, 4.5 and max.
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

// Buttons inside popups are left out so that a row of an open menu isn't taken for the trigger.
// The click is sent without checking whether the popover is open already.
const std::string _CLAUDE_OPEN_POPOVER_JS = body("(fam) => ", R"JS(
  const famRe = new RegExp(String(fam), 'i');
  const buttons = Array.from(document.querySelectorAll('button, [role="button"]'))
      .filter((e) => visible(e) && outside(e) && !UPSELL.test(String(e.textContent || '')));
  const text = (e) => String(e.textContent || '');
  const control = (e) => (String(e.getAttribute('aria-label') || '') + ' ' +
      String(e.getAttribute('data-testid') || '')).toLowerCase().includes('model');
  // A family word without a version is a model control's only when the button is one (a
  // marketing chip names the family too); then a button naming another model; only then any
  // other button naming the family.
  let trig = buttons.find((e) => famRe.test(text(e)) && (versionOf(text(e), String(fam)) !== null || control(e)));
  if (!trig) trig = buttons.find((e) => /sonnet|haiku|claude/.test(text(e).toLowerCase()));
  if (!trig) trig = buttons.find((e) => famRe.test(text(e)));
  if (!trig) return false;
  trig.click();
  return true;
)JS");

// An exact pin ranks first, then the highest version under the bound, which is `below` if given
// and otherwise the pin. With pin 4.5 and rows 4.6, 4.5 and 4.1, 4.6 is dropped and 4.5 wins;
// without a 4.5 row, 4.1 does. With neither argument the highest version wins and an unversioned
// row is the last resort. Ties go to the shortest text, preferring a row to its wrapper. The
// trigger's own text is skipped, as it may be repeated in the popup.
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

// `n` counts matching elements, not models, since a row and the spans inside it can each match.
// `menu` separates a closed popover from an open one with no versioned rows.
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

namespace {

// norm lowercases its input, so the literals compared with it must be lowercase too.
const std::string kNorm = R"JS(
  const norm = (t) => String(t || '').replace(/\s+/g, ' ').trim().toLowerCase();
  const rendered = (e) => e.getClientRects().length > 0;
  const isOn = (e) => e.getAttribute('aria-checked') === 'true' || e.getAttribute('aria-pressed') === 'true' ||
      e.getAttribute('data-state') === 'checked' || e.getAttribute('data-state') === 'on';
)JS";

// The composer, the subtree the tools button is looked for in (up to five levels above it),
// and the exclusions of the model selector and the send button.
const std::string kComposer = R"JS(
  const composer = document.querySelector('div[contenteditable="true"], .ProseMirror, [role="textbox"]');
  const scopeOf = (c) => {
    let s = c;
    for (let i = 0; i < 5 && s.parentElement; ++i) s = s.parentElement;
    return s;
  };
  const shownButtons = (root) => Array.from(root.querySelectorAll('button')).filter((b) => b.offsetParent !== null);
)JS";

}  // namespace

// Marks left by an earlier run are removed first, so one element at most carries the attribute.
// Nothing is clicked; the mark lets a caller address this row by selector. `attr` must be a valid
// attribute name, as it is also put into a selector.
const std::string _CLAUDE_EFFORT_ROW_JS = "({attr, value}) => {" + kNorm + R"JS(
  for (const e of document.querySelectorAll('[' + attr + ']')) e.removeAttribute(attr);
  for (const e of document.querySelectorAll('[role="menuitem"], button, [role="option"], li')) {
    if (!rendered(e)) continue;
    const t = norm(e.textContent);
    if (t.startsWith('effort')) {
      e.setAttribute(attr, value);
      return true;
    }
  }
  return false;
})JS";

// A labelled control with a switch or checkbox role is tried first. Failing that, a row whose text
// fits is used only if it contains a control, and that control is clicked, not the row. `toggled:
// false` means it was on already.
const std::string _CLAUDE_THINKING_TOGGLE_JS = "() => {" + kNorm + R"JS(
  const labelled = (e) => {
    const t = norm(e.textContent), a = norm(e.getAttribute('aria-label'));
    return t === 'thinking' || a.startsWith('thinking') || t.startsWith('adaptive thinking') ||
        a.startsWith('adaptive thinking') || t.startsWith('extended thinking');
  };
  const cands = Array.from(document.querySelectorAll(
      '[role="switch"], [role="checkbox"], [role="menuitemcheckbox"], button, label, div')).filter(rendered);
  const roles = ['switch', 'checkbox', 'menuitemcheckbox'];
  let toggle = cands.find((e) => roles.includes(e.getAttribute('role')) && labelled(e)) || null;
  if (!toggle) {
    for (const c of cands) {
      const t = norm(c.textContent);
      if (!(t.startsWith('thinking') || t.includes('think for more complex'))) continue;
      const inner = c.querySelector('[role="switch"], [role="checkbox"], button');
      if (inner) { toggle = inner; break; }
    }
  }
  if (!toggle) return {found: false};
  if (isOn(toggle)) return {found: true, toggled: false};
  toggle.click();
  return {found: true, toggled: true};
})JS";

// The whole text must match, so "Max plan" is not picked, and plain "max" is preferred to "max
// effort".
const std::string _CLAUDE_MAX_PICK_JS = "() => {" + kNorm + R"JS(
  const items = Array.from(document.querySelectorAll(
      '[role="menuitem"], [role="menuitemradio"], [role="option"], button, li')).filter(rendered);
  const pick = items.find((e) => norm(e.textContent) === 'max') || items.find((e) => norm(e.textContent) === 'max effort');
  if (!pick) return null;
  const already = pick.getAttribute('aria-checked') === 'true' || pick.getAttribute('data-state') === 'checked' ||
      pick.getAttribute('data-state') === 'on';
  if (!already) pick.click();
  return already ? 'max (already)' : 'max';
})JS";

// Model and send buttons are excluded first, because the model selector may open a menu too and
// would otherwise satisfy the aria-haspopup test. Label words are tried only when no candidate
// announces a popup. The result is the clicked button's label, or null when nothing was clicked.
const std::string _CLAUDE_COMPOSER_PLUS_JS = "() => {" + kComposer + R"JS(
  if (!composer) return null;
  const MODEL = /opus|sonnet|haiku|claude|model/i;
  const SEND = /\bsend\b|submit/i;
  const candidates = shownButtons(scopeOf(composer)).filter((b) => {
    const t = String(b.textContent || '').trim(), a = String(b.getAttribute('aria-label') || '');
    return !(MODEL.test(t) || MODEL.test(a) || SEND.test(t) || SEND.test(a));
  });
  let pick = candidates.find((b) => ['menu', 'true'].includes(b.getAttribute('aria-haspopup')));
  if (!pick) pick = candidates.find((b) => {
    const a = String(b.getAttribute('aria-label') || '').toLowerCase();
    return ['attach', 'tool', 'add', 'plus', 'upload', 'more'].some((w) => a.includes(w)) ||
        String(b.textContent || '').trim() === '+';
  });
  if (!pick) return null;
  pick.click();
  return (String(pick.getAttribute('aria-label') || '').trim() || String(pick.textContent || '').trim() || '+').slice(0, 40);
})JS";

// Lists buttons without the exclusions used above, so model and send controls appear too. With no
// composer it falls back to the whole page, still capped at 25.
const std::string _CLAUDE_COMPOSER_BUTTONS_JS = "() => {" + kComposer + R"JS(
  const root = composer ? scopeOf(composer) : document.body;
  return shownButtons(root).slice(0, 25).map((b) => ({
    al: String(b.getAttribute('aria-label') || '').slice(0, 40),
    t: String(b.textContent || '').trim().slice(0, 24),
    pop: String(b.getAttribute('aria-haspopup') || ''),
    tid: String(b.getAttribute('data-testid') || ''),
  }));
})JS";

// An exact label anywhere beats a looser row match. The looser match needs an inner control and
// rejects navigation words, so "Research history" is passed over. True covers both a control that
// was already on and one just clicked; false means that none was found.
const std::string _CLAUDE_RESEARCH_TOGGLE_JS = "() => {" + kNorm + R"JS(
  const LABELS = ['research', 'research tool', 'deep research', 'research mode'];
  const labelled = (e) => LABELS.includes(norm(e.textContent)) || LABELS.includes(norm(e.getAttribute('aria-label')));
  const NAV = /\b(history|projects|settings|memory|past|recent)\b/;
  const items = Array.from(document.querySelectorAll('[role="menuitem"], [role="menuitemcheckbox"], ' +
      '[role="menuitemradio"], [role="option"], button, [role="switch"], [role="checkbox"], label'))
      .filter((e) => e.offsetParent !== null);
  let target = items.find(labelled) || null;
  if (!target) {
    for (const row of items) {
      const t = norm(row.textContent);
      if (!(/^research\b/.test(t) || t.includes('deep research')) || NAV.test(t)) continue;
      const inner = row.querySelector('[role="switch"], [role="checkbox"], button');
      if (inner) { target = inner; break; }
    }
  }
  if (!target) return false;
  if (!isOn(target)) target.click();
  return true;
})JS";

}  // namespace zv::browser::claude
