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

}  // namespace zv::browser::chatgpt::js
