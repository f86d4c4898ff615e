#include "browser/cdp/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "browser/cdp/errors.hpp"
#include "core/proc.hpp"

extern char** environ;

namespace zv::browser::cdp {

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
  // The sandbox cannot start as root.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  for (auto& a : opts.args) args.push_back(a);
  args.push_back("about:blank");
  return args;
}

namespace {

int move_high(int fd) {
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

}  // namespace

BrowserProcess spawn_browser(const std::string& executable, const LaunchOptions& opts) {
  // A write to a pipe whose reader died must fail with EPIPE, not end this process.
  ::signal(SIGPIPE, SIG_IGN);

  int to_browser[2], from_browser[2];
  if (::pipe2(to_browser, O_CLOEXEC) != 0)
    throw Error(std::string("pipe failed: ") + std::strerror(errno));
  if (::pipe2(from_browser, O_CLOEXEC) != 0) {
    ::close(to_browser[0]);
    ::close(to_browser[1]);
    throw Error(std::string("pipe failed: ") + std::strerror(errno));
  }
  // Above 10, so the child's dup2 onto 3 and 4 never meets one of them.
  int child_in = move_high(to_browser[0]), our_out = move_high(to_browser[1]);
  int our_in = move_high(from_browser[0]), child_out = move_high(from_browser[1]);

  std::vector<std::string> argv_s = {executable};
  for (auto& a : browser_arguments(opts)) argv_s.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  fs::path data(opts.user_data_dir);
  std::map<std::string, std::string> env_over = opts.env;
  env_over["XDG_CONFIG_HOME"] =
      opts.xdg_config_home.empty() ? (data / ".xdg" / "config").string() : opts.xdg_config_home;
  env_over["XDG_CACHE_HOME"] =
      opts.xdg_cache_home.empty() ? (data / ".xdg" / "cache").string() : opts.xdg_cache_home;
  std::error_code ec;
  fs::create_directories(env_over["XDG_CONFIG_HOME"], ec);
  fs::create_directories(env_over["XDG_CACHE_HOME"], ec);
  std::vector<std::string> env_s;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && env_over.count(kv.substr(0, eq))) continue;
    env_s.push_back(kv);
  }
  for (auto& [k, v] : env_over) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const char* err_path = opts.stderr_path.empty() ? "/dev/null" : opts.stderr_path.c_str();
  posix_spawn_file_actions_addopen(&fa, 1, err_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_adddup2(&fa, child_in, 3);
  posix_spawn_file_actions_adddup2(&fa, child_out, 4);
  posix_spawn_file_actions_addclosefrom_np(&fa, 5);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, executable.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(child_in);
  ::close(child_out);
  if (rc != 0) {
    ::close(our_out);
    ::close(our_in);
    throw Error("could not start the browser " + executable + ": " + std::strerror(rc));
  }
  return BrowserProcess{pid, our_out, our_in};
}

}  // namespace zv::browser::cdp
