// The live narrator: one task per process runs the narration loop of the current phase. Every
// few seconds the loop reads the last 30 s of events, asks the text model for one sentence
// about the phase and, in phases 1 and 2, one per agent, passes them through the gate and the
// fallback tiers, and publishes "phase_narration" and "agent_narration" events. The event
// emitter starts it at "phase_start" and stops it at a phase's or the run's end.
#pragma once

#include <asio.hpp>

#include "core/loop.hpp"

namespace zv::phases {

// 6 s for phases 1 and 2, 20 s for every other phase.
double _narrator_cadence_for_phase(int phase);

// Cancels a running loop (without waiting for it), resets the narrate plug-in's phase budget
// and starts a loop for `phase` on the loop of the calling thread. Off the loop thread it only
// cancels and leaves the handle empty. Never awaits.
void start_narrator(int phase);
// Cancels a running loop and empties the handle. Never awaits.
void stop_narrator();

// The tracked task (empty when none); for tests.
core::Task _narrator_task_handle();

// Whether the loop asks Gemini first: VX_NARRATOR_USE_HAIKU, when set at all, decides alone
// (Gemini first only for "0", "false", "no"); else VX_NARRATOR_USE_GEMINI (default "1") is
// false for "0", "false", "no". Values are lower-cased, not trimmed.
bool _narrator_use_gemini();

// The loop of one phase; ends by cancellation, without a Gemini key when Gemini comes first,
// for a negative phase, or after logging a crash.
asio::awaitable<void> _narrator_loop(int phase);

// Load step: puts start and stop into the emitter's hooks, keeping the other owners' entries.
void install_narrator_hooks();

}  // namespace zv::phases
