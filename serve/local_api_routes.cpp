#include "serve/local_api_routes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cmath>
#include <cstdio>
#include <regex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/heal.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/resting.hpp"
#include "cloud/status_mark.hpp"
#include "control/commands.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "control/sentinels.hpp"
#include "core/claims.hpp"
#include "core/console.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/hostfacts.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "outside/auth.hpp"
#include "run/folder_lock.hpp"
#include "run/checkpoint.hpp"
#include "run/hand_over.hpp"
#include "run/run_files.hpp"
#include "serve/enqueue.hpp"
#include "serve/intake.hpp"
#include "serve/job_queue.hpp"
#include "serve/liveness.hpp"
#include "serve/rehydrate.hpp"
#include "serve/run_folders.hpp"
#include "serve/server_exit.hpp"
#include "serve/slot_gate.hpp"
#include "serve/offloop.hpp"

namespace zv::serve::api {

namespace fs = std::filesystem;

std::function<void()> detail::before_cascade;
std::function<void()> detail::before_hand_over;

Reply error_reply(int status, const std::string& text) {
  Reply r;
  r.status = status;
  r.body = Record{{"error", text}};
  return r;
}

namespace {

Reply ok(Record body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

Reply not_found() { return error_reply(404, "not found"); }

fs::path run_dir(const std::string& run_id) { return core::_queues_dir() / run_id; }

// The run folder of `run_id` when it is one (a worker file of the same name is no run).
std::optional<fs::path> find_run(const std::string& run_id) {
  std::error_code ec;
  fs::path dir = run_dir(run_id);
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Parses a JSON file; throws with the file's name when it cannot be read or parsed.
Record parse_file(const fs::path& p) {
  auto text = core::read_file(p);
  if (!text) throw std::runtime_error("cannot read " + p.filename().string());
  try {
    return Record::parse(*text);
  } catch (const std::exception& e) {
    throw std::runtime_error(p.filename().string() + ": " + e.what());
  }
}

void write_json(const fs::path& p, const Record& value) {
  core::write_file_in_place(p, core::dumps_indented(value, 2));
}

// The run folder a job works in: its `run_id`, or the folder its `resume_dir` names.
std::string folder_of(const std::any& v) {
  const Record* job = std::any_cast<Record>(&v);
  return job ? job_folder_name(*job) : std::string();
}

// The run the job worker runs now is in `run_id`'s folder.
bool is_running_job(const std::string& run_id) {
  return folder_of(core::_QUEUE_STATE.get("current_job")) == run_id;
}
// ... or the job held at the gate is.
bool is_in_flight(const std::string& run_id) {
  return is_running_job(run_id) || folder_of(core::_QUEUE_STATE.get("gate_pending_job")) == run_id;
}
// A job waiting in the queue works in `run_id`'s folder.
bool is_queued(const std::string& run_id) {
  auto q = registered_job_queue();
  if (!q) return false;
  for (const Record& job : q->snapshot())
    if (folder_of(std::any(job)) == run_id) return true;
  return false;
}

std::int64_t ms_of(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// A run interrupted before its meta.json: delivery.json's own status, when it is one the web
// app shows; anything else (no file, no status, a value of its own) is a run still going.
std::string fallback_status(const fs::path& dir) {
  if (!present(dir / "delivery.json")) return "ongoing";
  try {
    const Record delivery = parse_file(dir / "delivery.json");
    const std::string status = delivery.is_object() ? core::text_at(delivery, "status") : std::string();
    if (run::delivered_or_handing_over(status)) return "completed";
    for (const char* known : {"ongoing", "paused", "stopped"})
      if (status == known) return status;
  } catch (const std::exception&) {
  }
  return "ongoing";
}

Record fallback_object(const fs::path& dir) {
  const std::string name = dir.filename().string();
  const auto cp = run::load_checkpoint(dir);
  std::string title = name;
  long long last = 0;
  if (cp) {
    if (auto it = cp->find("topic"); it != cp->end() && it->is_string()) title = it->get<std::string>();
    if (auto it = cp->find("last_completed_phase"); it != cp->end() && it->is_number())
      last = it->get<long long>();
  }
  struct stat st {};
  std::int64_t created = 0, updated = 0;
  if (::stat(dir.c_str(), &st) == 0) {
    created = ms_of(st.st_ctim);
    updated = ms_of(st.st_mtim);
  }
  return Record{{"id", name},
                {"title", title},
                {"topic", title},
                {"status", fallback_status(dir)},
                {"phase", std::max(0LL, last - 1)},
                {"platforms", Record::array({"chatgpt", "gemini", "claude"})},
                {"documents", Record::array()},
                {"audios", Record::array()},
                {"createdAt", created},
                {"updatedAt", updated}};
}

std::shared_ptr<JobQueue> queue_or_throw() {
  auto q = registered_job_queue();
  if (!q) throw std::runtime_error("the job queue is not set up yet");
  return q;
}

bool queue_running() { return core::_QUEUE_STATE.get_or<bool>("running", false); }

// A JSON value's truth as the run configuration reads its switches.
bool switch_on(const Record& v) { return core::truthy(v); }

// The member `key` of an object as text, or none when it is absent, null or not text.
std::optional<std::string> text_member(const Record& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Removes each entry directly in `dir` that `pick` accepts (never a folder); failures pass.
template <class Pick>
void remove_entries(const fs::path& dir, Pick pick) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  std::vector<fs::path> doomed;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.front() == '.') continue;  // glob patterns skip hidden names
    std::error_code dec;
    if (entry.is_directory(dec)) continue;
    if (pick(entry.path())) doomed.push_back(entry.path());
  }
  for (const auto& p : doomed) {
    std::error_code rec;
    fs::remove(p, rec);
  }
}

// A feedback key read as a whole number ("3", "-1"); throws for anything else.
long long whole_number(const std::string& key) {
  static const std::regex kWhole("[+-]?[0-9]+");
  if (!std::regex_match(key, kWhole)) throw std::runtime_error("feedback phase is not a whole number: " + key);
  return std::stoll(key);
}

// Sets a "paused" `status` of a JSON file to "ongoing"; failures pass unseen.
void unpause_status(const fs::path& p) {
  try {
    if (!present(p)) return;
    Record rec = parse_file(p);
    if (rec.is_object() && core::text_at(rec, "status") == "paused") {
      rec["status"] = "ongoing";
      write_json(p, rec);
    }
  } catch (const std::exception&) {
  }
}

// The research "stopped" with the stop's own words, in one transaction that leaves a final
// status another end wrote (a discard's, the watchdog's, a cancel's, a completion) as it stands.
// True when it wrote. Blocking.
bool stop_research_unless_final(const std::string& uid, const std::string& rid) {
  auto db = cloud::_firebase_db.load();
  if (!db) return false;
  firebase::DocumentReference ref = db->document(cloud::research_doc_path(uid, rid));
  return db->run_transaction([&ref, &rid](firebase::Transaction& tx) -> bool {
    firebase::DocumentSnapshot snap = tx.get(ref);
    if (!snap.exists()) return false;
    if (cloud::status_in(cloud::kGateFinished, core::text_at(snap.data(), "status"))) return false;
    cloud::detail::note_status_write(rid);
    tx.update(ref, cloud::_be_payload(Record{{"status", "stopped"}, {"summary", "Stopped from this computer"}}));
    return true;
  });
}

// The stop of a run folder that no worker holds (a parked run, one a restart left
// "paused_backend_restart"): no run is left to write its end, so the stop writes it here:
// meta.json and delivery.json "stopped" and, when owner.json names the research, the research
// document's status. A folder whose back-end part completed is left as it is. Blocking.
void stop_unheld_folder(const fs::path& dir) {
  Record delivery = Record::object();
  try {
    if (present(dir / "delivery.json")) delivery = parse_file(dir / "delivery.json");
  } catch (const std::exception&) {
  }
  if (!delivery.is_object()) delivery = Record::object();
  if (run::delivered_or_handing_over(core::text_at(delivery, "status"))) return;
  delivery["status"] = "stopped";
  try {
    write_json(dir / "delivery.json", delivery);
  } catch (const std::exception& e) {
    core::log(std::string("[stop] delivery.json write failed: ") + e.what(), "WARN");
  }
  try {
    if (present(dir / "meta.json")) {
      Record meta = parse_file(dir / "meta.json");
      if (meta.is_object()) {
        meta["status"] = "stopped";
        write_json(dir / "meta.json", meta);
      }
    }
  } catch (const std::exception& e) {
    core::log(std::string("[stop] meta.json write failed: ") + e.what(), "WARN");
  }
  try {
    if (!present(dir / "owner.json")) return;
    const Record owner = parse_file(dir / "owner.json");
    const std::string uid = owner.is_object() ? core::text_at(owner, "uid") : "";
    const std::string rid = owner.is_object() ? core::text_at(owner, "researchId") : "";
    if (uid.empty() || rid.empty()) return;
    if (stop_research_unless_final(uid, rid))
      core::log("[stop] run " + dir.filename().string() + " held by no worker — research " + core::short_id(rid) +
                " marked stopped");
  } catch (const std::exception& e) {
    core::log(std::string("[stop] owner.json read failed: ") + e.what(), "WARN");
  }
}

// The Firestore side of a deletion: the research document's five subcollections, then the
// document. Best effort; blocking.
void cascade_firestore(const fs::path& dir) {
  const fs::path owner = dir / "owner.json";
  auto db = cloud::_firebase_db.load();
  if (!present(owner) || !db) return;
  std::string uid, rid;
  try {
    const Record rec = parse_file(owner);
    if (!rec.is_object()) throw std::runtime_error("owner.json is not an object");
    uid = core::text_at(rec, "uid");
    rid = core::text_at(rec, "researchId");
    if (uid.empty() || rid.empty()) return;
    const auto ref = db->document("users/" + uid + "/researches/" + rid);
    for (const char* sub : {"documents", "audios", "messages", "pipeline_events", "commands"}) {
      const std::string name = sub;
      try {
        ref.collection(name).stream([&name](const firebase::DocumentSnapshot& d) {
          try {
            const auto doc = d.reference();
            if (name == "commands")
              cloud::_grpc_write_with_heal([&doc] { doc.delete_(); }, "delete_run cmd delete");
            else
              doc.delete_();
          } catch (const std::exception&) {
          }
          return true;
        });
      } catch (const std::exception& e) {
        core::log("[delete_run] subcollection " + name + " sweep: " + e.what(), "WARN");
      }
    }
    try {
      ref.delete_();
    } catch (const std::exception& e) {
      core::log(std::string("[delete_run] research doc delete: ") + e.what(), "WARN");
    }
    core::log("[delete_run] cascaded Firestore for users/" + uid + "/researches/" + rid);
  } catch (const std::exception& e) {
    core::log(std::string("[delete_run] owner.json parse failed: ") + e.what(), "WARN");
  }
}

// The research a served run's folder names in owner.json: none for a folder without the file
// (a run of this computer's own); throws when the file cannot be read.
struct Owner {
  std::string uid, rid;
};
std::optional<Owner> owner_of(const fs::path& dir) {
  if (!present(dir / "owner.json")) return std::nullopt;
  const Record owner = parse_file(dir / "owner.json");
  if (!owner.is_object()) throw std::runtime_error("owner.json is not an object");
  Owner o{core::text_at(owner, "uid"), core::text_at(owner, "researchId")};
  if (o.uid.empty() || o.rid.empty()) return std::nullopt;
  return o;
}

// Whether a job in line here (running, at the gate or waiting) works for research `rid`.
bool research_in_line(const std::string& rid) {
  auto rid_of = [](const std::any& v) {
    const Record* job = std::any_cast<Record>(&v);
    return job && job->is_object() ? core::text_at(*job, "research_id") : std::string();
  };
  if (rid_of(core::_QUEUE_STATE.get("current_job")) == rid || rid_of(core::_QUEUE_STATE.get("gate_pending_job")) == rid)
    return true;
  if (auto q = registered_job_queue())
    for (const Record& job : q->snapshot())
      if (core::text_at(job, "research_id") == rid) return true;
  return false;
}

// What the research of a served folder says to its resume: handed over to this worker as the
// web app's Resume hands it ("ongoing", this worker's, the word that it waited for a Resume
// spent), in one transaction with what it finds, unless it is gone or ended for good. With no
// store client at all the resume goes on (the run, bound to its research, meets it then).
// Blocking.
struct HandOver {
  std::string refused;      // why the research takes no resume
  std::string store_error;  // the store's failure: nothing is known, nothing was written
};
HandOver hand_research_over(const Owner& owner) {
  HandOver out;
  auto db = cloud::_firebase_db.load();
  if (!db) return out;
  firebase::DocumentReference ref = db->document(cloud::research_doc_path(owner.uid, owner.rid));
  Record before;  // the status and summary the hand-over found, to put back after a lost reply
  try {
    out.refused = db->run_transaction([&ref, &owner, &before](firebase::Transaction& tx) -> std::string {
      firebase::DocumentSnapshot snap = tx.get(ref);
      before = Record();
      if (!snap.exists()) return "research " + core::short_id(owner.rid) + " is gone — nothing to resume";
      const std::string status = core::text_at(snap.data(), "status");
      before = Record{{"status", status}, {"summary", snap.data().value("summary", Record())}};
      if (cloud::status_in(cloud::kIntakeRefused, status) || status == cloud::research_status::cancelled)
        return "research " + core::short_id(owner.rid) + " is " + status + " (final) — nothing to resume";
      Record payload{{"status", cloud::research_status::ongoing}, {"assignedWorker", core::WORKER_ID}};
      if (waits_for_resume_summary(core::text_at(snap.data(), "summary"))) payload["summary"] = firebase::DELETE_FIELD;
      cloud::detail::note_status_write(owner.rid);
      tx.update(ref, cloud::_be_payload(payload));
      return {};
    });
  } catch (const std::exception& e) {
    out.store_error = e.what();
    core::log("[resume] research " + core::short_id(owner.rid) + " not handed over: " + out.store_error, "WARN");
  }
  if (out.store_error.empty() || !before.is_object() || core::text_at(before, "status") == cloud::research_status::ongoing)
    return out;
  // The hand-over may have landed with its reply lost: a research this worker now shows "ongoing"
  // with no job to come goes back to what it was.
  try {
    db->run_transaction([&ref, &owner, &before](firebase::Transaction& tx) -> bool {
      firebase::DocumentSnapshot snap = tx.get(ref);
      if (!snap.exists() || core::text_at(snap.data(), "status") != cloud::research_status::ongoing) return false;
      if (cloud::_owner_worker_of(snap.data().value("assignedWorker", Record())) != core::WORKER_ID) return false;
      Record back{{"status", before["status"]}};
      if (before["summary"].is_null())
        back["summary"] = firebase::DELETE_FIELD;
      else
        back["summary"] = before["summary"];
      cloud::detail::note_status_write(owner.rid);
      tx.update(ref, cloud::_be_payload(back));
      return true;
    });
  } catch (const std::exception& e) {
    core::log("[resume] research " + core::short_id(owner.rid) + " not put back: " + e.what(), "WARN");
  }
  return out;
}
}  // namespace

std::string audio_media_type(const std::string& filename) {
  std::string lower = filename;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t dot = lower.rfind('.');
  const std::string suffix = dot == std::string::npos ? "" : lower.substr(dot);
  if (suffix == ".m4a") return "audio/mp4";
  if (suffix == ".mp3") return "audio/mpeg";
  if (suffix == ".wav") return "audio/wav";
  if (suffix == ".webm") return "audio/webm";
  return "application/octet-stream";
}

std::string document_size(std::size_t chars) {
  // Rounded half to even, as the default rounding mode does.
  const double kb = std::nearbyint(static_cast<double>(chars) / 1024.0);
  return std::to_string(static_cast<long long>(kb)) + " KB";
}

// --- read routes ---

asio::awaitable<Reply> list_runs(Call) {
  Record out = Record::array();
  const fs::path root = core::_queues_dir();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) co_return ok(out);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root, ec)) names.push_back(entry.path().filename().string());
  // Byte order of the UTF-8 names is code-point order.
  std::sort(names.begin(), names.end(), std::greater<>());
  for (const auto& name : names) {
    const fs::path dir = root / name;
    std::error_code dec;
    if (!fs::is_directory(dir, dec) || is_removal_name(name)) continue;  // a folder being removed is no run
    // A name that is not UTF-8 text has no JSON form: that folder is left out (one line per name).
    if (core::invalid_utf8_at(name) != std::string::npos) {
      static std::set<std::string> warned;  // on the loop only
      if (warned.insert(name).second) {
        std::string shown;
        for (unsigned char c : name) shown += c < 0x80 ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
        core::log("[api] run folder " + core::shown_form(shown) + " is not named in UTF-8 — left out of the run list",
                  "WARN");
      }
      continue;
    }
    if (present(dir / "meta.json")) {
      try {
        out.push_back(parse_file(dir / "meta.json"));
        continue;
      } catch (const std::exception&) {
      }
    }
    out.push_back(fallback_object(dir));
  }
  co_return ok(out);
}

