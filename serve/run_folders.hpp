// The run folders of `queues` as a whole: which of them some run of this device still needs,
// the one road that removes a run folder, and the name a new start's folder gets.
//
// A folder goes only while its removal holds the folder's run lock (taken without waiting, so
// a run at the terminal, a sibling worker's run or a resume of this process keeps its folder
// however long it lives), and never while a job of any worker of the device is still to run in
// it, a run handed off here has not ended, or its delivery is being handed over.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "core/record.hpp"

namespace zv::serve {

// On a start's job whose folder its start made already (the local API's): the take-up makes none.
inline constexpr const char* kFolderMade = "folder_made";

// The folder a job works in: its `run_id`, else the last name of its `resume_dir`; empty for
// a job that names neither.
std::string job_folder_name(const Record& job);

// The names of the run folders that a job of this device still works in or will: the jobs of
// every worker's queue snapshot (`_pending_queue*.json`: the running one, the waiting and the
// held ones), this process's running, gate-held, waiting and handed-off jobs, the names this
// device's starts reserved (`reserve_run_name`), and the run of every live claim lock. Reads the disk: the
// snapshots in `root` (`queues`).
std::set<std::string> run_folders_in_line(const std::filesystem::path& root);
std::set<std::string> run_folders_in_line();

// What the one removal road did with a run folder.
enum class FolderFate {
  removed,       // the folder is gone
  held,          // a run holds its lock (`detail` names the holder)
  in_line,       // a job of this device is still to run in it
  handing_over,  // its delivery is being handed over
  failed,        // what could be removed went; the folder is still there (`detail` says why)
};
struct FolderRemoval {
  FolderFate fate = FolderFate::failed;
  std::string detail;
};

// Removes `folder` when no run of the device needs it: takes its run lock without waiting and
// removes everything while it holds it, going on past what cannot go: the folder first takes a
// removal name (so no run finds it, nor takes its lock, while it is emptied), then is emptied
// (the lock file last) and removed; what cannot go is put back under its name, unless it is
// only a lock file (a run that found the folder just before it was hidden made it again), which
// goes too, or stays hidden for the start-up's sweep. Links inside are
// removed, never followed. `in_line` is what `run_folders_in_line()` returned
// for this pass; the line is read again once the lock is held. `while_held`, when given, runs under the lock before anything is removed (a
// throw from it removes nothing and goes on to the caller). A folder that stays gets one line
// under `log_prefix` that says why (who holds it, or why it failed). Blocking.
FolderRemoval remove_run_folder(const std::filesystem::path& folder, const std::set<std::string>& in_line,
                                const std::string& log_prefix, const std::function<void()>& while_held = {});

namespace detail {
// Called by a removal after it removed the hidden folder's lock file, right before the folder
// itself goes (a test makes the lock file again there, as a late run's look does); unset in
// the program.
extern std::function<void(const std::filesystem::path& hidden)> after_removal_lock_file;
}  // namespace detail

// While its removal empties it, a run folder is named `.removing.<name>.<pid of the remover>`:
// no road reads a folder of that name as a run folder (the run list, the sweeps, the reset).
bool is_removal_name(const std::string& file_name);
// Removes what removals that ended before they were done (their process died) left under a
// removal name in `root`; a live process's removal is left to it. The count removed. Blocking.
int remove_removal_leftovers(const std::filesystem::path& root, const std::string& log_prefix);

// Whether a delivery status says the run's end is being handed over to the store.
bool delivery_handing_over(const std::filesystem::path& folder);

// A new start's folder name: `base`, else the first of `base_2`, `base_3`, ... that no folder of
// `queues` has, no job of the device works in (`run_folders_in_line()`) and no other start of the
// device has reserved. The reservation is a file beside the queue files (`.reserved.<name>`),
// made with an exclusive create in this step, naming this process's pid and `research_id`, and
// held by its taker's lock; one whose lock is free counts as free, whatever it names. It stands until `release_run_name`: at the job's take-up, or when the
// job ends without one. Throws when no reservation can be made.
std::string reserve_run_name(const std::string& base, const std::string& research_id = "");
void release_run_name(const std::string& name);

// The start-up's sweep of `root`'s reservations: every one whose lock nobody holds goes (its
// taker has ended: an empty or half-written file, a holder's pid in use again, a job ended,
// cancelled or gone from the device since). The number removed.
int sweep_reservations(const std::filesystem::path& root);

// The research a standing reservation of `name` was made for (empty when it names none), or
// nothing when no live start has reserved it.
std::optional<std::string> reserved_for(const std::string& name);

// The research the run folder `name` of `queues` is a run of, as the device knows it: its
// owner.json's, else (a start not set up yet) a standing reservation's or a live claim lock's;
// nothing when none names one.
std::optional<std::string> folder_research(const std::string& name);

// Whether a write for `research_id` made by a road other than the folder's own run (a cancel's
// stop, the reset's, the gate's) may go into folder `name`: no other research owns it. A folder
// another research owns is left alone with one line under `log_prefix`.
bool folder_is_for(const std::string& name, const std::string& research_id, const std::string& log_prefix);

// A name reserved for the hand-off of a start: let go of when the holder goes out of scope,
// unless the hand-off gave it to a job (`keep()`), whose take-up or end lets go of it.
class ReservedRunName {
 public:
  explicit ReservedRunName(const std::string& base, const std::string& research_id = "")
      : name_(reserve_run_name(base, research_id)) {}
  ~ReservedRunName() {
    if (!kept_) release_run_name(name_);
  }
  ReservedRunName(const ReservedRunName&) = delete;
  ReservedRunName& operator=(const ReservedRunName&) = delete;
  const std::string& name() const { return name_; }
  void keep() { kept_ = true; }

 private:
  std::string name_;
  bool kept_ = false;
};

// A fresh start's run folder, named and made in one step: the first of `base`, `base_2`, ...
// that `reserve_run_name` would give, made with an exclusive create (a name another made first
// is passed over). Returns the name made. Throws when no folder can be made.
std::string make_new_run_folder(const std::string& base);

// The run folder of a served start at its take-up, for the job of `research_id` named `name`
// when it was handed off: `name`, made now with an exclusive create, or already this job's (its
// owner.json names the research, or no run holds it and it holds only the stop or pause words
// written for the job while it waited). A folder another run made or took first is passed
// over for the next free name of the same rule, made the same way. Returns the name the job
// runs in. Throws when no folder can be made.
std::string take_up_start_folder(const std::string& name, const std::string& research_id);

// The `base` a start's name grew from (`Topic_20260101_120000_3` → `Topic_20260101_120000`):
// the name itself when it has no `_<n>` suffix of the rule above.
std::string start_name_base(const std::string& name);

}  // namespace zv::serve
