#include "run/pipeline.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <typeinfo>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <set>
#include <utility>

#include "browser/browser.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/delivery_email.hpp"
#include "cdp/partial_saves.hpp"
#include "cloud/connection.hpp"
#include "cloud/end_writes.hpp"
#include "cloud/events.hpp"
#include "cloud/heal.hpp"
#include "cloud/fe_trigger.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/resting.hpp"
#include "cloud/status_mark.hpp"
#include "cloud/storage.hpp"
#include "control/cli_reader.hpp"
#include "control/commands.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/failure_cards.hpp"
#include "control/followup.hpp"
#include "control/notices.hpp"
#include "control/runtime.hpp"
#include "control/sentinels.hpp"
#include "control/tier_escalation.hpp"
#include "core/api_keys.hpp"
#include "core/claims.hpp"
#include "core/clipboard.hpp"
#include "core/console.hpp"
#include "core/dom_ledger.hpp"
#include "core/fileio.hpp"
#include "core/interrupt.hpp"
#include "core/login_marker.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "phases/brief/sources_manifest.hpp"
#include "run/budget.hpp"
#include "run/checkpoint.hpp"
#include "run/hand_over.hpp"
#include "run/retry_plan.hpp"
#include "run/stage_util.hpp"

namespace zv::run {

namespace fs = std::filesystem;

namespace {

RunHooks& hooks_slot() {
  static RunHooks hooks;
  return hooks;
}

std::vector<RunStage>& stages_slot() {
  static std::vector<RunStage> stages;
  return stages;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

std::string text_of(const Record& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::string local_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

long long epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "Research from A, B" for a run whose topic is only an address and whose links have labels.
std::optional<std::string> flow_c_topic(const std::string& topic, const Record& user_links) {
  const std::string head = core::to_lower_ascii(core::strip(topic));
  if (user_links.empty() || !(head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0))
    return std::nullopt;
  std::vector<std::string> labels;
  std::set<std::string> seen;
  for (const auto& link : user_links) {
    if (!link.is_object()) continue;
    std::string label = core::strip(text_of(link.value("label", Record())));
    if (!label.empty() && seen.insert(label).second) labels.push_back(label);
  }
  if (labels.empty()) return std::nullopt;
  if (labels.size() > 5) labels.resize(5);
  return "Research from " + join(labels, ", ");
}

// The topic of a resumed run with none: the checkpoint's, else the folder's name without
// its date and time.
std::string folder_topic(const Record& cp, const fs::path& queue_dir) {
  if (cp.contains("topic") && cp["topic"].is_string() && !cp["topic"].get<std::string>().empty())
    return cp["topic"].get<std::string>();
  std::string name = queue_dir.filename().string();
  for (int i = 0; i < 2; ++i) {
    auto cut = name.rfind('_');
    if (cut == std::string::npos) break;
    name.erase(cut);
  }
  std::replace(name.begin(), name.end(), '_', ' ');
  return name;
}

void write_inline_brief(RunContext& ctx) {
  auto& p = ctx.params;
  if (p.brief_text.empty() || p.brief_file) return;
  const fs::path path = ctx.queue_dir / "documents" / "brief.md";
  const bool headed = core::lstrip(p.brief_text).rfind("# Research Brief", 0) == 0;
  core::write_file_atomic(path, headed ? p.brief_text : "# Research Brief\n\n" + p.brief_text);
  p.brief_file = path;
  core::log("Inline brief persisted (" + std::to_string(core::char_count(p.brief_text)) +
            " chars) → brief.md");
}

constexpr const char* kSourcesFailed = "Couldn't open your attached files";
constexpr const char* kNoKey = "No Anthropic API key — add one in Account settings, then start the research again";
constexpr const char* kKeyUnread = "Couldn't read your Anthropic key from Account settings";

// The run ends here and no run is left to hear an answer: the card has no buttons.
void raise_attachments_card() {
  const int phase = control::_runtime.phase.load();
  control::FailPhaseArgs args;
  args.title = kSourcesFailed;
  args.details =
      "We couldn't load the file(s) you attached, so this run stopped here. Attach them again in a new "
      "research, or start it without them.";
  args.actions = Record::array();
  control::fail_phase(phase, std::move(args));
}

// One attached file's download, off the loop; a Stop gives it up at once (its transfer ends
// as abandoned).
struct Download {
  std::string error;  // empty when the file arrived
};
asio::awaitable<void> download_source(std::string storage_path, fs::path dest, std::shared_ptr<Download> out,
                                      std::shared_ptr<core::Event> done) {
  try {
    auto job = [storage_path, dest] { return cloud::_download_user_source_via_storage_rest(storage_path, dest); };
    if (!co_await core::run_blocking_abandonable(std::move(job))) out->error = "Storage REST download failed";
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    out->error = e.what();
  }
  done->set();
}

// Downloads the user's attached files into `documents`. False when every one failed (the
// card is up and the run ends). A Stop ends the downloads; the run's stop exit follows.
asio::awaitable<bool> fetch_user_sources(RunContext& ctx, const std::string& research_id) {
  const auto& p = ctx.params;
  try {
    std::string bucket = cloud::_resolve_storage_bucket();
    if (bucket.empty()) bucket = "(unresolved)";
    int downloaded = 0, failed = 0;
    std::vector<std::string> names;
    const fs::path docs = ctx.queue_dir / "documents";
    for (const auto& src : p.user_sources) {
      if (control::_controls.is_stop()) co_return true;
      const Record rec = src.is_object() ? src : Record::object();
      std::string name = core::strip(text_of(rec.value("name", Record("source"))));
      if (name.empty()) name = "source";
      const std::string storage_path = core::strip(text_of(rec.value("storagePath", Record(""))));
      if (storage_path.empty()) {
        ++failed;
        continue;
      }
      if (!detail::source_path_allowed(storage_path, p.uid.value_or(""), research_id)) {
        core::log("Flow B source refused (outside this research): " + storage_path, "WARN");
        ++failed;
        continue;
      }
      const fs::path dest = detail::free_destination(docs, detail::stored_source_name(name));
      const auto got = std::make_shared<Download>();
      auto done = std::make_shared<core::Event>();
      auto ex = co_await asio::this_coro::executor;
      core::Task download = core::Task::start(ex, download_source(storage_path, dest, got, done));
      if (co_await core::wait_first(*done, control::_controls.stop_event) == 1) {
        download.cancel();
        co_await download.wait();
        core::log("Flow B source download given up at the Stop (" + storage_path + ")", "WARN");
        co_return true;
      }
      const std::string error = got->error;
      if (!error.empty()) {
        core::log("Flow B source download FAILED (" + storage_path + "): " + error, "WARN");
        ++failed;
        continue;
      }
      std::error_code ec;
      const auto size = fs::file_size(dest, ec);
      core::log("Flow B source: gs://" + bucket + "/" + storage_path + " → " + dest.filename().string() + " (" +
                std::to_string(ec ? 0 : size) + " bytes)");
      // Every file goes into the manifest: where phase 1 does not write the brief, ChatGPT's and
      // Claude's file route takes files of any type. Which ones reach no agent is said once the
      // road is known (`say_sources_no_agent_takes`).
      names.push_back(dest.filename().string());
      if (!detail::agents_take_source(dest)) ctx.other_type_sources.push_back(name);
      ++downloaded;
    }
    core::log("Flow B sources: " + std::to_string(downloaded) + " downloaded, " + std::to_string(failed) +
              " failed");
    if (!names.empty()) phases::_write_user_sources_manifest(names);
    if (downloaded == 0 && failed > 0) {
      core::log("Flow B: ALL " + std::to_string(failed) + " source downloads failed — aborting", "ERROR");
      raise_attachments_card();
      co_return false;
    }
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    core::log(std::string("Flow B handler failed (non-fatal): ") + e.what(), "WARN");
  }
  co_return true;
}

// The attached documents phase 1 takes along, in name order after the caller's own.
void extend_attach_list(RunContext& ctx) {
  auto& p = ctx.params;
  const fs::path docs = ctx.queue_dir / "documents";
  if (p.user_sources.empty() || !fs::is_directory(docs)) return;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(docs))
    if (e.is_regular_file()) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::vector<fs::path> list = p.pdf_paths;
  for (const auto& path : entries) {
    const std::string stem = path.stem().string();
    if (stem == "brief" || stem == "consolidated") continue;
    if (!detail::agents_take_source(path)) continue;
    if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
  }
  if (list == p.pdf_paths) return;
  std::string shown = "[";
  for (size_t i = 0; i < list.size(); ++i) shown += (i ? ", '" : "'") + list[i].filename().string() + "'";
  core::log("User sources -> P1 attach list: " + shown + "]");
  p.pdf_paths = std::move(list);
}

// The back-end part of a resumed run is done: tell the web app again and end.
asio::awaitable<void> finish_resumed_run(RunContext& ctx) {
  ctx.cp = load_checkpoint(ctx.queue_dir).value_or(Record::object());
  Record links = Record::array();
  const std::pair<const char*, const char*> wanted[] = {
      {"youtube_url", "YouTube Video"}, {"notebook_url", "NotebookLM"}, {"brief_url", "Research Brief"}};
  for (const auto& [key, label] : wanted) {
    const std::string url = text_of(ctx.cp.value(key, Record("")));
    if (!url.empty()) links.push_back(Record{{"label", label}, {"url", url}, {"verified", true}});
  }
  cloud::emit_event("phase_complete", Record(4), {},
                    Record{{"durationSec", 0},
                           {"links", links},
                           {"summary", "Resumed from checkpoint — frontend handles Phase 5"}});
  core::log("Resume: P4 already done, re-emitted phase_complete phase=4 to retrigger FE-P5");
  const auto id = cloud::current_run_identity();
  ctx.update_delivery(Record{{"status", id.set() ? kHandingOver : "completed"}});
  co_await stage::meta(ctx, 3, "completed", std::nullopt);
  if (!co_await stage::status_writes_landed())
    core::log("Resume: the research's queued status writes still wait after " +
                  std::to_string(stage::kStatusLandBound.count()) + " s — handing over without them",
              "WARN");
  if (id.set()) {
    Record fields{{"status", "ongoing"}, {"phase", 5}, {"currentPhase", 5}, {"beDone", true}, {"beDoneAt", epoch_ms()}};
    co_await hand_over(ctx.queue_dir, ctx.params.topic, id.uid, id.research_id, std::move(fields));
  }
}

void restore_run_state(const Record& cp) {
  try {
    if (cp.contains("tier_escalation_history") && cp["tier_escalation_history"].is_object())
      for (const auto& [key, rec] : cp["tier_escalation_history"].items())
        if (rec.is_object())
          core::_tier_escalations.put(
              key, std::make_shared<control::TierEscalation>(control::TierEscalation::from_dict(rec)));
    control::_runtime.agent_states =
        cp.contains("agent_states") && cp["agent_states"].is_object() ? cp["agent_states"] : Record::object();
    control::_runtime.last_event_id.set(text_of(cp.value("last_event_id", Record(""))));
  } catch (const std::exception& e) {
    core::log(std::string("[resume] tier/agent state restore failed: ") + e.what(), "WARN");
  }
}

// The brief the user gave as a file becomes the run's own documents/brief.md, as an inline
// brief does, so that a resume goes on from it whatever happened to the file.
void keep_brief_file(RunContext& ctx) {
  auto& p = ctx.params;
  if (!p.brief_file) return;
  const fs::path kept = ctx.queue_dir / "documents" / "brief.md";
  std::error_code ec;
  if (fs::equivalent(*p.brief_file, kept, ec)) return;
  const auto text = core::read_file(*p.brief_file);
  if (!text) throw std::runtime_error("cannot read brief file " + p.brief_file->string());
  const bool headed = core::lstrip(*text).rfind("# Research Brief", 0) == 0;
  core::write_file_atomic(kept, headed ? *text : "# Research Brief\n\n" + *text);
  core::log("Brief file kept (" + std::to_string(core::char_count(*text)) + " chars) → brief.md");
  p.brief_file = kept;
}

// The files the user gave with the run go where a served run's attached files go: into
// `documents` under names no report of the run takes, listed for the agents. False when
// every one of them failed.
bool keep_given_files(RunContext& ctx) {
  auto& p = ctx.params;
  if (p.pdf_paths.empty()) return true;
  const fs::path docs = ctx.queue_dir / "documents";
  std::vector<fs::path> kept;
  std::vector<std::string> names;
  int failed = 0;
  for (const auto& src : p.pdf_paths) {
    std::string name = src.filename().string();
    if (name.empty()) name = src.parent_path().filename().string();
    const fs::path dest = detail::free_destination(docs, detail::stored_source_name(name));
    std::error_code ec;
    if (!fs::is_regular_file(src, ec) || !fs::copy_file(src, dest, ec) || ec) {
      core::log("Attached file not kept (" + src.string() + "): " +
                    (ec ? ec.message() : std::string("not a readable file")),
                "WARN");
      fs::remove(dest, ec);
      ++failed;
      continue;
    }
    core::log("Attached file: " + src.string() + " → " + dest.filename().string());
    names.push_back(dest.filename().string());
    if (!detail::agents_take_source(dest)) ctx.other_type_sources.push_back(name);
    if (detail::agents_take_source(dest)) kept.push_back(dest);
  }
  if (!names.empty()) phases::_write_user_sources_manifest(names);
  p.pdf_paths = std::move(kept);
  if (names.empty() && failed > 0) {
    core::log("ALL " + std::to_string(failed) + " attached files failed — aborting", "ERROR");
    raise_attachments_card();
    return false;
  }
  return true;
}

// A resumed run's own brief and attached files, as its set-up kept them.
void take_kept_inputs(RunContext& ctx) {
  auto& p = ctx.params;
  const fs::path docs = ctx.queue_dir / "documents";
  const fs::path kept = docs / "brief.md";
  std::error_code ec;
  if (fs::exists(kept, ec) || fs::exists(ctx.queue_dir / "brief.md", ec)) {
    if (p.brief_file && !fs::equivalent(*p.brief_file, kept, ec))
      core::log("-b not used: the run folder has its own brief", "WARN");
    p.brief_file.reset();
    if (fs::exists(kept, ec)) p.brief_file = kept;
  } else if (p.brief_file) {
    keep_brief_file(ctx);
  }
  if (!p.pdf_paths.empty()) return;
  for (const auto& name : phases::_read_user_source_names()) {
    const fs::path file = docs / name;
    if (fs::is_regular_file(file, ec) && detail::agents_take_source(file)) p.pdf_paths.push_back(file);
  }
}

// How the set-up ended: the stages follow, the run ends inside it, every attached file
// failed (the run ends through its stop exit), the folder to resume is gone, or another run
// works in the folder (this run writes nothing: the folder and its research are that run's).
enum class SetUp { go, ended, sources_failed, folder_gone, folder_busy };

// The run folder's lock for this run, or the refusal logged: false when another run holds it.
// A silent retry goes on with the lock of the run before it.
bool hold_folder(RunContext& ctx) {
  std::error_code ec;
  for (const auto* held : {&ctx.folder_lock, &ctx.params.folder_lock}) {
    if (*held && fs::equivalent((*held)->folder(), ctx.queue_dir, ec)) {
      ctx.folder_lock = *held;
      return true;
    }
  }
  std::string holder;
  try {
    ctx.folder_lock = FolderLock::take(ctx.queue_dir, this_run_holder(), &holder);
  } catch (const FolderLockError& e) {
    core::log(std::string("Run refused: ") + e.what(), "ERROR");
    ctx.folder_refused = e.what();
    ctx.folder_lock_failed = true;
    ctx.queue_dir.clear();
    return false;
  }
  if (ctx.folder_lock) return true;
  core::log("Run refused: " + folder_in_use_text(ctx.queue_dir, holder), "ERROR");
  ctx.folder_refused = holder;
  ctx.queue_dir.clear();
  return false;
}

// A fresh run's folder named after its topic: the first of NAME, NAME_2, NAME_3, ... that no
// run has yet, made by this run (so that two runs started in the same second never share one).
fs::path new_run_folder(const std::string& base) {
  const fs::path root = core::_queues_dir();
  fs::create_directories(root);
  for (int n = 1;; ++n) {
    const fs::path dir = root / (n == 1 ? base : base + "_" + std::to_string(n));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) return dir;
    if (ec && !fs::exists(dir)) throw fs::filesystem_error("cannot make the run folder", dir, ec);
  }
}

// A served run refused its folder leaves its research to the run that holds it only where that
// run is a sibling worker's run of this research. Otherwise (a run at the terminal, another
// research's run, a lock that failed) the "ongoing" that its hand-off set, with no run behind
// it, goes back to "paused_backend_restart" with why, so that the web app offers its Resume.
// One transaction with what it finds; a research another worker took, or one at any other
// status, is left as it is. Blocking.
void leave_refused_research_resumable(const std::string& uid, const std::string& rid, const std::string& summary) {
  auto db = cloud::_firebase_db.load();
  if (!db || uid.empty() || rid.empty()) return;
  if (!core::_scan_sibling_locks_for_research(rid, core::WORKER_ID).empty()) {
    core::log("[run] research " + cloud::detail::short8(rid) + "… is a sibling worker's run — left to it");
    return;
  }
  try {
    const std::string path = cloud::research_doc_path(uid, rid);
    const bool marked = cloud::_grpc_write_with_heal(
        [&]() -> bool {
          firebase::DocumentReference ref = db->document(path);
          return db->run_transaction([&](firebase::Transaction& tx) -> bool {
            firebase::DocumentSnapshot snap = tx.get(ref);
            if (!snap.exists()) return false;
            const Record& d = snap.data();
            if (core::text_at(d, cloud::research_field::status) != cloud::research_status::ongoing) return false;
            const Record assigned = d.is_object() ? d.value(cloud::research_field::assignedWorker, Record()) : Record();
            if (!assigned.is_null() && cloud::_owner_worker_of(assigned) != core::WORKER_ID) return false;
            cloud::detail::note_status_write(rid);
            tx.update(ref, cloud::_be_payload(Record{{cloud::research_field::status,
                                                      cloud::research_status::paused_backend_restart},
                                                     {cloud::research_field::summary, summary}}));
            return true;
          });
        },
        "refused run " + cloud::detail::short8(rid) + "…");
    if (marked)
      core::log("[run] research " + cloud::detail::short8(rid) + "… waits for its Resume — " + summary, "WARN");
  } catch (const std::exception& e) {
    core::log("[run] research " + cloud::detail::short8(rid) + "… of the refused run not marked: " + e.what(), "WARN");
  }
}

asio::awaitable<void> refused_end(const RunContext& ctx) {
  const auto& p = ctx.params;
  const std::string rid = p.research_id && !p.research_id->empty() ? *p.research_id : p.run_id.value_or("");
  if (!p.uid || p.uid->empty() || rid.empty()) co_return;
  auto mark = [uid = *p.uid, rid, summary = folder_refused_resume_summary(ctx.folder_refused, ctx.folder_lock_failed)] {
    leave_refused_research_resumable(uid, rid, summary);
  };
  co_await core::run_blocking(std::move(mark));
}

// The folder a run works in, where it is known before the set-up (a resume's, a served run's by
// its id, when it exists): held before anything binds the run, so that a refused run binds
// nothing, starts nothing and writes nothing. False when another run holds it.
bool hold_known_folder(RunContext& ctx) {
  const auto& p = ctx.params;
  fs::path dir;
  if (p.resume_dir)
    dir = *p.resume_dir;
  else if (p.run_id && !p.run_id->empty())
    dir = core::_queues_dir() / *p.run_id;
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return true;
  ctx.queue_dir = dir;
  const bool held = hold_folder(ctx);
  ctx.queue_dir.clear();  // the set-up arms the folder
  return held;
}

// Steps after the command channels are up.
// The audio copies a process killed mid-save left beside the podcast: no reader of the run
// folder takes them, and nothing else removes them.
void remove_left_saves(const fs::path& run_dir) {
  const fs::path podcasts = run_dir / "podcasts";
  if (const int n = cdp::remove_left_partial_saves(podcasts); n > 0)
    core::log("Removed " + std::to_string(n) + " unfinished audio cop" + (n == 1 ? "y" : "ies") + " from " +
              podcasts.string());
}

asio::awaitable<SetUp> set_up_folder(RunContext& ctx, const std::string& research_id) {
  auto& p = ctx.params;
  if (p.resume_dir) {
    ctx.queue_dir = *p.resume_dir;
    if (!fs::exists(ctx.queue_dir)) {
      core::log("Resume dir not found: " + ctx.queue_dir.string(), "ERROR");
      ctx.queue_dir.clear();
      co_return SetUp::folder_gone;
    }
    if (!hold_folder(ctx)) co_return SetUp::folder_busy;
    fs::create_directories(ctx.queue_dir / "documents");
    core::init_tracks(ctx.queue_dir.filename().string());
    remove_left_saves(ctx.queue_dir);
    control::_runtime.is_retry_attempt = true;
    take_kept_inputs(ctx);
    auto [phase, description] = detect_resume_phase(ctx.queue_dir);
    ctx.start_phase = phase;
    // A Stop heard before this resume (a silent retry's) ends it in the phase it would resume.
    if (phase >= 0 && phase <= 3 && control::_controls.is_stop()) co_return SetUp::go;
    core::log("RESUME: " + description);
    cloud::emit_event("pipeline_resumed", Record(phase), {}, Record{{"resumeReason", description}});
    if (phase >= 0 && phase <= 3)
      cloud::emit_event("phase_restart", Record(phase), {},
                        Record{{"reason", "resume_from_checkpoint"}, {"full", true}});
    if (phase == 6) {
      core::log("Pipeline already complete — nothing to resume");
      // A hand-over a kill cut short is finished, once, and the research is never run again.
      auto finish = [dir = ctx.queue_dir] { finish_split_hand_over(dir); };
      co_await core::run_blocking(std::move(finish));
      ctx.found_complete = true;
      co_return SetUp::ended;
    }
    if (phase == 5) {
      co_await finish_resumed_run(ctx);
      ctx.found_complete = true;
      co_return SetUp::ended;
    }
    ctx.cp = load_checkpoint(ctx.queue_dir).value_or(Record::object());
    if (p.topic.empty()) p.topic = folder_topic(ctx.cp, ctx.queue_dir);
    ctx.config_path = ctx.queue_dir / "config.json";
    ctx.pipeline_config = Record::object();
    if (fs::exists(ctx.config_path)) {
      auto parsed = core::parse_record(core::read_file(ctx.config_path).value_or(""));
      if (!parsed) throw std::runtime_error("invalid JSON in " + ctx.config_path.string());
      ctx.pipeline_config = std::move(*parsed);
    }
    restore_run_state(ctx.cp);
    co_return SetUp::go;
  }

  if (auto titled = flow_c_topic(p.topic, p.user_links)) p.topic = *titled;
  if (p.run_id && !p.run_id->empty()) {
    ctx.queue_dir = core::_queues_dir() / *p.run_id;
    fs::create_directories(ctx.queue_dir);
  } else {
    ctx.queue_dir = new_run_folder(core::safe_name(p.topic) + "_" + local_stamp());
  }
  const std::string run_name = ctx.queue_dir.filename().string();
  const fs::path made = ctx.queue_dir;
  if (!hold_folder(ctx)) {
    // A lock that failed leaves no empty folder behind; a folder another run holds is its own.
    if (ctx.folder_lock_failed) remove_empty_run_folder(made);
    co_return SetUp::folder_busy;
  }
  fs::create_directories(ctx.queue_dir / "documents");
  core::init_tracks(run_name);
  remove_left_saves(ctx.queue_dir);
  ctx.start_phase = 1;
  ctx.cp = Record::object();
  ctx.config_path = ctx.queue_dir / "config.json";
  ctx.pipeline_config = p.config && p.config->is_object() ? *p.config : Record::object();
  core::write_file_atomic(ctx.config_path, core::dumps_indented(ctx.pipeline_config, 2));
  write_inline_brief(ctx);
  keep_brief_file(ctx);
  if (!keep_given_files(ctx)) co_return SetUp::sources_failed;
  if (!p.user_sources.empty() && !co_await fetch_user_sources(ctx, research_id)) co_return SetUp::sources_failed;
  extend_attach_list(ctx);
  co_return SetUp::go;
}

// The first part of the clean-up: the dispatcher, the meta save after phase 3 and the browser
// end; the run stays bound to its research so that its end can still be written.
// The folder goes on keeping what the user sends until the run is over: words sent while it
// cleans up, or while a silent retry waits, reach the next attempt through the folder.
asio::awaitable<void> clean_up(RunContext& ctx) {
  auto& rt = control::_runtime;
  if (rt.dispatcher_task && !rt.dispatcher_task.done()) {
    rt.dispatcher_task.cancel();
    co_await rt.dispatcher_task.wait();
  }
  // The meta save after phase 3 copies onto the research document: it finishes while the
  // run is still bound, or within a minute; one still running then writes nothing at all.
  if (ctx.p3_meta_save.valid()) {
    auto wait = [save = ctx.p3_meta_save, abandoned = ctx.p3_meta_abandoned] {
      if (save.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        if (abandoned) abandoned->store(true);
        core::log("[Phase 3] background meta save still running after 60 s — not waiting longer", "WARN");
      }
    };
    co_await core::run_blocking(std::move(wait));
  }
  if (ctx.browser) {
    std::string error;
    try {
      if (ctx.browser->context_set()) co_await ctx.browser->close();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) core::log("Browser final close error: " + error, "WARN");
  }
  control::_active_browser_ref.store(nullptr);
}

// The rest of the clean-up, once the run's end is settled: the run state and its bindings go.
void unbind_run() {
  try {
    control::_runtime.reset();
  } catch (const std::exception& e) {
    core::log(std::string("runtime reset error (non-fatal): ") + e.what(), "WARN");
  }
  try {
    if (const auto& h = run_hooks(); h.teardown_firestore_run) h.teardown_firestore_run();
  } catch (const std::exception& e) {
    core::log(std::string("firestore teardown error (non-fatal): ") + e.what(), "WARN");
  }
  core::clear_tracks();
}

std::string type_name_of_current() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  if (!t) return "unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t->name());
}

void crash_card(int phase, bool login_interrupt) {
  control::FailPhaseArgs card;
  if (login_interrupt) {
    card.title = "Paused by the login command";
    card.details =
        "Login closed the research browser. Tap Retry after login — the run resumes from its checkpoint.\n"
        "Note: the Stop button ends the run instead.";
    card.intent = "crash_login_interrupt";
    card.mark_phase_errored = false;
    card.extra = Record{{"alert_id", "phase" + std::to_string(phase) + "_login_interrupt"}, {"force_mirror", true}};
  } else {
    card.title = "The run kept hitting errors";
    card.details =
        "We tried to recover a couple of times and it didn't take. Retry to start again from the last checkpoint, "
        "or Skip to stop here.";
    card.intent = "crash_loop";
    card.extra = Record{{"alert_id", "phase" + std::to_string(phase) + "_crash_loop"}};
  }
  control::fail_phase(phase, std::move(card));
}

// The login command closed the browser: the run pauses at its checkpoint with the quiet card
// whose Retry resumes it.
void login_pause(RunContext& ctx, int phase) {
  core::log("Browser closed by the login command at phase " + std::to_string(phase) +
                " — pausing at checkpoint (no auto-retry)",
            "WARN");
  cloud::emit_event("pipeline_paused", Record(phase), {}, Record{{"reason", "login_interrupt"}});
  try {
    if (!ctx.queue_dir.empty()) ctx.update_delivery(Record{{"status", "paused"}});
  } catch (...) {
  }
  crash_card(phase, true);
}

std::optional<fs::path> folder_of(const RunContext& ctx) {
  if (ctx.queue_dir.empty()) return std::nullopt;
  return ctx.queue_dir;
}

// An ordinary failure of the run, inside its catch block: the log and standard error, the
// failure kind kept for the retry check, then a silent retry coming, the login command's
// pause, or the crash card. True when a silent retry is coming.
bool handle_failure(RunContext& ctx, const std::exception& e) {
  auto& rt = control::_runtime;
  core::_dom_summary("run failed");
  core::log(std::string("Fatal: ") + e.what(), "ERROR");
  const std::string line = type_name_of_current() + ": " + e.what() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  int last_phase = 0;
  try {
    last_phase = rt.phase.load();
  } catch (...) {
  }
  if (_is_browser_close_error(e)) rt.last_failure_kind = "browser_crash";
  ctx._captured_failure_kind = rt.last_failure_kind;
  const auto& p = ctx.params;
  const bool silent =
      _plan_pipeline_auto_retry(folder_of(ctx), p.resume_dir, ctx._captured_failure_kind, p._crash_retries).will_retry;
  if (silent) {
    core::log("Browser crash at phase " + std::to_string(last_phase) + " (attempt " + std::to_string(p._crash_retries + 1) +
                  "/" + std::to_string(BROWSER_CRASH_MAX_RETRIES + 1) + ") — auto-retrying from checkpoint, no card shown",
              "WARN");
    return true;
  }
  const std::string& kind = ctx._captured_failure_kind;
  if (core::_login_interrupt_active() && (kind == "browser_crash" || kind == "login_interrupt")) {
    login_pause(ctx, last_phase);
    return false;
  }
  crash_card(last_phase, false);
  return false;
}

// The user's stop, whatever road it took: the stop exit of the phase the run was in.
asio::awaitable<void> user_stop_exit(RunContext& ctx, int phase) {
  core::log("STOP requested in Phase " + std::to_string(phase) + " — pipeline terminated", "WARN");
  Record data = Record::object();
  if (phase == 2 && !ctx.queue_dir.empty()) data["partial_agents"] = stage::partial_agents(ctx.queue_dir);
  co_await stage::stop_exit(ctx, phase, "stop", std::move(data));
}

// What the run's end left for the guard to judge.
struct EndSeen {
  std::exception_ptr failure;      // what passes on to the caller
  bool interrupted = false;        // Ctrl+C: the run is left to resume
  bool cancelled_outside = false;  // the worker's watchdog or a reset, which write their own end
  bool handled = false;            // an ordinary failure the handler took
  bool silent_retry = false;       // ... and announced a silent retry
  int phase = 0;                   // the phase the run was in
  SetUp set_up = SetUp::ended;
};

std::string failure_text(const std::exception_ptr& e) {
  if (core::is_cancellation(e)) return "it was cancelled";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "an unknown failure";
}

// A cancel of this run wrote the research's end and left its `.stop` in the run folder (an
// update's stop leaves none: that run goes on at its resume): the run's card and stream end, and
// the run folder's records say "stopped" too, so that no listing of this computer shows the run
// going on.
asio::awaitable<void> cancel_records(RunContext& ctx, int phase) {
  std::error_code ec;
  if (ctx.queue_dir.empty() || !fs::exists(ctx.queue_dir / ".stop", ec)) co_return;
  // Its card and its stream end here when no stop exit of a phase ended them.
  stage::outside_stop_end(ctx, phase, "cancelled");
  auto open = [&ctx](const char* name) {
    const auto rec = core::parse_record(core::read_file(ctx.queue_dir / name).value_or(""));
    const std::string status = rec && rec->is_object() ? core::text_at(*rec, "status") : std::string();
    return status == "ongoing" || status == "paused";
  };
  try {
    if (open("meta.json")) co_await stage::meta(ctx, phase, "stopped");
    if (open("delivery.json")) ctx.update_delivery(Record{{"status", "stopped"}});
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    core::log(std::string("run end: the cancel's run records failed: ") + e.what(), "WARN");
  }
}

// A Pause heard while a failed run cleaned up, its silent retry refused for it: the run waits
// paused at its checkpoint, as a pause between phases does (its browser is closed already). A
// Resume goes on with the retry; a Stop ends the run through its stop exit. True when the
// retry goes ahead.
asio::awaitable<bool> pause_before_retry(RunContext& ctx, int phase) {
  auto& c = control::_controls;
  core::log("PAUSE requested while the failure at Phase " + std::to_string(phase) +
                " was handled — paused at checkpoint, awaiting resume",
            "WARN");
  if (!c.is_pause()) c.request_pause();
  co_await stage::meta(ctx, phase, "paused");
  ctx.update_delivery(Record{{"status", "paused"}});
  {
    Record fields{{"status", "paused"}, {"phase", phase}, {"currentPhase", phase}};
    co_await stage::research(std::move(fields));
  }
  cloud::emit_event("pipeline_paused", Record(phase), {}, Record{{"snapshot", control::_runtime.snapshot()}});
  co_await c.wait_if_paused();
  if (c.is_stop()) {
    if (c.user_stop)
      co_await user_stop_exit(ctx, phase);
    else
      co_await cancel_records(ctx, phase);
    co_return false;
  }
  try {
    control::remove_sentinel(ctx.queue_dir, control::kPauseSentinel);
  } catch (const std::exception& e) {
    core::log(std::string("[pause] .pause not removed: ") + e.what(), "WARN");
  }
  ctx.update_delivery(Record{{"status", "ongoing"}});
  stage::event("pipeline_resumed", phase);
  {
    Record fields{{"status", "ongoing"}};
    co_await stage::research(std::move(fields));
  }
  const auto& p = ctx.params;
  if (_plan_pipeline_auto_retry(folder_of(ctx), p.resume_dir, ctx._captured_failure_kind, p._crash_retries).will_retry)
    co_return true;
  core::log("Silent retry at phase " + std::to_string(phase) + " refused after the pause — raising the crash card",
            "WARN");
  crash_card(phase, false);
  co_return false;
}

// The one place that settles a run's end. The run is final when it reached its hand-over,
// wrote its own end (a stop exit, a cancel's or an update's stop, the watchdog's), left a
// card the web app answers (the crash card, the login pause) or was interrupted to resume.
// A Stop heard while the run cleaned up ends it through the stop exit of its phase; a cancel's
// run records say "stopped" as its research does; a silent retry refused at its second ask
// ends as what refused it says (a Stop stopped, a Pause paused at its checkpoint until the
// user answers, the login command's pause, else the crash card). Every other end is written
// here as the stop exit of the phase the run was in, with why. True when the silent retry
// goes ahead.
asio::awaitable<bool> settle_end(RunContext& ctx, const EndSeen& seen) {
  auto& c = control::_controls;
  if (seen.interrupted || seen.cancelled_outside) co_return false;
  if (seen.set_up == SetUp::folder_busy) co_return false;
  if (ctx.completed || ctx.found_complete || ctx.stop_written) co_return false;
  if (c.is_stop() && c.user_stop) {
    co_await user_stop_exit(ctx, seen.phase);
    co_return false;
  }
  if (c.is_stop()) {
    co_await cancel_records(ctx, seen.phase);
    co_return false;
  }
  if (seen.handled) {
    if (!seen.silent_retry) co_return false;
    const auto& p = ctx.params;
    if (_plan_pipeline_auto_retry(folder_of(ctx), p.resume_dir, ctx._captured_failure_kind, p._crash_retries)
            .will_retry)
      co_return true;
    std::error_code ec;
    if (!ctx.queue_dir.empty() && fs::exists(ctx.queue_dir / ".stop", ec)) {
      co_await user_stop_exit(ctx, seen.phase);
    } else if (!ctx.queue_dir.empty() && fs::exists(ctx.queue_dir / ".pause", ec)) {
      co_return co_await pause_before_retry(ctx, seen.phase);
    } else if (core::_login_interrupt_active()) {
      login_pause(ctx, seen.phase);
    } else {
      core::log("Silent retry at phase " + std::to_string(seen.phase) + " refused — raising the crash card", "WARN");
      crash_card(seen.phase, false);
    }
    co_return false;
  }
  std::string cause;
  if (seen.failure)
    cause = failure_text(seen.failure);
  else if (seen.set_up == SetUp::folder_gone)
    cause = "its run folder is gone";
  const std::string summary = "The run ended before it finished" + (cause.empty() ? std::string() : ": " + cause);
  core::log("Run ended in Phase " + std::to_string(seen.phase) + " — " + summary, "WARN");
  // A run that ended before its folder was armed (a resume whose folder is gone) is armed for
  // its end's events; the unbinding after this disarms it.
  if (!core::_tracks_dir()) core::init_tracks(ctx.params.run_id.value_or("run"));
  co_await stage::stop_exit(ctx, seen.phase, "run_ended", Record::object(), summary);
  co_return false;
}

// How the run's body ended, for the exits after it: the set-up's outcome, and the phase a
// Stop heard before the first phase ended (a resume's).
struct BodyEnd {
  SetUp set_up = SetUp::ended;
  std::optional<int> stopped_in;
};

}  // namespace

