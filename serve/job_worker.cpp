#include "serve/job_worker.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>

#include "cloud/connection.hpp"
#include "cloud/end_writes.hpp"
#include "cloud/outbox.hpp"
#include "core/log_text.hpp"
#include "cloud/device_doc.hpp"
#include "cloud/events.hpp"
#include "cloud/heal.hpp"
#include "cloud/ordered_writer.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/status_mark.hpp"
#include "control/commands.hpp"
#include "control/controls.hpp"
#include "core/claims.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "run/folder_lock.hpp"
#include "run/meta.hpp"
#include "run/run_files.hpp"
#include "serve/enqueue.hpp"
#include "serve/intake.hpp"
#include "serve/job_gate.hpp"
#include "serve/local_positions.hpp"
#include "serve/offloop.hpp"
#include "serve/pending_enq.hpp"
#include "serve/pending_snapshot.hpp"
#include "serve/queue_recompute.hpp"
#include "serve/run_folders.hpp"
#include "serve/server_exit.hpp"
#include "serve/slot_gate.hpp"

namespace zv::serve {

namespace rf = cloud::research_field;
namespace dd = cloud::device_doc;

namespace detail {
std::atomic<int> offloop_in_flight{0};
}  // namespace detail

namespace {

std::mutex g_slot_mu;
RunSlot g_run_slot = [](run::RunParams params) { return run::run_pipeline(std::move(params)); };
RescanSlot g_rescan_slot;

}  // namespace

RunSlot run_slot() {
  std::lock_guard lock(g_slot_mu);
  return g_run_slot;
}
RescanSlot rescan_slot() {
  std::lock_guard lock(g_slot_mu);
  return g_rescan_slot;
}

namespace {

std::optional<std::string> opt_text(const Record& job, const char* key) {
  if (!job.is_object() || !job.contains(key) || !job[key].is_string()) return std::nullopt;
  return job[key].get<std::string>();
}

Record list_of(const Record& job, const char* key) {
  if (!job.is_object() || !job.contains(key) || !job[key].is_array()) return Record::array();
  return job[key];
}

std::optional<Record> current_job() {
  std::any cur = core::_QUEUE_STATE.get("current_job");
  if (const Record* r = std::any_cast<Record>(&cur); r && !r->is_null()) return *r;
  return std::nullopt;
}

void kick_deferred_recompute() {
  try {
    asio::post(core::blocking_pool(), [] {
      try {
        _recompute_deferred_queue_positions();
      } catch (const std::exception&) {
      }
    });
  } catch (const std::exception&) {
  }
}

// Runs `fn` under `_hard_reset_lock` when there is one, and then only while no hard reset runs.
template <class F>
void under_hard_reset_lock(F fn) {
  auto lock = core::_QUEUE_STATE.get_or<core::QueueLock>("_hard_reset_lock", nullptr);
  if (!lock) {
    fn();
    return;
  }
  std::lock_guard guard(*lock);
  if (!core::_QUEUE_STATE.get_or<bool>("_hard_reset_in_progress", false)) fn();
}

// The worker stops for the exit: the job goes back to the head of the line, in the snapshot.
void leave_for_exit(const std::shared_ptr<JobQueue>& q, Record job) {
  const std::string rid = core::text_at(job, "research_id");
  q->put_back(std::move(job));
  core::log("[worker] exit scheduled — leaving job " + cloud::detail::short8(rid) +
            "… queued for the next process");
  persist_queue_snapshot();
}

asio::awaitable<void> busy_entry(long long wid, std::string uid, std::string rid, std::string topic) {
  auto write = [=] {
    try {
      auto device_id = core::load_device_id();
      auto db = cloud::_firebase_db.load();
      if (!db || !device_id || device_id->empty()) return;
      db->document(dd::path(*device_id))
          .update({{dd::busyWorkerIds, firebase::ArrayUnion(Record::array({wid}))},
                   {dd::worker_field(wid), dd::worker_entry_of(uid, rid, topic)}});
    } catch (const std::exception& e) {
      core::log("[device] busyWorkerIds claim (w" + std::to_string(wid) + ") failed (non-fatal): " +
                    e.what(),
                "DEBUG");
    }
  };
  co_await detail::offloop(std::move(write));
}

asio::awaitable<void> current_run_fields(std::string uid, std::string rid, std::string topic) {
  auto write = [=] {
    try {
      auto device_id = core::load_device_id();
      auto db = cloud::_firebase_db.load();
      if (!db || !device_id || device_id->empty()) return;
      const std::int64_t now = core::epoch_now_ms();
      db->document(dd::path(*device_id))
          .update({{dd::currentRunId, rid},
                   {dd::currentRunOwnerUid, uid},
                   {dd::currentRunTitle, core::cut_chars(topic, 60)},
                   {dd::currentRunStartedAt, now},
                   {dd::currentRunPhase, 0},
                   {dd::currentRunPhaseStartedAt, now}});
    } catch (const std::exception& e) {
      core::log(std::string("[device] currentRunId publish failed (non-fatal): ") + e.what(), "DEBUG");
    }
  };
  co_await detail::offloop(std::move(write));
}

// The run's task; an empty slot fails it.
asio::awaitable<void> run_body(RunSlot slot, run::RunParams params) {
  if (!slot) throw std::logic_error("no research run is installed in this build");
  co_await slot(std::move(params));
}

enum class Outcome { normal, ceiling, error };
struct Ended {
  Outcome outcome;
  std::string cause;  // what ended a run that failed
};

// Runs the job's research under the active-time watchdog.
asio::awaitable<Ended> run_under_watchdog(const Record& job) {
  RunSlot slot = run_slot();
  if (!slot) {
    core::log("Pipeline job error: no research run is installed in this build — job not run", "ERROR");
    co_return Ended{Outcome::error, "no research run is installed in this build"};
  }
  core::Task run;
  auto ex = co_await asio::this_coro::executor;
  try {
    run = core::Task::start(ex, run_body(slot, run_params_of(job)));
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    core::log(std::string("Pipeline job error: ") + e.what(), "ERROR");
    co_return Ended{Outcome::error, e.what()};
  }
  double active_sec = 0.0;
  bool tripped = false;
  std::exception_ptr own;
  try {
    while (!run.done()) {
      co_await core::wait_clock().sleep(std::chrono::seconds(static_cast<int>(kWatchdogTickSec)));
      if (!(control::_controls.is_pause() || control::_controls._awaiting_user)) active_sec += kWatchdogTickSec;
      if (active_sec >= static_cast<double>(WORKER_OUTER_TIMEOUT_SEC) && !run.done()) {
        tripped = true;
        break;
      }
    }
  } catch (...) {
    own = std::current_exception();
  }
  if (tripped || own) {
    run.cancel();
    // The worker's own cancellation takes the run with it, then goes on outward.
    if (own) co_await asio::this_coro::reset_cancellation_state();
    co_await run.wait();
    if (own) std::rethrow_exception(own);
    co_return Ended{Outcome::ceiling, {}};
  }
  std::exception_ptr err = run.error();
  if (!err) co_return Ended{Outcome::normal, {}};
  // A cancellation after the user's stop is how a stopped run may still end: a normal end.
  if (core::is_cancellation(err) && control::_controls.is_stop() && control::_controls.user_stop) {
    core::log("Pipeline job ended: the run was stopped by the user");
    co_return Ended{Outcome::normal, {}};
  }
  try {
    std::rethrow_exception(err);
  } catch (const core::TimeoutError& e) {
    core::log(std::string("[worker-watchdog] time-out escaped the run: ") + e.what(), "WARN");
    co_return Ended{Outcome::ceiling, {}};
  } catch (const std::exception& e) {
    if (core::is_cancellation(err)) {
      core::log("Pipeline job error: the run was cancelled", "ERROR");
      co_return Ended{Outcome::error, "it was cancelled"};
    }
    core::log(std::string("Pipeline job error: ") + e.what(), "ERROR");
    co_return Ended{Outcome::error, e.what()};
  } catch (...) {
    core::log("Pipeline job error: unknown failure", "ERROR");
  }
  co_return Ended{Outcome::error, "an unknown failure"};
}

// The run folder's records and the end's announcement of a run that is gone (the watchdog
// ended it, or it left its research open), bound to its research for the moment.
asio::awaitable<void> end_records(const Record& job, std::string uid, std::string rid, int phase,
                                  std::string meta_status, std::optional<std::string> summary, std::string reason,
                                  bool announce = true) {
  std::filesystem::path dir(core::text_at(job, "resume_dir"));
  if (dir.empty() && !core::text_at(job, "run_id").empty()) dir = core::_queues_dir() / core::text_at(job, "run_id");
  const std::string topic = core::text_at(job, "topic");
  cloud::set_run_identity(uid, rid);
  // The run is gone: its name is armed again for the end's events while they are written.
  core::init_tracks(dir.empty() ? rid : dir.filename().string());
  // Each record on its own: one that cannot be written does not keep the other from being written.
  std::error_code ec;
  if (!dir.empty() && std::filesystem::is_directory(dir, ec)) {
    try {
      auto save = [dir, topic, phase, meta_status = std::move(meta_status), summary = std::move(summary),
                   state = run::meta_run_state()] { run::save_meta_with(dir, topic, phase, meta_status, summary, state); };
      co_await detail::offloop(std::move(save));
    } catch (const std::exception& e) {
      core::rethrow_if_cancelled();
      core::log(std::string("[worker] meta.json write failed: ") + e.what(), "WARN");
    }
    try {
      run::update_delivery(dir, topic, Record{{"status", "stopped"}});
    } catch (const std::exception& e) {
      core::log(std::string("[worker] delivery.json write failed: ") + e.what(), "WARN");
    }
  }
  if (announce) cloud::emit_event("pipeline_stopped", Record(phase), {}, Record{{"reason", std::move(reason)}});
  core::clear_tracks();
  cloud::clear_run_identity();
}

// The cards the web app answers with no run behind them: the crash card's and the login
// pause's Retry start a resume.
bool card_answered_without_a_run(const Record& card) {
  const std::string id = core::text_at(card, "alert_id");
  return id.ends_with("_crash_loop") || id.ends_with("_login_interrupt");
}

// The status writer's writes queued before this call (a card the run raised as it ended among
// them) land before the run's end is judged, for at most `kEndFlushBound` of the wait clock (a
// bound on store writes: whole under a scaled clock). False when the bound passed first.
asio::awaitable<bool> flush_status_writes() {
  auto landed = std::make_shared<core::Event>();
  cloud::status_writer().post([landed] { landed->set(); });
  detail::InFlight busy;
  co_return co_await landed->wait(core::io_bound(kEndFlushBound));
}

// The rule of the job end's write: only over the "ongoing" the run left, with no card the web app
// answers without a run; "stopped" in the phase it shows, with why.
cloud::outbox::Verdict job_end_rule(const std::optional<Record>& doc, const cloud::outbox::Entry& e) {
  cloud::outbox::Verdict v;
  if (!doc || !doc->is_object()) {
    v.why_not = "the research is gone";
    return v;
  }
  const Record& d = *doc;
  const std::string status = core::text_at(d, rf::status);
  if (status != cloud::research_status::ongoing) {
    v.why_not = "the research is " + core::shown_form(status);
    return v;
  }
  const Record card = d.value(rf::pendingDecision, Record());
  if (card.is_object() && card_answered_without_a_run(card)) {
    v.why_not = "its card is answered without a run";
    return v;
  }
  const int phase = cloud::shown_phase(d);
  Record patch{{rf::status, cloud::research_status::stopped}, {rf::phase, phase}, {"currentPhase", phase}};
  if (e.args.contains("summary")) patch[rf::summary] = e.args["summary"];
  patch[rf::pendingDecision] = firebase::DELETE_FIELD;
  v.patch = std::move(patch);
  v.result = Record{{"phase", phase}};
  return v;
}

// The folder a take-up ran a start in, for a research that still names the one the start was
// handed off with (or none): never over a final research, nor one that names another folder.
cloud::outbox::Verdict run_folder_name_rule(const std::optional<Record>& doc, const cloud::outbox::Entry& e) {
  cloud::outbox::Verdict v;
  if (!doc || !doc->is_object()) {
    v.why_not = "the research is gone";
    return v;
  }
  const std::string status = core::text_at(*doc, rf::status);
  if (cloud::status_in(cloud::kIntakeRefused, status)) {
    v.why_not = "the research is " + core::shown_form(status);
    return v;
  }
  const std::string named = core::text_at(*doc, rf::backendRunId);
  const std::string to = core::text_at(e.args, "to");
  if (named == to) {
    v.why_not = "the research names " + core::shown_form(to) + " already";
    return v;
  }
  if (!named.empty() && named != core::text_at(e.args, "from")) {
    v.why_not = "the research names another run folder (" + core::shown_form(named) + ")";
    return v;
  }
  v.patch = Record{{rf::backendRunId, to}};
  return v;
}

// After the run slot returned or threw: a research the run left "ongoing" with no hand-over
// (`beDone`), no card the web app answers and no stop of another's (a cancel, an update's
// exit) behind it has no run left to end it, so it ends here: "stopped" in the phase it shows,
// with why, in one transaction with what it finds.
asio::awaitable<void> settle_job_end(const Record& job, std::string cause) {
  const std::string uid = core::text_at(job, "uid");
  const std::string rid = core::text_at(job, "research_id");
  // With the client dropped too: the outbox keeps the end until one is back.
  if (uid.empty() || rid.empty()) co_return;
  // A run refused because another run works in its folder leaves the research to that run.
  std::filesystem::path dir(core::text_at(job, "resume_dir"));
  if (dir.empty() && !core::text_at(job, "run_id").empty()) dir = core::_queues_dir() / core::text_at(job, "run_id");
  if (!dir.empty() && run::held_by_another_process(dir)) co_return;
  auto& c = control::_controls;
  if (c.is_stop() && !c.user_stop) co_return;
  const bool user_stop = c.is_stop();
  // What the run wrote through the ordered writer (its crash or sign-in card) is on the document
  // before it is read.
  if (!co_await flush_status_writes())
    core::log("[worker] the run's queued status writes still wait after " + std::to_string(kEndFlushBound.count()) +
                  " s — judging its end without them",
              "WARN");
  std::optional<std::string> summary;
  if (!user_stop) summary = "The run ended before it finished" + (cause.empty() ? std::string() : ": " + cause);
  // Through the outbox: a store that refuses for a moment still gets the end, and a research
  // whose hand-over is under way or done is never written "stopped".
  _init_job_end_rule();
  cloud::outbox::Entry entry;
  entry.kind = kJobEndKind;
  entry.uid = uid;
  entry.rid = rid;
  entry.what = "run end";
  // What its end hook needs to write the local records and the stop event should it land after
  // this wait.
  entry.args = Record{{"folder", dir.string()}, {"topic", core::text_at(job, "topic")},
                      {"reason", user_stop ? "stop" : "run_ended"}};
  if (summary) entry.args["summary"] = *summary;
  // The outbox's wait is on real time: the bound is given as it is, never stretched by the clock.
  auto write = [entry = std::move(entry)]() mutable {
    return cloud::end_write_blocking(std::move(entry), std::chrono::steady_clock::duration(kEndFlushBound));
  };
  const auto ended = co_await detail::offloop(std::move(write));
  if (!ended) {
    core::log("[worker] research " + cloud::detail::short8(rid) +
                  "…: its run end is not written yet — the outbox keeps trying it",
              "WARN");
    co_return;
  }
  if (ended->outcome != cloud::outbox::Outcome::landed) co_return;
  const std::optional<int> phase = ended->result.value("phase", 0);
  core::log("[worker] research " + cloud::detail::short8(rid) + "… was left open by its run — stopped in phase " +
                std::to_string(*phase),
            "WARN");
  co_await end_records(job, uid, rid, *phase, "stopped", summary, user_stop ? "stop" : "run_ended");
}

asio::awaitable<void> ceiling(const Record& job) {
  const std::string hours = std::to_string(WORKER_OUTER_TIMEOUT_SEC / 3600);
  core::log("[worker-watchdog] Pipeline exceeded " + hours +
                "h ACTIVE-time ceiling (excludes paused / user-decision waits) — declaring stuck and "
                "scheduling restart",
            "ERROR");
  try {
    control::_controls.request_stop();
  } catch (const std::exception&) {
  }
  const std::string uid = core::text_at(job, "uid");
  const std::string rid = core::text_at(job, "research_id");
  // With the client dropped too: the stop waits in the outbox for one.
  if (!uid.empty() && !rid.empty()) {
    const std::string summary = "Stopped — pipeline exceeded " + hours + "h ceiling";
    // The phase the run was in, as the research shows it (with the client dropped, as its run
    // folder's meta.json says), for the end's announcement.
    std::filesystem::path dir(core::text_at(job, "resume_dir"));
    if (dir.empty() && !core::text_at(job, "run_id").empty()) dir = core::_queues_dir() / core::text_at(job, "run_id");
    auto read_phase = [uid, rid, dir]() -> int {
      try {
        if (auto db = cloud::_firebase_db.load()) {
          const Record d = db->document(cloud::research_doc_path(uid, rid)).get().data();
          for (const char* key : {"currentPhase", "phase"})
            if (d.is_object() && d.contains(key) && d[key].is_number_integer()) return d[key].get<int>();
          return 0;
        }
      } catch (const std::exception& e) {
        core::log(std::string("[worker-watchdog] research read failed: ") + e.what(), "WARN");
      }
      if (dir.empty()) return 0;
      const auto meta = core::parse_record(core::read_file(dir / "meta.json").value_or(""));
      return meta && meta->is_object() ? meta->value("phase", 0) : 0;
    };
    const int phase = co_await detail::offloop(std::move(read_phase));
    // Through the outbox, waited for before the worker exits: a refusing store or a dropped
    // client gets it later, from this file (this process's or the next start's), and its stop
    // event with it. No card of the run is left for the web app to answer.
    cloud::StatusEnd end;
    end.patch = Record{{rf::status, "stopped_by_watchdog"}, {rf::summary, summary}};
    end.patch[rf::pendingDecision] = firebase::DELETE_FIELD;
    end.what = "watchdog stop";
    cloud::outbox::Entry entry = cloud::status_end_entry(uid, rid, end);
    _init_job_end_rule();
    entry.kind = kWatchdogStopKind;
    entry.args["phase"] = phase;
    entry.args["reason"] = "watchdog_ceiling";
    auto write = [entry = std::move(entry)]() mutable {
      return cloud::end_write_blocking(std::move(entry), cloud::kEndWriteWait);
    };
    const auto ended = co_await detail::offloop(std::move(write));
    if (!ended)
      core::log("[worker-watchdog] research " + cloud::detail::short8(rid) +
                    "…: its stop is not written yet — the outbox keeps trying it",
                "WARN");
    // Announced now once it landed; else by its end, once it lands.
    co_await end_records(job, uid, rid, phase, "stopped_by_watchdog", summary, "watchdog_ceiling",
                         ended && ended->outcome == cloud::outbox::Outcome::landed);
  }
  core::_QUEUE_STATE.set("_errored", true);
  control::_schedule_server_exit("worker-watchdog");
}

asio::awaitable<void> end_steps(std::shared_ptr<JobQueue> q) {
  auto& st = core::_QUEUE_STATE;
  const Record completed = current_job().value_or(Record::object());
  st.set("running", false);
  st.set("current_job", std::any());
  core::_delete_worker_lock(core::WORKER_ID);
  auto release = [] { _clear_current_run_id_best_effort("job-finally"); };
  co_await detail::offloop(std::move(release));
  const bool errored = st.get_or<bool>("_errored", false);
  st.erase("_errored");
  const std::string uid = core::text_at(completed, "uid");
  const std::string rid = core::text_at(completed, "research_id");
  under_hard_reset_lock([&] {
    auto put = [&st](const char* key, const std::string& v) {
      if (v.empty())
        st.set(key, std::any());
      else
        st.set(key, v);
    };
    put("last_completed_uid", uid);
    put("last_completed_rid", rid);
    st.set("last_be_done_at", static_cast<long long>(errored ? 0 : core::epoch_now_ms()));
  });
  q->task_done();
  if (cloud::_firebase_db.load() && !uid.empty() && !rid.empty()) {
    Record patch = Record::object();
    for (const char* f : cloud::kQueueMarkers3) patch[f] = firebase::DELETE_FIELD;
    auto clear = [uid, rid, patch] { return cloud::_update_research_doc(uid, rid, patch); };
    co_await detail::offloop(std::move(clear));
  }
  _recompute_queue_positions();
  under_hard_reset_lock([] { _persist_pending_queue(std::nullopt); });
  // A reset's flag covers the job that was in flight when it began; the next job arms the gate
  // and writes its snapshot again.
  if (st.get_or<bool>("_hard_reset_in_progress", false) &&
      st.get_or<std::string>("_hard_reset_job_rid", "\x01") == rid) {
    auto lock = st.get_or<core::QueueLock>("_hard_reset_lock", nullptr);
    std::unique_lock guard = lock ? std::unique_lock(*lock) : std::unique_lock<std::mutex>();
    st.set("_hard_reset_in_progress", false);
    st.erase("_hard_reset_job_rid");
  }
  RescanSlot rescan = rescan_slot();
  if (rescan) {
    auto ex = co_await asio::this_coro::executor;
    auto pass = [rescan]() -> asio::awaitable<void> {
      try {
        co_await rescan();
      } catch (...) {
        core::rethrow_if_cancelled();
      }
    };
    try {
      asio::co_spawn(ex, std::move(pass), asio::detached);
    } catch (const std::exception& e) {
      core::log(std::string("[idle-rescan] launch failed (non-fatal): ") + e.what(), "WARN");
    }
  }
}

// The run folder the job works in (its `resume_dir`, else `queues/<run_id>`) when it holds
// `sentinel` (`.stop`, `.pause`).
std::optional<std::filesystem::path> folder_holding(const Record& job, const char* sentinel) {
  std::filesystem::path dir(core::text_at(job, "resume_dir"));
  const std::string run_id = core::text_at(job, "run_id");
  if (dir.empty() && !run_id.empty() && run_id.find('/') == std::string::npos && run_id != "." && run_id != "..")
    dir = core::_queues_dir() / run_id;
  std::error_code ec;
  if (dir.empty() || !std::filesystem::exists(dir / sentinel, ec)) return std::nullopt;
  return dir.has_filename() ? dir : dir.parent_path();
}
std::optional<std::filesystem::path> stopped_folder_of(const Record& job) { return folder_holding(job, ".stop"); }

// Pick-up, run and end steps of one job that passed the gate.
asio::awaitable<void> take_up(std::shared_ptr<JobQueue> q, Record job) {
  auto& st = core::_QUEUE_STATE;
  const long long wid = core::WORKER_ID;
  const std::string uid = core::text_at(job, "uid");
  const std::string rid = core::text_at(job, "research_id");
  const std::string topic = core::text_at(job, "topic");
  std::exception_ptr cancelled;
  // A served start's folder is made here, by this job alone; a name another run took first
  // gives way to the next free one, which the research's take-up write names.
  std::optional<std::string> renamed;
  std::string handed_name;
  std::optional<std::filesystem::path> made_folder;
  bool ran = false;  // the run was given the folder (its set-up leaves none empty behind)
  try {
    if (!job.contains(kFolderMade) && core::text_at(job, "resume_dir").empty() &&
        !core::text_at(job, "run_id").empty()) {
      const std::string handed = core::text_at(job, "run_id");
      handed_name = handed;
      auto make = [handed, rid] { return take_up_start_folder(handed, rid); };
      const std::string name = co_await detail::offloop(std::move(make));
      if (name != handed) {
        core::log("[worker] run folder " + handed + " is another run's — this research runs in " + name, "WARN");
        job["run_id"] = name;
        renamed = name;
      }
      made_folder = core::_queues_dir() / name;
    }
  } catch (const std::exception& e) {
    // The set-up makes it or refuses the run, as before.
    core::log(std::string("[worker] run folder not made at take-up: ") + e.what(), "WARN");
  }
  try {
    st.set("running", true);
    st.set("current_job", job);
    st.erase("gate_pending_job");
    _pending_enq_dec();
    std::string lock_run = core::text_at(job, "run_id");
    if (lock_run.empty()) {
      // A local resume names its run only by its folder.
      std::filesystem::path dir(core::text_at(job, "resume_dir"));
      lock_run = (dir.has_filename() ? dir.filename() : dir.parent_path().filename()).string();
    }
    core::_write_worker_lock(wid, rid, lock_run);
    co_await busy_entry(wid, uid, rid, topic);
    kick_deferred_recompute();
    core::log("Starting queued job: " + core::cut_chars(topic, 60));
    if (wid == 1) co_await current_run_fields(uid, rid, topic);
    // A snapshot that cannot be written now does not stop the run: it runs here, and a restart
    // finds it by its research and its run folder.
    _persist_pending_queue(job, false);
    const auto job_uid = opt_text(job, "uid");
    const auto job_rid = opt_text(job, "research_id");
    auto flip_fn = [job_uid, job_rid, renamed] { return _flip_queued_to_ongoing(job_uid, job_rid, renamed); };
    std::optional<std::string> flip = co_await detail::offloop(std::move(flip_fn));
    if (renamed && !flip && job_uid && job_rid) {
      // The take-up's transaction did not land: the research is told its run folder through the
      // outbox, kept on disk and tried until it lands.
      auto name_fn = [uid = *job_uid, rid = *job_rid, from = handed_name, to = *renamed] {
        _init_run_folder_name_rule();
        cloud::outbox::Entry entry;
        entry.kind = kRunFolderNameKind;
        entry.uid = uid;
        entry.rid = rid;
        entry.what = "run folder name";
        entry.args = Record{{"from", from}, {"to", to}};
        cloud::outbox::put(std::move(entry));
      };
      co_await detail::offloop(std::move(name_fn));
    }

    bool should_run = true;
    if (flip && flip->size() >= 9 && flip->rfind("skipped(", 0) == 0 && flip->back() == ')') {
      const std::string actual = flip->substr(8, flip->size() - 9);
      if (cloud::status_in(cloud::kFlipNoStart, actual)) {
        should_run = false;
        st.set("_errored", true);
        core::log("[worker] Bailing on job — actual_status=" + actual +
                  " (terminal/recovery), skipping run_pipeline to spare sibling browsers");
        // A resume that a cancel ended on its way here: its folder and records end with it.
        if (actual == cloud::research_status::stopped || actual == "cancelled") {
          auto stop = [job] { _stop_resume_folder(job); };
          co_await detail::offloop(std::move(stop));
        }
      } else {
        core::log("[worker] Proceeding despite skipped flip — actual_status=" + actual +
                  " is active (FE pre-flipped or normal mid-run resume)");
      }
    }
    if (should_run) {
      ran = true;
      const Ended ended = co_await run_under_watchdog(job);
      if (ended.outcome == Outcome::ceiling)
        co_await ceiling(job);
      else
        co_await settle_job_end(job, ended.cause);
      if (ended.outcome == Outcome::error) st.set("_errored", true);
    }
  } catch (...) {
    if (!core::is_cancellation(std::current_exception())) {
      try {
        throw;
      } catch (const std::exception& e) {
        core::log(std::string("Pipeline job error: ") + e.what(), "ERROR");
      } catch (...) {
        core::log("Pipeline job error: unknown failure", "ERROR");
      }
      st.set("_errored", true);
    } else {
      cancelled = std::current_exception();
    }
  }
  if (cancelled) co_await asio::this_coro::reset_cancellation_state();
  // A folder made here for a run that never came (its research ended before it) is not left
  // empty behind.
  if (made_folder && !ran) run::remove_empty_run_folder(*made_folder);
  co_await end_steps(q);
  if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace

void set_run_slot(RunSlot slot) {
  std::lock_guard lock(g_slot_mu);
  g_run_slot = std::move(slot);
}

void set_rescan_slot(RescanSlot slot) {
  std::lock_guard lock(g_slot_mu);
  g_rescan_slot = std::move(slot);
}

run::RunParams run_params_of(const Record& job) {
  run::RunParams p;
  p.topic = core::text_at(job, "topic");
  p.verbose = true;
  if (!job.is_object() || !job.contains("email"))
    p.email = std::string();
  else
    p.email = opt_text(job, "email");
  if (auto dir = opt_text(job, "resume_dir")) p.resume_dir = std::filesystem::path(*dir);
  if (job.is_object() && job.contains("config") && !job["config"].is_null()) p.config = job["config"];
  p.run_id = opt_text(job, "run_id");
  p.uid = opt_text(job, "uid");
  p.research_id = opt_text(job, "research_id");
  p.brief_text = opt_text(job, "brief_text").value_or("");
  p.user_sources = list_of(job, "user_sources");
  p.user_links = list_of(job, "user_links");
  if (auto it = job.find("request_ms"); it != job.end() && it->is_number_integer() && it->get<std::int64_t>() > 0)
    p.request_ms = it->get<std::int64_t>();
  return p;
}

asio::awaitable<void> _job_worker(std::shared_ptr<JobQueue> q) {
  for (;;) {
    // No job starts its browser in a slot a research run at the terminal holds.
    if (!slot_held().is_set()) (void)co_await slot_held().wait();
    Record job = co_await q->get();
    if (_exit_scheduled) {
      leave_for_exit(q, std::move(job));
      co_return;
    }
    try {
      control::_controls.reset();
    } catch (const std::exception&) {
    }
    co_await _wait_for_prior_fe_completion(job);
    // A Stop of the job's run folder made while the job waited in line (the local API's Stop
    // writes `.stop` where no run holds the folder yet) is the user's Stop of this job.
    if (const auto stopped = stopped_folder_of(job); stopped && !control::_controls.is_stop()) {
      core::log("[worker] run folder " + stopped->filename().string() +
                " holds .stop — its job ends through the stop exit without running");
      control::_controls.user_stop = true;
      control::_controls.request_stop();
      co_await take_up(q, std::move(job));
      continue;
    }
    // A Pause of the job's run folder made while the job waited in line (the local API's Pause
    // writes `.pause`) is the user's Pause of this job: its run pauses at its first pause check,
    // as a running one does.
    if (const auto paused = folder_holding(job, ".pause"); paused && !control::_controls.is_pause() &&
                                                           !control::_controls.is_stop()) {
      core::log("[worker] run folder " + paused->filename().string() +
                " holds .pause — its run pauses at its first pause check");
      control::_controls.request_user_pause();
    }
    // A user's Stop heard while the job waited ends it through its run (the stop exit of the
    // phase it would run); a cancel has written its own end, and the job is dropped.
    if (control::_controls.is_stop() && control::_controls.user_stop) {
      core::log("[worker] job " + core::cut_chars(core::text_at(job, "research_id"), 8) +
                "… stopped during gate wait — its run writes the stop");
      co_await take_up(q, std::move(job));
      continue;
    }
    bool dropped = false;
    try {
      if (control::_controls.is_stop()) {
        core::log("[worker] job " + core::cut_chars(core::text_at(job, "research_id"), 8) +
                  "… cancelled during gate wait — skipping run_pipeline");
        try {
          control::_controls.reset();
        } catch (const std::exception&) {
        }
        _pending_enq_dec();
        q->task_done();
        dropped = true;
        // Never taken up: a start's reserved name is free again.
        if (core::text_at(job, "resume_dir").empty()) release_run_name(core::text_at(job, "run_id"));
      }
    } catch (const std::exception&) {
    }
    if (dropped) continue;
    // A worker on its way out starts nothing: the job waits for the next process.
    if (_exit_scheduled) {
      leave_for_exit(q, std::move(job));
      co_return;
    }
    co_await take_up(q, std::move(job));
  }
}

std::shared_ptr<JobQueue> prepare_job_worker() {
  auto& st = core::_QUEUE_STATE;
  auto q = std::make_shared<JobQueue>();
  register_job_queue(q);
  st.set("recompute_fn", std::function<void()>(_recompute_queue_positions));
  st.set("recompute_deferred_fn", std::function<void()>(_recompute_deferred_queue_positions));
  if (!st.get_or<core::QueueLock>("_hard_reset_lock", nullptr))
    st.set("_hard_reset_lock", std::make_shared<std::mutex>());
  _create_pending_enq_lock();
  detail::set_pending_queue_path(pending_queue_path_for(core::WORKER_ID));
  st.set("persist_fn", PersistFn([](const std::optional<Record>& cur) { return _persist_pending_queue(cur); }));
  return q;
}

core::Task start_job_worker(std::shared_ptr<JobQueue> queue, std::optional<asio::any_io_executor> loop) {
  asio::any_io_executor ex = loop ? *loop : core::loop().get_executor();
  core::Task task = core::Task::start(ex, _job_worker(std::move(queue)));
  core::log("Job worker started (direct)");
  return task;
}

JobWorkerHandles setup_job_worker(std::optional<asio::any_io_executor> loop) {
  auto q = prepare_job_worker();
  core::Task task = start_job_worker(q, loop);
  return {q, task};
}

namespace {

// A job's end that landed with nobody waiting for it (past its wait, or kept from before this
// process): its research's own local records and its one stop event, from what the entry
// carries, on the outbox's thread; the identity of the run live in the process now is left as
// it is.
void job_end_ended(const cloud::outbox::Entry& e, const cloud::outbox::Ended& ended) {
  if (ended.waited || ended.outcome != cloud::outbox::Outcome::landed) return;
  const int phase = ended.result.value("phase", 0);
  const std::filesystem::path dir = core::text_at(e.args, "folder");
  const std::string topic = core::text_at(e.args, "topic");
  std::optional<std::string> summary;
  if (e.args.contains("summary") && e.args["summary"].is_string()) summary = e.args["summary"].get<std::string>();
  core::log("[worker] research " + cloud::detail::short8(e.rid) + "… was left open by its run — stopped in phase " +
                std::to_string(phase) + " (its end landed late)",
            "WARN");
  std::error_code ec;
  if (!dir.empty() && std::filesystem::is_directory(dir, ec)) {
    try {
      run::MetaRunState state;
      state.identity = cloud::RunIdentity{e.uid, e.rid};
      run::save_meta_with(dir, topic, phase, "stopped", summary, state);
    } catch (const std::exception& err) {
      core::log(std::string("[worker] meta.json write failed: ") + err.what(), "WARN");
    }
    try {
      run::update_delivery(dir, topic, Record{{"status", "stopped"}});
    } catch (const std::exception& err) {
      core::log(std::string("[worker] delivery.json write failed: ") + err.what(), "WARN");
    }
  }
  const std::string reason = core::text_at(e.args, "reason");
  cloud::_emit_event_for(e.uid, e.rid, "pipeline_stopped", phase,
                         Record{{"reason", reason.empty() ? "run_ended" : reason}});
}

// The watchdog's stop that landed with nobody waiting for it: its one stop event (its run
// folder's records were written when the watchdog ended the run).
void watchdog_stop_ended(const cloud::outbox::Entry& e, const cloud::outbox::Ended& ended) {
  if (ended.waited || ended.outcome != cloud::outbox::Outcome::landed) return;
  const int phase = e.args.value("phase", 0);
  const std::string reason = core::text_at(e.args, "reason");
  cloud::_emit_event_for(e.uid, e.rid, "pipeline_stopped", phase,
                         Record{{"reason", reason.empty() ? "watchdog_ceiling" : reason}});
}

}  // namespace

void _init_job_end_rule() {
  cloud::outbox::add_rule(kJobEndKind, job_end_rule, job_end_ended);
  cloud::outbox::add_rule(kWatchdogStopKind, cloud::status_end_rule, watchdog_stop_ended);
}

void _init_run_folder_name_rule() { cloud::outbox::add_rule(kRunFolderNameKind, run_folder_name_rule); }

}  // namespace zv::serve
