/*
 * Finds the length of an audio file and converts audio to mp3, with outside tools as helpers. For
 * a length, the file is read through TagLib first and ffprobe is run only when that gives nothing
 * usable. For a conversion, ffmpeg writes an mp3 beside the source, which is deleted only once the
 * result has been checked. Neither job reports failure by an error value: an unknown length is 0,
 * and a failed conversion gives back the source path. The `detail` functions take the tool lookup
 * or tool path as a parameter, and the functions at the end supply the real ones.
 */
#include "core/media.hpp"

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/console.hpp"
#include "core/proc.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace zv::core {

namespace fs = std::filesystem;

namespace detail {

std::optional<std::string> find_tool(const std::string& name,
                                     const std::vector<std::string>& candidates) {
  std::string found = which(name);
  if (!found.empty()) return found;
  for (const auto& c : candidates) {
    std::error_code ec;
    // The `error_code` form makes a path that cannot be examined count as absent instead of
    // throwing.
    if (fs::exists(c, ec)) return c;
  }
  return std::nullopt;
}

// Throws when the file cannot be opened as audio, and returns nothing when it opens but has no
// audio properties; the caller goes on to ffprobe in both cases.
std::optional<double> header_duration_sec(const fs::path& path) {
  TagLib::FileRef ref(path.c_str(), true, TagLib::AudioProperties::Accurate);
  if (ref.isNull()) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw std::runtime_error("No such file or directory");
    throw std::runtime_error("not a readable audio file");
  }
  TagLib::AudioProperties* props = ref.audioProperties();
  if (props == nullptr) return std::nullopt;
  return props->lengthInMilliseconds() / 1000.0;
}

long long audio_duration_with(const fs::path& path,
                              const std::function<std::optional<std::string>()>& find_ffprobe) {
  try {
    auto d = header_duration_sec(path);
    // A length of zero is no answer and falls through to ffprobe. Fractions are cut, not rounded:
    // 61.9 gives 61, and 0.4 gives 0 without a second probe.
    if (d && *d > 0) return static_cast<long long>(std::trunc(*d));
  } catch (const std::exception& e) {
    log("TagLib duration probe failed for " + path.filename().string() + ": " + e.what() +
            " \u2014 trying ffprobe",
        "DEBUG");
  }
  try {
    std::optional<std::string> ffprobe = find_ffprobe();
    if (!ffprobe) return 0;
    ProcResult r = run_process({*ffprobe, "-v", "quiet", "-show_entries", "format=duration", "-of",
                                "csv=p=0", path.string()},
                               {.timeout = std::chrono::seconds(5)});
    if (!r.started || r.timed_out) return 0;
    std::string text = strip(r.out);
    if (text.empty()) return 0;
    const char* begin = text.c_str();
    char* end = nullptr;
    // `strtod` sets `errno` on a range error but does not clear it, so an old ERANGE would reject
    // a good number.
    errno = 0;
    double v = std::strtod(begin, &end);
    // The whole text must be one finite number; an answer such as `N/A` stops the parse early and
    // gives 0.
    if (end != begin + text.size() || errno == ERANGE || !std::isfinite(v)) return 0;
    return static_cast<long long>(std::trunc(v));
  } catch (...) {
    return 0;
  }
}

namespace {

std::string last_chars(const std::string& s, size_t n) {
  size_t count = char_count(s);
  if (count <= n) return s;
  // Skip (count - n) code points from the front.
  size_t skip = count - n, i = 0;
  // Each step passes one lead byte and then its UTF-8 continuation bytes, so the cut never splits
  // a character: the last 2 of `aéb` are `éb`.
  while (i < s.size() && skip > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return s.substr(i);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

// The caller must go on with the returned path, since after a success `src` has been deleted.
fs::path transcode_with(const fs::path& src, const std::optional<std::string>& ffmpeg,
                        std::chrono::milliseconds timeout) {
  const std::string ext = src.extension().string();
  // For an mp3 source the target would be the source itself, and the cleanup at the end would
  // delete it.
  if (to_lower_ascii(ext) == ".mp3") return src;
  if (!ffmpeg) {
    log("[Phase3] ffmpeg not found \u2014 delivering the original " + ext +
            " podcast (a cloud-hosted agent may be unable to stream it; the web app / chat still play it fine)",
        "WARN");
    return src;
  }
  fs::path target = src;
  target.replace_extension(".mp3");
  try {
    // `-y` keeps ffmpeg from stopping to ask about an existing target, and `-vn` leaves out video
    // streams such as cover art.
    ProcResult r = run_process({*ffmpeg, "-y", "-i", src.string(), "-vn", "-map_metadata", "0",
                                "-c:a", "libmp3lame", "-b:a", "160k", target.string()},
                               {.timeout = timeout});
    if (!r.started) {
      log("[Phase3] ffmpeg mp3 transcode error (StartError: " + r.error +
              ") \u2014 delivering original " + ext,
          "WARN");
    } else if (r.timed_out) {
      std::string limit = timeout.count() % 1000 == 0
                              ? std::to_string(timeout.count() / 1000)
                              : float_text(static_cast<double>(timeout.count()) / 1000.0);
      log("[Phase3] ffmpeg mp3 transcode error (Timeout: ffmpeg did not finish within " + limit +
              " s) \u2014 delivering original " + ext,
          "WARN");
    } else {
      // A death by signal becomes a negative code, for example -9 for signal 9, so it cannot pass
      // for a clean exit.
      int rc = r.term_signal != 0 ? -r.term_signal : r.exit_code;
      std::error_code ec;
      // `file_size` returns a huge value on error, which would pass the `> 0` test; the `!ec`
      // check after it catches that.
      if (rc == 0 && fs::is_regular_file(target, ec) && fs::file_size(target, ec) > 0 && !ec) {
        remove_quietly(src);
        log("[Phase3] Transcoded podcast to streamable mp3: " + target.filename().string(), "INFO");
        return target;
      }
      log("[Phase3] ffmpeg mp3 transcode failed (rc=" + std::to_string(rc) +
              ") \u2014 delivering original " + ext + ": " + last_chars(r.err, 200),
          "WARN");
    }
  } catch (const std::exception& e) {
    log(std::string("[Phase3] ffmpeg mp3 transcode error (Error: ") + e.what() +
            ") \u2014 delivering original " + ext,
        "WARN");
  }
  // Every failure past the start of the conversion ends here, so a partial mp3 is not left beside
  // the source.
  remove_quietly(target);
  return src;
}

}  // namespace detail

std::optional<std::string> _ffprobe_bin() {
  return detail::find_tool(
      "ffprobe", {"/opt/homebrew/bin/ffprobe", "/usr/local/bin/ffprobe", "/usr/bin/ffprobe"});
}

std::optional<std::string> _ffmpeg_bin() {
  return detail::find_tool(
      "ffmpeg", {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"});
}

long long _audio_duration_sec(const fs::path& path) {
  // The lookup is passed as a function, so ffprobe is searched for only when TagLib gave no
  // length.
  return detail::audio_duration_with(path, &_ffprobe_bin);
}

fs::path _transcode_audio_to_mp3(const fs::path& src) {
  const std::string ext = src.extension().string();
  if (to_lower_ascii(ext) == ".mp3") return src;  // no tool lookup, no log
  return detail::transcode_with(src, _ffmpeg_bin(), std::chrono::seconds(600));
}

}  // namespace zv::core