void keep_inputs(RunContext& ctx) {
  if (!ctx.inputs_kept || ctx.queue_dir.empty()) return;
  const auto& c = control::_controls;
  InputsInFlight inputs;
  inputs.for_brief = c.sent_for_brief();
  inputs.for_brief.insert(inputs.for_brief.end(), ctx.taking_for_brief.begin(), ctx.taking_for_brief.end());
  inputs.for_phase2 = ctx.taking_for_phase2;
  for (auto& t : c.buffered_entries()) inputs.for_phase2.push_back(std::move(t));
  inputs.brief_stamp = ctx.brief_stamp;
  std::erase(inputs.for_brief, std::string());
  std::erase(inputs.for_phase2, std::string());
  try {
    write_inputs_in_flight(ctx.queue_dir, inputs);
  } catch (const std::exception& e) {
    core::log(std::string("The context sent in phase 1 could not be kept in the run folder: ") + e.what(), "WARN");
  }
}

namespace {

// The run folder and the stages, after the set-up's channels are up.
asio::awaitable<void> run_body(RunContext& ctx, std::string research_id, BodyEnd& end) {
  auto& p = ctx.params;
  end.set_up = co_await set_up_folder(ctx, research_id);
  if (end.set_up == SetUp::go && control::_controls.is_stop()) {
    // Stopped or cancelled before phase 0's first write: nothing is written over the
    // cancel's status, and a Stop ends through the stop exit.
    core::log("Stop requested before the run's first phase — the run ends before it starts", "WARN");
    if (p.resume_dir) end.stopped_in = ctx.start_phase;
    ctx.ended = true;
  } else if (end.set_up == SetUp::go) {
    // What an earlier run or process was given in phase 1 and no brief took joins the held
    // context, once; from here the folder keeps what this run is given.
    ctx.held_context = take_inputs_in_flight(ctx.queue_dir);
    ctx.brief_stamp = text_of(ctx.cp.value("timestamp", Record("")));
    ctx.inputs_kept = true;
    control::_controls.set_context_keeper([&ctx] { keep_inputs(ctx); });
    keep_inputs(ctx);
    core::log("Queue: " + ctx.queue_dir.string());
    core::init_tracks(ctx.queue_dir.filename().string());
    co_await ctx.reload_config();
    if (ctx.cfg.skip_init_verify_cfg) {
      control::_controls.skip_init_verify = true;
      core::log("[config] skipInitVerify=true from disk config — Phase 0 will skip login verification");
    }
    ctx.brief_text.clear();
    ctx.brief_url = text_of(ctx.cp.value("brief_url", Record("")));
    ctx.links = Record::object();
    ctx.notebook_url = text_of(ctx.cp.value("notebook_url", Record("")));
    ctx.youtube_url = text_of(ctx.cp.value("youtube_url", Record("")));
    ctx.audio_overview_url = text_of(ctx.cp.value("audio_overview_url", Record("")));
    if (p.resume_dir) {
      try {
        if (delivery_status(ctx.queue_dir) == "paused") {
          ctx.update_delivery(Record{{"status", "ongoing"}});
          core::log("Resume: delivery.json status paused → ongoing (stale pause cleared)");
        }
      } catch (const std::exception&) {
      }
    }
    for (const auto& stage : stages_slot()) {
      co_await stage(ctx);
      if (ctx.ended) break;
    }
  }
}

asio::awaitable<void> run_body_then_set(RunContext& ctx, std::string research_id, BodyEnd& end,
                                        std::shared_ptr<core::Event> ended) {
  struct SetOnExit {
    std::shared_ptr<core::Event> e;
    ~SetOnExit() { e->set(); }
  } set_on_exit{ended};
  co_await run_body(ctx, std::move(research_id), end);
}

// A terminal run ends at the first Ctrl-C (or SIGTERM, SIGHUP): the body is cancelled wherever
// it waits, without a write of its own, and the interrupt passes on as KeyboardInterrupt.
asio::awaitable<void> run_until_interrupted(RunContext& ctx, std::string research_id, BodyEnd& end) {
  auto ex = co_await asio::this_coro::executor;
  auto ended = std::make_shared<core::Event>();
  core::Task body = core::Task::start(ex, run_body_then_set(ctx, std::move(research_id), end, ended));
  int which = 0;
  std::exception_ptr cancelled;
  try {
    which = co_await core::wait_first(*ended, core::interrupt_event());
  } catch (...) {
    cancelled = std::current_exception();
  }
  if (cancelled || which == 1) {
    // The body holds the run's context: it ends before this frame does.
    body.cancel();
    if (cancelled) co_await asio::this_coro::reset_cancellation_state();
    co_await body.wait();
    if (cancelled) std::rethrow_exception(cancelled);
    throw core::KeyboardInterrupt{};
  }
  co_await body.wait();
  if (auto e = body.error()) std::rethrow_exception(e);
}

// A resumed run (or its silent retry) without the key keeps what its earlier phases did: its
// research waits for the user's Resume in the phase it would resume, its folder paused, and the
// summary says to add the key. A Stop heard for it ends it there through the stop exit; another
// stop (a cancel's, an update's) writes its own end.
asio::awaitable<void> pause_without_key(RunContext& ctx, const fs::path& folder) {
  auto& c = control::_controls;
  int phase = 0;
  try {
    phase = std::clamp(detect_resume_phase(folder).first, 0, 3);
  } catch (const std::exception& e) {
    core::log(std::string("run end without a key: resume phase unread: ") + e.what(), "WARN");
  }
  ctx.queue_dir = folder;
  if (c.is_stop()) {
    if (c.user_stop) co_await stage::stop_exit(ctx, phase, "stop");
    co_return;
  }
  // A research that ended meanwhile (a cancel, a Stop of it that landed while the key was looked
  // up) keeps its end, and so do its run folder's records.
  auto final_status = [id = cloud::current_run_identity()]() -> std::string {
    auto db = cloud::_firebase_db.load();
    if (!db || !id.set()) return {};
    try {
      const Record d = db->document(cloud::research_doc_path(id.uid, id.research_id)).get().data();
      const std::string status = d.is_object() ? core::text_at(d, cloud::research_field::status) : std::string();
      return cloud::status_in(cloud::kGateFinished, status) ? status : std::string();
    } catch (const std::exception& e) {
      core::log(std::string("run end without a key: research unread: ") + e.what(), "WARN");
    }
    return {};
  };
  if (const std::string ended = co_await core::run_blocking(std::move(final_status)); !ended.empty()) {
    core::log("No Anthropic key for the resume — its research is " + ended + " already: left as it is", "WARN");
    co_return;
  }
  const std::string summary = core::_account_key_read_failed() ? kKeyUnreadResumeSummary : kNoKeyResumeSummary;
  core::log("No Anthropic key for the resume — research waits for its Resume in Phase " + std::to_string(phase),
            "WARN");
  try {
    co_await stage::meta(ctx, phase, "paused", summary);
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    core::log(std::string("run end without a key: meta.json write failed: ") + e.what(), "WARN");
  }
  try {
    ctx.update_delivery(Record{{"status", "paused"}});
  } catch (const std::exception& e) {
    core::log(std::string("run end without a key: delivery.json write failed: ") + e.what(), "WARN");
  }
  // Last: the meta record's copy on the research says "paused", which no Resume takes up.
  try {
    // The crash card whose Retry started this resume is answered: the research waits for its
    // Resume alone.
    Record fields{{"status", "paused_backend_restart"}, {"phase", phase}, {"currentPhase", phase}, {"summary", summary}};
    fields[cloud::research_field::pendingDecision] = firebase::DELETE_FIELD;
    // Through the outbox, in one transaction with the status it finds: a cancel or Stop that
    // lands between the read above and this write keeps its end, and a refusing store gets the
    // mark later (with the client dropped, once one is back).
    const auto id = cloud::current_run_identity();
    if (id.set()) {
      cloud::StatusEnd mark;
      mark.patch = std::move(fields);
      mark.what = "restart mark";
      bool ended = false;
      auto write = [entry = cloud::status_end_entry(id.uid, id.research_id, mark), &ended]() mutable {
        ended = cloud::end_write_blocking(std::move(entry), cloud::kEndWriteWait).has_value();
      };
      co_await stage::off_loop(std::move(write));
      if (!ended)
        core::log("run end without a key: the research's mark is not written yet — the outbox keeps trying it", "WARN");
    }
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    core::log(std::string("run end without a key: research status write failed: ") + e.what(), "WARN");
  }
  stage::event("pipeline_paused", phase, Record{{"reason", "no_api_key"}});
}

// A served run without an Anthropic key ends before its first phase: a new one stopped in
// phase 0 with what the user can do about it, in a run folder of its own, so that no research
// waits on a run that never began; a resumed one waits for its Resume (`pause_without_key`).
asio::awaitable<void> end_without_key(RunContext& ctx) {
  const auto& p = ctx.params;
  const std::string research_id = p.research_id && !p.research_id->empty() ? *p.research_id : p.run_id.value_or("");
  if (research_id.empty()) co_return;
  const std::string summary = core::_account_key_read_failed() ? kKeyUnread : kNoKey;
  const std::string run_name = p.resume_dir   ? p.resume_dir->filename().string()
                               : p.run_id && !p.run_id->empty() ? *p.run_id
                                                                 : research_id;
  cloud::set_run_identity(*p.uid, research_id);
  core::init_tracks(run_name);
  try {
    std::error_code ec;
    if (p.resume_dir && fs::is_directory(*p.resume_dir, ec) && delivery_status(*p.resume_dir) == kHandingOver) {
      // Its device part is done: the hand-over a kill cut short is finished, and nothing paused.
      core::log("Pipeline already complete — nothing to resume");
      auto finish = [dir = *p.resume_dir] { finish_split_hand_over(dir); };
      co_await core::run_blocking(std::move(finish));
    } else if (p.resume_dir && fs::is_directory(*p.resume_dir, ec)) {
      co_await pause_without_key(ctx, *p.resume_dir);
    } else {
      ctx.queue_dir = core::_queues_dir() / run_name;
      fs::create_directories(ctx.queue_dir);
      if (hold_folder(ctx)) co_await stage::stop_exit(ctx, 0, "no_api_key", Record::object(), summary);
    }
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    core::log(std::string("run end without a key: ") + e.what(), "WARN");
  }
  core::clear_tracks();
  cloud::clear_run_identity();
}

}  // namespace

