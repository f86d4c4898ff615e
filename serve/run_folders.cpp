#include "serve/run_folders.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/claims.hpp"
#include "core/console.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/log_text.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "run/checkpoint.hpp"
#include "run/folder_lock.hpp"
#include "run/hand_over.hpp"
#include "serve/enqueue.hpp"
#include "serve/job_queue.hpp"

namespace zv::serve {

namespace fs = std::filesystem;

namespace {

// The reservations this process holds: name -> the open, locked reservation file. The lock keeps
// two takers of a dead holder's reservation apart; readers go by the pid the file names.
std::mutex g_reserved_mu;
std::map<std::string, int>& reserved() {
  static auto* names = new std::map<std::string, int>();  // outlives static destruction
  return *names;
}

constexpr const char* kReservationPrefix = ".reserved.";
constexpr const char* kRemovalPrefix = ".removing.";
// A reservation being made: written and locked under this name, then linked to its own.
constexpr const char* kTakingPrefix = ".reserving.";

fs::path reservation_path(const fs::path& root, const std::string& name) { return root / (kReservationPrefix + name); }

// What a reservation file says: its holder's pid and the research it was made for.
struct Reservation {
  long long pid = 0;
  std::string research_id;
};
std::optional<Reservation> read_reservation(const fs::path& file) {
  const auto text = core::read_file(file);
  if (!text) return std::nullopt;
  Reservation r;
  if (auto rec = core::parse_record(*text); rec && rec->is_object()) {
    if (auto it = rec->find("pid"); it != rec->end() && it->is_number_integer()) r.pid = it->get<long long>();
    r.research_id = core::text_at(*rec, "research_id");
  }
  return r;
}
// Whether the reservation file at `path` is held: its taker holds an exclusive lock on it for as
// long as it holds the name, and the kernel lets go of it when the taker ends. A shared try
// without waiting asks that lock; nothing when the file system gives no answer.
std::optional<bool> reservation_held(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
  std::optional<bool> out;
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    out = false;
  } else if (errno == EWOULDBLOCK) {
    out = true;
  }
  ::close(fd);
  return out;
}

// A reservation stands while its lock is held, whatever the file says (an empty one, or one
// whose pid is another process's now, included). Only where no lock answers does the pid
// count: one still being written (no pid yet) stands then too.
bool reservation_stands(const fs::path& path, const Reservation& r) {
  if (auto held = reservation_held(path)) return *held;
  return r.pid == 0 || core::_pid_exists(r.pid);
}

bool same_file(int fd, const fs::path& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void write_reservation(int fd, const std::string& research_id) {
  const std::string text = core::dumps_compact(Record{{"pid", static_cast<long long>(::getpid())},
                                                       {"research_id", research_id},
                                                       {"reserved_at", core::epoch_now_ms()}});
  if (::ftruncate(fd, 0) == 0) [[maybe_unused]] ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
}

// Makes `name`'s reservation this process's: an exclusive create, or the take-over of a dead
// holder's. False when another live one stands. Under g_reserved_mu. Throws when no file can be
// made in `root`.
bool take_reservation(const fs::path& root, const std::string& name, const std::string& research_id) {
  const fs::path path = reservation_path(root, name);
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Made locked and written under a name of its own, then linked in place: the name appears
    // held, never free or empty to a look in between.
    const fs::path fresh = root / (kTakingPrefix + std::to_string(::getpid()) + "." + name);
    ::unlink(fresh.c_str());
    int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw fs::filesystem_error("cannot reserve the run name", fresh, std::error_code(errno, std::generic_category()));
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    write_reservation(fd, research_id);
    const int linked = ::link(fresh.c_str(), path.c_str());
    const int link_error = errno;
    ::unlink(fresh.c_str());
    if (linked == 0) {
      reserved()[name] = fd;
      return true;
    }
    ::close(fd);
    if (link_error != EEXIST) throw fs::filesystem_error("cannot reserve the run name", path, std::error_code(link_error, std::generic_category()));
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // released meanwhile
      throw fs::filesystem_error("cannot reserve the run name", path, std::error_code(errno, std::generic_category()));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return false;  // its holder (or another taker) has it
    }
    if (!same_file(fd, path)) {  // released and made again meanwhile
      ::close(fd);
      continue;
    }
    // Its lock was free: whatever the file says (a holder that has ended, an empty or
    // half-written file), the name is nobody's now.
    write_reservation(fd, research_id);
    reserved()[name] = fd;
    return true;
  }
  return false;
}

