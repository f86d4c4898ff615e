// The automated look at a signed-in profile: each service's home page opened in a throwaway
// tab of the started browser, a human-verification wall waited for (never solved), the
// address, the session cookie and, with a vision client, a screenshot judged for the
// signed-in app and its paid plan. Every problem of one service becomes its verdict.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.hpp"

namespace zv::browser {
class Browser;
}
namespace zv::core::llm {
class AnthropicClient;
}

namespace zv::cli {

// One result row: the service's label, whether it counts as signed in, the detail text.
using EmitRow = std::function<void(const std::string& name, bool ok, const std::string& detail)>;

// Walks `services` in order (a 1.5 to 3.0 s pause before every one but the first, 4 s to
// settle, one 6 s re-probe of a wall). Per service whose tab opened: `results[key]` (true
// unless "missing"), `flags[key]` ("ok", "free", "no_check" or "missing") when `flags` is
// given, one `emit_row`. A tab that cannot open gives false, the row "could not open" and no
// flag. Only a cancellation, or an error of `emit_row`, leaves early.
asio::awaitable<void> _verify_platform_logins(std::shared_ptr<browser::Browser> browser,
                                              std::vector<core::LoginService> services,
                                              const core::llm::AnthropicClient* cua_client,
                                              std::map<std::string, bool>& results,
                                              EmitRow emit_row,
                                              std::map<std::string, std::string>* flags = nullptr);

namespace detail {
// Reseeds the random source of the pauses between services.
void seed_verify_pacing(unsigned seed);
// The cookie verdict: true present, false read and absent, none when the key has no rule or
// the read or the match failed.
asio::awaitable<std::optional<bool>> auth_cookie_verdict(std::shared_ptr<browser::Browser> browser,
                                                         std::string key);
}  // namespace detail

}  // namespace zv::cli
