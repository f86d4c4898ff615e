// The run's first stage ("Initializing"): the automation browser on this worker's profile, the
// run-start cookie scrub, the computer-use check, the optional per-platform sign-in and
// paid-tier check, the Anthropic key check and the tab clean-up. What it cannot settle becomes
// a decision card and, mostly, a pause; its stop exits end the run (`RunContext::ended`).
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "run/pipeline.hpp"

namespace zv::run {

struct PreflightPlatform {
  std::string label;  // "ChatGPT"
  std::string key;    // "chatgpt"
  bool operator==(const PreflightPlatform&) const = default;
};

// The platforms the run needs, in the fixed order ChatGPT, Gemini, Claude, NotebookLM: the
// three agents unless the job's `config` "agents" map sets them false (a `config` that is no
// map, or a missing entry, counts as on), NotebookLM unless phase 3 is skipped.
std::vector<PreflightPlatform> preflight_platforms(const std::optional<Record>& config,
                                                   const std::set<int>& skip_phases);

// How a launch failed, as the session layer tells it: no browser to run, a browser that ran
// and did not come up, or neither known (any other error).
enum class LaunchFailure { unknown, not_found, started };

// The launch card's details for a launch error: the profile held elsewhere (read from the
// text, whatever the kind), the browser not installed, or a browser that couldn't start. An
// error of unknown kind is read from its text: "executable", "chromium" or "browser" in it
// reads as not installed.
std::string browser_launch_details(std::string_view error_text, LaunchFailure kind = LaunchFailure::unknown);

// Whether the run configuration skips the sign-in check: its "skipInitVerify" entry taken as a
// truth value, true when absent or when the configuration is no map.
bool skip_verify_pref(const Record& pipeline_config);

// The spacing between two new check tabs is drawn from a generator that tests can seed.
void _seed_preflight_spacing(std::uint32_t seed);
// The next spacing, uniform in [2.5, 4.5] seconds.
double _next_preflight_spacing();

// The stage. A stop exit emits its "pipeline_stopped" and sets `ctx.ended`; every other
// failure reaches the caller.
asio::awaitable<void> run_phase0(RunContext& ctx);

}  // namespace zv::run
