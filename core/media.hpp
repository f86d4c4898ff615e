// Audio duration and the MP3 transcode of the downloaded audio overview. Both are best
// effort, never throw, keep no state and may run on any thread (they block it while their
// tool runs).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zv::core {

// Full path of ffprobe / ffmpeg: the search path first, then the usual install folders
// (the service manager may start us with a bare PATH). No value when none exists.
std::optional<std::string> _ffprobe_bin();
std::optional<std::string> _ffmpeg_bin();

// Duration in whole seconds (fraction dropped), 0 meaning unknown: the container headers
// first, then ffprobe.
long long _audio_duration_sec(const std::filesystem::path& path);

// The file to deliver: the new constant-bit-rate MP3 beside `src` (and `src` deleted) on
// success, `src` itself otherwise.
std::filesystem::path _transcode_audio_to_mp3(const std::filesystem::path& src);

namespace detail {
// `name` on PATH, else the first of `candidates` that exists.
std::optional<std::string> find_tool(const std::string& name,
                                     const std::vector<std::string>& candidates);
// The duration read from the container headers alone; no value when the reader has none.
// Throws when the file cannot be read or is not a known audio format.
std::optional<double> header_duration_sec(const std::filesystem::path& path);
// The duration probe with a given way of finding ffprobe (asked only when the headers fail).
long long audio_duration_with(const std::filesystem::path& path,
                              const std::function<std::optional<std::string>()>& find_ffprobe);
// The transcode with a given ffmpeg (or none) and time-out.
std::filesystem::path transcode_with(const std::filesystem::path& src,
                                     const std::optional<std::string>& ffmpeg,
                                     std::chrono::milliseconds timeout);
}  // namespace detail

}  // namespace zv::core
