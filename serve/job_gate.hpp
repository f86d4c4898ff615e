// Between two runs of this worker: the gate that holds the next job until the web app has
// finished the previous research (or a fallback fires), and the flip of the next research
// document from "queued" to "ongoing" that tells the worker whether to run it at all.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/record.hpp"

namespace zv::serve {

// How long the web app may take for its phases after a run before the gate stops waiting.
inline constexpr std::int64_t BE_PHASES_TIMEOUT_SEC = 4200;
// The same (status, feP5State) pair for this long releases the gate.
inline constexpr std::int64_t STUCK_STATUS_RELEASE_MS = 300'000;

// Waits until the previous run's research document is final, or a fallback releases it; the
// job held meanwhile is `gate_pending_job`. Store reads run off the loop; the 2 s pause sleeps
// on the wait clock. Never throws but for cancellation.
asio::awaitable<void> _wait_for_prior_fe_completion(std::optional<Record> current_job);

// In one transaction: a "queued" research document becomes "ongoing", claimed by this worker,
// its place in line gone. "flipped", "skipped(<status>)", "missing", or none (no client, no
// ids, the transaction failed). `run_id`, when given, is the run folder the take-up had to pick
// for the research (its handed-off one was taken): the same transaction writes it as the
// research's `backendRunId`, wherever the run goes on (flipped, or already active). Blocking;
// never throws.
std::optional<std::string> _flip_queued_to_ongoing(const std::optional<std::string>& uid,
                                                   const std::optional<std::string>& research_id,
                                                   const std::optional<std::string>& run_id = std::nullopt);

namespace detail {
// Runs inside each flip attempt, before its read (true) and after it (false); tests race the
// transaction there. Unset in the program.
extern std::function<void(bool before_read)> flip_attempt_hook;
}  // namespace detail

}  // namespace zv::serve
