/*
 * Finds Gemini's menus and buttons by their attributes, position and visible text, and works them
 * with DOM clicks. Each script is a separate function expression that returns at once, so whatever
 * a click opens has to be looked for by a later call. The text from the trigger reader is meant
 * for the ranker, which skips the row repeating it, and the ranker's pick can be handed to the
 * hover script. For the "+" button the order matters: stamp candidates, count menus, click one by
 * index, compare with the count, then remove the stamps. Those stamps are the only state kept
 * between calls, and they live in the page.
 */
#include "browser/gemini/setup_scripts.hpp"

namespace zv::browser::gemini {

// The same selector list is written again in `ZV_GEMINI_SCOPE_JS`, so a change here must be made
// there too. That copy sits in a single-quoted JavaScript string, so the selector must keep to
// double quotes.
const std::string _GEMINI_MENU_SCOPE =
    R"([role="menu"], [role="listbox"], [class*="menu-panel" i], .cdk-overlay-container)";

namespace {
// The scope as a JavaScript string literal, for the scripts below.
#define ZV_GEMINI_SCOPE_JS R"('[role="menu"], [role="listbox"], [class*="menu-panel" i], .cdk-overlay-container')"
}  // namespace

// Tries the known mode-button selectors first and falls back to a popup button chosen by its text.
// The fallback needs a model word or a version on word boundaries, so "2.5 Pro" passes and
// "Profile" does not. It also needs a top edge inside the upper 95% of the window: at 800 px high,
// a button starting at 760 is passed over.
const std::string _GEMINI_OPEN_MENU_JS = R"JS(() => {
  const shown = (e) => e.offsetParent !== null;
  const first = 'bard-mode-menu-button button, button[data-test-id="bard-mode-menu-button"], ' +
                'button[aria-label*="model" i], button[aria-label*="Switch model" i]';
  for (const e of document.querySelectorAll(first)) {
    if (shown(e)) { e.click(); return true; }
  }
  const re = /\b(\d\.\d|Gemini|Flash|Pro|Deep Think)\b/i;
  for (const e of document.querySelectorAll('button[aria-haspopup="menu"], button[aria-expanded]')) {
    if (!shown(e)) continue;
    const b = e.getBoundingClientRect();
    if (!(b.top >= 0 && b.top < 0.95 * window.innerHeight && b.width > 0)) continue;
    if (!re.test(String(e.textContent || '').trim())) continue;
    e.click();
    return true;
  }
  return false;
})JS";

// The shortest text wins because a wrapper's text contains that of the button inside it; on a tie
// the earlier element stays. Menu and dialog content is skipped, or a model row could pass for the
// trigger. `fam` is compiled as a regular expression, so special characters in it act as a
// pattern.
const std::string _GEMINI_TRIGGER_TEXT_JS = R"JS((fam) => {
  const re = new RegExp(String(fam), 'i');
  let best = null;
  for (const e of document.querySelectorAll('button, [role="button"]')) {
    if (e.offsetParent === null) continue;
    if (e.closest('[role="menu"], [role="listbox"], [role="dialog"]')) continue;
    const t = e.textContent || '';
    if (!re.test(t)) continue;
    if (!best || t.length < (best.textContent || '').length) best = e;
  }
  return best ? String(best.textContent || '').replace(/\s+/g, ' ').trim() : '';
})JS";

