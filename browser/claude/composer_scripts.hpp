// Page scripts of Claude's composer that brief delivery, file attachment and agent start use.
#pragma once

#include <string_view>

namespace zv::browser::claude::js {

// The number of visible attachment tiles (Claude turns a long paste into one). Each element
// counts once however many parts of the selector it matches; nested matches count apart.
// No argument.
inline constexpr std::string_view _CLAUDE_ATTACH_COUNT_JS = R"JS(() => {
  let n = 0;
  const sel = '[data-testid*="attachment"], [data-testid*="file"], [class*="attachment" i]';
  for (const el of document.querySelectorAll(sel)) if (el.offsetParent !== null) n++;
  return n;
})JS";

// The shown text of each visible attachment tile, in document order (the tiles the count
// counts): a tile made of a paste shows the paste's beginning. No argument.
inline constexpr std::string_view _CLAUDE_ATTACH_TEXTS_JS = R"JS(() => {
  const out = [];
  const sel = '[data-testid*="attachment"], [data-testid*="file"], [class*="attachment" i]';
  for (const el of document.querySelectorAll(sel)) if (el.offsetParent !== null) out.push(el.innerText || '');
  return out;
})JS";

// Clears stale attachments from the composer: clicks, in document order, every visible
// Remove/Delete button (aria-label holding "Remove" or "Delete", or a test id holding
// "remove", substrings case-sensitive) inside the composer's form or its attachment tray,
// and returns how many it clicked. Buttons elsewhere on the page (the chat list, project
// files) are never touched. The composer is the first visible match of `.ProseMirror`,
// `div[contenteditable="true"]`, `textarea`; the tray is an element beside the composer's
// form (a child of the block that holds it) that is or holds an attachment tile, as the tile
// count sees them. 0 when there is no composer. No argument.
inline constexpr std::string_view _CLAUDE_CLEAR_STALE_ATTACHMENTS_JS = R"JS(() => {
  const shown = (el) => el.offsetParent !== null;
  let composer = null;
  for (const sel of ['.ProseMirror', 'div[contenteditable="true"]', 'textarea']) {
    composer = Array.from(document.querySelectorAll(sel)).find(shown) || null;
    if (composer) break;
  }
  if (!composer) return 0;
  const form = composer.closest('form');
  const roots = [form || composer.parentElement];
  const block = (form || composer).parentElement;
  if (block) {
    const tile = '[data-testid*="attachment"], [data-testid*="file"], [class*="attachment" i]';
    for (const t of block.children)
      if ((t.matches(tile) || t.querySelector(tile)) && !roots.some((r) => r && r.contains(t)))
        roots.push(t);
  }
  const sel = 'button[aria-label*="Remove"], button[aria-label*="Delete"], button[data-testid*="remove"]';
  let n = 0;
  for (const b of document.querySelectorAll(sel)) {
    if (!shown(b) || !roots.some((r) => r && r.contains(b))) continue;
    b.click();
    n++;
  }
  return n;
})JS";

// For the log when Research would not switch on: up to 12 rendered controls (buttons,
// switches, check boxes) near the message box (at most 6 levels above it; the body without
// one) whose text or aria-label mentions "research", each {t, al, pressed, state, cls}.
// No argument.
inline constexpr std::string_view _CLAUDE_RESEARCH_CONTROL_DUMP_JS = R"JS(() => {
  let scope = document.querySelector('div[contenteditable="true"], .ProseMirror, [role="textbox"]');
  if (scope) {
    for (let i = 0; i < 6 && scope.parentElement; i++) scope = scope.parentElement;
  } else {
    scope = document.body;
  }
  const out = [];
  if (!scope) return out;
  for (const el of scope.querySelectorAll('button, [role="button"], [role="switch"], [role="checkbox"]')) {
    if (!el.getClientRects().length) continue;
    const al = el.getAttribute('aria-label') || '';
    if (!/research/i.test((el.textContent || '') + ' ' + al)) continue;
    out.push({t: (el.textContent || '').trim().slice(0, 24), al: al.slice(0, 32),
              pressed: el.getAttribute('aria-pressed') || '', state: el.getAttribute('data-state') || '',
              cls: String(el.className || '').slice(0, 48)});
    if (out.length >= 12) break;
  }
  return out;
})JS";

}  // namespace zv::browser::claude::js
