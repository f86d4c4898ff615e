// The deep-research stage: whether phase 2 runs and with which agents, the brief they get,
// the budgeted runs with mid-phase restarts, then the stop and pause exits before phase 3.
#include <exception>
#include <filesystem>

#include "browser/browser.hpp"
#include "cloud/documents.hpp"
#include "control/browser_pause.hpp"
#include "control/commands.hpp"
#include "control/controls.hpp"
#include "control/failure_cards.hpp"
#include "control/runtime.hpp"
#include "control/signin.hpp"
#include "cloud/events.hpp"
#include "core/console.hpp"
#include "core/log_text.hpp"
#include "core/record_fields.hpp"
#include "core/loop.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "phases/brief/sources_manifest.hpp"
#include "run/budget.hpp"
#include "run/stage_util.hpp"
#include "run/stages.hpp"

namespace zv::run {

namespace fs = std::filesystem;

namespace {

using Results = phases::NamedMap<phases::AgentResult>;

// Added only when brief.md is written. The brief held in the context does not carry it.
constexpr const char* kBriefHeader = "# Research Brief\n\n";

void p2_event(const char* type, Record data = Record::object()) { stage::event(type, 2, std::move(data)); }
void agent_skipped(const std::string& key, const std::string& reason) {
  cloud::emit_event("agent_skipped", Record(2), key, Record{{"reason", reason}});
}

// Decides whether a config value switches an agent on, whatever its type. False, 0, null, an empty
// string, list or object are off. Any non-empty string is on, so the text "false" would be on as
// well.
bool on(const Record& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.is_null() && !v.empty();
}

Record key_list(const std::vector<std::string>& keys) {
  Record out = Record::array();
  for (const auto& k : keys) out.push_back(k);
  return out;
}

// Keeps only the record of each result, which is the form that ctx.results holds and the recording
// reads. The other member of the result is dropped.
Record to_record(const Results& results) {
  Record out = Record::object();
  for (const auto& [name, r] : results) out[name] = r.record;
  return out;
}

// The brief and the agent list are taken by value, so they live in this coroutine's frame while
// the agents run. The client is a borrowed pointer and has to outlive the call.
asio::awaitable<Results> call_phase2(browser::BrowserPtr browser, const core::llm::AnthropicClient* cua,
                                     std::string brief, bool verbose, std::vector<std::string> agents) {
  // The callable is held in a named local, so it stays alive until the coroutine it starts has
  // finished.
  auto fn = stage_phase_calls().run_phase2;
  // The list is always wrapped, so even an empty one arrives as a value and not as "no list
  // given".
  std::optional<std::vector<std::string>> enabled(std::move(agents));
  co_return co_await fn(std::move(browser), cua, std::move(brief), verbose, std::move(enabled));
}

void no_agents_card() {
  // Only shows the card. The callers still report the stop, set ctx.ended and return false
  // themselves.
  control::FailPhaseArgs card;
  card.title = "No agents left to run";
  card.details = "Every research agent was skipped, so there's nothing to run. This run stopped here.";
  card.actions = Record::array();
  card.extra = Record{{"alert_id", "phase2_no_agents"}};
  control::fail_phase(2, std::move(card));
}

// The budgeted agent runs. False when the run ended.
asio::awaitable<bool> agent_runs(RunContext& ctx) {
  // Two loops work together. The outer one counts runs, at most three, each later one started
  // because the user added input. The inner one repeats the current run after a timeout, as often
  // as the user chooses to retry.
  auto& c = control::_controls;
  bool user_skipped = false;
  Results results;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Cleared once per outer pass, so only a request made during this pass counts. A retry after a
    // timeout does not clear it again, and a request made before the timeout therefore survives.
    control::_runtime.restart_requested = false;
    for (;;) {
      // A handler may not contain co_await, so the handlers below only note what happened and the
      // decisions are taken after the try block. The three notes start afresh on each turn.
      std::optional<std::string> soft;
      bool timed_out = false;
      std::exception_ptr failure;
      // Reads the context when it is called, so a restarted run gets the brief with the user's
      // additions.
      std::function<asio::awaitable<Results>()> factory = [&ctx] {
        return call_phase2(ctx.browser, ctx.cua_client.get(), ctx.research_brief, ctx.params.verbose, ctx.enabled_agents);
      };
      try {
        // At a stop the poll collects each agent's partial text and returns: the exits below
        // record it.
        results = co_await _await_phase_with_active_deadline<Results>(2, static_cast<int>(core::PHASE_2_MAX_MIN),
                                                                      std::move(factory), true, true);
      } catch (const _PhaseSoftDecision& d) {
        // The exception is kept beside its decision, so that an unknown decision can be thrown on
        // unchanged further down.
        soft = d.decision;
        failure = std::current_exception();
      } catch (const core::TimeoutError&) {
        timed_out = true;
      }
      if (soft) {
        // Drops what an earlier pass may have left, so a skip after this timeout does not record
        // old results as if they came from this run.
        results = Results();
        // A retry turns the inner loop only: it uses up none of the three passes and leaves the
        // brief as it is.
        if (*soft == "retry") {
          p2_event("phase_restart", Record{{"reason", "user_retry_after_soft_timeout"}});
          continue;
        }
        if (*soft == "skip") {
          p2_event("phase_skipped", Record{{"reason", "user_skip_after_soft_timeout"}});
          // This break leaves the inner loop and the flag ends the outer one. The function still
          // returns true, so the phase is recorded with empty results and the run goes on.
          user_skipped = true;
          break;
        }
        core::log("[P2] Unexpected _PhaseSoftDecision.decision=" + core::quoted_form(*soft), "ERROR");
        std::rethrow_exception(failure);
      }
      if (timed_out) {
        results = Results();
        // At the hard limit nobody has decided yet, so the user is asked here. Retry and skip work
        // as for the soft timeout, and any other answer ends the run.
        const std::string d = co_await _phase_timeout_decision(2, static_cast<int>(core::PHASE_2_MAX_MIN));
        if (d == "retry") {
          p2_event("phase_restart", Record{{"reason", "user_retry_after_timeout"}});
          continue;
        }
        if (d == "skip") {
          p2_event("phase_skipped", Record{{"reason", "user_skip_after_timeout"}});
          user_skipped = true;
          break;
        }
        co_await stage::end_at_card(ctx, 2, d, "_after_timeout");
        co_return false;
      }
      break;
    }
    // The usual way out: the run returned and no restart was asked for.
    if (user_skipped || !control::_runtime.restart_requested) break;
    // Attempts count from 0, so 2 is the third run. The buffer is only looked at here, not
    // emptied, so its text stays available.
    if (attempt == 2) {
      // Three runs per pass: a later request keeps its context for phase 3.
      core::log(c.peek_extra_context().empty() ? "[Phase 2] restart_requested but extra_context empty — continuing"
                                               : "[Phase 2] restart requested after the last run — context left buffered",
                "WARN");
      break;
    }
    // Takes the text out of the buffer. Nothing else holds it until it is added to the brief
    // below. A restart without text would repeat the same run, so it is not started.
    const std::string extra = c.pop_extra_context();
    if (extra.empty()) {
      core::log("[Phase 2] restart_requested but extra_context empty — continuing", "WARN");
      break;
    }
    const auto n = static_cast<long long>(core::char_count(extra));
    // The additions pile up: the second restart sends the brief with the texts of #1 and #2. The
    // number shown is the attempt plus one, so the first restart is #1.
    ctx.research_brief += "\n\nADDITIONAL USER CONTEXT (restart #" + std::to_string(attempt + 1) + "):\n" + extra;
    core::log("[Phase 2] Mid-phase restart with +" + std::to_string(n) + " chars of user input");
    p2_event("phase_restart", Record{{"reason", "mid_phase_input_on_resume"}, {"chars", n}, {"attempt", attempt + 1}});
  }
  // Only the last run's results are kept; those of the runs before a restart have been
  // overwritten.
  ctx.results = to_record(results);
  co_return true;
}

// Steps 6 to 17: the phase runs. False when the run ended.
asio::awaitable<bool> run_agents(RunContext& ctx) {
  auto& c = control::_controls;
  // Checked before any event is sent, so a run without a brief shows the card and the stop but no
  // phase start. Setting ctx.ended goes with returning false, which makes the stage leave without
  // its closing exits.
  if (ctx.brief_text.empty()) {
    core::log("No brief text available — cannot run Phase 2", "ERROR");
    control::FailPhaseArgs card;
    card.title = "No brief to research";
    card.details = "There's no research brief yet, so deep research can't start. This run stopped here.";
    card.actions = Record::array();
    card.extra = Record{{"alert_id", "phase2_no_brief"}};
    control::fail_phase(2, std::move(card));
    stage::stopped(2, "no_brief_for_phase2");
    ctx.ended = true;
    co_return false;
  }
  phases::_finalize_p2_source_decision(!ctx._p1_ran_live);
  std::vector<std::string> enabled, disabled;
  // Each configured agent lands in exactly one of the two lists, in config order. The conditional
  // picks the list itself, not a copy, so the push reaches it.
  for (const auto& [key, value] : ctx.cfg.agents_cfg.items()) (on(value) ? enabled : disabled).push_back(key);
  core::log("[phase2] enabled_agents=" + core::item_form(key_list(enabled)) +
            " disabled_agents=" + core::item_form(key_list(disabled)));

  bool start_emitted = false;
  // The list as first announced. It is compared with the final one after the gates, to see whether
  // the start has to be announced again.
  const std::vector<std::string> initial = enabled;
  const std::string description = "Parallel deep research across AI platforms";
  // When a stop is already pending the start is not sent here, and start_emitted stays false for
  // the check after the gates.
  if (!c.is_stop()) {
    p2_event("phase_start", Record{{"agents", key_list(enabled)}, {"description", description}});
    {
      Record fields{{"phase", 2}, {"currentPhase", 2}, {"status", "ongoing"}};
      co_await stage::research(std::move(fields));
    }
    start_emitted = true;
  }

  if (c.skip_init_verify && !c.is_stop()) {
    std::vector<std::string> dropped;
    // Dropped agents are collected and taken out after the loop, so the list of enabled agents
    // does not change while the gates run.
    const std::vector<std::string> keys = enabled;
    for (const auto& key : keys) {
      std::shared_ptr<cdp::BrowserContext> context = ctx.browser ? ctx.browser->context : nullptr;
      // Holds a plain pointer, so whoever unpacks it has to ask for that same pointer type. The
      // client remains owned by the context.
      std::any cua(ctx.cua_client.get());
      const std::string gate = co_await control::_phase_verify_gate(2, key, std::move(context), std::move(cua));
      // A stop at one agent's gate ends the run at once, and the agents after it are not asked
      // about.
      if (gate == "stop") {
        co_await stage::stage_stop(ctx, 2, "user_stop_at_verify_gate");
        co_return false;
      }
      // Any answer other than "stop" or "skipped" leaves the agent in the run.
      if (gate == "skipped") {
        dropped.push_back(key);
        core::log("Phase 2: " + key + " dropped at verify gate");
        agent_skipped(key, "user_skip_at_verify_gate");
      }
    }
    std::erase_if(enabled, [&](const std::string& k) { return std::find(dropped.begin(), dropped.end(), k) != dropped.end(); });
    // Checked right after the removal, so that the phase is not started with an empty list.
    if (enabled.empty()) {
      core::log("Phase 2: all agents skipped at verify gate — aborting", "WARN");
      no_agents_card();
      stage::stopped(2, "all_agents_skipped_at_verify_gate");
      ctx.ended = true;
      co_return false;
    }
  }

  // Looks only at agents that are still enabled, so one dropped at the gate just now is not
  // reported as skipped a second time.
  std::vector<std::string> preskipped;
  for (const auto& key : enabled)
    if (c.skipped_agents.contains(key)) preskipped.push_back(key);
  if (!preskipped.empty() && !c.is_stop()) {
    for (const auto& key : preskipped) {
      core::log("Phase 2: " + key + " was skipped at an earlier login pause — not launching");
      // An agent whose login pause ran out gets "login_required_timeout"; one that was skipped
      // without running out of time gets "user_skip".
      agent_skipped(key, c.login_pause_timeout_agents.count(key) ? "login_required_timeout" : "user_skip");
    }
    std::erase_if(enabled, [&](const std::string& k) { return std::find(preskipped.begin(), preskipped.end(), k) != preskipped.end(); });
    if (enabled.empty()) {
      core::log("Phase 2: all agents skipped before launch — aborting", "WARN");
      no_agents_card();
      stage::stopped(2, "all_agents_skipped_at_verify_gate");
      ctx.ended = true;
      co_return false;
    }
  }

  if (!ctx._p1_ran_live) {
    // Every file goes to the file route of ChatGPT and Claude, when one of them really runs;
    // files of other types reach no one else.
    const auto runs = [&](const char* key) { return std::find(enabled.begin(), enabled.end(), key) != enabled.end(); };
    // Asked only now because the gates and earlier skips can remove ChatGPT or Claude, and the
    // answer depends on the final list.
    if (runs("chatgpt") || runs("claude"))
      ctx.other_type_sources.clear();
    else
      detail::say_sources_no_agent_takes(ctx, 2);
  }

  if (!start_emitted) {
    p2_event("phase_start", Record{{"agents", key_list(enabled)}, {"description", description}});
    {
      Record fields{{"phase", 2}, {"currentPhase", 2}, {"status", "ongoing"}};
      co_await stage::research(std::move(fields));
    }
  } else if (enabled != initial) {
    // Announced again only if the list got shorter. If chatgpt, gemini and claude were announced
    // and gemini was dropped at its gate, this second event names the other two.
    p2_event("phase_start", Record{{"agents", key_list(enabled)}, {"description", description}});
  }
  // Sent after the start event. Agents dropped at a gate or skipped earlier have had their own
  // event with another reason.
  for (const auto& key : disabled) agent_skipped(key, "Disabled in pipeline config");

  // The clock starts after the gates, so the time spent waiting for sign-ins is not part of the
  // duration reported with phase_complete.
  const auto p2_start = core::wait_clock().now();
  // Assigned anew from the source brief, and the additions below are appended in a fixed order:
  // held context, late messages, buffer, then feedback.
  ctx.research_brief = ctx.brief_artifact ? ctx.brief_artifact->text : ctx.brief_text;
  // The context held for phase 2 first (in the run folder too), then what waits in the buffer.
  if (ctx.held_context.empty()) ctx.held_context = read_held_context(ctx.queue_dir);
  // From here the brief holds what the user sent: the folder keeps its record until brief.md has
  // it, and lets both go with the held context.
  ctx.inputs_kept = false;
  // The exchange empties the held context in the same step, so a later pass cannot add it again
  // from memory.
  std::string extra = std::exchange(ctx.held_context, std::string());
  std::string held_in_brief;
  if (!extra.empty() && detail::brief_context_ends_with(ctx.research_brief, extra)) {
    // A stop came between the brief's write and the held file's removal: the brief the agents
    // are given holds it already.
    core::log("Phase 2: the held context (" + std::to_string(core::char_count(extra)) +
              " chars) is in the brief already — not added again");
    // Moves the text aside: extra becomes empty and nothing is added twice, yet the text is still
    // known for the delivery mark below.
    held_in_brief = std::exchange(extra, std::string());
  }
  // Then what reached ChatGPT's chat of phase 1 after its brief was read, and the buffer.
  const auto late = c.take_sent_for_brief();
  // The parts are joined by blank lines and the first gets none before it. Held text A, landed
  // message B and buffered text C become "A", "B", "C" with an empty line between them, under one
  // heading.
  for (const std::string* more : {&late.landed, &late.in_flight})
    if (!more->empty()) extra += (extra.empty() ? "" : "\n\n") + *more;
  // Popping empties the buffer, so whatever agent_runs finds there later was sent after this
  // point.
  if (const std::string buffered = c.pop_extra_context(); !buffered.empty())
    extra += (extra.empty() ? "" : "\n\n") + buffered;
  if (!extra.empty()) {
    ctx.research_brief += "\n\nADDITIONAL CONTEXT: " + extra;
    core::log("Phase 2: Injecting extra user context (" + std::to_string(core::char_count(extra)) + " chars)");
  }
  const std::string feedback = ctx.get_feedback(2);
  if (!feedback.empty()) {
    // The whole feedback goes into the brief; only the log line is cut to 100 characters. It is
    // cleared right after, so that it is used once.
    ctx.research_brief += "\n\nUSER FEEDBACK (incorporate this into your research): " + feedback;
    core::log("Phase 2: Injecting user feedback: " + core::cut_chars(feedback, 100));
    ctx.clear_feedback(2);
  }
  // Has to be set before agent_runs, which passes this list to every run it starts.
  ctx.enabled_agents = enabled;
  // The brief every agent is given, pasted or attached, is the run folder's brief.md from here
  // on: what the user added is in it before the folder lets the held context go, so a resume
  // or a hard retry gives it once; the folder keeps what was added for a rewind to phase 1.
  co_await stage::write_file(ctx.queue_dir / "documents" / "brief.md", std::string(kBriefHeader) + ctx.research_brief);
  {
    // Runs only after brief.md is written: if that write throws, nothing is marked as delivered
    // and the held text can still be found. The job has its own copies, because it runs off the
    // loop.
    auto job = [dir = ctx.queue_dir, extra, held_in_brief] {
      if (!held_in_brief.empty()) mark_context_delivered(dir, held_in_brief);
      mark_context_delivered(dir, extra);
    };
    std::function<void()> fn = std::move(job);
    co_await stage::off_loop(std::move(fn));
  }

  // False means the run ended at a timeout card, and nothing is recorded then. A stop during the
  // agents or a skip by the user returns true, so the partial or empty results are still recorded.
  const bool goes_on = co_await agent_runs(ctx);
  if (!goes_on) co_return false;
  // Passing the final list keeps results of agents outside this run from being recorded.
  co_await record_phase2_results(ctx, enabled, p2_start);
  co_return true;
}

// Steps 18 to 23: the exits before phase 3. False when the run ended.
asio::awaitable<bool> exits(RunContext& ctx) {
  auto& c = control::_controls;
  // Without a stop or pause there is nothing to do. Stop is tested before pause below, so it wins
  // when both are set.
  if (!c.is_stop_or_pause()) co_return true;
  const fs::path docs = ctx.queue_dir / "documents";
  if (c.is_stop()) {
    core::log("STOP requested after Phase 2 — collecting partial results", "WARN");
    // The partial results are listed from the run folder, not from ctx.results.
    const Record partial = stage::partial_agents(ctx.queue_dir);
    core::log("  Partial results saved: " + (partial.empty() ? std::string("none") : core::item_form(partial)));
    Record data{{"partial_agents", partial}};
    co_await stage::stop_exit(ctx, 2, "stop", std::move(data));
    ctx.ended = true;
    co_return false;
  }
  // Stored before the pause begins, while the topic and the brief are at hand.
  control::_runtime.original_inputs = Record{{"topic", ctx.params.topic}, {"brief", ctx.brief_text}};
  Record pause_extra{{"topic", ctx.params.topic}, {"brief_url", ctx.brief_url}};
  const bool stopped = co_await pause_and_relaunch(ctx, 2, std::move(pause_extra));
  // ctx.ended is not set here because pause_and_relaunch has done so before it returns true.
  if (stopped) co_return false;
  // A resume without new input needs no second run, so the results recorded before the pause
  // stand.
  if (c.peek_extra_context().empty()) co_return true;

  const std::string input = c.pop_extra_context();
  const auto n = static_cast<long long>(core::char_count(input));
  core::log("Phase 2: Resume-with-input — rerunning 3 agents with " + std::to_string(n) + " extra chars");
  p2_event("phase_restart", Record{{"reason", "user_input_on_resume"}, {"chars", n}});
  // On what the agents were given (the brief and what the user added to it) when they ran here.
  const std::string given = !ctx.research_brief.empty() ? ctx.research_brief
                            : ctx.brief_artifact       ? ctx.brief_artifact->text
                                                       : ctx.brief_text;
  // Built from the brief with its earlier additions where there is one. When run_agents did not
  // run, that brief may be empty, and the artifact's text or the plain brief text is used instead.
  // The new text goes into this local string only.
  const std::string combined = given + "\n\nADDITIONAL USER CONTEXT:\n" + input;
  std::vector<std::string> now_on;
  for (const auto& [key, value] : ctx.cfg.agents_cfg.items())
    if (on(value)) now_on.push_back(key);
  // Called directly, without the deadline and restart loop of agent_runs. The results replace the
  // earlier ones in the context.
  Results results = co_await call_phase2(ctx.browser, ctx.cua_client.get(), combined, ctx.params.verbose, now_on);
  ctx.results = to_record(results);
  Record links = Record::array();
  for (const auto& [name, r] : results) {
    const std::string text = core::text_at(r.record, "text");
    if (text.empty()) continue;
    const std::string md = "# " + name + " Deep Research (regenerated)\n\n" + text;
    // For a one-word name the lower-cased form equals the key used by the recording, so "Claude"
    // writes claude.md again and replaces the report from before the pause.
    co_await stage::write_file(docs / (core::to_lower_ascii(name) + ".md"), md);
    co_await stage::save_document(core::to_lower_ascii(name), md, name + " Deep Research");
  }
  // A separate loop, so every report is written and saved before the completion event carries the
  // links.
  for (const auto& [name, r] : results) {
    const std::string url = core::text_at(r.record, "_in_app_url");
    if (!url.empty() && !core::text_at(r.record, "text").empty())
      links.push_back(Record{{"label", "Read " + name + " report"}, {"url", url}, {"verified", true}, {"primary", true}});
  }
  p2_event("phase_complete", Record{{"links", links}, {"summary", "Phase 2 regenerated with user input"}});
  co_return true;
}

}  // namespace

