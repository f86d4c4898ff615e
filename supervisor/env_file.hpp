// The supervisor's env file `.vx-supervisor.env`: KEY=value lines that feed the environment of
// every process of the program before it runs its command.
#pragma once

#include <filesystem>
#include <optional>

#include "core/record.hpp"

namespace zv::supervisor {

// Applies each variable of the file that the process environment does not hold yet (a value
// already set, even an empty one, wins) and returns the variables it set, in line order.
// A missing file, an unreadable one and malformed lines are reported through `log` at WARN;
// it never throws. No path: an empty record, silently.
Record _load_env_file(const std::optional<std::filesystem::path>& path);

}  // namespace zv::supervisor
