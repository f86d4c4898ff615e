/*
 * Builds the scripts that judge a Claude research conversation from its rendered text, links and
 * layout. Each one is a function head, a shared block of helpers, and its own body, joined once
 * when the constants are initialised. The snapshot script gathers everything worth showing and
 * derives a status from it; the detector returns raw signals and leaves the verdict to its caller;
 * the marker script answers a single yes or no. Because they share the done-line patterns and the
 * text-length helper, a change to a helper shifts the results of more than one script.
 */
#include "browser/claude/scripts.hpp"

#include "browser/hosts.hpp"
#include "browser/research_panel_js.hpp"

namespace zv::browser::claude::js {

namespace {

// The @@...@@ marks are not JavaScript, so this text must pass through with_hosts before it runs.
// ANCHORED_RE accepts "Research complete · 1,204 sources" but not "Research complete" alone, which
// ordinary prose could contain. A stop button's text must match a whole phrase, so "Stop sharing"
// is no match, while its aria-label only has to contain one. reportTextLen takes the largest
// length instead of a sum, since one report can show in several places: message 200, panel 9000
// and card 150 give 9000.
const char* const kHelpers = R"JS(
  const CLAUDE = @@claude_host@@, COMPANY = @@claude_company@@, PUBLISH = @@claude_publish_host@@;
  const textOf = (el) => (el && el.innerText) || '';
  const visibleText = () => (document.body ? textOf(document.body) : '');
  // Claude's done lines: research complete with a source count (· • — - or spaces between),
  // or the report-ready callout.
  const ANCHORED_RE = /research\s+complete(?:d)?\s*[\s\u00b7\u2022\u2014\-]+\d[\d,]*\s+sources?/i;
  const CALLOUT_RE = /\bBoom!\s+(?:Your\s+)?[Rr]esearch\s+report\s+is\s+ready\b/;
  // A research card's title followed by its source count and elapsed time.
  const CARD_TITLE_RE = /[\s\u00b7\u2022\u2014\-]+\d[\d,]*\s+sources?\s*[\s\u00b7\u2022\u2014\-]+\d+\s*[hms]/i;
  const CARD_SEL = '.font-claude-message [class*="artifact"], aside [class*="artifact"], aside [class*="card"]';
  const cardTitleDone = () => Array.from(document.querySelectorAll(CARD_SEL)).some((el) => CARD_TITLE_RE.test(textOf(el)));
  const stopButton = () => Array.from(document.querySelectorAll('button')).some((b) => {
    const text = (b.textContent || '').trim().toLowerCase();
    const label = (b.getAttribute('aria-label') || '').toLowerCase();
    return ['stop', 'stop generating', 'stop research', 'stop researching'].includes(text) ||
           label.includes('stop response') || label.includes('stop research') || label.includes('stop generating');
  });
  // The report's text length: the last message, raised to a side panel's and a research card's.
  const reportTextLen = () => {
    const msgs = document.querySelectorAll('.font-claude-message, .contents .prose');
    let len = msgs.length ? textOf(msgs[msgs.length - 1]).length : 0;
    const panel = document.querySelector('aside .prose, aside [class*="content"], [class*="artifact-panel"] .prose');
    if (panel) len = Math.max(len, textOf(panel).length);
    const card = document.querySelector('[class*="research-card"], [data-testid*="research"], [class*="research-report"]');
    if (card) len = Math.max(len, textOf(card).length);
    return len;
  };
)JS";

// The head opens the function and the body must close it. Helpers come first, so their constants
// are initialised before the body uses them, and a body must not redeclare one of their names at
// its top level. Hosts are filled in after joining, which covers marks in any of the pieces. This
// runs during static initialisation; kHelpers is a plain pointer to a literal and is already set
// by then.
std::string script(const char* head, const char* body) {
  return with_hosts(std::string(head) + kHelpers + kPanelRowsJs + body);
}

}  // namespace

