// The copies in progress a download's save leaves beside its destination when its process is
// killed mid-copy (`Download::save_as` copies into `saving-<pid>-<n>` and renames it into place).
#pragma once

#include <filesystem>

namespace zv::cdp {

// Removes the `saving-<pid>-<n>` files in `dir` whose process has ended: nothing else removes the
// copy of a process killed mid-copy, while a live process's copy (this one's, running late) is
// its own to finish or take back. Returns how many it removed; a folder that is missing or cannot
// be read removes none.
int remove_left_partial_saves(const std::filesystem::path& dir);

}  // namespace zv::cdp