asio::awaitable<Reply> get_run(Call call) {
  auto dir = find_run(call.params[0]);
  if (!dir) co_return not_found();
  Record meta = present(*dir / "meta.json") ? parse_file(*dir / "meta.json") : Record();
  auto cp = run::load_checkpoint(*dir);
  Record delivery = present(*dir / "delivery.json") ? parse_file(*dir / "delivery.json") : Record();
  std::string state = "running";
  if (present(*dir / ".stop"))
    state = "stopped";
  else if (present(*dir / ".pause"))
    state = "paused";
  else if (delivery.is_object() && !delivery.empty() && run::delivered_or_handing_over(core::text_at(delivery, "status")))
    state = "completed";
  co_return ok(Record{{"meta", meta}, {"checkpoint", cp ? *cp : Record()}, {"delivery", delivery},
                      {"pipeline_state", state}});
}

asio::awaitable<Reply> get_document(Call call) {
  auto dir = find_run(call.params[0]);
  if (!dir) co_return not_found();
  const std::string name = call.params[1] + ".md";
  fs::path file = *dir / "documents" / name;
  if (!present(file)) file = *dir / name;
  if (!present(file)) co_return not_found();
  auto text = core::read_file(file);
  if (!text) throw std::runtime_error("cannot read " + name);
  if (core::invalid_utf8_at(*text) != std::string::npos) throw std::runtime_error(name + " is not UTF-8 text");
  co_return ok(Record{{"type", call.params[1]},
                      {"name", name},
                      {"size", document_size(core::char_count(*text))},
                      {"content", *text}});
}

