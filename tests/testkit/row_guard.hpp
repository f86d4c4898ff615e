// The test process's guard (row_guard.cpp): what a row leaves running when it ends, however it
// ends, is ended after it and its temporary folders are removed.
#pragma once

#include <filesystem>

namespace zv::testkit {

// Starts the guard of this test process and marks the process's environment with the row's
// token, which all it starts inherits. Called once, before the first test, by the listener every
// test executable links; `program_dir` is the run's program folder, removed by the guard too.
// False when the guard could not start (the row runs on without it).
bool start_row_guard(const std::filesystem::path& program_dir);

// Tells the guard of a temporary folder of the row's: made (`made`), or removed again. What runs
// with its home inside a folder the row made is the row's too.
void note_row_folder(const std::filesystem::path& dir, bool made);

}  // namespace zv::testkit
