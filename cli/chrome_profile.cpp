/*
 * Finds Google Chrome on the machine and ends the Chrome processes of one profile, politely or by
 * force. Killing, collecting and counting go through scan_profile, which loads a fresh process
 * table and compares command lines with the profile path, both in normal form. _start_plain_chrome
 * gives a process with a control pipe; the graceful close asks over that pipe, falls back to a
 * platform request, waits, and ends with a forced sweep by profile. The functions in detail take
 * the platform as an argument.
 */
#include "cli/chrome_profile.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "cdp/connection.hpp"
#include "cdp/errors.hpp"
#include "cdp/pipe_transport.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "supervisor/command_runner.hpp"

namespace zv::cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// --- normal form: full Unicode lower case, "\" as "/" ---

locale_t utf8_locale() {
  // Built once, on first use, and kept. It is null when neither locale is installed; normal_form
  // then leaves letters outside ASCII in their case.
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
  }();
  return loc;
}

// Writes one to four bytes, the lead byte carrying the high bits and each later byte six more.
// U+00E9 takes the second branch: 0xE9 >> 6 is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29, giving
// 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Profile path and command line both pass through here, so they compare as plain bytes:
// "C:\Work\P1" becomes "c:/work/p1".
std::string normal_form(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  size_t i = 0;
  while (i < s.size()) {
    // The start is kept because utf8_next moves i; after a failed decode the index is set exactly
    // one byte further, so the loop advances.
    size_t at = i;
    auto cp = core::utf8_next(s, i);
    if (!cp) {  // a byte that is no UTF-8: kept as it is
      i = at + 1;
      out += s[at] == '\\' ? '/' : s[at];
      continue;
    }
    char32_t c = *cp;
    if (c == U'\\') {
      out += '/';
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      continue;
    }
    if (loc) c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc));
    append_utf8(out, c);
  }
  return out;
}

bool name_is_chrome(const std::string& name) {
  return !name.empty() && normal_form(name).find("chrom") != std::string::npos;
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

// One scan of the table: `on_match` for every Chrome process on the profile; a process whose
// handling throws is skipped. False when the table could not be loaded.
template <class OnMatch>
bool scan_profile(const std::string& profile_dir, OnMatch&& on_match) {
  std::shared_ptr<const core::ProcessTable> table;
  try {
    table = core::load_process_table();
  } catch (...) {
    return false;
  }
  if (!table) return false;
  auto forms = _profile_match_forms(profile_dir);
  for (auto& info : table->processes()) {
    if (!name_is_chrome(info.name)) continue;
    auto line = normal_form(joined(info.cmdline));
    // A flag, not a call inside the loop: a command line that fits both forms still gives one
    // on_match, so nothing is counted or signalled twice.
    bool match = false;
    for (auto& f : forms)
      if (core::_profile_matches_cmdline(f, line)) match = true;
    if (!match) continue;
    try {
      on_match(*table, info);
    } catch (const std::exception&) {
      // Ended since the enumeration, not ours to signal, or the request failed.
    }
  }
  return true;
}

std::string env_or(const EnvLookup& env, const std::string& name, const std::string& fallback) {
  auto v = env(name);
  return v ? *v : fallback;
}

std::string on_path(std::string_view platform, const std::string& name) {
  auto found = core::which(name);
  if (found.empty() && platform == "Windows") found = core::which(name + ".exe");
  return found;
}

}  // namespace

// --- discovery ---

std::vector<std::string> _chrome_candidate_paths(std::string_view platform, const EnvLookup& env,
                                                 const fs::path& home) {
  std::vector<std::string> out;
  auto under = [](const std::string& root) {
    return (fs::path(root) / "Google" / "Chrome" / "Application" / "chrome.exe").string();
  };
  if (platform == "Windows") {
    out.push_back(under(env_or(env, "ProgramFiles", "C:\\Program Files")));
    out.push_back(under(env_or(env, "ProgramFiles(x86)", "C:\\Program Files (x86)")));
    auto local = env_or(env, "LOCALAPPDATA", "");
    if (!local.empty()) out.push_back(under(local));
  } else if (platform == "Darwin") {
    // Written without a leading slash so that it joins to both roots; joining an absolute path to
    // home would drop home.
    const std::string app = "Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
    out.push_back("/" + app);
    out.push_back((home / app).string());
  }
  return out;
}

