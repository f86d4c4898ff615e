/*
 * Saves phase 2's share records as one JSON map and merges them back into the shared run state.
 * Loading turns a missing or malformed file into an empty map, so restoring then adds nothing.
 */
#include "run/share_links.hpp"

#include <exception>

#include "control/runtime.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"

namespace zv::run {

namespace fs = std::filesystem;

fs::path share_links_file(const fs::path& queue_dir) { return queue_dir / "share_links.json"; }

void save_share_links(const fs::path& queue_dir, const Record& shares) {
  // A value that is not a map is stored as an empty one, which keeps the file in the form
  // `load_share_links` accepts.
  core::write_file_atomic(share_links_file(queue_dir), (shares.is_object() ? shares : Record::object()).dump(2));
}

Record load_share_links(const fs::path& queue_dir) {
  std::error_code ec;
  if (!fs::is_regular_file(share_links_file(queue_dir), ec)) return Record::object();
  auto parsed = core::parse_record(core::read_file(share_links_file(queue_dir)).value_or(""));
  if (!parsed || !parsed->is_object()) return Record::object();
  return *parsed;
}

void restore_share_links(const fs::path& queue_dir) {
  try {
    const Record kept = load_share_links(queue_dir);
    Record& shares = control::_runtime.agent_share_urls;
    if (!shares.is_object()) shares = Record::object();
    size_t restored = 0;
    for (const auto& [name, record] : kept.items()) {
      // A record already in the run state wins over the kept one, so calling this again adds
      // nothing; malformed entries are passed over singly.
      if (!record.is_object() || shares.contains(name)) continue;
      shares[name] = record;
      ++restored;
    }
    if (restored > 0)
      core::log("[Phase 3] " + std::to_string(restored) + " share link record(s) of phase 2 restored from the run folder");
  } catch (const std::exception& e) {
    core::log(std::string("[Phase 3] share links of phase 2 not restored: ") + e.what(), "WARN");
  }
}

}  // namespace zv::run