// Ticker and links are kept apart: "1,204 sources and counting" sets searches and observed_sources
// to 1204, while sources counts distinct links, at most 50. Steps run from panel rows and card
// previews to the synthesised lines, and the final progress is the last tool use, else the last
// step. A done line doesn't complete the status while a stop button, streaming mark, ticker or
// activity phrase remains. Without activity, any report text or source reads as complete even with
// no done line. The try blocks keep a failed card or panel read from losing the whole snapshot.
const std::string kProgress = script("() => {", R"JS(
  const r = { status: 'unknown', phase: '', progress: '', thinking: '', sources: 0,
              source_urls: [], sections: [], steps: [], tool_uses: [], partial_text_len: 0,
              plan: '', model: '', title: '', panel_open: false, searches: 0 };

  const titleEl = document.querySelector('[data-conversation-title], .conversation-title, header h1, h1.truncate, [data-testid="conversation-title"]');
  if (titleEl) r.title = textOf(titleEl).slice(0, 100);
  else {
    let t = document.title.replace(/ - Claude$/, '');
    if (t === 'Claude') t = '';
    r.title = t.slice(0, 100);
  }
  const modelEl = document.querySelector('.model-selector, [data-testid="model-name"]');
  if (modelEl) r.model = textOf(modelEl).slice(0, 50);
  const thinkingEl = document.querySelector('[data-is-thinking="true"], .thinking-content, .thinking-block');
  if (thinkingEl) r.thinking = textOf(thinkingEl).slice(0, 500);

  const body = visibleText();
  const ticker = body.match(/(\d[\d,]*)\s+sources?\s+and\s+counting/i);
  const liveCount = ticker ? parseInt(ticker[1].replace(/,/g, ''), 10) : 0;
  const researchDone =
    /research\s+complete(?:d)?(?:\s+in)?(?:[\s\u00b7\u2022\u2014\-]+\d[\d,]*\s+sources?)?(?:[\s\u00b7\u2022\u2014\-]+\d+(?:[hms]|\s*(?:hour|min|sec)))?/i.test(body) ||
    CALLOUT_RE.test(body);

  r.tool_uses = Array.from(document.querySelectorAll('.tool-use-content, [data-tool-name], .tool-result, [class*="tool-use"], [class*="tool_use"], [data-testid*="tool"], .font-claude-message [class*="border"][class*="rounded"]'))
    .map((el) => {
      const name = el.getAttribute('data-tool-name') || '';
      const text = textOf(el).slice(0, 200);
      return name ? name + ': ' + text : text;
    })
    .filter((t) => t.length > 3);

  const urls = [];
  const take = (sel, keep) => {
    for (const a of document.querySelectorAll(sel)) {
      const href = a.href || '';
      if (href.startsWith('http') && keep(href)) urls.push(href);
    }
  };
  const notClaude = (h) => !h.includes(CLAUDE) && !h.includes(PUBLISH);
  take('.font-claude-message a[href*="http"], .contents a[href*="http"]', (h) => !h.includes(CLAUDE) && !h.includes(COMPANY));
  take('[class*="tool"] a[href], .tool-result a[href]', notClaude);
  take('aside a[href*="http"], [class*="artifact"] a[href*="http"]', notClaude);
  take('[class*="research"] a[href*="http"], [data-testid*="research"] a[href*="http"]', notClaude);
  r.source_urls = Array.from(new Set(urls)).slice(0, 50);
  r.sources = r.source_urls.length;

  // The ticker mixes searches and sources, so it never counts as addresses.
  r.observed_sources = liveCount;
  r.searches = liveCount;

  const CHROME_RE = /^(?:you|claude|chatgpt|gemini|notebooklm|gpt)\s+(?:said|responded)\b/i;
  r.sections = Array.from(document.querySelectorAll('aside h1, aside h2, aside h3, [class*="artifact"] h1, [class*="artifact"] h2, [class*="research"] h1, [class*="research"] h2, [class*="research"] h3'))
    .map((h) => textOf(h).slice(0, 80))
    .filter((t) => t.length > 1 && !CHROME_RE.test(t));

  r.partial_text_len = reportTextLen();

  try {
    let cardTitle = '';
    const collected = [];
    for (const card of document.querySelectorAll('.font-claude-message [class*="artifact"]')) {
      const t = textOf(card).trim();
      if (t.length < 10) continue;
      const lines = t.split('\n').map((l) => l.trim()).filter((l) => l.length >= 4 && l.length <= 199);
      if (!lines.length) continue;
      if (!cardTitle) cardTitle = lines[0];
      collected.push(...lines.slice(1, 8));
    }
    if (cardTitle && !r.title) r.title = cardTitle.slice(0, 100);
    r.steps.push(...collected.slice(0, 6));
    if (collected.length && !r.progress) r.progress = collected[collected.length - 1];
  } catch (e) {}

  try {
    const roots = Array.from(document.querySelectorAll('aside, [role="complementary"], [role="dialog"], [data-state="open"], [class*="artifact-panel"], [class*="research-panel"], [class*="side-panel" i], [class*="sidebar" i], [class*="drawer" i], [aria-label*="research" i], [aria-label*="sources" i], [aria-label*="activity" i]'))
      .filter((root) => {
        const box = root.getBoundingClientRect();
        return box.width >= 220 && box.height >= 150;
      });
    const walk = panelRows(roots);
    if (walk.rows.length) {
      r.panel_open = true;
      r.steps = walk.rows.slice(-15).map((x) => x.text).concat(r.steps);
      r.progress = panelProgress(walk);
    }
  } catch (e) {}

  if (r.thinking) r.steps.push('Thinking: ' + r.thinking.slice(0, 100));
  for (const use of r.tool_uses.slice(-5)) {
    const piece = use.slice(0, 120);
    r.steps.push(piece.toLowerCase().includes('earch') ? 'Searching: ' + piece : piece);
  }
  if (liveCount > 0) r.steps.push('Gathering sources (' + liveCount + ' and counting)');
  const hostsSeen = [];
  for (const u of r.source_urls) {
    let host;
    try { host = new URL(u).hostname.replace('www.', ''); } catch (e) { continue; }
    if (host && !hostsSeen.includes(host)) hostsSeen.push(host);
    if (hostsSeen.length === 5) break;
  }
  for (const host of hostsSeen) r.steps.push('Browsing ' + host);
  if (r.sections.length) r.steps.push('Building: ' + r.sections[r.sections.length - 1]);
  if (r.partial_text_len > 3000) r.steps.push('Artifact: ' + Math.round(r.partial_text_len / 1000) + 'k chars');
  if (researchDone) r.steps.push('Research completed');

  if (r.tool_uses.length) r.progress = r.tool_uses[r.tool_uses.length - 1].slice(0, 200);
  else if (r.steps.length) r.progress = r.steps[r.steps.length - 1];
  else if (liveCount > 0) r.progress = liveCount + ' sources and counting';

  if (r.sections.length >= 2) r.plan = 'Research structure: ' + r.sections.slice(0, 5).join(' → ');

  const lower = body.toLowerCase();
  const active = stopButton() ||
    !!document.querySelector('[data-is-streaming="true"], .streaming, [class*="animate-pulse"]') ||
    liveCount > 0 ||
    ['searching the web', 'analyzing sources', 'reading sources', 'browsing', 'conducting research', 'gathering information']
      .some((w) => lower.includes(w));

  if (researchDone && !active) { r.status = 'complete'; r.phase = 'done'; }
  else if (active) {
    r.status = 'generating';
    r.phase = r.thinking ? 'thinking' : (r.tool_uses.length || liveCount > 0) ? 'researching' : 'generating';
  } else if (r.partial_text_len > 0 || r.sources > 0) { r.status = 'complete'; r.phase = 'done'; }
  else { r.status = 'idle'; r.phase = 'waiting'; }
  return r;
})JS");

