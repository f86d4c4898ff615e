// The hotspot hint table: for every UI step that may be handed to a model looking at the screen
// (its hotspot id), what the step must achieve, where the target is and what must not be
// touched, and the visible signs of success. The hotspot dispatch and the success-path
// observer read the same row, so a vision call on a page-script miss and one on a success aim
// at the same target. Built once at module load, read-only afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.hpp"

namespace zv::browser {

// A hint record {expected_outcome, context_hint, success_signals}. Rows are shared: an alias
// id holds the very record of its target row.
using HintRow = std::shared_ptr<const Record>;

// Id -> hint record, in build order: 31 rows, then the aliases "nlm-share" (-> "p3-share")
// and "audio-download" (-> "p3-audio-download").
extern std::vector<std::pair<std::string, HintRow>> _HOTSPOT_VISION_HINTS;

// Load step: builds the table (the "1a-select-pro" row from the model policy as it is now).
void _init_hotspot_hints();

// The row of `hotspot_id`, or null when it has none. Builds the table first when the load
// step has not run yet.
HintRow _hotspot_hint_row(std::string_view hotspot_id);
// The row of `hotspot_id` as a record; an empty record for an id without a row.
const Record& _hotspot_hint(std::string_view hotspot_id);

// The "1a-select-pro" row from the model policy: ChatGPT's first tier word and whether its
// phase-1 model menu has a separate thinking toggle.
Record _p1_select_pro_hotspot();
// The same row for given policy answers (an empty word list means "pro").
Record _render_select_pro_hotspot(const std::vector<std::string>& tier_words,
                                  bool has_thinking_control);

}  // namespace zv::browser