namespace {
constexpr const char* kFolderInUseWords = "Its run folder was in use by ";
constexpr const char* kFolderUnlockedWords = "Its run folder could not be locked (";
}  // namespace

std::string folder_refused_resume_summary(const std::string& holder, bool lock_failed) {
  if (lock_failed) return kFolderUnlockedWords + holder + ") — hit Resume to try again";
  return kFolderInUseWords + holder + " — hit Resume once that run has ended";
}

bool is_folder_refused_resume_summary(const std::string& summary) {
  return summary.starts_with(kFolderInUseWords) || summary.starts_with(kFolderUnlockedWords);
}

void RunContext::update_delivery(const Record& fields) const {
  run::update_delivery(queue_dir, params.topic, fields);
}

asio::awaitable<void> RunContext::reload_config() {
  cfg = co_await run::reload_config(queue_dir, pipeline_config);
}

std::string RunContext::get_feedback(int phase) const { return run::get_feedback(queue_dir, phase); }
void RunContext::clear_feedback(int phase) const { run::clear_feedback(queue_dir, phase); }

void set_run_hooks(RunHooks hooks) { hooks_slot() = std::move(hooks); }
const RunHooks& run_hooks() { return hooks_slot(); }
void set_run_stages(std::vector<RunStage> stages) { stages_slot() = std::move(stages); }
const std::vector<RunStage>& run_stages() { return stages_slot(); }

