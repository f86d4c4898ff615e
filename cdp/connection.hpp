// The protocol connection over the pipe: command ids, replies with per-command time-outs,
// events, and the flattened target sessions that share the pipe.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cdp/callback_registry.hpp"
#include "cdp/deferred.hpp"
#include "cdp/listeners.hpp"
#include "cdp/pipe_transport.hpp"
#include "core/record.hpp"

namespace zv::cdp {

class Connection;

// A flattened session: the browser itself (empty id) or one attached target (page, frame,
// worker). Commands sent on a session that detaches fail with TargetClosedError.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::weak_ptr<Connection> conn, asio::any_io_executor ex, std::string id,
          Record target_info);

  const std::string& id() const { return id_; }
  const Record& target_info() const { return target_info_; }
  std::string target_id() const;
  std::string target_type() const;
  bool detached() const { return detached_; }

  // Sends a command and waits for its reply's `result`; a protocol error throws
  // ProtocolError, a time-out TimeoutError, a detach or closed pipe TargetClosedError.
  // Every command has a ceiling: `timeout`, or the connection's default when it is 0.
  asio::awaitable<Record> send(std::string method);
  asio::awaitable<Record> send(std::string method, Record params, Millis timeout = Millis(0));
  // Sends a command whose reply nobody waits for.
  void post(std::string method);
  void post(std::string method, Record params);

  // Event listeners, called on the loop with the event's params.
  ListenerId on(const std::string& method, std::function<void(const Record&)> fn);
  void off(ListenerId id);
  // Called once when the session detaches (or the connection closes).
  ListenerId on_detached(std::function<void()> fn);

  // Waits for one event; created before the command that causes it, as some events arrive
  // before that command's reply.
  class Waiter {
   public:
    Waiter(std::shared_ptr<Session> s, const std::string& method,
           std::function<bool(const Record&)> pred);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    asio::awaitable<Record> wait(Millis timeout, std::string what);

   private:
    std::shared_ptr<Session> s_;
    Deferred<Record> d_;
    ListenerId on_id_ = 0, detach_id_ = 0;
  };

  std::shared_ptr<Connection> connection() const { return conn_.lock(); }

 private:
  friend class Connection;
  void dispatch(const std::string& method, const Record& params);
  void mark_detached(const std::exception_ptr& why);

  std::weak_ptr<Connection> conn_;
  std::string id_;
  Record target_info_;
  bool detached_ = false;
  CallbackRegistry callbacks_;
  std::map<std::string, Listeners<const Record&>> listeners_;
  Listeners<> detach_listeners_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static std::shared_ptr<Connection> create(asio::any_io_executor ex,
                                            std::shared_ptr<PipeTransport> transport);
  ~Connection();

  asio::any_io_executor executor() const { return ex_; }
  std::shared_ptr<Session> root() const { return root_; }
  std::shared_ptr<Session> session(const std::string& id) const;
  bool closed() const { return closed_; }

  // The ceiling of commands sent without a time-out of their own.
  Millis default_timeout() const { return default_timeout_; }
  void set_default_timeout(Millis t) {
    default_timeout_ = t.count() > 0 ? t : kDefaultCommandTimeout;
  }

  // Writes one command on the pipe and gives its id (the session's registry waits for it).
  std::int64_t write(const std::string& session_id, const std::string& method,
                     const Record& params);

  // Called once when the pipe closes without `close` having been asked for.
  std::function<void()> on_disconnect;
  // Called for every session created from a Target.attachedToTarget event, before the
  // event's listeners run.
  std::function<void(std::shared_ptr<Session> session, std::shared_ptr<Session> parent)>
      on_attached;

  // Closes the pipe; every pending command fails.
  void close();
  // Fails everything as after a disconnect (used when the browser's end closed).
  void handle_closed();

 private:
  Connection(asio::any_io_executor ex, std::shared_ptr<PipeTransport> transport);
  void handle_message(std::string text);

  asio::any_io_executor ex_;
  std::shared_ptr<PipeTransport> transport_;
  std::shared_ptr<Session> root_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::int64_t next_id_ = 1;
  Millis default_timeout_ = kDefaultCommandTimeout;
  bool closed_ = false;
  bool debug_ = false;
};

// Parses one protocol message; strings with lone UTF-16 surrogates (which page text can
// hold) are repaired to U+FFFD first.
std::optional<Record> parse_message(const std::string& text);

}  // namespace zv::cdp