std::optional<std::string> _find_chrome_executable() {
  auto platform = core::_supervisor_platform();
  if (platform != "Windows" && platform != "Darwin") {
    for (const char* name : {"google-chrome", "google-chrome-stable"})
      if (auto p = on_path(platform, name); !p.empty()) return p;
  } else {
    EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      if (!v) return std::nullopt;
      return std::string(v);
    };
    fs::path home;
    try {
      home = core::_home_dir();
    } catch (const std::exception&) {
    }
    for (auto& cand : _chrome_candidate_paths(platform, env, home)) {
      std::error_code ec;
      if (!cand.empty() && fs::is_regular_file(cand, ec)) return cand;
    }
  }
  for (const char* name : {"chrome", "google-chrome", "google-chrome-stable"})
    if (auto p = on_path(platform, name); !p.empty()) return p;
  return std::nullopt;
}

// --- scan, count and kill ---

std::vector<std::string> _profile_match_forms(const std::string& profile_dir) {
  // Chrome may have been started with either spelling of the folder. If /data/Link points to
  // /srv/P1, the forms are "/data/link" and "/srv/p1"; when both come out equal only one is kept.
  std::vector<std::string> forms;
  auto raw = normal_form(profile_dir);
  std::string resolved = raw;
  try {
    std::error_code ec;
    auto abs = fs::absolute(fs::path(profile_dir), ec);
    if (!ec) {
      // weakly_canonical accepts a path whose last parts do not exist yet, so a profile not
      // created so far still resolves.
      auto canon = fs::weakly_canonical(abs, ec);
      if (!ec) resolved = normal_form(canon.string());
    }
  } catch (...) {
    resolved = raw;
  }
  if (!raw.empty()) forms.push_back(raw);
  if (!resolved.empty() && resolved != raw) forms.push_back(resolved);
  return forms;
}

namespace detail {

int kill_chrome_for_profile_on(std::string_view platform, const std::string& profile_dir,
                               bool graceful) {
  int signalled = 0;
  scan_profile(profile_dir, [&](const core::ProcessTable& table, const core::ProcessInfo& info) {
    if (graceful && platform == "Windows") {
      auto r = supervisor::run_command({"taskkill", "/PID", std::to_string(info.pid), "/T"}, 15s);
      if (!supervisor::command_finished(r)) return;
    } else {
      auto proc = table.process(info.pid);
      if (graceful)
        proc.terminate();
      else
        proc.kill();
    }
    // Reached only after the request was made: a throw from terminate or kill goes to
    // scan_profile's handler and is not counted. A taskkill that finished counts whatever its exit
    // code.
    ++signalled;
  });
  return signalled;
}

void graceful_signal_all_on(std::string_view platform, const std::vector<core::Process>& procs) {
  if (procs.empty()) return;
  if (platform == "Windows") {
    // For pids 10 and 11 this builds taskkill /PID 10 /PID 11 /T. The early return above rules out
    // a call without a pid.
    std::vector<std::string> argv = {"taskkill"};
    for (auto& p : procs) {
      argv.push_back("/PID");
      argv.push_back(std::to_string(p.pid()));
    }
    argv.push_back("/T");
    try {
      supervisor::run_command(argv, 15s);
    } catch (...) {
    }
    return;
  }
  for (auto& p : procs) {
    try {
      p.terminate();
    } catch (...) {
    }
  }
}

}  // namespace detail

int _kill_chrome_for_profile(const std::string& profile_dir, bool graceful) {
  return detail::kill_chrome_for_profile_on(core::_supervisor_platform(), profile_dir, graceful);
}

std::vector<core::Process> _chrome_procs_for_profile(const std::string& profile_dir) {
  std::vector<core::Process> out;
  scan_profile(profile_dir, [&](const core::ProcessTable& table, const core::ProcessInfo& info) {
    out.push_back(table.process(info.pid));
  });
  return out;
}

// Gives 0 for a table that could not be loaded as well, because the scan's result is not looked
// at.
int _count_chrome_for_profile(const std::string& profile_dir) {
  int n = 0;
  scan_profile(profile_dir, [&](const core::ProcessTable&, const core::ProcessInfo&) { ++n; });
  return n;
}

asio::awaitable<bool> _wait_profile_chrome_gone(std::string profile_dir,
                                                std::chrono::milliseconds bound) {
  // The profile is looked at before the clock, so even a zero bound gets one look. With quick
  // scans and a bound of 250 ms the looks fall at about 0, 100, 200 and 300 ms, and the last may
  // still answer true.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto look = [profile_dir] { return _count_chrome_for_profile(profile_dir); };
    if (co_await core::run_blocking(std::move(look)) == 0) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await core::sleep_for(100ms);
  }
}

void _graceful_signal_all(const std::vector<core::Process>& procs) {
  detail::graceful_signal_all_on(core::_supervisor_platform(), procs);
}

// --- the plain Chrome ---

