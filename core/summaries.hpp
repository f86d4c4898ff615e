// Run summaries: when phase 2 has produced the consolidated report, a background thread asks
// the models (the cascade of core/titles.hpp) for a two-to-three-sentence summary, falls back
// to an excerpt of the findings or brief (or a stub from the topic), shapes it to at most 3
// sentences, 55 words and 320 characters, and writes it to the research document.
#pragma once

#include <optional>
#include <string>

#include "core/titles.hpp"

namespace zv::core {

std::string _summary_system_text();
std::string _summary_user_text(const std::string& topic, const std::string& brief,
                               const std::string& findings);

// Starts the "research-summary" background thread on the cut inputs and returns at once;
// nothing when all three are empty. Never throws.
void _generate_research_summary_async(const std::optional<std::string>& topic,
                                      const std::optional<std::string>& brief_text,
                                      const std::optional<std::string>& findings_text);

// The thread's body on the cut inputs: models, fallback, shaping, write to `research` (none:
// the current run's). Never throws.
void _generate_research_summary_worker(const std::string& topic, const std::string& brief,
                                       const std::string& findings,
                                       const std::optional<ResearchRef>& research = std::nullopt);

// The models' summary for the cut inputs, trimmed, or "".
std::string _try_llm_summary(const std::string& topic, const std::string& brief,
                             const std::string& findings);

// An excerpt of the findings (else the brief) ending at a sentence mark, or "Research on "
// and the topic; "" only when all three are empty.
std::string _fallback_summary(const std::string& topic, const std::string& brief,
                              const std::string& findings);

// At most 3 sentences, 55 words and 320 characters; "" when nothing is left.
std::string _shape_summary(const std::optional<std::string>& text);

}  // namespace zv::core
