// Facts about the terminal that standard output goes to.
#pragma once

namespace zv::core {

// Column count of the terminal: the COLUMNS variable when it holds a positive number, else
// the size of the terminal on standard output, else 80. Read afresh at every call.
int terminal_columns();

// Whether standard output is a terminal right now.
bool stdout_is_terminal();

}  // namespace zv::core