asio::awaitable<Reply> get_audio(Call call) {
  auto dir = find_run(call.params[0]);
  if (!dir) co_return not_found();
  const fs::path file = *dir / "podcasts" / call.params[1];
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) co_return error_reply(404, "audio not found");
  Reply r;
  r.file = file;
  r.media_type = audio_media_type(call.params[1]);
  r.download_name = call.params[1];
  co_return r;
}

// --- stop and pause ---

// The folders this worker's local resume holds while it hands its research over (on the loop
// only): a Stop or Pause of such a folder is this run's own, kept for it, never refused as
// another process's.
static std::set<std::string>& resuming_here() {
  static auto* ids = new std::set<std::string>();
  return *ids;
}
// ... and those of them that a Pause reached meanwhile: the resumed run starts paused.
static std::set<std::string>& paused_while_resuming() {
  static auto* ids = new std::set<std::string>();
  return *ids;
}

// Another process's run works in the folder (a run at the terminal, another worker's): this
// worker's Stop or Pause does not reach it, so it is refused before anything is written, as the
// deletion is. The folder is held (in `lock`) while the caller writes, so that no run takes it
// meanwhile; the run in flight here holds it itself. Returns the holder to refuse for.
static std::optional<std::string> other_process_holder(const std::string& id, const fs::path& dir,
                                                       const std::string& what,
                                                       std::shared_ptr<run::FolderLock>& lock) {
  if (resuming_here().count(id)) return std::nullopt;
  if (is_running_job(id)) {
    if (run::held_by_another_process(dir)) return run::folder_holder(dir);
    return std::nullopt;
  }
  std::string who;
  try {
    lock = run::FolderLock::take(dir, "the " + what + " of the run (process " + std::to_string(::getpid()) + ")", &who);
    if (!lock) return who;
  } catch (const run::FolderLockError& e) {
    // A folder that gives no locks has no holder to refuse for.
    core::log(std::string(what == "Stop" ? "[stop] " : what == "Pause" ? "[pause] " : "[local-api] ") + e.what(),
              "WARN");
  }
  return std::nullopt;
}

