// AI-worded card copy: after a flagged card has gone out with its template copy, a language
// model may draft a sharper title and details; the draft is held against fixed rules and, if
// the card is still live when it comes back, the card is emitted again in place. Purely best
// effort: nothing here logs, and every failure leaves the template card as it was.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/loop.hpp"
#include "core/record.hpp"

namespace zv::control {

// What the emitter hands to one upgrade, taken from the card it has just emitted.
struct UpgradeRequest {
  std::string decision_id;
  std::string alert_id;
  std::string intent;
  std::optional<int> phase;
  std::optional<std::string> agent;
  std::string base_title;
  std::string base_details;
  Record facts = nullptr;
  Record actions = Record::array();
};

// The switch: VX_ALERT_AI_COPY, trimmed and lower-cased, is "1", "true" or "yes". Read on
// every call.
bool _alert_ai_copy_enabled();

// Starts `_upgrade_alert_copy` as a task of the running loop and holds it in
// `_alert_copy_tasks` until it ends. Off the loop thread it does nothing. Never raises.
void _spawn_alert_copy_upgrade(UpgradeRequest req);

// The running upgrade tasks (the key is a per-process serial). Loop thread only.
extern std::map<std::uint64_t, core::Task> _alert_copy_tasks;

// One upgrade: the draft on the blocking pool, then, with no suspension between them, the
// liveness test and the in-place re-emit. Lets out nothing but its own cancellation.
asio::awaitable<void> _upgrade_alert_copy(UpgradeRequest req);

// The request to the text model (blocking): the accepted (title, details) or none. Never
// raises. `intent` takes no part in the request.
std::optional<std::pair<std::string, std::string>> _draft_alert_copy(
    const std::string& intent, const std::string& base_title, const std::string& base_details,
    const Record& facts, const Record& actions);

// Parses the model's reply (code fence and text around the outermost braces removed) and
// holds it against the rules: lengths, links, domain-like words, IP addresses, markup,
// credential words and buttons the card does not have. None on any violation; never raises.
std::optional<std::pair<std::string, std::string>> _parse_and_validate_alert_copy(
    const std::string& text, const std::vector<std::string>& allowed_labels);

// The button words the validator watches for.
const std::set<std::string>& _ALERT_COPY_KNOWN_LABELS();

// The credential-word pattern (case-insensitive).
extern const char* const _ALERT_COPY_CRED_RE;

// --- the seam to the live narrator's text call ---

// (reply text trimmed, 200); ("", 429) on a rate limit; (none, 0) when no model could be
// asked. Blocking; called on a pool thread.
using TextNarratorFn = std::function<std::pair<std::optional<std::string>, int>(
    const std::string& system, const std::string& user_msg, const std::string& gemini_key,
    bool use_gemini, Record* err_holder, int max_tokens)>;

// Installed by the narrator at the module load; a test of this layer alone leaves it unset,
// which means no model is reachable. Thread-safe.
void set_text_narrator(TextNarratorFn fn);
TextNarratorFn text_narrator();

// Calls the installed narrator: (none, 0) without one.
std::pair<std::optional<std::string>, int> _call_text_narrator(
    const std::string& system, const std::string& user_msg, const std::string& gemini_key,
    bool use_gemini = true, Record* err_holder = nullptr, int max_tokens = 200);

}  // namespace zv::control