// An animation counts as a stop signal only while running on an element with an offsetParent. The
// panel is found by shape: in a 1600 by 900 window it must be 380 to 1200 wide, start at 352 or
// later, reach 1560 and be at least 450 high. Blocks holding chat messages are skipped, so the
// conversation column isn't taken for the report. The longest text wins, and on equal text the
// smaller area, which prefers the inner of two nested wrappers. Affordances need both a copy and a
// publish or share button no more than 96 pixels below the panel's top.
const std::string kDetect = script("() => {", R"JS(
  let hasStop = stopButton() || !!document.querySelector('[data-is-streaming="true"]');
  if (!hasStop) {
    for (const el of document.querySelectorAll('[class*="animate"], [class*="spin"], [class*="pulse"], [class*="loading"], .streaming')) {
      if (el.offsetParent === null || typeof el.getAnimations !== 'function') continue;
      if (el.getAnimations().some((a) => a.playState === 'running')) { hasStop = true; break; }
    }
  }
  const visible = visibleText();
  const anchoredDone = ANCHORED_RE.test(visible) || CALLOUT_RE.test(visible);
  const researchDone = anchoredDone || /research\s+complete(?:d)?\b/i.test(visible);
  const liveActive = /\d[\d,]*\s+sources?\s+and\s+counting/i.test(visible);
  const researchCardDone =
    !!document.querySelector('[data-research-status="complete"], [data-research-state="done"]') ||
    Array.from(document.querySelectorAll('[class*="card"], [class*="artifact"], button, div[role="button"]'))
      .some((el) => /research\s+complete(?:d)?\s*[\s\u00b7\u2022\u2014\-]/i.test(el.textContent || '')) ||
    cardTitleDone();

  let textLen = reportTextLen();
  let sources = document.querySelectorAll('.font-claude-message a[href^="http"], aside a[href^="http"]').length;
  let steps = document.querySelectorAll('[class*="research"] li, [class*="step"]').length;

  // The right-docked report panel, found by its shape where the class names find nothing.
  const vw = window.innerWidth || document.documentElement.clientWidth;
  const vh = window.innerHeight || document.documentElement.clientHeight;
  let panel = null, panelLen = 0, panelArea = 0;
  for (const el of document.querySelectorAll('div, aside, section')) {
    const box = el.getBoundingClientRect();
    if (box.width < 380 || box.width > 0.75 * vw || box.left < 0.22 * vw || box.right < vw - 40 || box.height < 0.5 * vh) continue;
    if (el.querySelector('[data-message-author-role="user"], [data-testid="user-message"], .font-claude-message')) continue;
    const len = textOf(el).length;
    if (len < 40) continue;
    const area = box.width * box.height;
    if (!panel || len > panelLen || (len === panelLen && area < panelArea)) {
      panel = el; panelLen = len; panelArea = area;
    }
  }
  let artifactAffordances = false;
  if (panel) {
    textLen = Math.max(textLen, panelLen);
    sources = Math.max(sources, panel.querySelectorAll('a[href^="http"]').length);
    steps = Math.max(steps, panel.querySelectorAll('li, [role="listitem"]').length);
    const top = panel.getBoundingClientRect().top;
    let copy = false, publish = false;
    for (const b of panel.querySelectorAll('button, [role="button"]')) {
      if (b.getBoundingClientRect().top - top > 96) continue;
      const aria = (b.getAttribute('aria-label') || '').toLowerCase();
      const text = (b.textContent || '').trim().toLowerCase();
      const label = aria ? aria : text.length < 30 ? text : '';
      if (!label) continue;
      if (/\bcopy\b/.test(label)) copy = true;
      if (/\b(publish|share)\b/.test(label)) publish = true;
      if (copy && publish) break;
    }
    artifactAffordances = copy && publish;
  }
  return { hasStop, researchDone, anchoredDone, researchCardDone, liveActive, artifactAffordances,
           textLen, sources, steps };
})JS");

// The anchored line or the callout is enough in both modes. A card reading "Market scan · 312
// sources · 14m" passes only when strict is false, because it names no completion and merely has
// the shape of a finished card. Unlike the detector, this script looks at neither the stop button
// nor the live ticker, so true means that a marker is on the page, not that all activity has
// ended.
const std::string kModernMarker = script("(strict) => {", R"JS(
  const visible = visibleText();
  if (ANCHORED_RE.test(visible) || CALLOUT_RE.test(visible)) return true;
  if (strict) return false;
  return cardTitleDone();
})JS");

}  // namespace zv::browser::claude::js
