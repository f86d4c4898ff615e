#include "cdp/page_scripts.hpp"

#include <string>

namespace zv::cdp::scripts {

const char* const kSelectorEngine = R"JS(function (root, selector, all) {
  const normalize = (s) => String(s || '').replace(/\s+/g, ' ').trim();
  const elementText = (el) => {
    if (el.nodeName === 'SCRIPT' || el.nodeName === 'STYLE' || el.nodeName === 'NOSCRIPT') return '';
    let text = '';
    for (const child of el.childNodes) {
      if (child.nodeType === 3) text += child.nodeValue;
      else if (child.nodeType === 1) text += elementText(child);
    }
    if (el.shadowRoot) for (const child of el.shadowRoot.childNodes) {
      if (child.nodeType === 3) text += child.nodeValue;
      else if (child.nodeType === 1) text += elementText(child);
    }
    return text;
  };
  // Splits at a separator that is outside quotes, brackets and parentheses.
  const splitTop = (s, sep) => {
    const parts = [];
    let depth = 0, quote = null, start = 0;
    for (let i = 0; i < s.length; i++) {
      const c = s[i];
      if (quote) { if (c === '\\') i++; else if (c === quote) quote = null; continue; }
      if (c === '"' || c === "'") { quote = c; continue; }
      if (c === '(' || c === '[') depth++;
      else if (c === ')' || c === ']') depth--;
      else if (depth === 0 && s.startsWith(sep, i)) { parts.push(s.slice(start, i)); start = i + sep.length; i += sep.length - 1; }
    }
    parts.push(s.slice(start));
    return parts;
  };
  const unquote = (s) => {
    s = s.trim();
    if (s.length >= 2 && (s[0] === '"' || s[0] === "'") && s[s.length - 1] === s[0])
      return { text: s.slice(1, -1).replace(/\\(.)/g, '$1'), quoted: true };
    return { text: s, quoted: false };
  };
  const allRoots = (r) => {
    const roots = [r];
    const walk = (node) => {
      const it = document.createTreeWalker(node, NodeFilter.SHOW_ELEMENT);
      for (let el = it.nextNode(); el; el = it.nextNode())
        if (el.shadowRoot) { roots.push(el.shadowRoot); walk(el.shadowRoot); }
    };
    walk(r);
    return roots;
  };
  const cssAll = (r, css) => {
    const out = [];
    for (const x of allRoots(r)) {
      if (x !== r && css.trim().startsWith(':scope')) continue;
      for (const el of x.querySelectorAll(css)) out.push(el);
    }
    return out;
  };
  const textMatcher = (body) => {
    body = body.trim();
    const re = /^\/(.*)\/([a-z]*)$/s.exec(body);
    if (re) { const rx = new RegExp(re[1], re[2]); return (t) => rx.test(t); }
    const { text, quoted } = unquote(body);
    if (quoted) { const want = normalize(text); return (t) => normalize(t) === want; }
    const want = normalize(text).toLowerCase();
    return (t) => normalize(t).toLowerCase().includes(want);
  };
  const textAll = (r, body) => {
    const match = textMatcher(body);
    const out = [];
    const base = r.nodeType === 9 ? r.documentElement : r;
    for (const el of [base, ...cssAll(r, '*')]) {
      if (!el || el.nodeName === 'HEAD' || el.nodeName === 'SCRIPT' || el.nodeName === 'STYLE') continue;
      if (!match(elementText(el))) continue;
      let childMatches = false;
      for (const c of el.children) if (match(elementText(c))) { childMatches = true; break; }
      if (!childMatches) out.push(el);
    }
    return out;
  };
  // One complex selector that may hold `:has-text(...)`.
  const partAll = (r, part) => {
    part = part.trim();
    const at = part.search(/:has-text\(/);
    if (at < 0) return cssAll(r, part);
    let i = at + ':has-text('.length, quote = null, depth = 1;
    for (; i < part.length; i++) {
      const c = part[i];
      if (quote) { if (c === '\\') i++; else if (c === quote) quote = null; continue; }
      if (c === '"' || c === "'") quote = c;
      else if (c === '(') depth++;
      else if (c === ')' && --depth === 0) break;
    }
    const arg = part.slice(at + ':has-text('.length, i);
    let rest = part.slice(i + 1);
    // The rest of this compound (more pseudo-classes or attributes) stays with it.
    let j = 0; quote = null; depth = 0;
    for (; j < rest.length; j++) {
      const c = rest[j];
      if (quote) { if (c === '\\') j++; else if (c === quote) quote = null; continue; }
      if (c === '"' || c === "'") { quote = c; continue; }
      if (c === '(' || c === '[') depth++;
      else if (c === ')' || c === ']') depth--;
      else if (depth === 0 && /[\s>+~]/.test(c)) break;
    }
    const compound = part.slice(0, at) + rest.slice(0, j);
    rest = rest.slice(j).trim();
    const { text } = unquote(arg);
    const want = normalize(text).toLowerCase();
    const base = compound.trim() ? partAll(r, compound) : cssAll(r, '*');
    const hits = base.filter((el) => normalize(elementText(el)).toLowerCase().includes(want));
    if (!rest) return hits;
    const out = [];
    for (const h of hits) for (const el of partAll(h, ':scope ' + rest)) out.push(el);
    return out;
  };
  const stepAll = (r, step) => {
    step = step.trim();
    if (step.startsWith('text=')) return textAll(r, step.slice(5));
    if (step.startsWith('css=')) step = step.slice(4);
    if (step[0] === '"' || step[0] === "'") return textAll(r, step);
    const parts = splitTop(step, ',');
    if (parts.length === 1) return partAll(r, parts[0]);
    const found = new Set();
    for (const p of parts) for (const el of partAll(r, p)) found.add(el);
    const order = new Map();
    let n = 0;
    for (const x of allRoots(r)) for (const el of x.querySelectorAll('*')) order.set(el, n++);
    return [...found].sort((a, b) => (order.get(a) ?? 0) - (order.get(b) ?? 0));
  };
  let roots = [root];
  for (const step of splitTop(selector, '>>')) {
    const next = [];
    const seen = new Set();
    for (const r of roots) for (const el of stepAll(r, step)) if (!seen.has(el)) { seen.add(el); next.push(el); }
    roots = next;
  }
  return all ? roots : (roots[0] || null);
})JS";