asio::awaitable<Reply> stop_run(Call call) {
  const std::string& id = call.params[0];
  auto dir = find_run(id);
  if (!dir) co_return not_found();
  std::shared_ptr<run::FolderLock> lock;
  if (auto holder = other_process_holder(id, *dir, "Stop", lock))
    co_return error_reply(409, "run is running in another process: its folder is in use by " + *holder);
  control::write_sentinel(*dir, control::kStopSentinel, "stop");
  // A live run's `.pause` is its own controls' to remove; a folder no run holds loses it here.
  if (!is_in_flight(id)) control::remove_sentinel(*dir, control::kPauseSentinel);
  // The run control and the exit act on the run in flight; a folder no worker of this device
  // holds and no job here waits for is stopped where it lies.
  if (is_in_flight(id)) {
    control::request_user_stop(control::loop_poster(), "http-endpoint");
  } else if (!is_queued(id) && !core::_live_claim_run_ids().count(id) && !resuming_here().count(id)) {
    // (A resume of this worker that hands the folder's research over writes the stop's end
    // itself, once its hand-over is through.)
    auto stop = [folder = *dir] { stop_unheld_folder(folder); };
    co_await serve::detail::offloop(std::move(stop));
  }
  co_return ok(Record{{"status", "stop_requested"}, {"id", id}});
}

