// The research document `users/{uid}/researches/{rid}`: the names of the fields the backend
// writes or reads and the status values, the current run's identity, and the single-document
// writers and readers that every backend write of the document goes through.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.hpp"

namespace zv::cloud {

// ---- Format -------------------------------------------------------------------------------

namespace research_field {
// Identity, ownership and request.
inline constexpr const char* deviceId = "deviceId";
inline constexpr const char* backendRunId = "backendRunId";
inline constexpr const char* assignedWorker = "assignedWorker";
inline constexpr const char* topic = "topic";
inline constexpr const char* email = "email";
inline constexpr const char* title = "title";
inline constexpr const char* titleLocked = "titleLocked";
inline constexpr const char* pipelineConfig = "pipelineConfig";
inline constexpr const char* createdAt = "createdAt";
inline constexpr const char* updatedAt = "updatedAt";
// Status and progress.
inline constexpr const char* status = "status";
inline constexpr const char* phase = "phase";
inline constexpr const char* currentPhase = "currentPhase";
inline constexpr const char* phases = "phases";
inline constexpr const char* agents = "agents";
inline constexpr const char* summary = "summary";
inline constexpr const char* beDone = "beDone";
inline constexpr const char* beDoneAt = "beDoneAt";
inline constexpr const char* needsFeTrigger = "needsFeTrigger";
inline constexpr const char* needsFeTriggerAt = "needsFeTriggerAt";
inline constexpr const char* feP5State = "feP5State";
inline constexpr const char* lastError = "lastError";
inline constexpr const char* pendingDecision = "pendingDecision";
// Queue markers: the first three are deleted when the run starts, is cancelled or swept.
inline constexpr const char* queuePosition = "queuePosition";
inline constexpr const char* queuedBehindRunId = "queuedBehindRunId";
inline constexpr const char* queuedBehindTitle = "queuedBehindTitle";
inline constexpr const char* queueTotalAhead = "queueTotalAhead";
inline constexpr const char* queueAheadFromSelf = "queueAheadFromSelf";
inline constexpr const char* queueAheadFromOthers = "queueAheadFromOthers";
inline constexpr const char* queueEtaMs = "queueEtaMs";
inline constexpr const char* queueEtaComputedAt = "queueEtaComputedAt";
// Stop records.
inline constexpr const char* cancelled = "cancelled";
inline constexpr const char* stoppedAt = "stoppedAt";
inline constexpr const char* stoppedBy = "stoppedBy";
// Links and user sources.
inline constexpr const char* links = "links";
inline constexpr const char* userSources = "userSources";
}  // namespace research_field

// The three queue markers cleared together, and all eight.
inline constexpr std::array<const char*, 3> kQueueMarkers3 = {"queuePosition", "queuedBehindRunId",
                                                              "queuedBehindTitle"};
inline constexpr std::array<const char*, 8> kQueueMarkers8 = {
    "queuePosition",      "queuedBehindRunId",    "queuedBehindTitle", "queueTotalAhead",
    "queueAheadFromSelf", "queueAheadFromOthers", "queueEtaMs",        "queueEtaComputedAt"};

namespace research_status {
inline constexpr const char* queued = "queued";
inline constexpr const char* ongoing = "ongoing";
inline constexpr const char* paused = "paused";
inline constexpr const char* stopped = "stopped";
inline constexpr const char* completed = "completed";
inline constexpr const char* paused_backend_restart = "paused_backend_restart";
inline constexpr const char* paused_backend_restart_failed = "paused_backend_restart_failed";
inline constexpr const char* stopped_by_watchdog = "stopped_by_watchdog";
inline constexpr const char* cancelled = "cancelled";
inline constexpr const char* terminated_by_user_discard = "terminated_by_user_discard";
inline constexpr const char* errored = "errored";
inline constexpr const char* error = "error";
inline constexpr const char* archived = "archived";
inline constexpr const char* running = "running";
}  // namespace research_status

// The value sets that readers test.
// The intake takes no request with one of these.
inline constexpr std::array<std::string_view, 5> kIntakeRefused = {
    "stopped", "completed", "archived", "terminated_by_user_discard", "stopped_by_watchdog"};
// The intake queues a request only in one of these.
inline constexpr std::array<std::string_view, 3> kIntakeQueueable = {"queued", "ongoing",
                                                                     "paused_backend_restart"};
// The worker's disk snapshot keeps only these.
inline constexpr std::array<std::string_view, 2> kSnapshotQueueable = {"queued", "ongoing"};
// The job worker does not start a run whose queued-to-ongoing flip found one of these.
inline constexpr std::array<std::string_view, 7> kFlipNoStart = {
    "cancelled", "paused_backend_restart", "paused_backend_restart_failed", "stopped",
    "completed", "stopped_by_watchdog",    "terminated_by_user_discard"};
// The queue gate counts these as finished.
inline constexpr std::array<std::string_view, 6> kGateFinished = {
    "completed", "stopped", "stopped_by_watchdog", "cancelled", "terminated_by_user_discard",
    "errored"};
// The sweep treats these as stuck.
inline constexpr std::array<std::string_view, 6> kSweepStuck = {
    "paused",  "queued", "paused_backend_restart", "paused_backend_restart_failed",
    "running", "ongoing"};
// Counted as "left unfinished" when the previous run is checked at start-up.
inline constexpr std::array<std::string_view, 5> kUnfinishedAtStartup = {
    "queued", "ongoing", "errored", "stopped", "error"};

template <size_t N>
bool status_in(const std::array<std::string_view, N>& set, std::string_view status) {
  for (auto s : set)
    if (s == status) return true;
  return false;
}

// Phase names by number (0 to 5).
inline constexpr std::array<const char*, 6> kPhaseNames = {
    "Initializing",    "Research Brief", "Deep Research", "Links + NotebookLM + Audio",
    "Video + YouTube", "Delivery"};

// Subcollections of the research document.
inline constexpr const char* kPipelineEventsCollection = "pipeline_events";
inline constexpr const char* kCommandsCollection = "commands";
inline constexpr const char* kDocumentsCollection = "documents";
inline constexpr const char* kAudiosCollection = "audios";
inline constexpr const char* kMessagesCollection = "messages";

// "users/{uid}/researches/{rid}"
std::string research_doc_path(std::string_view uid, std::string_view research_id);

// ---- Current run --------------------------------------------------------------------------

// The owner uid and research id of the run in flight in this process; empty while no run is
// set up. Readable from any thread.
std::string _fb_uid();
std::string _fb_research_id();
// Both at once (a consistent pair).
struct RunIdentity {
  std::string uid, research_id;
  bool set() const { return !uid.empty() && !research_id.empty(); }
};
RunIdentity current_run_identity();

// The run's Firestore set-up and tear-down set and clear the identity and reset the event
// sequence to 0.
void set_run_identity(std::string uid, std::string research_id);
void clear_run_identity();

// Installs the current run's identity and research-document update as the layers below see
// them (core::CloudHooks), with the process's client for their reads.
void _install_research_doc_hooks();

// ---- Writers ------------------------------------------------------------------------------

// Partial update of the research document (dotted keys, sentinels allowed) with `deviceId`
// stamped, through the healing write wrapper. False at once without a client or an id; false
// with a WARN line when the write fails (a missing document included). Never throws.
bool _update_research_doc(const std::string& uid, const std::string& research_id,
                          const Record& updates);

// Set of `data` (stamped) through the healing wrapper; with `merge` the document is created
// when missing. Same results as the update.
bool _set_research_doc(const std::string& uid, const std::string& research_id, const Record& data,
                       bool merge = true);

// `_update_research_doc` on the current run's document; nothing while no run is set up.
void _update_firestore_research(const Record& updates);

// What became of a best-effort store write.
enum class StoreWrite {
  written,        // the store took it
  not_attempted,  // nothing to write to (no client, no run) or nothing to write
  failed,         // the write was made and failed (logged)
};

// `links.{kind}` = {url, then `fields` in their order} on the current run's document, merged
// into an existing entry. Only an existing document is written (a deleted research is not
// re-created). Logs its failure; never throws.
StoreWrite update_link_in_firestore(const std::string& kind, const std::string& url,
                                    const Record& fields = Record::object());

// Appends {kind, url, label, phase, ts} to the current run's `userSources` (array union).
// Only an existing document is written. Logs its failure; never throws.
void append_user_source_in_firestore(const std::string& kind, const std::string& url,
                                     const std::string& label = "", int phase = 3);

// The patch for a stop or cancel that the device owner issued; empty for any other `oc`.
Record _owner_control_patch(const std::string& oc, bool running);

// The current run's `title`, trimmed, or `fallback`.
std::string _read_firestore_research_title(const std::string& fallback = "");

// The best short title of the run: the stored title, else the topic's first line (60 chars).
std::string smart_title(const std::string& topic);

// Merges `cfg_updates` at the top level into the current run folder's `config.json`.
void _write_config_to_disk(const Record& cfg_updates);

namespace detail {
// Epoch milliseconds now.
std::int64_t now_ms();
// The first 8 characters of an id.
std::string short8(std::string_view id);
// A dotted field path with each segment quoted as needed ("links.`audio-file`.url").
std::string field_path(std::initializer_list<std::string_view> segments);
}  // namespace detail

}  // namespace zv::cloud
