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

}  // namespace zv::browser::js
