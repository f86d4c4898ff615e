/*
 * Hands the queue scan, the estimate reader and the position recompute to the cloud layer as
 * callbacks, so that the layer can call upward without depending on this one.
 */
#include "serve/queue_load.hpp"

#include "cloud/events.hpp"
#include "cloud/resting.hpp"
#include "serve/queue_eta.hpp"
#include "serve/queue_recompute.hpp"
#include "serve/queue_scan.hpp"

namespace zv::serve {

void _install_queue_hooks() {
  cloud::set_queue_estimates(
      {.compute_queue_enrichment = &_compute_queue_enrichment,
       .read_eta_inputs_and_compute = [](std::int64_t position) {
         return _read_eta_inputs_and_compute(position);
       }});
  // set_emitter_hooks replaces the whole table: keep what other owners installed.
  auto hooks = cloud::emitter_hooks();
  // Only this entry changes in the copy that is written back.
  hooks.recompute_deferred_queue_positions = &_recompute_deferred_queue_positions;
  cloud::set_emitter_hooks(std::move(hooks));
}

}  // namespace zv::serve
