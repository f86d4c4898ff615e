// Firebase Storage transfers of a run, as the device's own user: the podcast goes up under
// the submitting user's tree and comes back as a public download address; the files a user
// attached come down into the run folder. Both retry the outcomes that a fresh token or a
// short wait can mend, and explain a refusal that persists in the worker log. Blocking:
// callers on the event loop run them through `run_blocking`.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zv::cloud {

// One retry per entry: at most 4 attempts, 6.5 s of waiting in all.
inline constexpr std::array<double, 3> _STORAGE_REST_RETRY_DELAYS = {1.0, 2.0, 3.5};

// The default bucket's domain suffix that follows the project id when FIREBASE_STORAGE_BUCKET
// is unset; the setting FIREBASE_STORAGE_BUCKET_SUFFIX replaces it.
inline constexpr const char* _DEFAULT_STORAGE_BUCKET_SUFFIX = ".firebasestorage.app";

// FIREBASE_STORAGE_BUCKET (trimmed), else the project id with the default bucket's suffix,
// else "" (unresolved).
std::string _resolve_storage_bucket();

// Worth a silent retry: no answer at all (no status), 403 (a token or claims race right
// after a re-mint), 429 or any status from 500 up.
bool _storage_rest_should_retry(std::optional<long> status_code);

// Uploads one local file as "audio/<owner uid>/<research id>/<file name>"; the public
// download address, or none after a log line. An unreadable local file raises.
std::optional<std::string> _upload_audio_via_storage_rest(const std::filesystem::path& local_path,
                                                          const std::string& owner_uid,
                                                          const std::string& research_id);

// The upload for the current run, counted in flight; none without a run identity or a file.
std::optional<std::string> upload_audio_to_storage(const std::filesystem::path& local_path);

// Downloads one object the user attached to `dest_path` (folders are not created). The
// bytes go to a hidden sibling first, renamed into place once complete and removed when the
// transfer fails, so a reader of the folder never takes half a file. True when the file was
// written whole; every expected failure ends in false and a log line.
bool _download_user_source_via_storage_rest(const std::string& storage_path,
                                            const std::filesystem::path& dest_path);

// The count of audio uploads in flight (`_inflight_uploads`), under its lock; the decrement
// stops at 0.
void _begin_storage_upload();
void _end_storage_upload();

// Blocks until no upload is in flight or `max_wait_s` has passed, polling every `poll_s`;
// the number still in flight at the end.
int _wait_for_uploads_to_settle(double max_wait_s = 5.0, double poll_s = 0.1);

namespace detail {
// The blocking sleep between two attempts (tests put in their own; null restores the real one).
void set_storage_retry_sleep(std::function<void(double seconds)> sleep);
// The per-request time-outs of the transfers (upload 120 s, download 60 s).
struct StorageTimeouts {
  std::chrono::milliseconds upload{120000};
  std::chrono::milliseconds download{60000};
};
StorageTimeouts& storage_timeouts();
// The content type an upload of `file_name` is sent with.
std::string audio_content_type(const std::string& file_name);
}  // namespace detail

}  // namespace zv::cloud
