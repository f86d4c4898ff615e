// The computer-use completion check of a leg whose page showed no done marker: at most once
// per agent every `CUA_CHECK_INTERVAL` and never before the agent's minimum wait, a read-only
// look at the tab that answers generating, done, needs a click, or error. "done" goes on to
// the confirmation; an error salvages the partial text, gives a reload-safe agent one silent
// reload, and otherwise records "agent_error", raises the Retry/Skip card once per record and
// parks the agent.
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "browser/cua/agent_loop.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/page_script.hpp"
#include "control/failure_cards.hpp"
#include "control/runtime.hpp"
#include "control/windows.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/record_fields.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"
#include "phases/poller/round_robin.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

namespace {

// Seconds, used when MIN_WAIT has no entry for the agent's name.
constexpr double kMinWaitFallback = 180.0;
constexpr auto kAfterScroll = 500ms;
// Pause between the reload and the verify call, so the page can render its state again before it
// is judged.
constexpr auto kAfterReload = 5s;
constexpr auto kReloadLimit = 30000ms;
// Upper bound on the model's turns in one look; a longer loop would hold this leg up while it
// runs.
constexpr int kDiagTurns = 3;

// Floors rather than truncates. minutes() builds on it, so 119 s prints as "1m" and 59 s as "0m".
long long whole(double s) { return static_cast<long long>(std::floor(s)); }
std::string minutes(double s) { return std::to_string(whole(s / 60.0)) + "m"; }

// These pages scroll inner containers as well as the window, so both are sent to their end. Each
// element has its own try, so one that refuses the write does not stop the rest.
const char* const kBottomScrollJs = R"JS(() => {
  window.scrollTo(0, document.body.scrollHeight);
  for (const el of document.querySelectorAll('main, aside, [role="presentation"], [data-testid*="conversation"], '
      + '[class*="react-scroll"], [class*="chat-messages"], [class*="artifact"], [class*="overflow-y"], '
      + '[class*="overflow-auto"], [class*="scroll"]')) {
    try { el.scrollTop = el.scrollHeight; } catch (e) {}
  }
  return true;
})JS";

// Keyed by the agent's display name, spelled exactly as LegState::name has it. A name without an
// entry is checked with an empty hint and the general question alone. The map is built on the
// first call and then shared.
const std::map<std::string, std::string>& platform_hints() {
  static const std::map<std::string, std::string> hints = {
      {"ChatGPT",
       "ChatGPT Deep Research renders the research output inside a RESEARCH CARD / DIALOG (embedded in the chat, "
       "looks like a document panel). The stop button and progress indicator live ON THAT CARD, not in the "
       "composer. Check if it still shows 'Researching...', a progress bar, or a stop button on the card. Treat "
       "these as COMPLETE \u2014 no scrolling through the document needed: (a) a chip/label reading 'Research "
       "completed in Xm \u00b7 N citations' (it replaces the 'Researching\u2026' chip when DR finishes), or (b) the "
       "Researching side panel replaced by a DOCUMENT panel whose header has download and expand/enlarge buttons "
       "with NO stop button and NO progress bar anywhere. A long finished document is COMPLETE \u2014 do NOT "
       "answer 'still generating' just because you cannot see its end."},
      {"Gemini",
       "Gemini's 2026-07 UI has NO persistent bottom input box \u2014 a small launcher button becomes the input "
       "only when clicked, so don't judge by the composer. A COMPLETED deep research shows a report panel with a "
       "button row 'Contents', 'Share & Export', 'Create' (left to right) and a chat line \"I've completed your "
       "research. Feel free to ask me follow-up questions or request changes.\" above the report tile. Say "
       "'response complete' ONLY if those are visible AND there is no running spinner or progress indicator; "
       "otherwise say 'still generating'."},
      {"Claude",
       "Claude shows a stop button in the composer/input area while generating. After completion, two document "
       "artifact buttons/cards may appear. Check composer for stop button; absence means done. IMPORTANT: a "
       "right-side artifact panel is usually OPEN (our tracker keeps it open) and may still display a stale 'N "
       "sources and counting' progress label AFTER the research has finished \u2014 that label alone is NOT "
       "evidence of generation, and the panel covering the chat is NOT a reason to say generating. Treat these as "
       "COMPLETE: a card or text reading 'Research complete \u00b7 N sources \u00b7 Xm Ys', or an artifact panel "
       "header with Copy / Publish buttons \u2014 as long as there is no Stop button and no running spinner."},
  };
  return hints;
}

