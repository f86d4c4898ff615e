/*
 * A process-wide map from agent key to set-up coroutine, filled by registration and read when a
 * tab must be set up again. It has no lock, and keys are matched exactly as given.
 */
#include "phases/hv/setup_table.hpp"

#include <map>
#include <optional>

#include "core/console.hpp"

namespace zv::phases {

namespace {

// Built on first call, so registering during static initialisation works whatever the order of the
// source files.
std::map<std::string, SetupEntry>& table() {
  static std::map<std::string, SetupEntry> entries;
  return entries;
}

}  // namespace

void register_setup_entry(const std::string& key, SetupEntry entry) { table()[key] = std::move(entry); }

void clear_setup_entries() { table().clear(); }

std::vector<std::string> setup_entry_keys() {
  std::vector<std::string> keys;
  for (const auto& [k, fn] : table())
    if (fn) keys.push_back(k);
  return keys;
}

asio::awaitable<std::optional<bool>> run_setup_entry(std::string key, cdp::PagePtr page,
                                                     std::string label) {
  auto it = table().find(key);
  // An empty function counts as no entry, as in setup_entry_keys; calling it would throw.
  if (it == table().end() || !it->second) {
    core::log("[" + label + "] no Deep Research set-up registered for " + key + " — tab left as it is",
              "WARN");
    co_return std::nullopt;
  }
  SetupEntry entry = it->second;  // a copy: an entry replaced while it runs stays alive
  const bool ok = co_await entry(std::move(page));
  co_return ok;
}

}  // namespace zv::phases