namespace detail {

std::string stored_source_name(const std::string& name) {
  // Every character the name keeps is ASCII: its bytes are its characters.
  constexpr size_t kMaxChars = 80;
  constexpr size_t kMaxExtension = 16;  // ".pdf", ".docx", ...: a longer tail is part of the stem
  std::string safe;
  size_t i = 0;
  while (i < name.size()) {
    auto cp = core::utf8_next(name, i);
    const bool keep = cp && *cp < 0x80 &&
                      (std::isalnum(static_cast<unsigned char>(*cp)) || *cp == '.' || *cp == '_' || *cp == '-');
    safe += keep ? static_cast<char>(*cp) : '-';
  }
  if (safe.size() > kMaxChars) {
    // A long name is shortened in its stem: the extension says what the file is, and which
    // agents take it.
    std::string ext = fs::path(safe).extension().string();
    if (ext.size() > kMaxExtension) ext.clear();
    safe = safe.substr(0, std::min(safe.size() - ext.size(), kMaxChars - ext.size())) + ext;
  }
  if (safe.empty() || safe == "." || safe == "..") safe = "source";
  static const std::set<std::string> own_stems = {"brief", "consolidated", "chatgpt", "gemini", "claude"};
  if (own_stems.count(core::to_lower_ascii(fs::path(safe).stem().string()))) safe = "src-" + safe;
  return safe;
}

fs::path free_destination(const fs::path& dir, const std::string& name) {
  fs::path dest = dir / name;
  for (int counter = 2; fs::exists(dest); ++counter)
    dest = dir / (dest.stem().string() + "-" + std::to_string(counter) + dest.extension().string());
  return dest;
}

bool agents_take_source(const fs::path& name) {
  const std::string ext = core::to_lower_ascii(name.extension().string());
  return ext == ".pdf" || ext == ".md" || ext == ".docx" || ext == ".txt";
}

void say_sources_no_agent_takes(RunContext& ctx, int phase) {
  if (ctx.other_type_sources.empty()) return;
  const std::vector<std::string> names = std::exchange(ctx.other_type_sources, {});
  std::string listed;
  for (const auto& n : names) listed += (listed.empty() ? "" : ", ") + n;
  core::log("Flow B source(s) not given to any agent (only .pdf, .md, .docx and .txt are): " + listed, "WARN");
  control::emit_unsupported_sources_notice(phase, names);
}

bool source_path_allowed(const std::string& storage_path, const std::string& uid, const std::string& research_id) {
  if (uid.empty() || research_id.empty() || uid.find('/') != std::string::npos ||
      research_id.find('/') != std::string::npos)
    return false;
  const std::string prefix = "users/" + uid + "/researches/" + research_id + "/sources/";
  if (storage_path.rfind(prefix, 0) != 0) return false;
  const std::string name = storage_path.substr(prefix.size());
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace detail

asio::awaitable<void> run_pipeline(RunParams params) {
  RunContext ctx;
  // The context keeper writes through this run's context: it goes before the context does,
  // however the run ends. A silent retry's own start replaces it sooner, with its own.
  struct DisarmKeeper {
    ~DisarmKeeper() { control::_controls.set_context_keeper({}); }
  } disarm_keeper;
  ctx.params = std::move(params);
  auto& p = ctx.params;

  if (p.outcome) p.outcome->finished = false;
  core::_set_run_submitter(p.uid);
  if (!p.user_sources.is_array()) p.user_sources = Record::array();
  if (!p.user_links.is_array()) p.user_links = Record::array();
  p.topic = join(core::split_whitespace(p.topic), " ");

  // A miss the key cache still holds is looked up afresh once: a key the user has just added in
  // Account settings counts for the run it was added for.
  auto resolve = [key = p.api_key] {
    auto found = core::resolve_api_key(key);
    if (found && !found->empty()) return found;
    core::_reset_resolved_key_cache();
    return core::resolve_api_key(key);
  };
  // The folder the run works in is held before anything is written, the end without a key too.
  const bool folder_free = hold_known_folder(ctx);
  const std::optional<std::string> key = co_await core::run_blocking(std::move(resolve));
  if (!key || key->empty()) {
    core::log("No API key (set ANTHROPIC_API_KEY)", "ERROR");
    if (!folder_free)
      co_await refused_end(ctx);
    else if (p.uid && !p.uid->empty())
      co_await end_without_key(ctx);
    co_return;
  }
  p.api_key = *key;
  ctx.cua_client = std::make_shared<core::llm::AnthropicClient>(*key);
  auto attribution = [] { core::_capture_anthropic_attribution(); };
  co_await core::run_blocking(std::move(attribution));

  // A Stop or a cancel posted for this job while it was starting (the job worker reset the
  // controls when it took the job) outlives the run's own reset, as one heard before a silent
  // retry does.
  // A Pause heard so (one of a job that waited in line) carries over too; a silent retry, which
  // goes on holding its folder, starts with none of the run before it.
  const bool stop_carried = control::_controls.is_stop();
  const bool pause_carried = control::_controls.is_pause() && !p.folder_lock;
  const bool user_pause_carried = control::_controls.user_paused();
  const bool user_stop_carried = control::_controls.user_stop, discard_carried = control::_controls.discarded;
  control::_controls.reset();
  if (stop_carried) {
    control::_controls.user_stop = user_stop_carried;
    control::_controls.discarded = discard_carried;
    control::_controls.request_stop();
  } else if (pause_carried) {
    if (user_pause_carried)
      control::_controls.request_user_pause();
    else
      control::_controls.request_pause();
  }
  control::_runtime.reset();
  control::_disarm_registry("__all__");
  if (const auto* vision = browser::_vision_api(); vision && vision->reset_default_metrics) {
    try {
      vision->reset_default_metrics();
    } catch (...) {
    }
  }
  core::_last_progress = Record::object();
  if (p.run_id && !p.run_id->empty()) ::setenv("VX_RUN_ID", p.run_id->c_str(), 1);
  // Nothing of an earlier run on the desktop clipboard, unless another worker is using it now:
  // its copied text is its own to read.
  if (core::ClipboardLock held = core::try_clipboard_lock(); held.held()) co_await core::clear_clipboard_async(held);
  core::_dom_reset();

  if (p.email && !p.email->empty()) {
    auto [ok, reason] = browser::validate_email(Record(*p.email));
    if (!ok) {
      core::log("[email] Invalid email received: " + reason + " — Phase 5 email will be skipped", "WARN");
      p.email.reset();
    }
  } else {
    p.email.reset();
  }

  const std::string research_id =
      p.research_id && !p.research_id->empty() ? *p.research_id : p.run_id.value_or("");
  std::exception_ptr failure;
  bool handled = false;  // an ordinary failure the handler took: the retry check follows
  bool silent_retry = false;  // ... and a silent retry is coming
  BodyEnd body_end;
  bool interrupted = false;
  std::optional<int> stopped_in;  // the phase whose budget a stop ended
  if (!folder_free) body_end.set_up = SetUp::folder_busy;
  try {
    if (body_end.set_up == SetUp::folder_busy) {
      // Another run works in the folder: this one ends here, and the folder and its research
      // stay that run's.
    } else if (p.uid && !p.uid->empty()) {
      if (const auto& h = run_hooks(); h.setup_firestore_run)
        h.setup_firestore_run(*p.uid, research_id, p.run_id.value_or(""), p.request_ms);
      else
        core::log("[run] No Firestore run set-up is installed — the run stays unbound from its research document",
                  "WARN");
    }
    if (body_end.set_up != SetUp::folder_busy) {
      if (core::_cli_mode) control::_start_cli_command_reader();
      try {
        auto ex = co_await asio::this_coro::executor;
        control::_runtime.dispatcher_task = core::Task::start(ex, control::run_input_dispatcher());
      } catch (const std::exception& e) {
        core::log(std::string("[dispatcher] Failed to start: ") + e.what(), "WARN");
      }

      if (core::_cli_mode)
        co_await run_until_interrupted(ctx, research_id, body_end);
      else
        co_await run_body(ctx, research_id, body_end);
    }
  } catch (const core::KeyboardInterrupt&) {
    core::_dom_summary("run interrupted");
    core::log("Interrupted — progress saved to checkpoint", "WARN");
    failure = std::current_exception();
    interrupted = true;
  } catch (const PhaseStopped& e) {
    stopped_in = e.phase();
    failure = std::current_exception();
  } catch (const std::exception& e) {
    // A cancellation passes on untouched, but for the user's stop below. A failure after the
    // user's stop is the stop's doing (the browser it closed), not a crash.
    failure = std::current_exception();
    if (!core::is_cancellation(failure) && control::_controls.is_stop() && control::_controls.user_stop) {
      core::log("Phase " + std::to_string(control::_runtime.phase.load()) + " ended by the stop: " + e.what());
      failure = nullptr;
    } else if (!core::is_cancellation(failure)) {
      try {
        silent_retry = handle_failure(ctx, e);
        failure = nullptr;
        handled = true;
      } catch (...) {
        failure = std::current_exception();
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  const bool cancelled_outside =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  bool cancelled = core::is_cancellation(failure) || cancelled_outside;
  if (cancelled) co_await asio::this_coro::reset_cancellation_state();
  // The user's stop, whatever road it took (between phases, inside one, at a card, before a
  // silent retry): the run ends through the stop exit of the phase it was in, before its
  // clean-up, and ends well. A run cancelled from outside (the worker's watchdog, a reset), an
  // update's stop and a cancel leave the status to them.
  const bool announced = cloud::pipeline_stops_emitted() != ctx.stops_before_run;
  const cloud::AnnouncedStop last_stop = announced ? cloud::last_pipeline_stop() : cloud::AnnouncedStop{};
  const int run_phase = announced ? last_stop.phase : control::_runtime.phase.load();
  const bool open_end = !cancelled_outside && !interrupted && !ctx.completed && !ctx.stop_written &&
                        body_end.set_up != SetUp::folder_busy;
  if (open_end && control::_controls.is_stop() && control::_controls.user_stop && (!handled || silent_retry)) {
    failure = nullptr;
    cancelled = false;
    handled = false;
    co_await user_stop_exit(ctx, stopped_in.value_or(body_end.stopped_in.value_or(run_phase)));
  } else if (open_end && !failure && !handled && !control::_controls.is_stop() &&
             (ctx.ended || body_end.set_up == SetUp::sources_failed)) {
    // An end without a Stop (no brief, every agent skipped, a card unanswered, the attached
    // files unreadable) is as final as a Stop's: the research says why, and no card of it
    // waits for a run that is gone.
    const bool sources = body_end.set_up == SetUp::sources_failed;
    const std::string summary = sources ? std::string(kSourcesFailed) : stage::end_summary(last_stop.reason);
    core::log("Run ended in Phase " + std::to_string(run_phase) + " — " + summary, "WARN");
    std::string reason = sources ? "user_sources_failed" : last_stop.reason;
    if (reason.empty()) reason = "run_ended";
    co_await stage::stop_exit(ctx, run_phase, std::move(reason), Record::object(), summary);
  }
  co_await clean_up(ctx);
  EndSeen seen;
  seen.failure = failure;
  seen.interrupted = interrupted;
  seen.cancelled_outside = cancelled_outside;
  seen.handled = handled;
  seen.silent_retry = silent_retry;
  seen.phase = stopped_in.value_or(body_end.stopped_in.value_or(run_phase));
  seen.set_up = body_end.set_up;
  bool retry = false;
  try {
    retry = co_await settle_end(ctx, seen);
    if (body_end.set_up == SetUp::folder_busy) co_await refused_end(ctx);
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    core::log(std::string("run end: settling failed: ") + e.what(), "WARN");
  }
  unbind_run();
  if (interrupted && core::_cli_mode && !ctx.queue_dir.empty()) {
    // The last words of an interrupted run at the terminal: where it is, and how it goes on.
    core::log("Run folder: " + ctx.queue_dir.string());
    core::log("Go on with: " + stage::resume_command(ctx.queue_dir));
  }
  if (p.outcome)
    p.outcome->finished = !failure && !cancelled && (ctx.completed || ctx.found_complete);
  if (failure) std::rethrow_exception(failure);
  if (!retry) co_return;
  const AutoRetryPlan plan =
      _plan_pipeline_auto_retry(folder_of(ctx), p.resume_dir, ctx._captured_failure_kind, p._crash_retries);
  const std::string why = plan.is_browser_crash ? "browser-crash" : "failed at phase " + std::to_string(plan.phase);
  core::log("Pipeline " + why + " — auto-retrying from checkpoint (crash_retries=" + std::to_string(p._crash_retries) +
                ")...",
            "WARN");
  if (core::_cli_mode) {
    if (!co_await core::sleep_for(std::chrono::seconds(5), &core::interrupt_event())) {
      core::log("Interrupted — progress saved to checkpoint", "WARN");
      throw core::KeyboardInterrupt{};
    }
  } else {
    co_await core::wait_clock().sleep(std::chrono::seconds(5));
  }
  RunParams again;
  again.topic = p.topic;
  again.email = p.email;
  again.verbose = p.verbose;
  again.api_key = p.api_key;
  again.config = p.config;
  again.run_id = p.run_id;
  again.uid = p.uid;
  again.research_id = p.research_id;
  again.resume_dir = ctx.queue_dir;
  again._crash_retries = p._crash_retries + (plan.is_browser_crash ? 1 : 0);
  again.outcome = p.outcome;
  again.folder_lock = ctx.folder_lock;
  co_await run_pipeline(std::move(again));
}

}  // namespace zv::run
