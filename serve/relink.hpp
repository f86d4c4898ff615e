// Every worker's relink after the owner reset the pair code (the device's credentials
// revoked): while the Firestore client is gone with the reason "revoked" it waits for the web
// app to hand this device a new sign-in token under its stored poll secret, stores the new
// refresh token, confirms the device and ends the process with status 0 so that a fresh worker
// starts on the new credentials. After an hour of failed attempts it gives up the same way.
#pragma once

#include <asio.hpp>

namespace zv::serve {

// The cap on one revoked episode, in seconds.
inline constexpr int MAX_RECOVERY_WALLCLOCK_SEC = 3600;
// How long one attempt waits for the new code to be entered.
inline constexpr double kRelinkCodeWindowSec = 900;

// Runs until cancelled or until it ends the process; the serve start-up starts it on every
// worker.
asio::awaitable<void> _revoked_recovery_loop();

}  // namespace zv::serve