// With `pin` 3.5, a 3.5 row ranks [2, 3.5], a 3.0 row ranks [1, 3.0] and a 4.0 row is dropped; so
// the pinned version wins, then the highest one under the bound. `below` replaces `pin` as that
// bound and excludes its own value. Rows without a version count only when neither is given. Ties
// go to the shorter text. `fam` must hold no capturing group, because m[1] is read as the version.
// A reject term matches whole words: "lite" blocks "flash lite" but not "elite", while "lite*"
// also blocks "lites". A false `doClick` makes it a dry run.
const std::string _GEMINI_FLASH_RANK_JS = std::string(R"JS(({below, doClick, pin, fam, reject, triggerText}) => {
  const SCOPE = )JS") + ZV_GEMINI_SCOPE_JS + R"JS(;
  const src = String(fam);
  const famRe = new RegExp(src, 'i');
  const NUM = '(\\d+(?:\\.\\d+)?)';
  const SEP = '[ ._/()\\-]{0,3}';
  const famFirst = new RegExp(src + SEP + NUM, 'i');
  const numFirst = new RegExp(NUM + SEP + src, 'i');
  const versionOf = (t) => {
    const m = t.match(famFirst) || t.match(numFirst);
    return m ? parseFloat(m[1]) : null;
  };
  const alnum = (c) => /[a-z0-9]/.test(c);
  const rejected = (t) => {
    for (const raw of (reject || [])) {
      let term = String(raw).toLowerCase();
      let prefix = false;
      if (term.endsWith('*')) { prefix = true; term = term.slice(0, -1); }
      if (!term) continue;
      for (let at = t.indexOf(term); at >= 0; at = t.indexOf(term, at + 1)) {
        const end = at + term.length;
        const left = at === 0 || !alnum(t[at - 1]);
        const right = prefix || end >= t.length || !alnum(t[end]);
        if (left && right) return true;
      }
    }
    return false;
  };
  const collapse = (s) => String(s || '').replace(/\s+/g, ' ').trim();
  const trig = collapse(triggerText).toLowerCase();
  const given = (v) => v !== null && v !== undefined;
  let best = null;
  for (const e of document.querySelectorAll('[role="menuitem"], [role="menuitemradio"], [role="option"], button, a, li')) {
    if (e.offsetParent === null || !e.closest(SCOPE)) continue;
    const t = String(e.textContent || '').trim().toLowerCase();
    if (!t) continue;
    if (trig && collapse(t) === trig) continue;
    if (rejected(t)) continue;
    const v = versionOf(t);
    if (v === null && !famRe.test(t)) continue;
    let rank;
    if (given(pin) && v !== null && Math.abs(v - pin) <= 0.001) {
      rank = [2, v];
    } else if (given(pin) || given(below)) {
      const bound = given(below) ? below : pin;
      if (v === null || !(v < bound - 0.001)) continue;
      rank = [1, v];
    } else {
      rank = v === null ? [0, 0] : [1, v];
    }
    const better = !best || rank[0] > best.rank[0] ||
        (rank[0] === best.rank[0] && (rank[1] > best.rank[1] || (rank[1] === best.rank[1] && t.length < best.t.length)));
    if (better) best = {e, t, rank};
  }
  const clicked = !!(doClick && best);
  if (clicked) best.e.click();
  return {pick: best ? best.t.slice(0, 40) : '', version: best && best.rank[0] >= 1 ? best.rank[1] : null, clicked};
})JS";

// Unlike the opening script it has no fallback by text, and it looks at the first match only: if
// that button is hidden, the answer is false.
const std::string _GEMINI_REOPEN_JS = R"JS(() => {
  const b = document.querySelector('button[data-test-id="bard-mode-menu-button"], bard-mode-menu-button button');
  if (b && b.offsetParent !== null) { b.click(); return true; }
  return false;
})JS";

// Hover events go out before the click, for a row whose submenu listens for the pointer. The
// 60-character limit applies only to text that starts with "thinking", which keeps long
// descriptions out; "thinking level" matches at any length.
const std::string _GEMINI_CLICK_TL_JS = std::string(R"JS(() => {
  const SCOPE = )JS") + ZV_GEMINI_SCOPE_JS + R"JS(;
  const hover = (e) => {
    for (const type of ['mouseover', 'pointerover']) {
      try { e.dispatchEvent(new MouseEvent(type, {bubbles: true})); } catch (x) {}
    }
  };
  for (const e of document.querySelectorAll('[role="menuitem"], [role="menuitemradio"], [role="option"], button, a, li')) {
    if (e.offsetParent === null || !e.closest(SCOPE)) continue;
    const t = String(e.textContent || '').trim().toLowerCase();
    if (t.includes('thinking level') || (t.startsWith('thinking') && t.length < 60)) {
      hover(e);
      e.click();
      return true;
    }
  }
  return false;
})JS";

namespace {
// The wanted-word test, shared by the two thinking-row scripts.
const char* const kWanted = R"JS(
  const wanted = (w, t) => {
    if (!w) return false;
    if (t.startsWith(w)) return true;
    const alnum = (c) => /[a-z0-9]/.test(c);
    for (let at = t.indexOf(w); at >= 0; at = t.indexOf(w, at + 1)) {
      const end = at + w.length;
      if ((at === 0 || !alnum(t[at - 1])) && (end >= t.length || !alnum(t[end]))) return true;
    }
    return false;
  };
)JS";
}  // namespace

