// The event emitter: the one road by which a run tells the web app what happens. Each event
// is built on the caller's thread, its side effects applied, and its append to the run's
// `pipeline_events` handed to the ordered event writer, so the caller never waits on the
// store; the last 50 events stay in memory for the narrator.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/loop.hpp"
#include "core/record.hpp"
#include "core/unset_members.hpp"

namespace zv::cloud {

// What the emitter calls in subsystems built above this layer. Each is installed by its owner
// at the module load and every member is required; a test of this layer alone leaves them
// unset, and an unset member then does nothing.
struct EmitterHooks {
  // Run control: the run state's `last_event_id` and `phase`.
  std::function<void(const std::string& last_event_id)> set_last_event_id;
  std::function<void(int phase)> set_runtime_phase;
  // Analytics: one phase duration (seconds) for `agent` (may be empty).
  std::function<void(const Record& phase, double duration_sec, const std::string& agent)>
      record_phase_duration;
  // Decision cards: drop the armed auto-skip deadlines of an agent, or all with "__all__".
  std::function<void(const std::string& agent)> disarm_registry;
  // Live narrator.
  std::function<void(int phase)> start_narrator;
  std::function<void()> stop_narrator;
  // Device queue: rewrite the deferred requests' queue positions.
  std::function<void()> recompute_deferred_queue_positions;
  // Run control: whether the run's stop is the web app's discard, whose end is announced by its
  // "pipeline_complete" alone.
  std::function<bool()> run_discarded;
};
inline std::vector<std::string> unset_members(const EmitterHooks& t) {
  core::UnsetMembers u;
  ZV_CHECK_MEMBER(u, t, set_last_event_id);
  ZV_CHECK_MEMBER(u, t, set_runtime_phase);
  ZV_CHECK_MEMBER(u, t, record_phase_duration);
  ZV_CHECK_MEMBER(u, t, disarm_registry);
  ZV_CHECK_MEMBER(u, t, start_narrator);
  ZV_CHECK_MEMBER(u, t, stop_narrator);
  ZV_CHECK_MEMBER(u, t, recompute_deferred_queue_positions);
  ZV_CHECK_MEMBER(u, t, run_discarded);
  return u.names;
}

// Replaces the installed hooks (thread-safe).
void set_emitter_hooks(EmitterHooks hooks);
EmitterHooks emitter_hooks();
// The installed `disarm_registry`, or nothing.
void emitter_hooks_disarm_registry(const std::string& agent);

// Emits one event: nothing while no run is armed (`core::_tracks_dir`). `phase` is stored as
// given (normally an integer 0 to 5; 0 is stored); an empty `agent` is left out; `data` (an
// object) is left out when empty. Never waits on Firestore; does not throw in normal use.
void emit_event(std::string_view event_type, std::optional<Record> phase = std::nullopt,
                std::string_view agent = {}, Record data = Record::object());

// How many "pipeline_stopped" events this process has emitted (counted only while a run is
// armed): a run that reads it at its start tells whether its stop was announced already. During
// a discard a "pipeline_stopped" is counted and remembered but not sent: the discard's
// "pipeline_complete" is that run's one end event.
std::uint64_t pipeline_stops_emitted();
// The phase (0 when it is not an integer) and `reason` of the last "pipeline_stopped" this
// process emitted: the run's end writes its final state for the phase its stop announced.
struct AnnouncedStop {
  int phase = 0;
  std::string reason;
};
AnnouncedStop last_pipeline_stop();

// Hands one built record to the event writer for the current run's `pipeline_events`, with
// the next `seq`; nothing without a client or a run identity.
void _emit_to_firestore(const Record& event);

// An event of the research `rid` of `uid` that no run of this process holds now (an end that
// landed after its run was gone): handed to the event writer for that research's
// `pipeline_events`, with the next `seq`, and nothing else of the run's events (no count of
// stops, no card, no identity of the run live now). Nothing without a client.
void _emit_event_for(const std::string& uid, const std::string& rid, std::string_view event_type, int phase,
                     Record data = Record::object());

// The ring's records no older than `seconds`, oldest first, without "phase_narration".
std::vector<Record> _recent_events_window(double seconds);

// The last `seq` handed out (0 after a run's set-up or tear-down).
std::int64_t _fb_seq();

// The narration ticker: an "agent_progress" event every `interval` seconds while a long
// single step runs.
struct NarrationTicker {
  std::shared_ptr<core::Event> stop;
  std::shared_ptr<core::Event> done;  // set when the task has ended
};

// Starts the ticker task on the loop (call it on the loop thread); the first event comes one
// interval later.
NarrationTicker start_narration_ticker(int phase, std::string agent, std::string narration,
                                       double interval = 30,
                                       std::optional<double> expected_minutes = std::nullopt);

// Sets the stop event and waits for the task to end; nothing for an absent ticker.
asio::awaitable<void> stop_narration_ticker(std::optional<NarrationTicker> ticker);

// "<narration>… (1m 30s elapsed)", the minutes left out below one minute.
std::string narration_progress_text(const std::string& narration, std::int64_t elapsed_sec);

namespace detail {
// The clock of the emitter in epoch milliseconds (replaceable for tests).
extern std::int64_t (*emit_clock_ms)();
// Empties the ring (tests).
void clear_recent_events();
// The event appends not yet written (queued or in the commit under way), and whether a flush
// job that carries them sits on the event writer.
struct EventBacklog {
  size_t events = 0;
  bool flush_job = false;
};
EventBacklog event_backlog();
}  // namespace detail

}  // namespace zv::cloud
