// The NotebookLM stage: the no-documents gate, the deferred sign-in check, a skipped phase 3
// with the user's finished links, the upload under its hard budget and the notebook's public
// link, then the audio overview under its soft budget with its automatic retries.
#include <pthread.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <set>
#include <thread>

#include "browser/browser.hpp"
#include "cloud/events.hpp"
#include "cloud/research_doc.hpp"
#include "control/cli_reader.hpp"
#include "control/controls.hpp"
#include "control/failure_cards.hpp"
#include "control/runtime.hpp"
#include "control/signin.hpp"
#include "control/windows.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "core/record_fields.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "phases/links/links.hpp"
#include "phases/upload/upload.hpp"
#include "run/budget.hpp"
#include "run/checkpoint.hpp"
#include "run/meta.hpp"
#include "run/share_links.hpp"
#include "run/stage_util.hpp"
#include "run/stages.hpp"

namespace zv::run {

namespace fs = std::filesystem;

namespace {

using Results = phases::NamedMap<phases::AgentResult>;

// Both labels are shared by the published links, the ctx.p3_links list and the slot table in
// hydrate_flow_c, so a link carries one name wherever it shows up.
constexpr const char* kNotebookLabel = "NotebookLM Notebook";
constexpr const char* kAudioLabel = "Audio Overview";
// Bounds the re-uploads notebook_link may start. Once it is spent, a further retry reruns just the
// link extractor.
constexpr int kUploadMaxReattempts = 1;
// The give-up warning in audio_retries spells this count out as 3 in its text, so a change here
// needs a change there too.
constexpr int kAudioMaxAutoRetries = 3;
// The messages show this in whole minutes by integer division: 300 / 60 gives "5 min". A value
// that is no multiple of 60 would be rounded down in the text while the sleep keeps the exact
// seconds.
constexpr int kAudioRetryIntervalSec = 300;

void p3_event(const char* type, Record data = Record::object()) { stage::event(type, 3, std::move(data)); }

// Wall-clock time, not a steady clock, because the result leaves the process as a card's deadline
// and as part of an alert id.
double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const char* py_bool(bool b) { return b ? "True" : "False"; }

// The stem names the report file and the saved document alike. It is lower case because
// results_from_documents matches lower-case stems; a name such as "My Agent" gives "my_agent".
std::string doc_stem(const std::string& display_name) {
  std::string s = core::to_lower_ascii(display_name);
  for (char& ch : s)
    if (ch == ' ') ch = '_';
  return s;
}

// One agent with text is enough to pass the gate; an empty record gives false.
bool has_report_text(const Record& results) {
  for (const auto& [name, rec] : results.items())
    if (!core::text_at(rec, "text").empty()) return true;
  return false;
}

// Goes back from the typed map to the plain record that ctx.results holds. Just the `record` part
// of each result is carried over; upload_half makes the reverse trip with results_map.
Record to_record(const Results& results) {
  Record out = Record::object();
  for (const auto& [name, r] : results) out[name] = r.record;
  return out;
}

// Runs twice in a usual pass: once before the verify gate with the "Preparing" text, and again
// from upload_half when the upload begins. Callers must therefore accept a second phase_start for
// the same phase.
asio::awaitable<void> phase_start(const char* description) {
  p3_event("phase_start", Record{{"description", description}, {"agents", Record::array({"notebooklm"})}});
  Record fields{{"phase", 3}, {"currentPhase", 3}, {"status", "ongoing"}};
  co_await stage::research(std::move(fields));
}

// The calls of the table, each held in this frame while it runs.
asio::awaitable<Results> call_phase2(RunContext& ctx, std::string brief, std::vector<std::string> agents) {
  // `auto` takes a copy of the table entry. If the entry is a coroutine lambda, its captures live
  // in the callable and not in the coroutine's frame, so the callable has to outlive the await.
  auto fn = stage_phase_calls().run_phase2;
  std::optional<std::vector<std::string>> enabled(std::move(agents));
  co_return co_await fn(ctx.browser, ctx.cua_client.get(), std::move(brief), ctx.params.verbose, std::move(enabled));
}
// `results` is a borrowed pointer that is used across suspensions. The map behind it must live
// until the upload ends; upload_half keeps it in its own frame for that.
asio::awaitable<Record> call_upload(RunContext& ctx, const Results* results) {
  auto fn = stage_phase_calls().run_phase3_upload;
  co_return co_await fn(ctx.browser, ctx.cua_client.get(), results, ctx.params.topic, ctx.queue_dir,
                        ctx.params.verbose);
}
// `prefer_existing` is false for the first audio run and true for the automatic retries. Both
// callers check that ctx.notebook_url is set before they come here.
asio::awaitable<Record> call_audio(RunContext& ctx, bool prefer_existing) {
  auto fn = stage_phase_calls().run_phase3_audio;
  co_return co_await fn(ctx.browser, ctx.cua_client.get(), ctx.notebook_url, ctx.queue_dir, ctx.params.verbose,
                        ctx.cfg.podcast_length, prefer_existing);
}
// The caller treats an empty string like no value: in both cases there is no wall to report.
asio::awaitable<std::optional<std::string>> login_wall(RunContext& ctx) {
  auto fn = stage_phase_calls().notebook_login_wall;
  co_return co_await fn(ctx.browser);
}

// The buttons must match what no_documents_gate accepts. With flow_b there is no agent research to
// run again, so the card offers no retry, and the gate honours "retry" just when flow_b is false.
void gate_card(bool flow_b) {
  control::FailPhaseArgs card;
  card.mark_phase_errored = false;
  if (flow_b) {
    card.title = "No files to research";
    card.details =
        "This run skips the AI agents and needs files you attach (PDF, Word, text, or Markdown), but none came "
        "through. Skip this step, or stop and re-attach your files.";
    card.actions = Record::array({Record{{"id", "skip"}, {"label", "Skip Phase 3"}, {"style", "primary"},
                                         {"command", Record{{"action", "skip_phase"}, {"phase", 3}}}}});
  } else {
    card.title = "No research to turn into a notebook";
    card.details = "None of the agents produced a report. Retry the research, or Skip the notebook step.";
    // The label says Phase 2, yet the command carries phase 3: the gate waits for a decision on
    // phase 3 and reruns the agents itself, from inside this stage.
    card.actions = Record::array({Record{{"id", "retry"}, {"label", "Retry Phase 2"}, {"style", "primary"},
                                         {"command", Record{{"action", "retry_phase"}, {"phase", 3}}}},
                                  Record{{"id", "skip"}, {"label", "Skip Phase 3"}, {"style", "default"},
                                         {"command", Record{{"action", "skip_phase"}, {"phase", 3}}}}});
  }
  control::fail_phase(3, std::move(card));
}

// The no-documents gate. False when the run ended.
asio::awaitable<bool> no_documents_gate(RunContext& ctx, std::vector<fs::path>& md_files) {
  auto& c = control::_controls;
  const fs::path doc_dir = ctx.queue_dir / "documents";
  md_files = detail::_scan_p3_docs(doc_dir);
  // Either source of material opens the gate: a usable file in the documents folder, or report
  // text still held in ctx.results.
  bool has_results = !md_files.empty() || has_report_text(ctx.results);
  bool agents_on = false;
  for (const auto& [key, value] : ctx.cfg.agents_cfg.items())
    if (core::truthy(value)) agents_on = true;
  // Phase 2 also counts as skipped when no agent is switched on. With phases 1 and 2 both out, the
  // run lives on attached files (flow_b). With just phase 2 skipped, flow_b stays false and the
  // card still offers to run the agents.
  const bool p2_skipped = ctx.cfg.skip_phases.count(2) || !agents_on;
  const bool flow_b = p2_skipped && ctx.cfg.skip_phases.count(1);
  // Read once from the configuration. A run with phase 3 switched off passes the gate without a
  // card, since it needs no documents.
  const bool p3_already_skipped = ctx.cfg.skip_phases.count(3);
  int attempt = 0;
  // One pass is one card and one decision. Just a retry comes back to the top; a skip breaks out
  // and other answers end the run.
  while (!has_results && !p3_already_skipped) {
    ++attempt;
    core::log("No research output (attempt " + std::to_string(attempt) + ") — awaiting user decision (flow_b_intent=" +
                  py_bool(flow_b) + ", p2_was_skipped=" + py_bool(p2_skipped) + ")",
              "WARN");
    gate_card(flow_b);
    const std::string decision = co_await c.await_phase_decision(3);
    core::log("Phase 3 gate decision: " + decision);
    if (decision == "retry" && !flow_b) {
      // The event numbers the attempt about to start: after the first card `attempt` is 1 and the
      // event says 2.
      p3_event("phase_restart", Record{{"reason", "user_retry_p3_gate"}, {"attempt", attempt + 1}});
      // The brief artifact's text wins when there is one; the plain brief text is the fallback.
      std::string brief = ctx.brief_artifact ? ctx.brief_artifact->text : ctx.brief_text;
      std::vector<std::string> enabled;
      for (const auto& [key, value] : ctx.cfg.agents_cfg.items())
        if (core::truthy(value)) enabled.push_back(key);
      Results results = co_await call_phase2(ctx, std::move(brief), std::move(enabled));
      // The new results replace the old ones whole, so an agent missing from this retry is missing
      // from ctx.results as well.
      ctx.results = to_record(results);
      for (const auto& [name, r] : results) {
        const std::string text = core::text_at(r.record, "text");
        // An agent that came back empty gets no file, so it can't pass for a report in the scan
        // below.
        if (text.empty()) continue;
        const std::string md = "# " + name + " Deep Research (retry)\n\n" + text;
        co_await stage::write_file(doc_dir / (doc_stem(name) + ".md"), md);
        co_await stage::save_document(doc_stem(name), md, name + " Deep Research");
      }
      // The folder is read again because the retry has just written into it. If there is still
      // neither a file nor any text, the loop raises the card again as attempt 2.
      md_files = detail::_scan_p3_docs(doc_dir);
      has_results = !md_files.empty() || has_report_text(ctx.results);
      continue;
    }
    if (decision == "skip") {
      core::log("Phase 3 gate: user skipped — continuing past Phase 3 with no documents");
      p3_event("phase_skipped", Record{{"reason", "user_skip_no_docs"}});
      // The gate still returns true after a skip. The mark turns phase_on false in
      // run_phase3_stage, so no verify gate is shown, and the skip is then picked up by the
      // consume_phase_skip call.
      c.skipped_phases.insert(3);
      break;
    }
    core::log("Phase 3 gate: user " + decision + " — terminating pipeline");
    co_await stage::end_at_card(ctx, 3, decision, "_no_docs");
    co_return false;
  }
  co_return true;
}

// Phase 3 switched off or skipped, with the user's finished links taken in.
asio::awaitable<void> skip_route(RunContext& ctx, bool user_skip) {
  // A skip by the user takes precedence in the reason, even when the configuration has the phase
  // switched off too.
  const std::string reason = user_skip ? "user_skip" : "Disabled in pipeline config";
  core::log("Phase 3: SKIPPED (" + reason + ")");
  p3_event("phase_skipped", Record{{"reason", reason}});
  // Without user links the route ends here, leaving the URLs in ctx and the delivery record as
  // they are.
  if (ctx.params.user_links.empty()) co_return;
  // The slots are copies of the four URLs, given by position, so this order must follow the fields
  // of CanonicalLinks. They are written back further down, whereas ctx.links is passed by
  // reference and grows in place.
  detail::CanonicalLinks slots{ctx.brief_url, ctx.notebook_url, ctx.youtube_url, ctx.audio_overview_url};
  detail::FlowCHydration h = detail::hydrate_flow_c(ctx.params.user_links, slots, ctx.links);
  // A refused entry is reported by its kind alone; the address itself stays out of the log.
  for (const auto& kind : h.refused) core::log("Flow C link refused (not http/https): " + kind, "WARN");
  for (const auto& s : h.sources) {
    // The job owns a copy of the source, since it runs off the loop. Awaiting each one in turn
    // keeps the sources in the order the user gave them.
    auto job = [s] { cloud::append_user_source_in_firestore(s.kind, s.url, s.label, 3); };
    co_await stage::off_loop(std::move(job));
  }
  for (const auto& pub : h.published) {
    std::string agent = pub.agent, url = pub.url, label = pub.label, kind = pub.link_kind;
    // The phase comes from the slot table, not from this stage: a brief is published under phase 2
    // and a video under phase 4.
    co_await stage::publish_link(pub.phase, std::move(agent), std::move(url), std::move(label), std::move(kind));
  }
  ctx.brief_url = slots.brief_url;
  ctx.notebook_url = slots.notebook_url;
  ctx.youtube_url = slots.youtube_url;
  ctx.audio_overview_url = slots.audio_overview_url;
  // The log tells whether a link is there without printing it.
  auto set = [](const std::string& v) { return v.empty() ? std::string("∅") : std::string("set"); };
  core::log("Flow C hydration: " + std::to_string(h.count) + " link(s) → notebook=" + set(ctx.notebook_url) +
            " youtube=" + set(ctx.youtube_url) + " audio=" + set(ctx.audio_overview_url) +
            " sources=" + std::to_string(ctx.links.size()));
  ctx.update_delivery(Record{{"notebook_url", ctx.notebook_url},
                             {"youtube_url", ctx.youtube_url},
                             {"audio_url", ctx.audio_overview_url},
                             {"research_links", ctx.links}});
}

// One upload under the hard budget; none when it hit the ceiling.
asio::awaitable<std::optional<Record>> budgeted_upload(RunContext& ctx, const Results* results) {
  // The lambda is no coroutine itself; it just returns the awaitable of call_upload, whose frame
  // holds its own reference and pointer. Moving the factory away is therefore harmless as long as
  // ctx and the results outlive the await.
  std::function<asio::awaitable<Record>()> factory = [&ctx, results] { return call_upload(ctx, results); };
  bool timed_out = false;
  Record out;
  try {
    // Just the timeout is turned into an empty result. Any other exception from the upload passes
    // through to the caller.
    out = co_await _await_phase_with_active_deadline<Record>(3, static_cast<int>(core::PHASE_3_UPLOAD_MAX_MIN),
                                                             std::move(factory));
  } catch (const core::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) co_return std::nullopt;
  co_return out;
}

// Replaces both values outright. A result without a links object leaves ctx.links empty, and one
// without a URL clears ctx.notebook_url, so an earlier address does not survive a new upload.
void take_upload(RunContext& ctx, const Record& p3) {
  ctx.links = p3.contains("links") && p3["links"].is_object() ? p3["links"] : Record::object();
  ctx.notebook_url = core::text_at(p3, "notebook_url");
}

// A sign-in wall gets a card without a deadline, whatever skip_in is. The plain link card shows
// one just when skip_in is positive.
void link_card(const std::optional<std::string>& wall, double skip_in) {
  control::FailPhaseArgs card;
  card.agent = "notebooklm";
  if (wall) {
    card.title = "NotebookLM looks signed out";
    card.details =
        "Google is asking to sign in again — the saved session expired. Sign in using the open browser (or run "
        "the login command on the device), then Retry.";
  } else {
    card.title = "Couldn't get the NotebookLM link";
    card.details = "NotebookLM finished but we couldn't get its share link. Retry to try again, or Skip it.";
    if (skip_in > 0) {
      // The deadline is in epoch milliseconds: with 600 seconds to go at second 1000 it is (1000 +
      // 600) * 1000 = 1600000. notebook_link passes the same skip_in to its wait, so the card and
      // the wait run out at about the same time.
      card.extra = Record{{"auto_skip_deadline", static_cast<long long>((epoch_seconds() + skip_in) * 1000)},
                          {"arm_registry", false}};
    }
  }
  control::fail_phase(3, std::move(card));
}

// The notebook's public link, with the user's ways out. False when the run ended.
asio::awaitable<bool> notebook_link(RunContext& ctx, const Results* results) {
  auto& c = control::_controls;
  // The usual way out: the upload already returned a valid link, so it is published without
  // touching the extractor.
  if (!ctx.notebook_url.empty() && phases::validate_link("notebooklm", ctx.notebook_url)) {
    std::string url = ctx.notebook_url;
    co_await stage::publish_link(3, "notebooklm", std::move(url), kNotebookLabel);
    co_return true;
  }
  core::log("[NotebookLM] Notebook URL missing/invalid — retrying via extractor (3×)", "WARN");
  int upload_attempt = 0;
  for (;;) {
    // Options and extractor are built afresh on each pass because both are moved into the call
    // below.
    phases::LinkExtractOptions options{std::string(kNotebookLabel), ctx.params.verbose};
    phases::LinkExtractor extractor = stage_phase_calls().extract_notebook_link;
    const phases::LinkResult nb = co_await phases::extract_with_retry(3, "notebooklm", ctx.browser, ctx.cua_client.get(),
                                                                     std::move(extractor), 3, 3.0, std::move(options));
    // An address of the right shape is accepted even when the public share could not be confirmed.
    // The warning is then the trace left that the link may not open for others.
    if (nb.verified || phases::is_notebooklm_url(nb.url)) {
      ctx.notebook_url = nb.url;
      if (!nb.verified)
        core::log("[NotebookLM] URL-shape OK but public-share NOT DOM-verified — downstream link may be private", "WARN");
      co_return true;
    }
    core::log("Phase 3: no verified NotebookLM URL after retries — awaiting user decision (" + nb.error + ")", "ERROR");
    // Asked before the card goes up, since the answer picks the card and decides whether the wait
    // may skip by itself.
    const std::optional<std::string> wall = co_await login_wall(ctx);
    double skip_in = 0.0;
    if (wall && !wall->empty()) {
      c.cookie_trust_broken.insert("notebooklm");
      core::log("[NotebookLM] shows " + *wall + " — Google session expired (stale cookie)", "WARN");
      link_card(wall, 0.0);
    } else {
      // Set just when no wall was found. Behind a sign-in wall skip_in stays 0, so the run waits
      // for the user instead of skipping on the short window.
      skip_in = control::unacted_window_sec(control::_runtime.auto_skip_stuck);
      link_card(std::nullopt, skip_in);
    }
    // 86400 seconds is 24 hours, the backstop that keeps a card without an auto-skip from holding
    // the run for good.
    const double wait_sec = skip_in > 0 ? skip_in : 86400.0;
    const std::string decision = co_await c.await_phase_decision(3, wait_sec);
    if (decision == "retry") {
      // Uploading again makes sense just when the upload gave no NotebookLM address at all.
      // Example: with an empty URL the first retry uploads again (1/1); if that brings nothing
      // either, the second retry goes to the extractor alone.
      if (!phases::is_notebooklm_url(ctx.notebook_url) && upload_attempt < kUploadMaxReattempts) {
        ++upload_attempt;
        core::log("Phase 3 retry: URL '" + ctx.notebook_url +
                  "' not on NotebookLM domain — re-running run_phase3_upload (" + std::to_string(upload_attempt) + "/" +
                  std::to_string(kUploadMaxReattempts) + ")");
        p3_event("phase_restart", Record{{"reason", "user_retry_re_upload"}, {"attempt", upload_attempt}});
        const std::optional<Record> again = co_await budgeted_upload(ctx, results);
        // A re-upload that times out returns nothing, and ctx keeps its links and URL from before.
        // The loop then tries the extractor again instead of showing a timeout card.
        if (again)
          take_upload(ctx, *again);
        else
          core::log("Phase 3 re-upload hit hard timeout — falling through to extractor retry", "WARN");
      } else {
        core::log("Phase 3 link extraction: user requested retry");
        p3_event("phase_restart", Record{{"reason", "user_retry_link_extract"}, {"attempt", 0}});
      }
      continue;
    }
    // A timeout has two meanings, and skip_in is handed over to tell them apart: the announced
    // auto-skip window ran out, or the 24-hour backstop did. Both move on, but each is logged and
    // reported with its own reason.
    const bool armed = control::is_armed_timeout(decision, Record(skip_in));
    const bool backstop = decision == "timeout" && !armed;
    if (decision == "skip" || armed || backstop) {
      const std::string cause =
          armed      ? "card unanswered for its full window — auto-skipping"
          : backstop ? "no auto-skip was armed and the card sat to the 24-hour backstop — moving on without deciding for the user"
                     : "user skipped";
      core::log("Phase 3 link extraction: " + cause + " — proceeding without notebook URL");
      // With the URL empty, audio_half starts no audio run and the loop in audio_retries is never
      // entered. Phase 4 is marked skipped below for the same lack of a podcast.
      ctx.notebook_url.clear();
      p3_event("phase_skipped", Record{{"reason", armed      ? "auto_skip_link_unanswered"
                                                  : backstop ? "link_unresolved_backstop"
                                                             : "user_skip_at_link_extract"}});
      ctx.p3_link_skipped = true;
      c.skipped_phases.insert(4);
      co_return true;
    }
    // What is left is a decision to end the run, or a word not handled above.
    core::log("Phase 3 link extraction: user " + decision + " — terminating pipeline");
    co_await stage::end_at_card(ctx, 3, decision, "_link_extract");
    co_return false;
  }
}

// The first file with a non-empty map wins; the two are not merged. links.json is itself the map,
// while delivery.json keeps it under research_links. A file that can't be read or parsed, or holds
// an empty map, just passes the turn to the next.
Record earlier_links(const fs::path& queue_dir) {
  for (const fs::path& f : {queue_dir / "links.json", queue_dir / "delivery.json"}) {
    auto parsed = core::parse_record(core::read_file(f).value_or(""));
    if (!parsed || !parsed->is_object()) continue;
    const Record& links = f.filename() == "links.json" ? *parsed : core::field(*parsed, "research_links");
    if (links.is_object() && !links.empty()) return links;
  }
  return Record::object();
}

// The live upload half. False when the run ended.
asio::awaitable<bool> upload_half(RunContext& ctx, const std::vector<fs::path>& md_files) {
  auto& c = control::_controls;
  co_await phase_start("Uploading to NotebookLM + generating audio overview");
  ctx.p3_start = epoch_seconds();
  ctx.p3_ran = true;
  // A run resumed into phase 3 keeps the share links its folder recorded: an earlier
  // attempt's links.json, else phase 2's research links.
  if (ctx.results.empty()) ctx.results = detail::results_from_documents(md_files, earlier_links(ctx.queue_dir));
  // ... and the public links phase 2 found, which the hand-off prefers over those addresses:
  // the run state that held them started empty with this run.
  restore_share_links(ctx.queue_dir);
  // Lives in this frame until the function returns, because budgeted_upload and notebook_link work
  // with its address. It is a snapshot: later changes to ctx.results do not reach it.
  const Results results = results_map(ctx.results);

  Record p3;
  // Ends with a record in p3, either from the upload or an empty one after a skip, so the code
  // below handles both alike. A retry starts the whole upload again under a fresh budget.
  for (;;) {
    const std::optional<Record> done = co_await budgeted_upload(ctx, &results);
    if (done) {
      p3 = *done;
      break;
    }
    const std::string d = co_await _phase_timeout_decision(3, static_cast<int>(core::PHASE_3_UPLOAD_MAX_MIN), "notebooklm");
    if (d == "retry") {
      p3_event("phase_restart", Record{{"reason", "user_retry_after_timeout"}});
      continue;
    }
    if (d == "skip") {
      p3_event("phase_skipped", Record{{"reason", "user_skip_after_timeout"}});
      // Set here so that the check on `user_skipped` further down does not report a second skip,
      // and so that no notebook link is looked for.
      ctx.p3a_user_skipped = true;
      p3 = Record{{"links", Record::object()}, {"notebook_url", ""}};
      break;
    }
    co_await stage::end_at_card(ctx, 3, d, "_after_timeout");
    co_return false;
  }
  take_upload(ctx, p3);
  // Tells a skip at the login pause, recorded under the agent, from a skip at the upload card,
  // which the upload reports in its own result.
  ctx.p3_login_skipped = c.skipped_agents.contains("notebooklm");
  if (p3.value("user_skipped", false) && !ctx.p3a_user_skipped) {
    // Skip at the upload card: phase 3 ends here, with no notebook link to look for and no audio.
    core::log("Phase 3: NotebookLM skipped at the upload card — no notebook, no audio overview");
    p3_event("phase_skipped", Record{{"reason", "user_skip_after_upload_error"}});
    ctx.p3a_user_skipped = true;
  }

  // The link search needs a finished upload and a run that is not stopping. On a stop none is
  // made, but the links and the checkpoint below are still written.
  if (!ctx.p3a_user_skipped && !ctx.p3_login_skipped && !c.is_stop()) {
    const bool goes_on = co_await notebook_link(ctx, &results);
    if (!goes_on) co_return false;
  } else if (ctx.p3_login_skipped) {
    core::log("Phase 3: NotebookLM skipped at the login pause — no notebook; cascading P4 off");
    c.skipped_phases.insert(4);
    // The same mark can come from the user or from a login pause that ran out; the timeout set
    // tells which, so the event names the right cause.
    p3_event("phase_skipped", Record{{"reason", c.login_pause_timeout_agents.count("notebooklm")
                                                    ? "login_required_timeout"
                                                    : "user_skip_at_login_pause"}});
  }

  {
    // The job holds copies of the folder and the links, so the write off the loop doesn't read ctx
    // while the loop may be changing it.
    auto job = [dir = ctx.queue_dir, links = ctx.links] { phases::_write_links_json(dir, links); };
    co_await stage::off_loop(std::move(job));
  }
  {
    // Saved before any audio work, so the notebook survives an audio run that fails.
    // audio_checkpoint later saves phase 3 again with the two audio fields added.
    Record fields{{"topic", ctx.params.topic},
                  {"brief_url", ctx.brief_url},
                  {"brief_typed", ctx.brief_typed},
                  {"notebook_url", ctx.notebook_url}};
    auto job = [dir = ctx.queue_dir, fields] { save_checkpoint(dir, 3, fields); };
    co_await stage::off_loop(std::move(job));
  }
  ctx.update_delivery(Record{{"research_links", ctx.links}, {"notebook_url", ctx.notebook_url}});
  ctx.audio_overview_url.clear();
  ctx.p3_audio_user_skipped = false;
  co_return true;
}

// Empty text becomes no value instead of an empty path, because audio_retries takes a set
// ctx.audio_path to mean the audio is in hand. Whether the file exists is not checked here.
std::optional<fs::path> audio_file_of(const Record& r) {
  const std::string p = core::text_at(r, "audio_path");
  if (p.empty()) return std::nullopt;
  return fs::path(p);
}

// Called after the first audio run, with or without audio, and again when a retry brings the file.
asio::awaitable<void> audio_checkpoint(RunContext& ctx) {
  Record fields{{"topic", ctx.params.topic},
                {"brief_url", ctx.brief_url},
                {"brief_typed", ctx.brief_typed},
                {"notebook_url", ctx.notebook_url},
                {"audio_path", ctx.audio_path ? ctx.audio_path->string() : std::string()},
                {"audio_overview_url", ctx.audio_overview_url}};
  auto job = [dir = ctx.queue_dir, fields] { save_checkpoint(dir, 3, fields); };
  co_await stage::off_loop(std::move(job));
  // Without an audio address the delivery points to the notebook, where the user can look for the
  // overview.
  const std::string audio_link = ctx.audio_overview_url.empty() ? ctx.notebook_url : ctx.audio_overview_url;
  ctx.update_delivery(Record{{"audio_url", audio_link}});
}

// The "audio" kind sets this link apart from the notebook's, which is published under the same
// phase and agent.
asio::awaitable<void> publish_audio(const std::string& url) {
  std::string u = url;
  co_await stage::publish_link(3, "notebooklm", std::move(u), kAudioLabel, "audio");
}

// The shared ending of each path that goes on without audio. The flag stops audio_retries, and
// phase 4 is dropped because it has no podcast to work with.
void give_up_audio(RunContext& ctx, const std::string& reason) {
  p3_event("phase_skipped", Record{{"reason", reason}});
  ctx.p3_audio_user_skipped = true;
  control::_controls.skipped_phases.insert(4);
}

// The meta save after phase 3 on a thread of its own: it probes the audio's duration. The run
// state is read here, on the loop.
void start_meta_save(RunContext& ctx) {
  try {
    MetaRunState state = meta_run_state();
    // The flag is shared between ctx and the worker, so code on the loop can tell a save already
    // under way that it has been given up.
    state.abandoned = std::make_shared<std::atomic<bool>>(false);
    ctx.p3_meta_abandoned = state.abandoned;
    // A future taken from a promise does not block in its destructor, unlike one from std::async,
    // so nobody is forced to wait for the save. The shared pointer keeps the promise alive for the
    // detached thread.
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> finished = done->get_future().share();
    // The thread is detached and may outlast the stage, so it owns its folder, topic and state and
    // never touches ctx.
    std::thread worker([done, dir = ctx.queue_dir, topic = ctx.params.topic, state = std::move(state)] {
      pthread_setname_np(pthread_self(), "p3-savemeta-ffp");  // the kernel keeps 15 characters
      // An exception leaving a thread's function would terminate the process. It is logged here
      // instead, and set_value below still runs, so a waiter is released after a failed save too.
      try {
        save_meta_with(dir, topic, 3, "ongoing", std::nullopt, state);
      } catch (const std::exception& e) {
        core::log(std::string("[Phase 3] background save_meta failed: ") + e.what(), "WARN");
      }
      done->set_value();
    });
    worker.detach();
    // Stored once the thread is running. If starting it throws, ctx gets no new future that
    // nothing would ever complete.
    ctx.p3_meta_save = std::move(finished);
  } catch (const std::exception& e) {
    core::log(std::string("[Phase 3] failed to dispatch save_meta thread: ") + e.what(), "WARN");
  }
}

// The first audio run, under the soft budget. False when the run ended.
asio::awaitable<bool> first_audio_run(RunContext& ctx) {
  Record audio;
  for (;;) {
    std::optional<std::string> soft;
    // co_await is not allowed inside a catch handler, so the handlers just note what happened and
    // the decision is acted on after the try. The exception is kept so that an unexpected decision
    // can be thrown on unchanged.
    std::exception_ptr failure;
    bool timed_out = false;
    std::function<asio::awaitable<Record>()> factory = [&ctx] { return call_audio(ctx, false); };
    try {
      // The final `true` asks for the soft budget, where the user's choice arrives as a
      // _PhaseSoftDecision while a hard timeout still comes as a TimeoutError.
      audio = co_await _await_phase_with_active_deadline<Record>(3, static_cast<int>(core::PHASE_3_AUDIO_MAX_MIN),
                                                                 std::move(factory), true);
    } catch (const _PhaseSoftDecision& d) {
      soft = d.decision;
      failure = std::current_exception();
    } catch (const core::TimeoutError&) {
      timed_out = true;
    }
    if (soft) {
      if (*soft == "retry") {
        p3_event("phase_restart", Record{{"reason", "user_retry_after_audio_soft_timeout"}});
        continue;
      }
      // Just "retry" and "skip" are known here. Anything else is passed up as the exception it
      // came in, not taken for a skip.
      if (*soft != "skip") {
        core::log("[P3-audio] Unexpected _PhaseSoftDecision.decision=" + core::quoted_form(*soft), "ERROR");
        std::rethrow_exception(failure);
      }
      give_up_audio(ctx, "user_skip_after_audio_soft_timeout");
      audio = Record{{"audio_path", nullptr}, {"audio_overview_url", ""}};
    } else if (timed_out) {
      // A hard timeout has brought no decision yet, so the user is asked now. Unlike the soft
      // path, an answer other than retry or skip ends the run.
      const std::string d = co_await _phase_timeout_decision(3, static_cast<int>(core::PHASE_3_AUDIO_MAX_MIN), "notebooklm");
      if (d == "retry") {
        p3_event("phase_restart", Record{{"reason", "user_retry_audio_timeout"}});
        continue;
      }
      if (d != "skip") {
        co_await stage::end_at_card(ctx, 3, d, "_audio_timeout");
        co_return false;
      }
      give_up_audio(ctx, "user_skip_audio_timeout");
      // The empty record sends the skip through the same assignments and checkpoint as a real
      // result; give_up_audio has already set the flag that keeps the retries from starting.
      audio = Record{{"audio_path", nullptr}, {"audio_overview_url", ""}};
    }
    break;
  }
  ctx.audio_path = audio_file_of(audio);
  ctx.audio_overview_url = core::text_at(audio, "audio_overview_url");
  // The checkpoint is saved before the link is published, so the address is on record first.
  co_await audio_checkpoint(ctx);
  if (!ctx.audio_overview_url.empty()) co_await publish_audio(ctx.audio_overview_url);
  co_return true;
}

// The automatic retries while the notebook has no audio file. False when the run ended.
asio::awaitable<bool> audio_retries(RunContext& ctx) {
  auto& c = control::_controls;
  int retries = 0;
  // Without a notebook there is nothing to retry. The last condition covers a skip during the
  // first run, which also leaves audio_path empty.
  while (!ctx.notebook_url.empty() && !ctx.audio_path && !ctx.p3_audio_user_skipped) {
    // Stop and the two skips are checked on each pass because they may have come in during the
    // audio run that just failed.
    if (c.is_stop()) {
      core::log("Phase 3: stop requested during no-audio handling — aborting");
      ctx.ended = true;
      co_return false;
    }
    if (c.skipped_phases.count(3)) {
      core::log("Phase 3: user skipped during no-audio handling — continuing with notebook link only");
      give_up_audio(ctx, "user_skip_during_audio_auto_retry");
      break;
    }
    if (c.skipped_agents.contains("notebooklm")) {
      core::log("Phase 3: NotebookLM skipped at the login pause — continuing with notebook link only");
      give_up_audio(ctx, c.login_pause_timeout_agents.count("notebooklm") ? "login_required_timeout"
                                                                           : "user_skip_at_login_pause");
      break;
    }
    // Reached on the fourth pass: tries 1, 2 and 3 each waited 5 minutes first, so at least 15
    // minutes of waiting lie behind it unless a pause cut a wait short.
    if (retries >= kAudioMaxAutoRetries) {
      core::log("Phase 3: audio still missing after " + std::to_string(kAudioMaxAutoRetries) +
                    " auto-retries — continuing with notebook link only",
                "WARN");
      // The warning is a courtesy. If sending it fails, the run still gives up the audio and goes
      // on.
      try {
        cloud::emit_event(
            "pipeline_warning", Record(3), std::string("notebooklm"),
            Record{{"message",
                    "Audio Overview couldn't be captured after 3 retries — continuing with the notebook link only."},
                   {"details",
                    "NotebookLM produced the podcast but the audio file couldn't be downloaded and streamed after 3 "
                    "attempts. The notebook link is still delivered in your report and email; the YouTube upload "
                    "step is skipped. Re-run this research if you want to retry the audio."},
                   {"alertType", "warn"},
                   {"dismissible", true},
                   {"alert_id", "phase3_audio_giveup_" + std::to_string(static_cast<long long>(epoch_seconds()))}});
      } catch (const std::exception&) {
      }
      give_up_audio(ctx, "audio_unavailable_after_auto_retries");
      break;
    }
    // Counted before the wait, so a try that times out or throws uses up its number and the loop
    // is sure to end.
    const int n = ++retries;
    const int wait_min = kAudioRetryIntervalSec / 60;
    const std::string of = std::to_string(n) + "/" + std::to_string(kAudioMaxAutoRetries);
    std::optional<std::string> interrupt;
    {
      // The wait ends at a skip of the phase (`s` at the terminal too, with no card up). It
      // takes the key from before its line is printed: an `s` typed the moment the line shows
      // is the wait's, not a key with nothing waiting for it.
      const control::SkippableWait skippable(3);
      core::log("Phase 3: audio file missing — auto-retry " + of + " in " + std::to_string(wait_min) + " min", "WARN");
      cloud::emit_event("agent_progress", Record(3), std::string("notebooklm"),
                        Record{{"status", "downloading"},
                               {"stage", "podcast"},
                               {"progress", "Audio not captured yet — retrying (" + of + ") in " +
                                                std::to_string(wait_min) + " min…"}});
      // Comes back empty when the full time has passed. The comparisons below are then all false
      // and the retry starts.
      interrupt = co_await c.interruptible_sleep(kAudioRetryIntervalSec, 10, Record(3));
    }
    if (interrupt == "stop") {
      core::log("Phase 3: stop during no-audio retry wait — aborting");
      ctx.ended = true;
      co_return false;
    }
    if (interrupt == "skip") {
      core::log("Phase 3: user skipped during no-audio retry wait — continuing with notebook link only");
      give_up_audio(ctx, "user_skip_during_audio_auto_retry");
      break;
    }
    // A pause does not end the retry. After the resume the rest of the sleep is dropped and the
    // try starts at once, unless a stop came during the pause.
    if (interrupt == "pause") {
      p3_event("pipeline_paused");
      co_await c.wait_if_paused();
      if (c.is_stop()) {
        ctx.ended = true;
        co_return false;
      }
    }
    p3_event("phase_restart", Record{{"reason", "auto_retry_audio_missing"}, {"attempt", n}});

    Record audio;
    std::optional<std::string> soft;
    std::string failed;
    bool timed_out = false;
    // Asks for audio that may already exist, since the earlier run can have produced an overview
    // without its file being fetched.
    std::function<asio::awaitable<Record>()> factory = [&ctx] { return call_audio(ctx, true); };
    try {
      audio = co_await _await_phase_with_active_deadline<Record>(3, static_cast<int>(core::PHASE_3_AUDIO_MAX_MIN),
                                                                 std::move(factory), true);
    } catch (const _PhaseSoftDecision& d) {
      soft = d.decision;
    } catch (const core::TimeoutError&) {
      timed_out = true;
    } catch (const std::exception& e) {
      // A cancelled run must end here and not be counted as one more failed try. Other errors,
      // which the first run lets through, just cost this retry.
      core::rethrow_if_cancelled();
      failed = e.what();
    }
    if (soft || timed_out || !failed.empty()) {
      ctx.audio_path.reset();
      if (soft) {
        core::log("Phase 3 audio auto-retry soft decision: " + *soft);
        // Just a skip leaves the loop. A soft "retry" goes on to the next pass like a timeout,
        // with its wait and its place in the count.
        if (*soft == "skip") {
          give_up_audio(ctx, "user_skip_during_audio_auto_retry");
          break;
        }
      } else if (timed_out) {
        core::log("Phase 3 audio auto-retry timed out", "WARN");
      } else {
        core::log("Phase 3 audio auto-retry failed: " + failed, "WARN");
      }
      continue;
    }
    // A run that returns normally may still bring no file. An overview link alone is kept and
    // published below, and the loop goes on for the file.
    ctx.audio_path = audio_file_of(audio);
    const std::string ao_url = core::text_at(audio, "audio_overview_url");
    if (!ao_url.empty()) {
      ctx.audio_overview_url = ao_url;
      co_await publish_audio(ao_url);
      // The link may already be listed from the first run or an earlier retry; the check keeps it
      // from appearing twice in ctx.p3_links.
      bool listed = false;
      for (const auto& l : ctx.p3_links)
        if (core::text_at(l, "url") == ao_url) listed = true;
      if (phases::validate_link("notebooklm", ao_url) && !listed)
        ctx.p3_links.push_back(Record{{"label", kAudioLabel}, {"url", ao_url}, {"verified", true}});
    }
    // Saved again just when the file has come, since the checkpoint of the first run was written
    // without it.
    if (ctx.audio_path) {
      core::log("Phase 3: audio recovered on auto-retry " + of);
      co_await audio_checkpoint(ctx);
    }
  }
  co_return true;
}

// The audio half. False when the run ended.
asio::awaitable<bool> audio_half(RunContext& ctx) {
  ctx.audio_overview_url.clear();
  ctx.p3_audio_user_skipped = false;
  // Without a notebook address the audio run is left out, but the meta save and the link list
  // below still happen.
  if (!ctx.notebook_url.empty()) {
    const bool goes_on = co_await first_audio_run(ctx);
    if (!goes_on) co_return false;
  }
  // Started ahead of the retries, so their waits of 5 minutes each don't hold it back.
  start_meta_save(ctx);
  // Must be built before audio_retries, which appends to it. Entries go in just after
  // validate_link accepts them, which is what `verified` records.
  ctx.p3_links = Record::array();
  if (!ctx.notebook_url.empty() && phases::validate_link("notebooklm", ctx.notebook_url))
    ctx.p3_links.push_back(Record{{"label", kNotebookLabel}, {"url", ctx.notebook_url}, {"verified", true}});
  if (!ctx.audio_overview_url.empty() && phases::validate_link("notebooklm", ctx.audio_overview_url))
    ctx.p3_links.push_back(Record{{"label", kAudioLabel}, {"url", ctx.audio_overview_url}, {"verified", true}});
  co_return co_await audio_retries(ctx);
}

}  // namespace

namespace detail {

// Serves both the gate and the upload's rebuilt results. A missing folder gives an empty list, and
// the order of the files is whatever the directory yields.
std::vector<fs::path> _scan_p3_docs(const fs::path& doc_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(doc_dir, ec)) return out;
  static const std::set<std::string> exts{".md", ".txt", ".pdf", ".docx"};
  // These are made from the research or ahead of it. Counting them would let a run with nothing
  // but a brief pass the gate. The comparison ignores case, so "Brief.MD" is left out too.
  static const std::set<std::string> derived{"brief", "consolidated"};
  for (const auto& e : fs::directory_iterator(doc_dir)) {
    if (!e.is_regular_file(ec)) continue;
    const fs::path& p = e.path();
    if (!exts.count(core::to_lower_ascii(p.extension().string()))) continue;
    // A file of 100 bytes is ignored and one of 101 is taken. On an error file_size returns the
    // largest value of its type, which would pass the size test, hence the check of `ec`.
    if (e.file_size(ec) <= 100 || ec) continue;
    if (derived.count(core::to_lower_ascii(p.stem().string()))) continue;
    out.push_back(p);
  }
  return out;
}

// Rebuilds what phase 2 would have left in ctx.results, so a resumed run can go on from its files.
// Just the three agent stems count; files under other names are left out of the map.
Record results_from_documents(const std::vector<fs::path>& files, const Record& known_links) {
  Record out = Record::object();
  for (const auto& p : files) {
    const std::string stem = core::to_lower_ascii(p.stem().string());
    if (stem != "chatgpt" && stem != "gemini" && stem != "claude") continue;
    const std::string name = stage::display_name(stem);
    // The address is looked up by display name, as the links map is keyed. An unreadable file
    // gives empty text but keeps its entry.
    out[name] = Record{{"status", "done"},
                       {"text", core::read_file(p).value_or("")},
                       {"url", core::text_at(known_links, name)},
                       {"page", nullptr}};
  }
  return out;
}

// Each accepted entry goes to `sources` and is counted. A kind from the slot table may also fill
// its slot, and a doc, agent or other goes into `links`. Example: of two "notebook" entries the
// first fills the slot and is published, the second is just a source, and the count is 2.
FlowCHydration hydrate_flow_c(const Record& user_links, CanonicalLinks& slots, Record& links) {
  struct Slot {
    const char* kind;
    // A pointer to a member lets each row name the field of CanonicalLinks it fills, so one loop
    // serves all the kinds.
    std::string CanonicalLinks::*slot;
    int phase;
    const char* agent;
    const char* label;
    const char* link_kind;
  };
  static const Slot kSlots[] = {
      {"brief", &CanonicalLinks::brief_url, 2, "brief", "Research Brief", ""},
      {"notebook", &CanonicalLinks::notebook_url, 3, "notebooklm", kNotebookLabel, ""},
      {"youtube", &CanonicalLinks::youtube_url, 4, "youtube", "YouTube Video", ""},
      {"audio", &CanonicalLinks::audio_overview_url, 3, "notebooklm", kAudioLabel, "audio"},
  };
  FlowCHydration h;
  if (!user_links.is_array()) return h;
  for (const auto& entry : user_links) {
    if (!entry.is_object()) continue;
    const std::string kind = core::to_lower_ascii(core::text_at(entry, "kind"));
    const std::string url = core::strip(core::text_at(entry, "url"));
    std::string label = core::strip(core::text_at(entry, "label"));
    if (label.empty()) label = "Source";
    // An entry without an address is dropped quietly: it is neither refused nor counted.
    if (url.empty()) continue;
    const std::string scheme = core::to_lower_ascii(url.substr(0, url.find(':')));
    if (url.find(':') == std::string::npos || (scheme != "http" && scheme != "https")) {
      h.refused.push_back(kind);
      continue;
    }
    h.sources.push_back(FlowCLink{kind, url, label});
    bool canonical = false;
    for (const auto& s : kSlots) {
      if (kind != s.kind) continue;
      canonical = true;
      // The first link wins. A slot that the run or an earlier entry has filled is neither
      // overwritten nor published again.
      if ((slots.*s.slot).empty()) {
        slots.*s.slot = url;
        h.published.push_back(FlowCPublish{s.phase, s.agent, url, label.empty() ? s.label : label, s.link_kind});
      }
    }
    // An entry of an unknown kind stays a source and gets no key among the research links.
    if (!canonical && (kind == "doc" || kind == "agent" || kind == "other")) {
      std::string key = label;
      // Keys must be unique or a later link would replace an earlier one. Three entries labelled
      // "Source" become "Source", "Source (2)" and "Source (3)".
      for (int i = 2; links.contains(key); ++i) key = label + " (" + std::to_string(i) + ")";
      links[key] = url;
    }
    ++h.count;
  }
  return h;
}

}  // namespace detail

