// The brief stage: where the brief comes from, the budgeted ChatGPT attempts with their
// restarts, the cards when no brief came, the manual-brief waits, publishing, and the exits
// before phase 2.
#include <cctype>
#include <exception>
#include <cstring>
#include <filesystem>
#include <utility>

#include "cloud/research_doc.hpp"
#include "cloud/terminal_status.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/failure_cards.hpp"
#include "control/runtime.hpp"
#include "control/signin.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/log_text.hpp"
#include "core/markdown_text.hpp"
#include "core/loop.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "core/worker.hpp"
#include "firebase/values.hpp"
#include "core/text.hpp"
#include "phases/audio/audio_overview.hpp"
#include "phases/brief/sources_manifest.hpp"
#include "phases/links/notebooklm_share.hpp"
#include "phases/phase2/phase2.hpp"
#include "phases/upload/upload.hpp"
#include "run/budget.hpp"
#include "run/checkpoint.hpp"
#include "run/stage_util.hpp"
#include "run/stages.hpp"

namespace zv::run {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHeader = "# Research Brief";
constexpr const char* kManualBrief = "Type your research brief into chat, then press Resume.";

StagePhaseCalls& calls_slot() {
  static StagePhaseCalls calls = default_stage_phase_calls();
  return calls;
}

void p1_event(const char* type, Record data = Record::object()) { stage::event(type, 1, std::move(data)); }

asio::awaitable<void> phase_start() {
  p1_event("phase_start", Record{{"description", "Generating research brief with ChatGPT Pro + latest thinking model"},
                                 {"agents", Record::array({"chatgpt"})}});
  {
    Record fields{{"phase", 1}, {"currentPhase", 1}, {"status", "ongoing"}};
    co_await stage::research(std::move(fields));
  }
}

void manual_brief_card() {
  control::DecisionArgs a;
  a.phase = 1;
  a.alert_id = "phase1_manual_brief_required";
  a.intent = "manual_brief";
  a.event_name = "manual_brief_required";
  a.actions = Record::array();
  a.facts = Record{{"title", kManualBrief}, {"message", kManualBrief}};
  a.dismissible = true;
  control::emit_decision(std::move(a));
}

enum class WaitEnd { text, skipped, ended };

// The run ends on a failure card: the job worker counts it errored.
void mark_run_errored() {
  try {
    core::_QUEUE_STATE.set("_errored", true);
  } catch (...) {
  }
}

// The manual-brief wait: text the user sends ends it. The gate variant ends the run at the
// backstop; the after-error variant asks again.
asio::awaitable<WaitEnd> manual_brief_wait(RunContext& ctx, bool gate_variant, std::string& typed) {
  auto& c = control::_controls;
  auto& clock = core::wait_clock();
  auto start = clock.now();
  while (c.peek_extra_context().empty() && !c.is_stop()) {
    if (clock.now() - start > std::chrono::seconds(BRIEF_WAIT_BACKSTOP_S)) {
      core::log("Phase 1: manual brief wait exceeded 3h — auto-failing", "WARN");
      control::FailPhaseArgs card;
      card.title = "No brief received";
      card.details = "We waited for you to type a research brief in chat, but none arrived. Retry to keep waiting, or Skip this step.";
      // The run is errored only when the card ends it: answered, the run goes on.
      card.mark_run_errored = false;
      if (gate_variant) {
        // The run ends with the card: no button is left for a run to hear.
        card.details = "We waited for you to type a research brief in chat, but none arrived, so this run stopped here.";
        card.actions = Record::array();
      }
      control::fail_phase(1, std::move(card));
      if (gate_variant) {
        mark_run_errored();
        stage::stopped(1, "manual_brief_wait_backstop_3h");
        ctx.ended = true;
        co_return WaitEnd::ended;
      }
      const std::string d = co_await c.await_phase_decision(1);
      if (d == "retry") {
        p1_event("phase_restart", Record{{"reason", "user_retry_after_brief_wait_backstop"}});
        start = clock.now();
        continue;
      }
      if (d == "skip") {
        p1_event("phase_skipped", Record{{"reason", "user_skip_after_brief_wait_backstop"}});
        co_return WaitEnd::skipped;
      }
      if (co_await stage::end_at_card(ctx, 1, d, "_after_brief_wait_backstop")) mark_run_errored();
      co_return WaitEnd::ended;
    }
    co_await clock.sleep(std::chrono::milliseconds(500));
  }
  if (c.is_stop()) {
    core::log("Phase 1: stop pressed during manual brief wait");
    co_await stage::stage_stop(ctx, 1, "user_stop_during_manual_brief");
    co_return WaitEnd::ended;
  }
  {
    // The brief the user typed stays in the run folder until it is published.
    KeepInputsOnce once(ctx);
    const std::string sent = c.pop_extra_context();
    ctx.taking_for_brief.push_back(sent);
    typed = core::strip(sent);
  }
  co_return WaitEnd::text;
}

// What the stage took and has put where it goes: the run folder's record lets it go.
void taken_in(RunContext& ctx) {
  ctx.taking_for_brief.clear();
  ctx.taking_for_phase2.clear();
  keep_inputs(ctx);
}

// Takes the notes of what ChatGPT's chat took, in one step with the run folder's record: they
// are the stage's to place from here.
control::PipelineControls::SentForBrief take_chat_notes(RunContext& ctx) {
  KeepInputsOnce once(ctx);
  auto sent = control::_controls.take_sent_for_brief();
  ctx.taking_for_brief.push_back(sent.landed);
  ctx.taking_for_brief.push_back(sent.in_flight);
  return sent;
}

std::string joined_texts(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "\n\n" + b;
}

// Context that waits for phase 2 beside the buffer, after what waits there already; the run
// folder keeps it too, so that a resume or a retry of the run still gives it to the agents.
asio::awaitable<void> hold_for_phase2(RunContext& ctx, const std::string& text) {
  if (text.empty()) co_return;
  if (!ctx.held_context.empty()) ctx.held_context += "\n\n";
  ctx.held_context += text;
  auto job = [dir = ctx.queue_dir, held = ctx.held_context] { write_held_context(dir, held); };
  std::function<void()> fn = std::move(job);
  try {
    co_await stage::off_loop(std::move(fn));
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    // This run still gives it to the agents; only a resume would not.
    core::log(std::string("Phase 1: the context held for Phase 2 could not be kept in the run folder: ") + e.what(),
              "WARN");
  }
}

// Whether a checkpoint says the brief it published is the one the user typed; an older
// checkpoint without the mark says no.
bool typed_in_checkpoint(const Record& cp) {
  const auto it = cp.find("brief_typed");
  return it != cp.end() && it->is_boolean() && it->get<bool>();
}

// Whether a brief that came as a file (the web app's inline brief, `-b`, the run folder's own
// brief.md on a resume) is the user's: always on a new run; on a resume, what the checkpoint
// of the brief's publishing says, and the user's when the brief was never published (it is
// then the one the run's set-up kept).
bool brief_file_typed(const RunContext& ctx) {
  if (!ctx.params.resume_dir) return true;
  const auto it = ctx.cp.find("last_completed_phase");
  if (it == ctx.cp.end() || !it->is_number() || it->get<double>() < 1) return true;
  return typed_in_checkpoint(ctx.cp);
}

// The one way into the manual brief, whatever led there: the card that asks for the brief,
// then the wait for it; a run at the terminal ends here instead. The brief is what the user
// sent after choosing to write it: context that came before that choice (while ChatGPT wrote,
// or at a pause) is held aside for phase 2, never where a regeneration of the brief reads.
asio::awaitable<WaitEnd> manual_brief(RunContext& ctx, bool gate_variant, std::string& typed) {
  auto& c = control::_controls;
  if (core::_cli_mode) {
    // Nobody can send a brief to a run at the terminal: it ends, and says how to give one to
    // this run, which keeps the files it was given.
    core::log("Phase 1: no brief to research from, and a run at the terminal cannot take one typed — write "
              "your brief to a file and run: " + stage::resume_command(ctx.queue_dir) + " -b FILE",
              "ERROR");
    mark_run_errored();
    stage::stopped(1, "manual_brief_at_terminal");
    ctx.ended = true;
    co_return WaitEnd::ended;
  }
  manual_brief_card();
  std::string earlier;
  {
    KeepInputsOnce once(ctx);
    earlier = c.pop_context_before_brief_line();
    ctx.taking_for_phase2.push_back(earlier);
  }
  if (!earlier.empty()) {
    co_await hold_for_phase2(ctx, earlier);
    taken_in(ctx);
    core::log("Phase 1: " + std::to_string(core::char_count(earlier)) +
              " chars of earlier context kept for Phase 2 — the brief is what the user sends now");
  }
  co_return co_await manual_brief_wait(ctx, gate_variant, typed);
}

// The attached files' phase 2 decision made again for a brief the user typed in place of
// ChatGPT's, and the link to ChatGPT's conversation taken off the research: the files reach
// phase 2 as after any manual brief.
asio::awaitable<void> forget_chatgpt_brief(RunContext& ctx) {
  ctx._p1_ran_live = false;
  phases::_reopen_p2_source_decision();
  Record fields = Record::object();
  fields["links.brief"] = firebase::DELETE_FIELD;
  co_await stage::research(std::move(fields));
}

bool word_char(unsigned char ch) { return std::isalnum(ch) || ch >= 0x80; }

// One line of the brief's Markdown without its block markers (headings, quotes, list items,
// task boxes) and its emphasis markers; escapes, code spans and links are left for the
// plain-text reading.
std::string without_markers(std::string_view line) {
  size_t i = 0;
  auto blank = [&](size_t at) { return at < line.size() && (line[at] == ' ' || line[at] == '\t'); };
  while (blank(i)) ++i;
  for (bool more = true; more && i < line.size();) {
    more = false;
    size_t j = i;
    if (line[j] == '#') {
      while (j < line.size() && line[j] == '#' && j - i < 7) ++j;
      if (j - i <= 6 && (blank(j) || j == line.size())) more = true;
    } else if (line[j] == '>') {
      ++j;
      more = true;
    } else if ((line[j] == '-' || line[j] == '*' || line[j] == '+') && blank(j + 1)) {
      ++j;
      more = true;
    } else if (std::isdigit(static_cast<unsigned char>(line[j]))) {
      while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j])) && j - i < 9) ++j;
      if (j < line.size() && (line[j] == '.' || line[j] == ')') && blank(j + 1)) {
        ++j;
        more = true;
      }
    } else {
      // A task box, as written or as the converter escapes it.
      const std::string_view rest = line.substr(j);
      for (std::string_view box : {"[ ]", "[x]", "[X]", "\\[ ]", "\\[x]", "\\[X]"}) {
        if (rest.starts_with(box) && (blank(j + box.size()) || j + box.size() == line.size())) {
          j += box.size();
          more = true;
          break;
        }
      }
    }
    if (!more) break;
    i = j;
    while (blank(i)) ++i;
  }
  std::string out;
  while (i < line.size()) {
    const char ch = line[i];
    if (ch == '\\' && i + 1 < line.size()) {
      out.append(line.substr(i, 2));
      i += 2;
    } else if (ch == '`') {
      size_t run = i;
      while (run < line.size() && line[run] == '`') ++run;
      const std::string_view ticks = line.substr(i, run - i);
      const size_t close = line.find(ticks, run);
      const size_t end = close == std::string_view::npos ? run : close + ticks.size();
      out.append(line.substr(i, end - i));
      i = end;
    } else if (ch == '*' || ch == '_') {
      size_t run = i;
      while (run < line.size() && line[run] == ch) ++run;
      const bool before = i > 0 && word_char(static_cast<unsigned char>(line[i - 1]));
      const bool after = run < line.size() && word_char(static_cast<unsigned char>(line[run]));
      // Inside a word an underscore is the word's own; an asterisk is always a marker.
      if (ch == '_' && before && after) out.append(line.substr(i, run - i));
      i = run;
    } else {
      out += ch;
      ++i;
    }
  }
  return out;
}

