// The Deep Research set-up of a platform's tab, by agent key: the set-up stages fill their
// entries at load, and the steps that have to set a tab up again (after a verification wall
// reloaded it, after a file went into the composer) run them from here, below those stages.
#pragma once

#include <asio.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cdp/page.hpp"

namespace zv::phases {

// Sets the tab up for Deep Research; true when it ended in Deep Research mode.
using SetupEntry = std::function<asio::awaitable<bool>(cdp::PagePtr page)>;

// Adds or replaces the entry of `key` (lower case). Call at load, on the loop's thread.
void register_setup_entry(const std::string& key, SetupEntry entry);
// Removes every entry.
void clear_setup_entries();
// The keys that have an entry, sorted.
std::vector<std::string> setup_entry_keys();

// Runs the entry of `key` on `page`: its answer, or none when `key` has no entry (after the
// WARN line "[label] no Deep Research set-up registered for <key> — tab left as it is").
// What the entry raises reaches the caller.
asio::awaitable<std::optional<bool>> run_setup_entry(std::string key, cdp::PagePtr page,
                                                     std::string label);

}  // namespace zv::phases
