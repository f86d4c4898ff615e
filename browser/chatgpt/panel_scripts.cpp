// Page scripts of ChatGPT's activity view: is a side panel open, its close button, the
// opener that clicks the live status line, the thread snapshot a miss is logged with, and
// the side-panel walker of the tracking scrape.
#include "browser/chatgpt/panel.hpp"

#include "browser/hosts.hpp"

namespace zv::browser::chatgpt {

// First looks for a heading of at most 40 characters in the right half of the window and climbs
// from it, through at most eight nodes, to one of panel size. In a window 1000 wide that means 200
// to 600 wide, at least 150 high, with its right edge beyond 550. Containers holding the message
// composer are refused, as they wrap the conversation itself. The second pass tries labelled
// containers, which need 240 by 200 and at least 50 characters of text. An error in one pass or
// selector falls through to the next.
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

// Collects roots in order of confidence: panels reached by climbing from an "Activity" or "Deep
// research" heading first, then labelled containers. The same element may be listed twice, which
// only repeats the button search. The composer is not tested here, unlike in the open probe.
// Visible text takes precedence over the aria-label, so a button reading "Share" is passed over
// even if its label mentions closing. A label must be exactly an x or cross sign, or contain
// "close". The first click that does not throw ends the search; without one the result is false.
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

// One argument, `skipStructural`. Passes: structural (interactive or animated nodes just
// below the last user message), dialog (plan dialogs and their strips), global (the document
// and every open shadow root). No pass picks a node inside a navigation region or inside a
// link that leads off the page: a sidebar conversation titled "Analyzing ..." or a short
// link in the answer would otherwise take the tab away from its conversation.
const std::string _CHATGPT_OPENER_JS = R"JS((skipStructural) => {
  const NODE_CAP = 8000;
  const COUNT = /\b\d+\s+(?:searches?|sources?|results?|citations?)\b/i;
  const COMPLETED = /\bresearch\s+completed\b|\bcompleted\s+in\s+\d+\s*(?:s|m|min|h)\b/i;
  const STATUS_LINE = /^(?:[\w.+-]{1,12}\s+)?(?:thinking|reasoning|researching)\b/i;
  const VERB_ONLY = /^(thinking|reasoning|searching|looking|browsing|investigating|analyzing|reading|exploring|checking|visiting|researching)\b/i;
  const ELLIPSIS = /(?:\.{3}|\u2026)\s*$/;
  const DIAG = { roots: 0, walked: 0, cappedRoots: 0, maxNodes: 0, structuralCapped: false };
  const textOf = (el) => (el.innerText || el.textContent || '').trim();
  const centre = (b) => ({ cx: b.left + b.width / 2, cy: b.top + b.height / 2,
                           vw: window.innerWidth, vh: window.innerHeight });

  // The page's own address, and the way up from a node across shadow-root boundaries.
  const here = location.href.split('#')[0];
  const up = (n) => {
    if (n.parentElement) return n.parentElement;
    const root = n.getRootNode ? n.getRootNode() : null;
    return root && root !== n && root.host ? root.host : null;
  };
  const leadsOffPage = (a) => {
    const raw = (a.getAttribute('href') || '').trim();
    if (raw.startsWith('#')) return false;
    try {
      return new URL(raw, document.baseURI).href.split('#')[0] !== here;
    } catch (e) {
      return true;
    }
  };
  const offLimits = (el) => {
    try {
      for (let n = el; n; n = up(n)) {
        if (n.nodeType !== 1) continue;
        if (n.tagName === 'NAV' || n.getAttribute('role') === 'navigation') return true;
        if ((n.tagName === 'A' || n.tagName === 'AREA') && n.hasAttribute('href') && leadsOffPage(n))
          return true;
      }
      return false;
    } catch (e) {
      return true;
    }
  };

  const findHitsIn = (root) => {
    let all;
    try {
      all = root.querySelectorAll('*');
    } catch (e) {
      return [];
    }
    DIAG.roots += 1;
    if (all.length > DIAG.maxNodes) DIAG.maxNodes = all.length;
    if (all.length > NODE_CAP) {
      DIAG.cappedRoots += 1;
      return [];
    }
    DIAG.walked += all.length;
    const hits = [];
    for (const el of all) {
      const t = textOf(el);
      if (!t || t.length < 4 || t.length > 300) continue;
      const hasCount = COUNT.test(t);
      const hasVerb = VERB_ONLY.test(t);
      const hasEllipsis = ELLIPSIS.test(t) && t.length >= 12 && t.length <= 240;
      const hasCompleted = COMPLETED.test(t) && t.length <= 120;
      const hasStatusLine = STATUS_LINE.test(t) && t.length <= 60;
      if (!(hasCount || hasVerb || hasEllipsis || hasCompleted || hasStatusLine)) continue;
      const b = el.getBoundingClientRect();
      if (!b.width || !b.height) continue;
      if (offLimits(el)) continue;
      hits.push({ el, top: b.top, len: t.length, hasCount, hasVerb, hasEllipsis, hasCompleted,
                  hasStatusLine });
    }
    return hits;
  };

