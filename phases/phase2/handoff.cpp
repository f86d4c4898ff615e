/*
 * Gathers a link per agent and a list of document files for phase 3 and publishes both in the
 * shared run state. Reports named after the agents are taken first, and a scan of the documents
 * folder stands in only when there are none. Both values are built in local variables and stored
 * at the very end, so an exception from the file system cannot leave a half-updated pair.
 */
#include "phases/phase2/handoff.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "control/runtime.hpp"
#include "core/console.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"

namespace zv::phases {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kReportFloor = 100;  // bytes; a report must be longer
constexpr std::uintmax_t kScanFloor = 32;     // bytes; a scanned file may be this long

bool is_scanned_suffix(const std::string& lower) {
  return lower == ".md" || lower == ".txt" || lower == ".pdf" || lower == ".docx";
}

}  // namespace

fs::path _agent_report_file(const fs::path& queue_dir, const std::string& name) {
  std::string stem;
  // "Claude" gives documents/claude.md. The cast to unsigned char keeps isspace defined for bytes
  // above 127.
  for (char c : core::to_lower_ascii(name))
    if (!std::isspace(static_cast<unsigned char>(c))) stem += c;
  return queue_dir / "documents" / (stem + ".md");
}

void _build_phase2_to_phase3_handoff(const NamedMap<AgentResult>* results, const fs::path& queue_dir) {
  Record links = Record::object();
  std::vector<fs::path> files;
  if (results) {
    for (const auto& [name, result] : *results) {
      const fs::path report = _agent_report_file(queue_dir, name);
      // A report of exactly 100 bytes does not count, one of 101 does. The existence test comes
      // first because file_size throws for a missing file.
      const bool counts = fs::exists(report) && fs::file_size(report) > kReportFloor;
      std::string link;
      const Record& share = core::field(control::_runtime.agent_share_urls, name);
      link = core::text_at(share, "url");
      if (link.empty()) link = core::text_at(result.record, "url");
      // An agent without any address gets no entry rather than an empty one. The link is kept even
      // when the report is missing or too short.
      if (!link.empty()) links[name] = link;
      if (counts) files.push_back(report);
    }
  }
  const fs::path documents = queue_dir / "documents";
  if (files.empty() && fs::is_directory(documents)) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(documents)) entries.push_back(entry.path());
    // A directory iterator gives no fixed order, so sorting keeps the list stable between calls.
    std::sort(entries.begin(), entries.end());
    for (const auto& path : entries) {
      if (!fs::is_regular_file(path)) continue;
      const std::string stem = core::to_lower_ascii(path.stem().string());
      // The stem is compared in lower case and without its extension, so Brief.pdf is left out
      // just like brief.md.
      if (stem == "brief" || stem == "consolidated") continue;
      if (!is_scanned_suffix(core::to_lower_ascii(path.extension().string()))) continue;
      if (fs::file_size(path) < kScanFloor) continue;
      files.push_back(path);
    }
  }
  Record list = Record::array();
  for (const auto& f : files) list.push_back(f.string());
  // Counted before the moves below, after which links can no longer be relied on for its size.
  const size_t link_count = links.size(), file_count = files.size();
  control::_runtime.p2_links_for_p3 = std::move(links);
  control::_runtime.p2_md_files_for_p3 = std::move(list);
  core::log("[Phase 2\u21923 handoff] " + std::to_string(link_count) + " links, " + std::to_string(file_count) +
                " files ready for NotebookLM",
            "INFO");
}

}  // namespace zv::phases
