// The formats of the device's own Firestore documents: `devices/{deviceId}`, which the backend
// and the web app share, and the research requests in its `queue` subcollection. Every field
// name the system writes or reads there is named here once, with the small builders and readers
// that each writer and reader uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firebase/firestore_rest.hpp"
#include "core/record.hpp"

namespace zv::cloud {

// ---- devices/{deviceId} ----------------------------------------------------------------------

namespace device_doc {

inline constexpr std::string_view kCollection = "devices";

// Written by the backend. Every time is an integer of epoch milliseconds, never a timestamp
// value: the web app subtracts `lastHeartbeat` from its own clock.
inline constexpr const char* lastHeartbeat = "lastHeartbeat";  // integer ms (worker 1, every 5 s)
inline constexpr const char* status = "status";                // always "active"
inline constexpr const char* pairConfirmedAt = "pairConfirmedAt";  // boolean
inline constexpr const char* expireAt = "expireAt";  // timestamp (web app); deleted by the backend
inline constexpr const char* workerCount = "workerCount";            // integer >= 1
inline constexpr const char* version = "version";                    // string or null
inline constexpr const char* updateAvailable = "updateAvailable";    // string or null
inline constexpr const char* sourceCheckout = "sourceCheckout";      // boolean
inline constexpr const char* versionCheckedAt = "versionCheckedAt";  // integer ms
inline constexpr const char* updateStatus = "updateStatus";          // map, replaced whole
inline constexpr const char* supervised = "supervised";              // boolean (REST patches)
inline constexpr const char* logins = "logins";                      // map service key -> boolean
inline constexpr const char* busyWorkerIds = "busyWorkerIds";        // array of worker ids
inline constexpr const char* workers = "workers";                    // map worker id -> entry
inline constexpr const char* currentRunId = "currentRunId";          // worker 1's run
inline constexpr const char* currentRunOwnerUid = "currentRunOwnerUid";
inline constexpr const char* currentRunTitle = "currentRunTitle";
inline constexpr const char* currentRunStartedAt = "currentRunStartedAt";
inline constexpr const char* currentRunPhase = "currentRunPhase";
inline constexpr const char* currentRunPhaseStartedAt = "currentRunPhaseStartedAt";
inline constexpr const char* queueOwners = "queueOwners";  // array of maps, replaced whole

// Members of `updateStatus`.
namespace update_status {
inline constexpr const char* state =
    "state";  // already|started|installing|deferred|failed|installed|unsupported
inline constexpr const char* current = "current";
inline constexpr const char* latest = "latest";
inline constexpr const char* reason = "reason";
inline constexpr const char* needsRestart = "needsRestart";
inline constexpr const char* at = "at";
}  // namespace update_status

// Members of a `workers` entry and of a `queueOwners` entry.
namespace worker_entry {
inline constexpr const char* uid = "uid";
inline constexpr const char* runId = "runId";
inline constexpr const char* title = "title";
inline constexpr const char* phase = "phase";
inline constexpr const char* totalPhases = "totalPhases";
}  // namespace worker_entry
namespace queue_owner {
inline constexpr const char* uid = "uid";
inline constexpr const char* runId = "runId";
inline constexpr const char* title = "title";
inline constexpr const char* position = "position";
}  // namespace queue_owner

// Written by the web app, read by the backend.
inline constexpr const char* ownerUid = "ownerUid";
inline constexpr const char* ownerEmail = "ownerEmail";
inline constexpr const char* ownerDisplayName = "ownerDisplayName";
inline constexpr const char* name = "name";
inline constexpr const char* machineName = "machineName";
inline constexpr const char* hostname = "hostname";
inline constexpr const char* sharedWith = "sharedWith";
inline constexpr const char* restingWorkerIds = "restingWorkerIds";

// Service keys of `logins`.
inline constexpr std::string_view kLoginKeys[] = {"chatgpt", "gemini", "claude", "notebooklm"};
inline constexpr int kTotalPhases = 6;
inline constexpr std::size_t kTitleChars = 60;

// "devices/<id>", and the older place under the owner's tree, "users/<uid>/devices/<id>".
std::string path(std::string_view device_id);
std::string legacy_path(std::string_view owner_uid, std::string_view device_id);

// {"devices", id} for the REST clients: the id travels as one percent-encoded segment.
firebase::RestPath rest_path(std::string_view device_id);

// "workers.<id>", or "workers.<id>.<member>".
std::string worker_field(long long worker_id, std::string_view member = {});

// A topic as the document shows it: its first 60 characters.
std::string title_of(std::string_view topic);

// A busy worker's whole entry under `workers`.
Record worker_entry_of(std::string_view uid, std::string_view run_id, std::string_view topic,
                       long long phase = 0);
// One entry of `queueOwners`.
Record queue_owner_of(std::string_view uid, std::string_view run_id, std::string_view topic,
                      long long position);

// Readers over the document's fields (an empty map stands for a missing document): a missing or
// mistyped field reads as empty.
std::string text(const Record& fields, const char* field);
bool flag(const Record& fields, const char* field);  // `supervised`: false when missing
std::vector<std::string> texts(const Record& fields, const char* field);
// `restingWorkerIds`: the numbers (not booleans; truncated) and digit strings, in order.
std::vector<long long> resting_ids(const Record& fields);

// The same readers over the REST form of the fields ({"name": {"stringValue": ...}}): a
// field's stringValue, booleanValue or integerValue as text, and an array's string entries.
std::string rest_text(const Record& rest_fields, const char* field);
std::vector<std::string> rest_texts(const Record& rest_fields, const char* field);

// Sets and deletes top-level fields of `devices/{deviceId}` with one REST patch as the device
// user: the mask names `set_fields` in order, then `delete_fields`; values travel as
// booleanValue, integerValue or stringValue (anything else as its text). The id is one path
// segment whatever it holds. The patch carries the precondition that the document exists, so it
// never re-creates a document the web app's server deleted (NOT_FOUND instead).
firebase::RestResult<firebase::RestDocument> patch_device_rest(const firebase::FirestoreRest& rest, std::string_view device_id,
                                           const Record& set_fields,
                                           const std::vector<std::string>& delete_fields,
                                           std::string_view id_token);

}  // namespace device_doc

// ---- devices/{deviceId}/queue/{id} -------------------------------------------------------------

namespace queue_doc {

inline constexpr std::string_view kCollection = "queue";

// Written by the web app.
inline constexpr const char* action = "action";  // "start" (also when absent), "cancel", "resume"
inline constexpr const char* uid = "uid";
inline constexpr const char* researchId = "researchId";
inline constexpr const char* topic = "topic";
inline constexpr const char* email = "email";
inline constexpr const char* config = "config";
inline constexpr const char* briefText = "briefText";
inline constexpr const char* userSources = "userSources";  // [{name, storagePath, mime}]
inline constexpr const char* userLinks = "userLinks";      // [{kind, label, url}]
inline constexpr const char* submittedBy = "submittedBy";
inline constexpr const char* submittedAt = "submittedAt";    // store timestamp
inline constexpr const char* timestamp = "timestamp";        // epoch ms of the browser's clock
inline constexpr const char* ownerControl = "ownerControl";  // cancel requests: "stop" or "cancel"
inline constexpr const char* backendRunId = "backendRunId";  // resume requests
inline constexpr const char* processed = "processed";
// Written by the workers.
inline constexpr const char* assignedWorker = "assignedWorker";  // integer worker id
inline constexpr const char* claimedAt = "claimedAt";            // integer ms
inline constexpr const char* restDeferredAt = "restDeferredAt";  // integer ms

inline constexpr std::string_view kStart = "start";
inline constexpr std::string_view kCancel = "cancel";
inline constexpr std::string_view kResume = "resume";

// "devices/<id>/queue".
std::string collection_path(std::string_view device_id);

// The request's action: "start" when absent, null or empty.
std::string action_of(const Record& fields);
// `processed` or `assignedWorker` set to any true value.
bool is_processed(const Record& fields);
bool is_claimed(const Record& fields);
// The account the request is filed under: `submittedBy`, else `uid`, trimmed.
std::string owner_uid(const Record& fields);

// Place in the device-wide order: a usable `submittedAt` (in ms), else a `timestamp` above 0;
// undated requests after all dated ones; the document id breaks ties.
struct OrderKey {
  std::optional<std::int64_t> ms;
  std::string id;
  bool operator<(const OrderKey& other) const;
};
OrderKey order_key(const std::string& doc_id, const Record& fields);
// The idle rescan's order: `timestamp` alone.
OrderKey rescan_order_key(const std::string& doc_id, const Record& fields);

}  // namespace queue_doc

}  // namespace zv::cloud
