// Request routing: handlers see each request of the context's pages and frames and abort
// it, let it continue or answer it.
#pragma once

#include <asio.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cdp/connection.hpp"

namespace zv::cdp {

class Request {
 public:
  Request(Record paused) : paused_(std::move(paused)) {}
  std::string url() const;
  std::string method() const;
  // Lower-case, as "document", "script", "xhr", "fetch", "image"...
  std::string resource_type() const;
  // Header names lower-cased.
  asio::awaitable<std::map<std::string, std::string>> all_headers() const;
  std::map<std::string, std::string> headers() const;
  bool is_navigation_request() const;

 private:
  Record paused_;
};

class Route {
 public:
  Route(std::shared_ptr<Session> session, Record paused);
  const Request& request() const { return request_; }
  // Fails the request with one of the error codes "aborted", "accessdenied",
  // "addressunreachable", "blockedbyclient", "blockedbyresponse", "connectionaborted",
  // "connectionclosed", "connectionfailed", "connectionrefused", "connectionreset",
  // "internetdisconnected", "namenotresolved", "timedout", "failed".
  asio::awaitable<void> abort() { return abort("failed"); }
  asio::awaitable<void> abort(std::string error_code);
  asio::awaitable<void> continue_();  // `continue` is a keyword
  asio::awaitable<void> fulfill(int status, std::string body) {
    return fulfill(status, std::move(body), std::map<std::string, std::string>{});
  }
  asio::awaitable<void> fulfill(int status, std::string body,
                                std::map<std::string, std::string> headers);
  bool handled() const { return *handled_; }

 private:
  asio::awaitable<void> finish(std::string method, Record params);
  std::shared_ptr<Session> session_;
  std::string request_id_;
  Request request_;
  std::shared_ptr<bool> handled_;
};

using RouteHandler = std::function<asio::awaitable<void>(Route route, Request request)>;

// What a page needs of the routes of its context: whether any are set (then its sessions
// pause every request), and who answers a paused request.
class RequestRouter {
 public:
  virtual ~RequestRouter() = default;
  virtual bool has_routes() const = 0;
  virtual void request_paused(std::shared_ptr<Session> s, const Record& paused) = 0;
};

// Glob matching of URLs as routes use it: "**" any text, "*" any text without "/", "?" one
// character, "{a,b}" alternatives.
bool url_matches_glob(const std::string& glob, const std::string& url);
// The same glob as a regular expression.
std::string glob_pattern(const std::string& glob);

// Maps an abort error code to the protocol's error reason; empty when unknown.
std::string error_reason_for(const std::string& code);

}  // namespace zv::cdp
