// The small `zelvane` executable: hands the command line to the core's entry point.
#include "cli/entry.hpp"

int main(int argc, char** argv) { return zv::cli::entry(argc, argv); }