// `word` must come in lowercase, since it is compared unchanged with lowercased row text. It
// matches as a prefix or as a whole word, so "extended" finds "thinking: extended"; an empty word
// matches nothing. Rows starting with "standard" are skipped even if they mention the word later,
// and text of 60 characters or more is taken for something larger than a single row.
const std::string _GEMINI_CLICK_DIRECT_EXT_JS = std::string("(word) => {") + kWanted + R"JS(
  const w = String(word || '');
  const sel = '[role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"], [role="option"], button, li';
  for (const e of document.querySelectorAll(sel)) {
    if (e.offsetParent === null) continue;
    if (!e.closest('[role="menu"], [class*="menu-panel" i], .cdk-overlay-container')) continue;
    const t = String(e.textContent || '').trim().toLowerCase();
    if (t.startsWith('standard') || t.length >= 60) continue;
    if (wanted(w, t)) { e.click(); return t.slice(0, 40); }
  }
  return '';
})JS";

// Uses the same word test as the direct script but the full menu scope, listboxes included, and no
// length limit, so a choice with a long description still matches.
const std::string _GEMINI_CLICK_EXT_RADIO_JS = std::string("(word) => {") + kWanted +
    "  const SCOPE = " + ZV_GEMINI_SCOPE_JS + R"JS(;
  const w = String(word || '');
  for (const e of document.querySelectorAll('[role="menuitem"], [role="menuitemradio"], [role="option"], button, a, li')) {
    if (e.offsetParent === null || !e.closest(SCOPE)) continue;
    const t = String(e.textContent || '').trim().toLowerCase();
    if (t.startsWith('standard')) continue;
    if (wanted(w, t)) { e.click(); return t.slice(0, 40); }
  }
  return '';
})JS";

// Matches by prefix because the ranker cuts its pick to 40 characters, so the full row text may be
// longer. The shortest match is preferred to a wrapper with more text. The events reach the page's
// listeners but neither move the real pointer nor set CSS :hover, and nothing is clicked.
const std::string _GEMINI_HOVER_PICKED_ROW_JS = R"JS((picked) => {
  const want = String(picked || '').trim().toLowerCase();
  if (!want) return '';
  let best = null, bestT = '';
  for (const e of document.querySelectorAll('[role="menuitem"], [role="menuitemradio"], [role="option"], li')) {
    if (e.offsetParent === null) continue;
    const t = String(e.textContent || '').trim().toLowerCase();
    if (!t || !t.startsWith(want)) continue;
    if (!best || t.length < bestT.length) { best = e; bestT = t; }
  }
  if (!best) return '';
  for (const type of ['mouseover', 'pointerover']) {
    try { best.dispatchEvent(new MouseEvent(type, {bubbles: true})); } catch (x) {}
  }
  return bestT.slice(0, 40);
})JS";

// A diagnostic view that changes nothing. `openMenus` counts hidden menu elements as well, while
// `rows` lists shown ones, so a count of 1 with no rows is possible. An absent attribute reads as
// '', which differs from a stated "false".
const std::string _GEMINI_MENU_DUMP_JS = R"JS(() => {
  const sel = '[role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"], [role="option"], ' +
              '.cdk-overlay-container button, .cdk-overlay-container li';
  const rows = [];
  for (const e of document.querySelectorAll(sel)) {
    if (rows.length >= 20) break;
    if (e.offsetParent === null) continue;
    const t = String(e.textContent || '').trim();
    if (!t) continue;
    rows.push({t: t.slice(0, 60), hp: e.getAttribute('aria-haspopup') || '',
               ex: e.getAttribute('aria-expanded') || '', ck: e.getAttribute('aria-checked') || ''});
  }
  return {openMenus: document.querySelectorAll('[role="menu"]').length, rows};
})JS";

// Does not test whether the button is shown, so it can read a hidden one. An empty answer can also
// mean a button with neither label nor text.
const std::string _GEMINI_READ_MODE_JS = R"JS(() => {
  const b = document.querySelector('button[data-test-id="bard-mode-menu-button"], bard-mode-menu-button button');
  if (!b) return '';
  return ((b.getAttribute('aria-label') || '') + ' ' + (b.textContent || '')).trim();
})JS";

// Keeps letter case and inner whitespace, unlike the trigger-text script, so normalize both before
// comparing them.
const std::string _GEMINI_READ_TRIGGER_JS = R"JS(() => {
  const b = document.querySelector('button[data-test-id="bard-mode-menu-button"], bard-mode-menu-button button');
  return b ? String(b.textContent || '').trim() : '';
})JS";

