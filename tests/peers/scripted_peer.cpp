/*
 * Answers HTTP requests from a script and keeps a record of them for the test to read. A service
 * peer's route calls serve, which records the request and picks a reply from the check, the queue,
 * the rules, the default or the fallback, in that order. Test threads and server threads share
 * this state under one mutex, which is released before any callback runs.
 */
#include "peers/scripted_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace zv::peers {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char may hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// Stored names are already in lower case, so only the wanted name is converted. An absent header
// and an empty one both give "", and has_header tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (k == want) return v;
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  std::string want = lower(name);
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return h.first == want; });
}

// Walks the parts between "&" signs and compares the text before "=". For "alt=sse&Key=abc" the
// first part gives "alt", 8 characters are dropped, and "Key" matches. A bare "key" without "="
// counts too; percent escapes are not decoded.
bool RecordedRequest::key_in_query() const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    if (lower(part.substr(0, part.find('='))) == "key") return true;
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return false;
}

ScriptedPeer::ScriptedPeer() = default;

ScriptedPeer::~ScriptedPeer() {
  // Wake slow replies so the server can shut down at once.
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so that a reply about to wait cannot miss it. The server member is
    // declared last and so destroyed first, while the mutex and queue still exist.
    stopping_ = true;
  }
  cv_.notify_all();
}

void ScriptedPeer::push(Reply r) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(r));
}

void ScriptedPeer::require_key(std::string key) {
  std::lock_guard lock(mu_);
  required_key_ = std::move(key);
}

void ScriptedPeer::add_rule(Rule rule) {
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(rule));
}

void ScriptedPeer::set_default_reply(Reply r) {
  std::lock_guard lock(mu_);
  default_reply_ = std::move(r);
}

std::string ScriptedPeer::required_key() const {
  std::lock_guard lock(mu_);
  return required_key_;
}

std::vector<RecordedRequest> ScriptedPeer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t ScriptedPeer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

RecordedRequest ScriptedPeer::last_request() const {
  std::lock_guard lock(mu_);
  if (requests_.empty()) {
    // Marks the test as failed without stopping it, so the caller goes on with an empty record.
    ADD_FAILURE() << "the peer got no request";
    return {};
  }
  return requests_.back();
}

size_t ScriptedPeer::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void ScriptedPeer::serve(const httplib::Request& req, httplib::Response& res,
                         const Describer& describe, const Checker& check,
                         const std::function<Reply()>& fallback) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) rec.headers.emplace_back(lower(k), v);
  rec.body = req.body;
  if (auto parsed = core::parse_record(req.body)) rec.json = std::move(*parsed);
  if (describe) describe(rec);

  // Runs before the lock is taken, since a check may call required_key, which locks the same
  // mutex.
  std::optional<Reply> reply = check ? check(rec) : std::nullopt;
  std::vector<Rule> rules;
  std::optional<Reply> default_reply;
  {
    std::lock_guard lock(mu_);
    // Recorded even when the check refused it, and before any delay, so a test can see a request
    // whose reply is still held.
    requests_.push_back(rec);
    if (!reply && !queue_.empty()) {
      reply = std::move(queue_.front());
      queue_.pop_front();
    }
    // Copied so that the rules run without the lock and may themselves query the peer.
    rules = rules_;
    default_reply = default_reply_;
  }
  for (const auto& rule : rules) {
    if (reply) break;
    reply = rule(rec);
  }
  if (!reply) reply = default_reply;
  // The fallback must be callable, unlike describe and check, which may be empty.
  if (!reply) reply = fallback();
  if (reply->delay.count() > 0) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, reply->delay, [this] { return stopping_; });
  }
  if (reply->on_answer) reply->on_answer();
  send(*reply, res);
}

void ScriptedPeer::send(const Reply& r, httplib::Response& res) {
  res.status = r.status;
  for (const auto& [k, v] : r.headers) res.set_header(k, v);
  res.set_content(r.body, r.content_type);
}

}  // namespace zv::peers
