// Signing in the worker profiles: one profile (its optional read-only look first, the user's
// own Chrome, then either the trusted cookie read or the automated verification with its
// reopen-to-fix loop), the per-profile step with its rows, and the walk over the existing
// profiles with the offer to add more.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/login_probe.hpp"
#include "cli/login_verify.hpp"
#include "core/paths.hpp"

namespace zv::core::llm {
class AnthropicClient;
}

namespace zv::cli {

using LoginResults = std::map<std::string, bool>;

struct LoginOneProfileArgs {
  std::string label;                           // "profile" or "profile <n>"
  LoginResults* results = nullptr;             // the caller's, filled here
  EmitRow emit_row;                            // one row per service verified
  SecurityCheck security_check;                // a true result refuses the profile
  std::string verify_mode = "verify";          // "verify", "skip" or "ask"
  bool ask_reopen_if_signed_in = false;        // read the sessions first and ask
};

// "ok", "no_chrome" or "refused". A probe that could not read the profile records nothing:
// its services stay without an entry and are named as not checked. The automated browser is
// never started on a profile another Chrome holds (an ordinary error). End of input and Ctrl+C
// pass on unchanged, any browser of this call closed first.
asio::awaitable<std::string> _login_one_profile(std::string profile_dir,
                                                const core::llm::AnthropicClient* cua_client,
                                                LoginOneProfileArgs args);

// The sign-in of one profile as the flow calls it; tests put a scripted one in its place.
using LoginOneProfileFn = std::function<asio::awaitable<std::string>(
    std::string profile_dir, const core::llm::AnthropicClient* cua_client, LoginOneProfileArgs args)>;

// The state the walk, the per-profile step and the row printer share.
class LoginFlow {
 public:
  LoginFlow(const core::llm::AnthropicClient* cua_client, std::optional<std::string> device_id,
            std::string verify_mode, LoginOneProfileFn sign_in = {});

  // One profile: header, sign-in, failures other than end of input and Ctrl+C turned into
  // "error"; records into `all_results` and `seeded_any`, and publishes profile 1's sign-ins
  // to the device document while Firestore is up.
  asio::awaitable<std::pair<LoginResults, std::string>> _do_profile(long long n, long long total,
                                                                    bool ask_reopen = false);
  // "        [ok]  ChatGPT     Pro ✓"
  void _row(const std::string& nm, bool ok, const std::string& lbl = {}) const;
  // Status "ok" and every service true.
  bool complete(const LoginResults& results, const std::string& status) const;

  std::vector<core::LoginService> services;
  const core::llm::AnthropicClient* cua_client = nullptr;
  std::string verify_mode;
  std::optional<std::string> device_id_for_progress;
  std::map<long long, LoginResults> all_results;
  bool seeded_any = false;
  size_t pad = 0;

 private:
  LoginOneProfileFn sign_in_;
};

// The walk over `profile_indices` and, with `allow_add` once some Chrome started, the add
// prompts. Returns (results per profile, whether any profile's Chrome started).
asio::awaitable<std::pair<std::map<long long, LoginResults>, bool>> run_login_flow(
    std::vector<long long> profile_indices, const core::llm::AnthropicClient* cua_client = nullptr,
    std::optional<std::string> device_id_for_progress = std::nullopt, bool allow_add = false,
    std::string verify_mode = "skip", LoginOneProfileFn sign_in = {});

namespace detail {
// Puts `fn` in the place of `_login_one_profile` for every flow started without a sign-in of
// its own (empty restores it). For tests.
void set_login_one_profile_for_tests(LoginOneProfileFn fn);
// The sign-in of one profile in use: the one a test put in place, else `_login_one_profile`.
LoginOneProfileFn login_one_profile_fn();
}  // namespace detail

}  // namespace zv::cli
