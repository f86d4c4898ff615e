/*
 * Answers network requests that the browser has paused. Request reads its fields out of the paused
 * event's record, while each Route method (abort, continue_, fulfill) builds parameters for one
 * Fetch command and passes them to finish, which sends it on the session the request came from.
 * Copies of a Route share one handled flag, so a request gets a single answer however many copies
 * exist. The glob functions are plain text helpers that translate a route's URL pattern into an
 * anchored regular expression.
 */
#include "cdp/network.hpp"

#include <map>

#include "core/base64.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace zv::cdp {

// The protocol delivers the fragment apart from the URL, so the two are joined again: "/a" and
// "#top" give "/a#top".
std::string Request::url() const {
  auto& r = paused_["request"];
  return r.value("url", std::string()) + r.value("urlFragment", std::string());
}

std::string Request::method() const {
  return paused_["request"].value("method", std::string("GET"));
}

std::string Request::resource_type() const {
  return core::to_lower_ascii(paused_.value("resourceType", std::string("Other")));
}

// Names that differ only in case fall together and the last one read wins. A value that isn't a
// string is kept as its JSON text, so the number 5 becomes "5".
std::map<std::string, std::string> Request::headers() const {
  std::map<std::string, std::string> out;
  const Record headers = paused_["request"].value("headers", Record::object());
  for (auto& [k, v] : headers.items())
    out[core::to_lower_ascii(k)] = v.is_string() ? v.get<std::string>() : v.dump();
  return out;
}

asio::awaitable<std::map<std::string, std::string>> Request::all_headers() const {
  co_return headers();
}

bool Request::is_navigation_request() const {
  auto t = paused_.value("resourceType", std::string());
  return t == "Document" && paused_.value("frameId", std::string()) != "";
}

Route::Route(std::shared_ptr<Session> session, Record paused)
    : session_(std::move(session)),
      request_id_(paused.value("requestId", std::string())),
      request_(paused),
      handled_(std::make_shared<bool>(false)) {}

asio::awaitable<void> Route::finish(std::string method, Record params) {
  // The flag is set before the send suspends, so a second answer throws even while the first is on
  // its way. It stays set if the send fails.
  if (*handled_) throw Error("Route is already handled!");
  *handled_ = true;
  params["requestId"] = request_id_;
  try {
    co_await session_->send(method, params);
  } catch (const ProtocolError& e) {
    // The request may have been cancelled by the page meanwhile (navigation, closed frame).
    if (e.protocol_message().find("Invalid InterceptionId") == std::string::npos) throw;
  }
}

std::string error_reason_for(const std::string& code) {
  static const std::map<std::string, std::string> kReasons = {
      {"aborted", "Aborted"},
      {"accessdenied", "AccessDenied"},
      {"addressunreachable", "AddressUnreachable"},
      {"blockedbyclient", "BlockedByClient"},
      {"blockedbyresponse", "BlockedByResponse"},
      {"connectionaborted", "ConnectionAborted"},
      {"connectionclosed", "ConnectionClosed"},
      {"connectionfailed", "ConnectionFailed"},
      {"connectionrefused", "ConnectionRefused"},
      {"connectionreset", "ConnectionReset"},
      {"internetdisconnected", "InternetDisconnected"},
      {"namenotresolved", "NameNotResolved"},
      {"timedout", "TimedOut"},
      {"failed", "Failed"},
  };
  auto it = kReasons.find(core::to_lower_ascii(code));
  return it == kReasons.end() ? std::string() : it->second;
}

asio::awaitable<void> Route::abort(std::string error_code) {
  auto reason = error_reason_for(error_code);
  // Thrown before finish is reached, so the route is still unhandled and can be answered another
  // way.
  if (reason.empty()) throw Error("Unknown error code: " + error_code);
  Record params = {{"errorReason", reason}};
  co_await finish("Fetch.failRequest", std::move(params));
}

asio::awaitable<void> Route::continue_() {
  co_await finish("Fetch.continueRequest", Record::object());
}

asio::awaitable<void> Route::fulfill(int status, std::string body,
                                     std::map<std::string, std::string> headers) {
  Record h = Record::array();
  for (auto& [k, v] : headers) h.push_back({{"name", k}, {"value", v}});
  // The protocol carries the body as base64, which lets binary content travel inside JSON.
  Record params = {
      {"responseCode", status}, {"responseHeaders", h}, {"body", core::base64_encode(body)}};
  co_await finish("Fetch.fulfillRequest", std::move(params));
}

std::string glob_pattern(const std::string& glob) {
  std::string re = "^";
  bool in_group = false;
  for (std::size_t i = 0; i < glob.size(); ++i) {
    char c = glob[i];
    if (c == '*') {
      if (i + 1 < glob.size() && glob[i + 1] == '*') {
        re += ".*";
        ++i;
      } else {
        re += "[^/]*";
      }
    } else if (c == '?') {
      re += '.';
    } else if (c == '{') {
      re += "(?:";
      in_group = true;
    } else if (c == '}' && in_group) {
      re += ')';
      in_group = false;
    } else if (c == ',' && in_group) {
      re += '|';
    } else if (std::string("\\^$.|+()[]").find(c) != std::string::npos) {
      re += '\\';
      re += c;
    } else {
      re += c;
    }
  }
  re += "$";
  return re;
}

// The pattern's own anchors make this search match the whole URL, not a part of it.
bool url_matches_glob(const std::string& glob, const std::string& url) {
  return core::Regex(glob_pattern(glob)).search(url).has_value();
}

}  // namespace zv::cdp
