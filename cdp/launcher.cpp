#include "cdp/launcher.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cdp/errors.hpp"
#include "core/proc.hpp"

namespace zv::cdp {

namespace fs = std::filesystem;

std::string find_browser_executable(const std::string& setting) {
  if (!setting.empty()) return ::access(setting.c_str(), X_OK) == 0 ? setting : std::string();
  for (const char* name : {"google-chrome", "google-chrome-stable", "chrome"})
    if (auto p = core::which(name); !p.empty()) return p;
  for (const char* name : {"chromium", "chromium-browser"}) {
    auto p = core::which(name);
    if (p.empty()) continue;
    // Debian's `chromium` is a shell wrapper that adds switches of its own: start the real
    // binary behind it.
    std::error_code ec;
    if (fs::canonical(p, ec) == fs::path("/usr/bin/chromium") &&
        ::access("/usr/lib/chromium/chromium", X_OK) == 0)
      return "/usr/lib/chromium/chromium";
    return p;
  }
  return {};
}

namespace {

// Chrome reads only the last --enable-features switch, so the launch passes one: the
// caller's own features first, in their order, then the layer's, each named once.
constexpr const char* kEnableFeatures = "--enable-features=";
// A viewport capture draws into a new surface of its own instead of waiting for the page's
// next frame to be presented: a screenshot costs one frame, not two. A Chrome that does not
// know the feature ignores it.
constexpr const char* kLayerFeatures[] = {"CDPScreenshotNewSurface"};

std::string enable_features_switch(const std::vector<std::string>& caller_args) {
  // A feature may carry a trial or parameters ("Name<Trial", "Name:k/v"): it is the same
  // feature by its name.
  auto name_of = [](const std::string& f) { return f.substr(0, f.find_first_of("<:")); };
  std::vector<std::string> features;
  auto add = [&](std::string f) {
    if (name_of(f).empty()) return;
    for (const auto& have : features)
      if (name_of(have) == name_of(f)) return;
    features.push_back(std::move(f));
  };
  const std::string prefix = kEnableFeatures;
  for (const auto& a : caller_args) {
    if (a.compare(0, prefix.size(), prefix) != 0) continue;
    std::size_t start = prefix.size();
    for (;;) {
      auto comma = a.find(',', start);
      add(a.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  for (const char* f : kLayerFeatures) add(f);
  std::string out = prefix;
  for (std::size_t i = 0; i < features.size(); ++i) out += (i ? "," : "") + features[i];
  return out;
}

}  // namespace

std::vector<std::string> browser_arguments(const LaunchOptions& opts) {
  std::vector<std::string> args = {
      "--remote-debugging-pipe",
      "--user-data-dir=" + opts.user_data_dir,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-blink-features=AutomationControlled",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
      "--disable-popup-blocking",
      "--disable-prompt-on-repost",
  };
  if (opts.headless) {
    args.push_back("--headless");
    args.push_back("--hide-scrollbars");
    args.push_back("--mute-audio");
  }
  if (!opts.no_viewport)
    args.push_back("--window-size=" + std::to_string(opts.viewport.width) + "," +
                   std::to_string(opts.viewport.height));
  if (opts.quiet)
    for (const char* a : {"--disable-background-networking", "--disable-component-update",
                          "--disable-sync", "--disable-default-apps", "--disable-breakpad"})
      args.push_back(a);
  // The sandbox cannot start as root.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back(enable_features_switch(opts.args));
  for (auto& a : opts.args)
    if (a.rfind(kEnableFeatures, 0) != 0) args.push_back(a);
  args.push_back("about:blank");
  return args;
}

BrowserProcess spawn_browser(const std::string& executable, const LaunchOptions& opts) {
  // Socket pairs rather than pipes: our writes use MSG_NOSIGNAL, so a browser that died gives
  // EPIPE on the loop instead of SIGPIPE to the whole process. The browser reads and writes
  // them as it would its pipes.
  int to_browser[2], from_browser[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_browser) != 0)
    throw Error(std::string("socketpair failed: ") + std::strerror(errno));
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, from_browser) != 0) {
    ::close(to_browser[0]);
    ::close(to_browser[1]);
    throw Error(std::string("socketpair failed: ") + std::strerror(errno));
  }

  std::vector<std::string> argv = {executable};
  for (auto& a : browser_arguments(opts)) argv.push_back(a);

  fs::path data(opts.user_data_dir);
  core::ProcOptions po;
  po.env_set = opts.env;
  po.env_set["XDG_CONFIG_HOME"] =
      opts.xdg_config_home.empty() ? (data / ".xdg" / "config").string() : opts.xdg_config_home;
  po.env_set["XDG_CACHE_HOME"] =
      opts.xdg_cache_home.empty() ? (data / ".xdg" / "cache").string() : opts.xdg_cache_home;
  std::error_code ec;
  fs::create_directories(po.env_set["XDG_CONFIG_HOME"], ec);
  fs::create_directories(po.env_set["XDG_CACHE_HOME"], ec);
  if (!opts.stderr_path.empty()) {
    po.out = po.err = core::Stdio::File;
    po.out_path = po.err_path = opts.stderr_path;
  }
  po.pass_fds = {{to_browser[1], 3}, {from_browser[1], 4}};
  std::string why;
  auto pid = core::spawn_detached(argv, po, &why);
  ::close(to_browser[1]);
  ::close(from_browser[1]);
  if (!pid) {
    ::close(to_browser[0]);
    ::close(from_browser[0]);
    throw BrowserNotFoundError("could not start the browser " + executable + ": " + why);
  }
  return BrowserProcess{*pid, to_browser[0], from_browser[0]};
}

}  // namespace zv::cdp