const char* const kIsVisible = R"JS(function () {
  const el = this;
  if (!el.isConnected) return false;
  const style = el.ownerDocument.defaultView.getComputedStyle(el);
  if (style && style.visibility !== 'visible') return false;
  const rect = el.getBoundingClientRect();
  if (rect.width > 0 && rect.height > 0) return true;
  if (style && style.display === 'contents') {
    for (const c of el.children) if (c.getBoundingClientRect().width > 0) return true;
  }
  return false;
})JS";

const char* const kElementState = R"JS(async function (checks) {
  const el = this;
  if (!el.isConnected) return 'notattached';
  const visible = () => {
    const style = el.ownerDocument.defaultView.getComputedStyle(el);
    if (style && style.visibility !== 'visible') return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  if (checks.includes('visible') && !visible()) return 'notvisible';
  if (checks.includes('enabled')) {
    const disabledTags = ['BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'OPTION', 'OPTGROUP'];
    if (disabledTags.includes(el.nodeName) && el.disabled) return 'disabled';
    if (el.closest('fieldset[disabled]') && disabledTags.includes(el.nodeName)) return 'disabled';
    if (el.closest('[aria-disabled="true"]')) return 'disabled';
  }
  if (checks.includes('editable')) {
    const editable = el.isContentEditable ||
      ((el.nodeName === 'INPUT' || el.nodeName === 'TEXTAREA' || el.nodeName === 'SELECT') && !el.readOnly);
    if (!editable) return 'noteditable';
  }
  if (checks.includes('stable')) {
    const win = el.ownerDocument.defaultView;
    const frame = () => new Promise((resolve) => {
      let done = false;
      const finish = () => { if (!done) { done = true; resolve(); } };
      win.requestAnimationFrame(finish);
      win.setTimeout(finish, 50);
    });
    const a = el.getBoundingClientRect();
    await frame();
    const b = el.getBoundingClientRect();
    if (a.x !== b.x || a.y !== b.y || a.width !== b.width || a.height !== b.height) return 'unstable';
  }
  return 'ok';
})JS";

