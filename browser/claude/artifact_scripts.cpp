// Page scripts of Claude's artifact cards and right-hand artifact panel.
#include "browser/claude/artifact_scripts.hpp"

#include "browser/hosts.hpp"

namespace zv::browser::claude {

namespace {

// The card list, shared by the count and the click: assistant cards by the first selector
// that has any, then any card, then the completion callout, then the legacy shapes; tiny
// cards, dialogs and navigation are dropped last.
const char* const kCardListJs = R"JS(
  const CARD_SELECTORS = [
    'button[data-testid*="artifact"]',
    '[data-testid*="artifact-preview"]',
    '.artifact-card',
    '.artifact-preview',
    'button[data-artifact-id]',
    '[class*="artifact"][role="button"]',
    'button[aria-label*="Open the artifact"]',
    'button[aria-label*="research"]',
    'a[href*="/artifacts/"]',
  ];
  const USER_OR_ATTACHMENT = '[data-testid="user-message"], [data-message-author-role="user"], ' +
    '[data-testid*="attachment"], [data-testid*="file"], [class*="attachment" i], ' +
    '[class*="upload" i], [data-testid*="upload"], [class*="file-preview" i], ' +
    '[class*="file-card" i], [aria-label*="attachment" i], [aria-label*="file " i]';
  const _fileExtRe = /\.(?:md|pdf|docx?|txt|csv|json|html?|rtf|odt|markdown)\b/i;
  const _openFileRe = /^(open|view)\s+(?:file|attachment|document)\b/i;
  const _looksLikeFile = (el) => {
    const text = (el.textContent || '').trim().toLowerCase();
    const label = (el.getAttribute('aria-label') || '').toLowerCase();
    return _fileExtRe.test(text) || _fileExtRe.test(label) || _openFileRe.test(label);
  };
  const isUserOrAttachment = (el) => !!el.closest(USER_OR_ATTACHMENT) || _looksLikeFile(el);
  const isInAssistant = (el) => !!el.closest('.font-claude-message');
  const all = (sel) => { try { return Array.from(document.querySelectorAll(sel)); } catch (e) { return []; } };
  const cardList = () => {
    let list = [];
    for (const sel of CARD_SELECTORS) {
      const found = all(sel).filter((el) => isInAssistant(el) && !isUserOrAttachment(el));
      if (found.length) { list = found; break; }
    }
    if (!list.length) {
      for (const sel of CARD_SELECTORS) {
        const found = all(sel).filter((el) => !isUserOrAttachment(el));
        if (found.length) { list = found; break; }
      }
    }
    if (!list.length) {
      list = all('.font-claude-message button, .font-claude-message [role="button"]').filter((el) => {
        if (isUserOrAttachment(el)) return false;
        const t = el.textContent || '';
        return /research\s+complete(?:d)?\s*[\s·•—\-]/i.test(t) ||
          /\bBoom!\s+(?:Your\s+)?[Rr]esearch\s+report\s+is\s+ready\b/.test(t);
      });
    }
    if (!list.length) {
      list = all('.font-claude-message button[class*="block"], .font-claude-message [class*="artifact"]')
        .filter((el) => !isUserOrAttachment(el));
    }
    return list.filter((el) => {
      const r = el.getBoundingClientRect();
      if (r.width < 20 || r.height < 20) return false;
      if (el.closest('[role="dialog"], [aria-modal="true"]')) return false;
      if (el.closest('nav, aside, [role="menu"], [aria-haspopup="menu"], [class*="sidebar" i]')) return false;
      return true;
    });
  };
)JS";

}  // namespace

// The order carries meaning: read_script walks the list from the top and takes the first selector
// whose first match holds more than 50 characters, so the specific shapes must stay above the
// broad ones. Its cut at index 14 falls between '.prose-message' (index 13) and the first bare
// 'main', so adding or removing an entry above that point means changing FRAME_ONLY_FROM too. The
// text is spliced into an assignment and has to remain a plain array literal without a semicolon.
const std::string _CLAUDE_PANEL_SELECTORS_JS = R"JS([
    '[data-testid="artifact-content"]',
    '.artifact-content',
    '.artifact-panel .contents',
    '[class*="artifact-panel"] .prose',
    '[class*="artifact-panel"] .markdown',
    '[class*="artifact-panel"] [contenteditable="true"]',
    '[class*="artifact-panel"] .tiptap',
    '[class*="artifact-panel"] article',
    '[class*="artifact-panel"] main',
    '[class*="artifact-panel"] [class*="content"]',
    '[class*="artifact"] .ProseMirror',
    '[class*="artifact"] [class*="rendered"]',
    '.markdown-body',
    '.prose-message',
    'main',
    'article',
    'body > div > article',
    'body main',
    '#root main',
    '#root article',
  ])JS";

