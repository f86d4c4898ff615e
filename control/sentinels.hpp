// The control words a run folder keeps on disk: `.pause` (the user paused the run) and `.stop`
// (the run was stopped or cancelled and must not run again). Every write and removal of them
// goes through here. A live run's folder loses them only through the run's own controls (its
// command listener's rows and its end); every other road only adds them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zv::control {

inline constexpr std::string_view kPauseSentinel = ".pause";
inline constexpr std::string_view kStopSentinel = ".stop";

// A run id that names one folder right under the queues folder.
bool plain_run_folder_name(std::string_view run_id);

// Writes `name` into `dir` with `text` (the folder is made when missing), or refreshes its time
// when it is there already. Throws when that fails.
void write_sentinel(const std::filesystem::path& dir, std::string_view name, std::string_view text = {});
// Removes `name` from `dir`; a missing file is no failure. Throws when the removal fails.
void remove_sentinel(const std::filesystem::path& dir, std::string_view name);
bool has_sentinel(const std::filesystem::path& dir, std::string_view name);

// The folder `queues/<run_id>` of a run, by its id; none for an id that is no plain folder name.
std::optional<std::filesystem::path> run_folder_of(std::string_view run_id);

// `.stop` in the run folder `queues/<run_id>` (made when missing): what a cancel, a reset or a
// dropped resume leaves for the run that works there, or would. False when the id is no plain
// folder name or the write fails; nothing throws.
bool touch_stop(std::string_view run_id);

}  // namespace zv::control
