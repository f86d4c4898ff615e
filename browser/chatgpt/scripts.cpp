/*
 * Builds the JavaScript that turns ChatGPT's pages into plain records, joining each script from a
 * head, a shared block of link and text helpers, and a body. One group reads progress from the
 * host page and the research frame, another clicks a control in the frame and reads what it
 * opened, and the last two report signs of completion. The scripts keep no state of their own
 * between runs; a click made by one reaches the next only through the page. The strings are built
 * during start-up, so globals in other source files must not depend on them while being
 * initialised.
 */
#include "browser/chatgpt/scripts.hpp"

#include "browser/hosts.hpp"

namespace zv::browser::chatgpt {

namespace {

// Helpers shared by the link readers: `outsideLink(href, withOldHost)` gives the address to
// keep or '' (redirector links of the chat host give their target, the service's own hosts
// and long addresses are dropped); `uniqueFirst50` keeps the first of each address.
const char* const kLinkHelpers = R"JS(
  const CHAT_HOST = @@chatgpt_host@@, COMPANY = @@chatgpt_company@@,
        OLD_HOST = @@chatgpt_old_host@@, SANDBOX = @@chatgpt_sandbox_label@@;
  const unwrapRedirect = (href) => {
    if (!(href.includes(CHAT_HOST + '/') && href.includes('url='))) return href;
    try {
      const inner = new URL(href).searchParams.get('url');
      if (inner) {
        const decoded = decodeURIComponent(inner);
        if (decoded.startsWith('http')) return decoded;
      }
    } catch (e) {}
    return href;
  };
  const ownHost = (href, withOldHost) =>
    href.includes(CHAT_HOST) || href.includes(COMPANY) || href.includes(SANDBOX) ||
    (withOldHost && href.includes(OLD_HOST));
  const linkOf = (el) => (typeof el.href === 'string' ? el.href : '');
  const uniqueFirst50 = (list) => Array.from(new Set(list)).slice(0, 50);
  // Frame links: shorter than 500 characters, none of the chat host, company or sandbox.
  const frameLinks = (root) => uniqueFirst50(
    Array.from(root.querySelectorAll('a[href^="http"]')).map(linkOf)
      .filter((h) => h.startsWith('http') && h.length < 500 && !ownHost(h, false)));
  // Host-page panel links: redirectors unwrapped, the service's hosts (old one too) dropped.
  const hostLinks = (root) => {
    const out = [];
    for (const a of root.querySelectorAll('a[href^="http"]')) {
      let href = linkOf(a);
      if (!href || href.length >= 500) continue;
      href = unwrapRedirect(href);
      if (ownHost(href, true)) continue;
      out.push(href);
    }
    return uniqueFirst50(out);
  };
  const textOf = (el) => (el && el.innerText) || '';
)JS";

// The head opens the arrow function and the body closes it, so the helpers become its locals and a
// body can use them undeclared. The `@@` marks stand unquoted in the helper block, so `with_hosts`
// has to leave complete JavaScript expressions there. Of the two link readers, `hostLinks` swaps a
// redirector for its target before testing the host, while `frameLinks` does no unwrapping and
// therefore drops chat-host redirectors, but keeps links to the old host. The limit of 500
// characters applies to the address before unwrapping. Duplicates go first and the cut to 50 comes
// after.
std::string script(const char* head, const char* body) {
  return with_hosts(std::string(head) + kLinkHelpers + body);
}

}  // namespace

