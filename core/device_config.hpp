// The device configuration file `research_config.json` in the state folder: what makes this
// machine a paired device (device id, paired uid, poll secret, auth mode), its worker slots and
// the sharer-rehydration opt-out. Every reader and writer of the file is here.
//
// Several processes of one device use the file at once. Writers hold an advisory lock on the
// sibling `research_config.json.lock` around their read-modify-write and replace the file
// atomically (owner-only, mode 0600), so readers never see a partial file and writers never
// lose each other's keys. A file that does not parse is kept as `research_config.json.corrupt`
// before a writer replaces it; one that exists but cannot be read makes every writer throw and
// is left as it was, so an unreadable file never turns into one without the pairing.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/record.hpp"

namespace zv::core {

// A process-wide cache of one text value, safe from any thread.
class CachedText {
 public:
  std::optional<std::string> get() const;
  void set(std::optional<std::string> value);
  void reset() { set(std::nullopt); }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> value_;
};

// The caches of the device id and the paired uid: filled by the first read that finds a
// value, overwritten by the writers; resetting one makes the next load read the file again.
extern CachedText _device_id;
extern CachedText _device_paired_uid;

// Writes `data` as the file's form (two-space indent, non-ASCII as \u escapes, no newline at
// the end) through a temporary sibling, fsync and rename; mode 0600. Missing folders are made
// owner-only. Throws on failure; the previous file stays intact.
void _atomic_write_json(const std::filesystem::path& path, const Record& data);

// Moves the state files that older installs kept beside the launcher into the state folder,
// never overwriting one that is already there. Never throws.
void _migrate_state_to_home();

// Cached readers: none when the file, the key or its value is missing or empty, or the file
// cannot be read. A failure of the existence test itself reaches the caller.
std::optional<std::string> load_device_id();
std::optional<std::string> load_paired_uid();
// Uncached: read afresh at every call.
std::optional<std::string> load_poll_secret();
// The device id straight from the file, bypassing the cache; none on any failure.
std::optional<std::string> _config_device_id_uncached();

// ENABLE_SHARER_REHYDRATION when set and not blank, else `enableSharerRehydration` of the
// file, else on. Never throws.
bool _sharer_rehydration_enabled();

// Pairing's write: `authMode` "user", `deviceId`, `pairedUid`, `pollSecret`, other keys kept.
// Throws when the write fails (the caches then stay as they were).
void save_user_mode_state(const std::string& device_id, const std::string& paired_uid,
                          const std::string& poll_secret);

// Sets whichever of the two is a non-empty text (and its cache, at once) and writes the file,
// even when neither is given. Throws when the write fails.
void save_device_config(const std::optional<std::string>& device_id = std::nullopt,
                        const std::optional<std::string>& paired_uid = std::nullopt);

// `workerCount`, at least 1; 1 when missing or unusable.
int load_worker_count();
// Stores the larger of `n` and 1. Throws when the write fails.
void save_worker_count(long long n);

// Drops `pairedUid` (cache first, then the file; nothing is written when the key is absent
// or the file cannot be read). A failed write is logged at WARN, never thrown.
void clear_paired_uid();

// A new device id ("<host part>-<6 hex digits>"), saved with `save_device_config`.
std::string generate_device_id();

namespace detail {
// The host part of a device id for the host name `host`.
std::string device_id_host_part(const std::string& host);
// The advisory lock file and the corrupt-copy path of the configuration file.
std::filesystem::path config_lock_path();
std::filesystem::path config_corrupt_path();
// The migration's file moves from `old_dir` into the state folder (made already).
void migrate_state_from(const std::filesystem::path& old_dir);
}  // namespace detail

}  // namespace zv::core
