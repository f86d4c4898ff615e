// How long a phase usually takes, in minutes, as the progress events tell the web app. The
// analytics that learn it live higher up; they fill this seam at load. Unset, it answers the
// default table.
#pragma once

#include <functional>

namespace zv::phases {

using ExpectedMinutesFn = std::function<double(int phase)>;

// Installs the learned figure (null puts the default table back). Call at load, on the loop.
void set_expected_minutes_hook(ExpectedMinutesFn fn);

// The hook's answer, else the default table {0: 0.2, 1: 27, 2: 55, 3: 15, 4: 8, 5: 4}, 10 for
// any other phase.
double get_expected_minutes(int phase);
// The default table alone.
double _default_expected_minutes(int phase);

}  // namespace zv::phases
