// The sign-in command: the user's own Chrome opened on every worker profile in turn, after a
// running backend's browsers were closed at a checkpoint (only when the user agrees), and a
// summary of what is signed in with the commands to type next.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <string>

namespace zv::cli {

// Runs to the end on the caller's loop. A declined or unanswered confirmation ends it early
// (true); end of input and Ctrl+C inside the walk of the existing profiles reach the caller.
// False when a profile it walked ended without every platform's session (the summary names
// them) or Chrome could not be opened.
asio::awaitable<bool> run_login();

namespace detail {
// Puts `check` in the place of `_backend_is_running` (empty restores it). For tests.
void set_backend_check_for_tests(std::function<bool()> check);

// A run title as the command shows it: control characters (C0, DEL, C1) dropped, then cut to
// 48 characters (47 and "…").
std::string shown_run_title(const std::string& title);
}  // namespace detail

}  // namespace zv::cli
