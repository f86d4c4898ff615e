#include "phases/extraction/clipboard_capture_js.hpp"

namespace zv::phases::capture_js {

const char* const kInstall = R"JS(() => {
  const w = window;
  if (w.__vx_cb_hijack_active === true) return false;
  w.__vx_cb_hijack_active = true;
  w.__vx_cb_captured_text = '';
  const chars = (s) => { let n = 0; for (const _ of s) n++; return n; };
  const setIfLonger = (t) => {
    try {
      const cur = typeof w.__vx_cb_captured_text === 'string' ? w.__vx_cb_captured_text : '';
      if (typeof t === 'string' && t.length > 0 && chars(t) > chars(cur)) w.__vx_cb_captured_text = t;
    } catch (e) {}
  };
  const onCopy = (ev) => {
    try { if (ev.clipboardData) setIfLonger(ev.clipboardData.getData('text/plain')); } catch (e) {}
    try { const sel = w.getSelection(); if (sel) setIfLonger(String(sel)); } catch (e) {}
  };
  document.addEventListener('copy', onCopy, true);
  const cb = w.navigator.clipboard;
  const saved = [];
  const replace = (name, make) => {
    if (!cb || typeof cb[name] !== 'function') return;
    const own = Object.getOwnPropertyDescriptor(cb, name);
    const orig = cb[name].bind(cb);
    cb[name] = make(orig);
    saved.push([name, own]);
  };
  replace('writeText', (orig) => function (t) {
    setIfLonger(t == null ? '' : String(t));
    return orig(t);
  });
  replace('write', (orig) => async function (items) {
    try {
      for (const item of items || []) {
        for (const type of item.types || []) {
          try {
            const blob = await item.getType(type);
            const text = await blob.text();
            if (type === 'text/plain') setIfLonger(text);
          } catch (e) {}
        }
      }
    } catch (e) {}
    return orig(items);
  });
  const onUnload = () => { try { if (w.__vx_unhook) w.__vx_unhook(); } catch (e) {} };
  w.addEventListener('beforeunload', onUnload, { once: true });
  w.__vx_unhook = () => {
    try { document.removeEventListener('copy', onCopy, true); } catch (e) {}
    for (const [name, own] of saved) {
      try {
        if (own) Object.defineProperty(cb, name, own);
        else delete cb[name];
      } catch (e) {}
    }
    try { w.removeEventListener('beforeunload', onUnload); } catch (e) {}
    w.__vx_cb_hijack_active = false;
  };
  return true;
})JS";

const char* const kRead = R"JS(() => {
  const t = window.__vx_cb_captured_text;
  return typeof t === 'string' ? t : '';
})JS";

const char* const kLength = R"JS(() => {
  const t = window.__vx_cb_captured_text;
  if (typeof t !== 'string') return 0;
  let n = 0;
  for (const _ of t) n++;
  return n;
})JS";

const char* const kUnhook = R"JS(() => {
  try { if (typeof window.__vx_unhook === 'function') window.__vx_unhook(); } catch (e) {}
  return true;
})JS";