// Old stamps go first, so an index cannot point at an earlier round's button. With a composer
// found, a candidate must overlap it vertically and end no more than 8 px past its left edge. With
// that edge at 400, a labelled button ending at 380 scores 50 + 100 + 18 = 168, and an unlabelled
// one there 68. Unlabelled buttons reach at most 71, so a labelled one, at 150 or more, always
// comes first. Without a composer, only labelled buttons in the lower 60% of the window qualify,
// ordered from left to right.
const std::string _GEMINI_STAMP_PLUS_JS = R"JS(() => {
  const ATTR = 'data-vx-plus-cand';
  for (const e of document.querySelectorAll('[' + ATTR + ']')) e.removeAttribute(ATTR);
  const anchorEl = document.querySelector('rich-textarea div[contenteditable="true"], rich-textarea, ' +
      'div[contenteditable="true"][data-placeholder], div[contenteditable="true"], textarea');
  const anchor = anchorEl ? anchorEl.getBoundingClientRect() : null;
  const lower = (v) => String(v || '').toLowerCase();
  const plusLabel = (e) => {
    const label = lower(e.getAttribute('aria-label'));
    const title = lower(e.getAttribute('title'));
    if (label.includes('upload')) return true;
    if (['add', 'add files', 'attach', 'attachments', 'more', 'more options'].includes(label)) return true;
    if (label.includes('add files')) return true;
    if (title === 'add' || title === 'more' || title.includes('attach')) return true;
    if (String(e.textContent || '').trim() === '+') return true;
    for (const i of e.querySelectorAll('mat-icon, .material-symbols-outlined, .material-icons')) {
      const t = String(i.textContent || '').trim().toLowerCase();
      if (t === 'add' || t === 'add_circle') return true;
    }
    return false;
  };
  const excluded = (e) => {
    const lt = lower(e.getAttribute('aria-label')) + ' ' + lower(e.getAttribute('title'));
    if (/mic|microph|voice|dictat|speak|send|submit|stop|cancel/.test(lt)) return true;
    if (lower(e.getAttribute('data-test-id')) === 'actions-menu-button') return true;
    if (lower(e.getAttribute('class')).includes('conversation-actions')) return true;
    return lt.includes('more options for');
  };
  const kept = [];
  for (const e of document.querySelectorAll('button, [role="button"]')) {
    if (e.offsetParent === null || excluded(e)) continue;
    const b = e.getBoundingClientRect();
    if (!(b.width > 0 && b.height > 0)) continue;
    let score;
    if (anchor) {
      if (!(b.top < anchor.bottom && b.bottom > anchor.top)) continue;
      if (b.right > anchor.left + 8) continue;
      score = 50 + (plusLabel(e) ? 100 : 0) + Math.max(0, 20 - Math.round((anchor.left - b.right) / 10));
    } else {
      if (!(b.top >= 0.4 * window.innerHeight) || !plusLabel(e)) continue;
      score = 100;
    }
    kept.push({e, score, left: b.left});
  }
  kept.sort((a, b) => (b.score - a.score) || (a.left - b.left));
  const n = Math.min(kept.length, 5);
  for (let i = 0; i < n; ++i) kept[i].e.setAttribute(ATTR, String(i));
  return n;
})JS";

// Counts containers and their items alike, so one menu opening with five items adds six.
// `_GEMINI_MENU_OPENED_JS` compares against this number and must keep the same selector.
const std::string _GEMINI_COUNT_VISIBLE_MENUS_JS = R"JS(() => {
  let n = 0;
  for (const e of document.querySelectorAll('[role="menu"], [role="listbox"], [role="menuitem"], [role="option"]'))
    if (e.offsetParent !== null) ++n;
  return n;
})JS";

// True means only that a stamped element was found and clicked; whether a menu opened is for
// `_GEMINI_MENU_OPENED_JS` to tell. If the page has replaced the element since stamping, the stamp
// is gone and the answer is false.
const std::string _GEMINI_CLICK_PLUS_CAND_JS = R"JS((i) => {
  const e = document.querySelector('[data-vx-plus-cand="' + String(i) + '"]');
  if (!e) return false;
  e.click();
  return true;
})JS";

