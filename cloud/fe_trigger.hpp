// The hand-over of phases 4 and 5 to the web app's server once the device has finished its
// part: a marker on the research document for the web app's catch-up, and a POST to the
// server's upload route with the device user's own ID token, in a thread nobody waits for.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zv::cloud {

// Writes the marker, then (with a token) starts the POST thread. True when the thread was
// started or its start failed after a token was found.
bool _post_fe_p4p5_trigger(const std::string& uid, const std::string& research_id);

// With a token, starts the POST thread: true when it was started or its start failed after a
// token was found (the marker is written by the caller, with the hand-over).
bool _dispatch_fe_p4p5(const std::string& uid, const std::string& research_id);

// Writes {needsFeTrigger: true, needsFeTriggerAt: now} to the current run's document.
// Always false.
bool _fire_fe_p4_trigger(const std::string& uid, const std::string& research_id);

namespace detail {
// True for a base URL the token may be sent to: https://, or http:// on a loopback host.
bool token_safe_base_url(const std::string& base_url);
// The POST itself (the body of the thread).
void fe_p4p5_dispatch(const std::string& uid, const std::string& research_id,
                      const std::string& token);
// Called when a dispatch thread ends (tests wait on it); unset by default.
extern std::function<void()> on_dispatch_done;
}  // namespace detail

}  // namespace zv::cloud