  const hitScore = (h) => {
    if (h.hasEllipsis && h.hasVerb) return 5;
    if (h.hasEllipsis && h.hasCount) return 4.5;
    if (h.hasCompleted) return 4;
    if (h.hasEllipsis) return 3.5;
    if (h.hasStatusLine) return 3.2;
    if (h.hasVerb && h.hasCount) return 3;
    if (h.hasVerb) return 2;
    if (h.hasCount) return 1;
    return 0;
  };
  // Stable: ties keep the order the hits were found in.
  const best = (hits) => hits.map((h) => ({ h, s: hitScore(h) }))
    .sort((a, b) => (b.s - a.s) || (b.h.top - a.h.top) || (a.h.len - b.h.len))[0].h;

  const clickAndReturn = (target, candidates, scope) => {
    const label = textOf(target).slice(0, 160);
    for (let n = target, i = 0; n && i < 6; n = n.parentElement, i++) {
      if (n.getAttribute('aria-expanded') === 'true') {
        return { found: true, alreadyExpanded: true, label, candidates, scope,
                 bbox: centre(target.getBoundingClientRect()) };
      }
    }
    let clicked = false, clickedTag = '', error = '', bbox = null;
    for (let n = target, i = 0; n && i < 6; n = n.parentElement, i++) {
      try {
        const c = centre(n.getBoundingClientRect());
        for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click']) {
          n.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, view: window,
                                                 clientX: c.cx, clientY: c.cy, button: 0 }));
        }
        const role = n.getAttribute('role') || '';
        clicked = true;
        clickedTag = n.tagName + (role ? '[' + role + ']' : '');
        bbox = c;
        break;
      } catch (e) {
        error = String((e && e.message) || e);
      }
    }
    return { found: true, clicked, label, candidates, clickedTag, scope, error, bbox };
  };

  // Pass 0: what lies just below the last user message and reacts to a click or moves.
  let lub = -1;
  try {
    for (const u of document.querySelectorAll('[data-message-author-role="user"]')) {
      const bottom = u.getBoundingClientRect().bottom;
      lub = lub === -1 ? bottom : Math.max(lub, bottom);
    }
  } catch (e) {}
  if (!skipStructural && lub > 0) {
    const scope = document.querySelector('main') || document.body;
    let nodes = [];
    try {
      nodes = scope ? Array.from(scope.querySelectorAll('*')) : [];
    } catch (e) {
      nodes = [];
    }
    if (nodes.length > DIAG.maxNodes) DIAG.maxNodes = nodes.length;
    if (nodes.length > NODE_CAP) {
      DIAG.cappedRoots += 1;
      DIAG.structuralCapped = true;
    } else {
      DIAG.roots += 1;
      DIAG.walked += nodes.length;
      const EXCLUDED = 'form, [data-testid*="composer" i], #prompt-textarea, header, [role="toolbar"], nav';
      const interactive = (el) => {
        for (let n = el, i = 0; n && i < 6; n = n.parentElement, i++) {
          if (n.tagName === 'BUTTON' || n.getAttribute('role') === 'button') return true;
          if (n.hasAttribute('tabindex') && parseInt(n.getAttribute('tabindex'), 10) >= 0) return true;
        }
        return false;
      };
      const moving = (el) => {
        try {
          const cs = getComputedStyle(el);
          const name = cs.animationName || '';
          return (name !== '' && name !== 'none') || cs.backgroundClip === 'text' ||
                 cs.webkitBackgroundClip === 'text';
        } catch (e) {
          return false;
        }
      };
      const cands = [];
      nodes.forEach((el, order) => {
        if (el.childElementCount > 2) return;
        const t = textOf(el);
        if (!t || t.length < 3 || t.length > 200) return;
        const b = el.getBoundingClientRect();
        if (!b.width || !b.height) return;
        if (b.top < lub - 8 || b.top > lub + 600) return;
        if (el.closest(EXCLUDED) || offLimits(el)) return;
        const isInteractive = interactive(el);
        const isAnimated = moving(el) || (!!el.parentElement && moving(el.parentElement));
        if (!isInteractive && !isAnimated) return;
        const wordy = COUNT.test(t) || VERB_ONLY.test(t) || STATUS_LINE.test(t) ||
                      ELLIPSIS.test(t) || COMPLETED.test(t);
        const score = (isInteractive ? 3 : 0) + (isAnimated ? 3 : 0) + (wordy ? 2 : 0) -
                      (b.top - lub) / 1000;
        cands.push({ el, score, len: t.length, order });
      });
      cands.sort((a, b) => (b.score - a.score) || (a.len - b.len) || (a.order - b.order));
      if (cands.length && cands[0].score >= 3) {
        const r = clickAndReturn(cands[0].el, cands.length, 'structural');
        r.anchor = 'structural';
        return r;
      }
    }
  }

  // Pass 1: plan dialogs, whose own strip opens the sources panel.
  let dialogs = [];
  try {
    dialogs = Array.from(document.querySelectorAll(
      '[role="dialog"], [aria-modal="true"], [class*="report-plan" i], [class*="research-plan" i]'));
  } catch (e) {
    dialogs = [];
  }
  const pooled = [];
  for (const d of dialogs) {
    const b = d.getBoundingClientRect();
    if (b.width >= 200 && b.height >= 100) for (const h of findHitsIn(d)) pooled.push(h);
  }
  if (pooled.length) return clickAndReturn(best(pooled).el, pooled.length, 'dialog');

  // Pass 2: the document and every open shadow root in it, each once.
  const hits = [];
  const walked = new Set();
  const walk = (root) => {
    if (walked.has(root)) return;
    walked.add(root);
    for (const h of findHitsIn(root)) hits.push(h);
    let all = [];
    try {
      all = root.querySelectorAll('*');
    } catch (e) {
      return;
    }
    for (const el of all) {
      try {
        if (el.shadowRoot) walk(el.shadowRoot);
      } catch (e) {}
    }
  };
  walk(document);
  if (!hits.length) {
    const reason = DIAG.cappedRoots > 0 && DIAG.walked === 0 ? 'node_cap'
      : DIAG.cappedRoots > 0 ? 'node_cap_partial'
      : DIAG.roots > 0 ? 'no_match' : 'no_roots';
    return { found: false, candidates: 0, reason, walked: DIAG.walked, maxNodes: DIAG.maxNodes,
             cappedRoots: DIAG.cappedRoots, roots: DIAG.roots,
             structuralCapped: DIAG.structuralCapped, nodeCap: NODE_CAP };
  }
  return clickAndReturn(best(hits).el, hits.length, 'global');
})JS";

