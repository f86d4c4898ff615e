// Mid-run follow-ups: the input dispatcher that pastes the user's added context into every
// live agent chat that is still generating, and the two page operations it and the phase 2
// poller share (the cheap "is it generating" test and the paste-and-send of a follow-up).
#pragma once

#include <asio.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "control/runtime.hpp"

namespace zv::control {

// --- what brief delivery lends us ---

// The verified paste of brief delivery: pastes `text` into the platform's composer and checks
// that it landed, in at most `max_retries` attempts; false when it did not. Filled when brief
// delivery loads. Called with everything by value and kept alive until its task ends, so a
// lambda may stand in, but it must not be a coroutine lambda with captures.
using VerifiedPasteFn = std::function<asio::awaitable<bool>(
    PagePtr page, std::string text, std::string platform, std::string label, int max_retries)>;
// Replaces the hook (an empty function removes it).
void set_verified_paste_hook(VerifiedPasteFn fn);
VerifiedPasteFn verified_paste_hook();
// The installed paste; false while none is installed.
asio::awaitable<bool> verified_paste_brief(PagePtr page, std::string text, std::string platform,
                                           std::string label, int max_retries = 1);

// --- the page operations ---

// The stop and loading indicators of an agent's tab, one selector list per lower-cased key;
// any other key gets the generic stop button.
std::string_view stop_indicator_selectors(std::string_view platform);

// True when the tab's top-level document holds a stop or loading indicator of the platform
// (one query, no waiting, no visibility test). Any ordinary failure gives false; a
// cancellation passes through.
asio::awaitable<bool> is_agent_generating(PagePtr page, std::string platform);

// Presses End, pastes `text` through the verified paste (two attempts), then clicks the first
// enabled send button of the table, or lets the send-button script decide. True when the text
// was pasted and a send was made; a click counts as sending. Any ordinary failure gives false
// (logged as "[paste_followup] <label>: <error>"); a cancellation passes through.
asio::awaitable<bool> paste_followup(PagePtr page, std::string text, std::string platform,
                                     std::string label = "followup");

// Clicks the first enabled send button of the table, else lets the send-button script decide;
// true when a send was made. Ordinary failures of one selector move on to the next; the
// script's failure gives false; a cancellation passes through.
asio::awaitable<bool> _send_by_button(PagePtr page);

// --- the dispatcher ---

// The run's background task: every `poll_interval` seconds, while the run is neither stopped
// nor paused and a live agent is generating, takes the user's buffered context and sends it
// as one follow-up into each live agent chat that still generates. Each text reaches each
// agent once: an agent whose paste failed, and those after it, are owed the text and get it on
// a later pass (before any newer text); a text no agent received goes back to the buffer.
// Ends quietly at the first pass after a stop; a cancellation logs "[dispatcher] Cancelled"
// and ends it.
asio::awaitable<void> run_input_dispatcher(double poll_interval = 2.0);

}  // namespace zv::control
