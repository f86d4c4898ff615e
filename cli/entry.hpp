#pragma once

namespace zv::cli {

// The program's command-line entry, called by the launcher; returns the exit status.
int entry(int argc, char** argv);

}  // namespace zv::cli
