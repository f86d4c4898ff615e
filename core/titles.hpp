// Run titles, and the model cascade that titles and summaries share: when phase 2 has produced
// the consolidated report, a background thread asks Claude (then Gemini) for a short title that
// reflects the findings, shapes it, and writes it to the research document unless the user
// locked the title by renaming the research.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unset_members.hpp"

namespace zv::core {

// --- The model cascade ------------------------------------------------------------------------

struct CascadeRequest {
  std::string_view tag;      // log tag, e.g. "[title-refresh]"
  std::string system;        // Anthropic `system` and Gemini `systemInstruction`
  std::string user;          // the one user message
  int max_tokens = 40;       // Anthropic max_tokens and Gemini maxOutputTokens
  double temperature = 0.3;  // Gemini only
};

// The cascade's two models, named by the outside module `models` (TITLE_HAIKU, GEMINI_TEXT),
// which stands above core: the module load installs readers of them (both required). A model
// whose reader gives "" is skipped.
struct CascadeModels {
  std::function<std::string()> claude;
  std::function<std::string()> gemini;
};
inline std::vector<std::string> unset_members(const CascadeModels& t) {
  UnsetMembers u;
  ZV_CHECK_MEMBER(u, t, claude);
  ZV_CHECK_MEMBER(u, t, gemini);
  return u.names;
}
void _set_cascade_models(CascadeModels models);
CascadeModels _cascade_models();

// Time-out of each model call of the cascade (8 s; tests shorten it).
extern std::atomic<std::chrono::milliseconds> _LLM_CALL_TIMEOUT;

// One Anthropic Messages call (model TITLE_HAIKU), then, when it gave no text, one Gemini
// generateContent call (model GEMINI_TEXT, thinking off). The trimmed answer, or "" when no
// model gave one. Failures are logged at WARN under the tag; never throws.
std::string _llm_cascade(const CascadeRequest& req);

// --- The research a thread writes to ---------------------------------------------------------

// A research document: users/<uid>/researches/<research_id>.
struct ResearchRef {
  std::string uid;
  std::string research_id;
  bool set() const { return !uid.empty() && !research_id.empty(); }
};
// The current run's research, through the cloud hooks (empty ids while no run identity is set).
ResearchRef current_research();

// --- Titles -----------------------------------------------------------------------------------

inline constexpr size_t kTopicCut = 200;
inline constexpr size_t kBriefCut = 600;
inline constexpr size_t kFindingsCut = 5000;

// Trimmed, then cut to `n` characters (not trimmed again).
std::string _cut_input(const std::optional<std::string>& text, size_t n);

// The title's system text and user text (from the cut inputs).
std::string _title_system_text();
std::string _title_user_text(const std::string& topic, const std::string& brief,
                             const std::string& findings);

// Starts the "research-title-refresh" background thread on the cut inputs and returns at once;
// nothing when all three are empty. Never throws.
void _refresh_research_title_async(const std::optional<std::string>& topic,
                                   const std::optional<std::string>& brief_text,
                                   const std::optional<std::string>& findings_text);

// The thread's body on the cut inputs: lock check, models, shaping, write, all on `research`
// (none: the current run's). Never throws.
void _refresh_research_title_worker(const std::string& topic, const std::string& brief,
                                    const std::string& findings,
                                    const std::optional<ResearchRef>& research = std::nullopt);

// The models' title for the cut inputs, trimmed, or "".
std::string _try_llm_title(const std::string& topic, const std::string& brief,
                           const std::string& findings);

// At most 7 words and 70 characters, quotes, a "Title:" prefix and trailing punctuation
// removed; "" when fewer than 3 words remain.
std::string _shape_title(const std::optional<std::string>& text);

namespace detail {
// Background title and summary threads still running (for tests that wait for them).
int background_writers_in_flight();
// Runs `body` on a detached thread named `name` (cut to the 15 characters Linux keeps),
// counted by background_writers_in_flight(). Throws std::system_error when no thread starts.
void start_background_writer(const char* name, std::function<void()> body);
// The body of a title or summary thread, on the cut inputs, for the research it was started for.
using ResearchWriter = void (*)(const std::string& topic, const std::string& brief,
                                const std::string& findings, const std::optional<ResearchRef>& research);
// Cuts the three inputs and starts the background writer `name` running `writer` on them, for
// the run identity of this moment (a late answer lands on that research, never on a later
// run's); nothing when all three are empty. A thread that does not start is logged at WARN as
// "<tag> dispatch failed: <error>". Never throws.
void start_research_writer(const char* name, const char* tag,
                           const std::optional<std::string>& topic,
                           const std::optional<std::string>& brief_text,
                           const std::optional<std::string>& findings_text, ResearchWriter writer);
// Lets the next non-2xx Gemini answer be logged again (tests).
void reset_gemini_status_warning();
// Epoch milliseconds now.
long long epoch_ms_now();
}  // namespace detail

}  // namespace zv::core
