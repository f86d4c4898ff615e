/*
 * Carries protocol commands and events over one pipe shared by many sessions. A command goes from
 * Session::send through Connection::write to the transport, and its reply comes back through
 * handle_message, which finds the session by its id and settles the waiting entry there. A message
 * without an id is an event and goes to that session's listeners. Closing the connection detaches
 * every session, which fails its pending commands and then runs its detach listeners.
 */
#include "cdp/connection.hpp"

#include <cstdlib>
#include <iostream>
#include <utility>

#include "core/settings.hpp"

namespace zv::cdp {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_escape_at(const std::string& s, std::size_t i) {
  // Value of a \uXXXX escape starting at i, or -1.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  for (std::size_t k = i + 2; k < i + 6; ++k)
    if (!is_hex(s[k])) return -1;
  // Four checked hex digits give at most 0xFFFF, so stoi can neither throw nor overflow.
  return std::stoi(s.substr(i + 2, 4), nullptr, 16);
}

std::string repair_surrogates(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      if (s[i + 1] != 'u') {
        out += s[i];
        out += s[i + 1];
        ++i;
        continue;
      }
      int v = hex_escape_at(s, i);
      if (v >= 0xD800 && v <= 0xDBFF) {
        int low = hex_escape_at(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(s, i, 12);
          // Eleven here and one from the loop step over the 12 characters of the pair.
          i += 11;
        } else {
          out += "\\ufffd";
          i += 5;
        }
        continue;
      }
      if (v >= 0xDC00 && v <= 0xDFFF) {
        out += "\\ufffd";
        i += 5;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

ListenerId next_listener_id() {
  static ListenerId seq = 0;  // touched on the loop thread only
  return ++seq;
}

// The repair scan runs only after a plain parse has failed, so well-formed messages don't pay for
// it. Text that still fails gives nullopt.
std::optional<Record> parse_message(const std::string& text) {
  auto r = Record::parse(text, nullptr, false);
  if (!r.is_discarded()) return r;
  r = Record::parse(repair_surrogates(text), nullptr, false);
  if (!r.is_discarded()) return r;
  return std::nullopt;
}

// ---- Session ----

Session::Session(std::weak_ptr<Connection> conn, asio::any_io_executor ex, std::string id,
                 Record target_info)
    : conn_(std::move(conn)),
      id_(std::move(id)),
      target_info_(std::move(target_info)),
      callbacks_(std::move(ex)) {}

std::string Session::target_id() const { return target_info_.value("targetId", std::string()); }
std::string Session::target_type() const { return target_info_.value("type", std::string()); }

asio::awaitable<Record> Session::send(std::string method) {
  return send(std::move(method), Record::object(), Millis(0));
}

asio::awaitable<Record> Session::send(std::string method, Record params, Millis timeout) {
  auto conn = conn_.lock();
  if (!conn || conn->closed()) throw ConnectionClosedError();
  if (detached_) throw TargetClosedError();
  if (timeout.count() <= 0) timeout = conn->default_timeout();
  // There is no suspension between write and create, so on the event loop the reply can't be
  // handled before its entry exists. The method is moved only after write has used it.
  auto id = conn->write(id_, method, params);
  // The registry's one timer fails the reply once `timeout` has passed.
  auto reply = callbacks_.create(id, std::move(method), timeout);
  auto self = shared_from_this();  // the registry lives as long as this wait
  try {
    co_return co_await reply.take();
  } catch (...) {
    // After a time-out the entry is already gone and this does nothing; it matters when the wait
    // ends by another exception.
    callbacks_.forget(id);
    throw;
  }
}

void Session::post(std::string method) { post(std::move(method), Record::object()); }

void Session::post(std::string method, Record params) {
  auto conn = conn_.lock();
  // Unlike send, a post to a closed or detached session is dropped without an error.
  if (!conn || conn->closed() || detached_) return;
  conn->write(id_, method, params);  // its reply finds no waiter and is dropped
}

ListenerId Session::on(const std::string& method, std::function<void(const Record&)> fn) {
  return listeners_[method].add(std::move(fn));
}

void Session::off(ListenerId id) {
  for (auto& [m, l] : listeners_)
    if (l.remove(id)) return;
  detach_listeners_.remove(id);
}

ListenerId Session::on_detached(std::function<void()> fn) {
  // On a session already detached, fn runs before this returns and is not stored, so a late
  // subscriber still hears of the end.
  if (detached_) {
    fn();
    return next_listener_id();
  }
  return detach_listeners_.add(std::move(fn));
}

void Session::dispatch(const std::string& method, const Record& params) {
  auto it = listeners_.find(method);
  if (it != listeners_.end()) it->second.emit(params);
}

void Session::mark_detached(const std::exception_ptr& why) {
  if (detached_) return;
  // Set before anything is notified: a listener added from here on runs at once, and a second call
  // returns early. Pending commands fail before the detach listeners run.
  detached_ = true;
  callbacks_.fail_all(why);
  auto listeners = std::move(detach_listeners_);
  detach_listeners_ = {};
  listeners.emit();
}

Session::Waiter::Waiter(std::shared_ptr<Session> s, const std::string& method,
                        std::function<bool(const Record&)> pred)
    : s_(std::move(s)),
      d_(s_->connection() ? s_->connection()->executor() : asio::any_io_executor{}) {
  // Listening starts at construction, so an event arriving before wait is called is kept. The
  // first event that pred accepts settles the result, and an empty pred accepts any.
  auto d = d_;
  on_id_ = s_->on(method, [d, pred = std::move(pred)](const Record& p) mutable {
    if (!d.done() && (!pred || pred(p))) d.resolve(p);
  });
  // The waiter fails with TargetClosedError whatever ended the session, while pending commands get
  // the reason passed to mark_detached.
  detach_id_ =
      s_->on_detached([d]() mutable { d.reject(std::make_exception_ptr(TargetClosedError())); });
}

Session::Waiter::~Waiter() {
  s_->off(on_id_);
  s_->off(detach_id_);
}

asio::awaitable<Record> Session::Waiter::wait(Millis timeout, std::string what) {
  co_return co_await d_.wait(timeout, "Timeout " + std::to_string(timeout.count()) +
                                          "ms exceeded while waiting for " + what);
}

// ---- Connection ----

std::shared_ptr<Connection> Connection::create(asio::any_io_executor ex,
                                               std::shared_ptr<PipeTransport> transport) {
  std::shared_ptr<Connection> c(new Connection(ex, std::move(transport)));
  c->root_ = std::make_shared<Session>(c, ex, "", Record{{"type", "browser"}});
  // The connection owns the transport, so a strong reference in these handlers would form a cycle
  // and the destructor would never run.
  std::weak_ptr<Connection> weak = c;
  c->transport_->on_message = [weak](std::string text) {
    if (auto self = weak.lock()) self->handle_message(std::move(text));
  };
  c->transport_->on_close = [weak] {
    if (auto self = weak.lock()) {
      // Sessions are failed first, so on_disconnect already sees a closed connection.
      self->handle_closed();
      if (self->on_disconnect) self->on_disconnect();
    }
  };
  // Started last, when the root session and both handlers are in place.
  c->transport_->start();
  return c;
}

Connection::Connection(asio::any_io_executor ex, std::shared_ptr<PipeTransport> transport)
    : ex_(ex), transport_(std::move(transport)) {
  // The trace holds typed briefs and page text: only an explicit yes turns it on.
  debug_ = core::env_switch("ZV_CDP_DEBUG", false);
}

Connection::~Connection() { transport_->close(); }

std::shared_ptr<Session> Connection::session(const std::string& id) const {
  // Messages that name no session belong to the browser's root session.
  if (id.empty()) return root_;
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::int64_t Connection::write(const std::string& session_id, const std::string& method,
                               const Record& params) {
  // Ids are counted per connection, so no two sessions share one.
  auto id = next_id_++;
  // The message is written out around the params as they stand: they are serialised once,
  // never copied into an envelope record first.
  auto quoted = [](const std::string& s) {
    // With the replace handler, invalid UTF-8 is written as U+FFFD; the default handler would
    // throw.
    return Record(s).dump(-1, ' ', false, Record::error_handler_t::replace);
  };
  const auto body = params.dump(-1, ' ', false, Record::error_handler_t::replace);
  const auto method_text = quoted(method);
  const auto session_text = session_id.empty() ? std::string() : quoted(session_id);
  std::string text;
  // The fixed parts take 40 characters and an id at most 19 digits, so 64 covers both without
  // another allocation.
  text.reserve(body.size() + method_text.size() + session_text.size() + 64);
  text += "{\"id\":";
  text += std::to_string(id);
  text += ",\"method\":";
  text += method_text;
  text += ",\"params\":";
  text += body;
  if (!session_id.empty()) {
    text += ",\"sessionId\":";
    text += session_text;
  }
  text += '}';
  if (debug_) std::cerr << "[cdp] -> " << text.substr(0, 2000) << "\n";
  transport_->send(std::move(text));
  return id;
}

void Connection::handle_message(std::string text) {
  if (debug_) std::cerr << "[cdp] <- " << text.substr(0, 2000) << "\n";
  auto parsed = parse_message(text);
  if (!parsed || !parsed->is_object()) return;
  Record& msg = *parsed;
  std::string sid = msg.value("sessionId", std::string());
  auto s = session(sid);
  // Messages for a session that has already been removed are dropped.
  if (!s) return;
  if (msg.contains("id")) {
    if (msg["id"].is_number_integer())
      s->callbacks_.settle(msg["id"].get<std::int64_t>(), std::move(msg));
    return;
  }
  std::string method = msg.value("method", std::string());
  static const Record kEmpty = Record::object();
  const Record& params = msg.contains("params") ? msg["params"] : kEmpty;
  if (method == "Target.attachedToTarget") {
    auto child_id = params.value("sessionId", std::string());
    auto child = std::make_shared<Session>(weak_from_this(), ex_, child_id,
                                           params.value("targetInfo", Record::object()));
    // Registered before on_attached runs, so that replies to commands the callback sends can find
    // the child. Listeners on the parent hear of it afterwards.
    sessions_[child_id] = child;
    if (on_attached) on_attached(child, s);
    s->dispatch(method, params);
    return;
  }
  if (method == "Target.detachedFromTarget") {
    auto child_id = params.value("sessionId", std::string());
    // The parent's listeners run while the child can still be looked up. The map is searched only
    // afterwards, as a listener may have changed it.
    s->dispatch(method, params);
    auto it = sessions_.find(child_id);
    if (it != sessions_.end()) {
      auto child = it->second;
      sessions_.erase(it);
      child->mark_detached(std::make_exception_ptr(TargetClosedError()));
    }
    return;
  }
  s->dispatch(method, params);
}

void Connection::handle_closed() {
  if (closed_) return;
  closed_ = true;
  auto error = std::make_exception_ptr(ConnectionClosedError());
  // Moved out first, so that a detach listener can't alter the map being walked.
  auto sessions = std::move(sessions_);
  sessions_.clear();
  for (auto& [id, s] : sessions) s->mark_detached(error);
  root_->mark_detached(error);
}

void Connection::close() {
  transport_->close();
  // Called directly, so sessions fail before close returns; if the transport's on_close runs too,
  // closed_ makes the second pass do nothing.
  handle_closed();
}

}  // namespace zv::cdp
