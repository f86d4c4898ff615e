// The commands of one session that wait for their replies. A session that detaches fails its
// own pending commands and nobody else's.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <string>

#include "cdp/deferred.hpp"
#include "core/record.hpp"

namespace zv::cdp {

using Record = zv::Record;

class CallbackRegistry {
 public:
  explicit CallbackRegistry(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Registers the command `id` (sent as `method`) and gives the reply to wait for.
  Deferred<Record> create(std::int64_t id, std::string method);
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
  };
  asio::any_io_executor ex_;
  std::map<std::int64_t, Pending> pending_;
};

}  // namespace zv::cdp
