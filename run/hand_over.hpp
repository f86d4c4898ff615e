// The hand-over of a research to the web app once the device's part is done: one step a kill
// cannot split. The run folder's delivery says "handing over" before `beDone` is tried (with the
// needsFeTrigger marker, in one write, through the outbox), and "completed" once it landed. A
// start that finds a folder still "handing over" finishes its hand-over through the outbox.
#pragma once

#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "core/record.hpp"

namespace zv::run {

inline constexpr const char* kHandingOver = "handing over";
inline constexpr const char* kHandOverKind = "hand_over";

// "completed" or "handing over": the research is the web app's, or is being handed to it.
bool delivered_or_handing_over(const std::string& delivery_status);

// Registers the hand-over's rule, its end and the outbox's check of a folder handing over (the
// module load calls it).
void _init_hand_over();

// Hands the research over from its run folder: `fields` (beDone and what goes with it) and the
// marker. Waits for the write for a while; false when it has not landed yet (the outbox keeps
// trying it) or the hand-over did not apply.
asio::awaitable<bool> hand_over(std::filesystem::path folder, std::string topic, std::string uid, std::string rid,
                                Record fields);

// The run folder of the research `rid` of `uid` says it is being handed over.
bool folder_handing_over(const std::string& uid, const std::string& rid);

// The folder's hand-over again when its delivery says "handing over" and the outbox keeps no
// hand-over of its research (a kill came between the two). True when it put one.
bool finish_split_hand_over(const std::filesystem::path& folder);
// The same for every run folder; the number of hand-overs put.
int finish_split_hand_overs();

}  // namespace zv::run
