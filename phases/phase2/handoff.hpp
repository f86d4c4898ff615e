// What phase 2 hands to phase 3: each agent's link and the documents to upload, built from the
// results, the run state's share links and the run folder's documents/ (no page, no agent).
// Each call replaces both of `_runtime.p2_links_for_p3` and `_runtime.p2_md_files_for_p3`.
#pragma once

#include <filesystem>

#include "phases/poller/round_robin.hpp"

namespace zv::phases {

// The report file of a display name: documents/ + the name lower-cased without blanks + ".md".
std::filesystem::path _agent_report_file(const std::filesystem::path& queue_dir, const std::string& name);

// Links: the agent's share link, else its conversation address. Files: the agent reports over
// 100 bytes in the order of `results`; only when none qualifies, the documents folder's own
// files (sorted; not the brief or the consolidated report; .md, .txt, .pdf or .docx of at least
// 32 bytes). A failing file-system call propagates and leaves both fields as they were.
void _build_phase2_to_phase3_handoff(const NamedMap<AgentResult>* results, const std::filesystem::path& queue_dir);

}  // namespace zv::phases