asio::awaitable<Reply> pause_run(Call call) {
  const std::string& id = call.params[0];
  auto dir = find_run(id);
  if (!dir) co_return not_found();
  std::shared_ptr<run::FolderLock> lock;
  if (auto holder = other_process_holder(id, *dir, "Pause", lock))
    co_return error_reply(409, "run is running in another process: its folder is in use by " + *holder);
  control::write_sentinel(*dir, control::kPauseSentinel, "pause");
  if (resuming_here().count(id)) paused_while_resuming().insert(id);
  if (is_in_flight(id)) control::_controls.request_user_pause();
  co_return ok(Record{{"status", "pause_requested"}, {"id", id}});
}

// --- deletion ---

asio::awaitable<Reply> delete_run(Call call) {
  const std::string id = call.params[0];
  auto dir = find_run(id);
  if (!dir) co_return not_found();
  // The one road that removes a run folder: a run of another process (the terminal's, a
  // sibling worker's) that holds it, or a job of the device still to run in it, keeps it; the
  // research's documents go under the folder's lock, so no run starts in it meanwhile. Off the
  // loop: the store's pages and deletes block for as long as they take, and the health route
  // must keep answering meanwhile.
  const fs::path folder = *dir;
  auto work = [folder]() -> FolderRemoval {
    auto cascade = [&folder] {
      if (detail::before_cascade) detail::before_cascade();
      cascade_firestore(folder);
    };
    return remove_run_folder(folder, run_folders_in_line(), "[delete] ", cascade);
  };
  const FolderRemoval removal = co_await serve::detail::offloop(std::move(work));
  switch (removal.fate) {
    case FolderFate::removed:
      break;
    case FolderFate::held:
      co_return error_reply(409, "run is running: its folder is in use by " + removal.detail);
    case FolderFate::in_line:
      co_return error_reply(409, "run is running or queued");
    case FolderFate::handing_over:
      co_return error_reply(409, "run is handing its research over — delete it once it has ended");
    case FolderFate::failed:
      co_return error_reply(500, removal.detail);
  }
  co_return ok(Record{{"status", "deleted"}, {"id", id}});
}

// --- queue and health ---

asio::awaitable<Reply> get_queue_status(Call) {
  auto q = registered_job_queue();
  co_return ok(Record{{"running", queue_running()},
                      {"pending", q ? static_cast<long long>(q->qsize()) : 0LL}});
}

// The names of the account settings this process holds a value for, in their table's order;
// never their values.
namespace {
Record held_account_settings() {
  Record names = Record::array();
  for (const auto& s : outside::auth::v2_flow::auth_settings())
    if (!core::strip(*s.value).empty()) names.push_back(s.name);
  return names;
}
}  // namespace

