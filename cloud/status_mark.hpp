// The research's status mark: a count of the direct writes of a research document's top-level
// `status` or `phase` that this process has made (the run's own, a cancel's, a reset's, the
// watchdog's), moved as each write is decided. A meta copy taken at one mark and written at
// another carries a status older than the last direct one, so it leaves `status` and `phase`
// as they are.
#pragma once

#include <cstdint>
#include <string>

namespace zv::cloud::detail {

std::uint64_t status_write_mark(const std::string& research_id);
void note_status_write(const std::string& research_id);

}  // namespace zv::cloud::detail
