// The unpair command (`--unpair`, with `--deep`): disconnects this machine from the account for
// good. The device's stuck runs are stopped and the device is released on the web app's server
// while the keystore still holds its token; then the local pairing, the keystore, the service
// manager's artefact and every supervisor daemon and worker of this user go. `--deep` also
// wipes the pair-time API keys, the workers' transient files and the browser profiles.
#pragma once

#include <optional>
#include <string>

namespace zv::cli {

// Prints every step. True when everything it says it clears was cleared; false when the
// keyring could not be reached for a paired machine, a file or the service manager's artefact
// could not be removed, the server did not release the device, or a process would not stop.
// Ctrl+C is not caught.
bool run_unpair(bool deep);

// The release answer as the command reads it: the `action` of a JSON object body when it is
// "retired" or "left-shared"; no value for anything else.
std::optional<std::string> _release_action(const std::string& body);

}  // namespace zv::cli
