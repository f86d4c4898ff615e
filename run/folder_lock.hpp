// One run folder, one run: a run holds an exclusive `flock` on the lock file in its folder for
// its whole life, whichever road started it (a run at the terminal, a served request, a local
// resume, a restart's rehydration, a silent retry). The kernel lets go of the lock when the
// process ends, however it ends, so a killed run never keeps its folder from a later resume.
// The file also says who holds it, for the refusal a second run prints.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace zv::run {

// The lock file's name inside a run folder.
inline constexpr const char* kFolderLockName = ".run.lock";

// The folder's lock could not be taken for another reason than another run holding it.
class FolderLockError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FolderLock {
 public:
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  const std::filesystem::path& folder() const { return folder_; }

  // Takes `folder`'s lock for this process and writes `who` into it. Where another run holds
  // it, nothing is taken and `holder` (when given) says who holds it. Throws when the lock file
  // cannot be opened, and `FolderLockError` when the lock fails for any other reason.
  static std::shared_ptr<FolderLock> take(const std::filesystem::path& folder, const std::string& who,
                                          std::string* holder = nullptr);

 private:
  static std::shared_ptr<FolderLock> take_attempt(const std::filesystem::path& folder, const std::string& who,
                                                  std::string* holder, int attempt);
  FolderLock(std::filesystem::path folder, int fd) : folder_(std::move(folder)), fd_(fd) {}
  std::filesystem::path folder_;
  int fd_ = -1;
};

// Who holds `folder`'s lock now, when a run does (a look only: nothing stays taken). A folder
// with no lock file, one this process cannot open or lock for another reason, has no holder.
std::optional<std::string> folder_holder(const std::filesystem::path& folder);

// Whether a run of another process holds `folder` now (this process's own runs aside).
bool held_by_another_process(const std::filesystem::path& folder);

// Removes a run folder that holds nothing but its lock file (a fresh start's folder that no
// run used). Never throws.
void remove_empty_run_folder(const std::filesystem::path& folder);

// How this process names itself in a lock it holds: the road it runs on, the worker's slot and
// its process id.
std::string this_run_holder();

// The words that refuse a second run on `folder`, naming its holder.
std::string folder_in_use_text(const std::filesystem::path& folder, const std::string& holder);

}  // namespace zv::run
