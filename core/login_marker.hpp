// The login marker: the file through which the `--login` command tells the workers that the
// browsers it closes were closed on purpose, and the check the workers make when a browser
// goes away.
#pragma once

#include <filesystem>

namespace zv::core {

// ~/.zelvane/login_in_progress.json, from the home folder as it is at this call.
std::filesystem::path _login_marker_path();

// Writes {"ts": <epoch ms>, "pid": <this process>} through a temporary sibling and a rename,
// so a reader never meets half a marker. Every failure is ignored.
void _write_login_marker();

// Removes the marker; a missing file and every other failure are ignored.
void _clear_login_marker();

// True while a login command holds the browsers: the marker is younger than `max_age_sec`
// and its process is alive (a marker without a pid is judged by its age alone; a pid that
// cannot be tested counts as alive). Every other failure gives false; it never throws.
bool _login_interrupt_active(long long max_age_sec = 1800);

}  // namespace zv::core
