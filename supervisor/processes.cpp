/*
 * Runs the platform's listing command, parses its text into records and keeps those whose command
 * line shows the launcher. On macOS and Linux the `ps` records then pass a test of user and home
 * folder; on Windows the `wmic` filter and the launcher's name are the whole test. The listers
 * that return an optional keep a listing that could not be made apart from one that found nothing,
 * and the plain ones turn both into an empty list. A pid may have ended by the time a caller acts
 * on it.
 */
#include "supervisor/processes.hpp"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <map>

#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/platform.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "supervisor/command_runner.hpp"
#include "supervisor/platform_probe.hpp"
#include "supervisor/process_kill.hpp"

namespace zv::supervisor {

namespace {

constexpr std::chrono::milliseconds kPsTimeout{10000};
constexpr std::chrono::milliseconds kWmicTimeout{15000};

// A whole decimal number (digits only) that fits a pid.
bool parse_pid(std::string_view s, pid_t& pid) {
  if (s.empty()) return false;
  // std::from_chars takes a leading minus, so "-5" has to be turned away here.
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // 2147483648 is refused here; the cast below would not keep its value. A number too long for
  // long long fails through `ec`. Zero passes.
  if (ec != std::errc() || ptr != s.data() + s.size() || v > 0x7fffffffLL) return false;
  pid = static_cast<pid_t>(v);
  return true;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string _proc_role(std::string_view cmdline) {
  // Tested first, so a line that holds both flags is a daemon-loop.
  if (cmdline.find("--daemon-loop") != std::string_view::npos) return "daemon-loop";
  if (cmdline.find("--serve") != std::string_view::npos) return "serve";
  return "other";
}

namespace detail {

std::vector<std::string> ps_list_argv(std::optional<uid_t> also) {
  // Only this user's processes: another user's process is never ours to kill.
  std::string users = std::to_string(::getuid());
  if (also && *also != ::getuid()) users += "," + std::to_string(*also);
  // `-ww` keeps `ps` from cutting long command lines, and the empty titles after "=" suppress the
  // header line. With uid 0 and `also` 501 the user list reads "0,501".
  return {"ps", "-ww", "-U", users, "-o", "pid=,command="};
}

std::optional<uid_t> sudo_invoker_uid() {
  const auto text = core::env_value("SUDO_UID");
  if (!text) return std::nullopt;
  pid_t uid = 0;  // a whole decimal number in the same range as a pid
  if (!parse_pid(core::strip(*text), uid)) return std::nullopt;
  // The same user twice is no second user; the caller then takes the ordinary listing.
  if (static_cast<uid_t>(uid) == ::getuid()) return std::nullopt;
  return static_cast<uid_t>(uid);
}

std::vector<std::string> wmic_list_argv() {
  std::string filter = "(name='" + std::string(core::_CONSOLE_INTERPRETER_FILE_NAME) +
                       "' or name='" + std::string(core::_WINDOWLESS_INTERPRETER_FILE_NAME) + "')";
  return {"wmic", "process", "where", filter, "get", "processid,commandline", "/format:list"};
}

// With the launcher at "/a b/run", the first word of "/a b/run --serve" is "/a", whose name does
// not match, so the whole path is compared as well. "/a b/run2" fails that test because the
// character after the path is not a blank.
bool runs_launcher(std::string_view cmdline, std::string_view launcher_path) {
  size_t end = 0;
  while (end < cmdline.size() && !is_blank(cmdline[end])) ++end;
  std::string_view first = cmdline.substr(0, end);
  size_t slash = first.rfind('/');
  std::string_view name = slash == std::string_view::npos ? first : first.substr(slash + 1);
  if (name == core::_LAUNCHER_FILE_NAME) return true;
  if (launcher_path.empty() || !cmdline.starts_with(launcher_path)) return false;
  return cmdline.size() == launcher_path.size() || is_blank(cmdline[launcher_path.size()]);
}

ProcList parse_ps_listing(std::string_view out, std::string_view launcher_path) {
  ProcList procs;
  for (const std::string& raw : core::splitlines(out)) {
    std::string line = core::strip(raw);
    if (line.empty()) continue;
    size_t gap = 0;
    while (gap < line.size() && !is_blank(line[gap])) ++gap;
    size_t rest = gap;
    while (rest < line.size() && is_blank(line[rest])) ++rest;
    // For "412 /x/run --serve", `gap` is 3 and `rest` is 4.
    if (gap == line.size() || rest == line.size()) continue;  // a pid alone
    pid_t pid = 0;
    if (!parse_pid(std::string_view(line).substr(0, gap), pid)) continue;
    std::string cmdline = line.substr(rest);
    if (!runs_launcher(cmdline, launcher_path)) continue;
    // Worked out before `cmdline` is moved into the record.
    std::string role = _proc_role(cmdline);
    procs.push_back({pid, std::move(cmdline), std::move(role)});
  }
  return procs;
}

// A record closes as soon as both keys have been seen, in either order, so blank lines need not
// separate the records. An empty "CommandLine=" still counts as seen, which keeps its pid from
// joining the next process's command line.
ProcList parse_wmic_listing(std::string_view out) {
  std::vector<std::map<std::string, std::string>> entries;
  std::map<std::string, std::string> current;
  for (const std::string& raw : core::splitlines(out)) {
    std::string line = core::strip(raw);
    // Only the first "=" splits, so a command line with "--port=80" in it stays whole.
    size_t eq = line.find('=');
    if (line.empty() || eq == std::string::npos) continue;
    current[core::strip(std::string_view(line).substr(0, eq))] =
        core::strip(std::string_view(line).substr(eq + 1));
    if (current.contains("CommandLine") && current.contains("ProcessId")) {
      entries.push_back(std::move(current));
      // A moved-from map has no guaranteed content; clearing it makes it empty for the next
      // record.
      current.clear();
    }
  }
  // What is left here lacks one of the two keys, and the loop below drops it: no command line
  // means no launcher name, and no pid means an empty string that parse_pid refuses.
  if (!current.empty()) entries.push_back(std::move(current));

  ProcList procs;
  for (auto& e : entries) {
    std::string cmdline = e.contains("CommandLine") ? e["CommandLine"] : std::string();
    // The listed images are interpreters, so the launcher's name is looked for anywhere in the
    // line, not just in its first word.
    if (cmdline.find(core::_LAUNCHER_FILE_NAME) == std::string::npos) continue;
    pid_t pid = 0;
    if (!parse_pid(e.contains("ProcessId") ? e["ProcessId"] : std::string(), pid)) continue;
    std::string role = _proc_role(cmdline);
    procs.push_back({pid, std::move(cmdline), std::move(role)});
  }
  return procs;
}

ProcList enumerate_on(std::string_view platform) {
  if (platform == "Windows") return _enumerate_research_py_procs_windows();
  if (platform == "Darwin" || platform == "Linux") return _enumerate_research_py_procs_posix();
  return {};
}

std::optional<pid_t> parent_pid(pid_t pid) {
  try {
    const auto stat = core::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // The process name stands in parentheses and may itself hold blanks or ")". From "12 (a) b) S
    // 7 1", the last ")" leaves "S 7 1", and the second word gives parent 7.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    const auto words = core::split_whitespace(stat->substr(close + 1));
    if (words.size() < 2) return std::nullopt;
    // std::stol throws on a word that is not a number; the catch turns that into no value.
    return static_cast<pid_t>(std::stol(words[1]));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace detail

namespace {

std::optional<ProcList> list_posix_with(const std::vector<std::string>& argv) {
  core::ProcResult r = run_command(argv, kPsTimeout);
  if (!command_finished(r) || r.exit_code != 0) return std::nullopt;
  std::string launcher;
  try {
    launcher = _launcher_path();
  } catch (...) {
    // Without the path only the file-name test is made.
  }
  return detail::parse_ps_listing(r.out, launcher);
}

ProcList enumerate_posix_with(const std::vector<std::string>& argv) {
  return list_posix_with(argv).value_or(ProcList{});
}

std::optional<ProcList> list_posix() {
  auto listed = list_posix_with(detail::ps_list_argv());
  // Passed on before the filter, so an empty list from here means that `ps` ran and nothing of
  // ours was found.
  if (!listed) return std::nullopt;
  ProcList kept;
  for (auto& p : *listed)
    if (_is_this_installations(p.pid)) kept.push_back(std::move(p));
  return kept;
}

std::optional<ProcList> list_windows() {
  core::ProcResult r = run_command(detail::wmic_list_argv(), kWmicTimeout);
  if (!command_finished(r)) return std::nullopt;
  return detail::parse_wmic_listing(r.out);
}

}  // namespace

ProcList _enumerate_research_py_procs_posix() { return list_posix().value_or(ProcList{}); }

ProcList _enumerate_research_py_procs_with_sudo_invoker() {
  const std::string platform = _supervisor_platform();
  const auto invoker = detail::sudo_invoker_uid();
  if (!invoker || (platform != "Darwin" && platform != "Linux")) return detail::enumerate_on(platform);
  // The invoker's own installation is the one in their home folder.
  std::string invoker_home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r answers 0 with `found` null when the uid has no entry. `pw_dir` points into `buf`,
  // hence the copy into a string. If the lookup fails, the home stays empty and only this
  // installation's own processes are kept.
  if (::getpwuid_r(*invoker, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    invoker_home = found->pw_dir;
  ProcList kept;
  // The unfiltered lister is used because list_posix would drop the invoker's processes as another
  // user's.
  for (auto& p : enumerate_posix_with(detail::ps_list_argv(invoker))) {
    const bool theirs = !invoker_home.empty() &&
                        detail::of_installation(p.pid, *invoker, invoker_home, detail::process_home,
                                                detail::process_uid);
    if (theirs || _is_this_installations(p.pid)) kept.push_back(std::move(p));
  }
  return kept;
}

ProcList _enumerate_research_py_procs_windows() { return list_windows().value_or(ProcList{}); }

ProcList _enumerate_research_py_procs() { return detail::enumerate_on(_supervisor_platform()); }

// Defined down here because it calls list_windows and list_posix from the unnamed namespace above.
// An unknown platform gives no value, where enumerate_on gives an empty list.
std::optional<ProcList> detail::list_on(std::string_view platform) {
  if (platform == "Windows") return list_windows();
  if (platform == "Darwin" || platform == "Linux") return list_posix();
  return std::nullopt;
}

std::optional<ProcList> _list_research_py_procs() { return detail::list_on(_supervisor_platform()); }

}  // namespace zv::supervisor
