// ChatGPT's activity view: the miss bookkeeping of the opener and the sentence a poller logs
// when the status line could not be found. Pure functions over plain records.
#pragma once

#include <string>
#include <string_view>

#include "core/record.hpp"

namespace zv::browser {

// Offers one context's opener result to the miss record that the opener returns when nothing
// was found. A record replaces the kept miss while that is still the placeholder, or when its
// reason ranks strictly higher ("node_cap" 3, "node_cap_partial" 2, "no_match" 1, others 0);
// the copy gets `found` false and `context` `ctx_label`. `contexts` counts every offer.
void _keep(Record& miss, const Record& cand, std::string_view ctx_label);

// One sentence for a failed open, built from the opener's miss record (a missing or
// non-record value counts as empty). Never raises for absent keys.
std::string _panel_miss_reason(const Record& miss);

}  // namespace zv::browser