// With a 1440 by 900 viewport the gate admits widths from 380 to 1080, a left edge from 316.8, a
// right edge from 1400 and heights from 450. The chat-marker test rejects wrappers that hold both
// conversation and panel; on equal text the smaller area prefers an inner box to its wrapper. Two
// navigation words in the first 500 characters are needed to reject, so a report mentioning
// "search" once passes. NAV_MARKERS has no g flag because test() would then keep a position
// between calls; counting uses a separate g copy. Including scripts must not redeclare these
// constants.
const std::string _PANEL_GATE_JS = R"JS(
  const NAV_MARKERS = /\b(new chat|recents?|projects|search|topic generator|starred|home|chats?\b)\b/i;
  const CHAT_MARKERS = '[data-message-author-role="user"], [data-testid="user-message"], .font-claude-message';
  const vw = window.innerWidth || document.documentElement.clientWidth;
  const vh = window.innerHeight || document.documentElement.clientHeight;
  const _readsLikeNav = (text) => {
    const head = (text || '').slice(0, 500);
    if (!NAV_MARKERS.test(head)) return false;
    const hits = head.match(new RegExp(NAV_MARKERS.source, 'gi'));
    return !!hits && hits.length >= 2;
  };
  const _candidates = () => {
    try {
      return Array.from(document.querySelectorAll('[class*="artifact-panel"], [data-testid*="artifact-panel"], ' +
        '[role="complementary"][class*="artifact" i], [class*="right-panel"][class*="artifact" i], ' +
        '[class*="side-panel"][class*="artifact" i], div[class*="artifact"][class*="open" i]'));
    } catch (e) { return []; }
  };
  const _isLikelyPanel = (el) => {
    const r = el.getBoundingClientRect();
    return r.width >= 400 && r.right >= vw / 2 && !_readsLikeNav(el.innerText || '');
  };
  // The docked-panel gate: flush right, 380 px to three quarters of the viewport wide, from
  // 22 % of it rightwards, at least half its height, no conversation inside, enough text
  // (`textOf`, `reaches`) that does not read like navigation. The longest text wins, then the
  // smaller area, then the earlier element. Calls `onBest(el, text)` for every new best.
  const _dockedGate = (textOf, reaches, onBest) => {
    let best = null, bestLen = -1, bestArea = 0;
    for (const el of document.querySelectorAll('div, aside, section')) {
      const r = el.getBoundingClientRect();
      if (r.width < 380 || r.width > 0.75 * vw) continue;
      if (r.left < 0.22 * vw || r.right < vw - 40 || r.height < 0.5 * vh) continue;
      if (el.querySelector(CHAT_MARKERS)) continue;
      const text = textOf(el);
      if (!reaches(el, text) || _readsLikeNav(text)) continue;
      const area = r.width * r.height;
      if (text.length > bestLen || (text.length === bestLen && area < bestArea)) {
        best = el; bestLen = text.length; bestArea = area;
        if (onBest) onBest(el, text);
      }
    }
    return best;
  };
  const _bestGeoPanel = (minText) =>
    _dockedGate((el) => el.innerText || '', (el, text) => text.length >= minText);
)JS";

namespace artifact_js {

// Returns the length of the same list kClick indexes, so a count is a valid bound only while the
// page stays unchanged. The list comes from one selector and is never a union of several, and the
// size and dialog filter runs after that selector has been chosen.
const std::string kCount = std::string("() => {") + kCardListJs + "  return cardList().length;\n}";

// The list is rebuilt on each call, and a negative index counts from the end: with three cards, -1
// becomes position 2, while -4 becomes -1 and returns false. The pointer and mouse events go out
// in the order of a real press, for handlers that listen to pointerdown or mousedown instead of
// click; card.click() is the fallback if building or sending one throws. The centre is measured
// before the events, in viewport coordinates, and nothing is scrolled, so it can lie outside the
// returned vw and vh.
const std::string kClick = std::string("(index) => {") + kCardListJs + R"JS(
  const list = cardList();
  const pos = index >= 0 ? index : list.length + index;
  if (!list.length || pos < 0 || pos >= list.length) return false;
  const card = list[pos];
  const r = card.getBoundingClientRect();
  const cx = r.left + r.width / 2, cy = r.top + r.height / 2;
  const init = { bubbles: true, cancelable: true, composed: true, clientX: cx, clientY: cy, button: 0 };
  try {
    card.dispatchEvent(new PointerEvent('pointerdown', init));
    card.dispatchEvent(new MouseEvent('mousedown', init));
    card.dispatchEvent(new PointerEvent('pointerup', init));
    card.dispatchEvent(new MouseEvent('mouseup', init));
    card.dispatchEvent(new MouseEvent('click', init));
  } catch (e) {
    card.click();
  }
  return { cx, cy, vw: window.innerWidth, vh: window.innerHeight };
})JS";

