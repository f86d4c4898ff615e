// The public links phase 2 found for the agents' reports, kept in the run folder: the run
// state that holds them (`agent_share_urls`) starts empty at every run start, so a run resumed
// past phase 2 (a new process, a Resume) would otherwise hand phase 3 the conversations'
// own addresses, and links.json, delivery.json and the local API would name those instead of
// the public links the research document names.
#pragma once

#include <filesystem>

#include "core/record.hpp"

namespace zv::run {

// `share_links.json` of the run folder.
std::filesystem::path share_links_file(const std::filesystem::path& queue_dir);

// Writes the share records (display name -> {url, kind, label, verified}) whole, through a
// rename. Raises on a failed write.
void save_share_links(const std::filesystem::path& queue_dir, const Record& shares);

// The records the run folder keeps; an empty map when the file is missing or unreadable.
Record load_share_links(const std::filesystem::path& queue_dir);

// Puts the kept records into the run state for each agent it has no record of (a fresh run
// state after a restart), leaving what this process found itself. Failures are logged.
void restore_share_links(const std::filesystem::path& queue_dir);

}  // namespace zv::run
