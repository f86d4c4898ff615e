// A private X display for each test process that needs one (the headful browser, the desktop
// clipboard), so that no row shares a CLIPBOARD selection, a focus or a window with another.
#pragma once

#include <string>

namespace zv::testkit {

// The display of this test process's own (":N"), started at the first call: an Xvfb that picks
// a free number itself (-displayfd) and serves this process alone. The first call sets DISPLAY to
// it for the process and everything it starts. The server ends with the process however it ends (a
// return, a crash, ctest's kill at its time-out): a small shell holds it and ends it once a
// pipe that only this process holds open closes. Throws std::runtime_error, with the server's
// own words, when it does not start within 20 s.
std::string own_display();

}  // namespace zv::testkit
