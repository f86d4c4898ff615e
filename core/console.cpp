#include "core/console.hpp"

#include "core/platform.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace zv::core {

bool _USE_COLOR = false;
bool _BROWSER_SWEEP_QUIET = false;

void _init_use_color() {
  _USE_COLOR = false;
  try {
    if (::isatty(STDOUT_FILENO) == 1) _USE_COLOR = true;
  } catch (...) {
    _USE_COLOR = false;
  }
}

namespace {

std::string clock_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return std::string(buf, n);
}

// One write of the whole line, so lines from different threads never interleave.
void emit(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stdout); }

}  // namespace

void log(std::string_view msg, std::string_view level) {
  std::string line;
  line.reserve(msg.size() + level.size() + 16);
  line += '[';
  line += clock_text();
  line += "] [";
  line += level;
  line += "] ";
  line += msg;
  line += '\n';
  emit(line);
}

void log_action(std::string_view action, std::string_view details) {
  std::string line = "[" + clock_text() + "] [ACTION] ";
  line += action;
  if (!details.empty()) {
    line += " \u2014 ";
    line += details;
  }
  line += '\n';
  emit(line);
}

void _sweep_log(std::string_view msg, std::string_view level) {
  if (_BROWSER_SWEEP_QUIET) return;
  log(msg, level);
}

std::string _c(std::string_view color, std::string_view text) {
  if (!_USE_COLOR) return std::string(text);
  std::string out;
  out.reserve(color.size() + text.size() + _RESET.size());
  out += color;
  out += text;
  out += _RESET;
  return out;
}

std::string _kill_pid_hint(std::string_view pid) { return "kill -9 " + std::string(pid); }
std::string _kill_pid_hint(long long pid) { return "kill -9 " + std::to_string(pid); }

std::string _process_manager_label() {
  return "your shell (e.g. `ps aux | grep " + std::string(_LAUNCHER_FILE_NAME) + "`)";
}

std::string _supervisor_artifact_label() {
  const std::string platform = _supervisor_platform();
  if (platform == "Darwin") return "LaunchAgent";
  if (platform == "Windows") return "Scheduled Task";
  return "systemd-user unit";
}

}  // namespace zv::core
