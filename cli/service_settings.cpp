#include "cli/service_settings.hpp"

#include "core/api_keys_env.hpp"
#include "core/console.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "outside/auth.hpp"
#include "supervisor/env_file.hpp"

namespace zv::cli {

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

}  // namespace

std::vector<ServiceSettingGap> _service_setting_gaps() {
  std::vector<ServiceSettingGap> gaps;
  try {
    const Record file = supervisor::_env_file_values(core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH);
    for (const auto& s : outside::auth::v2_flow::auth_settings()) {
      const std::string mine = core::strip(*s.value);
      if (mine.empty()) continue;
      auto it = file.find(s.name);
      if (it == file.end() || !it->is_string()) {
        gaps.push_back({s.name, false});
      } else if (core::strip(it->get<std::string>()) != mine) {
        gaps.push_back({s.name, true});
      }
    }
  } catch (...) {
  }
  return gaps;
}

std::vector<std::string> _hand_settings_to_service() {
  std::vector<std::string> lines;
  try {
    std::vector<std::string> written, failed;
    for (const auto& gap : _service_setting_gaps()) {
      std::string value;
      for (const auto& s : outside::auth::v2_flow::auth_settings())
        if (gap.name == s.name) value = core::strip(*s.value);
      if (core::_save_api_key_to_env_file(gap.name, value))
        written.push_back(gap.name);
      else
        failed.push_back(gap.name);
    }
    const std::string path = core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string();
    if (!written.empty())
      lines.push_back("  " + core::_c(core::_OK, "\u2713") + "  " + joined(written) + " written to " + path +
                      ", which the backend reads");
    if (!failed.empty())
      lines.push_back("  " + core::_c(core::_WARN, "\u26a0") + "  Could not write " + joined(failed) + " to " +
                      path + ": the backend runs without " + (failed.size() == 1 ? "it" : "them"));
  } catch (...) {
  }
  return lines;
}

}  // namespace zv::cli