// `before` must be counted ahead of the click. The comparison is strict: with 2 before, 2 now is
// not enough and 8 is. The second test covers a menu whose elements lack these roles, but it reads
// the stamps, so run this before they are removed.
const std::string _GEMINI_MENU_OPENED_JS = R"JS((before) => {
  let n = 0;
  for (const e of document.querySelectorAll('[role="menu"], [role="listbox"], [role="menuitem"], [role="option"]'))
    if (e.offsetParent !== null) ++n;
  return n > Number(before) || !!document.querySelector('[data-vx-plus-cand][aria-expanded="true"]');
})JS";

// Can be run repeatedly: it returns true even when no stamp is left.
const std::string _GEMINI_UNSTAMP_PLUS_JS = R"JS(() => {
  for (const e of document.querySelectorAll('[data-vx-plus-cand]')) e.removeAttribute('data-vx-plus-cand');
  return true;
})JS";

namespace {
// An open menu's row whose text or label is, or starts with, `word`.
std::string menu_row_js(const std::string& word) {
  // `word` is pasted unescaped into a single-quoted JavaScript string and compared with lowercased
  // text, so it must be lowercase and free of apostrophes, backslashes and line breaks.
  return std::string(R"JS(() => {
  const SCOPE = )JS") + ZV_GEMINI_SCOPE_JS + R"JS(;
  const word = ')JS" + word + R"JS(';
  for (const e of document.querySelectorAll('[role="menuitem"], [role="option"], button, a, li')) {
    if (e.offsetParent === null || !e.closest(SCOPE)) continue;
    const t = String(e.textContent || '').trim().toLowerCase();
    const label = String(e.getAttribute('aria-label') || '').toLowerCase();
    if (t.startsWith(word) || label.startsWith(word)) { e.click(); return true; }
  }
  return false;
})JS";
}
}  // namespace

// The prefix match lets a row through when a badge follows its name, as in "Deep research New".
const std::string _GEMINI_DR_ITEM_JS = menu_row_js("deep research");
// Only clicks the row; anything it reveals needs another script call.
const std::string _GEMINI_MORE_TOOLS_JS = menu_row_js("more tools");

// Not limited to menus, so the first shown match on the page is taken. Visible text must start
// with "tools", while a label or title may hold the word anywhere, as in "Open tools".
const std::string _GEMINI_TOOLS_BUTTON_JS = R"JS(() => {
  for (const e of document.querySelectorAll('button, [role="button"]')) {
    if (e.offsetParent === null) continue;
    const t = String(e.textContent || '').trim().toLowerCase();
    const label = String(e.getAttribute('aria-label') || '').toLowerCase();
    const title = String(e.getAttribute('title') || '').toLowerCase();
    if (t.startsWith('tools') || label.includes('tools') || title.includes('tools')) { e.click(); return true; }
  }
  return false;
})JS";

// Needs no open menu. Text may continue after the name, but an aria-label must equal it, so a
// label such as "Deep research options" does not match by itself.
const std::string _GEMINI_DIRECT_PILL_JS = R"JS(() => {
  for (const e of document.querySelectorAll('button, [role="button"], [role="menuitem"]')) {
    if (e.offsetParent === null) continue;
    const t = String(e.textContent || '').trim().toLowerCase();
    const label = String(e.getAttribute('aria-label') || '').toLowerCase();
    if (t.startsWith('deep research') || label === 'deep research') { e.click(); return true; }
  }
  return false;
})JS";

// Leaves out the shown test, so a row present in the page but not rendered can still be clicked;
// the menu scope is what limits the search. The name may stand anywhere in the text, as in "Pro
// with Deep Research".
const std::string _GEMINI_DROPDOWN_ITEM_JS = std::string(R"JS(() => {
  const SCOPE = )JS") + ZV_GEMINI_SCOPE_JS + R"JS(;
  for (const e of document.querySelectorAll('[role="menuitem"], [role="option"], button')) {
    if (!e.closest(SCOPE)) continue;
    if (String(e.textContent || '').trim().toLowerCase().includes('deep research')) { e.click(); return true; }
  }
  return false;
})JS";

// Demands the exact name once whitespace is collapsed, so a line break between the words is
// accepted but "Deep research report" is not.
const std::string _GEMINI_ARM_PILL_JS = R"JS(() => {
  for (const e of document.querySelectorAll('button, [role="button"]')) {
    if (e.offsetParent === null) continue;
    if (String(e.textContent || '').replace(/\s+/g, ' ').trim().toLowerCase() === 'deep research') { e.click(); return true; }
  }
  return false;
})JS";

#undef ZV_GEMINI_SCOPE_JS

}  // namespace zv::browser::gemini
