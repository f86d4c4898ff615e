/*
 * Decides whether a page shows a signed-in app by asking a vision model about a screenshot, twice
 * at most. Each pass takes its own picture, sends the question and reduces the outcome to a flag
 * and a text for the log. A light YES ends the check; any other light result, a failed screenshot
 * included, leads to a pause and a heavy pass whose answer is final. Rate limits, key failures and
 * overloads leave as exceptions from either pass, so they are never counted as a NO.
 */
#include "browser/cua/vision_login.hpp"

#include <chrono>

#include "browser/cua/availability.hpp"
#include "browser/page_script.hpp"
#include "browser/cua/vision_call.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"

namespace zv::browser {

namespace {

std::string display_of(std::string_view name, std::string_view host) {
  return std::string(name) + " (" + std::string(host) + ")";
}

// A scroll by nothing: the page only runs a layout pass.
constexpr const char* kLayoutPassScript = "() => window.scrollBy(0, 0)";

}  // namespace

const std::map<std::string, std::string, std::less<>> _PLATFORM_DISPLAY = {
    {"chatgpt", display_of("ChatGPT", core::_CHATGPT_HOST)},
    {"gemini", display_of("Google Gemini", core::_GEMINI_HOST)},
    {"claude", display_of("Claude", core::_CLAUDE_HOST)},
    {"notebooklm", display_of("Google NotebookLM", core::_NOTEBOOKLM_HOST)},
};

// The wording leans towards YES: NO is reserved for a page dominated by a login wall, and
// spinners, banners and stray "Log in" links are named as YES cases. The single word asked for at
// the end is what the prefix test in the pass relies on.
std::string _login_question(const std::string& display) {
  return "Screenshot of " + display +
         ".\n\n"
         "Say YES if the authenticated app is visible and usable — e.g., a chat composer, "
         "sidebar with user's own history, inbox with messages, project/doc list, profile "
         "avatar, or any other UI that only appears AFTER sign-in.\n\n"
         "Say NO ONLY if the main content is clearly a login wall: a centered sign-in form "
         "with a password field, a Google account picker at " +
         std::string(core::_GOOGLE_ACCOUNTS_HOST) +
         ", or a marketing landing page where the dominant action is \"Log in\" / \"Sign "
         "up\".\n\n"
         "A transient loading spinner, a cookie banner, a sidebar nav link labelled \"Log "
         "in\" on an otherwise-authenticated page, or a small upsell popup do NOT count as a "
         "login wall — answer YES in those cases.\n\n"
         "Reply with ONLY one word: YES or NO.";
}

asio::awaitable<std::pair<bool, std::string>> _cua_login_call(
    cdp::PagePtr page, std::string platform, const core::llm::AnthropicClient* cua_client,
    bool heavy) {
  // Only the lookup uses the lower-cased key. An unlisted platform is still checked, with its name
  // put into the question as the caller spelled it.
  const std::string key = core::to_lower_ascii(platform);
  auto it = _PLATFORM_DISPLAY.find(key);
  const std::string display = it != _PLATFORM_DISPLAY.end() ? it->second : platform;

  auto shot = co_await detail::try_viewport_png_base64(page);
  if (shot.error) {
    core::log("[verify_login_cua:" + platform + "] screenshot failed: " + *shot.error, "WARN");
    co_return std::pair<bool, std::string>{false, "screenshot error: " + *shot.error};
  }

  const std::string& model =
      heavy ? outside::models::VISION_HEAVY_MODEL : outside::models::VISION_LIGHT_MODEL;
  auto req = detail::vision_request(model, std::move(shot.png), _login_question(display));
  // The time limit of one vision model call: a hung request is an API error of this pass, not
  // a sign-in check held for the client's whole ten minutes.
  req.timeout = kLoginModelCallLimit;
  core::llm::MessagesResponse resp;
  std::string api_error;
  // The handler only records the failure. It is sorted after the handler, where
  // CuaUnavailableError can take both the text and the original exception.
  std::exception_ptr failure;
  try {
    resp = co_await detail::ask_model(cua_client, std::move(req));
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    api_error = e.what();
    failure = std::current_exception();
  }
  if (failure) {
    const std::string kind = _anthropic_err_kind(api_error);
    // With these three kinds the model gave no opinion on the page, so the caller gets an
    // exception and the heavy pass is not tried. Other kinds, such as a time-out, become a NO that
    // carries its reason.
    if (kind == "rate_limit" || kind == "key" || kind == "overload")
      throw CuaUnavailableError(api_error, failure);
    co_return std::pair<bool, std::string>{false, "API error: " + api_error};
  }
  std::string reply = detail::reply_text(resp);
  // A prefix test in lower case: "YES" and "Yes." both pass, while "NO", an empty reply or a
  // sentence that starts otherwise counts as NO.
  const bool yes = core::to_lower_ascii(reply).starts_with("yes");
  co_return std::pair<bool, std::string>{yes, std::move(reply)};
}

asio::awaitable<bool> verify_login_cua(cdp::PagePtr page, std::string platform,
                                       const core::llm::AnthropicClient* cua_client) {
  const std::string tag = "[verify_login_cua:" + platform + "] ";
  const auto first_pass = co_await _cua_login_call(page, platform, cua_client);
  // Refers into first_pass, which lives until the coroutine ends, so the text is still valid for
  // the last log line.
  const std::string& first = first_pass.second;
  if (first_pass.first) {
    core::log(tag + "LOGGED IN ✓ (Claude: " + core::cut_chars(first, 30) + ")");
    co_return true;
  }
  core::log(tag + "first pass said NO (" + core::cut_chars(first, 30) +
            ") — re-checking after settle");
  // Settling is best effort: if the script fails, the second pass still runs. Only cancellation
  // ends the check here.
  try {
    co_await core::sleep_for(std::chrono::milliseconds(3500));
    co_await eval_script(page, kLayoutPassScript);
  } catch (const std::exception&) {
    core::rethrow_if_cancelled();
  }
  // Starts from a new screenshot, so a page that finished loading during the pause is judged as it
  // looks now.
  const auto second_pass = co_await _cua_login_call(page, platform, cua_client, true);
  const std::string& second = second_pass.second;
  if (second_pass.first) {
    core::log(tag + "LOGGED IN ✓ on retry (Opus: " + core::cut_chars(second, 30) + ")");
    co_return true;
  }
  core::log(tag + "NOT LOGGED IN ✗ (Claude both passes: '" + core::cut_chars(first, 20) + "' / '" +
            core::cut_chars(second, 20) + "')");
  co_return false;
}

}  // namespace zv::browser