// Returns true when the user stopped during the pause and false once a fresh browser is in place.
// The paused state is recorded in the run folder, the delivery and the research record before the
// browser is closed.
asio::awaitable<bool> pause_and_relaunch(RunContext& ctx, int phase, Record extra) {
  const std::string n = std::to_string(phase);
  core::log("PAUSE requested after Phase " + n + " — closing browser, awaiting resume", "WARN");
  co_await stage::meta(ctx, phase, "paused");
  ctx.update_delivery(Record{{"status", "paused"}});
  {
    Record fields{{"status", "paused"}, {"phase", phase}};
    co_await stage::research(std::move(fields));
  }
  std::shared_ptr<control::RunBrowser> current = ctx.browser;
  const bool stopped = co_await control::pause_and_close_browser(current, ctx.queue_dir, phase, std::move(extra));
  if (stopped) {
    // No browser is started on this path, and ended is set here so that callers only need to
    // return.
    co_await stage::stop_exit(ctx, phase, "stop_after_pause");
    ctx.ended = true;
    co_return true;
  }
  auto start = stage_phase_calls().start_browser;
  auto fresh = co_await start();
  ctx.browser = fresh;
  // The context and the shared reference both have to point to the new browser, since the old one
  // was closed for the pause.
  control::_active_browser_ref.store(fresh);
  // Sent only once the browser has started, so a failed start is not announced as a resume.
  stage::event("pipeline_resumed", phase);
  {
    Record fields{{"status", "ongoing"}};
    co_await stage::research(std::move(fields));
  }
  co_return false;
}

