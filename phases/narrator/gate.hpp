// The narration gate: three pure tests that every model-written narration line passes before it
// is shown. `_is_acceptable_narration` wants one declarative sentence (no question, assistant
// reply, fragment, prose or cut-off line); `_is_skip_token` recognises the SKIP answer in the
// wrappings models give it; `_too_similar_to_recent` catches a paraphrase of the previous line.
// Lengths count code points; all three are false for an empty text.
#pragma once

#include <array>
#include <string_view>

namespace zv::phases {

// First words that make a line a question.
inline constexpr std::array<std::string_view, 18> _NARR_WH_LEADING = {
    "are", "can",  "could", "did", "do",  "does", "how", "is",    "may",
    "might", "should", "what", "when", "where", "who", "why", "will", "would"};

// Phrases of a model answering as a chat assistant instead of narrating.
inline constexpr std::array<std::string_view, 26> _NARR_REFUSAL_SUBSTRINGS = {
    "i don't have",          "i do not have",       "i cannot",
    "i can't",               "i am unable",         "i'm unable",
    "i need",                "i'd need",            "could you provide",
    "could you share",       "please provide",      "lacks sufficient",
    "structured fields",     "event payload",       "to construct a specific",
    "to write a precise",    "to write a tight",    "without more",
    "more recent event",     "more concrete",       "more specific",
    "the events show only",  "the event log shows", "the entry shows only",
    "the log indicates",     "based on the data"};

// Last words that betray a sentence cut off before its end.
inline constexpr std::array<std::string_view, 17> _NARR_STOPWORD_TAILS = {
    "about", "and", "as", "at", "by", "for", "from", "in", "into",
    "of",    "on",  "or", "over", "the", "through", "to", "with"};

// Words that are not content words in the paraphrase test.
inline constexpr std::array<std::string_view, 45> _NARRATION_STOPWORDS = {
    "a",      "across", "after", "an",     "and",    "as",     "at",      "be",    "been",
    "before", "being",  "by",    "during", "for",    "from",   "having",  "in",    "into",
    "is",     "it",     "its",   "no",     "not",    "now",    "of",      "off",   "on",
    "onto",   "or",     "over",  "so",     "still",  "than",   "that",    "the",   "then",
    "these",  "this",   "those", "to",     "under",  "while",  "with",    "without", "yet"};

// True when `s` (already stripped by the caller) may be shown as a narration line.
bool _is_acceptable_narration(std::string_view s);

// True when `text` is the skip token: SKIP in quotes, apostrophes or backticks, with a final
// ".", "," or "!", after "Output:", or followed by a blank or a line break and more text.
bool _is_skip_token(std::string_view text);

// True when the content words (runs of four or more ASCII letters, lower-cased, minus the
// stopwords) of both texts number at least four and their Jaccard index reaches `threshold`.
bool _too_similar_to_recent(std::string_view new_text, std::string_view prev_text,
                            double threshold = 0.65);

}  // namespace zv::phases
