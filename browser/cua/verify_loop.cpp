/*
 * Polls a page check until it reports that generation runs, with two computer-use legs as
 * escalation. Each attempt starts with verify_fn, and what follows a miss depends on the attempt
 * number: 1 to 5 wait, 6 asks a model to diagnose the screen, 7 lets a model click the blocker
 * away, later ones wait again. The diagnosis can end the loop with success by itself, while the
 * fix counts only when a later verify_fn call succeeds.
 */
#include "browser/cua/verify_loop.hpp"

#include <chrono>

#include "browser/cua/agent_loop.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/page_script.hpp"
#include "cloud/events.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"

namespace zv::browser {

namespace {

constexpr int kPlainChecks = 5;
constexpr int kDiagnosisAttempt = 6, kFixAttempt = 7;
constexpr auto kAfterScroll = std::chrono::milliseconds(400);
constexpr auto kAfterFix = std::chrono::seconds(5);

// Scrolls the window and also the inner containers, since a chat may scroll inside its own
// element. Each step has its own try, so one failure does not stop the others.
constexpr const char* kScrollToBottom = R"JS(() => {
  try { window.scrollTo(0, document.body.scrollHeight); } catch (e) {}
  for (const el of document.querySelectorAll(
      '[class*="react-scroll"], [class*="chat-messages"], main, [role="presentation"]')) {
    try { el.scrollTop = el.scrollHeight; } catch (e) {}
  }
})JS";

asio::awaitable<void> pause_for(std::chrono::steady_clock::duration d) {
  co_await core::wait_clock().sleep(d);
}

asio::awaitable<void> pause_seconds(double s) {
  co_await pause_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s)));
}

// One computer-use leg of the loop: the hotspot it is dispatched under and its mission.
struct CuaLeg {
  const char* hotspot_id;
  const char* current_step;
  const char* context_hint;
  const char* expected_outcome;
  // Only the address is kept here; leg_step copies the text when the leg is dispatched.
  const std::string_view* mission_prompt;  // a prompt text of the prompts module
  const char* user_message;
  int max_iterations;
  bool read_only;
};

// This leg only looks and reports, hence read_only and the small cap of 3 iterations. Its answer
// is judged by _diagnosis_confirms_generating.
constexpr CuaLeg kDiagnoseLeg{
    "poll-diagnose",
    "diagnose_generating_state",
    "DOM verify missed 5x \u2014 READ the bottom of the chat and report: Stop button? "
    "spinner/loading? still generating?",
    "an honest text verdict on whether generation is running",
    &outside::prompts::PROMPT_DIAGNOSE,
    "Look at the BOTTOM of the chat. Is there a Stop button visible? Is there a loading "
    "animation or spinner? Is the AI actively generating?",
    3,
    true};

constexpr CuaLeg kFixLeg{
    "poll-fix",
    "fix_blocked_generation",
    "generation hasn't started \u2014 click whatever blocks it (Start/confirm/Send). NEVER "
    "type or paste text",
    "the blocking button is clicked and generation starts",
    &outside::prompts::PROMPT_FIX_ISSUE,
    "Fix whatever is blocking the research from starting. Click any needed buttons.",
    10,
    false};

// The computer-use loop of one leg, a coroutine function over copies of its inputs.
asio::awaitable<Record> run_leg(const core::llm::AnthropicClient* client, BrowserPtr browser,
                                std::string system, std::string user, int max_iterations,
                                bool verbose) {
  AgentLoopOptions opts;
  opts.model = outside::models::CUA_MODEL;
  opts.max_iterations = max_iterations;
  opts.verbose = verbose;
  co_return co_await agent_loop(*client, browser, std::move(system), std::move(user), std::move(opts));
}

// The hotspot step that dispatches `leg` for `agent` on phase 2.
HotspotStep leg_step(const CuaLeg& leg, const std::string& agent, const VerifyOptions& options) {
  HotspotStep step;
  step.hotspot_id = leg.hotspot_id;
  step.phase = 2;
  step.platform = agent;
  step.current_step = leg.current_step;
  step.context_hint = leg.context_hint;
  step.expected_outcome = leg.expected_outcome;
  // Everything is captured by value, and run_leg takes its own copies, because the coroutine may
  // still run after the step and this lambda are gone. The client is the exception: it is passed
  // as a plain pointer and must outlive the leg.
  step.cua_coro_factory = [client = options.cua_client, browser = options.browser,
                           system = std::string(*leg.mission_prompt),
                           user = std::string(leg.user_message), iterations = leg.max_iterations,
                           verbose = options.verbose] {
    return run_leg(client, browser, system, user, iterations, verbose);
  };
  step.mission_prompt = std::string(*leg.mission_prompt);
  step.read_only = leg.read_only;
  return step;
}

bool has(const std::string& t, std::string_view s) { return t.find(s) != std::string::npos; }

}  // namespace