// The brief as text to show: without its Markdown's markers and escapes, each link as its text
// and address.
std::string summary_text(const std::string& md) {
  std::string bare;
  for (size_t at = 0; at <= md.size();) {
    size_t end = md.find('\n', at);
    if (end == std::string::npos) end = md.size();
    if (at > 0) bare += '\n';
    bare += without_markers(std::string_view(md).substr(at, end - at));
    at = end + 1;
  }
  return core::markdown_plain_text(bare);
}

std::optional<std::string> read_text(const fs::path& p) {
  if (!fs::exists(p)) return std::nullopt;
  return core::read_file(p);
}

asio::awaitable<std::optional<phases::Phase1Result>> call_phase1(phases::Phase1Args args) {
  auto fn = stage_phase_calls().run_phase1;
  co_return co_await fn(std::move(args));
}

phases::Phase1Args phase1_args(const RunContext& ctx, std::string topic, std::string feedback) {
  phases::Phase1Args a;
  a.browser = ctx.browser;
  a.cua_client = ctx.cua_client.get();
  a.topic = std::move(topic);
  for (const auto& p : ctx.params.pdf_paths) a.pdf_paths.push_back(p.string());
  a.verbose = ctx.params.verbose;
  a.feedback = std::move(feedback);
  return a;
}

