// What the layer does with a target the browser attaches it to, in one place for the browser
// session (tabs and popups) and for page sessions (their out-of-process frames).
#pragma once

#include <memory>

#include "cdp/connection.hpp"

namespace zv::cdp {

enum class AttachAction {
  Page,     // a tab or popup: becomes a Page of the context
  Frame,    // an out-of-process frame of a page: joins that page's frame tree
  Release,  // anything else (workers, extension pages): resumed and let go
};

// `child` attached under `parent`; `parent_is_browser` when that is the browser session.
AttachAction attach_action(const Session& child, bool parent_is_browser);

// Lets a target the layer does not drive run on and detaches from it.
void release_target(const std::shared_ptr<Session>& child, const std::shared_ptr<Session>& parent);

// Target.setAutoAttach parameters: every new target attaches paused, on the same pipe, so its
// domains are on before its first script runs.
Record auto_attach_params();

}  // namespace zv::cdp