// Works on the last `article`, or else on the parent of the last assistant message. The status
// line is the topmost visible text that looks like a status; on equal tops the earlier element
// wins. Steps are verb lines of at least 8 characters, or site-name chips outside the prose, kept
// once per first 80 characters and cut to the last 15. "Thinking", with exactly 8 letters, can be
// both. Beyond 8000 elements this scan is skipped, leaving both empty, while links, headings and
// counts are still read. `searches` is the largest count of any kind: "12 searches, 40 sources"
// gives 40.
const std::string _CHATGPT_INLINE_ACTIVITY_JS = script("() => {", R"JS(
  const container = document.querySelector('main') || document.body;
  if (!container) return null;
  const articles = container.querySelectorAll('article');
  let turn = articles.length ? articles[articles.length - 1] : null;
  if (!turn) {
    const msgs = container.querySelectorAll('[data-message-author-role="assistant"]');
    if (msgs.length) {
      const last = msgs[msgs.length - 1];
      turn = last.parentElement || last;
    }
  }
  if (!turn) return null;
  const out = { steps: [], source_urls: [], sections: [], searches: 0, partial_text_len: 0,
                progress: '', status_line: '', expanded: false };
  out.partial_text_len = textOf(turn).trim().length;

  // An open drawer is a real box of text; a stray aria-expanded chip never counts.
  for (const el of turn.querySelectorAll('[class*="thought" i], [class*="activity" i], [data-testid*="thought" i]')) {
    const box = el.getBoundingClientRect();
    if (box.height >= 60 && box.width >= 120 && textOf(el).trim().length >= 40) {
      out.expanded = true;
      break;
    }
  }

  const countRe = /\b\d+\s+(?:searches?|sources?|results?|citations?)\b/i;
  const statusRe = /^(?:[\w.+-]{1,12}\s+)?(?:thinking|reasoning|researching)\b/i;
  const verbRe = /^(?:checking|searching|looking|browsing|investigating|analyzing|reading|exploring|visiting|researching|thinking|reasoning|gathering|reviewing|consulting|comparing|evaluating|considering|drafting|writing|finalizing|finalising|summari[zs]ing|confirming|synthesi[zs]ing|thought)\b/i;
  const ellipsisRe = /(?:\.{3}|\u2026)\s*$/;
  const chipRe = /^[a-z0-9][a-z0-9.-]{2,60}\.[a-z]{2,10}$/i;

  let all = [];
  try {
    all = turn.querySelectorAll('*');
    if (all.length > 8000) all = [];
  } catch (e) {
    all = [];
  }
  let bestTop = Infinity;
  const seen = new Set();
  for (const el of all) {
    if (el.children.length > 3) continue;
    const s = textOf(el).trim();
    if (!s || s.length < 4 || s.length > 300) continue;
    if ((s.match(/\n/g) || []).length > 3) continue;
    const box = el.getBoundingClientRect();
    if (!box.width || !box.height) continue;
    const statusLike = (statusRe.test(s) && s.length <= 60) ||
                       (ellipsisRe.test(s) && s.length >= 8 && s.length <= 240) ||
                       (countRe.test(s) && s.length <= 160);
    if (statusLike && box.top < bestTop) {
      bestTop = box.top;
      out.status_line = s.slice(0, 200);
    }
    const inProse = !!el.closest('.markdown');
    const take = (verbRe.test(s) && s.length >= 8) || (!inProse && chipRe.test(s));
    if (!take) continue;
    const key = s.slice(0, 80);
    if (seen.has(key)) continue;
    seen.add(key);
    out.steps.push(s.slice(0, 220));
  }
  out.steps = out.steps.slice(-15);
  out.source_urls = hostLinks(turn);
  try {
    const re = /(\d+)\s+(?:websites?|sources?|searches?|sites?|results?|citations?)\b/gi;
    const text = textOf(turn);
    let m, most = 0;
    while ((m = re.exec(text)) !== null) most = Math.max(most, parseInt(m[1], 10) || 0);
    out.searches = most;
  } catch (e) {
    out.searches = 0;
  }
  out.sections = Array.from(turn.querySelectorAll('h1, h2, h3'))
    .map((h) => textOf(h).trim()).filter((s) => s.length >= 2 && s.length <= 119).slice(0, 20);
  out.progress = out.status_line || (out.steps.length ? out.steps[out.steps.length - 1] : '');
  return out;
})JS");

