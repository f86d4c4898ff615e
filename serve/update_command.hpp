// The device's "update" and "check-update" commands (worker 1): the owner's update of the
// backend behind its guards, and the on-demand look for a newer version.
#pragma once

#include <asio.hpp>

#include <optional>
#include <string>

#include "core/record.hpp"

namespace zv::serve {

// Guards (device read, owner, in flight, supervised, busy), then the self-update; on "started"
// the worker exits after 1.5 s sparing the waiter. Every outcome but a failed device read is
// reported in `updateStatus`. Blocking, on the command listener's thread.
void _handle_update_command(const Record& data, const std::string& device_id,
                            const std::optional<asio::any_io_executor>& loop);

// Republishes the version fields from a fresh look with `versionCheckedAt`. Never throws for an
// ordinary failure.
void _handle_check_update_command(const std::string& device_id);

}  // namespace zv::serve