// The phase 2 source decision once ChatGPT wrote the brief: the brief absorbed the attached
// files; the user sources in documents/ the page could not attach go to phase 2, and only they.
void finalize_sources(const RunContext& ctx, const std::vector<std::string>& unattached) {
  const fs::path docs = ctx.queue_dir / "documents";
  std::vector<std::string> left;
  for (const auto& f : unattached)
    if (fs::path(f).parent_path().lexically_normal() == docs.lexically_normal())
      left.push_back(fs::path(f).filename().string());
  phases::_finalize_p2_source_decision(!left.empty(), left);
}

enum class Published { skipped, from_file, generated };

asio::awaitable<void> publish(RunContext& ctx, Published how, std::chrono::steady_clock::time_point p1_start) {
  if (how == Published::skipped) {
    ctx.brief_artifact.emplace(std::string(), std::string());
    p1_event("phase_complete", Record{{"durationSec", stage::seconds_since(p1_start)},
                                      {"summary", "Phase 1 skipped after error — no brief generated"}});
    {
      Record fields{{"phase", 1}, {"status", "ongoing"}};
      co_await stage::research(std::move(fields));
    }
    cloud::_write_phase_terminal_status(1, "skipped");
    co_return;
  }
  const std::string md = std::string(kHeader) + "\n\n" + ctx.brief_text;
  co_await stage::write_file(ctx.queue_dir / "documents" / "brief.md", md);
  co_await stage::save_document("brief", md, "Research Brief");
  const std::string link = stage::in_app_link("brief");
  ctx.brief_artifact.emplace(ctx.brief_text, link);
  const auto& art = *ctx.brief_artifact;
  const std::string counts = std::to_string(art.chars) + " chars, " + std::to_string(art.sections.size()) + " sections";
  core::log(std::string(how == Published::from_file ? "BriefArtifact (from file): " : "BriefArtifact: ") + counts);
  const Record links = Record::array({Record{{"label", "Read Brief report"}, {"url", link}, {"verified", true}, {"primary", true}}});
  const std::string stamp = save_checkpoint(
      ctx.queue_dir, 1, Record{{"topic", ctx.params.topic}, {"brief_url", link}, {"brief_typed", ctx.brief_typed}});
  {
    // The published brief holds what it was taking.
    KeepInputsOnce once(ctx);
    ctx.taking_for_brief.clear();
    ctx.brief_stamp = stamp;
  }
  if (how == Published::generated) ctx.update_delivery(Record{{"brief_url", link}});
  // The summary is text to show: the brief as it reads, without the Markdown's markers.
  co_await stage::meta(ctx, 1, "ongoing", core::strip(core::cut_chars(summary_text(ctx.brief_text), 200)));
  const std::string summary = how == Published::from_file
                                  ? "Research brief loaded from file (" + std::to_string(art.chars) + " chars)"
                                  : "Research brief generated (" + counts + ")";
  p1_event("phase_complete", Record{{"durationSec", stage::seconds_since(p1_start)}, {"links", links}, {"summary", summary}});
  {
    Record fields{{"phase", 1}, {"status", "ongoing"}, {"links.phase1", links}};
    co_await stage::research(std::move(fields));
  }
  cloud::_write_phase_terminal_status(1, "complete");
}

