/*
 * Runs capped computer-use missions in one browser tab, to open a conversation's last artifact and
 * to copy it. The mission functions choose prompt, user text, turn limit and cap, and run_step
 * turns these into one agent loop. The trigger chains navigation and copy as two observed
 * hotspots, in that order because the copy mission works on whatever panel is open. A copy guard
 * reaches the copy alone.
 */
#include "phases/extraction/claude_triggers.hpp"

#include <utility>

#include "browser/cua/agent_loop.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

namespace {

// The body starts only when the awaitable is first awaited, so `system` must view text that is
// still alive then; a temporary string passed here would dangle.
asio::awaitable<Record> run_step(ClaudeCuaContext ctx, std::string_view system, std::string user,
                                 int max_iterations, std::chrono::seconds cap,
                                 browser::CopyGuardPtr guard = nullptr) {
  browser::AgentLoopOptions opts;
  opts.copy_guard = std::move(guard);
  opts.model = outside::models::CUA_MODEL;
  opts.max_iterations = max_iterations;
  opts.verbose = ctx.verbose;
  opts.target_page = ctx.page;
  co_return co_await browser::agent_loop_within(cap, ctx.client, ctx.browser, std::string(system), std::move(user),
                                                opts);
}

std::string there_are(int n, const char* rest) { return "There are " + std::to_string(n) + rest; }

asio::awaitable<void> claude_t3_trigger_run(ClaudeCuaContext ctx, std::string label,
                                            int artifact_count, browser::CopyGuardPtr guard) {
  const std::string tag = "[" + label + "] ";
  co_await ctx.browser->switch_to_page(ctx.page);
  // With fewer than two artifacts no navigation runs, so the panel must already show the report.
  if (artifact_count >= 2) {
    browser::HotspotStep nav;
    nav.hotspot_id = "2d-nav";
    nav.phase = 2;
    nav.platform = "claude";
    nav.current_step = "open_final_artifact_pre_t3_copy";
    nav.context_hint = "pre-copy navigate inside the T3 hijack trigger; " +
                       std::to_string(artifact_count) + " artifacts — open the LAST (bottom) one";
    nav.expected_outcome = "the final report artifact panel opens on the right";
    nav.mission_prompt = std::string(outside::prompts::PROMPT_NAVIGATE_CLAUDE_FINAL_ARTIFACT);
    // These 120 s, like the copy's 150 s below, are repeated in _claude_t3_timeout_ms(); raised
    // here alone, the runner's limit could cut the act leg short.
    nav.act_timeout_s = 120.0;
    nav.cua_coro_factory = [ctx, artifact_count] { return _nav_c_cua(ctx, artifact_count); };
    try {
      (void)co_await browser::_shadow_observed_cua(ctx.page, std::move(nav));
    } catch (const core::TimeoutError&) {
      // The 180 is written out by hand and has to follow kClaudeT3NavCap.
      core::log(tag + "T3 CUA nav timed out after 180s", "WARN");
    } catch (...) {
      const std::string text = browser::ordinary_failure_text();
      core::log(tag + "T3 CUA nav raised: " + text, "WARN");
    }
    co_await core::wait_clock().sleep(1s);
  }
  // An error from this hotspot leaves the coroutine at once, so the pause and the clearing of the
  // selection run only after a copy that returned.
  browser::HotspotStep copy;
  copy.hotspot_id = "2d-copy";
  copy.phase = 2;
  copy.platform = "claude";
  copy.current_step = "copy_final_artifact_t3";
  copy.context_hint =
      "T3 final-artifact copy — select all inside the OPEN right panel and copy; never the chat "
      "column";
  copy.expected_outcome = "the full artifact text lands on the clipboard";
  copy.mission_prompt = std::string(outside::prompts::PROMPT_COPY_ARTIFACT_CLAUDE);
  copy.act_timeout_s = 150.0;
  // The guard is handed over twice, here for the hotspot and in the factory for its mission; with
  // one of them left out, that leg's inputs would run outside it.
  copy.copy_guard = guard;
  copy.cua_coro_factory = [ctx, guard] { return _claude_t3_copy_cua(ctx, guard); };
  (void)co_await browser::_shadow_observed_cua(ctx.page, std::move(copy));
  co_await core::wait_clock().sleep(1s);
  try {
    co_await ctx.page->evaluate(
        "() => { try { const s = window.getSelection(); if (s) s.removeAllRanges(); } catch (e) {} }");
  } catch (...) {
    (void)browser::ordinary_failure_text();  // a tab that went away keeps no selection
  }
}

}  // namespace

asio::awaitable<Record> _nav_a_cua(ClaudeCuaContext ctx, int artifact_count) {
  return run_step(std::move(ctx), outside::prompts::PROMPT_NAVIGATE_CLAUDE_FINAL_ARTIFACT,
                  there_are(artifact_count,
                            " artifact(s) in this conversation. Open the LAST (bottom) artifact "
                            "card — that's the final research report."),
                  8, kClaudeNavCap);
}

asio::awaitable<Record> _nav_b_cua(ClaudeCuaContext ctx, int artifact_count) {
  return run_step(std::move(ctx), outside::prompts::PROMPT_NAVIGATE_CLAUDE_FINAL_ARTIFACT,
                  there_are(artifact_count,
                            " artifact(s) in this conversation. Open the LAST (bottom) artifact "
                            "card — that's the final research report — so its panel is visible "
                            "on the right."),
                  8, kClaudeNavCap);
}

asio::awaitable<Record> _nav_c_cua(ClaudeCuaContext ctx, int artifact_count) {
  return run_step(std::move(ctx), outside::prompts::PROMPT_NAVIGATE_CLAUDE_FINAL_ARTIFACT,
                  there_are(artifact_count,
                            " artifacts in this conversation. Open the LAST (bottom) artifact — "
                            "that's the final research report."),
                  8, kClaudeT3NavCap);
}

asio::awaitable<Record> _claude_t3_copy_cua(ClaudeCuaContext ctx, browser::CopyGuardPtr guard) {
  return run_step(std::move(ctx), outside::prompts::PROMPT_COPY_ARTIFACT_CLAUDE,
                  "Copy the full content of the artifact currently open in the right panel to "
                  "clipboard.",
                  12, kClaudeT3CopyCap, std::move(guard));
}

CopyTrigger _claude_t3_trigger(ClaudeCuaContext ctx, std::string label, int artifact_count,
                               browser::CopyGuardPtr guard) {
  // A plain lambda that returns a coroutine: the arguments are copied into the coroutine's own
  // frame, so a run does not need the CopyTrigger to stay alive. Made a coroutine itself, it would
  // read its captures through the lambda object.
  return [ctx, label, artifact_count, guard]() -> asio::awaitable<void> {
    return claude_t3_trigger_run(ctx, label, artifact_count, guard);
  };
}

// The fixed 400 s must exceed what the missions may use: 180 s of navigation, 180 s of copy and
// two pauses of 1 s make 362 s, which leaves 38 s for the tab switch and the selection.
long long _claude_t3_timeout_ms() { return 400000 + browser::_act_pad_ms({120.0, 150.0}); }

}  // namespace zv::phases
