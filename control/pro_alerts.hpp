// The Pro-required cards: one card per (phase, platform) found on its free tier, and their
// withdrawal once the user has accepted the free tier. Both run on the event loop; the
// bookkeeping on `_controls` goes through its guarded fields, which the terminal reader reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zv::control {

// Lower-case platform key -> (title, details) of its card; none for a platform without copy
// of its own.
std::optional<std::pair<std::string_view, std::string_view>> _PRO_TIER_DETAILS_BY_KEY(
    std::string_view key);

// Sends the "pro_required" card for `agent` (any case) at `phase` and records it. It does
// not pause the run: the caller requests the pause itself. Errors reach the caller.
void _emit_pro_required_alert(int phase, const std::string& agent, const std::string& source = "");

// Withdraws the recorded cards (only `agent`'s when given) with a no-action warning under
// each card's alert id, and forgets them.
void _clear_pro_required_alerts(int triggered_at_phase,
                                const std::optional<std::string>& agent = std::nullopt);

}  // namespace zv::control