// The thread region below the last user message: {lub, rows} (at most 18 rows).
const std::string _CHATGPT_THREAD_SNAPSHOT_JS = R"JS(() => {
  let lub = -1;
  for (const u of document.querySelectorAll('[data-message-author-role="user"]')) {
    const bottom = u.getBoundingClientRect().bottom;
    lub = lub === -1 ? bottom : Math.max(lub, bottom);
  }
  const moving = (el) => {
    try {
      const cs = getComputedStyle(el);
      const name = cs.animationName || '';
      return (name !== '' && name !== 'none') || cs.backgroundClip === 'text' ||
             cs.webkitBackgroundClip === 'text';
    } catch (e) {
      return false;
    }
  };
  const rows = [];
  for (const el of document.querySelectorAll('main *')) {
    if (rows.length >= 18) break;
    if (el.childElementCount > 2) continue;
    const t = (el.innerText || '').trim();
    if (!t || t.length < 3 || t.length > 120) continue;
    const b = el.getBoundingClientRect();
    if (!b.width || !b.height) continue;
    if (lub > 0 && (b.top < lub - 8 || b.top > lub + 700)) continue;
    rows.push({ t: t.slice(0, 60), tag: el.tagName, ti: el.getAttribute('data-testid') || '',
                ax: el.getAttribute('aria-expanded') || '', y: Math.round(b.top),
                btn: !!el.closest('button, [role="button"], [tabindex]'), anim: moving(el) });
  }
  return { lub: Math.round(lub), rows };
})JS";

