/*
 * Hands phases 4 and 5 to the web app's server in two independent ways. A marker is written to the
 * research document first, then a detached thread posts the request with a freshly obtained ID
 * token. Failures in either way are logged rather than thrown, and the marker is what remains when
 * no token is found or the request fails. The address is checked before the token is put into a
 * request.
 */
#include "cloud/fe_trigger.hpp"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "cloud/research_doc.hpp"
#include "cloud/user_token.hpp"
#include "core/console.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "outside/auth.hpp"

namespace zv::cloud {

namespace detail {

std::function<void()> on_dispatch_done;

bool token_safe_base_url(const std::string& base_url) {
  const std::string url = core::to_lower_ascii(base_url);
  // The scheme alone is eight characters long, so a bare prefix with nothing after it is refused.
  // With TLS the host is not restricted.
  if (url.rfind("https://", 0) == 0) return url.size() > 8;
  if (url.rfind("http://", 0) != 0) return false;
  std::string rest = url.substr(7);
  // Only the part before the first slash, question mark or hash names the server, so a loopback
  // name in the path or query does not count.
  auto end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  // Text before an @ is user information, not the host. Without this test, a loopback name placed
  // there and followed by a colon would be taken for the host.
  if (authority.find('@') != std::string::npos) return false;
  std::string host;
  // An IPv6 host stands in brackets and has colons of its own, so it is cut at the closing bracket
  // instead of the first colon.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 as a dotted quad.
  int parts = 0;
  size_t pos = 0;
  bool first_127 = false;
  while (pos <= host.size()) {
    auto dot = host.find('.', pos);
    std::string part = host.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // These tests also bound the conversion below: one to three digits can neither throw nor
    // overflow. An empty host fails here as well.
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string::npos)
      return false;
    if (std::stoi(part) > 255) return false;
    if (parts == 0) first_127 = part == "127";
    ++parts;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  // Exactly four parts are required, so a shortened form such as 127.1 is refused.
  return parts == 4 && first_127;
}

void fe_p4p5_dispatch(const std::string& uid, const std::string& research_id,
                      const std::string& token) {
  const std::string rid8 = short8(research_id);
  try {
    const std::string base = outside::auth::v2_flow::FE_BASE_URL;
    if (base.empty()) throw std::runtime_error("FE_BASE_URL is not set");
    // The ID token goes only to a server reached over TLS, or to this machine.
    if (!token_safe_base_url(base))
      throw std::runtime_error("refusing to send the ID token to " + core::redact_url(base));
    core::HttpRequest req;
    req.method = "POST";
    // Trailing slashes are removed first, so a base with or without one gives the same path.
    req.url = core::rstrip(base, "/") + "/api/uploadYouTube";
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    req.body = core::dumps(Record{{"research_id", research_id}, {"ownerUid", uid}});
    // The request may stay open for an hour, which is why it runs in a thread of its own.
    req.timeout = std::chrono::seconds(3600);
    auto res = core::http_request(req);
    // A request that got no response joins the same failure path as a refused address: one warning
    // and no exception to the thread.
    if (!res.response) throw std::runtime_error(res.error.empty() ? "no response" : res.error);
    const long status = res.response->status;
    if (status == 200 || status == 202) {
      core::log("FE trigger: BE-driven P4/P5 dispatched ✓ (HTTP " + std::to_string(status) +
                ") rid=" + rid8 + "…");
    } else {
      core::log("FE trigger: BE-driven P4/P5 HTTP " + std::to_string(status) + " (" +
                    core::cut_chars(res.response->body, 160) + ") — FE catch-up covers via marker",
                "WARN");
    }
  } catch (const std::exception& e) {
    core::log(std::string("FE trigger: BE-driven P4/P5 dispatch failed (") + e.what() +
                  ") — FE catch-up covers via marker",
              "WARN");
  }
}

}  // namespace detail

bool _fire_fe_p4_trigger(const std::string& uid, const std::string& research_id) {
  if (uid.empty() || research_id.empty()) {
    core::log(std::string("FE trigger: skip (uid=") + (uid.empty() ? "False" : "True") +
                  " rid=" + (research_id.empty() ? "False" : "True") + ")",
              "WARN");
    return false;
  }
  try {
    _update_firestore_research(Record{{research_field::needsFeTrigger, true},
                                      {research_field::needsFeTriggerAt, detail::now_ms()}});
    core::log("FE trigger: needsFeTrigger marker written rid=" + detail::short8(research_id) + "…");
  } catch (const std::exception& e) {
    core::log(std::string("FE trigger: marker write failed: ") + e.what(), "WARN");
  }
  return false;
}

bool _post_fe_p4p5_trigger(const std::string& uid, const std::string& research_id) {
  // The marker goes first, so it has been attempted before the token is looked up. Its result is
  // ignored because that function returns false even on success.
  _fire_fe_p4_trigger(uid, research_id);
  return _dispatch_fe_p4p5(uid, research_id);
}

bool _dispatch_fe_p4p5(const std::string& uid, const std::string& research_id) {
  if (uid.empty() || research_id.empty()) return false;
  std::optional<std::string> token;
  try {
    token = _fresh_user_mode_id_token();
  } catch (const std::exception& e) {
    // The keystore itself failed; the marker still covers the hand-over.
    core::log(std::string("FE trigger: keystore read failed: ") + e.what(), "WARN");
  }
  if (!token || token->empty()) {
    core::log("FE trigger: no synth id-token (creds revoked?) — needsFeTrigger marker only");
    return false;
  }
  try {
    // The thread copies the ids and the token, since the caller's strings may be gone before the
    // request is made.
    std::thread t([uid, research_id, tok = *token] {
      detail::fe_p4p5_dispatch(uid, research_id, tok);
      // Runs after failed requests too, because the dispatch catches its own errors.
      if (detail::on_dispatch_done) detail::on_dispatch_done();
    });
    const std::string name = "fe-p4p5-" + detail::short8(research_id);
    // Linux refuses thread names longer than 15 characters, so the name is cut. The prefix takes
    // eight, which leaves seven for the research id.
    pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
    t.detach();
  } catch (const std::exception& e) {
    core::log(std::string("FE trigger: could not spawn BE-driven dispatch thread (") + e.what() +
                  ") — marker only",
              "WARN");
  }
  return true;
}

}  // namespace zv::cloud
