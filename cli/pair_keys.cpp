#include "cli/pair_keys.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "cli/pair_util.hpp"
#include "core/api_keys.hpp"
#include "core/api_keys_env.hpp"
#include "core/console.hpp"
#include "core/line_reader.hpp"
#include "core/llm/anthropic.hpp"
#include "core/llm/gemini.hpp"
#include "core/record.hpp"
#include "core/spinner.hpp"
#include "core/text.hpp"

namespace zv::cli {

using namespace zv::core;

namespace {

constexpr std::chrono::milliseconds kCheckTimeout{5000};

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}
void line(const std::string& s) { out(s + "\n"); }

struct KeyKind {
  const char* label;
  const char* example;
  const char* help_url;
  const char* env_name;
};
const KeyKind kAnthropic{"Anthropic", "sk-ant-...", "https://console.anthropic.com/settings/keys",
                         "ANTHROPIC_API_KEY"};
const KeyKind kGemini{"Gemini", "AIza...", "https://aistudio.google.com/app/apikey",
                      "GEMINI_API_KEY"};

// The reasons and status of a Gemini error body; none when the body is not of the documented
// shape (not JSON, an `error` that is no object, `details` that are no list of objects).
struct GeminiSignals {
  std::set<std::string> reasons;
  std::string status;
};

bool empty_value(const Record& v) {
  return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty()) ||
         (v.is_string() && v.get<std::string>().empty()) || (v.is_boolean() && !v.get<bool>()) ||
         (v.is_number() && v == 0);
}

std::string text_of(const Record& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  return dumps_compact(v);
}

std::optional<GeminiSignals> gemini_signals(const std::string& body) {
  auto parsed = parse_record(body);
  if (!parsed) return std::nullopt;
  Record doc = empty_value(*parsed) ? Record::object() : *parsed;
  if (!doc.is_object()) return std::nullopt;
  Record error = doc.contains("error") ? doc["error"] : Record::object();
  if (empty_value(error)) error = Record::object();
  if (!error.is_object()) return std::nullopt;
  Record details = error.contains("details") ? error["details"] : Record::array();
  if (empty_value(details)) details = Record::array();
  if (!details.is_array()) return std::nullopt;
  GeminiSignals s;
  for (const auto& d : details) {
    Record entry = empty_value(d) ? Record::object() : d;
    if (!entry.is_object()) return std::nullopt;
    s.reasons.insert(entry.contains("reason") ? text_of(entry["reason"]) : std::string());
  }
  s.status = error.contains("status") ? text_of(error["status"]) : std::string();
  return s;
}

void warn_line(const std::string& text) { line("  " + _c(_WARN, text)); }

}  // namespace

std::string _verify_anthropic_key(const std::string& key) {
  if (key.empty()) return "auth_failed";
  try {
    auto options = llm::AnthropicOptions::from_env();
    options.timeout = kCheckTimeout;
    options.connect_timeout = kCheckTimeout;
    llm::AnthropicClient client(key, options);
    client.list_models();
    return "ok";
  } catch (const llm::ApiError& e) {
    if (e.kind() == llm::ApiErrorKind::Status && (e.status() == 401 || e.status() == 403))
      return "auth_failed";
    return "network_error";
  } catch (const std::exception&) {
    return "network_error";
  }
}

std::string _verify_gemini_key(const std::string& key) {
  if (key.empty()) return "auth_failed";
  llm::GeminiReply reply;
  try {
    auto options = llm::GeminiOptions::from_env();
    options.timeout = kCheckTimeout;
    options.connect_timeout = kCheckTimeout;
    llm::GeminiClient client(key, options);
    reply = client.list_models(kCheckTimeout);
  } catch (const std::exception&) {
    return "network_error";
  }
  if (reply.status == 200) return "ok";
  std::optional<GeminiSignals> s;
  try {
    s = gemini_signals(reply.body);
  } catch (const std::exception&) {
    return "network_error";
  }
  if (!s) return "network_error";
  if (s->reasons.count("API_KEY_INVALID")) return "auth_failed";
  if (s->status == "PERMISSION_DENIED") return "auth_failed";
  return "network_error";
}

asio::awaitable<std::string> _pair_prompt_one_key(std::string label, std::string example,
                                                  std::string help_url) {
  line("  " + _c(_BOLD, label) + "  " + _c(_DIM, "\u2014 get one at " + help_url));
  const std::string prompt = "  " + _c(_ACCENT, ">") + "  Paste " + label + " key (" + example +
                             ")  " + _c(_DIM, "or [S]kip \u2014 input hidden:") + " ";
  for (;;) {
    std::string got;
    bool eof = false, interrupted = false;
    try {
      got = co_await ask_line(prompt, true);
    } catch (const EndOfInput&) {
      eof = true;
    } catch (const KeyboardInterrupt&) {
      interrupted = true;
    }
    if (eof) {
      line("");
      co_return std::string();
    }
    if (interrupted) {
      line("");
      throw KeyboardInterrupt{};
    }
    std::string text = strip(got);
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
        text.back() == text.front())
      text = strip(std::string_view(text).substr(1, text.size() - 2));
    if (text.empty()) {
      warn_line("     Enter a key or type s to skip.");
      continue;
    }
    std::string lower = to_lower_ascii(text);
    if (lower == "s" || lower == "skip") co_return std::string();
    if (char_count(text) < 20 || split_whitespace(text).size() != 1) {
      warn_line("     That does not look like a valid key. Try again or type s to skip.");
      continue;
    }
    co_return text;
  }
}