const char* const kHitTarget = R"JS(function () {
  const el = this;
  if (!el.isConnected) return 'notattached';
  const r = el.getBoundingClientRect();
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  const root = el.getRootNode();
  let hit = (root.elementFromPoint ? root : el.ownerDocument).elementFromPoint(x, y);
  // Step into open shadow roots at the point.
  while (hit && hit.shadowRoot && hit.shadowRoot.elementFromPoint) {
    const inner = hit.shadowRoot.elementFromPoint(x, y);
    if (!inner || inner === hit) break;
    hit = inner;
  }
  for (let n = hit; n; n = n.parentNode || n.host) if (n === el) return 'ok';
  return 'intercepted';
})JS";

const char* const kSelectForFill = R"JS(function () {
  const el = this;
  el.focus();
  if (el.nodeName === 'INPUT' || el.nodeName === 'TEXTAREA') {
    el.select();
    return true;
  }
  const sel = el.ownerDocument.getSelection();
  const range = el.ownerDocument.createRange();
  range.selectNodeContents(el);
  sel.removeAllRanges();
  sel.addRange(range);
  return true;
})JS";

namespace {

const char* const kEngineBody = R"JS(
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const backoff = [0, 20, 50, 100, 100, 500];
  const pause = (i, left) => sleep(Math.max(0, Math.min(backoff[Math.min(i, backoff.length - 1)], left)));
  const inView = (el) => {
    const r = el.getBoundingClientRect();
    const w = el.ownerDocument.defaultView;
    return r.top >= 0 && r.left >= 0 && r.bottom <= w.innerHeight && r.right <= w.innerWidth;
  };
  const point = (el) => {
    for (const r of el.getClientRects())
      if (r.width * r.height >= 0.99) return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    return null;
  };
  return {
    query,
    visible: (el) => visible.call(el),
    async waitFor(root, selector, visibleOnly, timeout) {
      const deadline = Date.now() + timeout;
      for (let i = 0; ; i++) {
        const el = query(root, selector, false);
        if (el && (!visibleOnly || visible.call(el))) return el;
        const left = deadline - Date.now();
        if (left <= 0) return null;
        await pause(i, left);
      }
    },
    async actionPoint(root, selector, checks, timeout) {
      const deadline = Date.now() + timeout;
      let last = 'notfound';
      for (let i = 0; ; i++) {
        const el = query(root, selector, false);
        if (el) {
          last = await state.call(el, checks);
          if (last === 'ok') {
            if (!inView(el)) el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
            last = hit.call(el);
            if (last === 'ok') {
              const p = point(el);
              if (p) return p;
              last = 'notvisible';
            }
          }
        }
        const left = deadline - Date.now();
        if (left <= 0) return { timeout: true, last };
        await pause(i, left);
      }
    },
  };
)JS";

}  // namespace

const std::string& engine_source() {
  static const std::string source =
      std::string("(() => {\nconst query = ") + kSelectorEngine +
      ";\nconst state = " + kElementState + ";\nconst hit = " + kHitTarget +
      ";\nconst visible = " + kIsVisible + ";\n" + kEngineBody + "})()";
  return source;
}

}  // namespace zv::cdp::scripts
