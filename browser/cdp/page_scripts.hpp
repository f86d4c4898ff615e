// Scripts the layer runs in pages (in its isolated world unless noted): the selector engine
// and the element checks behind click, hover, fill and type.
#pragma once

namespace zv::browser::cdp::scripts {

// `function(root, selector, all)`: CSS (piercing open shadow roots) with `:has-text("…")`,
// `text=…` / quoted text selectors and `>>` chains; the first match or an array of all.
extern const char* const kSelectorEngine;

// `function(checks)` called on an element: "ok", or why it is not ready yet ("notattached",
// "notvisible", "disabled", "noteditable", "unstable").
extern const char* const kElementState;

// `function()` on an element after it was scrolled into view: "ok", or "intercepted" when
// another element would receive a click at its centre.
extern const char* const kHitTarget;

// `function()` on an element: focuses it and selects its whole content (before fill).
extern const char* const kSelectForFill;

// `function()` on an element: true when it is visible.
extern const char* const kIsVisible;

}  // namespace zv::browser::cdp::scripts
