// Page scripts of ChatGPT's composer that brief delivery and agent start read.
#pragma once

#include <string_view>

namespace zv::browser::chatgpt::js {

// The number of visible "Pasted text" chips, which ChatGPT makes of a long paste. Takes `head`
// (a string): a visible button whose aria-label holds "remove file" (any case) counts when
// that label holds `head` (non-empty, case kept) or "pasted text" (any case). When none
// counts, a first form whose innerText holds "pasted text" gives 1.
inline constexpr std::string_view _CHATGPT_PASTED_CHIP_JS = R"JS((head) => {
  head = typeof head === 'string' ? head : '';
  let n = 0;
  for (const b of document.querySelectorAll('button')) {
    if (!b.hasAttribute('aria-label') || b.offsetParent === null) continue;
    const label = b.getAttribute('aria-label') || '';
    const low = label.toLowerCase();
    if (!low.includes('remove file')) continue;
    if ((head && label.includes(head)) || low.includes('pasted text')) n++;
  }
  if (n === 0) {
    const form = document.querySelector('form');
    if (form && (form.innerText || '').toLowerCase().includes('pasted text')) return 1;
  }
  return n;
})JS";

// Whether the composer is still in Deep Research just before Send. No argument:
// {active, pillVisible, placeholder}. pillVisible: a rendered button, span or div in the first
// form (the body without one) whose whole text, blanks collapsed, reads "deep research";
// placeholder: the message box's placeholder (or data-placeholder), normalised, cut to 60
// characters. active: the pill, or "research" anywhere in the whole placeholder.
inline constexpr std::string_view _CHATGPT_PRESEND_DR_STATE_JS = R"JS(() => {
  const norm = (t) => String(t == null ? '' : t).replace(/\s+/g, ' ').trim().toLowerCase();
  const scope = document.querySelector('form') || document.body;
  let pillVisible = false;
  if (scope) {
    for (const el of scope.querySelectorAll('button, [role="button"], span, div')) {
      if (el.offsetParent === null) continue;
      if (norm(el.textContent) === 'deep research') { pillVisible = true; break; }
    }
  }
  let placeholder = '';
  const box = document.querySelector('#prompt-textarea, textarea, [contenteditable="true"]');
  if (box) placeholder = norm(box.getAttribute('placeholder')) || norm(box.getAttribute('data-placeholder'));
  return {active: pillVisible || placeholder.includes('research'), pillVisible, placeholder: placeholder.slice(0, 60)};
})JS";

}  // namespace zv::browser::chatgpt::js
