#include "plugins/mendrel/logs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "plugins/mendrel/log.hpp"
#include "plugins/mendrel/match.hpp"
#include "plugins/mendrel/store.hpp"
#include "plugins/mendrel/switches.hpp"

namespace zv::mendrel {

namespace {

namespace fs = std::filesystem;

void append_line(const std::string& path, const Record& line) {
  fs::path p(path);
  if (!p.parent_path().empty()) fs::create_directories(p.parent_path());
  std::string text = core::dumps(line) + "\n";
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + path + "'");
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  if (n < 0) throw std::runtime_error(std::string(std::strerror(err)) + ": '" + path + "'");
}

std::string what() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

void shadow_log(const Record& rec) {
  if (!is_enabled()) return;
  try {
    Record line = Record::object();
    line["ts"] = utc_now_iso();
    if (!rec.is_null() && !rec.is_object()) throw std::invalid_argument("record must be a mapping");
    if (rec.is_object())
      for (auto it = rec.begin(); it != rec.end(); ++it) line[it.key()] = it.value();
    append_line(_shadow_log_path(), line);
  } catch (...) {
    log(Level::Debug, "mendrel shadow log append failed: " + what());
  }
}

void capture_snapshot(const Record& platform, const std::string& intent_id, const Record& snap,
                      bool outcome_pass, const std::optional<std::string>& fingerprint) {
  if (!capture_enabled()) return;
  try {
    Record line = Record::object();
    line["ts"] = utc_now_iso();
    line["platform"] = platform;
    line["intent"] = intent_id;
    line["ui_fingerprint"] = (fingerprint && !fingerprint->empty()) ? *fingerprint : ui_fingerprint(snap);
    line["outcome_pass"] = outcome_pass;
    line["snapshot"] = snap.is_array() ? snap : Record::array();
    append_line(_capture_log_path(), line);
  } catch (...) {
    log(Level::Debug, "mendrel capture failed: " + what());
  }
}

}  // namespace zv::mendrel
