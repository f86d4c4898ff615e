// The run's end after phase 3: the phase's completion or its earlier results, the stop and
// pause exits, and the completion of the device's part. The web app's server marks the
// research "completed" after its own phases; the device leaves it "ongoing" with `beDone`.
#include <chrono>
#include <filesystem>

#include "cloud/research_doc.hpp"
#include "control/controls.hpp"
#include "core/console.hpp"
#include "core/dom_ledger.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/state.hpp"
#include "core/record_fields.hpp"
#include "run/checkpoint.hpp"
#include "run/hand_over.hpp"
#include "run/stage_util.hpp"
#include "run/stages.hpp"

namespace zv::run {

namespace fs = std::filesystem;

namespace {

void p3_event(const char* type, Record data = Record::object()) { stage::event(type, 3, std::move(data)); }

double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const std::string kRule(60, '=');

// Phase 3's results on a run resumed past it.
void load_phase3_results(RunContext& ctx) {
  const fs::path links_file = ctx.queue_dir / "links.json";
  if (fs::exists(links_file)) {
    auto parsed = core::parse_record(core::read_file(links_file).value_or(""));
    if (!parsed || !parsed->is_object()) throw std::runtime_error("invalid JSON in " + links_file.string());
    ctx.links = std::move(*parsed);
  }
  const std::string audio = core::text_at(ctx.cp, "audio_path");
  std::error_code ec;
  if (!audio.empty() && fs::exists(audio, ec)) ctx.audio_path = fs::path(audio);
  core::log("Phase 3: Loaded existing (links=" + std::to_string(ctx.links.size()) +
            ", audio=" + (ctx.audio_path ? "yes" : "no") + ")");
}

void phase3_complete(const RunContext& ctx) {
  std::string summary = "NotebookLM notebook created";
  if (ctx.audio_path) summary += ", audio generated";
  if (!ctx.audio_overview_url.empty()) summary += ", audio link extracted";
  const auto secs = static_cast<long long>(epoch_seconds() - ctx.p3_start);
  p3_event("phase_complete", Record{{"durationSec", secs}, {"links", ctx.p3_links}, {"summary", summary}});
}

// The stop and pause exits after phase 3. False when the run ended.
asio::awaitable<bool> exits(RunContext& ctx) {
  auto& c = control::_controls;
  if (!c.is_stop_or_pause()) co_return true;
  if (c.is_stop()) {
    core::log("STOP requested after Phase 3 — pipeline terminated", "WARN");
    co_await stage::stop_exit(ctx, 3, "stop");
    ctx.ended = true;
    co_return false;
  }
  Record pause_extra{{"topic", ctx.params.topic}, {"brief_url", ctx.brief_url}, {"notebook_url", ctx.notebook_url}};
  const bool stopped = co_await pause_and_relaunch(ctx, 3, std::move(pause_extra));
  if (stopped) co_return false;
  if (!c.peek_extra_context().empty()) c.pop_extra_context();  // no phase is left to use it
  co_return true;
}

asio::awaitable<void> complete(RunContext& ctx) {
  auto& c = control::_controls;
  try {
    if (c.is_pause()) {
      c.request_resume();
      p3_event("pipeline_resumed", Record{{"reason", "completion_handoff"}});
    }
    c._awaiting_user = false;
  } catch (const std::exception& e) {
    core::log(std::string("terminal pause-clear (non-fatal): ") + e.what(), "WARN");
  }
  // The run folder says the research is being handed over before anything of the hand-over is
  // tried: a start that finds it so finishes the hand-over and never runs the research again.
  const auto id = cloud::current_run_identity();
  ctx.update_delivery(Record{{"status", id.set() ? kHandingOver : "completed"}});
  // The device's part is done: the run's own record says so (at the terminal no web app completes
  // the run afterwards; a served run's research is completed by the web app after its phases,
  // and the record's copy leaves the research's status to it).
  co_await stage::meta(ctx, 3, "completed", std::nullopt);
  // The web app takes the research over at `beDone`: the phases' statuses and the record's copy
  // queued before it are on the document first, so it never reads phase 3 unfinished nor gets a
  // later write of the list over its own phases.
  if (!co_await stage::status_writes_landed())
    core::log("[Phase 3] the research's queued status writes still wait after " +
                  std::to_string(stage::kStatusLandBound.count()) + " s — handing over without them",
              "WARN");
  if (id.set()) {
    const long long ms = static_cast<long long>(epoch_seconds() * 1000);
    Record fields{{"beDone", true}, {"beDoneAt", ms}};
    co_await hand_over(ctx.queue_dir, ctx.params.topic, id.uid, id.research_id, std::move(fields));
  }
  core::log("\n" + kRule);
  core::_dom_summary("run complete");
  core::log("\n" + kRule);
  core::log("BE PIPELINE COMPLETE — through Phase 3 (FE owns Phases 4 + 5)");
  core::log("  NotebookLM: " + (ctx.notebook_url.empty() ? std::string("N/A") : ctx.notebook_url));
  core::log("  Audio Overview: " + (ctx.audio_overview_url.empty() ? std::string("N/A") : ctx.audio_overview_url));
  core::log("  Queue: " + ctx.queue_dir.string());
  core::log(kRule);
  ctx.completed = true;
}

}  // namespace

asio::awaitable<void> run_end_stage(RunContext& ctx) {
  auto& c = control::_controls;
  if (ctx.start_phase <= 3) {
    // A skipped phase 3 already said so; only the live phase completes.
    const bool skipped = ctx.p3_audio_user_skipped || ctx.p3_login_skipped || ctx.p3_link_skipped || ctx.p3a_user_skipped;
    if (ctx.p3_ran && !skipped && !c.is_stop()) phase3_complete(ctx);
  } else {
    load_phase3_results(ctx);
  }
  const bool goes_on = co_await exits(ctx);
  if (!goes_on) co_return;
  co_await complete(ctx);
}

}  // namespace zv::run