asio::awaitable<Reply> health_check(Call) {
  auto q = registered_job_queue();
  const auto reason = cloud::_firebase_down_reason.load();
  const std::string reason_name(cloud::down_reason_name(reason));
  const std::string slot_reason = slot_wait_reason();
  co_return ok(Record{{"status", "ok"},
                      {"running", queue_running()},
                      {"pending", q ? static_cast<long long>(q->qsize()) : 0LL},
                      {"lastHeartbeatAt", static_cast<long long>(_last_heartbeat_at_ms.load())},
                      {"heartbeatFailures", static_cast<long long>(_heartbeat_failures.load())},
                      {"lastTickAt", static_cast<long long>(_last_loop_tick_ms.load())},
                      {"downReason", reason_name.empty() ? Record() : Record(reason_name)},
                      {"relinking", reason == cloud::DownReason::Revoked},
                      {"waitingForSlot", slot_reason.empty() ? Record() : Record(slot_reason)},
                      // Whose worker answers: the set-up's waits take only their own home's.
                      {"pid", static_cast<long long>(::getpid())},
                      {"home", core::_home_tag()},
                      // Which account settings this worker runs with, by name: the doctor
                      // judges the backend by them, whatever its start gave it.
                      {"accountSettings", held_account_settings()}});
}

// --- start and resume ---

asio::awaitable<Reply> start_run(Call call) {
  const Record& body = *call.body;
  const std::string topic = core::strip(text_member(body, "topic").value_or(""));
  if (topic.empty()) co_return error_reply(400, "topic is required");
  const std::string email = text_member(body, "email").value_or("");
  const std::string uid = text_member(body, "uid").value_or("");
  const std::string brief = core::strip(text_member(body, "briefText").value_or(""));
  Record config = Record::object();
  if (auto it = body.find("config"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) co_return error_reply(400, "config must be an object");
    config = *it;
  }
  Record agents{{"chatgpt", true}, {"gemini", true}, {"claude", true}};
  if (auto it = config.find("agents"); it != config.end()) {
    if (!it->is_object()) co_return error_reply(400, "config.agents must be an object");
    agents = *it;
  }
  bool any_on = false;
  for (const auto& [key, value] : agents.items()) any_on = any_on || switch_on(value);
  if (!any_on) co_return error_reply(400, "at least one agent must be enabled");

  auto q = queue_or_throw();
  // Two starts of one topic in the same second would share a folder: the later one gets
  // "_2", "_3", ..., and the folder is made as its name is picked, so a run at the terminal
  // meanwhile cannot take it.
  const std::string run_id = make_new_run_folder(make_run_id(topic, core::epoch_now_ms()));
  Record job{{"topic", topic}, {"email", email}, {"config", config},
             {"run_id", run_id}, {"uid", uid},   {"brief_text", brief}};
  job[kFolderMade] = true;
  try {
    q->put_nowait(job);
  } catch (const std::exception&) {
    run::remove_empty_run_folder(run_dir(run_id));
    throw;
  }
  persist_queue_snapshot();
  const long long n = static_cast<long long>(q->qsize());
  const std::string status =
      n <= 1 && !queue_running() ? std::string("running") : "queued (position " + std::to_string(n) + ")";
  co_return ok(Record{{"status", status}, {"topic", topic}, {"queue_position", n}, {"id", run_id}});
}

// The roll-back a resume makes of a folder that holds feedback: the phase to redo from, read
// before anything changes (throws for a feedback file that cannot be read or a phase that is
// not a whole number).
std::optional<long long> earliest_feedback_phase(const fs::path& dir, const std::optional<Record>& cp) {
  if (!present(dir / "feedback.json") || !cp || cp->empty()) return std::nullopt;
  const Record feedback = parse_file(dir / "feedback.json");
  if (!feedback.is_object()) throw std::runtime_error("feedback.json is not an object");
  std::optional<long long> earliest;
  for (const auto& [key, value] : feedback.items()) {
    const long long phase = whole_number(key);
    earliest = earliest ? std::min(*earliest, phase) : phase;
  }
  return earliest;
}

void roll_back_to(const fs::path& dir, Record cp, long long earliest) {
  cp["last_completed_phase"] = std::max(0LL, earliest - 1);
  write_json(dir / "checkpoint.json", cp);
  const fs::path docs = dir / "documents";
  auto is_md = [](const fs::path& p) { return p.extension() == ".md"; };
  if (earliest <= 1) {
    std::error_code ec;
    fs::remove(docs / "brief.md", ec);
    // The new brief is phase 1's alone: what the user added for phase 2 is held for it again.
    run::hold_delivered_context_again(dir);
  }
  if (earliest <= 2) remove_entries(docs, [&is_md](const fs::path& p) { return is_md(p) && p.stem() != "brief"; });
  if (earliest <= 3) {
    std::error_code ec;
    fs::remove(dir / "links.json", ec);
    remove_entries(dir / "podcasts", [](const fs::path& p) { return p.filename().string().find('.') != std::string::npos; });
  }
  // The marker would make the resumed run skip to phase 3 past the phase it must redo.
  if (earliest <= 2) {
    std::error_code ec;
    fs::remove(dir / "phase2_complete.marker", ec);
  }
}

