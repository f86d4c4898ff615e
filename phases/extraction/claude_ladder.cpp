/*
 * Turns Claude's open tab into one report string by a straight run of tiers, each returning at
 * once when its text passes the length and content checks and otherwise logging and falling to the
 * next. A shared opening settles and scrolls the page and closes an open panel; the run state then
 * picks the short chat branch or the artifact branch. The artifact branch depends on order: the
 * last card must be opened before the tiers run, because they work on the open panel. Computer-use
 * steps are skipped without a browser and a client. Copies through the desktop clipboard are
 * coordinated by a clipboard lock.
 */
#include "phases/extraction/claude_ladder.hpp"

#include <optional>
#include <utility>

#include "browser/claude/artifact.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/page_script.hpp"
#include "browser/text_guards.hpp"
#include "cloud/events.hpp"
#include "control/notices.hpp"
#include "control/runtime.hpp"
#include "core/clipboard.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "outside/prompts.hpp"
#include "phases/extraction/claude_triggers.hpp"
#include "phases/extraction/clipboard_capture.hpp"
#include "phases/extraction/container.hpp"
#include "phases/extraction/cua_download.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

// One comma-joined list, so a single wait ends on whichever form of the panel appears first. It is
// narrower than claude_panel_content_selectors(): a panel matched there only by its complementary
// role counts as not mounted here, yet its HTML is still tried.
const char* const kClaudePanelMounted =
    "aside [class*=\"markdown\"], aside .prose, [class*=\"artifact-panel\"] [class*=\"markdown\"], "
    "[class*=\"artifact-panel\"] .prose";

namespace {

// The two chat checks differ at the boundary: a message of exactly 100 characters is refused by
// the page read and accepted from the copy.
constexpr size_t kChatFloor = 100;   // the page read: more than; the copy: at least
// The download call below is also given 500 as its own min_chars, so a change here has to be made
// there too.
constexpr size_t kT1Floor = 500;     // at least
// Stricter than the other tiers because panel HTML can be a partial render: 2000 characters are
// refused, 2001 accepted.
constexpr size_t kT2Floor = 2000;    // more than
// The hijack runner gets the same 500 as a literal argument; the two have to move together.
constexpr size_t kT3Floor = 500;     // at least
// Spent at most twice in one run: after the DOM click, and again after the recovery mission.
constexpr auto kPanelWait = 8000ms;

constexpr const char* kScrollToEnd = "() => window.scrollTo(0, document.body.scrollHeight)";
// Takes the focus off whatever element holds it before the panel is closed; the guards make it a
// no-op when nothing is focused.
constexpr const char* kReleaseFocus =
    "() => { document.activeElement && document.activeElement.blur && "
    "document.activeElement.blur(); }";
// Both sides must exceed 200 pixels, so a hidden element (a 0 by 0 box) or a narrow strip, say 180
// by 900, does not count as an open panel.
constexpr const char* kPanelProbe = R"JS(() => {
  for (const sel of ['aside', '[class*="artifact-panel" i]', '[class*="side-panel" i]',
                     '[role="complementary"]']) {
    for (const el of document.querySelectorAll(sel)) {
      const r = el.getBoundingClientRect();
      if (r.width > 200 && r.height > 200) return true;
    }
  }
  return false;
})JS";

const char* flag(bool b) { return b ? "True" : "False"; }