namespace js {

// Gives the base record that the other readings are merged into; `status`, `phase`, `plan` and
// `panel_open` keep their starting values here. The activity strip must open with a verb and hold
// a count, and the one with the greatest top wins, the earlier element on a tie. "Researching 5
// searches, 20 sources" sets `searches` to 5, while "Reading 20 sources" leaves it 0. The strip
// scan has its own `try`, so its failure does not lose the remaining fields. `sources` is counted
// after duplicates and the cap, so it never exceeds 50. The text length is the longer of last
// message and canvas.
const std::string kHostPage = script("() => {", R"JS(
  const r = { status: 'unknown', phase: '', progress: '', thinking: '', sources: 0,
              source_urls: [], sections: [], steps: [], partial_text_len: 0, plan: '',
              model: '', title: '', dr_active: false, dr_done_text: false,
              has_stop_btn: false, panel_open: false, searches: 0 };
  const model = document.querySelector('[data-testid="model-selector"], .model-label');
  if (model) r.model = textOf(model).slice(0, 50);
  const title = document.querySelector('h1, [data-testid="conversation-title"]');
  if (title) r.title = textOf(title).slice(0, 100);

  const stopWords = ['stop', 'stop generating', 'stop research'];
  r.has_stop_btn = !!document.querySelector('button[aria-label="Stop generating"], button[aria-label*="Stop"], button[data-testid="stop-button"], button[data-testid*="stop"]') ||
    Array.from(document.querySelectorAll('button'))
      .some((b) => stopWords.includes((b.textContent || '').trim().toLowerCase()));

  const body = document.body ? textOf(document.body).toLowerCase() : '';
  r.dr_active = ['researching', 'sources found', 'sources and counting', 'searching the web',
                 'reading sources', 'analyzing', 'deep research', 'looking into', 'investigating']
    .some((k) => body.includes(k));

  // The collapsed activity strip: the lowest line on screen with a verb and a count.
  try {
    const verbRe = /^(thinking|reasoning|searching|looking|browsing|investigating|analyzing|reading|exploring|checking|visiting|researching|confirming|summari[zs]ing|synthesi[zs]ing|drafting|finali[zs]ing)\b/i;
    const countRe = /\b\d+\s+(?:searches?|sources?|results?)\b/i;
    let best = null, bestTop = -1;
    for (const el of document.querySelectorAll('div, button, [role="button"], li')) {
      const s = textOf(el).trim();
      if (!s || s.length < 6 || s.length > 220) continue;
      if (!verbRe.test(s) || !countRe.test(s)) continue;
      const box = el.getBoundingClientRect();
      if (!box.width || !box.height) continue;
      if (box.top > bestTop) {
        bestTop = box.top;
        best = s;
      }
    }
    if (best !== null) {
      r.progress = best.slice(0, 200);
      r.steps = [r.progress];
      const m = best.match(/(\d+)\s+searches?/i);
      r.searches = m ? parseInt(m[1], 10) : 0;
    }
  } catch (e) {}

  r.dr_done_text = ['research completed', 'research complete', 'finished research',
                    'deep research completed'].some((k) => body.includes(k));
  const thinking = document.querySelector('.thinking-text, [data-thinking], .research-progress, .step-text');
  if (thinking) r.thinking = textOf(thinking).slice(0, 500);

  const links = [];
  for (const el of document.querySelectorAll('.citation, .source-link, [data-citation], [data-message-author-role="assistant"] a[href*="http"], [data-testid="canvas"] a[href*="http"], .canvas-container a[href*="http"]')) {
    const href = linkOf(el);
    if (!href.startsWith('http') || ownHost(href, true) || href.length >= 500) continue;
    links.push(href);
  }
  r.source_urls = uniqueFirst50(links);
  r.sources = r.source_urls.length;

  r.sections = Array.from(document.querySelectorAll('[data-message-author-role="assistant"] h1, [data-message-author-role="assistant"] h2, [data-message-author-role="assistant"] h3'))
    .map((h) => textOf(h).slice(0, 80));

  const msgs = document.querySelectorAll('[data-message-author-role="assistant"]');
  if (msgs.length) r.partial_text_len = textOf(msgs[msgs.length - 1]).length;
  const canvas = document.querySelector('[data-testid="canvas"], .canvas-container, .canvas-content');
  if (canvas && textOf(canvas).length > r.partial_text_len) r.partial_text_len = textOf(canvas).length;
  return r;
})JS");

