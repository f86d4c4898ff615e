// Pure computations over a probe snapshot: the surface fingerprint, the semantic match of an
// intent's hints, the selector strategies of a matched element and the shadow decision.
#pragma once

#include <optional>
#include <string>

#include "core/plugin_api.hpp"

namespace zv::mendrel {

inline constexpr double _MATCH_SCORE_MAX = 2.0;

// 12 lower-case hex digits of the SHA-1 of the sorted role|name|text anchors of the visible
// elements (an absent snapshot counts as empty).
std::string ui_fingerprint(const Record& snap);

// {element, confidence, reason} of the best-scoring visible element, or none. Malformed input
// (an element that is no record, a member of the wrong kind) throws.
std::optional<Record> semantic_match(const Record& snap, const Record& signal_hints);

// One to five strategies {by, value}, most durable first.
Record selector_inference(const Record& element);

// {ui_fingerprint, match_found} and, on a match, the match's confidence, reason, role, name,
// first strategy and strategy list.
Record shadow_heal_decision(const Record& snap, const Record& intent);

// The lowercase hex SHA-1 of `bytes`.
std::string sha1_hex(const std::string& bytes);

}  // namespace zv::mendrel
