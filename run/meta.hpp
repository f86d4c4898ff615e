// The run folder's `meta.json`: the run's summary for the web app (the research, the
// documents and audio on disk, per-agent statistics, the phase timeline), rebuilt from the
// folder and the run state at the end of each phase and on a stop or pause, merged into the
// file, and copied in part onto the research document.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cloud/research_doc.hpp"
#include "core/record.hpp"

namespace zv::run {

// What a save reads of the run state, per agent key: the latest progress snapshot, the
// progress points and the findings; and the run the save belongs to, bound when the state is
// taken: its owner and research (whose statuses it reads and whose document it copies to),
// its place among this process's saves, and the flag that abandons it.
struct MetaRunState {
  Record progress_snapshots = Record::object();
  Record progress_history = Record::object();
  Record findings = Record::object();
  cloud::RunIdentity identity;
  std::uint64_t order = 0;
  // Set by the run's clean-up when it stops waiting for the save: the save then writes nothing.
  std::shared_ptr<std::atomic<bool>> abandoned;
};
// The run state's current values (on the event loop's thread); each read guarded. Binds the
// current run's identity and the next place in the order of saves.
MetaRunState meta_run_state();

// One save. Saves of one run folder take turns, so a save that overlaps another (the
// background save after phase 3 and a stop or pause) sees its changes and keeps them; a save
// whose state was taken before that of a save already written (an earlier background save
// that finishes after a stop's) writes nothing, nor does an abandoned one (a WARN line). The
// file is replaced through a rename. Blocks (duration probes, the copy to the research
// document): the event loop uses `save_meta_async`. A failed copy to the research document
// logs a WARN line; other failures raise.
void save_meta(const std::filesystem::path& queue_dir, const std::string& topic, int phase,
               const std::string& status = "ongoing",
               const std::optional<std::string>& summary = std::nullopt);
// The same with the run state taken by the caller.
void save_meta_with(const std::filesystem::path& queue_dir, const std::string& topic, int phase,
                    const std::string& status, const std::optional<std::string>& summary,
                    const MetaRunState& state);

// Sets `completionTimeSec` of each agent key's entry of `agents` ({key: seconds}), under the
// folder's turn and through a rename like a save. Nothing when the folder has no meta.json;
// a file that is no JSON object raises.
void set_agent_completion_times(const std::filesystem::path& queue_dir, const Record& seconds_by_agent);

// From the event loop: the run state read here, the save itself off the loop.
asio::awaitable<void> save_meta_async(std::filesystem::path queue_dir, std::string topic,
                                      int phase, std::string status,
                                      std::optional<std::string> summary);

namespace detail {
// At most 60 progress points, spread evenly, keeping the first and the last.
Record reduce_progress_points(const Record& points);
// The section titles of a report as the statistics list them (before the cap of 15).
std::vector<std::string> report_section_titles(const std::string& text);
}  // namespace detail

}  // namespace zv::run
