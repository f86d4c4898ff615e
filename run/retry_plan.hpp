// Whether a failed run restarts itself silently from its run folder. The plan reads files
// only and writes nothing, so the failure handler and the clean-up that ask it in turn get
// the same answer.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace zv::run {

// Silent retries after browser crashes, per run.
inline constexpr int BROWSER_CRASH_MAX_RETRIES = 2;

// True when the error means the page or the browser went away: the browser layer's
// target-closed and connection-closed errors, any error whose type name holds
// "targetclosed", or a text naming a closed page, context or browser.
bool _is_browser_close_error(const std::exception& e);
bool _is_browser_close_error(const std::exception_ptr& e);

struct AutoRetryPlan {
  bool will_retry = false;
  int phase = 0;
  bool is_browser_crash = false;
  bool operator==(const AutoRetryPlan&) const = default;
};

// `resume_folder` is the folder the run was started with (none for a fresh run);
// `failure_kind` is "browser_crash" for a crash; `crash_count` the crash retries so far.
// A failure of the resume detection raises.
AutoRetryPlan _plan_pipeline_auto_retry(const std::optional<std::filesystem::path>& queue_dir,
                                        const std::optional<std::filesystem::path>& resume_folder,
                                        const std::string& failure_kind, int crash_count);

}  // namespace zv::run
