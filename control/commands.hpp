// Run commands that act on one agent or one phase, or answer a decision card, and the seams
// the command sources share: the hand-off of `_controls` calls to the loop, the live browser
// of the run, the error-card stamps and the worker's exit.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include <string_view>

#include "core/record.hpp"

namespace zv::cdp {
class Page;
}

namespace zv::control {

// Hands one call to the run's loop without waiting for it; `what` names the call (for
// example "request_skip_phase 3") so that a trace or a test can follow the order of posts.
using PostFn = std::function<void(std::string what, std::function<void()> fn)>;

// A post through the process's loop (`core::post_to_loop`).
PostFn loop_poster();

// What run control needs of the run's live browser (the browser session implements it).
class RunBrowser {
 public:
  virtual ~RunBrowser() = default;
  // Closes the browser; never throws.
  virtual asio::awaitable<void> close() = 0;
  // Whether the browser was ever started: its context stays set after a close.
  virtual bool context_set() const = 0;
  // Launches the browser on its profile, again after a close too; throws when that fails.
  virtual asio::awaitable<void> start() = 0;
  // Opens a tab, makes it current, loads `url` (to its DOM) and gives the tab; throws when the
  // load fails.
  virtual asio::awaitable<std::shared_ptr<cdp::Page>> new_tab(std::string url) = 0;
  // Tells one launch from the next: it changes with every start that launches a browser.
  // Null for a browser that cannot tell.
  virtual const void* launch_token() const { return nullptr; }
};

// The current run's live browser, set by the orchestrator; read from any thread.
extern std::atomic<std::shared_ptr<RunBrowser>> _active_browser_ref;

// Agent key -> monotonic time of the agent's last error card. Loop thread only.
extern std::map<std::string, std::chrono::steady_clock::time_point> _AGENT_ERROR_CARD_TS;

// Ends the worker process once per process; installed by request intake at the module load
// (required). `delay_sec` is the time the run in flight
// gets before the process ends; `protect_pids` are child processes the exit leaves alive.
struct ServerExitOptions {
  double delay_sec = 3.0;
  std::vector<long long> protect_pids;
  // A user's stop: the exit waits for the run in flight to end first (its stop writes, the
  // agents' partial text), within a bound the worker derives from phase 2's stop grace.
  bool after_run = false;
};
using ServerExitHook =
    std::function<void(const std::string& source, const ServerExitOptions& options)>;
void set_server_exit_hook(ServerExitHook hook);
ServerExitHook server_exit_hook();
void _schedule_server_exit(const std::string& source, const ServerExitOptions& options = {});

// The user's Stop, one road whichever button sent it (the web app's Stop, a card's Stop, the
// local API's): posts the stop, closes the browser at once but in phase 2 (there the poll reads
// each agent's page once more for its partial text and the run's clean-up closes it), marks the
// run folder `.stop` and schedules the worker's exit `source` after the run's end.
void request_user_stop(const PostFn& post, const std::string& source);
// The web app's discard: the same stop, the web app's "terminated_by_user_discard" kept as the
// research's status, and the browser closed at once in every phase (what was saved is kept).
void request_user_discard(const PostFn& post, const std::string& source);

// Touches (creates, or refreshes the time of) a sentinel of the armed run's folder; nothing
// while no run is armed; errors are ignored.
void touch_run_sentinel(std::string_view name);
// Removes a sentinel of the armed run's folder; a missing file or any error is ignored.
void remove_run_sentinel(std::string_view name);

// A command this device will not act on: a field of the wrong type, or a value no row takes.
// The listener logs it at WARN with the command's id, deletes it and goes on with its batch.
class CommandRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Refuses the command being handled; `reason` says what is wrong with it ("field 'agent' is
// not text"). Call it before the row has posted anything.
[[noreturn]] void refuse_command(const std::string& reason);

// The agent and phase rows ("skip_agent" to "agent_decision"). Runs the row of `action` on
// the calling (listener) thread, posting its `_controls` calls through `post`; `mark_processed`
// marks the command document processed (the stop decision). False when `action` has no row
// here. A field of the wrong type (an `agent` that is not text) refuses the command.
bool run_agent_phase_command(const std::string& action, const Record& data, const PostFn& post,
                             const std::function<void()>& mark_processed);

}  // namespace zv::control
