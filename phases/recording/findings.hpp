// Findings of a finished report: for each URL the agent consulted, the sentence of the
// report that cites it, with the title of the section it stands in.
#pragma once

#include <string>
#include <vector>

#include "core/record.hpp"

namespace zv::phases {

// At most this many findings per report.
inline constexpr size_t kMaxFindings = 12;

// A list of {url, snippet (plain prose, at most 280 characters), sourceTitle (the section's
// heading, else the URL's host; at most 80 characters)}, in the order of `source_urls`.
// A URL that is empty, repeated, absent from the report or cited in too short a stretch of
// text gives none. Pure; never fails on text input.
Record _extract_findings(const std::string& report_md, const std::vector<std::string>& source_urls);

}  // namespace zv::phases
