// One research run on this worker: `run_pipeline` sets the run up (key, run state, research
// document binding, command channels, run folder, resume decision, the user's own files and
// links, the configuration) and hands the run context to the stages, then cleans up on every
// way out.
#pragma once

#include <atomic>
#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/events.hpp"
#include "core/llm/anthropic.hpp"
#include "core/record.hpp"
#include "core/unset_members.hpp"
#include "phases/brief/artifact.hpp"
#include "run/folder_lock.hpp"
#include "run/run_files.hpp"

namespace zv::browser {
class Browser;
}

namespace zv::run {

// How a run ended, for a caller that tells it on (the command line's exit status).
struct RunOutcome {
  // The run reached its hand-over, or its resume found the back-end part already done.
  bool finished = false;
};

// The call's parameters; what a caller leaves out keeps its default.
struct RunParams {
  std::string topic;
  std::vector<std::filesystem::path> pdf_paths;
  std::optional<std::filesystem::path> brief_file;
  bool verbose = false;
  std::optional<std::string> api_key;
  std::optional<std::string> email;
  std::optional<std::filesystem::path> resume_dir;
  std::optional<Record> config;  // a new run's configuration
  std::optional<std::string> run_id;
  std::optional<std::string> uid;
  std::optional<std::string> research_id;
  // When the request that started this run (a start or a resume in the device queue) was made,
  // in epoch milliseconds; none for a run brought back without one.
  std::optional<std::int64_t> request_ms;
  std::string brief_text;                   // the web app's inline brief
  Record user_sources = Record::array();    // {name, storagePath, mime}
  Record user_links = Record::array();      // {kind, label, url}
  int _crash_retries = 0;
  std::shared_ptr<RunOutcome> outcome;  // optional; filled at the run's end, a retry's too
  // The folder's lock a silent retry goes on holding from the run before it, so that no other
  // run takes the folder between the two.
  std::shared_ptr<FolderLock> folder_lock;
};

// What the set-up leaves for the stages; they take it by reference for the whole run.
struct RunContext {
  RunParams params;  // topic, pdf_paths, brief_file and email as the set-up left them
  std::filesystem::path queue_dir;
  std::shared_ptr<FolderLock> folder_lock;  // held from the set-up to the run's end
  int start_phase = 1;  // the first phase whose work is still to do
  Record cp = Record::object();
  std::filesystem::path config_path;
  Record pipeline_config = Record::object();
  RunConfigValues cfg;
  std::shared_ptr<core::llm::AnthropicClient> cua_client;
  std::shared_ptr<browser::Browser> browser;  // set by phase 0
  std::string _captured_failure_kind;         // read by the run end's crash handling
  bool ended = false;  // a stage ended the run (a stop exit): no later stage runs
  std::string brief_text, brief_url;
  std::optional<phases::BriefArtifact> brief_artifact;  // phase 1's brief, read by phase 2
  bool _p1_ran_live = false;  // ChatGPT wrote the brief in this run
  // The brief is the one the user typed: what they send at a pause after it is context for
  // phase 2, and ChatGPT never rewrites it.
  bool brief_typed = false;
  // Context the user sent before the brief they typed (held aside when the manual brief began,
  // or the input of a regeneration that ended in their own brief): phase 2 adds it to the brief
  // before what the context buffer holds then.
  std::string held_context;
  // Text the brief stage has taken from the context buffer or from the notes of ChatGPT's chat
  // and not yet put where it goes: for a brief (the typed brief until it is published, what
  // ChatGPT's chat took until its brief is), or for phase 2 (until the held context has it).
  std::vector<std::string> taking_for_brief, taking_for_phase2;
  // The run folder keeps what the user sent in phase 1 and no brief or held context has yet
  // (`keep_inputs`): from the set-up to phase 2's start, and through the clean-up of a run
  // that ends before it (a silent retry's next attempt takes it from the folder).
  bool inputs_kept = false;
  // The timestamp of the run folder's checkpoint as this run last wrote or found it.
  std::string brief_stamp;
  // The names of the user's files of other types than the agents take on every road, until
  // the road says whether any agent gets them.
  std::vector<std::string> other_type_sources;
  // What the phase budgets' factories read when they are called: the topic ChatGPT gets and
  // the user's phase 1 feedback; the brief and agents phase 2 runs with.
  std::string current_topic, fb1, research_brief;
  std::vector<std::string> enabled_agents;
  Record links = Record::object();
  std::string notebook_url, youtube_url, audio_overview_url;
  Record results = Record::object();  // phase 2's per-agent records
  // Phase 3: the audio file, the phase's verified links for its completion, when the live
  // phase began (epoch seconds) and the ways its two halves were given up.
  std::optional<std::filesystem::path> audio_path;
  Record p3_links = Record::array();
  double p3_start = 0;
  bool p3_ran = false;  // phase 3 was worked on in this call
  bool p3a_user_skipped = false, p3_login_skipped = false, p3_link_skipped = false,
       p3_audio_user_skipped = false;
  // The background meta save after phase 3; the clean-up waits for it, bounded.
  std::shared_future<void> p3_meta_save;
  // Set when the clean-up gives up waiting for that save: it then writes nothing.
  std::shared_ptr<std::atomic<bool>> p3_meta_abandoned;
  bool completed = false;  // the run reached its completion (the retry check follows)
  bool found_complete = false;  // a resume found the back-end part done (nothing ran)
  // The user's stop: its exit was written (`stage::stop_exit`), and how many
  // "pipeline_stopped" events the process had emitted when the run's context was made.
  bool stop_written = false;
  // Why the set-up refused the run folder: who holds it, or why its lock failed.
  std::string folder_refused;
  bool folder_lock_failed = false;
  std::uint64_t stops_before_run = cloud::pipeline_stops_emitted();

