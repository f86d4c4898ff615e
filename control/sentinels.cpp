#include "control/sentinels.hpp"

#include <system_error>

#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"

namespace zv::control {

namespace fs = std::filesystem;

bool plain_run_folder_name(std::string_view run_id) {
  return !run_id.empty() && run_id != "." && run_id != ".." && run_id.find('/') == std::string_view::npos &&
         run_id.find('\\') == std::string_view::npos;
}

void write_sentinel(const fs::path& dir, std::string_view name, std::string_view text) {
  const fs::path path = dir / std::string(name);
  std::error_code ec;
  if (text.empty() && fs::exists(path, ec)) {
    fs::last_write_time(path, fs::file_time_type::clock::now());
    return;
  }
  fs::create_directories(dir);
  core::write_file_in_place(path, text);
}

void remove_sentinel(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  fs::remove(dir / std::string(name), ec);
  if (ec) throw fs::filesystem_error("remove " + std::string(name), dir / std::string(name), ec);
}

bool has_sentinel(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  return fs::exists(dir / std::string(name), ec);
}

std::optional<fs::path> run_folder_of(std::string_view run_id) {
  if (!plain_run_folder_name(run_id)) return std::nullopt;
  return core::_queues_dir() / std::string(run_id);
}

bool touch_stop(std::string_view run_id) {
  const auto dir = run_folder_of(run_id);
  if (!dir) return false;
  try {
    write_sentinel(*dir, kStopSentinel);
    return true;
  } catch (const std::exception& e) {
    core::log("[stop] .stop of run " + std::string(run_id) + " not written: " + e.what(), "WARN");
    return false;
  }
}

}  // namespace zv::control
