#include "serve/run_folders.hpp"

#include <cctype>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/claims.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/log_text.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "run/checkpoint.hpp"
#include "run/folder_lock.hpp"
#include "serve/enqueue.hpp"
#include "serve/job_queue.hpp"

namespace zv::serve {

namespace fs = std::filesystem;

namespace {

// Names this process gave a start that no job holds yet: a start named but not yet in any line
// or snapshot is still taken.
std::mutex g_reserved_mu;
std::set<std::string>& reserved() {
  static auto* names = new std::set<std::string>();  // outlives static destruction
  return *names;
}

void add_folder_of(std::set<std::string>& out, const Record& job) {
  if (std::string name = job_folder_name(job); !name.empty()) out.insert(std::move(name));
}

void add_folder_of(std::set<std::string>& out, const std::any& v) {
  if (const Record* job = std::any_cast<Record>(&v); job && job->is_object()) add_folder_of(out, *job);
}

// The jobs of one worker's snapshot file: the running one, the waiting and held ones.
void add_snapshot(std::set<std::string>& out, const fs::path& file) {
  const auto text = core::read_file(file);
  if (!text) return;
  const auto snap = core::parse_record(*text);
  if (!snap || !snap->is_object()) return;
  if (auto it = snap->find("current"); it != snap->end() && it->is_object()) add_folder_of(out, *it);
  if (auto it = snap->find("pending"); it != snap->end() && it->is_array())
    for (const Record& job : *it)
      if (job.is_object()) add_folder_of(out, job);
}

bool is_snapshot_name(const std::string& name) {
  return name.rfind("_pending_queue", 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool all_digits(const std::string& s, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Removes what is under `dir` but its run lock file, going on past what cannot go; the first
// error met. Links are removed, never followed.
std::error_code remove_contents(const fs::path& dir, bool keep_lock_file) {
  std::error_code first;
  auto note = [&first](const std::error_code& ec) {
    if (ec && !first) first = ec;
  };
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  note(ec);
  for (const auto& p : entries) {
    if (keep_lock_file && p.filename() == run::kFolderLockName) continue;
    std::error_code sec;
    const auto st = fs::symlink_status(p, sec);
    if (fs::is_directory(st)) {
      note(remove_contents(p, false));
      fs::remove(p, sec);
    } else {
      fs::remove(p, sec);
    }
    note(sec);
  }
  return first;
}

bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool name_taken(const std::string& name, const std::set<std::string>& in_line) {
  if (in_line.count(name)) return true;
  std::lock_guard lock(g_reserved_mu);
  return reserved().count(name) > 0;
}

std::string nth_name(const std::string& base, int n) { return n == 1 ? base : base + "_" + std::to_string(n); }

}  // namespace

std::string job_folder_name(const Record& job) {
  if (!job.is_object()) return {};
  std::string id = core::text_at(job, "run_id");
  if (!id.empty()) return id;
  const std::string resume = core::text_at(job, "resume_dir");
  if (resume.empty()) return {};
  const fs::path dir(resume);
  return (dir.has_filename() ? dir.filename() : dir.parent_path().filename()).string();
}

std::set<std::string> run_folders_in_line() { return run_folders_in_line(core::_queues_dir()); }

std::set<std::string> run_folders_in_line(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!is_snapshot_name(name)) continue;
      try {
        add_snapshot(out, it->path());
      } catch (const std::exception&) {
        // A snapshot being replaced is read again at the next pass; what it held is still in
        // its worker's memory.
      }
    }
  }
  auto& st = core::_QUEUE_STATE;
  add_folder_of(out, st.get("current_job"));
  add_folder_of(out, st.get("gate_pending_job"));
  try {
    if (auto q = registered_job_queue())
      for (const Record& job : q->snapshot()) add_folder_of(out, job);
  } catch (const std::exception&) {
  }
  for (const Record& job : _held_jobs()) add_folder_of(out, job);
  for (const std::string& name : core::_live_claim_run_ids()) out.insert(name);
  std::lock_guard lock(g_reserved_mu);
  out.insert(reserved().begin(), reserved().end());
  return out;
}

// "handing over" is the status the run's end writes into delivery.json while its hand-over's
// writes wait to land; the folder is the run's until they have.
bool delivery_handing_over(const fs::path& folder) { return run::delivery_status(folder) == "handing over"; }

FolderRemoval remove_run_folder(const fs::path& folder, const std::set<std::string>& in_line,
                                const std::string& log_prefix, const std::function<void()>& while_held) {
  const std::string name = folder.filename().string();
  auto kept = [&](FolderFate fate, std::string detail, const std::string& line) {
    core::log(log_prefix + "kept " + name + ": " + line);
    return FolderRemoval{fate, std::move(detail)};
  };
  if (in_line.count(name)) return kept(FolderFate::in_line, {}, "a job of this device is still to run in it");
  const auto handing_over = [&] { return kept(FolderFate::handing_over, {}, "its delivery is being handed over"); };
  if (delivery_handing_over(folder)) return handing_over();
  std::string holder;
  std::shared_ptr<run::FolderLock> lock;
  try {
    lock = run::FolderLock::take(folder, "the removal of the run folder (process " + std::to_string(::getpid()) + ")",
                                 &holder);
  } catch (const std::exception& e) {
    // A folder whose lock cannot be taken cannot be known to be free.
    core::log(log_prefix + "kept " + name + ": its run lock cannot be taken (" + e.what() + ")", "WARN");
    return FolderRemoval{FolderFate::failed, e.what()};
  }
  if (!lock) return kept(FolderFate::held, holder, "its run is in use by " + holder);
  // Under the lock: a delivery that was handing over before it was taken is still the run's,
  // and so is a job put in line since the pass looked (a local resume puts its job while it
  // holds the folder).
  if (delivery_handing_over(folder)) return handing_over();
  if (run_folders_in_line(folder.parent_path()).count(name))
    return kept(FolderFate::in_line, {}, "a job of this device is still to run in it");
  if (while_held) while_held();
  const std::error_code first = remove_contents(folder, true);
  // The lock file goes last, and only from a folder that holds nothing else: a folder that
  // keeps something still says it is a run's, and no run takes it while it is removed.
  std::error_code ec;
  bool only_lock = true;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != run::kFolderLockName) only_lock = false;
  if (only_lock && !ec) fs::remove(folder / run::kFolderLockName, ec);
  fs::remove(folder, ec);
  lock.reset();
  if (!exists_here(folder)) return FolderRemoval{FolderFate::removed, {}};
  const std::string why = first ? first.message() : (ec ? ec.message() : std::string("it is still there"));
  core::log(log_prefix + "failed to wipe " + name + ": " + why, "WARN");
  return FolderRemoval{FolderFate::failed, why};
}

