/*
 * Reads and writes the research document, chiefly that of the current run, whose uid and research
 * id sit in one slot behind a mutex. The document writers load the client once, give up quietly
 * when the client or an id is missing, send the payload through `_be_payload` and
 * `_grpc_write_with_heal`, and turn exceptions into log lines. The current run's updates that set
 * an in-flight status go through a transaction, so they cannot replace a final one. Writes that
 * carry a status or phase through the general writers also raise a per-research counter.
 * `set_run_identity` must come first, or the current-run functions do nothing.
 */
#include "cloud/research_doc.hpp"

#include <chrono>
#include <exception>
#include <map>
#include <mutex>

#include "cloud/connection.hpp"
#include "cloud/firestore.hpp"
#include "firebase/field_path.hpp"
#include "cloud/heal.hpp"
#include "cloud/status_mark.hpp"
#include "core/cloud_hooks.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/log_text.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"

namespace zv::cloud {

namespace detail {

// Wall-clock time: it suits timestamps shared with other machines, but it can jump when the clock
// is set, so it does not suit measuring intervals.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string short8(std::string_view id) { return core::cut_chars(id, 8); }

namespace {
// The mutex and the map are allocated once and never freed, so a thread that is still writing at
// process exit does not meet a destroyed object.
std::mutex& mark_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, std::uint64_t>& marks() {
  static auto* m = new std::map<std::string, std::uint64_t>;
  return *m;
}
}  // namespace

// A count of noted status writes, 0 for a research not seen yet. Two equal marks mean that no such
// write was noted between them. The lookup uses `find`, so asking adds no entry.
std::uint64_t status_write_mark(const std::string& research_id) {
  std::lock_guard lock(mark_mutex());
  auto it = marks().find(research_id);
  return it == marks().end() ? 0 : it->second;
}

void note_status_write(const std::string& research_id) {
  std::lock_guard lock(mark_mutex());
  // A new entry starts at 0, so the first note makes the mark 1.
  ++marks()[research_id];
}

std::string field_path(std::initializer_list<std::string_view> segments) {
  firebase::FieldPath path;
  for (auto s : segments) path.emplace_back(s);
  return firebase::field_path_text(path);
}

}  // namespace detail

namespace {

// Never destroyed: background writers may read the identity while the process exits.
std::mutex& identity_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
RunIdentity& identity_slot() {
  static auto* id = new RunIdentity;
  return *id;
}

std::string error_text(const std::exception& e) { return e.what(); }

// Looks at top-level names only, so a dotted key below `phase` does not count.
void note_if_status(const std::string& research_id, const Record& fields) {
  if (fields.is_object() && (fields.contains(research_field::status) || fields.contains(research_field::phase)))
    detail::note_status_write(research_id);
}

}  // namespace

// Defined with the event emitter: the last `seq` handed out.
void reset_event_seq();

std::string research_doc_path(std::string_view uid, std::string_view research_id) {
  return "users/" + std::string(uid) + "/researches/" + std::string(research_id);
}

// Calling this and then `_fb_research_id` takes the lock twice, and the run may change in between;
// code that needs both should take `current_run_identity` once.
std::string _fb_uid() { return current_run_identity().uid; }
std::string _fb_research_id() { return current_run_identity().research_id; }

// Returns a copy made under the lock, so the caller's pair stays the same when the run changes.
RunIdentity current_run_identity() {
  std::lock_guard lock(identity_mutex());
  return identity_slot();
}

void set_run_identity(std::string uid, std::string research_id) {
  {
    // The lock covers only the swap. `reset_event_seq` runs after its release, so nothing the
    // emitter locks is nested inside the identity lock.
    std::lock_guard lock(identity_mutex());
    identity_slot() = RunIdentity{std::move(uid), std::move(research_id)};
  }
  reset_event_seq();
}

// From here on the current-run writers return without writing, but work that already captured the
// old identity still goes to the old run.
void clear_run_identity() {
  {
    std::lock_guard lock(identity_mutex());
    identity_slot() = RunIdentity{};
  }
  reset_event_seq();
}

void _install_research_doc_hooks() {
  core::CloudHooks hooks;
  // The client is loaded at each call rather than at installation, so the hooks may be installed
  // before the connection exists and follow a later change of client.
  hooks.firestore_connected = [] { return _firebase_db.load() != nullptr; };
  hooks.get_document = [](const std::string& path) -> std::optional<Record> {
    auto db = _firebase_db.load();
    // No client is an exception while a missing document is an empty optional, so a caller cannot
    // mistake being offline for a deleted research.
    if (!db) throw std::runtime_error("Firestore is not connected");
    auto snap = db->document(path).get();
    if (!snap.exists()) return std::nullopt;
    return snap.data();
  };
  hooks.fb_uid = [] { return _fb_uid(); };
  hooks.fb_research_id = [] { return _fb_research_id(); };
  hooks.update_research = [](const std::string& uid, const std::string& research_id, const Record& updates) {
    (void)_update_research_doc(uid, research_id, updates);
  };
  core::set_cloud_hooks(std::move(hooks));
}

bool _update_research_doc(const std::string& uid, const std::string& research_id,
                          const Record& updates) {
  auto db = _firebase_db.load();
  if (!db || uid.empty() || research_id.empty()) return false;
  // Noted before the attempt, so the mark also rises for a write that then fails: it says that the
  // status may have changed, not that it did.
  note_if_status(research_id, updates);
  try {
    auto ref = db->document(research_doc_path(uid, research_id));
    _grpc_write_with_heal([&] { ref.update(_be_payload(updates)); },
                          "update research " + detail::short8(research_id) + "…");
    return true;
  } catch (const std::exception& e) {
    core::log("research doc update failed (uid=" + detail::short8(uid) +
                  ".., rid=" + detail::short8(research_id) + "..): " + error_text(e),
              "WARN");
    return false;
  }
}

bool _set_research_doc(const std::string& uid, const std::string& research_id, const Record& data,
                       bool merge) {
  auto db = _firebase_db.load();
  if (!db || uid.empty() || research_id.empty()) return false;
  note_if_status(research_id, data);
  try {
    auto ref = db->document(research_doc_path(uid, research_id));
    // With `merge` false Firestore replaces the whole document, and fields absent from `data` are
    // lost.
    _grpc_write_with_heal([&] { ref.set(_be_payload(data), merge); },
                          "set research " + detail::short8(research_id) + "…");
    return true;
  } catch (const std::exception& e) {
    core::log("research doc set failed (uid=" + detail::short8(uid) +
                  ".., rid=" + detail::short8(research_id) + "..): " + error_text(e),
              "WARN");
    return false;
  }
}

namespace {

// The run's own statuses of a run still in flight: "ongoing", the "paused" of a Pause, and the
// "paused_backend_restart" of a resume that waits for its key.
bool sets_ongoing(const Record& updates) {
  // An update without a status, such as {phase: 3}, does not count and takes the plain update
  // path.
  return updates.is_object() && updates.contains(research_field::status) &&
         (updates[research_field::status] == research_status::ongoing ||
          updates[research_field::status] == research_status::paused ||
          updates[research_field::status] == research_status::paused_backend_restart);
}

// The run's "ongoing" (or "paused") write, in one transaction with the status it finds: over a
// final status (a cancel's or a Stop's of this run, the watchdog's, a completion) the status, the
// phase and the summary that says why stay as they are and the rest is written.
void update_ongoing_unless_final(const std::string& uid, const std::string& research_id, const Record& updates) {
  auto db = _firebase_db.load();
  if (!db) return;
  try {
    auto ref = db->document(research_doc_path(uid, research_id));
    _grpc_write_with_heal(
        [&] {
          db->run_transaction([&](firebase::Transaction& tx) -> bool {
            firebase::DocumentSnapshot snap = tx.get(ref);
            // Leaves without a write, so a research deleted during the run is not created again.
            if (!snap.exists()) return false;
            // Copied afresh on each pass: Firestore may run the body again on contention, and
            // names erased in one pass must not stay erased when the next finds another status.
            Record write = updates;
            const Record& d = snap.data();
            // A missing status becomes a null record, which fails the string test below and so
            // counts as not final.
            const Record status = d.is_object() ? d.value(research_field::status, Record()) : Record();
            if (status.is_string() && status_in(kGateFinished, status.get<std::string>())) {
              core::log("[status] research " + detail::short8(research_id) + "… is " +
                        core::shown_form(status.get<std::string>()) + " — the run's \"" +
                        core::text_at(updates, research_field::status) + "\" write leaves it");
              // Over "completed", {status: "ongoing", phase: 2, beDone: false} shrinks to {beDone:
              // false}.
              for (const char* f : {research_field::status, research_field::phase, "currentPhase", research_field::summary})
                write.erase(f);
            }
            // Nothing is left when the update held only the erased names; stopping here also
            // avoids a write of the `deviceId` stamp alone.
            if (write.empty()) return false;
            // Notes what remains, not what was asked: over a final status both names are gone and
            // the mark stays put. A repeated pass may raise it more than once.
            note_if_status(research_id, write);
            tx.update(ref, _be_payload(write));
            return true;
          });
        },
        "update research " + detail::short8(research_id) + "…");
  } catch (const std::exception& e) {
    core::log("research doc update failed (uid=" + detail::short8(uid) + ".., rid=" + detail::short8(research_id) +
                  "..): " + error_text(e),
              "WARN");
  }
}

}  // namespace

void _update_firestore_research(const Record& updates) {
  auto id = current_run_identity();
  if (!id.set()) return;
  // Only these statuses pay for the transaction's extra read; a final status is written straight
  // over whatever is there.
  if (sets_ongoing(updates)) {
    update_ongoing_unless_final(id.uid, id.research_id, updates);
    return;
  }
  (void)_update_research_doc(id.uid, id.research_id, updates);
}

StoreWrite update_link_in_firestore(const std::string& kind, const std::string& url,
                                    const Record& fields) {
  auto db = _firebase_db.load();
  auto id = current_run_identity();
  // Returned without a log line, which lets the caller tell "nothing to do" from a failed write.
  if (!db || !id.set() || kind.empty() || url.empty()) return StoreWrite::not_attempted;
  try {
    // An update of the entry's own paths merges like a merge-set, but only into a document
    // that still exists: a research deleted mid-run is not re-created.
    Record updates = Record::object();
    // Each name is its own segment, so a kind such as "a.b" stays one entry under `links` instead
    // of nesting b inside a. Naming the single members leaves the entry's other members alone.
    updates[detail::field_path({research_field::links, kind, "url"})] = url;
    if (fields.is_object())
      for (auto it = fields.begin(); it != fields.end(); ++it)
        updates[detail::field_path({research_field::links, kind, it.key()})] = it.value();
    auto ref = db->document(research_doc_path(id.uid, id.research_id));
    _grpc_write_with_heal([&] { ref.update(_be_payload(updates)); }, "link " + kind);
    return StoreWrite::written;
  } catch (const std::exception& e) {
    core::log("Firestore link update failed (" + kind + "): " + error_text(e), "WARN");
    return StoreWrite::failed;
  }
}

void append_user_source_in_firestore(const std::string& kind, const std::string& url,
                                     const std::string& label, int phase) {
  auto db = _firebase_db.load();
  auto id = current_run_identity();
  if (!db || !id.set() || url.empty()) return;
  try {
    // Defaults are applied after normalising: an empty kind becomes "other", and a label of blanks
    // is stripped to nothing and becomes "Source".
    std::string k = core::to_lower_ascii(kind);
    if (k.empty()) k = "other";
    std::string l = core::strip(label);
    if (l.empty()) l = "Source";
    Record element = {
        {"kind", k}, {"url", url}, {"label", l}, {"phase", phase}, {"ts", detail::now_ms()}};
    Record updates = Record::object();
    // An array union skips an element equal to one already stored. The timestamp is part of that
    // comparison, so the same link added again later becomes a second entry.
    updates[research_field::userSources] = firebase::ArrayUnion(Record::array({element}));
    auto ref = db->document(research_doc_path(id.uid, id.research_id));
    _grpc_write_with_heal([&] { ref.update(_be_payload(updates)); }, "userSource " + k);
  } catch (const std::exception& e) {
    core::log("Firestore userSources append failed (" + kind + "): " + error_text(e), "WARN");
  }
}

Record _owner_control_patch(const std::string& oc, bool running) {
  Record patch = Record::object();
  // An empty object tells the caller that there is nothing to write.
  if (oc != "stop" && oc != "cancel") return patch;
  // A cancel is stored as "stopped" too; the `cancelled` flag and `stoppedBy` tell the two apart.
  patch[research_field::status] = research_status::stopped;
  patch[research_field::stoppedAt] = detail::now_ms();
  // These are delete sentinels, which Firestore takes only in an update or a merging set, so the
  // patch must not go into a replacing set.
  for (auto m : kQueueMarkers3) patch[m] = firebase::DELETE_FIELD;
  // The owner's control ends the run that raised a card: nothing hears its buttons.
  patch[research_field::pendingDecision] = firebase::DELETE_FIELD;
  if (oc == "stop") {
    patch[research_field::summary] = "Stopped by the device owner";
    patch[research_field::stoppedBy] = "owner_stop";
  } else {
    patch[research_field::summary] = "Cancelled by the device owner";
    patch[research_field::stoppedBy] = "owner_cancel";
    patch[research_field::cancelled] = true;
    // ("cancel", false) sets the phase to 0; ("cancel", true) carries no phase, so the document
    // keeps the one the run had reached.
    if (!running) patch[research_field::phase] = 0;
  }
  return patch;
}

std::string _read_firestore_research_title(const std::string& fallback) {
  auto db = _firebase_db.load();
  auto id = current_run_identity();
  if (!db || !id.set()) return fallback;
  try {
    auto snap = db->document(research_doc_path(id.uid, id.research_id)).get();
    if (!snap.exists()) return fallback;
    Record data = snap.data();
    if (data.is_object() && data.contains(research_field::title) &&
        data[research_field::title].is_string()) {
      // A title of blanks only counts as absent and gives the fallback, which is returned as
      // passed, untrimmed.
      std::string t = core::strip(data[research_field::title].get<std::string>());
      if (!t.empty()) return t;
    }
    return fallback;
  } catch (const std::exception& e) {
    core::log("Firestore title read failed: " + error_text(e), "WARN");
    return fallback;
  }
}

std::string smart_title(const std::string& topic) {
  // Stripped before the search for a line break, so leading blank lines do not leave an empty
  // title: "\n Solar cells \nmore" gives "Solar cells".
  std::string clean = core::strip(topic);
  auto nl = clean.find_first_of("\r\n");
  if (nl != std::string::npos) clean = clean.substr(0, nl);
  // The second strip removes blanks left at the end by the line break or by the cut at 60.
  clean = core::strip(core::cut_chars(clean, 60));
  // The cleaned topic serves as the fallback, so the result is empty only when both the topic and
  // the stored title are.
  std::string stored = _read_firestore_research_title(clean);
  return stored.empty() ? clean : stored;
}

void _write_config_to_disk(const Record& cfg_updates) {
  auto tracks = core::_tracks_dir();
  if (!tracks) return;
  // Only the last component of the tracks directory counts: one ending in "run1" leads to
  // queues/run1/config.json under the program directory.
  auto path = core::_program_dir() / "queues" / tracks->filename() / "config.json";
  try {
    Record cfg = Record::object();
    // A missing file starts from an empty object, but one that cannot be read or parsed throws, so
    // its content is left as it is instead of being replaced by the updates alone.
    if (std::filesystem::exists(path)) {
      auto text = core::read_file(path);
      if (!text) throw std::runtime_error("cannot read " + path.string());
      auto parsed = core::parse_record(*text);
      if (!parsed || !parsed->is_object())
        throw std::runtime_error("invalid JSON in " + path.string());
      cfg = std::move(*parsed);
    }
    // Values are replaced whole: {"a": {"x": 1}} drops the other members that "a" had.
    if (cfg_updates.is_object())
      for (auto it = cfg_updates.begin(); it != cfg_updates.end(); ++it) cfg[it.key()] = it.value();
    core::write_file_atomic(path, core::dumps_indented(cfg, 2));
  } catch (const std::exception& e) {
    core::log("Failed to write config to disk: " + error_text(e), "WARN");
  }
}

}  // namespace zv::cloud