// The names of the reservations that stand in `root`, any process's.
void add_reservations(std::set<std::string>& out, const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.rfind(kReservationPrefix, 0) != 0 || file.size() == std::string(kReservationPrefix).size()) continue;
    if (auto r = read_reservation(it->path()); r && reservation_stands(it->path(), *r))
      out.insert(file.substr(std::string(kReservationPrefix).size()));
  }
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

// Lets go of `name`'s reservation in `root`: this process's own, or a dead holder's left behind
// (a job restored after a restart). Another live process's stays. Under g_reserved_mu.
void drop_reservation(const fs::path& root, const std::string& name) {
  const fs::path path = reservation_path(root, name);
  if (auto it = reserved().find(name); it != reserved().end()) {
    // Unlinked while still locked: a taker that opened it before sees it gone and starts again.
    std::error_code ec;
    if (same_file(it->second, path)) fs::remove(path, ec);
    ::close(it->second);
    reserved().erase(it);
    return;
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  if (take_reservation(root, name, "")) drop_reservation(root, name);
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
  add_reservations(out, root);
  std::lock_guard lock(g_reserved_mu);
  for (const auto& [name, fd] : reserved()) out.insert(name);
  return out;
}

bool is_removal_name(const std::string& file_name) { return file_name.rfind(kRemovalPrefix, 0) == 0; }

int remove_removal_leftovers(const fs::path& root, const std::string& log_prefix) {
  int removed = 0;
  std::error_code ec;
  std::vector<fs::path> left;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    std::error_code sec;
    if (!is_removal_name(file) || it->is_symlink(sec) || !it->is_directory(sec)) continue;
    // `.removing.<name>.<pid>`: a removal of a live process is still at work.
    const size_t dot = file.rfind('.');
    if (dot != std::string::npos && all_digits(file, dot + 1, file.size())) {
      try {
        if (core::_pid_exists(std::stoll(file.substr(dot + 1)))) continue;
      } catch (const std::exception&) {
      }
    }
    left.push_back(it->path());
  }
  for (const fs::path& dir : left) {
    const std::error_code first = remove_contents(dir, false);
    std::error_code rec;
    fs::remove(dir, rec);
    if (!exists_here(dir)) {
      ++removed;
    } else {
      const std::error_code why = first ? first : rec;
      core::log(log_prefix + "what a removal left in " + dir.filename().string() + " cannot go: " +
                    (why ? why.message() : std::string("it is still there")),
                "WARN");
    }
  }
  if (removed > 0)
    core::log(log_prefix + "removed what " + std::to_string(removed) + " unfinished folder removal(s) left");
  return removed;
}

// "handing over" is the status the run's end writes into delivery.json while its hand-over's
// writes wait to land; the folder is the run's until they have.
bool delivery_handing_over(const fs::path& folder) { return run::delivery_status(folder) == run::kHandingOver; }

std::function<void(const fs::path& hidden)> detail::after_removal_lock_file;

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
  // Out of every road's way first: under a hidden name no run finds the folder, so none can
  // take its lock between the emptying and the folder's end (a run that looks for it meanwhile
  // finds no folder).
  fs::path doomed = folder.parent_path() / (kRemovalPrefix + name + "." + std::to_string(::getpid()));
  std::error_code ec;
  fs::rename(folder, doomed, ec);
  const bool hidden = !ec;
  if (!hidden) doomed = folder;
  const std::error_code first = remove_contents(doomed, true);
  // The lock file goes last, and only from a folder that holds nothing else: a folder that
  // keeps something still says it is a run's. A run whose look found the folder just before it
  // was hidden may make its lock file again after that (it then finds its folder gone and looks
  // once more): a hidden folder left with nothing but a lock file is emptied again.
  bool emptied = false;  // nothing but the lock file was left
  for (int pass = 0; pass < 5; ++pass) {
    ec.clear();
    bool only_lock = true;
    for (fs::directory_iterator it(doomed, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() != run::kFolderLockName) only_lock = false;
    emptied = only_lock && !ec;
    if (!emptied) break;
    fs::remove(doomed / run::kFolderLockName, ec);
    if (detail::after_removal_lock_file) detail::after_removal_lock_file(doomed);
    fs::remove(doomed, ec);
    if (!hidden || !exists_here(doomed)) break;
  }
  const bool gone = !exists_here(doomed);
  // What could not go is put back under its name: it is still the run's folder. An emptied one
  // is not (a run would take it for its own): it stays hidden, as does what is left when a new
  // start made a folder under the name meanwhile, and the next start-up's sweep removes it.
  std::error_code back;
  if (hidden && !gone && !emptied && !exists_here(folder)) fs::rename(doomed, folder, back);
  lock.reset();
  if (gone) return FolderRemoval{FolderFate::removed, {}};
  const std::string why = first ? first.message() : (ec ? ec.message() : back ? back.message() : std::string("it is still there"));
  core::log(log_prefix + "failed to wipe " + name + ": " + why, "WARN");
  return FolderRemoval{FolderFate::failed, why};
}