// Tries the selectors in order and takes the first box that is large enough, holds 50 characters
// and reaches at least 55% across the window: x = 550 when it is 1000 wide. With no such box the
// empty record comes back with `panel_found` false, not null. An element containing list items is
// skipped so that the items are reported one by one, and short all-capital headings are dropped.
// Progress comes from the first row with a spinner, then the first verb row without a check mark,
// then the last row. That search covers all rows, so the text may be absent from the 15 steps
// returned.
const std::string kSidePanel = script("() => {", R"JS(
  const out = { steps: [], source_urls: [], sections: [], progress: '', panel_found: false };
  const roots = ['aside', '[role="complementary"]', '[role="region"]', '[aria-label*="source" i]',
                 '[aria-label*="research" i]', '[aria-label*="activity" i]',
                 '[class*="panel" i][class*="side" i]', '[class*="research" i][class*="panel" i]',
                 '[class*="activity" i][class*="panel" i]'];
  const vw = window.innerWidth;
  let root = null;
  for (const sel of roots) {
    for (const el of document.querySelectorAll(sel)) {
      const box = el.getBoundingClientRect();
      if (box.width >= 280 && box.height >= 200 && box.right >= 0.55 * vw &&
          textOf(el).trim().length >= 50) {
        root = el;
        break;
      }
    }
    if (root) break;
  }
  if (!root) return out;
  out.panel_found = true;

  const rowRe = /^(checking|searching|looking|browsing|investigating|analyzing|reading|exploring|visiting|researching|thinking|reasoning|gathering|reviewing|consulting|comparing|evaluating|considering|drafting|writing|finalizing|finalising|summari[zs]ing|confirming|synthesi[zs]ing)\b/i;
  const rows = [];
  const seen = new Set();
  for (const el of root.querySelectorAll('li, [role="listitem"], div, p, button, [role="button"]')) {
    const s = textOf(el).trim();
    if (!s || s.length < 12 || s.length > 240) continue;
    if (el.querySelector('li, [role="listitem"]')) continue;
    if (s === s.toUpperCase() && s.length < 30) continue;
    if ((s.match(/[A-Za-z]/g) || []).length < 8) continue;
    if ((s.match(/\n/g) || []).length > 3) continue;
    const key = s.slice(0, 80);
    if (seen.has(key)) continue;
    seen.add(key);
    rows.push({
      text: s.slice(0, 220),
      check: !!el.querySelector('svg[class*="check"], svg[data-icon*="check"], [aria-label*="completed" i]'),
      spin: !!el.querySelector('svg[class*="spin"], svg[class*="loader"], [class*="animate-spin"], [aria-busy="true"]'),
      verb: rowRe.test(s),
    });
  }
  out.steps = rows.slice(-15).map((row) => row.text);
  const live = rows.find((row) => row.spin) || rows.find((row) => row.verb && !row.check) ||
               rows[rows.length - 1];
  if (live) out.progress = live.text.slice(0, 160);
  out.source_urls = hostLinks(root);
  out.sections = Array.from(root.querySelectorAll('h1, h2, h3'))
    .map((h) => textOf(h).trim().slice(0, 80)).filter((s) => s.length > 1);
  return out;
})JS");

// Steps are trimmed, cut to 180 characters, freed of very short ones and then reduced to the last
// 12; repeats are not removed, so nested matches may give the same text twice. `partial_text_len`
// counts the visible text of the whole frame, not just the report. `is_active` and `is_done` are
// separate substring tests and can both be true: "Research completed" next to a source called
// "Reading list" sets both.
const std::string kResearchFrame = script("() => {", R"JS(
  const steps = Array.from(document.querySelectorAll('[class*="step"], [class*="activity"], [class*="timeline"] li, [data-step], [class*="research-step"], li[class*="activity"], [role="listitem"]'))
    .map((el) => textOf(el).trim().slice(0, 180)).filter((s) => s.length > 3).slice(-12);
  const body = document.body ? textOf(document.body) : '';
  const low = body.toLowerCase();
  return {
    steps,
    source_urls: frameLinks(document),
    sections: Array.from(document.querySelectorAll('h1, h2, h3'))
      .map((h) => textOf(h).trim().slice(0, 80)).filter((s) => s.length > 1),
    partial_text_len: body.length,
    progress: steps.length ? steps[steps.length - 1] : '',
    thinking: '',
    is_active: ['researching', 'searching', 'reading', 'analyzing', 'sources found',
                'sources and counting', 'browsing'].some((k) => low.includes(k)),
    is_done: ['research completed', 'finished research', 'deep research completed']
      .some((k) => low.includes(k)),
  };
})JS");

