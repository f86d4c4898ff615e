// The commands of one session that wait for their replies. A session that detaches fails its
// own pending commands and nobody else's.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "cdp/deferred.hpp"
#include "core/record.hpp"

namespace zv::cdp {

using Record = zv::Record;

class CallbackRegistry {
 public:
  explicit CallbackRegistry(asio::any_io_executor ex);
  ~CallbackRegistry();
  CallbackRegistry(const CallbackRegistry&) = delete;
  CallbackRegistry& operator=(const CallbackRegistry&) = delete;

  // Registers the command `id` (sent as `method`) and gives the reply to wait for. Once
  // `timeout` has passed without a reply, the reply fails with TimeoutError("<method>:
  // Timeout <N>ms exceeded."); 0 or less: no deadline.
  Deferred<Record> create(std::int64_t id, std::string method, Millis timeout);
  // Completes `id` from its reply message: its `result`, or ProtocolError for its `error`.
  // False when nobody waits for that id (a posted command, or one that timed out).
  bool settle(std::int64_t id, Record&& message);
  // Drops `id` (its waiter gave up).
  void forget(std::int64_t id) { pending_.erase(id); }
  // Fails every pending command with `error`.
  void fail_all(const std::exception_ptr& error);
  std::size_t size() const { return pending_.size(); }

 private:
  struct Pending {
    Deferred<Record> reply;
    std::string method;
    Millis timeout;
    Clock::time_point deadline;
  };
  // One timer for every pending command, set for a deadline no later than the earliest: a
  // command whose deadline is later than the one set (the usual case, each command having
  // the same ceiling) touches no timer. When it rings, the commands past their deadline
  // fail and it is set again for the earliest left.
  struct Alarm {
    explicit Alarm(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    Clock::time_point at = Clock::time_point::max();  // max: not set
    CallbackRegistry* owner = nullptr;                // null once the registry is gone
  };
  void arm(Clock::time_point deadline);
  void expire();

  asio::any_io_executor ex_;
  std::shared_ptr<Alarm> alarm_;
  std::map<std::int64_t, Pending> pending_;
};

}  // namespace zv::cdp