const char* const kCopyButton = R"JS(async (opts) => {
  const w = window;
  if (w.__vx_hijack_lock) return { ok: false, reason: 'hijack_in_progress' };
  w.__vx_hijack_lock = true;
  const chars = (s) => { let n = 0; for (const _ of s) n++; return n; };
  let text = null, html = null, source = '', clicked = '';
  const longer = (v, held) => typeof v === 'string' && v.length > 0 && (held == null || chars(v) > chars(held));
  const takeText = (v, src) => { if (longer(v, text)) { text = v; source = src; } };
  const takeHtml = (v, src) => {
    if (longer(v, html)) { html = v; if (text == null) source = src; }
  };
  const onCopy = (ev) => {
    try {
      if (!ev.clipboardData) return;
      try { takeText(ev.clipboardData.getData('text/plain'), 'copy_event:text/plain'); } catch (e) {}
      try { takeHtml(ev.clipboardData.getData('text/html'), 'copy_event:text/html'); } catch (e) {}
    } catch (e) {}
  };
  document.addEventListener('copy', onCopy, true);
  const cb = w.navigator.clipboard;
  const saved = [];
  const replace = (name, make) => {
    if (!cb || typeof cb[name] !== 'function') return;
    const own = Object.getOwnPropertyDescriptor(cb, name);
    const orig = cb[name].bind(cb);
    cb[name] = make(orig);
    saved.push([name, own]);
  };
  replace('writeText', (orig) => function (t) {
    try { takeText(t, 'writeText'); } catch (e) {}
    return orig(t);
  });
  replace('write', (orig) => async function (items) {
    try {
      for (const item of items || []) {
        for (const type of item.types || []) {
          try {
            if (type !== 'text/plain' && type !== 'text/html') continue;
            const v = await (await item.getType(type)).text();
            if (type === 'text/plain') takeText(v, 'write:text/plain');
            else takeHtml(v, 'write:text/html');
          } catch (e) {}
        }
      }
    } catch (e) {}
    return orig(items);
  });
  let restored = false;
  const onUnload = () => restore();
  const restore = () => {
    if (restored) return;
    restored = true;
    try { document.removeEventListener('copy', onCopy, true); } catch (e) {}
    for (const [name, own] of saved) {
      try {
        if (own) Object.defineProperty(cb, name, own);
        else delete cb[name];
      } catch (e) {}
    }
    try { w.removeEventListener('beforeunload', onUnload); } catch (e) {}
    w.__vx_hijack_lock = false;
  };
  w.addEventListener('beforeunload', onUnload, { once: true });
  try {
    const excludes = opts.scoping_excludes || [];
    const excluded = (el) => {
      for (const sel of excludes) {
        try { if (el.closest(sel)) return true; } catch (e) {}
      }
      return false;
    };
    const visible = (el) => !(el.offsetWidth === 0 && el.offsetHeight === 0);
    const direct = opts.direct_copy_selectors;
    if (Array.isArray(direct) && direct.length) {
      outer: for (const sel of direct) {
        let els;
        try { els = document.querySelectorAll(sel); } catch (e) { continue; }
        for (const el of els) {
          if (!visible(el) || excluded(el)) continue;
          el.click();
          clicked = sel;
          break outer;
        }
      }
    }
    const pattern = opts.menuitem_text_pattern;
    if (!clicked && Array.isArray(opts.kebab_selectors) && typeof pattern === 'string' && pattern) {
      let scope = document;
      for (const sel of opts.canvas_root_selectors || []) {
        let found = null;
        try { found = document.querySelector(sel); } catch (e) { continue; }
        if (found) { scope = found; break; }
      }
      let kebab = '';
      outer2: for (const sel of opts.kebab_selectors) {
        let els;
        try { els = scope.querySelectorAll(sel); } catch (e) { continue; }
        for (const el of els) {
          if (!visible(el)) continue;
          el.click();
          kebab = sel;
          break outer2;
        }
      }
      if (kebab) {
        await new Promise((r) => setTimeout(r, 400));
        const re = new RegExp(pattern, 'i');
        const items = document.querySelectorAll('[role="menuitem"], [role="menu"] button, [role="menu"] [role="button"]');
        for (const item of items) {
          const t = (item.textContent || '').trim();
          if (!re.test(t)) continue;
          item.click();
          clicked = 'kebab(' + kebab + ') \u2192 menuitem(' + Array.from(t).slice(0, 40).join('') + ')';
          break;
        }
      }
    }
    if (!clicked) {
      restore();
      return { ok: false, reason: 'no_button_clicked' };
    }
    const started = Date.now();
    const waitMs = Number(opts.wait_ms) || 0;
    while (true) {
      if (text != null || html != null) break;
      if (Date.now() - started >= waitMs) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    restore();
    return { ok: text != null || html != null, text, html, source, clicked };
  } catch (e) {
    restore();
    return { ok: false, reason: 'error:' + ((e && e.message) || String(e)) };
  }
})JS";

}  // namespace zv::phases::capture_js