// The outcome events name phase 2 and Claude; a failing emit is ignored.
void emit_outcome(const char* type, Record data) {
  // Rejection events are emitted between tiers, so an exception let out here would end the ladder
  // while later tiers could still find the report.
  try {
    cloud::emit_event(type, Record(2), "claude", std::move(data));
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
}

// Builds the step for one of two situations: the DOM click missed, or the click was made but no
// panel content appeared. They differ in the wording given to the model and in the mission run;
// hotspot id, prompt and cap are the same.
browser::HotspotStep nav_step(const ClaudeCuaContext& ctx, int count, bool panel_missing) {
  browser::HotspotStep step;
  step.hotspot_id = "2d-nav";
  step.phase = 2;
  step.platform = "claude";
  const std::string n = std::to_string(count);
  if (!panel_missing) {
    step.current_step = "open_final_artifact_preclick_missed";
    step.context_hint = "DOM pre-click missed; " + n +
                        " artifact(s) present — open the LAST (bottom) card, never the "
                        "first/tracking one";
    step.expected_outcome = "the final report artifact panel opens on the right";
    // The context and count are captured by value, so the step holds its own copies and does not
    // depend on the caller's variables when the factory is called.
    step.cua_coro_factory = [ctx, count] { return _nav_a_cua(ctx, count); };
  } else {
    step.current_step = "open_final_artifact_panel_not_mounted";
    step.context_hint = "panel content never mounted (a pre-click may have false-succeeded); " +
                        n + " artifact(s) — open the LAST (bottom) card so its panel is visible "
                            "on the right";
    step.expected_outcome = "the final report artifact panel is visibly mounted on the right";
    step.cua_coro_factory = [ctx, count] { return _nav_b_cua(ctx, count); };
  }
  step.mission_prompt = std::string(outside::prompts::PROMPT_NAVIGATE_CLAUDE_FINAL_ARTIFACT);
  step.act_timeout_s = 90.0;
  return step;
}

// One navigation step with its failures logged: `timed_out` on the leg's cap, `raised` + the
// error text otherwise.
asio::awaitable<void> run_nav(cdp::PagePtr page, browser::HotspotStep step, std::string tag,
                              std::string timed_out, std::string raised) {
  // The mission's record is dropped on purpose: whether the panel really opened is decided by the
  // panel_mounted() check that follows, not by what the mission reports. A failure is therefore
  // only logged, and the ladder goes on.
  try {
    (void)co_await browser::_shadow_observed_cua(page, std::move(step));
  } catch (const core::TimeoutError&) {
    core::log(tag + timed_out, "WARN");
  } catch (...) {
    const std::string text = browser::ordinary_failure_text();
    core::log(tag + raised + text, "WARN");
  }
}

// Answers yes or no and lets no ordinary error out: a wait that throws, for example on its
// timeout, and a null element both read as not mounted.
asio::awaitable<bool> panel_mounted(cdp::PagePtr page) {
  try {
    auto el = co_await page->wait_for_selector(kClaudePanelMounted, kPanelWait, true);
    co_return el != nullptr;
  } catch (...) {
    (void)browser::ordinary_failure_text();
    co_return false;
  }
}

}  // namespace

const std::vector<std::string>& claude_chat_message_selectors() {
  static const std::vector<std::string> s = {
      "[data-message-author-role=\"assistant\"]:last-of-type .markdown",
      "[data-test-render-count] .font-claude-message:last-of-type",
      ".font-claude-message:last-of-type",
      "div[data-streamed]:last-of-type .markdown",
      "div[data-is-streaming=\"false\"]:last-of-type .markdown"};
  return s;
}

// The first selector excludes buttons whose label mentions code or link, in any letter case, so a
// "Copy code" button inside the answer is not taken for the message's own Copy control.
const std::vector<std::string>& claude_chat_copy_selectors() {
  static const std::vector<std::string> s = {
      "[data-message-author-role=\"assistant\"]:last-of-type button[aria-label*=\"copy\" i]"
      ":not([aria-label*=\"code\" i]):not([aria-label*=\"link\" i])",
      ".font-claude-message:last-of-type button[aria-label*=\"copy\" i]",
      "[data-test-render-count]:last-of-type button[aria-label*=\"copy\" i]"};
  return s;
}

// Ordered from the markdown and prose classes inside an aside to looser containers. Entries shared
// with kClaudePanelMounted should be changed in both places, or the wait and the read will look
// for different panels.
const std::vector<std::string>& claude_panel_content_selectors() {
  static const std::vector<std::string> s = {
      "aside [class*=\"markdown\"]",
      "aside .prose",
      "aside [class*=\"prose\"]",
      "[class*=\"artifact-panel\"] [class*=\"markdown\"]",
      "[class*=\"artifact-panel\"] .prose",
      "[class*=\"artifact-panel\"] [class*=\"prose\"]",
      "[role=\"complementary\"] [class*=\"markdown\"]",
      "[role=\"complementary\"] .prose"};
  return s;
}

// Each level is checked for its shape before it is read, so a missing "claude" entry or an
// "actual" that is not a string gives false, and the ladder then takes the artifact branch.
bool _claude_chat_mode() {
  const Record& modes = control::_runtime.agent_modes;
  if (!modes.is_object() || !modes.contains("claude")) return false;
  const Record& claude = modes["claude"];
  if (!claude.is_object() || !claude.contains("actual")) return false;
  const Record& actual = claude["actual"];
  return actual.is_string() && actual.get<std::string>() == "chat";
}