Reply unavailable(const std::string& text) { return error_reply(503, text); }

asio::awaitable<Reply> resume_run(Call call) {
  const std::string id = call.params[0];
  auto dir = find_run(id);
  if (!dir) co_return not_found();
  if (present(*dir / ".stop"))
    co_return error_reply(409, "Run was stopped (terminal). Cannot resume — start a new run.");
  // A worker on its way out takes no more work, as its request listener takes none.
  if (_exit_scheduled) co_return unavailable("this worker is restarting — resume the run once it is back");
  // A second job for a folder already in line would run it twice, and the roll-back would
  // delete the live run's reports.
  // ... and so would a run a live sibling worker holds.
  if (is_in_flight(id) || is_queued(id) || core::_live_claim_run_ids().count(id))
    co_return error_reply(409, "run is already running or queued");
  std::set<std::string>& resuming = resuming_here();
  if (resuming.count(id)) co_return error_reply(409, "run is already running or queued");
  // The folder is held from the checks through the roll-back: another process's run (a run at
  // the terminal, another worker's) neither works in it now nor takes it while the resume looks
  // at its research, and none of its files goes from under such a run.
  std::string holder;
  std::shared_ptr<run::FolderLock> lock;
  try {
    lock = run::FolderLock::take(*dir, "the local resume of the run (process " + std::to_string(::getpid()) + ")",
                                 &holder);
  } catch (const run::FolderLockError& e) {
    co_return error_reply(500, e.what());
  }
  if (!lock) co_return error_reply(409, run::folder_in_use_text(*dir, holder));
  auto q = queue_or_throw();
  resuming.insert(id);
  struct Done {
    std::string id;
    ~Done() {
      resuming_here().erase(id);
      paused_while_resuming().erase(id);
    }
  } done{id};

  // Every check that can refuse, before anything changes: a served run's folder names its
  // research (the resume runs bound to it, as the recovery at a worker's start resumes one, so
  // that its commands are heard, its progress reaches the web app and its end is settled), the
  // feedback that says where to redo from, the configuration to merge into.
  const std::optional<Owner> owner = owner_of(*dir);
  std::optional<Record> cp = run::load_checkpoint(*dir);
  const std::optional<long long> earliest = earliest_feedback_phase(*dir, cp);
  const Record* body = call.body ? &*call.body : nullptr;
  Record given_config = Record::object();
  if (body) {
    auto it = body->find("config");
    if (it != body->end() && it->is_object()) given_config = *it;
  }
  std::optional<Record> merged_config;
  if (!given_config.empty()) {
    const fs::path file = *dir / "config.json";
    Record config = present(file) ? parse_file(file) : Record::object();
    if (!config.is_object()) throw std::runtime_error("config.json is not an object");
    for (const auto& [key, value] : given_config.items()) config[key] = value;
    merged_config = std::move(config);
  }
  if (owner) {
    if (research_in_line(owner->rid)) co_return error_reply(409, "run is already running or queued");
    // Its research is handed over off the loop: a second resume of the folder meanwhile waits for
    // none, and a Stop of it is heard.
    auto hand_over = [o = *owner] {
      if (detail::before_hand_over) detail::before_hand_over();
      return hand_research_over(o);
    };
    const HandOver handed = co_await serve::detail::offloop(std::move(hand_over));
    // A Stop heard meanwhile is kept whatever the hand-over found: its end is written as for a
    // folder no run holds, for no run follows.
    if (present(*dir / ".stop")) {
      auto stop = [folder = *dir] { stop_unheld_folder(folder); };
      co_await serve::detail::offloop(std::move(stop));
    }
    if (!handed.store_error.empty())
      co_return unavailable("research " + core::short_id(owner->rid) + " could not be handed over (" +
                            handed.store_error + ") — nothing changed; try the resume again");
    if (!handed.refused.empty()) co_return error_reply(409, handed.refused);
  }
  // A Stop of the folder heard while its research was handed over is this run's: its end was
  // written over the hand-over, above.
  if (present(*dir / ".stop"))
    co_return error_reply(409, "Run was stopped (terminal). Cannot resume — start a new run.");
  // ... and a Pause heard then stays: the resumed run pauses at its first pause check.
  const bool pause_kept = paused_while_resuming().count(id) > 0;

  std::exception_ptr rolled_back;
  try {
    if (!pause_kept) control::remove_sentinel(*dir, control::kPauseSentinel);
    if (earliest) roll_back_to(*dir, *cp, *earliest);
    if (merged_config) write_json(*dir / "config.json", *merged_config);
    if (!pause_kept) {
      unpause_status(*dir / "delivery.json");
      unpause_status(*dir / "meta.json");
    }
  } catch (const std::exception&) {
    rolled_back = std::current_exception();
  }
  if (rolled_back) {
    // Handed over with no run to come: the research waits for its Resume again.
    if (owner) {
      auto mark = [o = *owner] { return serve::detail::mark_backend_restart(o.uid, o.rid, cloud::research_status::ongoing); };
      co_await serve::detail::offloop(std::move(mark));
    }
    std::rethrow_exception(rolled_back);
  }

  const std::string topic = cp ? core::text_at(*cp, "topic") : std::string();
  const std::string email = body ? text_member(*body, "email").value_or("") : std::string();
  Record job;
  if (owner) {
    job = Record{{"topic", topic},
                 {"email", email},
                 {"config", given_config},
                 {"run_id", id},
                 {"resume_dir", dir->string()},
                 {"uid", owner->uid},
                 {"research_id", owner->rid}};
  } else {
    job = Record{{"topic", topic}, {"email", email}, {"resume_dir", dir->string()}};
  }
  // The job takes the folder itself when it starts.
  lock.reset();
  q->put_nowait(job);
  persist_queue_snapshot();
  co_return ok(Record{{"status", "queued_resume"}, {"id", id},
                      {"queue_position", static_cast<long long>(q->qsize())}});
}