// The two answers asked for here are also entries in the phrase lists of _rr_completion_verdict,
// which reads them when the reply has no conclusion line. Change the wording in both places
// together.
const char* const kCompletionQuestion =
    "Is the AI still generating (stop button visible, loading animation, spinner, 'Researching...' indicator)? Or "
    "is the response FULLY complete (no stop button anywhere, no loading, the final paragraph visible)? Answer "
    "'still generating' or 'response complete'. If you see a Stop button ANYWHERE on the page (composer OR "
    "research card), answer 'still generating'.";

// The check's computer-use leg: three read-only turns on the agent's tab.
asio::awaitable<Record> _rr_diag_cua(const core::llm::AnthropicClient* client, browser::BrowserPtr browser,
                                     std::string mission, std::string agent_key, cdp::PagePtr page, bool verbose) {
  // Thrown from inside the coroutine, so it surfaces when the awaitable is awaited and not when
  // the hotspot's factory creates it.
  if (!client) throw std::runtime_error("no computer-use client");
  browser::AgentLoopOptions opts;
  opts.model = outside::models::CUA_MODEL;
  opts.max_iterations = kDiagTurns;
  opts.verbose = verbose;
  opts.phase = 2;
  opts.agent_name = std::move(agent_key);
  opts.target_page = std::move(page);
  co_return co_await browser::agent_loop(*client, std::move(browser), std::string(outside::prompts::PROMPT_DIAGNOSE),
                                         std::move(mission), std::move(opts));
}

}  // namespace

// Turns the model's free text into generating, done, needs_click or error. An explicit
// "conclusion: ..." wins outright and the rest of the text is ignored. Without one, phrases
// decide, `heuristic` is set so the caller can log it, and only generating or done can come out:
// needs_click and error need the explicit line.
CompletionReading _rr_completion_verdict(const std::string& answer) {
  static const core::Regex conclusion(R"(conclusion\s*:\s*(generating|done|needs_click|error))");
  // [^.]* keeps the match within one sentence: "stop button: yes" matches, while "stop button is
  // gone. yes" does not.
  static const core::Regex stop_yes(R"(stop button[^.]*\byes\b)");
  static const core::Regex stop_seen(R"(\bstop button\b[^.]{0,60}\b(visible|present|displayed|showing)\b)");
  static const char* const still_running_phrases[] = {
      "still in progress", "still running",     "still researching", "still being generated",
      "still working",     "still generating",  "not complete",      "not yet complete",
      "hasn't completed",  "has not completed", "not finished",      "not yet done",
      "not done yet",      "isn't done",        "is not done",       "incomplete"};
  // These are plain substrings, so they can occur inside a reply that also says the work goes on.
  // That is why a hit here counts only when nothing in the other list matched.
  static const char* const done_phrases[] = {"response complete",   "fully complete",  "is complete",
                                             "has completed",       "appears complete", "finished generating",
                                             "done generating",     "no stop button",  "no progress indicator"};
  // The patterns and phrases are all lower case, so the text is lowered once before any of them is
  // tried.
  const std::string text = core::to_lower_ascii(answer);  // the matches view it
  CompletionReading r;
  if (auto m = conclusion.search(text)) {
    r.verdict = m->str(1);
    return r;
  }
  r.heuristic = true;
  const bool stop = stop_yes.search(text).has_value() || stop_seen.search(text).has_value();
  bool running = false, done = false;
  for (const char* s : still_running_phrases) running = running || text.find(s) != std::string::npos;
  for (const char* s : done_phrases) done = done || text.find(s) != std::string::npos;
  // Done needs a done phrase and no sign of running. "No progress indicator, but not finished"
  // hits both lists and reads as generating; so does an empty reply, which hits neither. A wrong
  // "generating" costs another check, a wrong "done" could end the research early.
  r.verdict = (stop || running || !done) ? "generating" : "done";
  return r;
}