// cua_client is a raw pointer dereferenced after several suspensions, so its owner must keep it
// alive until this coroutine ends. page and browser may be null: a null page throws, a null
// browser only turns the computer-use steps off.
asio::awaitable<std::string> extract_claude_response(cdp::PagePtr page,
                                                     browser::BrowserPtr browser,
                                                     const core::llm::AnthropicClient* cua_client,
                                                     std::string label, bool verbose,
                                                     bool artifact_panel_open) {
  const std::string tag = "[" + label + "] ";
  // Both are needed. With either one absent, the artifact branch is left with the DOM click and
  // the panel's HTML.
  const bool cua = browser && cua_client;
  auto& clock = core::wait_clock();

  // 1. Mode and settle.
  const bool chat_mode = _claude_chat_mode();
  if (chat_mode)
    core::log(tag + "Running in CHAT MODE (user-acknowledged Research-unavailable) — bypassing "
                    "artifact-aware extraction, using DOM/JS tail only");
  // Nothing old on the desktop clipboard, unless another worker is using it right now.
  if (core::ClipboardLock held = core::try_clipboard_lock(); held.held()) co_await core::clear_clipboard_async(held);
  co_await clock.sleep(2s);
  // This throw and the scroll after it stand outside any try block, so a closed tab is reported to
  // the caller as an error and not as an empty report.
  if (!page || !page->main_frame()) throw std::runtime_error("the tab has no document");
  co_await page->evaluate(kScrollToEnd);
  co_await clock.sleep(1s);

  // Stays false when the probe fails; the caller's artifact_panel_open flag can still ask for the
  // close on its own.
  bool panel_visible_dom = false;
  try {
    panel_visible_dom = (co_await page->evaluate(kPanelProbe)) == true;
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
  // Either sign is enough. A panel left open from an earlier artifact would satisfy the later
  // mounted check and be read in place of the final report.
  if (panel_visible_dom || artifact_panel_open) {
    core::log(tag + "Closing artifact panel (visible_dom=" + flag(panel_visible_dom) +
              ", flag=" + flag(artifact_panel_open) + ") before final extract");
    try {
      co_await page->evaluate(kReleaseFocus);
      co_await browser::claude::_close_claude_artifact_panel(page);
      co_await clock.sleep(600ms);
    } catch (...) {
      const std::string text = browser::ordinary_failure_text();
      core::log(tag + "artifact-1 close before extract failed (continuing): " + text, "DEBUG");
    }
  }
  try {
    // The page height is read afresh on each pass, so content that loads after the first scroll is
    // followed by the second. Unlike the opening scroll, a failure here is swallowed.
    for (int i = 0; i < 2; ++i) {
      co_await page->evaluate(kScrollToEnd);
      co_await clock.sleep(500ms);
    }
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }

  // 2. Chat mode: the last assistant message, read or copied.
  if (chat_mode) {
    // An error, a short text or sidebar text all lead to the copy below. The sources check is not
    // applied in chat mode, where a plain message is expected.
    try {
      std::string md = co_await _extract_html_to_md(page, claude_chat_message_selectors(), label);
      const size_t n = core::char_count(md);
      if (!md.empty() && n > kChatFloor) {
        if (browser::_looks_like_nav_sidebar(md)) {
          core::log(tag + "chat-mode HTML→MD looks-like-nav-sidebar — falling to Tier 2", "WARN");
        } else {
          core::log(tag + "Extracted via chat-mode HTML→MD: " + std::to_string(n) + " chars");
          co_return md;
        }
      }
    } catch (...) {
      const std::string text = browser::ordinary_failure_text();
      core::log(tag + "chat-mode HTML→MD failed: " + text, "WARN");
    }
    CopyButtonOptions copy;
    copy.direct_copy_selectors = claude_chat_copy_selectors();
    copy.min_chars = static_cast<long long>(kChatFloor);
    // The message's Copy control writes the desktop clipboard too: only under the held lock.
    std::string md;
    {
      // The lock lives in this inner block, so it is given back before the copied text is judged.
      core::ClipboardLock lock;
      bool busy = false;
      try {
        lock = co_await core::acquire_clipboard_lock();
      } catch (const core::ClipboardBusy& e) {
        // The outcome is carried out of the handler in a flag, since a coroutine cannot co_await
        // inside a catch block. The copy call below therefore runs either way, with a lock that is
        // not held when the wait failed.
        busy = core::held_elsewhere(e);
        core::log(tag + "chat-mode Copy control not taken: " + e.what(), "WARN");
      }
      md = co_await _copy_via_hijack(lock, page, label, std::move(copy));
      if (busy)
        control::emit_clipboard_busy_notice(2, "claude", "Claude's copy of its chat answer",
                                            "Its report is what the page showed of the answer, or none.");
    }
    const size_t n = core::char_count(md);
    if (!md.empty() && n >= kChatFloor) {
      core::log(tag + "Extracted via Copy hijack (chat-mode): " + std::to_string(n) + " chars");
      co_return md;
    }
    core::log(tag + "Chat-mode extraction returned no readable content", "WARN");
    // Chat mode ends here whatever happened; control never reaches the artifact steps or the
    // extract_failed event.
    co_return std::string();
  }

  // 3. Open the last artifact card, the final report.
  const long long found = co_await browser::claude::_count_claude_artifacts(page);
  core::log(tag + "Post-completion: found " + std::to_string(found) + " artifact(s)");
  // Steps 3 to 6 all depend on this: with no card, even the panel HTML is not tried and the ladder
  // goes straight to its failure event.
  if (found > 0) {
    const int artifact_count = static_cast<int>(found);
    // The cards are indexed from zero in page order: with 3 artifacts the target is index 2, the
    // bottom card.
    const int target_idx = artifact_count - 1;
    core::log(tag + "Post-completion: opening artifact[" + std::to_string(target_idx) +
              "] (final report)");
    const Record clicked = co_await browser::claude::_click_claude_artifact(page, target_idx);
    // Only null and false mean a missed click; any other value counts as opened.
    const bool opened = !clicked.is_null() && clicked != false;
    // Filled only when cua is true, so every dereference of it has to stay under a cua check.
    std::optional<ClaudeCuaContext> ctx;
    if (cua) ctx.emplace(ClaudeCuaContext{page, browser, *cua_client, verbose});
    if (!opened && cua) {
      core::log(tag + "DOM pre-click missed — CUA fallback to open last artifact", "WARN");
      co_await run_nav(page, nav_step(*ctx, artifact_count, false), tag,
                       "CUA fallback open timed out after 120s", "CUA fallback open raised: ");
      co_await clock.sleep(1500ms);
    }
    // Checked even after a click that reported success, because such a click may not have opened
    // anything. When the click missed and its fallback did not help either, both missions run, one
    // after the other.
    const bool panel_open = co_await panel_mounted(page);
    if (!panel_open) co_await clock.sleep(1500ms);
    if (!panel_open && cua) {
      core::log(tag + "Artifact panel content not mounted after click — CUA fallback to open the "
                      "final report before running extraction tiers",
                "WARN");
      co_await run_nav(page, nav_step(*ctx, artifact_count, true), tag,
                       "CUA panel-open recovery timed out after 120s",
                       "CUA panel-open recovery raised: ");
      co_await clock.sleep(1500ms);
      // This result only chooses the log line. The tiers run in both cases, as the download prompt
      // tells the model to open the last card itself if needed.
      if (co_await panel_mounted(page))
        core::log(tag + "CUA panel-open recovery: final-report panel now mounted ✓");
      else
        core::log(tag + "CUA panel-open recovery ran but panel still not detected — tiers will "
                        "still attempt extraction",
                  "WARN");
    }

    // 4. The artifact's own Markdown download.
    if (cua) {
      // The download wait of 165 s is 15 s longer than the mission's 150 s cap, leaving room for a
      // file whose download begins late in the mission.
      std::string md = co_await _extract_via_cua_download(
          page, browser, cua_client, label, std::string(outside::prompts::PROMPT_CLAUDE_DOWNLOAD_MD),
          "The artifact panel should be open on the right showing the final research report. If "
          "it isn't open yet, click the LAST artifact card in the chat to open it first. Then "
          "click the small down-arrow button next to the Copy button, and click Download as "
          "Markdown.",
          {.max_iterations = 12,
           .cua_timeout_s = 150.0,
           .download_timeout_ms = 165000,
           .min_chars = 500,
           .verbose = verbose,
           // The down-arrow sits right beside the panel's Copy button.
           .beside_copy_control = true});
      const size_t n = core::char_count(md);
      if (!md.empty() && n >= kT1Floor) {
        // Length alone cannot tell the report from a sources list, which may also pass 500
        // characters. A rejected text is reported as an event and dropped, never kept as a last
        // resort.
        if (browser::_is_sources_not_document(md, "claude")) {
          core::log(tag + "T1 CUA download wrong-artifact (" + std::to_string(n) +
                        " chars) — falling to Tier 2",
                    "WARN");
          emit_outcome("wrong_artifact_rejected",
                       {{"op", "finalize_copy"}, {"length", n}, {"tier", "cua_download_md"}});
        } else {
          core::log(tag + "Extracted via T1 CUA download (.md): " + std::to_string(n) + " chars");
          co_return md;
        }
      }
    }

    // 5. The open panel's HTML.
    {
      // The one artifact tier that needs no computer use. Its rejections are only logged, with no
      // outcome event.
      std::string md = co_await _extract_html_to_md(page, claude_panel_content_selectors(), label);
      const size_t n = core::char_count(md);
      if (!md.empty() && n > kT2Floor) {
        if (browser::_is_sources_not_document(md, "claude")) {
          core::log(tag + "T2 HTML→MD wrong-artifact (" + std::to_string(n) +
                        " chars) — falling to Tier 3",
                    "WARN");
        } else if (browser::_looks_like_nav_sidebar(md)) {
          core::log(tag + "T2 HTML→MD looks-like-nav-sidebar (" + std::to_string(n) +
                        " chars) — falling to Tier 3",
                    "WARN");
        } else {
          core::log(tag + "Extracted via T2 HTML→MD (artifact panel): " + std::to_string(n) +
                    " chars");
          co_return md;
        }
      } else if (!md.empty()) {
        core::log(tag + "T2 HTML→MD returned " + std::to_string(n) +
                      " chars (below 2000-char floor — likely a partial render or wrong panel) — "
                      "falling to Tier 3",
                  "WARN");
      }
    }

    // 6. A computer-use copy under the page hooks.
    if (cua) {
      core::log(tag + "CUA: Tier 3 navigate + copy with clipboard hijack");
      // The copy reaches the desktop clipboard too: the copy mission's guard holds the lock only
      // around its inputs, not for its model's turns.
      auto waits = std::make_shared<core::ClipboardWaits>();
      // The guard and this function share the same waits tally, which is how the code after the
      // mission can tell whether a wait for the lock was given up.
      auto guard = std::make_shared<browser::CopyGuard>(tag + "The copy mission", waits);
      CopyTrigger trigger = _claude_t3_trigger(*ctx, label, artifact_count, guard);
      std::string md;
      try {
        // A throw is turned into empty text, so the busy notice and the failure event below are
        // still reached.
        md = co_await _run_with_clipboard_hijack(guard, page, label, std::move(trigger), _claude_t3_timeout_ms(), 500);
      } catch (...) {
        const std::string text = browser::ordinary_failure_text();
        core::log(tag + "T3 clipboard-hijack raised: " + text, "WARN");
        md.clear();
      }
      const size_t n = core::char_count(md);
      if (!md.empty() && n >= kT3Floor) {
        if (browser::_is_sources_not_document(md, "claude")) {
          core::log(tag + "T3 hijack wrong-artifact (" + std::to_string(n) + " chars) — rejecting",
                    "WARN");
          emit_outcome("wrong_artifact_rejected",
                       {{"op", "finalize_copy"}, {"length", n}, {"tier", "clipboard_hijack"}});
        } else {
          core::log(tag + "Extracted via T3 clipboard hijack: " + std::to_string(n) + " chars");
          co_return md;
        }
      }
      // The tier took no report: a wait for the lock that gave up may be why.
      if (waits->give_ups > 0)
        control::emit_clipboard_busy_notice(2, "claude", "Claude's last extraction tier (computer-use copy)",
                                            "The report is taken from what the earlier tiers found, or none.",
                                            waits->longest);
    }
  }

  // 7. Every way missed.
  emit_outcome("extract_failed",
               {{"op", "finalize_copy"}, {"reason", "all_methods_returned_empty_or_wrong_artifact"}});
  // Reached with no cards at all or after every tier missed, so one run can emit
  // wrong_artifact_rejected for a tier and then extract_failed as well.
  core::log(tag + "All extraction methods failed", "WARN");
  co_return std::string();
}

}  // namespace zv::phases