namespace {

// The read's script in one target: the panel-content selectors (the bare page containers only
// inside a frame: in the page they are the conversation), then the named panel shapes, then
// the docked-panel gate. `take` is innerHTML or innerText.
std::string read_script(const char* take) {
  // The length thresholds test innerText whatever `take` is, so markup without visible text never
  // qualifies and the HTML and text variants choose by the same rule. The steps go from precise to
  // loose and the demands rise with them: more than 50 characters for a content selector, more
  // than 200 for a named panel, at least 200 for the docked gate. A missing `arg` counts as the
  // page, not a frame. A selector the browser rejects is skipped rather than ending the read.
  return std::string("(arg) => {") + _PANEL_GATE_JS +
         "  const panelSelectors = " + _CLAUDE_PANEL_SELECTORS_JS + ";\n" +
         "  const take = (el) => el." + take + " || '';\n" + R"JS(
  const FRAME_ONLY_FROM = 14;  // main, article, body > div > article, body main, #root main, #root article
  const inFrame = !!(arg && arg.frame);
  const selectors = inFrame ? panelSelectors : panelSelectors.slice(0, FRAME_ONLY_FROM);
  for (const sel of selectors) {
    let el = null;
    try { el = document.querySelector(sel); } catch (e) { continue; }
    if (el && (el.innerText || '').length > 50) return take(el);
  }
  for (const el of _candidates()) {
    if (_isLikelyPanel(el) && (el.innerText || '').length > 200) return take(el);
  }
  const geo = _bestGeoPanel(200);
  return geo ? take(geo) : '';
})JS";
}

}  // namespace

// Built during static initialisation from the two strings defined above. Within one source file
// that follows definition order, so those definitions must stay ahead of this one.
const std::string kReadHtml = read_script("innerHTML");
// innerText follows the rendering: hidden elements are left out and block breaks become newlines,
// which textContent would not give.
const std::string kReadText = read_script("innerText");

// An iframe's contents do not show in the host element's innerText, so a panel with too little
// text still counts as open when its first iframe is at least 300 px wide: a 600 px frame and no
// text give open true and text_len 0. The callback overwrites `out` on every new best, so the last
// call leaves the winner's numbers. The 40-character floor is lower than the read's 200, so a
// panel can be open here while the read's docked step finds nothing. A failing menu query leaves
// menu_open false and the panel probe still runs.
const std::string kState = std::string("() => {") + _PANEL_GATE_JS + R"JS(
  const out = { open: false, width: 0, text_len: 0, menu_open: false };
  try {
    for (const el of document.querySelectorAll('[role="menu"], [data-radix-popper-content-wrapper], [data-radix-menu-content]')) {
      const r = el.getBoundingClientRect();
      if (r.width > 40 && r.height > 40) { out.menu_open = true; break; }
    }
  } catch (e) {}
  const wideFrame = (el) => {
    const f = el.querySelector('iframe');
    return !!f && f.getBoundingClientRect().width >= 300;
  };
  _dockedGate((el) => (el.innerText || '').trim(), (el, text) => text.length >= 40 || wideFrame(el),
    (el, text) => {
      out.open = true;
      out.width = Math.round(el.getBoundingClientRect().width);
      out.text_len = text.length;
    });
  return out;
})JS";

// Only the first match in document order is measured, and its position and text are not looked at,
// which makes this a looser test than kState. offsetWidth is 0 for an element that is not
// rendered.
const std::string kStillOpen = R"JS(() => {
  const el = document.querySelector('aside, [class*="artifact-panel"], [class*="side-panel"]');
  return !!el && el.offsetWidth > 100;
})JS";

// The selectors form one list, so the button earliest in the document wins, not the one whose
// selector is written first. True means a button was found and clicked; whether the panel went
// away has to be read separately.
const std::string kCloseClick = R"JS(() => {
  const btn = document.querySelector('aside button[aria-label="Close"], ' +
    '[class*="artifact-panel"] button[aria-label="Close"], aside button:has(svg[class*="close"]), ' +
    'button[data-testid="close-artifact"]');
  if (btn) btn.click();
  return !!btn;
})JS";

