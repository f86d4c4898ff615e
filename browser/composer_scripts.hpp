// Page scripts that measure a chat composer, whatever the site (the site-specific ones sit in
// the site folders). They run through `eval_script` and return plain data.
#pragma once

#include <string_view>

namespace zv::browser::js {

// The length (the page's own string length) of the longest visible composer text: each
// candidate selector in turn, every visible match of it, its innerText, value or textContent,
// whichever is first non-empty. 0 when no visible candidate exists. No argument.
inline constexpr std::string_view _VERIFY_PASTE_JS = R"JS(() => {
  const sels = ['#prompt-textarea', 'rich-textarea div[contenteditable="true"]', '.ProseMirror',
    'div[contenteditable="true"][data-placeholder]', 'div[contenteditable="true"]',
    'textarea[placeholder]', 'textarea'];
  let best = 0;
  for (const sel of sels) {
    for (const el of document.querySelectorAll(sel)) {
      if (el.offsetParent === null) continue;
      const t = el.innerText || el.value || el.textContent || '';
      if (t.length > best) best = t.length;
    }
  }
  return best;
})JS";

// The text of the composer _VERIFY_PASTE_JS measures (the longest visible one, in the same
// order); "" when none. No argument.
inline constexpr std::string_view _PASTED_TEXT_JS = R"JS(() => {
  const sels = ['#prompt-textarea', 'rich-textarea div[contenteditable="true"]', '.ProseMirror',
    'div[contenteditable="true"][data-placeholder]', 'div[contenteditable="true"]',
    'textarea[placeholder]', 'textarea'];
  let best = '';
  for (const sel of sels) {
    for (const el of document.querySelectorAll(sel)) {
      if (el.offsetParent === null) continue;
      const t = el.innerText || el.value || el.textContent || '';
      if (t.length > best.length) best = t;
    }
  }
  return best;
})JS";

// Takes a file input element: true when its nearest form is a composer form (holds a message
// box as above).
inline constexpr std::string_view _COMPOSER_FORM_TEST_JS = R"JS((el) => {
  const f = el && el.closest ? el.closest('form') : null;
  return !!(f && f.querySelector('#prompt-textarea, .ProseMirror, textarea, div[contenteditable="true"]'));
})JS";

// Clears attachment chips left in the composer before a new upload: clicks every visible
// Remove/Delete button (aria-label holding "Remove" or "Delete", or a test id holding
// "remove-attachment" or "delete-attachment"; substrings case-sensitive) inside the composer's
// form; with no such form, inside the attachment trays beside the message box (the siblings
// that are or hold an attachment tile of the box or of its nearest parent, up to three levels,
// that has such siblings). The chat list, project files and any other button
// elsewhere are never touched. A click that throws is skipped. Returns how many it clicked.
inline constexpr std::string_view _ATTACHMENT_RESIDUAL_CLEAR_JS = R"JS(() => {
  const shown = (el) => el.offsetParent !== null;
  let roots = [];
  let form = null;
  for (const f of document.querySelectorAll('form'))
    if (f.querySelector('#prompt-textarea, .ProseMirror, textarea, div[contenteditable="true"]')) { form = f; break; }
  if (form) {
    roots = [form];
  } else {
    let box = null;
    for (const sel of ['#prompt-textarea', '.ProseMirror', 'div[contenteditable="true"]', 'textarea']) {
      box = Array.from(document.querySelectorAll(sel)).find(shown) || null;
      if (box) break;
    }
    // The nearest level, at most three up from the box, with a tray beside it.
    const tile = '[data-testid*="attachment"], [data-testid="file-thumbnail"], [class*="attachment" i]';
    for (let node = box, i = 0; node && node.parentElement && i < 3 && !roots.length; node = node.parentElement, i++) {
      for (const t of node.parentElement.children)
        if (t !== node && (t.matches(tile) || t.querySelector(tile))) roots.push(t);
    }
  }
  const sel = 'button[aria-label*="Remove"], button[aria-label*="Delete"], ' +
              'button[data-testid*="remove-attachment"], button[data-testid*="delete-attachment"]';
  let n = 0;
  for (const b of document.querySelectorAll(sel)) {
    if (!shown(b) || !roots.some((r) => r.contains(b))) continue;
    try { b.click(); n++; } catch (e) {}
  }
  return n;
})JS";

// Takes the file name (its last path component): what the page shows of that file's upload,
// {found, processing, error}.
// - error: the first upload-failure phrase in the page's whole rendered text (toasts sit
//   outside the composer), else "".
// - found: inside the composer's form (the body when there is none): the file name in the
//   rendered text, exactly or as a renamed copy ("brief(228).md", "brief (1).md"); a shown
//   button whose aria-label begins with "remove file" or names the file; or a shown attachment
//   tile (the always-present "file-upload" button excepted).
// - processing: a shown progress bar, or a running spinner or loading animation, in the lower
//   45 % of the viewport (a progress bar counts without an animation).
inline constexpr std::string_view _ATTACHMENT_STATE_JS = R"JS((filename) => {
  const name = String(filename || '');
  const out = {found: false, processing: false, error: ''};
  const body = document.body;
  const pageText = (body ? (body.innerText || '') : '').toLowerCase();
  for (const p of ['problem processing the upload', 'failed to upload', 'upload failed', 'error uploading',
                   "couldn't upload", 'could not upload', 'unable to upload', 'unsupported file type',
                   'file exceeds']) {
    if (pageText.includes(p)) { out.error = p; break; }
  }
  let form = null;
  for (const f of document.querySelectorAll('form'))
    if (f.querySelector('#prompt-textarea, .ProseMirror, textarea, div[contenteditable="true"]')) { form = f; break; }
  const scope = form || body;
  let re = null;
  try {
    const dot = name.lastIndexOf('.');
    const stem = dot > 0 ? name.slice(0, dot) : name;
    const ext = dot > 0 ? name.slice(dot) : '';
    const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    re = new RegExp(esc(stem) + '\\s*(?:\\(\\d+\\))?\\s*' + esc(ext), 'i');
  } catch (e) { re = null; }
  const hits = (t) => !!t && (t.includes(name) || (re !== null && re.test(t)));
  if (scope && hits(scope.innerText || '')) out.found = true;
  if (!out.found && scope) {
    for (const b of scope.querySelectorAll('button[aria-label], [role="button"][aria-label]')) {
      if (b.offsetParent === null) continue;
      const label = b.getAttribute('aria-label') || '';
      if (/^\s*remove file\b/i.test(label) || hits(label)) { out.found = true; break; }
    }
  }
  if (!out.found && scope) {
    for (const t of scope.querySelectorAll('[data-testid="file-thumbnail"], [class*="attachment" i]')) {
      if (t.offsetParent === null) continue;
      if (t.getAttribute('data-testid') === 'file-upload') continue;
      out.found = true;
      break;
    }
  }
  const vh = window.innerHeight || document.documentElement.clientHeight;
  for (const s of document.querySelectorAll('[role="progressbar"], [class*="animate-spin"], svg[class*="spin"], [class*="loading"]')) {
    const shown = s instanceof HTMLElement ? s.offsetParent !== null : s.getClientRects().length > 0;
    if (!shown) continue;
    if (s.getBoundingClientRect().top < 0.55 * vh) continue;
    if (typeof s.getAnimations === 'function' && s.getAttribute('role') !== 'progressbar' &&
        !s.getAnimations().some((a) => a.playState === 'running')) continue;
    out.processing = true;
    break;
  }
  return out;
})JS";

}  // namespace zv::browser::js