// --- feedback, context, configuration ---

asio::awaitable<Reply> submit_feedback(Call call) {
  const std::string id = call.params[0];
  auto dir = find_run(id);
  if (!dir) co_return not_found();
  const Record& body = *call.body;
  const auto message = text_member(body, "message");
  if (!message || message->empty()) co_return error_reply(400, "message is required");
  // The resume reads every key as a whole number: any other phase would fail every later
  // resume of the folder.
  std::string phase;
  if (auto it = body.find("phase"); it != body.end()) {
    if (it->is_number_integer())
      phase = std::to_string(it->get<long long>());
    else if (it->is_string())
      phase = it->get<std::string>();
  }
  static const std::regex kWhole("[+-]?[0-9]+");
  if (!std::regex_match(phase, kWhole)) co_return error_reply(400, "phase must be a whole number");

  // Another process's run (a run at the terminal, a sibling worker's) works in the folder:
  // nothing is written there, as its Pause is refused.
  std::shared_ptr<run::FolderLock> lock;
  if (auto holder = other_process_holder(id, *dir, "feedback", lock))
    co_return error_reply(409, "run is running in another process: its folder is in use by " + *holder);
  const fs::path file = *dir / "feedback.json";
  Record feedback = present(file) ? parse_file(file) : Record::object();
  if (!feedback.is_object()) throw std::runtime_error("feedback.json is not an object");
  feedback[phase] = *message;
  write_json(file, feedback);
  control::write_sentinel(*dir, control::kPauseSentinel, "pause");
  if (resuming_here().count(id)) paused_while_resuming().insert(id);
  if (is_in_flight(id)) control::_controls.request_user_pause();
  co_return ok(Record{{"status", "feedback_saved"}, {"phase", phase}, {"will_redo_from", phase}});
}

asio::awaitable<Reply> add_context(Call call) {
  const std::string id = call.params[0];
  auto dir = find_run(id);
  if (!dir) co_return not_found();
  const auto text = text_member(*call.body, "text");
  if (!text || text->empty()) co_return error_reply(400, "text is required");
  // Context reaches only the run in flight: for any other folder it would wait in the
  // buffer until the next run's start empties it.
  if (!is_running_job(id)) co_return error_reply(409, "run is not in flight");
  const int phase = control::_runtime.phase.load();
  if (phase >= 2) {
    core::log("REST add_context REJECTED (phase=" + std::to_string(phase) + " — input disabled from Phase 2 onward)",
              "WARN");
    co_return error_reply(409, "context rejected — phase " + std::to_string(phase) + " does not accept input");
  }
  control::_controls.add_context(*text);
  const long long chars = static_cast<long long>(core::char_count(*text));
  core::log("Context added (" + std::to_string(chars) + " chars) — will be injected at next phase boundary");
  co_return ok(Record{{"status", "context_added"}, {"chars", chars}});
}

asio::awaitable<Reply> update_config(Call call) {
  const std::string id = call.params[0];
  auto dir = find_run(id);
  if (!dir) co_return not_found();
  std::shared_ptr<run::FolderLock> lock;
  if (auto holder = other_process_holder(id, *dir, "configuration", lock))
    co_return error_reply(409, "run is running in another process: its folder is in use by " + *holder);
  const fs::path file = *dir / "config.json";
  Record config = Record::object();
  try {
    if (present(file)) config = parse_file(file);
  } catch (const std::exception&) {
    config = Record::object();
  }
  if (!config.is_object()) config = Record::object();
  for (const auto& [key, value] : call.body->items()) config[key] = value;
  write_json(file, config);
  if (is_in_flight(id)) {
    control::_controls.update_config(config);
    cloud::emit_event("config_updated", std::nullopt, {}, Record{{"config", config}});
  }
  co_return ok(Record{{"status", "config_updated"}, {"id", id}, {"config", config}});
}

}  // namespace zv::serve::api
