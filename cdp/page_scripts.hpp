// Scripts the layer runs in pages (in its isolated world unless noted): the selector engine
// and the element checks behind click, hover, fill and type.
#pragma once

#include <string>

namespace zv::cdp::scripts {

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

// An expression for the layer's isolated world of one document: an object with the selector
// engine and the checks above, and the waits that run inside the page (one awaited call with
// its own deadline instead of polling from outside):
//   query(root, selector, all)
//   visible(el)
//   waitFor(root, selector, visibleOnly, timeoutMs) -> the element, or null at the deadline
//   actionPoint(root, selector, checks, timeoutMs) -> {x, y} of a ready element scrolled into
//     view, or {timeout: true, last} with the last reason it was not ready ("notfound" ...)
const std::string& engine_source();

}  // namespace zv::cdp::scripts
