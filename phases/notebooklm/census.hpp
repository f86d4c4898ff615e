// Which of a list of expected file names the notebook's Sources panel shows right now: one
// page script per census, run against the structured source rows (or, when the page has none,
// against the body text). Every upload route judges its work by it.
//
//   NlmCensus c = co_await _nlm_visible_source_names(page, {"chatgpt.md", "gemini.md"});
//   NlmCensus s = co_await _nlm_census_settled(page, names, 5, 3.0);   // until all show
//
// A full file name counts anywhere in the harvested text; a bare stem ("gemini" for
// "gemini.md") only inside one row, since report prose is full of agent names. Names compare
// case-sensitively.
#pragma once

#include <asio.hpp>

#include <set>
#include <string>
#include <vector>

#include "cdp/page.hpp"

namespace zv::phases {

// One census: the expected names judged present (always a subset of them) and the number of
// structured rows harvested, -1 when none was found (the body was searched) or the census
// failed; `failed` when the page could not be read at all (nothing is known of its sources).
struct NlmCensus {
  std::set<std::string> present;
  int row_count = -1;
  bool failed = false;
};

// The census page script: (expected names) -> {present: [...in expected order], rowCount}.
extern const std::string _NLM_CENSUS_JS;

// One census of `page`. Never raises: a failure is a DEBUG line and {empty, -1, failed}; a
// cancellation passes.
asio::awaitable<NlmCensus> _nlm_visible_source_names(cdp::PagePtr page,
                                                     std::vector<std::string> expected_names);

// Censuses until every expected name is present or `attempts` (at least one) are used,
// `interval_s` apart; no wait after the last. Only the last census counts.
asio::awaitable<NlmCensus> _nlm_census_settled(cdp::PagePtr page,
                                               std::vector<std::string> expected_names,
                                               int attempts = 4, double interval_s = 3.0);

}  // namespace zv::phases
