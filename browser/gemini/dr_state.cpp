/*
 * Defines one page script that returns Gemini's composer state as a plain object, changing nothing
 * on the page.
 */
#include "browser/gemini/dr_state.hpp"

namespace zv::browser::gemini {

// The input box is looked up by its rich-textarea first; failing that, the rendered field with the
// largest top, the lowest on the page, is taken. Its text comes from the first non-empty of
// data-placeholder, placeholder and aria-label, and both placeholder flags are false without a
// box. The pill must read exactly "deep research" after spaces are collapsed and case is dropped,
// so a button reading "Deep Research mode" does not count. The pressed flag accepts an aria or
// data attribute or a class-name fragment.
const std::string _GEMINI_DR_STATE_JS = R"JS(() => {
  const norm = (t) => String(t == null ? '' : t).replace(/\s+/g, ' ').trim().toLowerCase();
  const rendered = (el) => el.offsetParent !== null;
  let box = document.querySelector('rich-textarea div[contenteditable="true"]') ||
            document.querySelector('rich-textarea');
  if (!box) {
    let best = null, bestTop = -Infinity;
    for (const el of document.querySelectorAll('div[contenteditable="true"][data-placeholder], textarea[placeholder]')) {
      if (!rendered(el)) continue;
      const top = el.getBoundingClientRect().top;
      if (top > bestTop) { best = el; bestTop = top; }
    }
    box = best;
  }
  let placeholder = '';
  if (box) {
    for (const a of ['data-placeholder', 'placeholder', 'aria-label']) {
      const v = norm(box.getAttribute(a));
      if (v) { placeholder = v; break; }
    }
  }
  const placeholderResearch = placeholder.includes('research') || placeholder.includes('what do you want to');
  const placeholderChat = placeholder.includes('ask gemini');
  let pill = null;
  for (const el of document.querySelectorAll('button, [role="button"]')) {
    if (!rendered(el)) continue;
    if (norm(el.textContent) === 'deep research') { pill = el; break; }
  }
  const cls = pill ? String(pill.getAttribute('class') || '').toLowerCase() : '';
  const pressed = !!pill && (pill.getAttribute('aria-pressed') === 'true' ||
      pill.getAttribute('aria-selected') === 'true' || pill.getAttribute('data-active') === 'true' ||
      cls.includes('selected') || cls.includes('active') || cls.includes('--filled'));
  return {
    pillVisible: !!pill,
    pressed,
    placeholderResearch,
    placeholderChat,
    placeholder: placeholder.slice(0, 60),
    pillText: pill ? String(pill.textContent || '').trim().slice(0, 40) : '',
    pillCls: cls.slice(0, 100),
    pillAria: pill ? (pill.getAttribute('aria-label') || '') : '',
  };
})JS";

}  // namespace zv::browser::gemini
