// Browser pause and resume: a pause closes the run's browser for its whole length (after the
// pause checkpoint is written), and a resume relaunches it on the same profile and reopens
// every unfinished agent's conversation from its saved URL.
#pragma once

#include <asio.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "control/commands.hpp"
#include "control/runtime.hpp"
#include "core/record.hpp"

namespace zv::control {

// What the resume asks of the session checks about a page just opened on a saved
// conversation: no value when it is signed in (or the check could not decide), else the
// message of the expired session. Filled by the module load. Called with its arguments by
// value and kept alive until its task ends; must not be a coroutine lambda with captures.
using AuthCheckFn =
    std::function<asio::awaitable<std::optional<std::string>>(PagePtr page, std::string platform)>;
// Replaces the hook (an empty function removes it).
void set_auth_check_hook(AuthCheckFn fn);
AuthCheckFn auth_check_hook();

// Writes the pause checkpoint (with `extra_kwargs`), publishes "pipeline_paused", closes
// `browser` when it was ever started, forgets the live pages and waits for a resume or a
// stop. True when a stop was requested. `browser` may be null, `queue_dir` empty.
asio::awaitable<bool> pause_and_close_browser(std::shared_ptr<RunBrowser> browser,
                                              std::filesystem::path queue_dir, int phase,
                                              Record extra_kwargs = nullptr);

// After a pause that returned false: restores the run state from the pause checkpoint (the
// state in memory when there is none), starts `browser` again (a failure reaches the caller
// and keeps the checkpoint), reopens each unfinished agent with a saved URL one after the
// other, registers the pages that are still signed in, publishes "pipeline_resumed" and
// deletes the checkpoint. Gives the reopened pages in the order of the saved URLs.
asio::awaitable<PageMap> resume_browser_from_checkpoint(std::shared_ptr<RunBrowser> browser,
                                                        std::filesystem::path queue_dir);

}  // namespace zv::control
