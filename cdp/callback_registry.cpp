#include "cdp/callback_registry.hpp"

#include <utility>

namespace zv::cdp {

Deferred<Record> CallbackRegistry::create(std::int64_t id, std::string method) {
  Deferred<Record> reply(ex_);
  pending_.emplace(id, Pending{reply, std::move(method)});
  return reply;
}

bool CallbackRegistry::settle(std::int64_t id, Record&& message) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  auto p = std::move(it->second);
  pending_.erase(it);
  if (message.contains("error")) {
    const auto& e = message["error"];
    std::string text = e.value("message", std::string("error"));
    if (e.contains("data") && e["data"].is_string()) text += " " + e["data"].get<std::string>();
    p.reply.reject(std::make_exception_ptr(ProtocolError(p.method, text, e.value("code", 0))));
  } else {
    // The reply's result is moved out of the parsed message, never copied.
    auto result = message.find("result");
    p.reply.resolve(result != message.end() ? std::move(*result) : Record::object());
  }
  return true;
}

void CallbackRegistry::fail_all(const std::exception_ptr& error) {
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : pending) p.reply.reject(error);
}

}  // namespace zv::cdp
