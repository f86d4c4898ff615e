// The outside services' host names that page readers test, in one table. Page scripts name
// a host as @@name@@; `with_hosts` writes the values in as JSON string literals, so a host
// is never spliced into script text unquoted.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/paths.hpp"

namespace zv::browser {

struct HostEntry {
  std::string_view name;
  std::string_view value;
};

namespace hosts {
// ChatGPT's chat host; its link redirector lives on the same host.
inline constexpr std::string_view chatgpt = core::_CHATGPT_HOST;
// The maker's own domain.
inline constexpr std::string_view chatgpt_company = core::_OPENAI_DOMAIN;
// The chat host ChatGPT used before.
inline constexpr std::string_view chatgpt_old = core::_CHATGPT_OPENAI_HOST;
// Domain label of the sandbox host where ChatGPT renders Deep Research in a frame.
inline constexpr std::string_view chatgpt_sandbox_label = "oaiusercontent";
// Marker of the Deep Research connector in that frame's address.
inline constexpr std::string_view chatgpt_dr_connector = "connector_openai_deep_research";
// Gemini's own host, its app's path on Google's domain, and Google's sign-in host.
inline constexpr std::string_view gemini = core::_GEMINI_HOST;
inline constexpr std::string_view gemini_app_path = "gemini.google.com/app";
inline constexpr std::string_view google_signin = core::_GOOGLE_ACCOUNTS_HOST;
// Claude's app host, its maker's domain, and the host Claude publishes artifacts on.
inline constexpr std::string_view claude = core::_CLAUDE_HOST;
inline constexpr std::string_view claude_company = core::_ANTHROPIC_DOMAIN;
inline constexpr std::string_view claude_publish = core::_CLAUDE_PUBLISH_HOST;
// The maker's name as its hosts spell it.
inline constexpr std::string_view claude_maker = "anthropic";
// The pages a Deep Research start opens: the ChatGPT and Gemini sites' root pages and Claude's
// new chat.
inline constexpr std::string_view chatgpt_start_page = "https://chatgpt.com/";
inline constexpr std::string_view claude_start_page = "https://claude.ai/new";
inline constexpr std::string_view gemini_start_page = "https://gemini.google.com/";
}  // namespace hosts

// Every entry, by the name scripts use for it.
std::span<const HostEntry> host_table();

// `script` with every @@name@@ replaced by the JSON literal of that host. An unknown name is
// a programming error: throws std::logic_error.
std::string with_hosts(std::string_view script);

// True when a frame's lower-cased address marks ChatGPT's Deep Research sandbox frame.
bool is_deep_research_frame_url(std::string_view lower_url);

}  // namespace zv::browser
