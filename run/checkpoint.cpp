/*
 * Writes and reads the checkpoint of a queue directory and works out from the files there which
 * phase a run should resume at. Detection goes backwards from the latest evidence: delivery, video
 * link, audio, phase 2 results, brief. The first match wins, so the order of the tests is part of
 * the result. The checkpoint supplies only the video link and the audio path; the other answers
 * rest on files, and a lost checkpoint still leaves them to go by.
 */
#include "run/checkpoint.hpp"

#include <set>

#include "control/runtime.hpp"
#include "core/fileio.hpp"
#include "core/record_fields.hpp"
#include "core/timestamps.hpp"
#include "run/hand_over.hpp"

namespace zv::run {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCheckpointFile = "checkpoint.json";

// A missing, unreadable or malformed file and JSON that is not an object all give no value, so
// callers treat a damaged file like an absent one.
std::optional<Record> read_object(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  auto text = core::read_file(file);
  if (!text) return std::nullopt;
  auto rec = core::parse_record(*text);
  if (!rec || !rec->is_object()) return std::nullopt;
  return rec;
}

// Size of a regular file; raises when the file goes away between the listing and the test.
std::uintmax_t size_of(const fs::path& file) { return fs::file_size(file); }

bool hidden(const fs::path& p) {
  const std::string name = p.filename().string();
  return !name.empty() && name[0] == '.';
}

// The user's own files that the run downloaded into `documents/`, as its sources manifest lists
// them: a Markdown source there is the user's, not a report phase 2 wrote.
std::set<std::string> user_source_names(const fs::path& dir) {
  std::set<std::string> names;
  const auto manifest = read_object(dir / ".p2_sources.json");
  // Without a usable manifest the set is empty, and each Markdown file in `documents/` then counts
  // as a possible report.
  if (!manifest) return names;
  const auto it = manifest->find("files");
  if (it == manifest->end() || !it->is_array()) return names;
  for (const auto& entry : *it)
    if (entry.is_string()) names.insert(entry.get<std::string>());
  return names;
}

}  // namespace

std::string save_checkpoint(const fs::path& queue_dir, int phase, const Record& fields) {
  Record rec = Record::object();
  rec["last_completed_phase"] = phase;
  rec["timestamp"] = core::local_isoformat_now();
  // The caller's fields are copied after the two defaults and replace them on equal names, the
  // timestamp included.
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) rec[it.key()] = it.value();
  try {
    const Record snap = control::_runtime.snapshot();
    for (const char* key : {"tier_escalation_history", "agent_states", "last_event_id"})
      if (!rec.contains(key) && snap.contains(key)) rec[key] = snap[key];
  } catch (...) {
    // The checkpoint goes out without the run-state keys.
  }
  core::write_file_atomic(fs::path(queue_dir) / kCheckpointFile, core::dumps_indented(rec, 2));
  // Read back from the record, so the caller gets the timestamp that was written, even when
  // `fields` supplied it.
  return rec["timestamp"].get<std::string>();
}

std::optional<Record> load_checkpoint(const fs::path& queue_dir) {
  return read_object(fs::path(queue_dir) / kCheckpointFile);
}

std::string delivery_status(const fs::path& queue_dir) {
  auto rec = read_object(fs::path(queue_dir) / "delivery.json");
  if (!rec) return "";
  auto it = rec->find("status");
  // A missing or non-text status gives the same empty string as a missing file.
  return it != rec->end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::pair<int, std::string> detect_resume_phase(const fs::path& queue_dir) {
  const fs::path dir(queue_dir);
  const std::string delivery = delivery_status(dir);
  if (delivery == "completed") return {6, "Pipeline already complete"};
  // The device's part is done and its hand-over is under way: it is finished, never run again.
  if (delivery == kHandingOver) return {6, "Pipeline already complete — its hand-over is under way"};

  const auto cp = load_checkpoint(dir);
  // Without a checkpoint each key reads as empty, so the tests on it fail and detection moves on
  // to the files.
  auto cp_text = [&](const char* key) { return cp ? core::text_at(*cp, key) : std::string(); };
  if (!cp_text("youtube_url").empty())
    return {5, "YouTube done — Phase 4 complete, FE will pick up Phase 5"};
  const std::string audio_path = cp_text("audio_path");
  const char* audio_done = "Audio exists — Phase 3 done, resuming from Phase 4 (YouTube)";
  if (!audio_path.empty() && fs::exists(audio_path)) return {4, audio_done};
  const fs::path podcasts = dir / "podcasts";
  // The recorded path may no longer hold, for example after the queue directory was moved. Then
  // any visible name with a dot in `podcasts/` counts as the audio, but only if the checkpoint
  // recorded an audio path at all.
  if (!audio_path.empty() && fs::is_directory(podcasts)) {
    for (const auto& entry : fs::directory_iterator(podcasts)) {
      if (hidden(entry.path())) continue;
      if (entry.path().filename().string().find('.') != std::string::npos) return {4, audio_done};
    }
  }
  // Either file is enough for phase 3. Both are tested before the reports, because finished
  // reports without them would read as an interrupted phase 2.
  if (fs::exists(dir / "links.json")) return {3, "Links exist — resuming from Phase 3 (NotebookLM)"};
  if (fs::exists(dir / "phase2_complete.marker"))
    return {3, "Phase 2 complete marker present — resuming from Phase 3"};
  const fs::path docs = dir / "documents";
  if (fs::is_directory(docs)) {
    const auto sources = user_source_names(dir);
    for (const auto& entry : fs::directory_iterator(docs)) {
      const fs::path& p = entry.path();
      // The regular-file test also protects the size check below, since `file_size` raises on a
      // directory.
      if (hidden(p) || p.extension() != ".md" || !entry.is_regular_file()) continue;
      if (sources.count(p.filename().string())) continue;
      // A report must be larger than 100 bytes: one of exactly 100 is passed over as a stub. The
      // brief is excluded because phase 1 leaves it, so it says nothing about phase 2.
      if (size_of(p) > 100 && p.stem() != "brief")
        return {2,
                "Phase 2 partial MDs present without completion marker — re-running Phase 2 "
                "(all agents)"};
    }
  }
  fs::path brief = docs / "brief.md";
  // The copy in the queue directory is looked at only when `documents/` has none; a short brief in
  // `documents/` is not replaced by it.
  if (!fs::exists(brief)) brief = dir / "brief.md";
  if (fs::exists(brief) && size_of(brief) > 100)
    return {2, "Brief exists — Phase 1 done, resuming from Phase 2"};
  // Also the answer for a brief of 100 bytes or fewer. Phase 1 is never returned: without a usable
  // brief the run starts from the beginning.
  return {0, "Starting from Phase 0 (Init)"};
}

}  // namespace zv::run
