// How the ChatGPT scraper folds its readings (host page, side panel, in-turn drawer, Deep
// Research frame) into one working record, and how it settles status and phase at the end.
// Pure functions over plain records: a list missing from the record counts as empty, a
// number as 0.
#pragma once

#include <string>
#include <vector>

#include "browser/progress.hpp"
#include "core/record.hpp"

namespace zv::browser::chatgpt {

// Link union: appends the new addresses to `source_urls`; the union replaces the list (first
// 50, `sources` its length) only when it holds more than `sources` says.
void merge_links(Record& r, const Record& urls);
// A list replaces the record's list under `key` when it is not empty and strictly longer.
void take_longer(Record& r, const char* key, const Record& list);
// Appends steps whose first 80 characters are new; keeps the last 15.
void merge_steps(Record& r, const Record& steps);

// The side-panel record (only when `panel_found`), the inline drawer record and the Deep
// Research frame record; an empty or missing record changes nothing.
void merge_side_panel(Record& r, const Record& panel);
void merge_inline_activity(Record& r, const Record& drawer);
void merge_research_frame(Record& r, const Record& frame);
// After a plan-row walk: its steps, and its live row as the activity line when it says more.
void merge_plan_rows(Record& r, const Record& plan);

// Builds steps when there are none, settles `progress`, `plan`, `status` and `phase`, and
// removes the working keys `has_stop_btn`, `dr_active` and `dr_done_text`.
void settle(Record& r);

}  // namespace zv::browser::chatgpt
