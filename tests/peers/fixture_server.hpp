// The one HTTPS server behind every fixture site: tests/fixtures/sites/<host>/ is served
// for requests whose Host is <host>; a throw-away certificate is made when it starts.
//
// Every host also answers these, for tests and for the pages themselves:
//   GET  /__fixture/<site>/state      the site's scripted state (JSON, {} at first)
//   POST /__fixture/<site>/state      replaces it with the request body (JSON)
//   GET  /__fixture/set-cookie?name=N&value=V[&max_age=S]   sets a cookie on the host
//   GET  /__fixture/download?name=F&body=B                  an attachment named F; its
//        body B (or the bytes of hex=H) repeated by repeat=N, of type=T; stall=1 sends
//        the body and then nothing more until the client goes away (a download that
//        never ends); hold=K sends the first byte and keeps the rest until `release(K)`
//   GET  /__fixture/echo                                    the request's headers (JSON)
//   GET  /__fixture/shared/<file>   a file of tests/fixtures/shared/ (the folder beside the
//                                   sites root): the scripts several sites' pages load, from
//                                   their own origin, with a plain <script src> where they run
// Adding a site is adding a folder with its files; `alias` serves a folder under more names,
// `serve_prefix` one page under every address below a prefix (conversation paths).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace zv::testkit {

struct FixtureRequest {
  std::string method, host, path, body;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names lower-cased
};

struct FixtureResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::map<std::string, std::string> headers;
};

class FixtureServer {
 public:
  explicit FixtureServer(std::filesystem::path sites_root = default_sites_root());
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  static std::filesystem::path default_sites_root();

  // A handler for one path on every host, answered before the files. Register before start.
  void handle(const std::string& path, std::function<FixtureResponse(const FixtureRequest&)> fn);
  // The same for every path below `prefix` that has no handler of its own (the longest prefix
  // wins): the conversation addresses a test routes itself.
  void handle_prefix(const std::string& prefix, std::function<FixtureResponse(const FixtureRequest&)> fn);
  // Serves `site`'s folder under the extra host name `host` too (a subdomain, a "www." form,
  // a look-alike), and resolves that name to this server. Register before start.
  void alias(const std::string& host, const std::string& site);
  // Serves `file` (a path inside `site`'s folder) for every request on that site, or on an
  // alias of it, whose path starts with `prefix` and names no file of its own: the
  // conversation addresses a platform makes up (`/c/<id>`, `/app/<id>`, `/chat/<id>`). The
  // longest matching prefix wins; registering a prefix again replaces its page. May be called
  // while the server runs.
  void serve_prefix(const std::string& site, const std::string& prefix, const std::string& file);
  // Binds 127.0.0.1 on a free port and serves on its own thread until destruction.
  void start();
  int port() const;

  // The site folders (host names), and "https://<host><path>".
  std::vector<std::string> hosts() const;
  static std::string url(const std::string& host, const std::string& path = "/");

  // Switches for the test browser: every site host and any *.test host resolve to this
  // server, everything else fails to resolve, and the throw-away certificate is accepted.
  std::vector<std::string> browser_args() const;

  // Lets the held downloads of `key` (hold=K) send their bodies and end.
  void release(const std::string& key);

  void set_state(const std::string& site, zv::Record state);
  zv::Record state(const std::string& site) const;
  // Every state posted to `site` (a page's `tellTest`), oldest first: what each of several
  // pages told under one key.
  std::vector<zv::Record> states_told(const std::string& site) const;
  // Every request seen, as "host path" lines, oldest first.
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::testkit
