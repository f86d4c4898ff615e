/*
 * Types a fixed instruction into the composer with the page keyboard and, if that fails, has a
 * computer-use mission type a similar one. type_inline_prompt_with_cua calls
 * type_short_inline_prompt first and starts the mission on a false result. The mission is wrapped
 * as a hotspot step, and its outcome is judged first by the status it reports and then by the
 * length of what the composer holds. Ordinary failures end as a logged false.
 */
#include "phases/brief/inline_prompt.hpp"

#include <chrono>
#include <stdexcept>

#include "browser/composer_scripts.hpp"
#include "browser/cua/agent_loop.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "phases/model_policy.hpp"

namespace zv::phases {

namespace {

using namespace std::chrono_literals;

// A composer that does not become clickable within this is taken as missing its click.
constexpr cdp::Millis kComposerClickTimeout{5000};
// The fewest composer characters that show the mission typed something.
constexpr long long kTypedAtLeast = 20;

asio::awaitable<void> pause(std::chrono::milliseconds d) { co_await core::wait_clock().sleep(d); }

asio::awaitable<Record> inline_type_cua(const core::llm::AnthropicClient* client, browser::BrowserPtr browser,
                                        std::string model, bool verbose) {
  // Checked before the client is dereferenced below. The exception is raised when this coroutine
  // is awaited, not when the step's factory creates it.
  if (!client) throw std::runtime_error("no computer-use client");
  browser::AgentLoopOptions opts;
  opts.model = std::move(model);
  opts.max_iterations = 6;
  opts.verbose = verbose;
  co_return co_await browser::agent_loop(*client, std::move(browser), _inline_type_sys, _inline_type_user, opts);
}

// What the composer holds now (the page's string length); 0 when it cannot be read.
asio::awaitable<long long> composer_length(cdp::PagePtr page) {
  try {
    Record r = co_await browser::eval_script(page, std::string(browser::js::_VERIFY_PASTE_JS));
    if (r.is_number()) co_return r.get<long long>();
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
  // Zero lies below kTypedAtLeast, so a composer that cannot be read, or a script result that is
  // not a number, does not count as holding a prompt.
  co_return 0;
}

}  // namespace

// Both texts are built during static initialisation, so initialisers in another source file must
// not read them.
const std::string _inline_type_sys =
    "Type a short research prompt referring to the attached brief — then stop (do NOT send).";
const std::string _inline_type_user =
    "Click the message input, type: 'Please perform deep research on the topic described in the "
    "attached brief. Use Deep Research mode and produce a comprehensive report with citations.' "
    "Then STOP — do not click Send.";

// The platform goes unused: the same selector list serves all of them, and its order decides. On a
// page with both an editable div and a textarea, the div gets the text.
asio::awaitable<bool> type_short_inline_prompt(cdp::PagePtr page, std::string /*platform*/, std::string label) {
  const std::string tag = "[" + label + "] ";
  std::string error;
  try {
    for (std::string_view sel : _INLINE_COMPOSER_SELECTORS) {
      auto box = co_await page->query_selector(std::string(sel));
      if (!box) continue;
      cdp::ClickOptions click;
      click.timeout = kComposerClickTimeout;
      co_await box->click(click);
      co_await pause(300ms);
      // With 5 ms between keys the 218 characters take a little over a second (218 x 5 = 1090 ms).
      co_await page->keyboard().type(std::string(_INLINE_OPERATIVE_PROMPT), 5ms);
      co_await pause(500ms);
      core::log(tag + "Inline prompt typed (" + std::to_string(core::char_count(_INLINE_OPERATIVE_PROMPT)) +
                " chars)");
      // True rests on no step having raised; the composer is not read back here.
      co_return true;
    }
    core::log(tag + "Could not find composer input for inline prompt", "WARN");
    co_return false;
  } catch (...) {
    error = browser::ordinary_failure_text();
  }
  core::log(tag + "Inline prompt type failed: " + error, "WARN");
  co_return false;
}

asio::awaitable<bool> type_inline_prompt_with_cua(cdp::PagePtr page, browser::BrowserPtr browser,
                                                  const core::llm::AnthropicClient* cua_client,
                                                  std::string platform, std::string label, bool verbose) {
  if (co_await type_short_inline_prompt(page, platform, label)) co_return true;
  const std::string tag = "[" + label + "] ";
  core::log(tag + "Inline prompt type failed — trying CUA fallback", "WARN");

  std::string status;
  std::string error;
  // Kept apart from error, so an exception with an empty text still counts as a failure.
  bool raised = false;
  try {
    if (!browser) throw std::runtime_error("no browser session");
    co_await browser->switch_to_page(page);
    // cua_model may be unset, and calling an empty function object would throw, so it is tested
    // first. An unset function and an empty name both lead to the default model.
    std::string model = p2_policy().cua_model ? p2_policy().cua_model() : std::string();
    if (model.empty()) model = outside::models::CUA_MODEL;
    browser::HotspotStep step;
    step.hotspot_id = "inline-type";
    step.phase = 2;
    step.platform = core::to_lower_ascii(platform);
    step.current_step = "type_reference_prompt_no_send";
    step.context_hint =
        "click the composer and TYPE a short prompt referring to the attached brief (deep research + "
        "citations) — then STOP. Do NOT click Send; the send is a separate step.";
    step.expected_outcome = "the reference prompt is typed into the composer (not sent)";
    step.mission_prompt = _inline_type_sys + "\n\nTASK: " + _inline_type_user;
    // The captures are copies and inline_type_cua takes its arguments by value, so the mission
    // does not refer back to the lambda. A factory is handed over rather than a coroutine because
    // an awaitable can be awaited just once, while the factory can make a fresh one.
    step.cua_coro_factory = [cua_client, browser, model, verbose] {
      return inline_type_cua(cua_client, browser, model, verbose);
    };
    Record result = co_await browser::_shadow_observed_cua(page, std::move(step));
    // A result without a string status leaves status empty, and the composer's length then
    // decides.
    if (result.is_object() && result.contains("status") && result["status"].is_string())
      status = result["status"].get<std::string>();
  } catch (...) {
    error = browser::ordinary_failure_text();
    raised = true;
  }
  if (raised) {
    core::log(tag + "Inline-prompt CUA fallback errored: " + error, "WARN");
    co_return false;
  }
  // Only a mission that finished, or a composer that now holds text, counts: one that ran out
  // of turns or stopped would send the agent an attachment with nothing to act on.
  if (status == "done" || status == "vision_success") co_return true;
  // A prompt broken off at "Please perform deep" has 19 characters and fails; one more character
  // passes. The length covers whatever the composer holds, not just what the mission typed.
  if (co_await composer_length(page) >= kTypedAtLeast) co_return true;
  core::log(tag + "Inline-prompt CUA fallback ended with status " + status + " and no prompt in the composer",
            "WARN");
  co_return false;
}

}  // namespace zv::phases
