// Scripted loopback stand-ins for remote HTTP services (the model APIs). A test queues the
// replies the service should give, in order; the peer records every request it got, so the
// test can check what was sent. The service-specific peers build on this one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.hpp"
#include "testkit/http_server.hpp"

namespace zv::peers {

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait this long before answering (a slow service, for time-outs). The wait ends early when
  // the peer shuts down.
  std::chrono::milliseconds delay{0};
  // Runs on the peer's thread once the delay has passed, just before the answer goes out: a
  // test notes there what its other tasks did while the reply was held.
  std::function<void()> on_answer;

  Reply after(std::chrono::milliseconds d) const {
    Reply r = *this;
    r.delay = d;
    return r;
  }
};

struct RecordedRequest {
  std::string method;
  std::string path;                                          // decoded path
  std::string target;                                        // path and query exactly as sent
  std::string query;                                         // the raw query string, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  Record json;  // the decoded body; null when it is not JSON

  // Filled by the service peer:
  std::string model;    // the model asked for
  std::string api_key;  // the key the request carried in its key header ("" when none)
  int images = 0;       // image blocks / inline image parts in the request

  // First header of that name (any case), or empty.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // True when the query string carries a `key` parameter.
  bool key_in_query() const;
};

class ScriptedPeer {
 public:
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  virtual ~ScriptedPeer();

  std::string url() const { return server_.url(); }

  // Queues the next reply. Requests take queued replies in order.
  void push(Reply r);
  // Answers requests to services that check the key only when they carry this key.
  void require_key(std::string key);

  // For callers whose requests come in no fixed order (a whole run): once the queue is empty,
  // a request takes the reply of the first rule that gives one, else the default reply (when
  // set), else the service's own answer to an unscripted request.
  using Rule = std::function<std::optional<Reply>(const RecordedRequest&)>;
  void add_rule(Rule rule);
  void set_default_reply(Reply r);

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // The latest request; fails the test when there was none.
  RecordedRequest last_request() const;
  // Replies still queued.
  size_t pending() const;

 protected:
  ScriptedPeer();

  using Checker = std::function<std::optional<Reply>(const RecordedRequest&)>;
  using Describer = std::function<void(RecordedRequest&)>;

  // Route handler body: records the request (after `describe` filled the service fields), then
  // answers with the reply `check` gives when it gives one (the service refusing the request on
  // its own, which takes nothing from the queue), else the next queued reply, else `fallback`.
  void serve(const httplib::Request& req, httplib::Response& res, const Describer& describe,
             const Checker& check, const std::function<Reply()>& fallback);
  void start() { server_.start(); }
  httplib::Server& server() { return server_.server(); }
  std::string required_key() const;

 private:
  void send(const Reply& r, httplib::Response& res);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<Reply> queue_;
  std::vector<Rule> rules_;
  std::optional<Reply> default_reply_;
  std::vector<RecordedRequest> requests_;
  std::string required_key_;
  testkit::LoopbackServer server_;
};

}  // namespace zv::peers
