// The run's user-source manifest `.p2_sources.json`: which user files the run downloaded into
// its `documents/` folder, and the once-only decision whether they go to the phase-2 agents.
// Every function here is synchronous and never throws for a file or format problem: it logs
// one "[p2-sources]" line and leaves the file as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zv::phases {

// `queues` beside the main module / the armed run's name; no value while no run is armed.
std::optional<std::filesystem::path> _p2_run_dir();
// The run folder's `.p2_sources.json`; no value while no run is armed.
std::optional<std::filesystem::path> _p2_sources_manifest_path();

// Records `names` after the names already listed (each name once, first position kept) and
// adds `attach_to_p2` false when the manifest has none. Creates the manifest.
void _write_user_sources_manifest(const std::vector<std::string>& names);

// Records the decision once: `attach_to_p2` = `attach` and a non-empty list, `decided` true.
// With `only` (the sources phase 1 could not attach), just those of the listed names go: they
// are recorded as `p2_files`, and `attach_to_p2` holds only when one of them is listed. A
// decided or missing manifest is left alone.
void _finalize_p2_source_decision(bool attach,
                                  const std::optional<std::vector<std::string>>& only = std::nullopt);

// Undoes a recorded decision (`decided`, `attach_to_p2` false, no `p2_files`) so that it is
// made again: the brief it was made for was replaced. A missing manifest is left alone.
void _reopen_p2_source_decision();

// The paths under `documents/` of the files that go to phase 2 (`p2_files` when recorded,
// else every listed file) when the decision was to attach; a name whose file is missing or
// not a regular file is skipped. A name that is not a plain file name of `documents/` (a
// separator, "." or "..", a link leading out) is skipped with a warning.
std::vector<std::string> _read_p2_source_paths();

// The names the manifest lists, decided or not, that are plain file names of `documents/`;
// none when there is no manifest or it cannot be read.
std::vector<std::string> _read_user_source_names();

}  // namespace zv::phases
