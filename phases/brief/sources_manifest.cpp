/*
 * Keeps one JSON object per run that lists the user's files and records whether they go to phase
 * 2. Names are merged in first, the finalizer then fixes the decision, the reopen call clears it,
 * and the readers turn the names into checked results. Nothing is cached: each operation loads the
 * manifest anew, and the writers save the whole object back, so keys they do not touch survive.
 * The helpers throw on a bad file, and the public operations on the manifest catch that and log
 * it.
 */
#include "phases/brief/sources_manifest.hpp"

#include <cstring>
#include <set>
#include <stdexcept>

#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/record.hpp"

namespace zv::phases {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestName = ".p2_sources.json";

// The manifest as an object; throws with the reason when it cannot be read or is no object.
Record load_manifest(const fs::path& path) {
  core::FileReadError error;
  auto text = core::read_file_or_error(path, error);
  if (!text)
    throw std::runtime_error(path.string() + ": " + error.call + ": " + std::strerror(error.err));
  auto parsed = core::parse_record(*text);
  if (!parsed) throw std::runtime_error("manifest is not valid JSON");
  if (!parsed->is_object()) throw std::runtime_error("manifest is not a JSON object");
  return std::move(*parsed);
}

// The names of `files`: an absent or false value is no names; anything but a list of texts
// is a format fault.
std::vector<std::string> listed_names(const Record& manifest, const char* key = "files") {
  std::vector<std::string> out;
  auto it = manifest.find(key);
  if (it == manifest.end() || !core::truthy(*it)) return out;
  if (!it->is_array()) throw std::runtime_error(std::string(key) + " is not a list");
  for (const auto& entry : *it) {
    if (!entry.is_string())
      throw std::runtime_error(std::string(key) + " entry is not text: " + core::dumps(entry));
    out.push_back(entry.get<std::string>());
  }
  return out;
}

void save_manifest(const fs::path& path, const Record& manifest) {
  core::write_file_in_place(path, core::dumps(manifest));
}

// A plain file name of the documents folder whose path stays inside it.
bool inside_documents(const fs::path& documents, const std::string& name) {
  // These names would resolve to the folder itself or its parent. Both kinds of slash are refused
  // below whatever the platform.
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(documents, ec);
  if (ec) return false;
  // Resolving both sides follows links: an entry in the folder that links to a file elsewhere
  // resolves to that file, whose parent is not base, and is refused. A name that does not exist
  // yet still passes, since weakly_canonical accepts a missing tail. A resolution error counts as
  // a refusal.
  const fs::path target = fs::weakly_canonical(documents / name, ec);
  if (ec) return false;
  return target.parent_path() == base;
}

}  // namespace

std::optional<fs::path> _p2_run_dir() {
  auto tracks = core::_tracks_dir();
  // Only the last path component is shared: a tracks folder ending in "run7" gives "run7" under
  // the queues folder.
  if (!tracks) return std::nullopt;
  return core::_queues_dir() / tracks->filename();
}

std::optional<fs::path> _p2_sources_manifest_path() {
  auto run = _p2_run_dir();
  if (!run) return std::nullopt;
  return *run / kManifestName;
}

void _write_user_sources_manifest(const std::vector<std::string>& names) {
  auto path = _p2_sources_manifest_path();
  if (!path) return;
  try {
    Record manifest = Record::object();
    // A manifest that exists but cannot be parsed throws here, before the save, so it is not
    // overwritten by a fresh one.
    if (fs::exists(*path)) manifest = load_manifest(*path);
    std::vector<std::string> merged = listed_names(manifest);
    merged.insert(merged.end(), names.begin(), names.end());
    std::set<std::string> seen;
    Record files = Record::array();
    // The set answers whether a name was seen while merged keeps the order: listed a, b plus new
    // b, c gives a, b, c.
    for (auto& n : merged)
      if (seen.insert(n).second) files.push_back(n);
    manifest["files"] = std::move(files);
    // Filled in only when absent, so adding names later does not undo a decision already recorded.
    if (!manifest.contains("attach_to_p2")) manifest["attach_to_p2"] = false;
    save_manifest(*path, manifest);
  } catch (const std::exception& e) {
    core::log(std::string("[p2-sources] manifest write failed: ") + e.what(), "WARN");
  }
}

