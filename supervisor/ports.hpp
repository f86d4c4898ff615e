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

namespace zv::supervisor {

// Kills the current user's processes that hold the worker's address on `port` (a listener on
// 127.0.0.1 or on every address; never the caller) and returns their pids, ascending; empty
// when none was found or the listing failed. A listener on another address is left alone.
std::vector<pid_t> _free_port(int port = 8000);
std::vector<pid_t> _free_port_8000();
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

// Ends the process that holds worker `worker_id`'s serving claim (never this one); the pids it
// ended, empty when no live process holds the claim.
std::vector<pid_t> _free_serving_slot(int worker_id);

// The number after "--port" (then blanks or "="), else 8000 when the text holds "--serve",
// else no value.
std::optional<long long> _parse_serve_port_from_cmd(std::optional<std::string_view> cmd);

namespace detail {
std::vector<pid_t> free_port_on(std::string_view platform, int port);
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
