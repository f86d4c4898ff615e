// Which platform the program runs on and where its launcher lies: the one platform dispatch,
// low enough for every folder to ask.
#pragma once

#include <string>

namespace zv::core {

// "Windows", "Darwin" or "Linux" as the system reports its name; "Unsupported" for any other.
std::string _supervisor_platform();

// The absolute path (links resolved) of the launcher beside the main module, or of the main
// module's own file when no launcher lies beside it.
std::string _launcher_path();

}  // namespace zv::core