asio::awaitable<void> run_phase2_stage(RunContext& ctx) {
  auto& c = control::_controls;
  // Comes first because the agents and the skipped phases are read from the config below.
  co_await ctx.reload_config();
  // Emptied so that a skipped phase leaves an empty object and no results from before.
  ctx.results = Record::object();
  // Consumed before the other reasons are looked at, so the request is used up even when the phase
  // would have been skipped anyway.
  const bool user_skip = c.consume_phase_skip(Record(2));
  // Stays true when the config lists no agents at all, so an empty list also skips the phase.
  bool all_off = true;
  for (const auto& [key, value] : ctx.cfg.agents_cfg.items())
    if (on(value)) all_off = false;
  // Needs all three: phase 1 is skipped, there is no brief text, and the user attached sources.
  const bool flow_b = ctx.cfg.skip_phases.count(1) && ctx.brief_text.empty() && !ctx.params.user_sources.empty();

  if (ctx.cfg.skip_phases.count(2) || user_skip || all_off || flow_b) {
    // The first match names the reason. If phase 2 is switched off and all agents are off too, the
    // agents are named; the plain config reason is left for when nothing else applies.
    const std::string reason = user_skip ? "user_skip"
                               : all_off ? "All Phase 2 agents disabled"
                               : flow_b  ? "Flow B (P1 skipped + sources attached, no brief to feed agents)"
                                         : "Disabled in pipeline config";
    core::log("Phase 2: SKIPPED (" + reason + ")");
    p2_event("phase_skipped", Record{{"reason", reason}});
    detail::say_sources_no_agent_takes(ctx, 2);
  } else if (ctx.start_phase > 2) {
    core::log("Phase 2: Loading existing research files");
  } else {
    const bool goes_on = co_await run_agents(ctx);
    // The run has already reported its end, so the exits below must not report it a second time.
    if (!goes_on) co_return;
  }
  // Reached by a skipped phase as well, so a stop or pause is still honoured there. The result can
  // be ignored because an ended run is marked in ctx.ended.
  co_await exits(ctx);
}

}  // namespace zv::run
