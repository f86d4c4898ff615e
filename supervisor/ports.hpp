// Worker ports: freeing one for a fresh worker, waiting until one can be bound, asking a
// worker's health route, telling a port conflict from a crash in a worker's error log, and
// reading the port out of a worker's command line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/processes.hpp"

namespace zv::supervisor {

// The port of worker 1 when a command line names none; worker N's is N - 1 above it.
inline constexpr int kFirstWorkerPort = 8000;

// Whether process `pid` is this installation's own worker for `port`: `procs`, a listing of
// `_list_research_py_procs` (processes whose command runs the launcher, of this user and, where
// it can be read, this installation's home folder: `_is_this_installations`), holds it with
// `--serve` for that port (`--port N`, else its `--worker-id`'s port); never the caller.
// The one rule by which every road that ends what holds a worker's port or slot (the daemon's
// port recovery, its slot recovery) tells the program's own worker from another program, which
// is never ended.
bool _is_own_worker_for_port(pid_t pid, int port, const ProcList& procs);
// The same with a listing of its own; false where no listing can be made.
bool _is_own_worker_for_port(pid_t pid, int port);

// A process that holds a worker's port: its pid and the name of its program (lsof's command
// field, /proc/PID/comm, tasklist's image name; empty when none could be read).
struct PortHolder {
  pid_t pid = 0;
  std::string program;
  bool operator==(const PortHolder&) const = default;
};

// What a freeing of a worker's port did.
struct PortFreeing {
  std::vector<pid_t> freed;        // this installation's workers for the port, ended, ascending
  std::vector<PortHolder> others;  // holders that are another program's, left running, by pid
  bool listed = true;              // false: no process listing to tell a worker by; nothing ended
  bool operator==(const PortFreeing&) const = default;
};

// Ends the processes that hold the worker's address on `port` (a listener on 127.0.0.1 or on
// every address; never the caller) when, and only when, they are this installation's own
// worker for the port; every other holder is named and left running. Nothing is ended when the
// holders or the processes cannot be listed. A listener on another address is nobody's concern.
PortFreeing _free_port(int port = kFirstWorkerPort);
PortFreeing _free_port_8000();
// The holders of the worker's address on `port` (as `_free_port` finds them) that are not this
// installation's worker for it, named, without touching them; empty when there are none or they
// cannot be listed.
std::vector<PortHolder> _foreign_port_holders(int port = kFirstWorkerPort);
// "python3 (PID 912)", "PID 912" when the program has no name.
std::string _holder_text(const PortHolder& holder);
// The processes that listen on `port` at any address, ascending, without touching them; empty when none was
// found or the listing failed.
std::vector<pid_t> _port_listeners(int port);

// True as soon as a bind of 127.0.0.1:`port` as the worker's server binds it (SO_REUSEADDR)
// succeeds, tried every 0.5 s; false once
// `max_wait_s` has passed. Throws std::invalid_argument for a port outside 0..65535 and
// std::system_error when no socket can be made.
bool _wait_for_port_free(int port, double max_wait_s = 10.0);

// True when GET http://127.0.0.1:`port`/api/health answers 2xx within `timeout` seconds.
bool _port_answers_health(std::optional<int> port, double timeout = 1.5);

// True when the end of a worker's error log (its last 4,000 characters) holds a sign that the
// port was taken. With `since`, the log's size in bytes when the worker was started, only what
// was written after that is read, so a line of an earlier start cannot be taken for this one.
bool _serve_exit_was_port_conflict(const std::filesystem::path& err_log_path,
                                   std::optional<std::uintmax_t> since = std::nullopt);

// True when the new end of a worker's error log (read as for a port conflict) holds the line of
// a `--serve` refused because another process serves its slot.
bool _serve_exit_was_slot_taken(const std::filesystem::path& err_log_path,
                                std::optional<std::uintmax_t> since = std::nullopt);

// Ends the process that holds worker `worker_id`'s serving claim (never this one) when it is
// this installation's own worker for `port` (the slot's port); the pids it ended, empty when no
// live process holds the claim, the holder is another program, or no listing could be made.
std::vector<pid_t> _free_serving_slot(int worker_id, int port);

// The number after "--port" (then blanks or "="), else, when the text holds "--serve", the port
// of its worker: 8000 + the number after "--worker-id" - 1 (8000 without one); else no value.
std::optional<long long> _parse_serve_port_from_cmd(std::optional<std::string_view> cmd);

namespace detail {
PortFreeing free_port_on(std::string_view platform, int port);
// The holders of the worker's address on `port`, ascending, each with its program's name.
std::vector<PortHolder> named_holders_on(std::string_view platform, int port);
// Whether a listening socket's own address (as lsof, ss or netstat write it) is the one the
// worker binds: 127.0.0.1, or every address (IPv4's or IPv6's wildcard) at `port`.
bool holds_worker_address(std::string_view local, int port);
// `tasklist` for one pid, and the image name in its CSV answer.
std::vector<std::string> tasklist_argv(pid_t pid);
std::string parse_tasklist_image(std::string_view out);
// The holders in `lsof -F pcn` output, with lsof's command names.
std::vector<PortHolder> parse_lsof_named_holders(std::string_view out, int port);
std::vector<pid_t> port_listeners_on(std::string_view platform, int port);
std::vector<std::string> netstat_argv();
std::vector<std::string> lsof_listen_argv(int port);
// The owners of `port`'s listening sockets in `netstat -ano -p TCP` output.
std::vector<pid_t> parse_netstat_listeners(std::string_view out, int port);
// The pids of `lsof -t` output.
std::vector<pid_t> parse_lsof_pids(std::string_view out);
// The listeners that hold the worker's address (127.0.0.1:`port`, or `port` on every address):
// from `lsof -F pn` output, and from netstat's as above.
std::vector<std::string> lsof_holders_argv(int port);
std::vector<pid_t> parse_lsof_holders(std::string_view out, int port);
std::vector<pid_t> parse_netstat_holders(std::string_view out, int port);
std::vector<pid_t> port_holders_on(std::string_view platform, int port);
// The verdict on a log's text (undecodable bytes allowed).
bool text_shows_port_conflict(std::string_view text);
bool text_shows_slot_taken(std::string_view text);
}  // namespace detail

}  // namespace zv::supervisor
