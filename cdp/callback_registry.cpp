/*
 * Pairs each command id with the reply its sender awaits. create stores the entry and arms the
 * shared timer; settle, expire and fail_all take entries out of the map before completing them, so
 * an entry is completed once at most.
 */
#include "cdp/callback_registry.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace zv::cdp {

CallbackRegistry::CallbackRegistry(asio::any_io_executor ex)
    : ex_(ex), alarm_(std::make_shared<Alarm>(std::move(ex))) {
  alarm_->owner = this;
}

CallbackRegistry::~CallbackRegistry() {
  // A handler already queued when cancel runs still fires with no error; the null owner is what
  // stops it.
  alarm_->owner = nullptr;
  alarm_->timer.cancel();
}

Deferred<Record> CallbackRegistry::create(std::int64_t id, std::string method, Millis timeout) {
  Deferred<Record> reply(ex_);
  const auto deadline = Deferred<Record>::deadline_after(timeout);
  pending_.emplace(id, Pending{reply, std::move(method), timeout, deadline});
  arm(deadline);
  return reply;
}

void CallbackRegistry::arm(Clock::time_point deadline) {
  // With the timer set for 10 s, a 30 s deadline returns here and is picked up when expire runs at
  // 10 s. A deadline of max never sets the timer.
  if (deadline >= alarm_->at) return;
  alarm_->at = deadline;
  alarm_->timer.expires_at(deadline);  // a wait set for later ends as aborted and does nothing
  alarm_->timer.async_wait([alarm = alarm_](std::error_code ec) {
    if (ec || !alarm->owner) return;
    // Must come before expire: arm would otherwise compare with the time just passed and set
    // nothing.
    alarm->at = Clock::time_point::max();
    alarm->owner->expire();
  });
}

void CallbackRegistry::expire() {
  const auto now = Clock::now();
  std::vector<Pending> late;
  auto next = Clock::time_point::max();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadline <= now) {
      late.push_back(std::move(it->second));
      it = pending_.erase(it);
    } else {
      next = std::min(next, it->second.deadline);
      ++it;
    }
  }
  arm(next);
  // The time-out's text is written only when the time-out comes.
  for (auto& p : late)
    p.reply.reject(std::make_exception_ptr(TimeoutError(
        p.method + ": Timeout " + std::to_string(p.timeout.count()) + "ms exceeded.")));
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
    // A reply with neither error nor result resolves to an empty object.
    p.reply.resolve(result != message.end() ? std::move(*result) : Record::object());
  }
  return true;
}

void CallbackRegistry::fail_all(const std::exception_ptr& error) {
  // Nothing is left to time out: the timer no longer holds the loop.
  alarm_->at = Clock::time_point::max();
  alarm_->timer.cancel();
  // Emptied first, so commands created while the old ones fail are not part of this loop.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : pending) p.reply.reject(error);
}

}  // namespace zv::cdp