void _finalize_p2_source_decision(bool attach, const std::optional<std::vector<std::string>>& only) {
  auto path = _p2_sources_manifest_path();
  if (!path) return;
  try {
    if (!fs::exists(*path)) return;
    Record manifest = load_manifest(*path);
    // The first decision stands; later calls change nothing until _reopen_p2_source_decision
    // clears the mark.
    if (core::truthy(manifest, "decided")) return;
    std::vector<std::string> going = listed_names(manifest);
    if (only) {
      const std::set<std::string> wanted(only->begin(), only->end());
      // Keeps the manifest's order and ignores wanted names it does not list: files a, b, c with
      // only c, x leaves c.
      std::erase_if(going, [&](const std::string& n) { return !wanted.contains(n); });
      Record p2_files = Record::array();
      for (const auto& n : going) p2_files.push_back(n);
      manifest["p2_files"] = std::move(p2_files);
    }
    // With nothing left to send, false is recorded even if attach is true, and the decision still
    // counts as made.
    const bool attach_to_p2 = attach && !going.empty();
    manifest["attach_to_p2"] = attach_to_p2;
    manifest["decided"] = true;
    save_manifest(*path, manifest);
    if (attach_to_p2)
      core::log("[p2-sources] " + std::to_string(going.size()) + " user source(s) flagged for P2 delivery");
  } catch (const std::exception& e) {
    core::log(std::string("[p2-sources] manifest finalize failed: ") + e.what(), "WARN");
  }
}

void _reopen_p2_source_decision() {
  auto path = _p2_sources_manifest_path();
  if (!path) return;
  try {
    if (!fs::exists(*path)) return;
    Record manifest = load_manifest(*path);
    if (!core::truthy(manifest, "decided")) return;
    manifest.erase("decided");
    // Must go along with the mark: the finalizer writes p2_files only when it is given a
    // selection, so a leftover list would narrow a new decision that means all files.
    manifest.erase("p2_files");
    manifest["attach_to_p2"] = false;
    save_manifest(*path, manifest);
    core::log("[p2-sources] the brief was replaced — the sources' Phase 2 decision is made again");
  } catch (const std::exception& e) {
    core::log(std::string("[p2-sources] manifest reopen failed: ") + e.what(), "WARN");
  }
}

std::vector<std::string> _read_p2_source_paths() {
  std::vector<std::string> out;
  auto run = _p2_run_dir();
  auto path = _p2_sources_manifest_path();
  if (!run || !path) return out;
  try {
    if (!fs::exists(*path)) return out;
    Record manifest = load_manifest(*path);
    if (!core::truthy(manifest, "attach_to_p2")) return out;
    const fs::path documents = *run / "documents";
    // The presence of the key decides, not its content. Names added to files after the decision
    // are therefore delivered only when no p2_files was recorded.
    const char* key = manifest.contains("p2_files") ? "p2_files" : "files";
    for (const auto& name : listed_names(manifest, key)) {
      // A tampered manifest must not hand any file of the machine to an agent.
      if (!inside_documents(documents, name)) {
        core::log("[p2-sources] manifest entry rejected: " + name, "WARN");
        continue;
      }
      const fs::path file = documents / name;
      // The error_code overload makes a file whose status cannot be read count as not regular
      // instead of throwing and losing the whole list.
      std::error_code ec;
      if (fs::is_regular_file(file, ec)) out.push_back(file.string());
    }
  } catch (const std::exception& e) {
    core::log(std::string("[p2-sources] manifest read failed: ") + e.what(), "WARN");
    // Drops what was gathered before the failure, so the caller gets the full result or none.
    out.clear();
  }
  return out;
}

std::vector<std::string> _read_user_source_names() {
  std::vector<std::string> out;
  auto run = _p2_run_dir();
  auto path = _p2_sources_manifest_path();
  if (!run || !path) return out;
  try {
    if (!fs::exists(*path)) return out;
    // listed_names returns its own vector, so the loop does not depend on the temporary manifest
    // and the names can be moved out. Unlike the path reader, this one drops unfit names without a
    // log line.
    for (auto& name : listed_names(load_manifest(*path)))
      if (inside_documents(*run / "documents", name)) out.push_back(std::move(name));
  } catch (const std::exception& e) {
    core::log(std::string("[p2-sources] manifest read failed: ") + e.what(), "WARN");
    out.clear();
  }
  return out;
}

}  // namespace zv::phases
