/*
 * Judges a platform's plan from a screenshot and lets the page's own text correct a FREE. The
 * reply is read by its first word: PRO is final, FREE is final for Claude and otherwise goes to
 * the DOM check, and anything else from the light model leads to one heavy repeat. "free" is thus
 * returned only when nothing contradicts it, and doubt ends as "unsure". Errors that mean the
 * model is unavailable are raised instead of being turned into a verdict.
 */
#include "browser/cua/vision_tier.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "browser/cua/availability.hpp"
#include "browser/dom_tier.hpp"
#include "browser/cua/vision_call.hpp"
#include "browser/cua/vision_login.hpp"
#include "core/console.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"

namespace zv::browser {

namespace {

// The question of `key`, fetched by name at every call; throws when the texts are missing.
std::string question_for(const std::string& key) {
  // All three texts are fetched whichever key is asked for, so one missing text fails the question
  // for every platform. The match is by name: key "claude" gives "prompt_detect_claude_pro", the
  // lower-cased PROMPT_DETECT_CLAUDE_PRO.
  std::string wanted;
  for (const char* name :
       {"PROMPT_DETECT_CHATGPT_PRO", "PROMPT_DETECT_CLAUDE_PRO", "PROMPT_DETECT_GEMINI_PRO"}) {
    auto text = outside::prompts::prompt_by_name(name);
    if (!text) throw std::runtime_error(std::string("cannot import name '") + name + "'");
    if (core::to_lower_ascii(name) == "prompt_detect_" + key + "_pro") wanted = std::string(*text);
  }
  return wanted;
}

}  // namespace

asio::awaitable<std::string> _cua_pro_tier_call(cdp::PagePtr page, std::string platform,
                                                const core::llm::AnthropicClient* cua_client,
                                                bool heavy) {
  const std::string key = core::to_lower_ascii(platform);
  if (std::find(_PRO_TIER_PLATFORMS.begin(), _PRO_TIER_PLATFORMS.end(), key) ==
      _PRO_TIER_PLATFORMS.end())
    co_return "unsure";
  // Being heavy from the start, a ChatGPT check also never gets the re-read further down: an
  // unclear answer is "unsure" at once.
  if (key == "chatgpt") heavy = true;
  const std::string tag = "[pro_tier:" + key + "] ";

  std::string question;
  try {
    question = question_for(key);
  } catch (const std::exception& e) {
    core::log(tag + "prompt import failed: " + e.what(), "WARN");
    co_return "unsure";
  }

  auto shot = co_await detail::try_viewport_png_base64(page);
  if (shot.error) {
    core::log(tag + "screenshot failed: " + *shot.error, "WARN");
    co_return "unsure";
  }

  std::string error_text;
  std::exception_ptr failure;
  try {
    const std::string& model =
        heavy ? outside::models::VISION_HEAVY_MODEL : outside::models::VISION_LIGHT_MODEL;
    auto req = detail::vision_request(model, std::move(shot.png), question);
    // One model call is held no longer than a sign-in check's: a hung request is an API error.
    req.timeout = kLoginModelCallLimit;
    auto resp = co_await detail::ask_model(cua_client, std::move(req));
    const std::string raw = detail::reply_text(resp);
    const std::string word = core::to_lower_ascii(raw);
    if (word.starts_with("pro")) co_return "pro";
    if (word.starts_with("free")) {
      if (key == "claude") co_return "free";
      // The screenshot holds only the viewport, so a plan label may lie outside it. The DOM
      // scripts read the whole document and decide between three outcomes: a plan marker overrules
      // the model, an upsell control confirms FREE, and neither leaves the plan open.
      std::string dom;
      if (key == "gemini")
        dom = co_await _gemini_dom_tier(page);
      else
        dom = co_await _chatgpt_dom_tier(page);
      if (dom == "pro") {
        core::log(tag +
                  "vision said FREE but DOM shows a current-plan Pro marker — trusting DOM (pro)");
        co_return "pro";
      }
      if (dom == "free") {
        core::log(tag + "vision FREE + DOM upsell CTA present — confirmed free");
        co_return "free";
      }
      core::log(tag +
                "vision said FREE but DOM has no upsell CTA (marker off-screen) — failing "
                "open, assuming Pro (no alert)");
      co_return "unsure";
    }
    // Ends the recursion: the repeat below passes heavy = true, so one check makes at most two
    // model calls.
    if (heavy) co_return "unsure";
    core::log(tag + "light verdict unsure (" + core::quoted_form(core::cut_chars(raw, 30)) +
              ") — escalating to heavy re-read");
    try {
      co_await core::sleep_for(std::chrono::seconds(2));
    } catch (const std::exception&) {
      core::rethrow_if_cancelled();
    }
    // Goes through the whole call again, new screenshot included, so the heavy model sees the page
    // as it is after the pause.
    co_return co_await _cua_pro_tier_call(page, platform, cua_client, true);
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    error_text = e.what();
    failure = std::current_exception();
  }
  // Reached only after an exception, since every verdict returns from inside the try block.
  const std::string kind = _anthropic_err_kind(error_text);
  if (kind == "rate_limit" || kind == "key" || kind == "overload")
    throw CuaUnavailableError(error_text, failure);
  core::log(tag + "API error: " + error_text, "WARN");
  co_return "unsure";
}

}  // namespace zv::browser
