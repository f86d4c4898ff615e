// The supervisor's env file `.vx-supervisor.env`: KEY=value lines that feed the environment of
// every process of the program before it runs its command.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace zv::supervisor {

// Applies each variable of the file that the process environment does not hold yet (a value
// already set, even an empty one, wins) and returns the variables it set, in line order.
// A missing file, an unreadable one and malformed lines are reported through `log` at WARN;
// it never throws. No path: an empty record, silently.
Record _load_env_file(const std::optional<std::filesystem::path>& path);

// What the file gives each name, read as the loader reads it (the first line of a name
// counts) but without touching the process environment: the values a process started with
// only this file would see. A missing or unreadable file gives an empty record; malformed
// lines are skipped silently. Never throws.
Record _env_file_values(const std::filesystem::path& path);

// A name the file gives on more than one line: the line numbers of its entries, in order. The
// first counts (every reader of the file keeps it); the others are read by none.
struct RepeatedEntry {
  std::string name;
  std::vector<int> lines;
};
// The names the file gives more than once, in the order of their first lines, read as
// `_env_file_values` reads the file (a skipped line is no entry). Never throws.
std::vector<RepeatedEntry> _env_file_repeats(const std::filesystem::path& path);

// Lays down the env file at `_SUPERVISOR_ENV_FILE_DEFAULT_PATH` from the template
// `scripts/vx-supervisor.env.example` of the program folder when nothing is there yet; true
// when this call wrote it. The copy is made owner-only from the start and put in place only
// while the place is still empty, so an env file made meanwhile (by the key writer) is kept.
// A missing template or a failed copy is one WARN line and false; it never throws.
bool _seed_env_file_if_missing();

namespace detail {
// The same for given paths; `before_place` runs after the existence check (tests).
bool seed_env_file(const std::filesystem::path& target, const std::filesystem::path& tmpl,
                   const std::function<void()>& before_place = {});
}  // namespace detail

}  // namespace zv::supervisor
