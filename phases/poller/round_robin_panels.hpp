// What the phase 2 poller's side-panel steps merge into a leg's progress snapshot, as pure
// functions on records, and the two computer-use missions that open a panel. The steps
// themselves are members of `RoundRobinPoll` (round_robin_panels.cpp, round_robin_narration.cpp).
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "browser/browser.hpp"
#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"
#include "core/record.hpp"

namespace zv::phases {

// Claude's tracking record into the snapshot. Only a record with source URLs merges: its
// `source_urls`, `steps`, `sections` and `tool_uses` are appended to the snapshot's (repeats
// dropped at their first place), `sources` becomes the merged URL count, `partial_text_len`
// the larger value and `artifact_count` the record's. False (snapshot untouched) otherwise.
bool _merge_claude_artifact(Record& progress, const Record& data);

// ChatGPT's activity-panel record into the snapshot: the lists joined, `sources` the merged
// URL count (also when smaller), `source_items` rebuilt by URL (at most 50), the larger
// `searches` and `partial_text_len`, `panel_open` true, the panel's `progress` only when the
// snapshot has none.
void _merge_chatgpt_panel(Record& progress, const Record& panel);

// What the vision URL merge did: the union grew (`source_urls` and `sources` replaced) and
// the counts the log line reports.
struct VisionUrlMerge {
  bool grew = false;
  size_t returned = 0;
  size_t existing = 0;
  size_t kept = 0;
};
// The read URLs appended to the snapshot's `source_urls` (new ones only, in their order), cut
// to 50; `sources` becomes the cut list's length. Unchanged when nothing new was read.
VisionUrlMerge _merge_vision_urls(Record& progress, const std::vector<std::string>& urls);

// Whether a leg asks for a panel narration: an agent older than 20 s showing almost nothing,
// an open panel after 30 s, or the forced cadence (every `GEMINI_NARRATE_FORCE_EVERY_N`-th
// tick of `poll_interval` seconds of the agent's age).
bool _p2_narration_due(const Record& progress, long long elapsed_sec_now, long long poll_interval);

// The computer-use missions that open Claude's first artifact card and ChatGPT's activity
// view: five turns on `page`, bounded at 120 s (`core::TimeoutError` past it).
asio::awaitable<Record> _claude_p2_cua(const core::llm::AnthropicClient* client, browser::BrowserPtr browser,
                                       bool verbose, cdp::PagePtr page);
asio::awaitable<Record> _cgpt_p2_cua(const core::llm::AnthropicClient* client, browser::BrowserPtr browser,
                                     bool verbose, cdp::PagePtr page);

// The user messages of the two missions.
extern const char* const _CLAUDE_P2_CUA_MESSAGE;
extern const char* const _CGPT_P2_CUA_MESSAGE;

}  // namespace zv::phases