// The brief the user types, published as the phase's brief. `skip_reason` (when not empty)
// goes out first as the phase's skip. A skip at the wait's backstop publishes the phase as
// skipped, or with `keep_brief` leaves the brief the run already has. False when the run ended.
asio::awaitable<bool> typed_brief(RunContext& ctx, const std::string& skip_reason,
                                  std::chrono::steady_clock::time_point p1_start, bool keep_brief) {
  if (!skip_reason.empty()) p1_event("phase_skipped", Record{{"reason", skip_reason}});
  std::string typed;
  const WaitEnd end = co_await manual_brief(ctx, false, typed);
  if (end == WaitEnd::ended) co_return false;
  if (end == WaitEnd::skipped) {
    if (!keep_brief) {
      co_await publish(ctx, Published::skipped, p1_start);
    } else {
      // The brief from before goes on: phase 1 is complete with it, not skipped.
      core::log("Phase 1: no brief typed — keeping the brief from before (" +
                std::to_string(core::char_count(ctx.brief_text)) + " chars)");
      p1_event("phase_complete",
               Record{{"durationSec", stage::seconds_since(p1_start)},
                      {"summary", "Kept the earlier brief (" + std::to_string(core::char_count(ctx.brief_text)) + " chars)"}});
    }
    co_return true;
  }
  const bool replaces_chatgpt = ctx._p1_ran_live || !ctx.brief_url.empty();
  ctx.brief_text = typed;
  ctx.brief_url.clear();
  ctx.brief_typed = true;
  core::log("Phase 1: user supplied manual brief (" + std::to_string(core::char_count(typed)) + " chars)");
  if (replaces_chatgpt) co_await forget_chatgpt_brief(ctx);
  co_await publish(ctx, Published::generated, p1_start);
  co_return true;
}

// The skip route: a brief is only loaded when one can be found.
void skip_route(RunContext& ctx, const std::string& reason, bool from_gate) {
  core::log("Phase 1: SKIPPED (" + reason + ")");
  p1_event("phase_skipped", Record{{"reason", reason}});
  std::string source;
  auto& bf = ctx.params.brief_file;
  if (bf && fs::exists(*bf)) {
    if (auto t = core::read_file(*bf)) {
      ctx.brief_text = *t;
      ctx.brief_typed = brief_file_typed(ctx);
      source = "brief_file=" + bf->string();
    } else {
      core::log("Phase 1 skip: could not read brief_file (" + std::string(std::strerror(errno)) + ")", "WARN");
    }
  }
  if (ctx.brief_text.empty()) {
    for (const fs::path& p : {ctx.queue_dir / "documents" / "brief.md", ctx.queue_dir / "brief.md"}) {
      if (auto t = read_text(p)) {
        ctx.brief_text = *t;
        ctx.brief_typed = typed_in_checkpoint(ctx.cp);
        source = "disk=" + p.string();
        break;
      }
    }
  }
  if (!ctx.brief_text.empty()) {
    ctx.brief_text = detail::strip_brief_header(ctx.brief_text);
    ctx.brief_artifact.emplace(ctx.brief_text, std::string());
    core::log("Phase 1 skip: loaded brief (" + std::to_string(core::char_count(ctx.brief_text)) + " chars) from " +
              (from_gate ? std::string() : source));
  } else {
    core::log("Phase 1 skip: no brief source — Phase 2 will fail unless one appears", "WARN");
  }
}