  // The run folder's files, bound to this run.
  void update_delivery(const Record& fields) const;
  asio::awaitable<void> reload_config();  // refreshes `cfg`
  std::string get_feedback(int phase) const;
  void clear_feedback(int phase) const;
};

// Writes what the user sent in phase 1 that is on its way to a brief or to phase 2 (the
// buffer, the notes of ChatGPT's chat and what the stage is taking) into the run folder, when
// the run keeps it; a failed write is logged. The context buffer calls it at every change.
void keep_inputs(RunContext& ctx);
// For a scope: the changes made in it are kept in one write, at its end.
class KeepInputsOnce {
 public:
  explicit KeepInputsOnce(RunContext& ctx) : ctx_(ctx), was_(ctx.inputs_kept) { ctx.inputs_kept = false; }
  ~KeepInputsOnce() {
    ctx_.inputs_kept = was_;
    keep_inputs(ctx_);
  }
  KeepInputsOnce(const KeepInputsOnce&) = delete;
  KeepInputsOnce& operator=(const KeepInputsOnce&) = delete;

 private:
  RunContext& ctx_;
  bool was_;
};

// What the run needs of the worker above it: binding the research document (its owner file
// and the run-command listener) and undoing it. Filled at the module load by the worker.
struct RunHooks {
  std::function<void(const std::string& uid, const std::string& research_id, const std::string& run_id,
                     std::optional<std::int64_t> request_ms)>
      setup_firestore_run;
  std::function<void()> teardown_firestore_run;
};
inline std::vector<std::string> unset_members(const RunHooks& t) {
  core::UnsetMembers u;
  ZV_CHECK_MEMBER(u, t, setup_firestore_run);
  ZV_CHECK_MEMBER(u, t, teardown_firestore_run);
  return u.names;
}
void set_run_hooks(RunHooks hooks);
const RunHooks& run_hooks();

// A stage of the run after the set-up. Stages run in order; each treats a phase below
// `start_phase` as done.
using RunStage = std::function<asio::awaitable<void>(RunContext&)>;
void set_run_stages(std::vector<RunStage> stages);
const std::vector<RunStage>& run_stages();

// What a resumed run (or its silent retry) that finds no Anthropic key leaves on its research:
// "paused_backend_restart" in the phase it would resume, with these words, so that its Resume
// takes it up once the key is added.
inline constexpr const char* kNoKeyResumeSummary =
    "No Anthropic API key — add one in Account settings, then hit Resume";
inline constexpr const char* kKeyUnreadResumeSummary =
    "Couldn't read your Anthropic key from Account settings — hit Resume to try again";

// What a served run refused its folder (another run works in it, or its lock failed) leaves on
// its research, "paused_backend_restart" over the "ongoing" its hand-off set, so that its Resume
// takes it up once the folder is free; and whether a summary is one of these words.
std::string folder_refused_resume_summary(const std::string& holder, bool lock_failed);
bool is_folder_refused_resume_summary(const std::string& summary);

// Carries one run to its end on the calling loop. Returns no value; the failures that no
// guard takes pass to the caller after the clean-up.
asio::awaitable<void> run_pipeline(RunParams params);

namespace detail {
// The name a user's attached file is stored under in `documents`, before the collision
// suffix: characters other than ASCII letters, digits, ".", "_" and "-" as "-", cut to 80,
// "src-" before a stem the run writes itself.
std::string stored_source_name(const std::string& name);
// The first free name in `dir` for `name`: a.pdf, a-2.pdf, a-2-3.pdf, ...
std::filesystem::path free_destination(const std::filesystem::path& dir, const std::string& name);
// Whether the agents take a user's file of this name whatever the road: a .pdf, .md, .docx or
// .txt file (any letter case). Files of other types reach only ChatGPT's and Claude's phase-2
// file route, on the road where phase 1 does not write the brief.
bool agents_take_source(const std::filesystem::path& name);
// Says which of the user's files of other types reach no agent on this run's road (a WARN line
// and the passive card of `phase`), once: called where the road is decided.
void say_sources_no_agent_takes(RunContext& ctx, int phase);
// Whether a Flow B storage path lies under this research's own `sources/`.
bool source_path_allowed(const std::string& storage_path, const std::string& uid,
                         const std::string& research_id);
}  // namespace detail

}  // namespace zv::run
