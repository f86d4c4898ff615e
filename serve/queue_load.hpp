// What the device research queue fills in the layers below it at module load: the rest
// keep-alive's queue position and estimate, and the event emitter's recompute after a phase
// start.
#pragma once

namespace zv::serve {

void _install_queue_hooks();

}  // namespace zv::serve