// The budgeted ChatGPT attempts. `taken` gathers the context a restart added to ChatGPT's
// prompt (sent at a pause while it wrote). False when the run ended.
asio::awaitable<bool> chatgpt_attempts(RunContext& ctx, std::optional<phases::Phase1Result>& p1, bool& skipped_after_error,
                                       std::string& taken) {
  auto& c = control::_controls;
  ctx.fb1 = ctx.get_feedback(1);
  p1.reset();
  ctx.current_topic = ctx.params.topic;
  for (int attempt = 0; attempt < 3; ++attempt) {
    control::_runtime.restart_requested = false;
    for (;;) {
      std::optional<std::string> soft;
      bool timed_out = false;
      std::exception_ptr failure;
      std::function<asio::awaitable<std::optional<phases::Phase1Result>>()> factory = [&ctx] {
        return call_phase1(phase1_args(ctx, ctx.current_topic, ctx.fb1));
      };
      try {
        p1 = co_await _await_phase_with_active_deadline<std::optional<phases::Phase1Result>>(
            1, static_cast<int>(core::PHASE_1_MAX_MIN), std::move(factory), true);
      } catch (const _PhaseSoftDecision& d) {
        soft = d.decision;
        failure = std::current_exception();
      } catch (const core::TimeoutError&) {
        timed_out = true;
      }
      if (soft) {
        if (*soft == "retry") {
          p1_event("phase_restart", Record{{"reason", "user_retry_after_soft_timeout"}});
          continue;
        }
        if (*soft == "skip") {
          // The soft warning has no buttons: this is the user's own skip of the phase while
          // ChatGPT writes, which leads to the manual brief as the poll's does.
          p1_event("phase_skipped", Record{{"reason", "user_skip_after_soft_timeout"}});
          skipped_after_error = true;
          p1.emplace();
          p1->user_writes_brief = true;
          break;
        }
        core::log("[P1] Unexpected _PhaseSoftDecision.decision=" + core::quoted_form(*soft), "ERROR");
        std::rethrow_exception(failure);
      }
      if (timed_out) {
        const std::string d = co_await _phase_timeout_decision(1, static_cast<int>(core::PHASE_1_MAX_MIN), "chatgpt");
        if (d == "retry") {
          p1_event("phase_restart", Record{{"reason", "user_retry_after_timeout"}});
          continue;
        }
        if (d == "skip") {
          p1_event("phase_skipped", Record{{"reason", "user_skip_after_timeout"}});
          skipped_after_error = true;
          p1.reset();
          break;
        }
        co_await stage::end_at_card(ctx, 1, d, "_after_timeout");
        co_return false;
      }
      break;
    }
    if (skipped_after_error) break;
    if (!ctx.fb1.empty()) {
      ctx.clear_feedback(1);
      ctx.fb1.clear();
    }
    if (!control::_runtime.restart_requested) break;
    if (attempt == 2) {
      // Three runs per pass: a later request keeps its context for phase 2.
      if (!c.peek_extra_context().empty())
        core::log("[Phase 1] restart requested after the last attempt — context left for Phase 2", "WARN");
      break;
    }
    std::string extra;
    {
      // ChatGPT's prompt takes it: noted as the chat's, in one step with the run folder's record.
      KeepInputsOnce once(ctx);
      extra = c.pop_extra_context();
      c.note_taken_for_brief(extra);
    }
    if (extra.empty()) break;
    ctx.current_topic += "\n\nADDITIONAL USER CONTEXT:\n" + extra;
    taken += (taken.empty() ? "" : "\n\n") + extra;
    const auto n = static_cast<long long>(core::char_count(extra));
    core::log("[Phase 1] Mid-phase restart with +" + std::to_string(n) + " chars of user input");
    p1_event("phase_restart", Record{{"reason", "mid_phase_input_on_resume"}, {"chars", n}, {"attempt", attempt + 1}});
  }
  co_return true;
}