std::string reserve_run_name(const std::string& base) {
  const fs::path root = core::_queues_dir();
  const std::set<std::string> in_line = run_folders_in_line();
  for (int n = 1;; ++n) {
    const std::string name = nth_name(base, n);
    if (exists_here(root / name) || name_taken(name, in_line)) continue;
    std::lock_guard lock(g_reserved_mu);
    if (!reserved().insert(name).second) continue;
    return name;
  }
}

namespace {

// Makes the first free folder of `base` from its `from`th name on (`name_taken` names and
// folders on disk are passed over); the name made, reserved.
std::string make_free_folder(const std::string& base, int from) {
  const fs::path root = core::_queues_dir();
  fs::create_directories(root);
  const std::set<std::string> in_line = run_folders_in_line();
  for (int n = from;; ++n) {
    const std::string name = nth_name(base, n);
    if (name_taken(name, in_line)) continue;
    std::error_code ec;
    if (fs::create_directory(root / name, ec)) return name;
    if (ec) throw fs::filesystem_error("cannot make the run folder", root / name, ec);
  }
}

// The folder is already this job's: its owner.json names the research, or, held by no run, it
// holds nothing but the stop and pause words written for the job while it waited.
bool folder_is_jobs(const fs::path& dir, const std::string& research_id) {
  if (!research_id.empty()) {
    if (auto text = core::read_file(dir / "owner.json"))
      if (auto owner = core::parse_record(*text); owner && owner->is_object())
        return core::text_at(*owner, "researchId") == research_id;
  }
  if (run::folder_holder(dir)) return false;
  bool words = false;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string f = it->path().filename().string();
    if (f == ".stop" || f == ".pause")
      words = true;
    else if (f != run::kFolderLockName)
      return false;
  }
  return words && !ec;
}

}  // namespace

void release_run_name(const std::string& name) {
  std::lock_guard lock(g_reserved_mu);
  reserved().erase(name);
}

std::string make_new_run_folder(const std::string& base) { return make_free_folder(base, 1); }

std::string take_up_start_folder(const std::string& name, const std::string& research_id) {
  const fs::path root = core::_queues_dir();
  fs::create_directories(root);
  if (!plain_name(name)) throw std::runtime_error("no run folder can be named " + core::quoted_form(name));
  std::error_code ec;
  if (fs::create_directory(root / name, ec)) return name;
  if (ec) throw fs::filesystem_error("cannot make the run folder", root / name, ec);
  if (folder_is_jobs(root / name, research_id)) return name;
  return make_free_folder(start_name_base(name), 2);
}

std::string start_name_base(const std::string& name) {
  // NAME_YYYYMMDD_HHMMSS_<n>: the stamp's two fields, then the count.
  const size_t last = name.rfind('_');
  if (last == std::string::npos || !all_digits(name, last + 1, name.size())) return name;
  const std::string head = name.substr(0, last);
  const size_t time_at = head.rfind('_');
  if (time_at == std::string::npos || head.size() - time_at - 1 != 6 || !all_digits(head, time_at + 1, head.size()))
    return name;
  const size_t date_at = head.rfind('_', time_at - 1);
  if (date_at == std::string::npos || time_at - date_at - 1 != 8 || !all_digits(head, date_at + 1, time_at))
    return name;
  return head;
}

}  // namespace zv::serve
