// The hand-over of a research to the web app once the device's part is done: one step a kill
// cannot split. The run folder's delivery says "handing over" before `beDone` is tried (with the
// needsFeTrigger marker, in one write, through the outbox), and "completed" once it landed (the
// research's own final status when it was final before the hand-over; "hand-over refused" when
// the store refused it for good). A start that finds a folder still "handing over", and the
// running worker's slow loop, finish its hand-over through the outbox.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "core/record.hpp"

namespace zv::run {

inline constexpr const char* kHandingOver = "handing over";
inline constexpr const char* kHandOverKind = "hand_over";
// The delivery of a hand-over the store refused for good: nothing hands it over again.
inline constexpr const char* kHandOverRefused = "hand-over refused";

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

// The folder's hand-over again when its delivery says "handing over" and no outbox of the device
// keeps a hand-over of its research (a kill came between the two). With `at_least`, only a
// delivery that has said so that long (a sibling's hand-over under way is left to it). True
// when it put one.
bool finish_split_hand_over(const std::filesystem::path& folder, std::chrono::seconds at_least = {});
// The same for every run folder; the number of hand-overs put.
int finish_split_hand_overs(std::chrono::seconds at_least = {});

}  // namespace zv::run