// The run route. False when the run ended.
asio::awaitable<bool> run_route(RunContext& ctx, bool start_emitted) {
  auto& c = control::_controls;
  if (!start_emitted) co_await phase_start();
  const auto p1_start = core::wait_clock().now();
  for (;;) {  // a retry on the "No brief was generated" card starts here again
    bool skipped_after_error = false;
    if (const auto& bf = ctx.params.brief_file) {
      const auto text = core::read_file(*bf);
      if (!text) throw std::runtime_error("cannot read brief file " + bf->string());
      ctx.brief_text = detail::strip_brief_header(*text);
      core::log("Phase 1: SKIPPED — loaded brief from " + bf->string() + " (" +
                std::to_string(core::char_count(ctx.brief_text)) + " chars)");
      ctx.brief_url.clear();
      ctx.brief_typed = brief_file_typed(ctx);
      co_await publish(ctx, Published::from_file, p1_start);
      co_return true;
    }
    std::optional<phases::Phase1Result> p1;
    std::string restarts;  // noted with the chat's notes as well
    const bool goes_on = co_await chatgpt_attempts(ctx, p1, skipped_after_error, restarts);
    // What ChatGPT's chat took meanwhile (the dispatcher's follow-ups, the restarts' context)
    // was taken as this was; a text still on its way when the brief was read was not.
    const auto sent = take_chat_notes(ctx);
    const std::string taken = joined_texts(sent.landed, sent.in_flight);
    if (!goes_on) co_return false;  // the run folder keeps it for the run that goes on

    if (c.is_stop()) {
      core::log("Phase 1: stop_event set — exiting cleanly (no fail_phase cascade)");
      ctx.ended = true;
      co_return false;
    }
    if (p1 && !p1->text.empty()) {
      if (c.consume_phase_skip(Record(1))) {
        // The brief was finished before the skip was taken: the brief stands.
        core::log("Phase 1: the brief was finished before the skip came — the brief stands");
        c.forget_brief_line();
      }
      if (!sent.in_flight.empty()) {
        co_await hold_for_phase2(ctx, sent.in_flight);
        core::log("Phase 1: " + std::to_string(core::char_count(sent.in_flight)) +
                  " chars sent into ChatGPT's chat as its brief was read kept for Phase 2");
      }
      ctx.brief_text = p1->text;
      ctx.brief_url = p1->url;
      ctx._p1_ran_live = true;
      finalize_sources(ctx, p1->unattached_pdfs);
      detail::say_sources_no_agent_takes(ctx, 1);  // phase 2 gets only what the page left
      if (!ctx.brief_url.empty()) {
        auto job = [url = ctx.brief_url] {
          try {
            cloud::update_link_in_firestore("brief", url, Record{{"label", "ChatGPT Brief"}, {"phase", 1}, {"verified", true}});
          } catch (const std::exception&) {
          }
        };
        std::function<void()> fn = std::move(job);
        co_await stage::off_loop(std::move(fn));
      }
      co_await publish(ctx, Published::generated, p1_start);
      co_return true;
    }
    if (!taken.empty()) {
      // No brief came from the attempt that took it: whatever the user chooses now (a Retry
      // starts again from the topic), what they sent is still theirs, for phase 2.
      co_await hold_for_phase2(ctx, taken);
      taken_in(ctx);
      core::log("Phase 1: " + std::to_string(core::char_count(taken)) +
                " chars of context sent while ChatGPT wrote kept for Phase 2 — no brief came from it");
    }

    const bool login_timeout = c.login_pause_timeout_agents.count("chatgpt") > 0;
    const bool login_skipped = c.skipped_agents.contains("chatgpt") && !login_timeout;
    // The user chose at phase 1's own card to write the brief: no second card asks again.
    const bool user_writes = p1 && p1->user_writes_brief;
    std::string decision;
    if (login_skipped) {
      core::log("Phase 1: ChatGPT skipped at the login pause → manual brief flow");
      decision = "skip";
    } else if (user_writes) {
      core::log("Phase 1: the user writes the brief → manual brief flow");
      decision = "skip";
    } else {
      core::log("Phase 1 failed — no brief generated; awaiting user decision", "ERROR");
      control::FailPhaseArgs card;
      card.title = "No brief was generated";
      card.details = "ChatGPT didn't produce a brief. Make sure ChatGPT is signed in, then Retry — or Skip and write your own.";
      card.agent = "chatgpt";
      card.mark_run_errored = false;  // errored only when the answer ends the run
      control::fail_phase(1, std::move(card));
      decision = co_await c.await_phase_decision(1);
    }
    if (decision == "retry") {
      core::log("Phase 1: user requested retry — re-running from the top");
      c.consume_skip_marker("chatgpt");
      c.login_pause_timeout_agents.erase("chatgpt");
      p1_event("phase_restart", Record{{"reason", "user_retry_after_error"}, {"attempt", 0}});
      continue;
    }
    if (decision == "skip") {
      core::log("Phase 1: user skipped after error — switching to manual brief entry mode");
      // A skip on the budget's warning went out as the phase's skip already.
      const std::string reason = login_skipped                        ? "user_skip_at_login_pause"
                                 : user_writes && skipped_after_error ? ""
                                 : user_writes                        ? "user_writes_brief"
                                                                      : "user_skip_after_error";
      co_return co_await typed_brief(ctx, reason, p1_start, false);
    }
    core::log("Phase 1: user " + decision + " after error — terminating pipeline");
    if (co_await stage::end_at_card(ctx, 1, decision, "_after_error")) mark_run_errored();
    co_return false;
  }
}

