// Model identifiers and the model-picker policy: the values that change when a platform
// renames a tier or ships a model. The identifiers are settings (an environment variable of
// the same name overrides the default) read once by `init_models` during module load; the
// policy functions are asked afresh at every use and keep nothing between calls except the
// probe and known-good records in the overlay file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"

namespace zv::outside::models {

// --- Model identifiers (empty until `init_models` has run) --------------------------------

// Computer-use model of every `agent_loop` mission.
extern std::string CUA_MODEL;
// Lighter Claude vision model: availability probe, first login and paid-tier reads.
extern std::string VISION_LIGHT_MODEL;
// Heavier Claude vision model: second login pass, unclear paid-tier re-reads.
extern std::string VISION_HEAVY_MODEL;
// Claude model of the narrator's fallback.
extern std::string NARRATOR_HAIKU;
// Claude model of run titles and summaries.
extern std::string TITLE_HAIKU;
// Gemini text model of titles, summaries and the narrator.
extern std::string GEMINI_TEXT;
// Gemini image model of panel narration and source-URL reads.
extern std::string GEMINI_NARRATE;
// Gemini image model asked once when `GEMINI_NARRATE` failed.
extern std::string GEMINI_NARRATE_FALLBACK;

// Sets every identifier from its environment variable, or its default when the variable is
// unset or blank. Called once by the module load; a later environment change has no effect.
void init_models();

// --- Phase 1 picker policy ----------------------------------------------------------------

// Word list `key` ("tier_words", "upgrade_verbs", "thinking_words", "downgrade_words") of a
// platform; each word lower case, one token of a-z, 0-9 and "+"; the first tier word names the
// top tier. Empty for an unknown platform or key.
std::vector<std::string> p1_words(std::string_view platform, std::string_view key);

// True when `text` holds one of `words` as a term: the words' tokens stand as whole, adjacent
// tokens of the lower-cased text (tokens are runs of a-z, 0-9 and "+").
bool has_term(std::string_view text, const std::vector<std::string>& words);

// Whether the platform's model picker in that phase has a thinking control separate from
// the tier.
bool has_thinking_control(std::string_view platform, int phase);

// The menu row chosen by `pick_effort_tier`: its position in the rows and its text unchanged.
struct EffortPick {
  int index = -1;
  std::string label;
};

// The row that names the best tier and no upgrade verb, or no value when no row names a
// tier. Earlier tier words rank higher; then a row naming the tier sooner; then menu order.
std::optional<EffortPick> pick_effort_tier(const std::vector<std::string>& rows,
                                           const std::vector<std::string>& tier_words,
                                           const std::vector<std::string>& upgrade_verbs);

// --- Phase 2 set-up policy ----------------------------------------------------------------

// Lower-case family word of the phase-2 model ("flash" for Gemini, "opus" for Claude); used
// as a case-insensitive pattern by page scripts. Empty for a platform without one.
std::string p2_family(std::string_view platform);

// Phase-2 picker labels: ChatGPT {"tool"}, Gemini {"thinking"}, Claude {"effort",
// "thinking": bool}. No value for another platform.
std::optional<Record> p2_labels(std::string_view platform);

// Gemini menu terms never to pick (lower case; a trailing "*" makes a prefix term). No value
// for another platform.
std::optional<std::vector<std::string>> reject_terms(std::string_view platform);

// Version number in a model label, family first ("Opus 5") then number first ("5 Opus");
// no value when neither reads (a version of 0 counts as none).
std::optional<double> parse_family_version(std::string_view text, std::string_view family);

// User turn of Claude's phase-2 computer-use set-up: family, effort, thinking, Research tool.
std::string p2_claude_setup_directive();

// Claude's part of the set-up validation: the family, effort and thinking settings and the
// Research tool the validating mission must confirm.
std::string p2_claude_validate_directive();

// --- Periodic model check and known-good versions (kept in the overlay file) ---------------

// The file holding the model-check stamps and known-good versions: the state folder's
// "model_overlay.json", formed from HOME at each call.
std::filesystem::path overlay_path();

// Whether the periodic model-menu check is due for the platform: no stamp yet, a stamp
// older than a week, or older than a day when that check saw no menu.
bool model_probe_due(std::string_view platform, const std::filesystem::path& file = overlay_path());

// Stores the check's stamp (now, and whether a menu was seen); true when it was stored.
bool record_probe(std::string_view platform, bool saw_menu,
                  const std::filesystem::path& file = overlay_path());

// Stores the version that verified into Deep Research; true when it was stored.
bool record_known_good(std::string_view platform, double version,
                       const std::filesystem::path& file = overlay_path());

// The last version recorded as known-good for the platform, or no value.
std::optional<double> p2_known_good(std::string_view platform,
                                    const std::filesystem::path& file = overlay_path());

// The version to step back to after the version in use failed: the known-good version when
// it lies more than 0.001 below `in_use`; no value otherwise (or when `in_use` is unknown).
std::optional<double> stepped_back_to(std::string_view platform, std::optional<double> in_use,
                                      const std::filesystem::path& file = overlay_path());

}  // namespace zv::outside::models