// The side panel (host page or frame): steps, headings, links with titles, search count,
// text length, last step; diagnostics for a populated panel without links.
const std::string _CHATGPT_PANEL_WALKER_JS = with_hosts(R"JS(() => {
  const CHAT_HOST = @@chatgpt_host@@, COMPANY = @@chatgpt_company@@;
  const vw = window.innerWidth;
  const textOf = (el) => ((el && el.innerText) || '').trim();
  const out = { steps: [], sections: [], source_urls: [], source_items: [], searches: 0,
                partial_text_len: 0, progress: '' };

  const candidates = [];
  for (const el of document.querySelectorAll('aside, [role="complementary"], [role="region"], ' +
      '[aria-label*="source" i], [aria-label*="activity" i], [aria-label*="research" i], ' +
      '[class*="panel" i][class*="side" i]')) {
    const b = el.getBoundingClientRect();
    if (b.width >= 200 && b.height >= 200 && b.right > 0.45 * vw) candidates.push({ el, b });
  }
  let anchored = null;
  try {
    scan: for (const el of document.querySelectorAll('*')) {
      const t = textOf(el);
      if (!t || t.length > 40 || !/^(?:activity|deep research)\b/i.test(t)) continue;
      const hb = el.getBoundingClientRect();
      if (!hb.width || !hb.height || hb.left < 0.5 * vw) continue;
      for (let n = el, i = 0; n && n.nodeType === 1 && i < 8; n = n.parentElement, i++) {
        const b = n.getBoundingClientRect();
        if (b.width >= 200 && b.width <= 0.6 * vw && b.height >= 150 && b.right > 0.55 * vw) {
          anchored = n;
          break scan;
        }
      }
    }
  } catch (e) {
    anchored = null;
  }
  if (!candidates.length && !anchored) return out;
  const weight = (c) => c.b.height * (c.b.right > 0.5 * vw ? 1.5 : 1);
  candidates.sort((a, b) => weight(b) - weight(a));
  const panel = anchored || candidates[0].el;
  const text = textOf(panel);
  out.partial_text_len = text.length;

  const steps = [];
  const seen = new Set();
  for (const el of panel.querySelectorAll('li, [role="listitem"], [class*="step" i], ' +
      '[class*="checklist" i] > div, [class*="task" i] > div, [class*="activity" i]')) {
    const t = textOf(el);
    if (t.length < 12 || t.length > 240) continue;
    if (el.querySelector('li, [role="listitem"]')) continue;
    if (!/^[a-z]+ing\b/i.test(t)) continue;
    const key = t.slice(0, 80);
    if (seen.has(key)) continue;
    seen.add(key);
    steps.push(t.slice(0, 220));
  }
  out.steps = steps.slice(-15);
  out.progress = out.steps.length ? out.steps[out.steps.length - 1] : '';

  out.sections = Array.from(panel.querySelectorAll('h1, h2, h3')).map(textOf)
    .filter((t) => t.length >= 2 && t.length <= 119).slice(0, 20);

  const taken = new Set();
  for (const a of panel.querySelectorAll('a[href^="http"]')) {
    const href = a.href || '';
    if (!href || href.length > 500 || href.includes(CHAT_HOST) || href.includes(COMPANY) ||
        taken.has(href)) continue;
    taken.add(href);
    const title = (textOf(a) || a.getAttribute('aria-label') || a.getAttribute('title') || '')
      .trim().slice(0, 200);
    out.source_urls.push(href);
    out.source_items.push({ url: href, title });
  }
  out.source_urls = out.source_urls.slice(0, 50);
  out.source_items = out.source_items.slice(0, 50);

  try {
    const re = /(\d+)\s+(?:websites?|sources?|searches?|sites?|results?)\b/gi;
    let m, most = 0;
    while ((m = re.exec(text)) !== null) most = Math.max(most, parseInt(m[1], 10) || 0);
    out.searches = most;
  } catch (e) {
    out.searches = 0;
  }

  if (!out.source_urls.length && out.partial_text_len > 150) {
    try {
      out.dbg_panel_tag = panel.tagName + '|' + (panel.getAttribute('class') || '').slice(0, 160);
      const anchors = [];
      for (const el of panel.querySelectorAll('a, [role="link"], button, cite, [data-url], [data-href]')) {
        if (anchors.length >= 80) break;
        const target = el.getAttribute('href') || el.getAttribute('data-href') ||
                       el.getAttribute('data-url') || '';
        const label = (textOf(el) || el.getAttribute('aria-label') || el.getAttribute('title') || '')
          .trim().slice(0, 90);
        if (!target && !label) continue;
        anchors.push(el.tagName + ' [' + (el.getAttribute('class') || '').slice(0, 60) + '] href=' +
                     target.slice(0, 220) + ' :: ' + label);
      }
      out.dbg_anchors = anchors;
      out.dbg_html = panel.outerHTML.slice(0, 60000);
    } catch (e) {}
  }
  return out;
})JS");

}  // namespace zv::browser::chatgpt