// Changes nothing on the page. The inner break stops only the collecting of cards, so every
// selector still gets its full count: if the first finds six elements, counts says 6, cards holds
// four, and later selectors add counts alone. No filter for user messages or attachments applies,
// so elements cardList rejects appear too. The panel limits (300 px wide, 40 % high, from 15 %
// rightwards) are looser than the gate's, which brings near misses into view; boxes with more than
// 12 children are skipped.
const std::string kSnapshot = R"JS(() => {
  const SELECTORS = [
    'button[data-testid*="artifact"]',
    '[data-testid*="artifact-preview"]',
    '[class*="artifact"][role="button"]',
    'button[aria-label*="Open the artifact"]',
    'button[aria-label*="research"]',
    'a[href*="/artifacts/"]',
  ];
  const counts = {}, cards = [], panels = [];
  for (const sel of SELECTORS) {
    let found = [];
    try { found = Array.from(document.querySelectorAll(sel)); } catch (e) {}
    counts[sel] = found.length;
    for (const el of found) {
      if (cards.length >= 4) break;
      const r = el.getBoundingClientRect();
      cards.push({
        s: sel.slice(0, 28),
        t: (el.textContent || '').trim().slice(0, 50),
        a: (el.getAttribute('aria-label') || '').slice(0, 36),
        w: Math.round(r.width), h: Math.round(r.height), y: Math.round(r.top),
      });
    }
  }
  const vw = window.innerWidth || 0, vh = window.innerHeight || 0;
  for (const el of document.querySelectorAll('div, aside, section')) {
    if (panels.length >= 6) break;
    const r = el.getBoundingClientRect();
    if (r.width < 300 || r.height < 0.4 * vh || r.left < 0.15 * vw) continue;
    if (el.children.length > 12) continue;
    panels.push({
      tag: el.tagName,
      c: String(el.className || '').slice(0, 40),
      w: Math.round(r.width), l: Math.round(r.left), r: Math.round(r.right), h: Math.round(r.height),
      tl: (el.innerText || '').length,
    });
  }
  return { counts, cards, panels };
})JS";

// The host placeholders stand unquoted, so with_hosts must turn them into JavaScript string
// expressions before the script can parse. The geometric fallback carries its own copy of the
// gate's limits, without the navigation test, so a change to _PANEL_GATE_JS does not reach it.
// Without a root, steps and sections stay empty and links come from the whole document outside
// navigation. Steps keep the last 15, so of 40 the 26th to 40th remain; sections and links keep
// their first entries. Only links are deduplicated.
const std::string kWalker = with_hosts(R"JS(() => {
  const out = { steps: [], sections: [], source_urls: [], root: '' };
  const vw = window.innerWidth || document.documentElement.clientWidth;
  const vh = window.innerHeight || document.documentElement.clientHeight;
  const CHAT_MARKERS = '[data-message-author-role="user"], [data-testid="user-message"], .font-claude-message';
  let root = document.querySelector('[data-testid="artifact-content"], [class*="artifact-panel"]');
  if (root) {
    const r = root.getBoundingClientRect();
    if (r.width < 200 || r.height < 150) root = null; else out.root = 'class';
  }
  if (!root) {
    let bestLen = -1, bestArea = 0;
    for (const el of document.querySelectorAll('div, aside, section')) {
      const r = el.getBoundingClientRect();
      if (r.width < 380 || r.width > 0.75 * vw) continue;
      if (r.left < 0.22 * vw || r.right < vw - 40 || r.height < 0.5 * vh) continue;
      if (el.querySelector(CHAT_MARKERS)) continue;
      const text = el.innerText || '';
      if (text.length < 40) continue;
      const area = r.width * r.height;
      if (text.length > bestLen || (text.length === bestLen && area < bestArea)) {
        root = el; bestLen = text.length; bestArea = area;
      }
    }
    if (root) out.root = 'geo';
  }
  if (root) {
    for (const el of root.querySelectorAll('li, [role="listitem"], [class*="step"], [class*="checklist"] > div, [class*="task"] > div, [class*="activity"]')) {
      const t = (el.innerText || '').trim();
      if (t.length >= 5 && t.length < 240) out.steps.push(t.slice(0, 220));
    }
    for (const el of root.querySelectorAll('h1, h2, h3')) {
      const t = (el.innerText || '').trim();
      if (t.length >= 2 && t.length < 120) out.sections.push(t);
    }
  }
  const seen = new Set();
  for (const a of (root || document).querySelectorAll('a[href^="http"]')) {
    if (!root && a.closest('nav, aside, [class*="sidebar" i]')) continue;
    const href = a.href || '';
    if (!href || href.length >= 500) continue;
    if (href.includes(@@claude_host@@) || href.includes(@@claude_company@@) || seen.has(href)) continue;
    seen.add(href);
    out.source_urls.push(href);
  }
  out.steps = out.steps.slice(-15);
  out.sections = out.sections.slice(0, 20);
  out.source_urls = out.source_urls.slice(0, 50);
  return out;
})JS");

}  // namespace artifact_js
}  // namespace zv::browser::claude
