/*
 * Gets the report text out of a ChatGPT page by three methods in order: a computer-use Markdown
 * download, conversion of the page's HTML, and a computer-use copy caught from the clipboard. Each
 * result must pass a length floor and a check of its shape; the first that does has its citation
 * tokens stripped and is returned. The first and last methods need both a browser and a client, so
 * without them only the HTML conversion runs. For the copy, a trigger closure wraps the agent loop
 * in an observed step, and one copy guard is passed through all of these layers.
 */
#include "phases/extraction/chatgpt_ladder.hpp"

#include <utility>

#include "browser/cua/agent_loop.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/page_script.hpp"
#include "browser/text_guards.hpp"
#include "cloud/events.hpp"
#include "control/notices.hpp"
#include "core/clipboard.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"
#include "phases/extraction/container.hpp"
#include "phases/extraction/cua_download.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

namespace {

constexpr size_t kT1Floor = 500;   // at least
constexpr size_t kT3Floor = 500;   // at least

// The outcome events name phase 2 and ChatGPT whoever calls; a failing emit is ignored.
void emit_outcome(const char* type, Record data) {
  try {
    cloud::emit_event(type, Record(2), "chatgpt", std::move(data));
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
}

// length is the count of the text as extracted, before citation tokens are stripped; tier tells
// which of the three methods produced it.
void emit_rejected(size_t length, const char* tier) {
  emit_outcome("wrong_artifact_rejected",
               {{"op", "finalize_copy"}, {"length", length}, {"tier", tier}});
}

asio::awaitable<void> cgpt_t3_trigger_run(cdp::PagePtr page, browser::BrowserPtr browser,
                                          core::llm::AnthropicClient client, bool verbose,
                                          browser::CopyGuardPtr guard) {
  co_await browser->switch_to_page(page);
  browser::HotspotStep step;
  step.hotspot_id = "2c";
  step.phase = 2;
  step.platform = "chatgpt";
  step.current_step = "copy_final_report_t3";
  step.context_hint = "T3 final-report copy — T1 .md download and T2 HTML->MD both missed";
  step.expected_outcome = "the full research report text lands on the clipboard";
  step.mission_prompt = std::string(outside::prompts::PROMPT_COPY_ARTIFACT_CHATGPT);
  // The same 150.0 is used in _cgpt_t3_timeout_ms. Change both together, or the outer wait no
  // longer matches this step.
  step.act_timeout_s = 150.0;
  step.copy_guard = guard;
  // Captures copies and only forwards them to _cgpt_t3_cua, which takes its parameters by value,
  // so the running mission does not depend on this closure staying alive.
  step.cua_coro_factory = [page, browser, client, verbose, guard] {
    return _cgpt_t3_cua(page, browser, client, verbose, guard);
  };
  (void)co_await browser::_shadow_observed_cua(page, std::move(step));
}

}  // namespace

const std::vector<std::string>& chatgpt_report_selectors() {
  // Built once, on the first call, and kept for the rest of the program, so the returned reference
  // stays valid. The entries run from canvas and dialog containers to page-wide ones such as
  // "article".
  static const std::vector<std::string> selectors = {
      ".canvas-content",
      ".artifact-content",
      "[data-testid=\"canvas-content\"]",
      "[role=\"dialog\"] .markdown",
      "[role=\"dialog\"] .prose",
      "[role=\"dialog\"] article",
      "[role=\"dialog\"] [class*=\"markdown-content\"]",
      "main [class*=\"canvas\"] .markdown",
      "main [class*=\"canvas\"] [class*=\"prose\"]",
      "main [class*=\"artifact\"] [class*=\"prose\"]",
      "[data-testid*=\"canvas\"] [class*=\"prose\"]",
      "[data-testid*=\"canvas\"] [class*=\"markdown\"]",
      "aside[role=\"dialog\"] [class*=\"prose\"]",
      "[data-message-author-role=\"assistant\"]:last-of-type .markdown",
      "[data-message-author-role=\"assistant\"]:last-of-type [class*=\"prose\"]",
      "article",
      ".markdown",
      ".prose",
      "main article",
      "main .markdown",
      "main .prose"};
  return selectors;
}

asio::awaitable<Record> _cgpt_t3_cua(cdp::PagePtr page, browser::BrowserPtr browser,
                                     core::llm::AnthropicClient client, bool verbose,
                                     browser::CopyGuardPtr guard) {
  browser::AgentLoopOptions opts;
  opts.model = outside::models::CUA_MODEL;
  opts.max_iterations = 12;
  opts.verbose = verbose;
  opts.target_page = page;
  opts.copy_guard = std::move(guard);
  // Two limits apply to the mission: the 12 iterations set above and the cap kCgptT3CuaCap passed
  // here.
  co_return co_await browser::agent_loop_within(kCgptT3CuaCap, client, browser,
                                                std::string(outside::prompts::PROMPT_COPY_ARTIFACT_CHATGPT),
                                                "Open the research report document and copy its full content "
                                                "to clipboard.",
                                                opts);
}

CopyTrigger _cgpt_t3_trigger(cdp::PagePtr page, browser::BrowserPtr browser,
                             core::llm::AnthropicClient client, bool verbose,
                             browser::CopyGuardPtr guard) {
  // This lambda is not a coroutine itself: it returns the awaitable of cgpt_t3_trigger_run, whose
  // by-value parameters are copied into that coroutine's own frame. The copy can thus go on after
  // the closure is destroyed. With a co_await in the lambda body, the captures would be read
  // through the closure, which would then have to outlive the run.
  return [page, browser, client, verbose, guard]() -> asio::awaitable<void> {
    return cgpt_t3_trigger_run(page, browser, client, verbose, guard);
  };
}

long long _cgpt_t3_timeout_ms() { return 200000 + browser::_act_pad_ms({150.0}); }

// cua_client is borrowed and still dereferenced after several suspensions, so the caller must keep
// the client alive until the coroutine has finished. A null client or browser turns off the first
// and third methods.
asio::awaitable<std::string> extract_chatgpt_response(cdp::PagePtr page,
                                                      browser::BrowserPtr browser,
                                                      const core::llm::AnthropicClient* cua_client,
                                                      std::string label, bool verbose,
                                                      std::size_t conversion_floor, bool brief) {
  const std::string tag = "[" + label + "] ";
  const bool cua = browser && cua_client;

  // Settle, scrolled to the bottom; an error here is the caller's.
  co_await core::wait_clock().sleep(2s);
  // Checked after the sleep, because the tab can lose its document during the wait. The exception
  // leaves the function before any method is tried.
  if (!page || !page->main_frame()) throw std::runtime_error("the tab has no document");
  co_await page->evaluate("() => window.scrollTo(0, document.body.scrollHeight)");
  co_await core::wait_clock().sleep(1s);

  // 1. The canvas's own Markdown download.
  if (cua) {
    // Held here as well as in the options, which are moved into the call, so that give_ups and
    // longest can still be read afterwards.
    auto waits = std::make_shared<core::ClipboardWaits>();
    // The download wait of 195,000 ms outlasts the mission's 180 s by 15 s, which leaves room for
    // a file whose download starts near the end. min_chars equals kT1Floor.
    CuaDownloadOptions download{.max_iterations = 12,
                                .cua_timeout_s = 180.0,
                                .download_timeout_ms = 195000,
                                .min_chars = 500,
                                .verbose = verbose,
                                // The report view's toolbar holds the download icon right beside
                                // its Copy icon.
                                .beside_copy_control = true,
                                .clipboard_waits = waits};
    std::string md = co_await _extract_via_cua_download(
        page, browser, cua_client, label, std::string(outside::prompts::PROMPT_CHATGPT_DOWNLOAD_MD),
        "Close any open side panel, open the canvas, then click the download icon and choose "
        "Export to Markdown.",
        std::move(download));
    const size_t n = core::char_count(md);
    if (!md.empty() && n >= kT1Floor) {
      if (browser::_is_sources_not_document(md, "chatgpt", !brief)) {
        core::log(tag + "T1 download wrong-artifact (" + std::to_string(n) +
                      " chars) — falling to Tier 2",
                  "WARN");
        emit_rejected(n, "cua_download_md");
      } else {
        // The floor and the shape check saw the raw text. Stripping comes after them, so the
        // returned text, and the count logged for it, can be below 500.
        std::string text = browser::_strip_chatgpt_citation_tokens(md);
        core::log(tag + "Extracted via T1 CUA download (Export to Markdown): " +
                  std::to_string(core::char_count(text)) + " chars");
        co_return text;
      }
    }
    // The tier took no report: a wait for the lock that gave up may be why.
    if (waits->give_ups > 0)
      control::emit_clipboard_busy_notice(0, "chatgpt", "ChatGPT's first extraction tier (Markdown download)",
                                          "The report is taken from the later tiers, or none.", waits->longest);
  }

  // 2. The report container's HTML, in the page and the sandbox frames.
  {
    std::string md = co_await _extract_html_to_md_anyframe(page, chatgpt_report_selectors(), label);
    const size_t n = core::char_count(md);
    // Strictly above the caller's floor, whereas the other two methods accept a text of exactly
    // their floor: with a conversion_floor of 500, a text of 500 characters is turned down here
    // and 501 is taken.
    if (!md.empty() && n > conversion_floor) {
      if (browser::_is_sources_not_document(md, "chatgpt", !brief)) {
        core::log(tag + "T2 HTML→MD wrong-artifact (" + std::to_string(n) +
                      " chars source-panel-shape) — falling to Tier 3",
                  "WARN");
        emit_rejected(n, "dom_html_md");
      } else if (browser::_looks_like_nav_sidebar(md)) {
        // This rejection is only logged; unlike the wrong-artifact case above, it sends no event.
        core::log(tag + "T2 HTML→MD looks-like-nav-sidebar (" + std::to_string(n) +
                      " chars) — falling to Tier 3",
                  "WARN");
      } else {
        std::string text = browser::_strip_chatgpt_citation_tokens(md);
        core::log(tag + "Extracted via T2 HTML→MD (canvas/artifact): " +
                  std::to_string(core::char_count(text)) + " chars");
        co_return text;
      }
    }
  }

  // 3. A computer-use copy under the page hooks.
  if (cua) {
    // The copy reaches the desktop clipboard too: the mission's guard holds the lock only
    // around its inputs, not for its model's turns.
    auto waits = std::make_shared<core::ClipboardWaits>();
    // The guard is given waits, which the busy notice below reads once the mission is over. The
    // same guard goes to the trigger and to the hijack, so both work with one object.
    auto guard = std::make_shared<browser::CopyGuard>(tag + "The copy mission", waits);
    CopyTrigger trigger = _cgpt_t3_trigger(page, browser, *cua_client, verbose, guard);
    core::log(tag + "CUA: Tier 3 copy with clipboard hijack");
    std::string md;
    // Exceptions from the first two methods leave the function, but here they are caught. Once
    // ordinary_failure_text returns, md is cleared and control runs on to the busy notice and the
    // final failure report.
    try {
      md = co_await _run_with_clipboard_hijack(guard, page, label, std::move(trigger), _cgpt_t3_timeout_ms(), 500);
    } catch (...) {
      const std::string text = browser::ordinary_failure_text();
      core::log(tag + "T3 clipboard hijack raised: " + text, "WARN");
      md.clear();
    }
    const size_t n = core::char_count(md);
    if (!md.empty() && n >= kT3Floor) {
      if (browser::_is_sources_not_document(md, "chatgpt", !brief)) {
        core::log(tag + "T3 hijack wrong-artifact (" + std::to_string(n) + " chars) — rejecting",
                  "WARN");
        emit_rejected(n, "cua_hijack");
      } else {
        std::string text = browser::_strip_chatgpt_citation_tokens(md);
        core::log(tag + "Extracted via T3 CUA + clipboard hijack: " +
                  std::to_string(core::char_count(text)) + " chars");
        co_return text;
      }
    }
    // The tier took no report: a wait for the lock that gave up may be why.
    if (waits->give_ups > 0)
      control::emit_clipboard_busy_notice(0, "chatgpt", "ChatGPT's last extraction tier (computer-use copy)",
                                          "The report is taken from what the earlier tiers found, or none.",
                                          waits->longest);
  }

  // Every way missed.
  emit_outcome("extract_failed",
               {{"op", "finalize_copy"}, {"reason", "all_methods_returned_empty_or_wrong_artifact"}});
  // Reached when each method that ran gave too little, was rejected or, for the copy, threw.
  // Rejected texts have already sent their own wrong_artifact_rejected events, up to three in one
  // call, ahead of the extract_failed event.
  core::log(tag + "All extraction methods failed (canvas may not have opened)", "WARN");
  // The empty string is the caller's only sign of a miss, as no exception is raised for it.
  co_return std::string();
}

}  // namespace zv::phases