// Expects lower-cased text, as wait_until_verified passes it. A stop or loading word needs a "yes"
// somewhere in the answer; "progress bar" and an undenied "still generating" count without one.
bool _diagnosis_confirms_generating(const std::string& t) {
  const bool yes = has(t, "yes");
  const bool has_stop = has(t, "stop") && yes;
  const bool has_loading =
      ((has(t, "loading") || has(t, "spinning") || has(t, "animation")) && yes) ||
      has(t, "progress bar");
  bool says_generating = false;
  if (size_t at = t.find("still generating"); at != std::string::npos && !has(t, "not still generating")) {
    // The 20 characters before it (fewer at the start) hold no "no".
    size_t chars = 0, from = at;
    // Steps back by characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are not counted, so
    // the slice starts on a whole character. In "no, it is still generating" the slice is "no, it
    // is ", which holds "no", so the phrase is not taken as a confirmation.
    while (from > 0 && chars < 20) {
      --from;
      if ((static_cast<unsigned char>(t[from]) & 0xC0) != 0x80) ++chars;
    }
    says_generating = t.substr(from, at - from).find("no") == std::string::npos;
  }
  return has_stop || has_loading || says_generating;
}

asio::awaitable<bool> wait_until_verified(VerifyFn verify_fn, cdp::PagePtr page, std::string label,
                                          VerifyOptions options) {
  const std::string agent = core::normalize_agent_key(label);
  const std::string tag = "[" + label + "]";
  // Both the browser and the client are needed; without either, attempts 6 and 7 become plain
  // waits.
  const bool cua = options.browser && options.cua_client;
  const int n_max = options.max_retries;

  for (int n = 1; n <= n_max; ++n) {
    if (co_await verify_fn(page)) {
      core::log(tag + " \u2713 Verified \u2014 actively generating", "INFO");
      Record phase = options.phase ? Record(*options.phase) : Record();
      Record data = {{"verified", true},
                     {"method", "dom"},
                     {"message", label + " confirmed actively generating"},
                     {"attempts", n}};
      // Only a success of verify_fn emits this event; a success by diagnosis returns true with
      // just a log line.
      cloud::emit_event("agent_verified", phase, agent, std::move(data));
      co_return true;
    }
    if (n <= kPlainChecks) {
      core::log(tag + " Not yet generating... check " + std::to_string(n) + "/5", "INFO");
      co_await pause_seconds(options.interval);
    } else if (n == kDiagnosisAttempt && cua) {
      core::log(tag + " DOM checks failed 5x \u2014 scrolling to bottom, asking CUA to diagnose...",
                "INFO");
      // The leg is given the browser and not the page, so the browser has to be on this tab before
      // the model looks.
      co_await options.browser->switch_to_page(page);
      bool scrolled = true;
      try {
        co_await eval_script(page, kScrollToBottom);
      } catch (...) {
        ordinary_failure_text();
        // A failed scroll does not end the attempt: the diagnosis still runs, only without the
        // settling pause. That pause stands outside the try, so an error in it is not handled as a
        // failed scroll.
        scrolled = false;
      }
      if (scrolled) co_await pause_for(kAfterScroll);
      HotspotStep step = leg_step(kDiagnoseLeg, agent, options);
      Record diag = co_await _shadow_observed_cua(page, std::move(step));
      const std::string raw = core::text_at(diag, "text");
      const std::string diag_text = core::to_lower_ascii(raw);
      core::log(tag + " CUA diagnosis: " + core::cut_chars(raw, 200), "INFO");
      if (_diagnosis_confirms_generating(diag_text)) {
        core::log(tag + " \u2713 CUA confirms generating", "INFO");
        co_return true;
      }
      // Changes only the log. Either way the loop goes on without a pause to the next check, and
      // attempt 7 starts the fix if that check misses too.
      if (has(diag_text, "needs click") || has(diag_text, "start research"))
        core::log(tag + " CUA says button needs clicking", "INFO");
    } else if (n == kFixAttempt && cua) {
      core::log(tag + " CUA attempting to fix the issue...", "INFO");
      co_await options.browser->switch_to_page(page);
      HotspotStep step = leg_step(kFixLeg, agent, options);
      Record fix = co_await _shadow_observed_cua(page, std::move(step));
      // The model's own account of the fix is logged and decides nothing. Attempt 8 is the first
      // to check the result, so max_retries must be at least 8 for the fix to count.
      core::log(tag + " CUA fix attempt: " + core::cut_chars(core::text_at(fix, "text"), 200),
                "INFO");
      co_await pause_for(kAfterFix);
    } else if (n <= kFixAttempt) {
      // Reached only for attempts 6 and 7 without computer use, since the first branch takes 1 to
      // 5.
      core::log(tag + " Not yet generating... check " + std::to_string(n) +
                    " (no browser or computer-use client: no computer-use step)",
                "INFO");
      co_await pause_seconds(options.interval);
    } else {
      // Counts from the attempt after the fix: with max_retries 20, attempt 8 logs "1/13".
      core::log(tag + " Post-fix check " + std::to_string(n - 7) + "/" + std::to_string(n_max - 7),
                "INFO");
      co_await pause_seconds(options.interval);
    }
  }
  // A max_retries of zero or less also ends here, without a single verify_fn call.
  core::log(tag + " \u2717 Could not verify after " + std::to_string(n_max) +
                " attempts (including CUA)",
            "WARN");
  co_return false;
}

}  // namespace zv::browser
