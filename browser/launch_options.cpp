/*
 * Prepares a browser launch in two steps: a record of named options for a platform, then its
 * conversion into the automation layer's struct. The executable is looked up separately and handed
 * to the conversion. A process-wide override is stored here too, but no function in this code
 * applies it, so the launching code has to read it.
 */
#include "browser/launch_options.hpp"

#include <unistd.h>

#include <cstdlib>

#include "core/proc.hpp"

namespace zv::browser {

namespace {
std::optional<LaunchOverride> g_override;

// A variable that is set but empty counts as unset, so a path is not built on an empty prefix
// unless the fallback itself is empty.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}
}  // namespace

Platform current_platform() {
#if defined(__APPLE__)
  return Platform::MacOS;
#elif defined(_WIN32)
  return Platform::Windows;
#else
  return Platform::Linux;
#endif
}

Record _browser_launch_options(const std::string& profile_dir, bool headless, long long width,
                               long long height, Platform platform) {
  Record o = Record::object();
  o["user_data_dir"] = profile_dir;
  o["channel"] = "chrome";
  o["headless"] = headless;
  o["viewport"] = {{"width", width}, {"height", height}};
  o["no_viewport"] = false;
  if (platform == Platform::MacOS)
    o["ignore_default_args"] = Record::array({"--use-mock-keychain"});
  if (platform == Platform::MacOS || platform == Platform::Windows) o["chromium_sandbox"] = true;
  return o;
}

ChromeSearch chrome_channel_search(Platform platform) {
  switch (platform) {
    case Platform::MacOS:
      // Without HOME the second path equals the first and is merely tested twice.
      return {{"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
               env_or("HOME", "") + "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"},
              {}};
    case Platform::Windows: {
      const std::string tail = "\\Google\\Chrome\\Application\\chrome.exe";
      return {{env_or("LOCALAPPDATA", "C:\\Users\\Default\\AppData\\Local") + tail,
               env_or("PROGRAMFILES", "C:\\Program Files") + tail,
               env_or("PROGRAMFILES(X86)", "C:\\Program Files (x86)") + tail},
              {"chrome.exe"}};
    }
    // Linux shares the return after the switch, which also ends the function for a value outside
    // the enum.
    case Platform::Linux: break;
  }
  return {{"/opt/google/chrome/chrome"}, {"google-chrome", "google-chrome-stable"}};
}

// The first hit wins, and a name on PATH beats an install place.
std::string find_chrome_channel_executable() {
  auto search = chrome_channel_search(current_platform());
  for (auto& name : search.path_names)
    if (auto p = core::which(name); !p.empty()) return p;
  for (auto& p : search.places)
    if (::access(p.c_str(), X_OK) == 0) return p;
  return {};
}

// Keys absent from the record fall back to the values given here. Without a "viewport" entry the
// layer's own default size stays; with one that lacks a height, the height is 800.
cdp::LaunchOptions layer_launch_options(const Record& options, const std::string& executable) {
  cdp::LaunchOptions o;
  o.executable = executable;
  o.user_data_dir = options.value("user_data_dir", std::string());
  o.headless = options.value("headless", false);
  if (options.contains("viewport")) {
    o.viewport.width = options["viewport"].value("width", 1280);
    o.viewport.height = options["viewport"].value("height", 800);
  }
  o.no_viewport = options.value("no_viewport", false);
  return o;
}

void _set_launch_override_for_tests(std::optional<LaunchOverride> override_) {
  g_override = std::move(override_);
}

// Returns a reference to the live global, so a later set or clear shows through it.
const std::optional<LaunchOverride>& launch_override() { return g_override; }

}  // namespace zv::browser
