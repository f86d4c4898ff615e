// The launch of the persistent Chrome context as data: the option table per platform, where
// the installed Google Chrome is looked for, and the mapping onto our automation layer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cdp/launcher.hpp"
#include "core/record.hpp"

namespace zv::browser {

enum class Platform { Linux, MacOS, Windows };
Platform current_platform();

// The persistent context's options by their interface names, in this order: user_data_dir
// (as given), channel "chrome", headless, viewport {width, height}, no_viewport false; on
// macOS also ignore_default_args ["--use-mock-keychain"] (the real keychain); on macOS and
// Windows chromium_sandbox true.
Record _browser_launch_options(const std::string& profile_dir, bool headless, long long width,
                               long long height, Platform platform);

// Where the "chrome" channel's executable is looked for, in order: these names on PATH (the
// Chrome the user starts by name), then the usual install places of Google Chrome. Never
// Chromium.
struct ChromeSearch {
  std::vector<std::string> places;
  std::vector<std::string> path_names;
};
ChromeSearch chrome_channel_search(Platform platform);

// The installed Google Chrome, or empty.
std::string find_chrome_channel_executable();

// Our layer's options for the table and an executable. The layer never passes
// "--use-mock-keychain" and keeps the sandbox on (it adds "--no-sandbox" only as root), so
// ignore_default_args and chromium_sandbox need no switch of their own.
cdp::LaunchOptions layer_launch_options(const Record& options, const std::string& executable);

// Tests only: starts this executable instead of the installed Chrome and adds these switches
// (the fixture sites' host rules); `stderr_path` keeps the browser's output.
struct LaunchOverride {
  std::string executable;
  std::vector<std::string> args;
  std::string stderr_path;
};
void _set_launch_override_for_tests(std::optional<LaunchOverride> override_);
const std::optional<LaunchOverride>& launch_override();

}  // namespace zv::browser
