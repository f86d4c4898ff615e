// The link policy: what every link taken from a platform must pass before it is published or
// stored, the record every share-link extractor returns, the emission of a validated link
// into the event log and the research document, and the retrying extraction that narrates
// each attempt.
#pragma once

#include <asio.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "browser/browser.hpp"
#include "core/clipboard.hpp"
#include "core/llm/anthropic.hpp"
#include "core/record.hpp"

namespace zv::phases {

// One link-extraction attempt's result. Six fields in this order; build it by position or
// with designated initialisers.
struct LinkResult {
  std::string url;       // the extracted share URL; empty when none was obtained
  std::string label;     // the human label ("NotebookLM Notebook")
  std::string platform;  // "chatgpt", "gemini", "claude", "notebooklm"
  bool verified = false;
  std::string error;  // why the attempt failed; empty when nothing failed
  bool cua_attempted = false;

  // A URL and no error, whatever `verified` says.
  bool success() const { return !url.empty() && error.empty(); }
  // {url, label, verified}
  Record to_dict() const;

  bool operator==(const LinkResult&) const = default;
};

void to_json(nlohmann::ordered_json& j, const LinkResult& r);
void from_json(const nlohmann::ordered_json& j, LinkResult& r);

// The platform keys of the validator table, in its order.
inline constexpr std::array<std::string_view, 6> _LINK_VALIDATOR_KEYS = {
    "chatgpt", "gemini", "claude", "notebooklm", "youtube", "gdocs"};

// URL fragments that are never a shareable link (studio, conversation and new-chat pages,
// mail and sign-in), tested as substrings of the whole URL.
const std::array<std::string, 8>& _BAD_URL_PATTERNS();

// The lookup key of a platform name: lower-cased, every space removed ("Notebook LM" gives
// "notebooklm").
std::string _link_platform_key(std::string_view platform);

// True when `url` is a real, shareable link for `platform` (any case, any spaces). The URL
// must begin with "https://", parse as one absolute URL without white space, user info or a
// port other than 443, contain none of the bad fragments, and have the platform's host (or a
// subdomain of it, written without a trailing dot) and path. An unknown platform logs a WARN line and answers false.
bool validate_link(std::string_view platform, std::string_view url);

// True when `u`, trimmed, is an http or https URL on Google's apex domain or any subdomain
// whose path starts with "/notebook/" and a non-empty id. Never throws.
bool is_notebooklm_url(std::string_view u);

// Publishes a validated link ("link_extracted") and stores it under `links` of the current
// research document: under `link_kind` when given (as passed), else under the agent's key.
// False when validation rejects the link (nothing is published or stored) or when the store
// write was made and failed; true when it was written or there is no store to write to.
asio::awaitable<bool> emit_validated_link(int phase, std::string agent, std::string url,
                                          std::string label, std::string link_kind = "");

// The further keywords an extractor takes, passed through unchanged: `label` only when the
// caller gave one (the extractor keeps its own default otherwise).
// `clipboard_waits`: the tally of the calling step, told each wait for the clipboard lock that
// ended without it (none: the extractor keeps none).
struct LinkExtractOptions {
  std::optional<std::string> label;
  bool verbose = false;
  core::ClipboardWaitsPtr clipboard_waits;
};

// A share-link extractor: (browser, cua_client, further keywords) -> LinkResult. An
// ordinary error it raises counts as a failed attempt.
using LinkExtractor = std::function<asio::awaitable<LinkResult>(
    browser::BrowserPtr, const core::llm::AnthropicClient*, LinkExtractOptions)>;

// Runs `extractor_fn` up to `max_retries` times in all, `retry_delay` seconds apart,
// validating each URL for `agent` and narrating every attempt in the event log. Gives the
// extractor's own record on success (with `verified` set), else a failure record carrying the
// last error. Cancellation passes through.
asio::awaitable<LinkResult> extract_with_retry(int phase, std::string agent,
                                               browser::BrowserPtr browser,
                                               const core::llm::AnthropicClient* cua_client,
                                               LinkExtractor extractor_fn, int max_retries = 3,
                                               double retry_delay = 3.0,
                                               LinkExtractOptions options = {});

}  // namespace zv::phases
