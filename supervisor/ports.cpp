#include "supervisor/ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/fileio.hpp"
#include "core/http.hpp"
#include "core/regex.hpp"
#include "core/serving_claim.hpp"
#include "core/text.hpp"
#include "supervisor/command_runner.hpp"
#include "supervisor/platform_probe.hpp"
#include "supervisor/process_kill.hpp"

namespace zv::supervisor {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kListTimeout{8000};
constexpr std::chrono::milliseconds kTasklistTimeout{8000};
constexpr std::chrono::milliseconds kBindRetry{500};
constexpr size_t kLogTailChars = 4000;
// A character takes at most four bytes, so the tail lies within this many bytes of the end.
constexpr std::uintmax_t kLogTailBytes = kLogTailChars * 4 + 3;

constexpr std::array<std::string_view, 5> kConflictSignatures = {
    "winerror 10048", "errno 10048", "address already in use",
    "only one usage of each socket address", "[errno 98]"};

std::optional<long long> read_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  }
  long long v = 0;
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

void add_pid(std::set<pid_t>& pids, long long v) {
  if (v > 0 && v <= 0x7fffffffLL && v != ::getpid()) pids.insert(static_cast<pid_t>(v));
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace detail {

std::vector<std::string> netstat_argv() { return {"netstat", "-ano", "-p", "TCP"}; }

std::vector<std::string> lsof_listen_argv(int port) {
  // Listeners only, and only this user's: a process merely connected to the port (a browser
  // tab on the local API) is not the one that holds it.
  return {"lsof",
          "-a",
          "-t",
          "-iTCP:" + std::to_string(port),
          "-sTCP:LISTEN",
          "-u",
          std::to_string(::getuid())};
}

std::vector<std::string> lsof_holders_argv(int port) {
  // As lsof_listen_argv, with each socket's own address (numeric): only a listener on the
  // worker's address is its port's holder.
  // The command field names a holder that is another program's.
  return {"lsof", "-a",        "-n", "-P", "-F", "pcn", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN",
          "-u",   std::to_string(::getuid())};
}

bool holds_worker_address(std::string_view local, int port) {
  // 127.0.0.1 itself, or every address (IPv4's wildcard, IPv6's, which on this system takes
  // IPv4 too unless told otherwise; lsof writes both as "*"), or 127.0.0.1 as IPv6 writes it.
  const std::string p = ":" + std::to_string(port);
  for (const char* host : {"127.0.0.1", "*", "0.0.0.0", "[::]", "[::ffff:127.0.0.1]"}) {
    if (local == std::string(host) + p) return true;
  }
  return false;
}

std::vector<PortHolder> parse_lsof_named_holders(std::string_view out, int port) {
  std::map<pid_t, std::string> holders;
  std::optional<long long> pid;
  std::string command;
  for (const std::string& line : core::splitlines(out)) {
    if (line.empty()) continue;
    const std::string_view value = std::string_view(line).substr(1);
    if (line[0] == 'p') {
      pid = read_decimal(value);
      command.clear();
    } else if (line[0] == 'c') {
      command = std::string(value);
    } else if (line[0] == 'n' && pid) {
      // A listening socket's name is its own address alone.
      std::set<pid_t> one;
      if (holds_worker_address(value, port)) add_pid(one, *pid);
      for (pid_t p : one) holders[p] = command;
    }
  }
  std::vector<PortHolder> out_holders;
  for (auto& [p, name] : holders) out_holders.push_back({p, name});
  return out_holders;
}

std::vector<pid_t> parse_lsof_holders(std::string_view out, int port) {
  std::vector<pid_t> pids;
  for (const PortHolder& h : parse_lsof_named_holders(out, port)) pids.push_back(h.pid);
  return pids;
}

std::vector<std::string> tasklist_argv(pid_t pid) {
  return {"tasklist", "/FI", "PID eq " + std::to_string(pid), "/FO", "CSV", "/NH"};
}

std::string parse_tasklist_image(std::string_view out) {
  // "python.exe","912","Console","1","12,345 K": the first quoted field of the first row.
  for (const std::string& raw : core::splitlines(out)) {
    const std::string row = core::strip(raw);
    if (row.size() < 2 || row[0] != '"') continue;
    const size_t close = row.find('"', 1);
    if (close == std::string::npos || close == 1) continue;
    return row.substr(1, close - 1);
  }
  return {};
}

std::vector<pid_t> parse_netstat_holders(std::string_view out, int port) {
  std::set<pid_t> pids;
  for (const std::string& line : core::splitlines(out)) {
    auto fields = core::split_whitespace(line);
    // "TCP  <local>  <foreign>  LISTENING  <pid>"
    if (fields.size() < 5 || fields[3] != "LISTENING" || !holds_worker_address(fields[1], port)) continue;
    if (auto v = read_decimal(fields.back())) add_pid(pids, *v);
  }
  return {pids.begin(), pids.end()};
}

std::vector<pid_t> parse_netstat_listeners(std::string_view out, int port) {
  std::string p = std::to_string(port);
  std::set<pid_t> pids;
  for (const std::string& line : core::splitlines(out)) {
    if (line.find("LISTENING") == std::string::npos) continue;
    bool for_port = line.find(":" + p + " ") != std::string::npos || line.ends_with(":" + p) ||
                    line.find(" :" + p + "\t") != std::string::npos ||
                    line.find("0.0.0.0:" + p) != std::string::npos ||
                    line.find("[::]:" + p) != std::string::npos;
    if (!for_port) continue;
    auto fields = core::split_whitespace(line);
    if (fields.empty()) continue;
    if (auto v = read_decimal(fields.back())) add_pid(pids, *v);
  }
  return {pids.begin(), pids.end()};
}

std::vector<pid_t> parse_lsof_pids(std::string_view out) {
  std::set<pid_t> pids;
  for (const std::string& raw : core::splitlines(out)) {
    std::string line = core::strip(raw);
    if (line.empty()) continue;
    if (auto v = read_decimal(line)) add_pid(pids, *v);
  }
  return {pids.begin(), pids.end()};
}

std::vector<pid_t> port_listeners_on(std::string_view platform, int port) {
  std::vector<pid_t> pids;
  if (platform == "Windows") {
    core::ProcResult r = run_command(netstat_argv(), kListTimeout);
    if (!command_finished(r)) return {};
    pids = parse_netstat_listeners(r.out, port);
  } else if (platform == "Darwin" || platform == "Linux") {
    core::ProcResult r = run_command(lsof_listen_argv(port), kListTimeout);
    if (!command_finished(r)) return {};
    pids = parse_lsof_pids(r.out);
  }
  return pids;
}

std::vector<pid_t> port_holders_on(std::string_view platform, int port) {
  if (platform == "Windows") {
    core::ProcResult r = run_command(netstat_argv(), kListTimeout);
    if (!command_finished(r)) return {};
    return parse_netstat_holders(r.out, port);
  }
  if (platform == "Darwin" || platform == "Linux") {
    core::ProcResult r = run_command(lsof_holders_argv(port), kListTimeout);
    if (!command_finished(r)) return {};
    return parse_lsof_holders(r.out, port);
  }
  return {};
}

namespace {
// A program's name as the system keeps it for `pid`: /proc/PID/comm (Linux), tasklist's image
// name (Windows); empty when it cannot be read.
std::string program_of(std::string_view platform, pid_t pid) {
  if (platform == "Windows") {
    core::ProcResult r = run_command(tasklist_argv(pid), kTasklistTimeout);
    return command_finished(r) ? parse_tasklist_image(r.out) : std::string();
  }
  return core::strip(core::read_file("/proc/" + std::to_string(pid) + "/comm").value_or(""));
}
}  // namespace

std::vector<PortHolder> named_holders_on(std::string_view platform, int port) {
  if (platform == "Darwin" || platform == "Linux") {
    core::ProcResult r = run_command(lsof_holders_argv(port), kListTimeout);
    if (!command_finished(r)) return {};
    std::vector<PortHolder> holders = parse_lsof_named_holders(r.out, port);
    for (PortHolder& h : holders)
      if (h.program.empty()) h.program = program_of(platform, h.pid);
    return holders;
  }
  std::vector<PortHolder> holders;
  for (pid_t pid : port_holders_on(platform, port)) holders.push_back({pid, {}});
  return holders;  // named by the caller, for the holders that are not the worker
}

PortFreeing free_port_on(std::string_view platform, int port) {
  // A listener on another address of the port (127.0.0.2, ::1, a LAN address) does not keep
  // the worker from binding: it is somebody else's and stays. One that does is ended only when
  // it is this installation's worker for the port: any other program there is the user's.
  PortFreeing result;
  std::vector<PortHolder> holders = named_holders_on(platform, port);
  if (holders.empty()) return result;
  std::optional<ProcList> procs = detail::list_on(platform);
  if (!procs) {
    result.listed = false;
    return result;
  }
  for (PortHolder& h : holders) {
    if (_is_own_worker_for_port(h.pid, port, *procs)) {
      result.freed.push_back(h.pid);
    } else {
      if (h.program.empty()) h.program = program_of(platform, h.pid);
      result.others.push_back(std::move(h));
    }
  }
  if (!result.freed.empty()) detail::kill_pids_on(platform, result.freed);
  return result;  // ascending, whether or not the kill confirmed them gone
}

namespace {
// The log's last kLogTailChars characters, undecodable bytes replaced.
std::string tail_chars(std::string_view text) {
  std::string tail = core::valid_utf8(text);
  // Count the last characters from the end: a character starts at any byte that is not a
  // UTF-8 continuation byte (the text is valid now).
  size_t chars = 0, start = tail.size();
  while (start > 0 && chars < kLogTailChars) {
    --start;
    if ((static_cast<unsigned char>(tail[start]) & 0xC0) != 0x80) ++chars;
  }
  return tail.substr(start);
}
}  // namespace

bool text_shows_slot_taken(std::string_view text) {
  return tail_chars(text).find(core::kSlotServedLine) != std::string::npos;
}

bool text_shows_port_conflict(std::string_view text) {
  std::string lower = core::to_lower_ascii(tail_chars(text));
  for (auto sig : kConflictSignatures) {
    if (lower.find(sig) != std::string::npos) return true;
  }
  return false;
}

}  // namespace detail

bool _is_own_worker_for_port(pid_t pid, int port, const ProcList& procs) {
  if (pid <= 0 || pid == ::getpid()) return false;
  for (const ProcRecord& p : procs) {
    if (p.pid != pid) continue;
    if (p.role != "serve") return false;
    const std::optional<long long> serves = _parse_serve_port_from_cmd(p.cmdline);
    return serves && *serves == port;
  }
  return false;
}

bool _is_own_worker_for_port(pid_t pid, int port) {
  const std::optional<ProcList> procs = _list_research_py_procs();
  return procs && _is_own_worker_for_port(pid, port, *procs);
}

PortFreeing _free_port(int port) { return detail::free_port_on(_supervisor_platform(), port); }

PortFreeing _free_port_8000() { return _free_port(kFirstWorkerPort); }

std::vector<PortHolder> _foreign_port_holders(int port) {
  const std::string platform = _supervisor_platform();
  std::vector<PortHolder> holders = detail::named_holders_on(platform, port);
  if (holders.empty()) return {};
  const std::optional<ProcList> procs = detail::list_on(platform);
  std::vector<PortHolder> others;
  for (PortHolder& h : holders) {
    if (procs && _is_own_worker_for_port(h.pid, port, *procs)) continue;
    if (h.program.empty()) h.program = detail::program_of(platform, h.pid);
    others.push_back(std::move(h));
  }
  // Without a listing nobody can be told apart: none is said to be another program.
  return procs ? others : std::vector<PortHolder>{};
}

std::string _holder_text(const PortHolder& holder) {
  const std::string pid = "PID " + std::to_string(holder.pid);
  return holder.program.empty() ? pid : holder.program + " (" + pid + ")";
}

std::vector<pid_t> _port_listeners(int port) { return detail::port_listeners_on(_supervisor_platform(), port); }

bool _wait_for_port_free(int port, double max_wait_s) {
  if (port < 0 || port > 65535) {
    throw std::invalid_argument("port must be 0-65535, not " + std::to_string(port));
  }
  double deadline = wall_now() + max_wait_s;
  while (wall_now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // As the worker's server binds: 127.0.0.1 with SO_REUSEADDR, so a port whose last
    // connections linger in TIME_WAIT (the health probes leave them) reads as free, a listener
    // on 127.0.0.1 or on every address still holds it, and one on another address does not.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(kBindRetry);
  }
  return false;
}

bool _port_answers_health(std::optional<int> port, double timeout) {
  if (!port || *port == 0) return false;
  try {
    auto step = std::chrono::milliseconds(static_cast<long long>(std::max(0.0, timeout) * 1000));
    core::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(*port) + "/api/health";
    req.connect_timeout = step;
    // On loopback the connection is made at once, so the rest of the limit is the wait for
    // the answer.
    req.timeout = step;
    core::HttpResult r = core::http_request(req);
    return r.response && r.response->status >= 200 && r.response->status <= 299;
  } catch (...) {
    return false;
  }
}

namespace {
// What a worker wrote into its error log since `since` (the last kLogTailBytes of it); nothing
// when the log cannot be read.
std::optional<std::string> new_log_tail(const fs::path& err_log_path, std::optional<std::uintmax_t> since) {
  try {
    std::error_code ec;
    if (!fs::exists(err_log_path, ec) || ec) return std::nullopt;
    std::uintmax_t size = fs::file_size(err_log_path);  // throws for a folder
    std::uintmax_t from = since.value_or(0);
    // A log that is shorter than it was at the start was replaced: all of it is new.
    if (from > size) from = 0;
    if (size - from > kLogTailBytes) from = size - kLogTailBytes;
    std::ifstream in(err_log_path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(static_cast<std::streamoff>(from));
    std::string text(static_cast<size_t>(size - from), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
  } catch (...) {
    return std::nullopt;
  }
}
}  // namespace

bool _serve_exit_was_port_conflict(const fs::path& err_log_path, std::optional<std::uintmax_t> since) {
  auto text = new_log_tail(err_log_path, since);
  return text && detail::text_shows_port_conflict(*text);
}

bool _serve_exit_was_slot_taken(const fs::path& err_log_path, std::optional<std::uintmax_t> since) {
  auto text = new_log_tail(err_log_path, since);
  return text && detail::text_shows_slot_taken(*text);
}

std::vector<pid_t> _free_serving_slot(int worker_id, int port) {
  const std::optional<long long> holder = core::_serving_claim_holder(worker_id);
  if (!holder || *holder <= 0 || *holder > 0x7fffffffLL || *holder == ::getpid()) return {};
  // A claim names a pid: only while that pid is the slot's own worker is it the program's.
  if (!_is_own_worker_for_port(static_cast<pid_t>(*holder), port)) return {};
  const std::vector<pid_t> pids = {static_cast<pid_t>(*holder)};
  detail::kill_pids_on(_supervisor_platform(), pids);
  return pids;  // whether or not the kill confirmed it gone, as a freed port says
}

std::optional<long long> _parse_serve_port_from_cmd(std::optional<std::string_view> cmd) {
  static const core::Regex kPort(R"(--port[=\s]+([0-9]+))");
  static const core::Regex kWorker(R"(--worker-id[=\s]+([0-9]+))");
  std::string_view text = cmd.value_or(std::string_view());
  if (auto m = kPort.search(text)) {
    std::string digits = m->str(1);
    long long v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Too many digits for any number we compare with: as good as no port in range.
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<long long>::max();
    if (ec == std::errc() && ptr == digits.data() + digits.size()) return v;
  }
  if (text.find("--serve") == std::string_view::npos) return std::nullopt;
  // Worker N serves 8000 + N - 1 when it is given no port (the start's own default).
  if (auto m = kWorker.search(text)) {
    std::string digits = m->str(1);
    long long id = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec == std::errc::result_out_of_range || id > std::numeric_limits<int>::max())
      return std::numeric_limits<long long>::max();
    if (ec == std::errc() && ptr == digits.data() + digits.size() && id >= 1) return kFirstWorkerPort + id - 1;
  }
  return kFirstWorkerPort;
}

}  // namespace zv::supervisor