// The exits before phase 2. False when the run ended.
asio::awaitable<bool> exits(RunContext& ctx) {
  auto& c = control::_controls;
  if (!c.is_stop_or_pause()) co_return true;
  if (c.is_stop()) {
    core::log("STOP requested after Phase 1 — pipeline terminated", "WARN");
    co_await stage::stop_exit(ctx, 1, "stop");
    ctx.ended = true;
    co_return false;
  }
  Record pdfs = Record::array();
  for (const auto& p : ctx.params.pdf_paths) pdfs.push_back(p.string());
  control::_runtime.original_inputs = Record{{"topic", ctx.params.topic}, {"pdf_paths", pdfs}};
  Record pause_extra{{"topic", ctx.params.topic}, {"brief_url", ctx.brief_url}};
  const bool stopped = co_await pause_and_relaunch(ctx, 1, std::move(pause_extra));
  if (stopped) co_return false;
  if (!c.peek_extra_context().empty() && ctx.start_phase > 2) {
    // The agents ran on the brief already: nothing rewrites it, and no phase of this run
    // takes context any more.
    core::log("Phase 1 resume-with-input — the agents have run on the brief already; " +
              std::to_string(core::char_count(c.peek_extra_context())) + " chars are not added to it");
  } else if (!c.peek_extra_context().empty() && (ctx.brief_typed || ctx.start_phase > 1)) {
    // The brief is the user's own, or the one the agents were given: what they sent at the
    // pause is context for phase 2.
    std::string input;
    {
      KeepInputsOnce once(ctx);
      input = c.pop_extra_context();
      ctx.taking_for_phase2.push_back(input);
    }
    co_await hold_for_phase2(ctx, input);
    taken_in(ctx);
    core::log(std::string("Phase 1 resume-with-input — ") +
              (ctx.brief_typed ? "the brief is the user's own; " : "the agents were given the brief already; ") +
              std::to_string(core::char_count(input)) + " chars go to Phase 2 as context");
  } else if (!c.peek_extra_context().empty()) {
    std::string input;
    {
      // ChatGPT's prompt takes it: the run folder keeps it until a brief is published with it.
      KeepInputsOnce once(ctx);
      input = c.pop_extra_context();
      ctx.taking_for_brief.push_back(input);
    }
    c.forget_brief_line();  // a "Write my own" in the regeneration draws its own
    const auto n = static_cast<long long>(core::char_count(input));
    core::log("Phase 1 resume-with-input — regenerating brief with " + std::to_string(n) + " extra chars");
    p1_event("phase_restart", Record{{"reason", "user_input_on_resume"}, {"chars", n}});
    const std::string combined = ctx.params.topic + "\n\nADDITIONAL USER CONTEXT:\n" + input;
    const auto regen_start = core::wait_clock().now();
    auto args = phase1_args(ctx, combined, std::string());
    auto p1_new = co_await call_phase1(std::move(args));
    const auto sent = take_chat_notes(ctx);
    const std::string sent_meanwhile = joined_texts(sent.landed, sent.in_flight);
    if (p1_new && !p1_new->text.empty()) {
      if (!sent.in_flight.empty()) co_await hold_for_phase2(ctx, sent.in_flight);
      ctx.brief_text = p1_new->text;
      if (!p1_new->url.empty()) ctx.brief_url = p1_new->url;
      const std::string md = std::string(kHeader) + "\n\n" + ctx.brief_text;
      co_await stage::write_file(ctx.queue_dir / "documents" / "brief.md", md);
      co_await stage::save_document("brief", md, "Research Brief");
      {
        // The checkpoint says a new brief is published: it holds the input and what the chat took.
        const std::string stamp = save_checkpoint(
            ctx.queue_dir, 1,
            Record{{"topic", ctx.params.topic}, {"brief_url", stage::in_app_link("brief")}, {"brief_typed", ctx.brief_typed}});
        KeepInputsOnce once(ctx);
        ctx.taking_for_brief.clear();
        ctx.brief_stamp = stamp;
      }
      ctx.brief_artifact.emplace(ctx.brief_text, ctx.brief_url);
      Record links = Record::array();
      if (!ctx.brief_url.empty()) links.push_back(Record{{"label", "ChatGPT Brief"}, {"url", ctx.brief_url}});
      p1_event("phase_complete",
               Record{{"summary", "Brief regenerated with user input (" + std::to_string(core::char_count(ctx.brief_text)) + " chars)"},
                      {"links", links}});
      cloud::_write_phase_terminal_status(1, "complete");
    } else if (p1_new && p1_new->user_writes_brief) {
      // The user chose at a card of the regeneration to write the brief: their input is phase
      // 2's context, the brief the one they type now.
      core::log("Phase 1 resume-with-input: the user writes the brief → manual brief flow");
      co_await hold_for_phase2(ctx, joined_texts(input, sent_meanwhile));
      taken_in(ctx);
      const bool goes_on = co_await typed_brief(ctx, "user_writes_brief", regen_start, true);
      if (!goes_on) co_return false;
    } else if (!c.is_stop()) {
      // The regeneration failed on its own: the brief stays, and the input goes to phase 2.
      core::log("Phase 1 resume-with-input: no new brief — keeping the brief, the input goes to Phase 2", "WARN");
      {
        KeepInputsOnce once(ctx);
        c.return_context(input);
        std::erase(ctx.taking_for_brief, input);
      }
      co_await hold_for_phase2(ctx, sent_meanwhile);
      taken_in(ctx);
    }
  }
  if (c.is_stop()) {
    ctx.ended = true;
    co_return false;
  }
  co_return true;
}

asio::awaitable<std::shared_ptr<browser::Browser>> start_worker_browser() {
  auto b = std::make_shared<browser::Browser>(core::_profile_dir(core::WORKER_ID), false);
  co_await b->start();
  co_return b;
}

asio::awaitable<std::optional<std::string>> notebook_login_wall(browser::BrowserPtr browser) {
  cdp::PagePtr page = browser ? browser->page : nullptr;
  co_return co_await control::_page_shows_login_wall(std::move(page));
}

}  // namespace

