/*
 * Sorts the text of a failed model API call into kinds, and uses them to decide whether a tiny
 * trial request rules out the run. The probe throws only for the kinds a later retry is not
 * trusted to cure; other failures are logged and passed over.
 */
#include "browser/cua/availability.hpp"

#include "browser/cua/vision_call.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"

namespace zv::browser {

namespace {

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// The order matters: a text with both "429" and "connection" is a rate limit, not a passing fault.
// The codes 400 and 401 need a telling word beside them, so a bare "400 bad request" ends up as
// "other".
std::string _anthropic_err_kind(std::string_view err) {
  const std::string low = core::to_lower_ascii(err);
  if (has(err, "429") || has(low, "rate_limit") || has(low, "rate limit") ||
      has(low, "too many requests"))
    return "rate_limit";
  if (has(low, "workspace api usage limits") || (has(err, "400") && has(low, "usage limit")) ||
      (has(err, "401") &&
       (has(low, "unauthorized") || has(low, "invalid") || has(low, "api_key"))) ||
      has(low, "authentication_error"))
    return "key";
  if (has(err, "529") || has(low, "overloaded")) return "overload";
  if (has(err, "403") || has(err, "500") || has(err, "502") || has(err, "503") || has(err, "504") ||
      has(low, "timeout") || has(low, "timed out") || has(low, "connection"))
    return "transient";
  return "other";
}

asio::awaitable<void> _probe_cua_available(const core::llm::AnthropicClient* cua_client) {
  if (!cua_client) throw CuaUnavailableError("No Anthropic client (API key did not resolve)");
  core::llm::MessagesRequest req;
  req.model = outside::models::VISION_LIGHT_MODEL;
  req.max_tokens = 1;
  req.thinking = Record{{"type", "disabled"}};
  req.messages.push_back(core::llm::user_message("ping"));
  std::string text;
  // Keeps the original exception past the handler, so the error thrown below can carry it as its
  // cause.
  std::exception_ptr failure;
  try {
    co_await detail::ask_model(cua_client, std::move(req));
    core::log("[probe_cua] CUA/Anthropic reachable ✓");
    co_return;
  } catch (const std::exception& e) {
    // A cancelled probe must end as cancelled, not be logged as a non-blocking failure.
    core::rethrow_if_cancelled();
    text = e.what();
    failure = std::current_exception();
  }
  const std::string kind = _anthropic_err_kind(text);
  if (kind == "rate_limit" || kind == "key") {
    core::log("[probe_cua] Anthropic unavailable (" + kind +
                  ") — fail-closed at P0: " + core::cut_chars(text, 160),
              "ERROR");
    throw CuaUnavailableError(text, failure);
  }
  core::log("[probe_cua] probe error treated as non-blocking (" + kind +
                "): " + core::cut_chars(text, 160),
            "WARN");
}

}  // namespace zv::browser