// Returns go_on only for a "done" reading, leaving done_count for cua_done_confirmation to raise.
// Every other way out ends the leg. Failed, generating and needs_click readings also zero
// done_count, which keeps the votes consecutive.
asio::awaitable<LegStep> RoundRobinPoll::cua_completion_check(LegState& l) {
  PendingAgent& p = *l.p;
  const std::string tag = "[" + l.name + "] ";
  // last_cua_check is stamped after a check finishes, so the interval runs from the end of one
  // look to the start of the next. The confirmation step may backdate the stamp to bring the next
  // look forward.
  if (now() - p.last_cua_check < CUA_CHECK_INTERVAL) co_return LegStep::end_leg;
  auto mw = MIN_WAIT.find(l.name);
  const double min_wait = mw == MIN_WAIT.end() ? kMinWaitFallback : mw->second;
  // Leaves last_cua_check untouched, so being too early does not push the first real check back by
  // an interval.
  if (l.elapsed < min_wait) co_return LegStep::end_leg;

  // A failing tab switch or dispatch costs one paced check, read as "generating".
  std::string diag_text, failure;
  // A separate flag rather than a test for an empty message, because the failure text itself could
  // be empty.
  bool failed = false;
  try {
    if (browser) co_await browser->switch_to_page(p.page);
    // The scroll has its own try inside the larger one: a page that rejects the script is still
    // looked at, only without the settling pause.
    bool scrolled = false;
    try {
      (void)co_await browser::eval_script(p.page, kBottomScrollJs);
      scrolled = true;
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
    if (scrolled) co_await core::wait_clock().sleep(kAfterScroll);
    core::log(tag + "CUA checking completion (" + minutes(l.elapsed) + ") \u2014 scrolled to bottom", "INFO");
    auto hint_it = platform_hints().find(l.name);
    const std::string hint = hint_it == platform_hints().end() ? std::string() : hint_it->second;
    const std::string mission = hint + "\n\n" + kCompletionQuestion;
    browser::HotspotStep step;
    step.hotspot_id = "poll-diagnose";
    step.phase = 2;
    step.platform = l.key;
    step.current_step = "round_robin_completion_check";
    // Only the first 200 characters of the hint go here; the mission carries it in full.
    step.context_hint = "P2 round-robin completion check for " + l.name + " at " + minutes(l.elapsed) + " \u2014 " +
                        core::cut_chars(hint, 200);
    step.expected_outcome = "an honest 'still generating' or 'response complete' verdict";
    // The captures are copies, so the factory does not depend on this frame's locals. The lambda
    // is not a coroutine itself: it calls _rr_diag_cua, whose by-value parameters live in that
    // coroutine's own frame. Making the lambda a coroutine would tie the run to the lifetime of
    // the captures.
    step.cua_coro_factory = [client = cua_client, b = browser, mission, key = l.key, page = p.page, v = verbose] {
      return _rr_diag_cua(client, b, mission, key, page, v);
    };
    step.mission_prompt = std::string(outside::prompts::PROMPT_DIAGNOSE) + "\n\nTASK: " + mission;
    step.read_only = true;
    // Without a dispatcher the throw lands in the catch below, so a missing hook is treated like
    // any failed check.
    if (!fns.shadow_observed_cua) {
      missing_neighbour("_shadow_observed_cua");
      throw std::runtime_error("no hotspot dispatch installed");
    }
    // A local copy keeps the callable alive across the await, whatever happens to fns meanwhile.
    DispatchFn dispatch = fns.shadow_observed_cua;
    Record r = co_await dispatch(p.page, std::move(step));
    // A result that is no object, or an empty one, becomes empty text, which the verdict reads as
    // generating.
    if (!r.is_object() || r.empty()) r = Record{{"status", "error"}, {"text", ""}};
    diag_text = core::text_at(r, "text");
  } catch (...) {
    failure = browser::ordinary_failure_text();
    failed = true;
  }
  // Stamped on success and on failure alike; otherwise a broken tab would be tried again on every
  // pass.
  p.last_cua_check = now();
  if (failed) {
    core::log(tag + "CUA completion check failed (" + failure + ") \u2014 reading it as still generating", "WARN");
    // A check that failed is no vote, and it breaks the run of consecutive "done" readings.
    p.done_count = 0;
    co_return LegStep::end_leg;
  }

  const CompletionReading reading = _rr_completion_verdict(diag_text);
  if (reading.heuristic)
    core::log(tag + "CUA diag missing CONCLUSION line \u2014 heuristic verdict: " + reading.verdict, "WARN");
  if (reading.verdict == "error") {
    co_await error_verdict(l);
    co_return LegStep::end_leg;
  }
  if (reading.verdict == "generating") {
    core::log(tag + "CUA: still generating (" + minutes(l.elapsed) + ")", "INFO");
    p.done_count = 0;
    co_return LegStep::end_leg;
  }
  if (reading.verdict == "done") co_return LegStep::go_on;
  p.done_count = 0;  // needs_click: nothing is clicked
  co_return LegStep::end_leg;
}

// Handles a reported error in a fixed order: save the text, try one reload, then card, result and
// park. The text has to come first because the reload replaces the page it is read from. A
// successful rescue returns early, with no card and no result, and the saved text is dropped.
asio::awaitable<void> RoundRobinPoll::error_verdict(LegState& l) {
  PendingAgent& p = *l.p;
  const std::string tag = "[" + l.name + "] ";
  core::log(tag +
                "CUA reported CONCLUSION: ERROR \u2014 agent UI shows a failure state. Salvaging partial output and "
                "dropping from rotation.",
            "WARN");
  std::string err_text, failure;
  bool failed = false;
  try {
    err_text = co_await extract(l.name, p.page);
  } catch (...) {
    failure = browser::ordinary_failure_text();
    failed = true;
  }
  if (failed) {
    core::log(tag + "Salvage extract during error verdict failed: " + failure, "WARN");
    // A failed salvage does not stop the error path; the agent is then recorded with empty text.
    err_text.clear();
  }

  if (RELOAD_SAFE.count(l.name) && !p._reload_rescue_used && p.page) {
    // Set before the reload is tried, so a reload that throws still uses up the single attempt and
    // the next error goes straight to the card.
    p._reload_rescue_used = true;
    core::log(tag +
                  "error verdict \u2014 reloading the tab once to rule out a transient page-level failure before "
                  "dropping the agent (partial output already salvaged: " +
                  std::to_string(core::char_count(err_text)) + " chars)",
              "WARN");
    bool rescued = false;
    std::string why;
    bool reload_failed = false;
    try {
      co_await p.page->reload("domcontentloaded", kReloadLimit);
      co_await core::wait_clock().sleep(kAfterReload);
      auto vf = fns.verify_fns.find(l.name);
      // With no verify function for the agent, rescued stays false, and even a clean reload
      // continues to the drop path.
      if (vf != fns.verify_fns.end() && vf->second) {
        browser::VerifyFn verify = vf->second;
        rescued = co_await verify(p.page);
      }
    } catch (...) {
      why = browser::ordinary_failure_text();
      reload_failed = true;
    }
    if (reload_failed) {
      core::log(tag + "error-verdict reload failed (" + why + ") \u2014 continuing to the drop path", "WARN");
      rescued = false;
    }
    if (rescued) {
      // Both clocks restart from the same moment, so the quiet time before and during the reload
      // is not held against the agent.
      p.last_heartbeat = now();
      p.last_growth_time = p.last_heartbeat;
      core::log(tag + "recovered after reload \u2014 still generating, keeping it in rotation (no alert: silent "
                      "self-heal)",
                "INFO");
      co_return;
    }
    core::log(tag + "still not generating after the reload \u2014 dropping from rotation", "WARN");
  }

  // Seconds the card may stay unanswered, 0.0 meaning no limit. The same value sets the card's
  // deadline, the park's timeout and the log line, so the three agree.
  const double window = control::unacted_window_sec(control::_runtime.auto_skip_stuck);
  if (!p.failed_alert_emitted) {
    control::FailAgentArgs card;
    card.details = l.name +
                   " showed a 'research failed' error and we kept what little it produced. Retry to run it fresh, or "
                   "Skip it.";
    if (window != 0.0) {
      // Seconds to whole milliseconds: now() = 1000.5 with a 300 s window gives 1300500.
      card.auto_skip_deadline = static_cast<long long>(std::floor((now() + window) * 1000.0));
      card.arm_registry = false;
    }
    control::fail_agent(l.key, l.name + " reported an error", std::move(card));
    p.failed_alert_emitted = true;
  }
  // The salvaged text is stored under "agent_error", not "done". Elapsed time is computed afresh
  // because the extraction and the reload have taken time since the leg began. The agent is not
  // removed from pending here.
  results.set(l.name, AgentResult{Record{{"status", "agent_error"},
                                         {"text", err_text},
                                         {"url", p.url},
                                         {"page", nullptr},
                                         {"elapsed_sec", whole(now() - p.start_time)}},
                                  p.page});
  // Votes and marker time are cleared so that nothing seen before the failure counts toward a
  // later completion.
  p.done_count = 0;
  p.done_marker_first_at = 0.0;
  p.awaiting_decision = Record{{"kind", "agent_error"}, {"key", l.key}, {"since", now()}, {"timeout", window}};
  core::log(tag + "parked kind=agent_error \u2014 " +
                (window != 0.0 ? "its Retry/Skip card has " + std::to_string(whole(window / 60.0)) +
                                     " min before auto-skip"
                               : "auto-skip is OFF, so its Retry/Skip card has no deadline and waits for you (the "
                                 "agent's absolute " +
                                     std::to_string(PER_AGENT_HARD_CAP_SEC / 60) + "-min limit is the only ceiling)") +
                "; siblings keep polling",
            "INFO");
}

}  // namespace zv::phases