StagePhaseCalls default_stage_phase_calls() {
  StagePhaseCalls calls;
  calls.run_phase1 = phases::run_phase1;
  calls.run_phase2 = phases::run_phase2;
  calls.start_browser = start_worker_browser;
  calls.run_phase3_upload = phases::run_phase3_upload;
  calls.extract_notebook_link = phases::extract_notebooklm_url;
  calls.notebook_login_wall = notebook_login_wall;
  calls.run_phase3_audio = phases::run_phase3_audio;
  return calls;
}
void set_stage_phase_calls(StagePhaseCalls calls) { calls_slot() = std::move(calls); }
const StagePhaseCalls& stage_phase_calls() { return calls_slot(); }

namespace detail {

std::string strip_brief_header(const std::string& text) {
  if (text.rfind(kHeader, 0) != 0) return text;
  size_t i = std::string_view(kHeader).size();
  for (int n = 0; n < 2 && i < text.size() && text[i] == '\n'; ++n) ++i;
  return text.substr(i);
}

bool brief_context_ends_with(const std::string& brief, const std::string& text) {
  constexpr std::string_view kContext = "\n\nADDITIONAL CONTEXT: ";
  constexpr std::string_view kFeedback = "\n\nUSER FEEDBACK (incorporate this into your research): ";
  if (text.empty()) return false;
  const size_t at = brief.rfind(kContext);
  if (at == std::string::npos) return false;
  std::string_view part = std::string_view(brief).substr(at + kContext.size());
  if (const size_t fb = part.rfind(kFeedback); fb != std::string_view::npos) part = part.substr(0, fb);
  return part.ends_with(text);
}

std::string remove_first_brief_header(const std::string& text) {
  const std::string full = std::string(kHeader) + "\n\n";
  std::string out = text;
  if (auto at = out.find(full); at != std::string::npos) return out.erase(at, full.size());
  if (auto at = out.find(kHeader); at != std::string::npos) out.erase(at, std::string_view(kHeader).size());
  return out;
}

}  // namespace detail

asio::awaitable<void> run_phase1_stage(RunContext& ctx) {
  auto& c = control::_controls;
  if (ctx.held_context.empty()) ctx.held_context = read_held_context(ctx.queue_dir);
  const bool phase_on = ctx.start_phase <= 1 && !ctx.cfg.skip_phases.count(1) && !c.skipped_phases.count(1);
  bool start_emitted = false;
  if (phase_on && !c.is_stop()) {
    co_await phase_start();
    start_emitted = true;
  }
  bool gate_skipped = false;
  const auto gate_start = core::wait_clock().now();
  if (phase_on && !c.is_stop() && c.skip_init_verify) {
    std::shared_ptr<cdp::BrowserContext> context = ctx.browser ? ctx.browser->context : nullptr;
    std::any cua(ctx.cua_client.get());
    const std::string gate = co_await control::_phase_verify_gate(1, "chatgpt", std::move(context), std::move(cua));
    if (gate == "stop") {
      co_await stage::stage_stop(ctx, 1, "user_stop_at_verify_gate");
      co_return;
    }
    std::error_code ec;
    const bool brief_given = ctx.params.brief_file && fs::is_regular_file(*ctx.params.brief_file, ec);
    if (gate == "skipped" && brief_given) {
      // The run has its brief (the web app's inline one, `-b`, the folder's own): nothing asks
      // for another, and ChatGPT is not needed for it.
      core::log("Phase 1: verify gate skipped — the run's own brief is its brief");
    } else if (gate == "skipped") {
      core::log("Phase 1: verify gate skipped → manual brief flow");
      std::string typed;
      const WaitEnd end = co_await manual_brief(ctx, true, typed);
      if (end == WaitEnd::ended) co_return;
      ctx.brief_text = typed;
      ctx.brief_url.clear();
      ctx.brief_typed = true;
      core::log("Phase 1: user supplied manual brief via gate (" + std::to_string(core::char_count(typed)) + " chars)");
      gate_skipped = true;
    }
  }

  const bool user_skip = c.consume_phase_skip(Record(1));
  if (ctx.cfg.skip_phases.count(1) || user_skip || gate_skipped) {
    const std::string reason = gate_skipped ? "user_skip_at_verify_gate" : user_skip ? "user_skip" : "Disabled in pipeline config";
    skip_route(ctx, reason, gate_skipped);
    // The brief typed at the gate is published as any typed brief is.
    if (gate_skipped) co_await publish(ctx, Published::generated, gate_start);
  } else if (ctx.start_phase <= 1) {
    const bool goes_on = co_await run_route(ctx, start_emitted);
    if (!goes_on) co_return;
  } else {
    ctx.brief_text.clear();
    const std::vector<fs::path> candidates{ctx.queue_dir / "documents" / "brief.md", ctx.queue_dir / "brief.md"};
    for (const fs::path& p : candidates) {
      if (auto t = read_text(p)) {
        ctx.brief_text = detail::remove_first_brief_header(*t);
        ctx.brief_typed = typed_in_checkpoint(ctx.cp);
        break;
      }
    }
    core::log("Phase 1: Loaded existing brief (" + std::to_string(core::char_count(ctx.brief_text)) + " chars)");
  }
  co_await exits(ctx);
}

}  // namespace zv::run
