/*
 * Gets the brief into a composer when page scripts could not, by splitting the work: a
 * model-driven loop clicks the message box, then the program pastes from the clipboard and checks
 * the result. Control runs from cua_paste_fallback through focus_composer to paste_from_clipboard
 * and last to _verify_paste_landed, whose answer is returned. A failed focus ends the attempt,
 * because the paste chord goes to whatever holds the caret. A failed paste does not, since the
 * composer is measured afterwards either way.
 */
#include "phases/brief/cua_paste.hpp"

#include "browser/cua/agent_loop.hpp"
#include "browser/page_script.hpp"
#include "control/tier_escalation.hpp"
#include "core/clipboard.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "phases/brief/artifact.hpp"
#include "phases/brief/paste.hpp"

namespace zv::phases {

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds d) { co_await core::wait_clock().sleep(d); }

asio::awaitable<void> focus_composer(cdp::PagePtr page, browser::BrowserPtr browser,
                                     const core::llm::AnthropicClient* client,
                                     std::string platform, bool verbose) {
  co_await browser->switch_to_page(page);
  browser::AgentLoopOptions opts;
  opts.model = outside::models::CUA_MODEL;
  opts.max_iterations = 4;
  opts.verbose = verbose;
  opts.target_page = page;
  std::string system = _cua_paste_system_prompt();
  std::string mission = _cua_paste_user_message(platform);
  // The model call runs on the blocking pool, so the cap ends a call in flight at once.
  auto loop = browser::agent_loop(*client, browser, std::move(system), std::move(mission), opts);
  // A loop that outlasts the cap surfaces as core::TimeoutError, which the caller handles apart
  // from other failures.
  co_await core::with_timeout(std::move(loop), CUA_PASTE_FOCUS_CAP);
}

asio::awaitable<void> paste_from_clipboard(cdp::PagePtr page, std::string text) {
  co_await _grant_clipboard_permission(page);
  // The lock lives until this coroutine ends, so it covers the write, the chord and the two-second
  // wait. Released earlier, it would let another worker replace the text before the page has read
  // it.
  core::ClipboardLock lock = co_await core::acquire_clipboard_lock();
  co_await _write_page_clipboard(lock, page, std::move(text));
  co_await pause(std::chrono::milliseconds(300));
  EditChord chord = _edit_chord("paste");
  co_await _press_chord(page, std::move(chord));
  co_await pause(std::chrono::seconds(2));
}

}  // namespace

std::string _cua_paste_system_prompt() {
  return "You are focusing a chat composer for a paste operation. Click the chat input area at "
         "the bottom of the page so the cursor lands in it. Stop after focusing — do NOT type or "
         "paste anything. The calling program, not you, will paste the text from the clipboard "
         "once the cursor is in the input.";
}

std::string _cua_paste_user_message(const std::string& platform) {
  return "Click on the message input area at the bottom of this " + platform +
         " page. The cursor should be in the input. Then STOP — do not type or paste.";
}

asio::awaitable<bool> cua_paste_fallback(cdp::PagePtr page, browser::BrowserPtr browser,
                                         const core::llm::AnthropicClient* cua_client,
                                         std::string brief_text, std::string platform,
                                         std::string label, bool verbose) {
  const std::string tag = "[" + label + "] ";
  // focus_composer dereferences the client and calls the browser, so both are checked here, before
  // a hand-over is announced that could not take place.
  if (!cua_client || !browser) {
    core::log(tag + "CUA paste fallback skipped (no client/browser)", "WARN");
    co_return false;
  }
  core::log(tag + "DOM paste exhausted — handing off to CUA");
  control::emit_tier_transition({.phase = 2,
                                 .agent = core::to_lower_ascii(platform),
                                 .op = "brief_paste",
                                 .from_tier = "dom",
                                 .to_tier = "cua",
                                 .reason = "dom_paste_unverified"});

  std::string focus_error;
  // Kept apart from focus_error because a timeout leaves that text empty, so an empty text does
  // not mean success.
  bool focused = false;
  try {
    co_await focus_composer(page, browser, cua_client, platform, verbose);
    focused = true;
  } catch (const core::TimeoutError&) {
    focus_error.clear();  // the cap: no text of its own
  } catch (...) {
    focus_error = browser::ordinary_failure_text();
  }
  if (!focused) {
    core::log(tag + "CUA composer-focus failed: " + focus_error, "WARN");
    co_return false;
  }

  try {
    co_await paste_from_clipboard(page, brief_text);
  } catch (...) {
    core::log(tag + "CUA-assisted clipboard paste raised: " + browser::ordinary_failure_text(),
              "WARN");
  }
  // Runs even after a paste that raised: the chord may have gone through before the failure, and
  // what the composer holds decides.
  co_return co_await _verify_paste_landed(page, brief_text, platform, label, "cua-assisted");
}

}  // namespace zv::phases