// Acts on the first matching control and then returns, so one run makes at most one click.
// "Sources", "Cited sources" and "12 sources" match as whole texts; "12 sources found" does not,
// unless the aria-label matches. The `aria-expanded` test has to come before the click, because
// clicking an open toggle would close the list, and snapshots are taken repeatedly on the same
// page.
const std::string kSourcesControl = script("() => {", R"JS(
  for (const el of document.querySelectorAll('button, [role="button"]')) {
    const text = (el.textContent || '').trim().toLowerCase();
    const label = (el.getAttribute('aria-label') || '').toLowerCase();
    if (!(text === 'sources' || text === 'cited sources' || /^\d+\s+sources?$/.test(text) ||
          label.includes('cited source') || label === 'sources')) continue;
    if (el.getAttribute('aria-expanded') === 'true')
      return { clicked: false, alreadyExpanded: true, label: text || label };
    el.click();
    return { clicked: true, label: text || label };
  }
  return { clicked: false, found: false };
})JS");

// Covers the whole document and not just the opened list, so links that were there before the
// click come back too, and the cap of 50 is shared between them in document order.
const std::string kFrameLinks = script("() => {", R"JS(
  return { source_urls: frameLinks(document) };
})JS");

// A row counts when it has a check mark, a spinner or a leading verb. The live row is the first
// with a spinner, else the first verb row without a check mark: given a checked "Reading docs" and
// an unchecked "Searching news", the second is chosen. There is no fallback to the last row, since
// the chosen one gets clicked. Rows hold their element for that click, but only text goes into the
// result, which must stay a plain record. Both flags stay false when no row is live.
const std::string kPlanRows = script("() => {", R"JS(
  const verbRe = /^(thinking|reasoning|searching|looking|browsing|investigating|analyzing|reading|exploring|checking|visiting|researching|confirming|summari[zs]ing|synthesi[zs]ing|drafting|finali[zs]ing)\b/i;
  const rows = [];
  const seen = new Set();
  for (const el of document.querySelectorAll('div, li, [role="listitem"], button, [role="button"]')) {
    const s = textOf(el).trim();
    if (!s || s.length < 4 || s.length > 220) continue;
    const check = !!el.querySelector('svg[class*="check"], svg[data-icon*="check"]');
    const spin = !!el.querySelector('svg[class*="spin"], svg[class*="loader"], [class*="animate-spin"]');
    const verb = verbRe.test(s);
    if (!check && !spin && !verb) continue;
    const key = s.slice(0, 60);
    if (seen.has(key)) continue;
    seen.add(key);
    rows.push({ el, text: s, check, spin, verb });
  }
  const out = { steps: rows.map((row) => row.text.slice(0, 200)).slice(-15), live_label: '',
                clicked: false, already_expanded: false };
  const live = rows.find((row) => row.spin) || rows.find((row) => row.verb && !row.check);
  if (live) {
    out.live_label = live.text.slice(0, 160);
    if (live.el.getAttribute('aria-expanded') === 'true') {
      out.already_expanded = true;
    } else {
      live.el.click();
      out.clicked = true;
    }
  }
  return out;
})JS");

// Takes the first expanded element in document order. When nothing is marked expanded it reads the
// whole document, which gives the same result as `kFrameLinks`.
const std::string kExpandedLinks = script("() => {", R"JS(
  return { source_urls: frameLinks(document.querySelector('[aria-expanded="true"]') || document) };
})JS");