asio::awaitable<std::string> _pair_prompt_one_key_with_verify(std::string label,
                                                              std::string example,
                                                              std::string help_url,
                                                              KeyVerifier verifier,
                                                              int max_attempts) {
  int attempts = 0;
  std::string last_rejected;
  for (;;) {
    std::string key = co_await _pair_prompt_one_key(label, example, help_url);
    if (key.empty()) co_return std::string();
    std::string result;
    {
      auto check = [verifier, key] { return verifier(key); };
      result = co_await with_async_spinner(
          "Verifying " + label + " key", detail::blocking_until_interrupt(std::move(check)));
    }
    if (result == "ok") {
      line("  " + _c(_OK, "\u2713") + "  " + label + " key verified.");
      co_return key;
    }
    if (result == "network_error") {
      line("  " + _c(_WARN, "!") + "  Could not reach " + label + " API to verify " +
           _c(_DIM, "(network error \u2014 saving without check)."));
      line("  " + _c(_DIM, "     Jobs will fail-loud at first run if the key is invalid."));
      co_return key;
    }
    ++attempts;
    last_rejected = key;
    if (attempts < max_attempts) {
      int remaining = max_attempts - attempts;
      line("  " + _c(_WARN, "!") + "  " + label + " rejected this key " +
           _c(_DIM, "(" + std::to_string(remaining) + " attempt" + (remaining == 1 ? "" : "s") +
                        " left \u2014 try again or type s to skip)."));
      continue;
    }
    line("  " + _c(_WARN, "!") + "  " + label + " rejected this key on attempt " +
         std::to_string(attempts) + "/" + std::to_string(max_attempts) + ".");
    std::string answer;
    bool eof = false, interrupted = false;
    try {
      answer = co_await ask_line(
          "  " + _c(_ACCENT, ">") + "  Save this key anyway " + _c(_DIM, "[y/N]:") + " ");
    } catch (const EndOfInput&) {
      eof = true;
    } catch (const KeyboardInterrupt&) {
      interrupted = true;
    }
    if (eof) {
      line("");
      co_return std::string();
    }
    if (interrupted) {
      line("");
      throw KeyboardInterrupt{};
    }
    std::string word = answer_word(answer);
    if (word == "y" || word == "yes") {
      line("  " + _c(_WARN, "\u26a0") + "  Saving unverified key. " +
           _c(_DIM, "Jobs will fail-loud at first run if it remains invalid."));
      co_return last_rejected;
    }
    co_return std::string();
  }
}

namespace {

asio::awaitable<void> one_key(const KeyKind& kind, bool configured, KeyVerifier verifier,
                              bool reset_cache) {
  if (configured) {
    line("  " + _c(_OK, "\u2713") + "  " + kind.label + " key " +
         _c(_DIM, "already configured \u2014 using existing source."));
    co_return;
  }
  std::string key = co_await _pair_prompt_one_key_with_verify(kind.label, kind.example,
                                                              kind.help_url, std::move(verifier));
  if (key.empty()) {
    line("  " + _c(_DIM, "\u2500") + "  Skipped " + kind.label +
         " \u2014 set later from the web app (Account \u2192 API Config).");
    co_return;
  }
  bool saved = _save_api_key_local(kind.env_name, key);
  ::setenv(kind.env_name, key.c_str(), 1);
  if (reset_cache) _reset_resolved_key_cache();
  if (saved) {
    line("  " + _c(_OK, "\u2713") + "  Saved to this machine " +
         _c(_DIM, "\u2014 survives reboots via the supervisor."));
  } else {
    line("  " + _c(_WARN, "\u26a0") + "  Could not persist \u2014 applied to this session only.");
    line("  " + _c(_DIM, "     Save permanently from the web app: Account \u2192 API Config."));
  }
}

}  // namespace

asio::awaitable<void> _pair_prompt_api_keys(std::string uid) {
  (void)uid;
  bool anthropic_present = false;
  {
    auto resolve = [] { return resolve_api_key().value_or(""); };
    anthropic_present = !(co_await run_blocking(std::move(resolve))).empty();
  }
  co_await one_key(kAnthropic, anthropic_present, &_verify_anthropic_key, true);
  line("");
  bool gemini_present = false;
  {
    auto resolve = [] { return resolve_gemini_api_key(); };
    gemini_present = !(co_await run_blocking(std::move(resolve))).empty();
  }
  co_await one_key(kGemini, gemini_present, &_verify_gemini_key, false);
}

}  // namespace zv::cli
