// The pairing's API-key stage: the Anthropic and Gemini keys, each reused when the backend can
// already resolve it, or pasted at a hidden prompt (or skipped), checked against its provider
// and kept on this machine (the supervisor's env file and this process's environment, never
// Firestore). No line shows a key or any part of one.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <string>

namespace zv::cli {

// The checks: one models-list request with a 5 s time-out and no retry. "ok", "auth_failed"
// (an empty key, or the provider's explicit refusal of the key) or "network_error" (anything
// that does not decide). Blocking; never throws for a failure of the key, the provider or the
// network. The Gemini key travels in the x-goog-api-key header, never in the address.
std::string _verify_anthropic_key(const std::string& key);
std::string _verify_gemini_key(const std::string& key);

using KeyVerifier = std::function<std::string(const std::string& key)>;

// The paste loop for one key: the header line, then the hidden prompt until a key of the
// right form, a skip ("s", "skip") or end of input (""). Ctrl+C travels up after an empty line.
asio::awaitable<std::string> _pair_prompt_one_key(std::string label, std::string example,
                                                  std::string help_url);

// The paste loop with the provider check: "network_error" keeps the key unchecked; after
// `max_attempts` rejections the user may save the last key anyway.
asio::awaitable<std::string> _pair_prompt_one_key_with_verify(std::string label,
                                                              std::string example,
                                                              std::string help_url,
                                                              KeyVerifier verifier,
                                                              int max_attempts = 3);

// The stage: the Anthropic key, an empty line, the Gemini key. `uid` is not used.
asio::awaitable<void> _pair_prompt_api_keys(std::string uid);

}  // namespace zv::cli
