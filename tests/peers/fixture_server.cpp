/*
 * Answers HTTPS requests on loopback and picks the content by the Host header, so one port can act
 * as many sites. A request is logged first, then offered to the registered handlers, the built-in
 * /__fixture/ addresses and last the files of the host's folder. Construction makes the
 * certificate and the server, start() binds the port and runs the listener on its own thread, and
 * browser_args() needs that port, so it comes after start(). Requests and test code run on
 * different threads: mu guards the tables they share, while stop_mu and stop_cv control the
 * downloads that are kept open.
 */
#include "peers/fixture_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/fileio.hpp"
#include "core/text.hpp"

namespace zv::testkit {

namespace fs = std::filesystem;

namespace {

// Plain owning pointers without a destructor. Copies share the same two objects, and
// FixtureServer's destructor frees them once.
struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// A self-signed certificate for a day; the browser is told to accept it.
KeyAndCert make_certificate() {
  KeyAndCert kc;
  kc.key = EVP_RSA_gen(2048);
  if (!kc.key) throw std::runtime_error("could not generate a key");
  kc.cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(kc.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(kc.cert), static_cast<long>(std::time(nullptr)));
  // Validity starts an hour in the past, so a client whose clock runs slightly behind does not see
  // a certificate from the future.
  X509_gmtime_adj(X509_getm_notBefore(kc.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(kc.cert), 24 * 3600);
  X509_set_pubkey(kc.cert, kc.key);
  X509_NAME* name = X509_get_subject_name(kc.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("zelvane fixtures"), -1, -1, 0);
  // The issuer is the certificate's own subject, which makes it self-signed. Signing comes last
  // because the signature covers all the fields set above; a later change would invalidate it.
  X509_set_issuer_name(kc.cert, name);
  X509_sign(kc.cert, kc.key, EVP_sha256());
  return kc;
}

std::string content_type_for(const fs::path& p) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"}};
  auto it = kTypes.find(p.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Cuts the port and lower-cases the name, so "Chat.Test:8443" gives "chat.test". Without a Host
// header the result is empty, and serve() then answers 404 for site files.
std::string host_of(const httplib::Request& req) {
  auto h = req.get_header_value("Host");
  if (auto c = h.find(':'); c != std::string::npos) h = h.substr(0, c);
  return core::to_lower_ascii(h);
}

}  // namespace

// State shared between the server's threads and the test. mu guards the maps and the request log;
// stop_mu guards only stopping and released, so a waiting download never blocks ordinary requests.
// Neither lock is taken while the other is held.
struct FixtureServer::Impl {
  fs::path root;
  fs::path shared;  // beside the sites root; every host serves it under /__fixture/shared/
  KeyAndCert kc;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::map<std::string, zv::Record> states;
  std::vector<std::string> seen;
  std::map<std::string, std::function<FixtureResponse(const FixtureRequest&)>> handlers;
  std::map<std::string, std::function<FixtureResponse(const FixtureRequest&)>> prefix_handlers;
  // Only POSTed states are added here; set_state() changes the current state without leaving an
  // entry.
  std::map<std::string, std::vector<zv::Record>> told;  // every state posted, per key
  std::map<std::string, std::string> aliases;  // extra host name -> site folder
  std::map<std::string, std::map<std::string, std::string>> prefixes;  // site -> prefix -> file
  // Ends the downloads that never finish when the server stops.
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::set<std::string> released;  // the keys of held downloads that may finish

  // The page `serve_prefix` gave for `path` on `site`, or none.
  std::optional<std::string> prefix_page(const std::string& site, const std::string& path) const;

  void serve(const httplib::Request& req, httplib::Response& res);
};

FixtureServer::FixtureServer(fs::path sites_root) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(sites_root);
  // The shared folder is a sibling of the root: "/x/sites" gives "/x/shared".
  impl_->shared = (impl_->root / "..").lexically_normal() / "shared";
  impl_->kc = make_certificate();
  impl_->server = std::make_unique<httplib::SSLServer>(impl_->kc.cert, impl_->kc.key);
}

// The order matters. Open downloads must see stopping before the thread is joined, since their
// providers would otherwise go on asking to be called again and the listener could not finish. The
// key and certificate go last, after the server built from them.
FixtureServer::~FixtureServer() {
  {
    std::lock_guard lk(impl_->stop_mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
  X509_free(impl_->kc.cert);
  EVP_PKEY_free(impl_->kc.key);
}

fs::path FixtureServer::default_sites_root() { return ZV_FIXTURE_SITES; }

void FixtureServer::handle(const std::string& path,
                           std::function<FixtureResponse(const FixtureRequest&)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->handlers[path] = std::move(fn);
}

void FixtureServer::handle_prefix(const std::string& prefix,
                                  std::function<FixtureResponse(const FixtureRequest&)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->prefix_handlers[prefix] = std::move(fn);
}

void FixtureServer::alias(const std::string& host, const std::string& site) {
  std::lock_guard lk(impl_->mu);
  impl_->aliases[core::to_lower_ascii(host)] = site;
}

void FixtureServer::serve_prefix(const std::string& site, const std::string& prefix,
                                 const std::string& file) {
  std::lock_guard lk(impl_->mu);
  impl_->prefixes[core::to_lower_ascii(site)][prefix] = file;
}

// Finds the longest registered prefix of the path: with "/c/" and "/c/new/", the path "/c/new/1"
// gets the page of the second. It locks mu itself, and the mutex is not recursive, so the caller
// must not hold it. The page name is copied out before the lock is released, because
// serve_prefix() may replace it at any time.
std::optional<std::string> FixtureServer::Impl::prefix_page(const std::string& site,
                                                            const std::string& path) const {
  std::lock_guard lk(mu);
  auto it = prefixes.find(site);
  if (it == prefixes.end()) return std::nullopt;
  const std::string* best = nullptr;
  size_t best_len = 0;
  for (const auto& [prefix, file] : it->second) {
    if (path.rfind(prefix, 0) == 0 && (best == nullptr || prefix.size() > best_len)) {
      best = &file;
      best_len = prefix.size();
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

void FixtureServer::Impl::serve(const httplib::Request& req, httplib::Response& res) {
  auto host = host_of(req);
  {
    std::lock_guard lk(mu);
    // Logged before any routing, so requests that end in a 404 or a handler's reply are listed
    // too.
    seen.push_back(host + " " + req.path);
  }
  res.set_header("Cache-Control", "no-store");
  const std::string& path = req.path;
  std::function<FixtureResponse(const FixtureRequest&)> custom;
  {
    // The handler is copied under the lock but called after it is released. A handler can
    // therefore call state() or set_state() on this server without a deadlock.
    std::lock_guard lk(mu);
    if (auto it = handlers.find(path); it != handlers.end()) custom = it->second;
    // An exact handler rules out all prefix handlers, however long their prefix is.
    const bool exact = static_cast<bool>(custom);
    size_t longest = 0;
    for (const auto& [prefix, fn] : prefix_handlers)
      if (!exact && path.rfind(prefix, 0) == 0 && prefix.size() > longest) {
        longest = prefix.size();
        custom = fn;
      }
  }
  if (custom) {
    FixtureRequest fr{req.method, host, path, req.body, {}, {}};
    // Names may repeat in a request, but these maps hold one value per name, so the last one read
    // wins.
    for (auto& [k, v] : req.params) fr.query[k] = v;
    for (auto& [k, v] : req.headers) fr.headers[core::to_lower_ascii(k)] = v;
    auto out = custom(fr);
    res.status = out.status;
    for (auto& [k, v] : out.headers) res.set_header(k, v);
    res.set_content(out.body, out.content_type);
    return;
  }
  const std::string prefix = "/__fixture/";
  if (path.rfind(prefix, 0) == 0) {
    auto rest = path.substr(prefix.size());
    // Six is the length of "/state": "chat.test/state" gives the key "chat.test", and an empty key
    // does not match. The key comes from the path and not from Host, so pages on several hosts can
    // share one state.
    if (rest.size() > 6 && rest.compare(rest.size() - 6, 6, "/state") == 0) {
      auto site = rest.substr(0, rest.size() - 6);
      std::lock_guard lk(mu);
      if (req.method == "POST") {
        // With exceptions switched off, bad JSON comes back as a discarded value. It is answered
        // with 400 before anything is stored, so the earlier state stays.
        auto parsed = zv::Record::parse(req.body, nullptr, false);
        if (parsed.is_discarded()) {
          res.status = 400;
          res.set_content("{\"error\": \"bad json\"}", "application/json");
          return;
        }
        states[site] = parsed;
        told[site].push_back(parsed);
      }
      // Reached by GET and POST alike; a POST gets back the state it has just stored.
      auto it = states.find(site);
      res.set_content(it == states.end() ? "{}" : it->second.dump(), "application/json");
      return;
    }
    if (rest == "set-cookie") {
      std::string cookie = req.get_param_value("name") + "=" + req.get_param_value("value") +
                           "; Path=/; Secure; SameSite=Lax";
      if (req.has_param("max_age")) cookie += "; Max-Age=" + req.get_param_value("max_age");
      res.set_header("Set-Cookie", cookie);
      res.set_content("<!doctype html><title>cookie set</title><p>cookie set</p>",
                      "text/html; charset=utf-8");
      return;
    }
    if (rest == "download") {
      res.set_header("Content-Disposition",
                     "attachment; filename=\"" + req.get_param_value("name") + "\"");
      std::string body = req.get_param_value("body");
      // hex takes the place of body, for bytes that a query can't carry as text. Digits are read
      // in pairs, so "48690" gives "Hi" and the odd last digit is dropped.
      if (req.has_param("hex")) {
        const std::string hex = req.get_param_value("hex");
        body.clear();
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
          body.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      // "ab" with repeat=3 becomes "ababab"; zero or a negative count leaves the body empty.
      if (req.has_param("repeat")) {
        std::string one = std::move(body);
        body.clear();
        for (long n = std::stol(req.get_param_value("repeat")); n > 0; --n) body += one;
      }
      const bool stall = req.get_param_value("stall") == "1";
      const std::string hold = req.get_param_value("hold");
      // A body that comes slowly gets a type the browser does not sniff: it would wait for
      // the first kilobyte before it tells of the download.
      const std::string type = req.has_param("type") ? req.get_param_value("type")
                               : (stall || !hold.empty()) ? "text/markdown"
                                                          : "application/octet-stream";
      // An ordinary download is handed over whole. Only stall and hold need the provider below,
      // and stall wins when both are given.
      if (!stall && hold.empty()) {
        res.set_content(body, type);
        return;
      }
      // stall=1: the body, then nothing more until the client goes away or the server stops.
      // hold=KEY: its first byte at once, the rest once the test releases KEY.
      auto sent = std::make_shared<bool>(false);
      // The library calls the provider again for as long as it returns true and the sink is not
      // done. These calls come after serve() has returned, so body and hold are captured by value,
      // and sent is shared so that every copy of the lambda sees the same flag.
      res.set_chunked_content_provider(type, [this, body, stall, hold, sent](size_t,
                                                                          httplib::DataSink& sink) {
        // The browser sees a download begin only once some of the body has come.
        if (!*sent) {
          *sent = true;
          // For the body "abc", stall sends all three bytes now, while hold sends "a" and keeps
          // "bc" for the release. An empty body has nothing to write.
          const size_t first = stall ? body.size() : std::min<size_t>(1, body.size());
          return first == 0 || sink.write(body.data(), first);
        }
        std::unique_lock lk(stop_mu);
        // The timeout makes this a poll: a client that has gone away does not signal stop_cv, and
        // a signal sent between two calls is missed. Either is noticed within about 50 ms, and
        // returning true below just asks for another round.
        stop_cv.wait_for(lk, std::chrono::milliseconds(50));
        if (stopping || !sink.is_writable()) return false;
        if (!stall && released.count(hold)) {
          // Unlocked before writing, so a slow client can't hold up release(), the destructor or
          // the other waiting downloads.
          lk.unlock();
          if (body.size() > 1 && !sink.write(body.data() + 1, body.size() - 1)) return false;
          sink.done();
        }
        return true;
      });
      return;
    }
    // A path with ".." or a file that can't be read falls through to the 404 below.
    if (rest.rfind("shared/", 0) == 0 && path.find("..") == std::string::npos) {
      fs::path file = shared / rest.substr(7);
      if (auto body = core::read_file(file)) {
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_content(*body, content_type_for(file));
        return;
      }
    }
    if (rest == "echo") {
      zv::Record h = zv::Record::object();
      for (auto& [k, v] : req.headers) h[core::to_lower_ascii(k)] = v;
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content(h.dump(), "application/json");
      return;
    }
    // Unknown addresses below /__fixture/ end here and are never looked up in a site's folder.
    res.status = 404;
    return;
  }
  // Static files of the host's site folder; no way out of it.
  if (path.find("..") != std::string::npos || host.empty() || host.find('/') != std::string::npos) {
    res.status = 404;
    return;
  }
  std::string site = host;
  {
    std::lock_guard lk(mu);
    // An alias changes only the folder that is read; the log and the handlers still see the host
    // name as requested.
    if (auto it = aliases.find(host); it != aliases.end()) site = it->second;
  }
  // The leading slash must go: appending an absolute path to an fs::path would replace the root
  // instead of extending it.
  fs::path file = root / site / path.substr(1);
  if (path.back() == '/') file /= "index.html";
  auto body = core::read_file(file);
  if (!body) {
    // Prefix pages are tried only after the real file, so scripts and images below a prefix still
    // load. file is set to the page, since the content type is taken from its extension and not
    // from the requested address.
    if (auto page = prefix_page(site, path)) {
      file = root / site / *page;
      body = core::read_file(file);
    }
  }
  if (!body) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_content(*body, content_type_for(file));
}

// Call once. Routes are registered before the port is bound, and the port is known before the
// thread starts. The wait at the end means that callers can connect on return and that the
// destructor's stop() meets a running server.
void FixtureServer::start() {
  auto* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->serve(req, res);
  };
  impl_->server->Get(".*", handler);
  impl_->server->Post(".*", handler);
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("could not bind a loopback port");
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int FixtureServer::port() const { return impl_->port; }

void FixtureServer::release(const std::string& key) {
  {
    std::lock_guard lk(impl_->stop_mu);
    // Keys are never removed, so a key released before its download is requested lets that
    // download finish as well.
    impl_->released.insert(key);
  }
  impl_->stop_cv.notify_all();
}

std::vector<std::string> FixtureServer::hosts() const {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code passed in, a root that can't be opened gives an empty list instead of an
  // exception. Directory order is unspecified, hence the sort.
  for (auto& e : fs::directory_iterator(impl_->root, ec))
    if (e.is_directory()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string FixtureServer::url(const std::string& host, const std::string& path) {
  return "https://" + host + path;
}

std::vector<std::string> FixtureServer::browser_args() const {
  std::string target = "127.0.0.1:" + std::to_string(impl_->port);
  std::string rules;
  for (auto& h : hosts()) rules += "MAP " + h + " " + target + ", ";
  {
    std::lock_guard lk(impl_->mu);
    for (auto& [h, site] : impl_->aliases) rules += "MAP " + h + " " + target + ", ";
  }
  rules += "MAP *.test " + target + ", MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1";
  return {"--host-resolver-rules=" + rules,  "--ignore-certificate-errors", "--disable-quic",
          "--disable-background-networking", "--disable-component-update",  "--disable-sync"};
}

void FixtureServer::set_state(const std::string& site, zv::Record state) {
  std::lock_guard lk(impl_->mu);
  impl_->states[site] = std::move(state);
}

zv::Record FixtureServer::state(const std::string& site) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->states.find(site);
  return it == impl_->states.end() ? zv::Record::object() : it->second;
}

std::vector<zv::Record> FixtureServer::states_told(const std::string& site) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->told.find(site);
  return it == impl_->told.end() ? std::vector<zv::Record>() : it->second;
}

std::vector<std::string> FixtureServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

}  // namespace zv::testkit
