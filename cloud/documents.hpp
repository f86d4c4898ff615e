// The research's Markdown documents and its podcast entry under the research document
// (`documents` and `audios`), which the web app reads without reaching the device. Each save
// replaces the whole record. The writers block on the store: callers on the event loop await
// them through `run_blocking` (the retry variant does so itself).
#pragma once

#include <asio.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace zv::cloud {

// Saves `content` as documents/{doc_type} of the current run's research; true only when the
// write committed. False without a client, a run identity or any content (silently), and
// after a WARN line when the write fails.
bool save_document_to_firestore(const std::string& doc_type, const std::string& content,
                                const std::optional<std::string>& name = std::nullopt);

struct DocumentRetryOptions {
  std::optional<std::string> label;  // the name in log lines; the document type when absent
  std::vector<double> backoffs{1.0, 4.0, 16.0};  // seconds; one more attempt than entries
};

// The save with spaced attempts: each attempt off the loop, the waits on the wait clock.
// True on the first attempt that saves, false after an ERROR line once all have failed.
asio::awaitable<bool> save_document_to_firestore_with_retry(std::string doc_type,
                                                            std::string content,
                                                            std::optional<std::string> name,
                                                            DocumentRetryOptions options);

// Saves the podcast entry audios/{audio_id}; `audioUrl` is left out without a URL. Nothing
// without a client or a run identity; a failed write logs a WARN line.
void save_audio_to_firestore(const std::string& audio_id, const std::string& name,
                             long long duration_sec, const std::optional<std::string>& audio_url);

namespace detail {
// The record bodies as written (before the device id is added).
Record document_record(const std::string& doc_type, const std::string& content,
                       const std::optional<std::string>& name, std::int64_t created_ms);
Record audio_record(const std::string& audio_id, const std::string& name, long long duration_sec,
                    const std::optional<std::string>& audio_url, std::int64_t created_ms);
// "12:34" from 754 s; "" for 0 (negative counts as 0).
std::string duration_text(long long seconds);
// "2 KB": `count` / 1024 without decimals, halves to even.
std::string kilobytes_text(double count);
}  // namespace detail

}  // namespace zv::cloud
