// The writes that end or cancel a research, through the outbox: a status patch with the rule it
// is written under, and the loop's way to put one and wait for it a while.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "cloud/outbox.hpp"
#include "core/record.hpp"

namespace zv::cloud {

// The status patch of an end. Under its rule it is written only over a status that is not
// final (unless `over_final`), only over one of `over` when that is given, and, with
// `keep_phase`, with the phase the research shows (`phase` and `currentPhase`).
struct StatusEnd {
  Record patch = Record::object();
  std::vector<std::string> over;
  bool over_final = false;
  bool keep_phase = false;
  bool over_hand_over = false;  // the user's own word: written over a hand-over too
  std::string what = "end";
};

// The kind of a status end's entries.
inline constexpr const char* kStatusEndKind = "status_end";

// The entry of a status end.
outbox::Entry status_end_entry(const std::string& uid, const std::string& rid, const StatusEnd& end);

// Registers the status end's rule (the module load calls it).
void _init_end_writes();

// The status end's rule, for a kind that writes as a status end does and has an end of its own.
outbox::Verdict status_end_rule(const std::optional<Record>& doc, const outbox::Entry& entry);

// Keeps `entry` in the outbox (off the loop), then waits for it to end for at most `bound` of
// real time; empty while it is still kept (it lands later).
asio::awaitable<std::optional<outbox::Ended>> end_write(outbox::Entry entry, std::chrono::steady_clock::duration bound);
// The same from a thread that may block.
std::optional<outbox::Ended> end_write_blocking(outbox::Entry entry, std::chrono::steady_clock::duration bound);

// How long a writer waits for its end to land before it goes on and leaves it to the outbox.
inline constexpr std::chrono::seconds kEndWriteWait{10};

// Whether a research of `status` is final: no end is written over it unless it says so.
bool final_status(const std::string& status);

// The phase a research shows: `currentPhase`, else `phase`, else 0.
int shown_phase(const Record& doc);

}  // namespace zv::cloud