// `doneMarker` is true when any of four signs is present; `hasStop` is reported apart, so both can
// be true at once. "Thought for" needs a digit after it, so "Thought for 12s" counts and "Thought
// for a moment" does not. The visible text may say just "research complete", but the search that
// includes hidden nodes demands a duration or a count, as in "Research completed in 14m". The
// document panel must end within 40 pixels of the window's right edge, or beyond it, and have its
// download control no more than 96 pixels below its top; `break scan` leaves both loops at the
// first hit.
const std::string kDetectHost = script("() => {", R"JS(
  const stopWords = ['stop', 'stop generating', 'stop research'];
  const hasStop = !!document.querySelector('button[aria-label="Stop generating"], button[aria-label*="Stop"], button[data-testid="stop-button"], button[data-testid*="stop"]') ||
    Array.from(document.querySelectorAll('button'))
      .some((b) => stopWords.includes((b.textContent || '').trim().toLowerCase()));
  const visible = document.body ? textOf(document.body) : '';
  const thoughtFor = /thought for\s+\d/i.test(visible);
  const researchDone = /research\s+complete(?:d)?(?:[\s\u00b7\u2022\u2014\-]+\d[\d,]*\s+sources?)?/i.test(visible);
  // textContent also holds collapsed and hidden nodes.
  const all = document.body ? (document.body.textContent || '') : '';
  const completedChip = /research\s+complete(?:d)?\s+in\s+\d+\s*[hms]/i.test(all) ||
                        /research\s+complete(?:d)?\s*[\u00b7\u2022]\s*\d[\d,]*\s+(?:citations?|sources?)/i.test(all);

  // A right-docked document panel with a download control in its header strip.
  let docPanelAffordances = false;
  const vw = window.innerWidth || document.documentElement.clientWidth;
  const vh = window.innerHeight || document.documentElement.clientHeight;
  scan: for (const panel of document.querySelectorAll('div, aside, section')) {
    const box = panel.getBoundingClientRect();
    if (box.width < 380 || box.right < vw - 40 || box.height < 0.5 * vh) continue;
    for (const b of panel.querySelectorAll('button, [role="button"]')) {
      if (b.getBoundingClientRect().top - box.top > 96) continue;
      const words = [b.getAttribute('aria-label') || '', b.getAttribute('title') || '',
                     b.getAttribute('data-testid') || ''].join(' ').toLowerCase();
      if (/download/.test(words)) {
        docPanelAffordances = true;
        break scan;
      }
    }
  }

  const msgs = document.querySelectorAll('[data-message-author-role="assistant"]');
  return {
    hasStop, thoughtFor, researchDone, completedChip, docPanelAffordances,
    doneMarker: thoughtFor || researchDone || completedChip || docPanelAffordances,
    hostLen: msgs.length ? textOf(msgs[msgs.length - 1]).length : 0,
    sources: document.querySelectorAll('a[href^="http"][target="_blank"]').length,
    steps: document.querySelectorAll('[class*="research"] li, [class*="step"], [class*="task"]').length,
  };
})JS");

// A narrower check than the host one: it looks at visible text only, with no hidden-node search
// and no document panel. `len` measures the whole frame, whereas `hostLen` measures just the last
// assistant message, so the two are not on the same scale. `sources` counts link elements that
// open a new tab, not distinct addresses: three links to one page count as 3.
const std::string kDetectFrame = script("() => {", R"JS(
  const hasStop = Array.from(document.querySelectorAll('button')).some((b) => {
    const text = (b.textContent || '').trim().toLowerCase();
    return text === 'stop' || text === 'stop research' ||
           (b.getAttribute('aria-label') || '').toLowerCase().includes('stop');
  });
  const visible = document.body ? textOf(document.body) : '';
  return {
    hasStop,
    doneMarker: /thought for\s+\d/i.test(visible) ||
                /research\s+complete(?:d)?(?:[\s\u00b7\u2022\u2014\-]+\d[\d,]*\s+sources?)?/i.test(visible),
    len: visible.length,
    sources: document.querySelectorAll('a[href^="http"][target="_blank"]').length,
    steps: document.querySelectorAll('[class*="research"] li, [class*="step"], [class*="task"]').length,
  };
})JS");

}  // namespace js
}  // namespace zv::browser::chatgpt