std::optional<PlainChrome> _start_plain_chrome(const std::vector<std::string>& argv,
                                               std::string* error) {
  // Stream sockets in place of pipes, as for the automated browser: a write to a Chrome that
  // died fails without SIGPIPE.
  int to_chrome[2], from_chrome[2];
  // Index 0 is our end of each pair and index 1 is Chrome's. Close-on-exec keeps them out of other
  // children; pass_fds hands this child its two.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_chrome) != 0) {
    if (error) *error = std::string("socketpair failed: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, from_chrome) != 0) {
    if (error) *error = std::string("socketpair failed: ") + std::strerror(errno);
    ::close(to_chrome[0]);
    ::close(to_chrome[1]);
    return std::nullopt;
  }
  core::ProcOptions po;
  po.out = po.err = core::Stdio::Inherit;
  po.new_session = true;
  // Chrome reads commands on 3 and writes replies on 4. Nothing is added to argv, so the caller
  // must include the switch that turns the debugging pipe on.
  po.pass_fds = {{to_chrome[1], 3}, {from_chrome[1], 4}};
  // Our copies of Chrome's ends are closed whether or not the start worked. Left open, they would
  // keep the sockets alive after Chrome died, and its end would not show on our side.
  auto child = core::Child::start(argv, po, error);
  ::close(to_chrome[1]);
  ::close(from_chrome[1]);
  if (!child) {
    ::close(to_chrome[0]);
    ::close(from_chrome[0]);
    return std::nullopt;
  }
  PlainChrome chrome;
  chrome.child.emplace(std::move(*child));
  auto ex = core::loop().get_executor();
  auto transport = std::make_shared<cdp::PipeTransport>(ex, to_chrome[0], from_chrome[0]);
  chrome.control = cdp::Connection::create(ex, transport);
  return chrome;
}

namespace detail {

namespace {

// `Browser.close` on the idle pipe: true on its reply or when the pipe ends meanwhile.
asio::awaitable<bool> protocol_close(std::shared_ptr<cdp::Connection> conn) {
  if (!conn || conn->closed()) co_return false;
  try {
    auto root = conn->root();
    // The send's own limit is far wider than the bound on the next line, so the outer wait decides
    // when to give up.
    auto send = root->send("Browser.close", Record::object(), cdp::Millis(60'000));
    co_await core::with_timeout(std::move(send), core::io_bound(5s));
    co_return true;
  } catch (const cdp::TargetClosedError&) {
    // Chrome may quit before its reply gets out, so a pipe that ends here counts as a close that
    // worked.
    co_return true;
  } catch (...) {
    core::rethrow_if_cancelled();
  }
  co_return false;
}

}  // namespace

asio::awaitable<void> close_chrome_gracefully_on(std::string platform, PlainChrome* proc,
                                                 std::string profile_dir) {
  // Stays false for a null proc. Windows and Linux then have no process to ask and go on to the
  // sweep, while macOS asks by profile.
  bool asked = false;
  if (proc) asked = co_await protocol_close(proc->control);
  if (!asked) {
    try {
      if (platform == "Windows") {
        if (proc && proc->child) {
          std::vector<std::string> argv = {"taskkill", "/PID", std::to_string(proc->child->pid()),
                                           "/T"};
          auto request = [argv] { supervisor::run_command(argv, 15s); };
          co_await core::run_blocking(std::move(request));
        }
      } else if (platform == "Darwin") {
        auto request = [platform, profile_dir] {
          kill_chrome_for_profile_on(platform, profile_dir, true);
        };
        co_await core::run_blocking(std::move(request));
      } else if (proc && proc->child) {
        proc->child->terminate();
      }
    } catch (...) {
      core::rethrow_if_cancelled();
    }
  }
  if (platform == "Darwin") {
    co_await core::sleep_for(6s);
  } else {
    // 16 rounds of 500 ms give Chrome up to 8 s to write its profile; the loop ends early once
    // poll() reports the exit.
    for (int i = 0; i < 16; ++i) {
      if (!proc || !proc->child) break;
      if (proc->child->poll()) break;
      co_await core::sleep_for(500ms);
    }
  }
  // Runs even when the child has exited, as helpers on the profile can outlive it. It must come
  // after the wait: an earlier hard kill could cost unsaved cookies.
  auto sweep = [platform, profile_dir] { kill_chrome_for_profile_on(platform, profile_dir, false); };
  co_await core::run_blocking(std::move(sweep));
  co_await core::sleep_for(1500ms);
  if (proc) {
    if (proc->control) proc->control->close();
    // The hard kill ended it, if the close did not: collect it.
    if (proc->child && !proc->child->poll()) core::reap_child_later(proc->child->pid(), 5s);
  }
}

}  // namespace detail

asio::awaitable<void> _close_chrome_gracefully(PlainChrome* proc, std::string profile_dir) {
  co_await detail::close_chrome_gracefully_on(core::_supervisor_platform(), proc,
                                              std::move(profile_dir));
}

}  // namespace zv::cli
