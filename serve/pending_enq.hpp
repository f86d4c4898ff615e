// The pending-enqueue counter: start requests that this worker's queue listener claimed and
// whose jobs the serve loop has not started or dropped yet. Above 0 it makes the worker busy
// for the listener's deferral checks. Kept in `_QUEUE_STATE` (`_pending_listener_enqueues`)
// under `_pending_enq_lock` once the serve process has created that lock; before that, without
// one. None of them logs or throws.
#pragma once

namespace zv::serve {

void _pending_enq_inc();
// One down, never below 0.
void _pending_enq_dec();
long long _pending_enq_read();
void _pending_enq_reset();

// Creates `_pending_enq_lock` when it is missing (the serve process's start-up).
void _create_pending_enq_lock();

}  // namespace zv::serve
