/*
 * Turns a run's events into stored documents and local side effects. The public emitter builds a
 * record on the caller's thread, applies the card, deadline, status and narrator changes that
 * belong to its type, and queues a copy for the event writer, which commits the backlog in groups.
 * Device phase updates take a separate path through the status writer. The hooks, the ring of
 * recent records, the queue and the last stop each have a mutex of their own, while the sequence
 * number is a single atomic.
 */
#include "cloud/events.hpp"

#include <pthread.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud/connection.hpp"
#include "cloud/device_doc.hpp"
#include "cloud/firestore.hpp"
#include "cloud/heal.hpp"
#include "cloud/ordered_writer.hpp"
#include "cloud/pending_decision.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/terminal_status.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"

namespace zv::cloud {

using core::truthy;

namespace detail {
namespace {
std::int64_t system_ms() { return now_ms(); }
}  // namespace
// Event timestamps, sequence numbers, expiry times and the recent-events cutoff all read this
// pointer, so a replaced clock moves them together. The pointer itself is not synchronised: set it
// while no other thread emits.
std::int64_t (*emit_clock_ms)() = system_ms;
}  // namespace detail

namespace {

// Thirty days are 2,592,000,000 ms, more than a signed 32-bit integer holds, so the LL suffix
// keeps the whole product in 64 bits.
constexpr std::int64_t kExpireAfterMs = 30LL * 24 * 3600 * 1000;

// Never destroyed: writer threads and late emits may still use them while the process exits.
std::mutex& hooks_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
EmitterHooks& hooks_slot() {
  static auto* h = new EmitterHooks;
  return *h;
}
std::mutex& ring_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::atomic<std::int64_t>& seq_slot() {
  static auto* s = new std::atomic<std::int64_t>(0);
  return *s;
}

// Checked before a phase is read as an int: an absent phase, null, a string, a fraction or a
// negative number all fail here, so the later reads meet only a non-negative integer.
bool nonneg_int(const std::optional<Record>& phase) {
  return phase && phase->is_number_integer() && phase->get<long long>() >= 0;
}

// A data value as text: a string as is, absent or null as empty, anything else as JSON.
std::string text_of(const Record& data, const char* key) {
  if (!data.is_object() || !data.contains(key) || data[key].is_null()) return "";
  const Record& v = data[key];
  return v.is_string() ? v.get<std::string>() : core::dumps(v);
}

// An absent key becomes an explicit null, so a record built with this has the same keys whatever
// the event carried.
Record value_or_null(const Record& data, const char* key) {
  if (data.is_object() && data.contains(key)) return data[key];
  return nullptr;
}

// Keeps one failing side effect from stopping the ones after it or reaching the emitter's caller.
// A throw still skips the rest of its own block, so independent steps belong in separate calls.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

// Gives strictly rising numbers that follow the clock. With 1000 stored, a clock of 1200 gives
// 1200, while a clock of 1000 or 990 gives 1001, so events in the same millisecond or after a
// clock step back stay distinct. A failed exchange reloads `prev`, and the loop computes again
// from the value another thread stored.
std::int64_t next_seq(std::int64_t now) {
  auto& s = seq_slot();
  std::int64_t prev = s.load();
  std::int64_t next;
  do {
    next = now > prev ? now : prev + 1;
  } while (!s.compare_exchange_weak(prev, next));
  return next;
}

void start_eta_recompute() {
  auto hook = emitter_hooks().recompute_deferred_queue_positions;
  if (!hook) return;
  try {
    // The thread owns a copy of the hook, so replacing the hooks does not affect it. The guard is
    // needed inside the thread, because an exception that leaves a thread function ends the
    // process.
    std::thread t([hook] { guarded(hook); });
    // Named before the detach, after which the thread object no longer has a handle. Linux allows
    // 15 characters for a thread name and this one has 13.
    pthread_setname_np(t.native_handle(), "eta-recompute");
    t.detach();
  } catch (const std::exception& e) {
    core::log(std::string("[device] ETA recompute thread launch failed (non-fatal): ") + e.what(),
              "DEBUG");
  }
}

// The device document's phase: worker 1 also the run-wide phase and its start, then the
// deferred queue positions. Runs on the status writer.
void publish_device_phase(int worker_id, int phase, std::int64_t ts) {
  auto db = _firebase_db.load();
  if (!db) return;
  const std::string worker_key = device_doc::worker_field(worker_id, "phase");
  // For worker 1 the run-wide phase, its start time and the worker's own field go out in one
  // update, so a reader does not see them disagree.
  if (worker_id == 1) {
    try {
      auto device_id = core::load_device_id();
      if (!device_id) return;
      db->document(device_doc::path(*device_id))
          .update(Record{{device_doc::currentRunPhase, phase},
                         {device_doc::currentRunPhaseStartedAt, ts},
                         {worker_key, phase}});
      // Reached only when the update did not throw, so the positions are recomputed after the new
      // phase has been written.
      start_eta_recompute();
    } catch (const std::exception& e) {
      core::log(std::string("[device] currentRunPhase publish failed (non-fatal): ") + e.what(),
                "DEBUG");
    }
  } else {
    try {
      auto device_id = core::load_device_id();
      if (!device_id) return;
      db->document(device_doc::path(*device_id)).update(Record{{worker_key, phase}});
    } catch (const std::exception& e) {
      core::log("[device] workers phase publish (w" + std::to_string(worker_id) +
                    ") failed (non-fatal): " + e.what(),
                "DEBUG");
    }
  }
}

}  // namespace

// With 0 stored, the next event takes the plain clock reading as its number, so numbering does not
// restart from 1.
void reset_event_seq() { seq_slot().store(0); }

std::int64_t _fb_seq() { return seq_slot().load(); }

void set_emitter_hooks(EmitterHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  hooks_slot() = std::move(hooks);
}

// Returns a copy, so callers run the hooks without holding the mutex and a hook may itself read or
// replace the installed set without a deadlock.
EmitterHooks emitter_hooks() {
  std::lock_guard lock(hooks_mutex());
  return hooks_slot();
}

void emitter_hooks_disarm_registry(const std::string& agent) {
  auto h = emitter_hooks();
  if (h.disarm_registry) h.disarm_registry(agent);
}

namespace {

// Event appends wait here for the event writer, which commits what has queued up together.
struct QueuedEvent {
  // Shared ownership keeps this client alive until the event is written, even if the global client
  // is replaced meanwhile.
  std::shared_ptr<firebase::FirestoreClient> db;
  std::string path;
  std::string id;  // the event's document id, fixed before the first attempt
  Record doc;
};

// `mu` guards the three other members. An event is counted either in `items` or in `in_flight`
// until its write attempt has ended.
struct EventQueue {
  std::mutex mu;
  std::deque<QueuedEvent> items;
  size_t in_flight = 0;       // taken by the running flush and not yet written
  bool flush_posted = false;  // a flush job is queued or running and will take new items
};

EventQueue& event_queue() {
  static auto* q = new EventQueue;  // never destroyed: the writer may run during exit
  return *q;
}

// The most writes one commit may carry.
constexpr std::size_t kMaxEventsPerCommit = 500;

// Creates the event's document under its fixed id. An event already there is one an earlier
// attempt stored (its commit landed, its reply was lost): it is not stored again.
void append_one(const QueuedEvent& e) {
  try {
    auto ref = e.db->collection(e.path).document(e.id);
    _grpc_write_with_heal([&] { ref.create(_be_payload(e.doc)); }, "emit_event");
  } catch (const firebase::FirestoreError& ex) {
    if (ex.code() != firebase::StatusCode::ALREADY_EXISTS)
      core::log(std::string("Firestore emit failed: ") + ex.what(), "WARN");
  } catch (const std::exception& ex) {
    core::log(std::string("Firestore emit failed: ") + ex.what(), "WARN");
  }
}

// One commit for the group (each event its own new document, in `seq` order); when the
// store refuses it, each event once on its own, so one bad event does not lose the others.
// The ids stay those of the commit, so an event of a commit that landed unseen is not stored
// twice.
void append_group(const std::vector<QueuedEvent>& group) {
  // A lone event skips the batch: its fallback would be the very same single write, so a failure
  // would only be tried twice.
  if (group.size() == 1) {
    append_one(group.front());
    return;
  }
  try {
    _grpc_write_with_heal(
        [&] {
          // The batch is built inside the callback, so a repeated call starts from a fresh one.
          // The first event's client serves the whole group because the flush never mixes clients
          // in a group.
          auto batch = group.front().db->batch();
          for (const auto& e : group)
            batch.create(e.db->collection(e.path).document(e.id), _be_payload(e.doc));
          batch.commit();
        },
        "emit_event");
  } catch (const std::exception&) {
    for (const auto& e : group) append_one(e);
  }
}

// Runs on the event writer: takes what is queued, up to one commit's worth for one client at
// a time, until nothing is left.
void flush_events() {
  auto& q = event_queue();
  for (;;) {
    std::vector<QueuedEvent> group;
    {
      std::lock_guard lock(q.mu);
      // The flag is cleared under the same lock that finds the queue empty. A concurrent emitter
      // therefore either adds its event before this check, and the loop takes it, or sees the flag
      // down and posts a new job. Clearing it after the unlock could leave an event with no job to
      // write it.
      if (q.items.empty()) {
        q.flush_posted = false;
        return;
      }
      auto db = q.items.front().db;
      // Stops at the first event of another client, which opens the next group, so the queue's
      // order is kept. For example, 1200 events of one client go out as 500, 500 and 200.
      while (!q.items.empty() && group.size() < kMaxEventsPerCommit && q.items.front().db == db) {
        group.push_back(std::move(q.items.front()));
        q.items.pop_front();
      }
      // Set under the lock that removed the items, so the backlog count does not dip while the
      // group is being written.
      q.in_flight = group.size();
    }
    // The write runs without the lock, so emitters can go on queueing during a slow commit.
    append_group(group);
    std::lock_guard lock(q.mu);
    q.in_flight = 0;
  }
}

}  // namespace

detail::EventBacklog detail::event_backlog() {
  auto& q = event_queue();
  std::lock_guard lock(q.mu);
  return {q.items.size() + q.in_flight, q.flush_posted};
}

namespace {

// Hands `event` to the event writer for the `pipeline_events` of the research `rid` of `uid`,
// with the next `seq`.
void queue_event(std::shared_ptr<firebase::FirestoreClient> db, const std::string& uid, const std::string& rid,
                 Record doc) {
  // One clock reading serves both the sequence number and the expiry.
  const std::int64_t now = detail::emit_clock_ms();
  doc["seq"] = next_seq(now);
  doc["expireAt"] = firebase::Timestamp::from_epoch_ms(now + kExpireAfterMs).to_record();
  const std::string path = research_doc_path(uid, rid) + "/" + kPipelineEventsCollection;
  std::string event_id = db->collection(path).document().id();
  auto& q = event_queue();
  bool post = false;
  {
    std::lock_guard lock(q.mu);
    // The client is moved only here, because the line that makes the document id still needs it.
    q.items.push_back(QueuedEvent{std::move(db), path, std::move(event_id), std::move(doc)});
    // Only the caller that raises the flag posts a job, so a burst of ten events on an idle queue
    // posts one flush. The post itself happens after the lock is released.
    if (!q.flush_posted) post = q.flush_posted = true;
  }
  // A flush already queued or running takes this event too, so the writer's drain still
  // waits for it.
  if (post) event_writer().post(flush_events);
}

}  // namespace

void _emit_to_firestore(const Record& event) {
  auto db = _firebase_db.load();
  // The run is read when the event is emitted, not when it is written, so an event still queued
  // when the next run begins stays with its own research.
  auto id = current_run_identity();
  if (!db || !id.set()) return;
  queue_event(std::move(db), id.uid, id.research_id, event);
}

void _emit_event_for(const std::string& uid, const std::string& rid, std::string_view event_type, int phase,
                     Record data) {
  auto db = _firebase_db.load();
  if (!db || uid.empty() || rid.empty()) return;
  Record doc = Record::object();
  doc["type"] = std::string(event_type);
  doc["timestamp"] = detail::emit_clock_ms();
  doc["phase"] = phase;
  if (data.is_object() && !data.empty()) doc["data"] = std::move(data);
  queue_event(std::move(db), uid, rid, std::move(doc));
}

namespace {
std::atomic<std::uint64_t> g_stops_emitted{0};
std::mutex g_last_stop_mu;
AnnouncedStop g_last_stop;
}  // namespace

std::uint64_t pipeline_stops_emitted() { return g_stops_emitted.load(); }

AnnouncedStop last_pipeline_stop() {
  std::lock_guard lk(g_last_stop_mu);
  return g_last_stop;
}

void emit_event(std::string_view event_type, std::optional<Record> phase, std::string_view agent,
                Record data) {
  if (!core::_tracks_dir()) return;
  const std::string type(event_type);
  if (type == "pipeline_stopped") {
    // Phase, reason and count change under one lock, with the count last. A reader that sees the
    // new count and then asks for the last stop waits for this block and gets that stop or a later
    // one.
    std::lock_guard lk(g_last_stop_mu);
    g_last_stop.phase = nonneg_int(phase) ? phase->get<int>() : 0;
    g_last_stop.reason = data.is_object() ? text_of(data, "reason") : std::string();
    ++g_stops_emitted;
  }
  if (type == "pipeline_stopped") {
    // Binding to a member of the returned temporary keeps the whole copy of the hooks alive to the
    // end of this block.
    const auto& discarded = emitter_hooks().run_discarded;
    if (discarded && discarded()) {
      core::log("[events] pipeline_stopped not sent: the discard's pipeline_complete ends this run", "DEBUG");
      // The run ends all the same: no card of it is left for the web app to show.
      guarded([] { _clear_pending_decision(); });
      guarded([] {
        const auto hooks = emitter_hooks();
        if (hooks.disarm_registry) hooks.disarm_registry("__all__");
        if (hooks.stop_narrator) hooks.stop_narrator();
      });
      // Returning here also keeps the stop out of the ring and leaves the last event id unchanged.
      return;
    }
  }
  // This one reading goes into the record, the last event id and the device document's phase
  // start, so the three agree.
  const std::int64_t ts = detail::emit_clock_ms();
  Record record = Record::object();
  record["type"] = type;
  record["timestamp"] = ts;
  if (phase) record["phase"] = *phase;
  if (!agent.empty()) record["agent"] = std::string(agent);
  const bool has_data = data.is_object() && !data.empty();
  if (has_data) record["data"] = std::move(data);
  // `Record::object()` yields a temporary, so the conditional makes a copy and `d` refers to that.
  // Erasing the mirror flags from the record further down does not change `d`.
  const Record& d = has_data ? record["data"] : Record::object();
  const std::string agent_s(agent);
  // A single snapshot serves the remaining steps, so hooks replaced midway do not mix with the old
  // ones.
  const auto hooks = emitter_hooks();

  guarded([&] {
    if (hooks.set_last_event_id) hooks.set_last_event_id(std::to_string(ts) + "_" + type);
  });

  // A missing, non-numeric, zero or negative duration is not passed on to the hook.
  if (type == "phase_complete" && phase) {
    double dur = 0;
    if (has_data && d.contains("durationSec") && d["durationSec"].is_number())
      dur = d["durationSec"].get<double>();
    if (dur > 0 && hooks.record_phase_duration) hooks.record_phase_duration(*phase, dur, agent_s);
  }

  // A skipped agent gets a terminal status only when the event names both the agent and a
  // non-empty reason.
  guarded([&] {
    if (type == "phase_complete" && nonneg_int(phase)) {
      _write_phase_terminal_status(phase->get<int>(), "complete");
    } else if (type == "phase_skipped" && nonneg_int(phase)) {
      _write_phase_terminal_status(phase->get<int>(), "skipped");
    } else if (type == "agent_skipped" && !agent_s.empty() && !text_of(d, "reason").empty()) {
      _write_agent_terminal_status(agent_s, "skipped", false, text_of(d, "reason"),
                                   text_of(d, "detail"));
    }
  });

  guarded([&] {
    if (type == "agent_skipped" || type == "pipeline_resumed") {
      _clear_pending_decision(agent_s.empty() ? std::nullopt : std::optional<std::string>(agent_s));
    } else if (type == "pipeline_stopped" || type == "phase_skipped" || type == "phase_restart") {
      _clear_pending_decision();
    } else if (type == "phase_complete" && nonneg_int(phase)) {
      // The phase is over: a card of its own left on the document has nothing to answer.
      _clear_pending_decision_of_phase(phase->get<int>());
    }
  });

  // Deadlines go for one agent when the event names it, otherwise for all. A completed phase is
  // not in this list, so it leaves armed deadlines as they are.
  guarded([&] {
    if (!hooks.disarm_registry) return;
    if (type == "pipeline_stopped" || type == "phase_skipped" || type == "phase_restart") {
      hooks.disarm_registry("__all__");
    } else if (type == "agent_skipped" || type == "pipeline_resumed") {
      hooks.disarm_registry(agent_s.empty() ? "__all__" : agent_s);
    }
  });

  // Mirrors an actionable error to the pending decision card. The two control flags are read and
  // then erased before the record is queued or kept in the ring, so this block must stay ahead of
  // both. Data that held nothing but flags remains as an empty object.
  guarded([&] {
    bool suppress = false, force = false;
    if (has_data) {
      Record& dm = record["data"];
      suppress = truthy(dm, "suppress_generic_mirror");
      force = truthy(dm, "force_mirror");
      dm.erase("suppress_generic_mirror");
      dm.erase("force_mirror");
    }
    if (type != "pipeline_error" || !has_data || suppress) return;
    const Record& dm = record["data"];
    if (!truthy(dm, "actions")) return;
    // `force_mirror` overrides only `quiet`: a quiet error with both flags set still gets a card,
    // while `suppress_generic_mirror` or a lack of actions has already ended the block.
    if (!force && truthy(dm, "quiet")) return;
    Record payload = Record::object();
    payload["kind"] = "pipeline_error";
    payload["phase"] = (phase && phase->is_number_integer()) ? *phase : Record(0);
    payload["agent"] = agent_s.empty() ? Record(nullptr) : Record(core::to_lower_ascii(agent_s));
    payload["title"] = value_or_null(dm, "error");
    payload["details"] = value_or_null(dm, "details");
    payload["actions"] = value_or_null(dm, "actions");
    payload["dismissible"] = dm.contains("dismissible") ? dm["dismissible"] : Record(true);
    payload["alert_id"] = value_or_null(dm, "alert_id");
    payload["recoverability"] = value_or_null(dm, "recoverability");
    payload["auto_skip_deadline"] = value_or_null(dm, "auto_skip_deadline");
    payload["decision_id"] = value_or_null(dm, "decision_id");
    _persist_pending_decision(payload);
  });

  // The queue receives its own copy, and the sequence number and expiry are added to that copy.
  // The record put in the ring below has neither.
  _emit_to_firestore(record);

  guarded([&] {
    std::lock_guard lock(ring_mutex());
    core::_recent_events.append(record);
  });

  if (type == "phase_start" && nonneg_int(phase)) {
    const int p = phase->get<int>();
    if (_firebase_db.load()) {
      // The worker id is captured now, since the job runs later on another thread. That job checks
      // the client again, as it may be gone by then.
      const int worker = core::WORKER_ID;
      status_writer().post([worker, p, ts] { publish_device_phase(worker, p, ts); });
    }
    guarded([&] {
      if (hooks.set_runtime_phase) hooks.set_runtime_phase(p);
    });
  }

  // Comes after the ring append and the runtime phase, so a narrator that starts here can already
  // find its own phase_start among the recent events.
  guarded([&] {
    if (type == "phase_start" && nonneg_int(phase)) {
      if (hooks.start_narrator) hooks.start_narrator(phase->get<int>());
    } else if (type == "phase_complete" || type == "phase_skipped" || type == "pipeline_stopped" ||
               type == "pipeline_complete") {
      if (hooks.stop_narrator) hooks.stop_narrator();
    }
  });
}

std::vector<Record> _recent_events_window(double seconds) {
  // The cutoff is inclusive: at a clock of 100,000 ms, a 30-second window keeps a record stamped
  // 70,000 and drops one stamped 69,999.
  const auto cutoff = static_cast<std::int64_t>(
      (static_cast<double>(detail::emit_clock_ms()) / 1000.0 - seconds) * 1000);
  std::vector<Record> snapshot;
  {
    std::lock_guard lock(ring_mutex());
    // Copies the ring under the lock and filters afterwards, so emitters wait only for the copy.
    // The records moved out below come from this copy, not from the ring.
    snapshot.assign(core::_recent_events.items().begin(), core::_recent_events.items().end());
  }
  std::vector<Record> out;
  for (auto& r : snapshot) {
    // A record without a numeric timestamp counts as time 0, so it falls outside any window whose
    // cutoff is above 0.
    std::int64_t t = (r.contains("timestamp") && r["timestamp"].is_number())
                         ? r["timestamp"].get<std::int64_t>()
                         : 0;
    if (t < cutoff) continue;
    if (r.contains("type") && r["type"] == "phase_narration") continue;
    out.push_back(std::move(r));
  }
  return out;
}

namespace detail {
void clear_recent_events() {
  std::lock_guard lock(ring_mutex());
  core::_init_recent_events();
}
}  // namespace detail

// ---- Narration ticker ---------------------------------------------------------------------

std::string narration_progress_text(const std::string& narration, std::int64_t elapsed_sec) {
  // Minutes are not folded into hours: 3725 seconds read as 62m 5s.
  const auto m = elapsed_sec / 60, s = elapsed_sec % 60;
  if (m == 0) return narration + "… (" + std::to_string(s) + "s elapsed)";
  return narration + "… (" + std::to_string(m) + "m " + std::to_string(s) + "s elapsed)";
}

namespace {

// The parameters are taken by value because the coroutine outlives the call that starts it and
// must own its strings and its stop event.
asio::awaitable<void> ticker_body(std::shared_ptr<core::Event> stop, int phase, std::string agent,
                                  std::string narration, double interval,
                                  std::optional<double> expected_minutes) {
  double elapsed = 0;
  const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(interval));
  while (!stop->is_set()) {
    // A true result means that stop was set during the wait, and the task ends without a last
    // event. A timeout gives false and leads to the next tick.
    if (co_await stop->wait(step)) co_return;
    // Adds up intervals rather than reading a clock, so time spent between the waits is not
    // counted.
    elapsed += interval;
    const auto whole = static_cast<std::int64_t>(elapsed);
    Record data = Record::object();
    data["status"] = "working";
    data["progress"] = narration_progress_text(narration, whole);
    // Whole values are stored as integers and others as fractions: 30.0 becomes 30, while 2.5
    // stays 2.5.
    if (static_cast<double>(whole) == elapsed)
      data["elapsedSec"] = whole;
    else
      data["elapsedSec"] = elapsed;
    // An expected time of zero is treated like an absent one.
    if (expected_minutes && *expected_minutes != 0) {
      if (static_cast<double>(static_cast<std::int64_t>(*expected_minutes)) == *expected_minutes)
        data["expectedMinutes"] = static_cast<std::int64_t>(*expected_minutes);
      else
        data["expectedMinutes"] = *expected_minutes;
    }
    emit_event("agent_progress", Record(phase), agent, std::move(data));
  }
}

}  // namespace

NarrationTicker start_narration_ticker(int phase, std::string agent, std::string narration,
                                       double interval, std::optional<double> expected_minutes) {
  NarrationTicker t{std::make_shared<core::Event>(), std::make_shared<core::Event>()};
  // The completion handler sets `done` however the task ends, and drops any exception, so a waiter
  // is released after a failure too.
  asio::co_spawn(core::loop(),
                 ticker_body(t.stop, phase, std::move(agent), std::move(narration), interval,
                             expected_minutes),
                 [done = t.done](std::exception_ptr) { done->set(); });
  return t;
}

asio::awaitable<void> stop_narration_ticker(std::optional<NarrationTicker> ticker) {
  if (!ticker || !ticker->stop || !ticker->done) co_return;
  try {
    ticker->stop->set();
  } catch (...) {
  }
  // Once this returns the ticker has ended, so no progress event of its own can follow the
  // caller's next event.
  co_await ticker->done->wait();
}

}  // namespace zv::cloud