std::string reserve_run_name(const std::string& base, const std::string& research_id) {
  const fs::path root = core::_queues_dir();
  fs::create_directories(root);
  const std::set<std::string> in_line = run_folders_in_line();
  for (int n = 1;; ++n) {
    const std::string name = nth_name(base, n);
    if (!plain_name(name)) throw std::runtime_error("no run folder can be named " + core::quoted_form(name));
    if (exists_here(root / name) || name_taken(name, in_line)) continue;
    std::lock_guard lock(g_reserved_mu);
    if (take_reservation(root, name, research_id)) return name;
  }
}

std::optional<std::string> folder_research(const std::string& name) {
  if (!plain_name(name)) return std::nullopt;
  const fs::path dir = core::_queues_dir() / name;
  if (auto text = core::read_file(dir / "owner.json")) {
    if (auto owner = core::parse_record(*text); owner && owner->is_object()) {
      const std::string rid = core::text_at(*owner, "researchId");
      if (!rid.empty()) return rid;
    }
  }
  if (auto rid = reserved_for(name); rid && !rid->empty()) return rid;
  if (auto rid = core::_live_claim_research_of(name); rid && !rid->empty()) return rid;
  return std::nullopt;
}

bool folder_is_for(const std::string& name, const std::string& research_id, const std::string& log_prefix) {
  if (research_id.empty()) return true;
  const auto owner = folder_research(name);
  if (!owner || *owner == research_id) return true;
  core::log(log_prefix + "run folder " + name + " is research " + core::cut_chars(*owner, 8) + "…'s, not " +
            core::cut_chars(research_id, 8) + "…'s — left as it is");
  return false;
}

int sweep_reservations(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.rfind(kTakingPrefix, 0) == 0) {
      // What a taker that ended before its link left: nobody's.
      std::error_code gone;
      if (reservation_held(it->path()) == std::optional<bool>(false)) fs::remove(it->path(), gone);
      continue;
    }
    if (file.rfind(kReservationPrefix, 0) != 0 || file.size() == std::string(kReservationPrefix).size()) continue;
    names.push_back(file.substr(std::string(kReservationPrefix).size()));
  }
  int removed = 0;
  std::lock_guard lock(g_reserved_mu);
  for (const std::string& name : names) {
    if (reserved().count(name) || reservation_held(reservation_path(root, name)) != std::optional<bool>(false)) continue;
    try {
      drop_reservation(root, name);
    } catch (const std::exception&) {
      continue;
    }
    std::error_code gone;
    if (!fs::exists(fs::symlink_status(reservation_path(root, name), gone))) ++removed;
  }
  return removed;
}

std::optional<std::string> reserved_for(const std::string& name) {
  if (!plain_name(name)) return std::nullopt;
  const fs::path path = reservation_path(core::_queues_dir(), name);
  const auto r = read_reservation(path);
  if (!r || !reservation_stands(path, *r)) return std::nullopt;
  return r->research_id;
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
  if (!plain_name(name)) return;
  std::lock_guard lock(g_reserved_mu);
  try {
    drop_reservation(core::_queues_dir(), name);
  } catch (const std::exception& e) {
    core::log("[run-name] reservation of " + name + " not released: " + e.what(), "DEBUG");
  }
}

std::string make_new_run_folder(const std::string& base) { return make_free_folder(base, 1); }

std::string take_up_start_folder(const std::string& name, const std::string& research_id) {
  const fs::path root = core::_queues_dir();
  fs::create_directories(root);
  if (!plain_name(name)) throw std::runtime_error("no run folder can be named " + core::quoted_form(name));
  // The folder is the name's claim from here on: its reservation goes, whatever the take-up makes.
  struct Release {
    const std::string& name;
    ~Release() { release_run_name(name); }
  } release{name};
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
