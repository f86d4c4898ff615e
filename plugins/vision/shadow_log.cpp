/*
 * Builds JSON records of vision results, appends records to a log file, and can save screenshots
 * as PNG files. The envelope and the action record are made as separate objects, and nothing here
 * joins them. Appending does its file work on the calling thread, while harvesting builds its path
 * there and hands the directory and file work to a worker thread. The environment variables are
 * read at each call, so no setting is cached between calls.
 */
#include "plugins/vision/shadow_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "plugins/vision/log.hpp"
#include "plugins/vision/worker.hpp"

namespace zv::vision {

namespace fs = std::filesystem;

std::string _shadow_log_path() {
  const char* v = std::getenv("VX_VISION_SHADOW_LOG");
  if (v != nullptr && *v != '\0') return v;
  return (fs::path("logs") / "vision_shadow.jsonl").string();
}

void _append_shadow_record(const Record& rec) {
  try {
    const fs::path path = _shadow_log_path();
    // A bare file name has no parent, and then there is no directory to create.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    const std::string line = core::dumps(rec) + "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    // One write: lines of workers sharing the file never split each other.
    const ssize_t n = ::write(fd, line.data(), line.size());
    // `close` may overwrite errno, so the value left by the write is kept first.
    const int write_errno = errno;
    ::close(fd);
    if (n < 0) throw std::system_error(write_errno, std::generic_category(), path.string());
    // A write can take fewer bytes than asked without reporting an error. The rest is not sent in
    // a second write, which could land behind another worker's line.
    if (static_cast<size_t>(n) != line.size()) throw std::runtime_error("short write to " + path.string());
  } catch (const std::exception& e) {
    log(Level::Debug, std::string("shadow log append failed: ") + e.what());
  } catch (...) {
    log(Level::Debug, "shadow log append failed: unknown error");
  }
}

Record _observe_action_record(const ActionResult& r) {
  Record v = Record::object();
  v["action"] = r.action;
  v["reason"] = r.reason;
  v["confidence"] = r.confidence;
  v["next_expected_state"] = r.next_expected_state;
  // A missing ratio becomes null, which keeps it apart from a real ratio of 0.
  v["x_ratio"] = r.x_ratio ? Record(*r.x_ratio) : Record();
  v["y_ratio"] = r.y_ratio ? Record(*r.y_ratio) : Record();
  v["model"] = r.model_used;
  v["latency_ms"] = r.latency_ms;
  v["input_tokens"] = r.input_tokens;
  v["output_tokens"] = r.output_tokens;
  v["low_confidence"] = r.low_confidence;
  return v;
}

Record _shadow_envelope(const std::optional<std::string>& run_id, const std::string& hotspot_id,
                        const Record& ctx) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // With a four-digit year the format gives 20 characters plus the ending zero, so 32 bytes are
  // enough.
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // Gives null both for a missing key and for a context that is not an object, so the envelope has
  // the same members either way.
  auto entry = [&](const char* key) -> Record {
    if (!ctx.is_object()) return Record();
    auto it = ctx.find(key);
    return it == ctx.end() ? Record() : *it;
  };
  Record r = Record::object();
  r["ts"] = ts;
  r["run_id"] = run_id ? Record(*run_id) : Record();
  r["hotspot_id"] = hotspot_id;
  r["phase"] = entry("phase");
  // The context's `platform` entry is stored under the name `agent`.
  r["agent"] = entry("platform");
  return r;
}

std::string _path_component(const std::string& id, const std::string& empty) {
  std::string out;
  // Set while a run of replaced characters is open; the run is written as a single "_" when the
  // next kept character arrives. "home / top.bar" thus becomes "home_top_bar".
  bool sep = false;
  for (unsigned char c : id) {
    // Bytes of non-ASCII characters count as letters: none of them is a path separator.
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c >= 0x80;
    if (!word) {
      sep = true;
      continue;
    }
    if (sep) out += '_';
    sep = false;
    out += static_cast<char>(c);
  }
  if (sep) out += '_';
  size_t b = out.find_first_not_of('_');
  // Nothing but underscores is left of ids such as "", "/" or "..", so the fallback also keeps a
  // parent-directory step out of the path.
  if (b == std::string::npos) return empty;
  size_t e = out.find_last_not_of('_');
  out = first_chars(out.substr(b, e - b + 1), 50);
  return out.empty() ? empty : out;
}

namespace {

bool harvest_on() {
  const char* v = std::getenv("VX_VISION_FIXTURE_AUTO");
  // An unset variable counts as empty and leaves harvesting off. " yes " switches it on, "YES"
  // does not.
  std::string s = v ? v : "";
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.erase(0, 1);
  while (!s.empty() && space(s.back())) s.pop_back();
  return s == "1" || s == "true" || s == "yes";
}

}  // namespace

void _harvest_fixture(std::shared_ptr<plugin::Call> call, std::string image, const std::string& hotspot_id,
                      const std::optional<std::string>& run_id,
                      std::function<void(std::optional<std::string>)> done) {
  // Here, and when the path cannot be built, `done` runs before this function returns; after a
  // worker run it comes later, through the call's `post`.
  if (!harvest_on()) return done(std::nullopt);
  std::string path;
  try {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    const std::string run = _path_component(run_id.value_or(""), "run");
    // Hotspot "ok button" and run "r1" at second 1700000000 give `ok_button/r1_1700000000.png`. A
    // second harvest with the same names in the same second overwrites the first.
    fs::path p = fs::path("tests") / "fixtures" / "vision" / "auto" / _path_component(hotspot_id, "unknown") /
                 (run + "_" + std::to_string(secs) + ".png");
    path = p.string();
  } catch (const std::exception& e) {
    log(Level::Debug, std::string("fixture harvest failed: ") + e.what());
    return done(std::nullopt);
  }
  // Shared ownership lets the job be copied as a `std::function` without copying the image.
  auto bytes = std::make_shared<std::string>(std::move(image));
  run_on_worker<std::string>(
      call,
      [bytes, path]() -> std::string {
        const fs::path p(path);
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
        out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
        // Closing flushes the buffer, so the test after it also sees errors that appear only then,
        // such as a full disk.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + path);
        return path;
      },
      [done](std::exception_ptr err, std::string written) {
        if (err) {
          log(Level::Debug, "fixture harvest failed: " + error_text(err));
          return done(std::nullopt);
        }
        done(std::move(written));
      });
}

}  // namespace zv::vision