// The steps pass their outcome on through ctx and the skip sets in the controls. A false from a
// step means the run has ended and nothing more may start.
asio::awaitable<void> run_phase3_stage(RunContext& ctx) {
  auto& c = control::_controls;
  std::vector<fs::path> md_files;
  const bool passed = co_await no_documents_gate(ctx, md_files);
  if (!passed) co_return;

  // Text the user added too late is taken out of the controls here, so it can't turn up in a later
  // step. The log gives its length, not its words.
  if (!c.peek_extra_context().empty()) {
    const std::string dropped = c.pop_extra_context();
    core::log("Dropping " + std::to_string(core::char_count(dropped)) +
                  " chars of residual extra_context post-P2 (add_context disabled for Phase 3+)",
              "WARN");
  }
  // Comes after the gate, which may have waited long for the user, so that settings changed
  // meanwhile count for the checks below.
  co_await ctx.reload_config();

  // A lambda and not a stored value, because the awaits between its uses can change the skip sets.
  // Each call reads them anew.
  const auto phase_on = [&] { return ctx.start_phase <= 3 && !ctx.cfg.skip_phases.count(3) && !c.skipped_phases.count(3); };
  if (phase_on() && !c.is_stop()) co_await phase_start("Preparing NotebookLM…");
  if (phase_on() && c.skip_init_verify && !c.is_stop()) {
    std::shared_ptr<cdp::BrowserContext> context = ctx.browser ? ctx.browser->context : nullptr;
    std::any cua(ctx.cua_client.get());
    // "stop" ends the stage and "skipped" drops phases 3 and 4; any other answer goes on to the
    // upload.
    const std::string gate = co_await control::_phase_verify_gate(3, "notebooklm", std::move(context), std::move(cua));
    if (gate == "stop") {
      co_await stage::stage_stop(ctx, 3, "user_stop_at_verify_gate");
      co_return;
    }
    if (gate == "skipped") {
      core::log("Phase 3: NLM verify gate skipped → cascade-skipping P4 (no YouTube without podcast)");
      c.skipped_phases.insert(3);
      c.skipped_phases.insert(4);
    }
  }

  // Cleared ahead of both routes, so a path left from before can't be taken for this run's audio.
  ctx.audio_path.reset();
  // Consumed before the test below, so the pending skip is used up even when the configuration
  // already switches the phase off.
  const bool user_skip = c.consume_phase_skip(Record(3));
  if (ctx.cfg.skip_phases.count(3) || user_skip) {
    co_await skip_route(ctx, user_skip);
    co_return;
  }
  // Stands after the skip route on purpose: a run that starts past phase 3 with that phase skipped
  // still gets the user's links taken in.
  if (ctx.start_phase > 3) co_return;
  const bool uploaded = co_await upload_half(ctx, md_files);
  if (!uploaded) co_return;
  // The result isn't needed, as nothing follows in this stage.
  co_await audio_half(ctx);
}

}  // namespace zv::run
