#include "cdp/browser_context.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "cdp/target_policy.hpp"
#include "core/loop.hpp"
#include "core/proc.hpp"
#include "core/regex.hpp"
#include "core/settings.hpp"

namespace zv::cdp {

namespace fs = std::filesystem;

namespace {

// How long a browser may take to end after its pipe closed before it is killed.
constexpr std::chrono::milliseconds kShutdownBound{20000};

Millis command_timeout_setting(Millis given) {
  if (given.count() > 0) return given;
  if (auto v = core::env_value("ZV_CDP_COMMAND_TIMEOUT_MS"))
    if (auto n = core::parse_decimal_int(*v); n && *n > 0) return Millis(*n);
  return kDefaultCommandTimeout;
}

std::string permission_name(const std::string& p) {
  static const std::map<std::string, std::string> kNames = {
      {"clipboard-read", "clipboardReadWrite"},
      {"clipboard-write", "clipboardSanitizedWrite"},
      {"geolocation", "geolocation"},
      {"notifications", "notifications"},
      {"camera", "videoCapture"},
      {"microphone", "audioCapture"},
      {"midi", "midi"},
      {"midi-sysex", "midiSysex"},
      {"background-sync", "backgroundSync"},
      {"payment-handler", "paymentHandler"},
      {"storage-access", "storageAccess"},
  };
  auto it = kNames.find(p);
  return it == kNames.end() ? p : it->second;
}

Record cookie_record(const Record& c) {
  bool session = c.value("session", false);
  double expires = c.value("expires", -1.0);
  Record r{{"name", c.value("name", std::string())},
           {"value", c.value("value", std::string())},
           {"domain", c.value("domain", std::string())},
           {"path", c.value("path", std::string("/"))},
           {"expires", session || expires < 0 ? -1.0 : expires},
           {"httpOnly", c.value("httpOnly", false)},
           {"secure", c.value("secure", false)},
           {"sameSite", c.value("sameSite", std::string("Lax"))}};
  return r;
}

}  // namespace

asio::awaitable<Record> CDPSession::send(std::string method, Record params, Millis timeout) {
  auto browser = browser_.lock();
  if (browser && method.rfind("Browser.", 0) == 0)
    co_return co_await browser->send(method, params, timeout);
  co_return co_await s_->send(method, params, timeout);
}

asio::awaitable<void> CDPSession::detach() {
  auto conn = s_->connection();
  if (!conn || s_->detached()) co_return;
  Record detach = {{"sessionId", s_->id()}};
  co_await conn->root()->send("Target.detachFromTarget", detach);
}

BrowserContext::~BrowserContext() {
  if (conn_ && !conn_->closed()) conn_->close();
  if (pid_ > 0 && !reaped_) {
    // Closing the pipe makes the browser shut down cleanly, which takes a moment: reap it on
    // a thread of its own, killing it if it hangs.
    core::reap_child_later(pid_, kShutdownBound);
  }
  if (!downloads_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(downloads_dir_, ec);
  }
}

std::vector<PagePtr> BrowserContext::pages() const { return pages_; }

bool BrowserContext::is_connected() const { return conn_ && !conn_->closed(); }

void BrowserContext::pages_changed() {
  auto waiters = std::move(change_waiters_);
  change_waiters_.clear();
  for (auto& w : waiters) w.resolve(true);
}

asio::awaitable<void> BrowserContext::wait_pages_changed(Clock::time_point deadline) {
  Deferred<bool> d(conn_->executor());
  change_waiters_.push_back(d);
  co_await d.wait(deadline, "Timeout exceeded while waiting for a page");
}

void BrowserContext::attached(std::shared_ptr<Session> s, std::shared_ptr<Session> parent) {
  if (parent != conn_->root()) return;  // frames and workers belong to their page
  auto tid = s->target_id();
  if (auto it = std::find(explicit_targets_.begin(), explicit_targets_.end(), tid);
      it != explicit_targets_.end()) {
    explicit_targets_.erase(it);
    return;
  }
  if (attach_action(*s, true) != AttachAction::Page) {
    release_target(s, conn_->root());
    return;
  }
  auto self = shared_from_this();
  auto page = std::make_shared<Page>(self, std::weak_ptr<RequestRouter>(self), s);
  ++initialising_;
  asio::co_spawn(
      conn_->executor(),
      [self = shared_from_this(), page]() -> asio::awaitable<void> {
        co_await self->init_page(page);
      },
      asio::detached);
}

asio::awaitable<void> BrowserContext::init_page(PagePtr page) {
  bool ok = false;
  try {
    std::optional<Viewport> vp;
    if (!opts_.no_viewport) vp = opts_.viewport;
    co_await page->initialize(vp);
    ok = !page->session()->detached();
  } catch (const Error&) {
    ok = false;
  }
  --initialising_;
  if (ok) {
    pages_.push_back(page);
    std::weak_ptr<BrowserContext> weak = weak_from_this();
    std::weak_ptr<Page> wp = page;
    page->session()->on_detached([weak, wp] {
      auto self = weak.lock();
      auto p = wp.lock();
      if (!self || !p) return;
      std::erase(self->pages_, p);
      p->mark_closed();
      self->pages_changed();
    });
    page_listeners_.emit(page);
  }
  pages_changed();
}

asio::awaitable<PagePtr> BrowserContext::new_page(Millis timeout) {
  if (!is_connected()) throw ConnectionClosedError();
  auto deadline = Deferred<bool>::deadline_after(timeout);
  Record create = {{"url", "about:blank"}};
  auto r = co_await conn_->root()->send("Target.createTarget", create, timeout);
  auto tid = r.value("targetId", std::string());
  for (;;) {
    for (auto& p : pages_)
      if (p->target_id() == tid) co_return p;
    if (!is_connected()) throw ConnectionClosedError();
    co_await wait_pages_changed(deadline);
  }
}

asio::awaitable<void> BrowserContext::route(std::string glob, RouteHandler handler) {
  bool first = routes_.empty();
  routes_.emplace_back(std::move(glob), std::move(handler));
  if (!first) co_return;
  auto pages = pages_;
  for (auto& p : pages) co_await p->enable_routing();
}

void BrowserContext::request_paused(std::shared_ptr<Session> s, const Record& p) {
  auto url = p["request"].value("url", std::string());
  RouteHandler handler;
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if (url_matches_glob(it->first, url)) {
      handler = it->second;
      break;
    }
  }
  if (!handler) {
    s->post("Fetch.continueRequest", {{"requestId", p.value("requestId", std::string())}});
    return;
  }
  Route route(s, p);
  Request request(p);
  asio::co_spawn(
      conn_->executor(),
      [handler, route, request]() mutable -> asio::awaitable<void> {
        try {
          co_await handler(route, request);
        } catch (const std::exception&) {
        }
        if (!route.handled()) {
          try {
            co_await route.continue_();
          } catch (const std::exception&) {
          }
        }
      },
      asio::detached);
}

asio::awaitable<std::vector<Record>> BrowserContext::cookies() {
  if (!is_connected()) throw ConnectionClosedError();
  auto r = co_await conn_->root()->send("Storage.getCookies");
  std::vector<Record> out;
  for (auto& c : r.value("cookies", Record::array())) out.push_back(cookie_record(c));
  co_return out;
}

asio::awaitable<void> BrowserContext::add_cookies(std::vector<Record> cookies) {
  if (!is_connected()) throw ConnectionClosedError();
  Record list = Record::array();
  for (auto& c : cookies) list.push_back(c);
  Record set_cookies = {{"cookies", list}};
  co_await conn_->root()->send("Storage.setCookies", set_cookies);
}

asio::awaitable<void> BrowserContext::clear_cookies(std::optional<std::string> name,
                                                    std::optional<std::string> domain) {
  if (!is_connected()) throw ConnectionClosedError();
  auto root = conn_->root();
  auto r = co_await root->send("Storage.getCookies");
  std::vector<Record> matched;
  for (auto& c : r.value("cookies", Record::array()))
    if ((!name || c.value("name", std::string()) == *name) &&
        (!domain || c.value("domain", std::string()) == *domain))
      matched.push_back(c);
  if (matched.empty()) co_return;
  if (!name && !domain) {
    co_await root->send("Storage.clearCookies");
    co_return;
  }
  // Per-cookie deletion is a page-session command.
  std::shared_ptr<Session> s;
  for (auto& p : pages_)
    if (!p->is_closed()) s = p->session();
  if (!s) throw Error("clear_cookies: no open page");
  for (auto& c : matched) {
    Record doomed = {
        {"name", c["name"]}, {"domain", c["domain"]}, {"path", c.value("path", std::string("/"))}};
    co_await s->send("Network.deleteCookies", doomed);
  }
}

asio::awaitable<void> BrowserContext::grant_permissions(std::vector<std::string> permissions,
                                                        std::optional<std::string> origin) {
  if (!is_connected()) throw ConnectionClosedError();
  Record perms = Record::array();
  for (auto& p : permissions) perms.push_back(permission_name(p));
  Record params{{"permissions", perms}};
  if (origin) params["origin"] = *origin;
  co_await conn_->root()->send("Browser.grantPermissions", params);
}

asio::awaitable<std::shared_ptr<CDPSession>> BrowserContext::new_cdp_session(PagePtr page) {
  if (!is_connected()) throw ConnectionClosedError();
  if (!page || page->is_closed()) throw TargetClosedError();
  explicit_targets_.push_back(page->target_id());
  Record r;
  try {
    Record attach = {{"targetId", page->target_id()}, {"flatten", true}};
    r = co_await conn_->root()->send("Target.attachToTarget", attach);
  } catch (...) {
    if (auto it = std::find(explicit_targets_.begin(), explicit_targets_.end(), page->target_id());
        it != explicit_targets_.end())
      explicit_targets_.erase(it);
    throw;
  }
  auto s = conn_->session(r.value("sessionId", std::string()));
  if (!s) throw TargetClosedError();
  co_return std::make_shared<CDPSession>(s, conn_->root());
}

PagePtr BrowserContext::page_for_frame(const std::string& frame_id) const {
  for (auto& p : pages_)
    if (p->frame(frame_id)) return p;
  return nullptr;
}

ListenerId BrowserContext::on_page(std::function<void(PagePtr)> fn) {
  return page_listeners_.add(std::move(fn));
}
ListenerId BrowserContext::on_close(std::function<void(bool)> fn) {
  return close_listeners_.add(std::move(fn));
}
ListenerId BrowserContext::on_download(std::function<void(DownloadPtr)> fn) {
  return download_listeners_.add(std::move(fn));
}
void BrowserContext::remove_listener(ListenerId id) {
  page_listeners_.remove(id);
  close_listeners_.remove(id);
  download_listeners_.remove(id);
}

void BrowserContext::disconnected() {
  crashed_ = !closing_;
  auto pages = std::move(pages_);
  pages_.clear();
  for (auto& p : pages) p->mark_closed();
  for (auto& [guid, d] : downloads_) d->fail("browser has been closed");
  pages_changed();
  if (crashed_) {
    // Reap the dead process without blocking the loop.
    reaped_ = true;
    core::reap_child_later(pid_, kShutdownBound);
  }
  close_listeners_.emit(crashed_);
}

asio::awaitable<void> BrowserContext::close() {
  if (closing_) co_return;
  closing_ = true;
  if (is_connected()) {
    try {
      co_await conn_->root()->send("Browser.close", Record::object(), Millis(5000));
    } catch (const Error&) {
      // The browser may close the pipe before it answers.
    }
    // Wait for the browser's end of the pipe to close: it has then written the profile.
    auto deadline = Deferred<bool>::deadline_after(Millis(20000));
    while (is_connected() && Clock::now() < deadline) {
      Deferred<bool> d(conn_->executor());
      auto id = close_listeners_.add([d](bool) mutable { d.resolve(true); });
      try {
        co_await d.wait(deadline, "close");
      } catch (const TimeoutError&) {
      }
      close_listeners_.remove(id);
    }
    if (is_connected()) conn_->close();
  }
  if (pid_ > 0 && !reaped_) {
    reaped_ = true;
    auto pid = pid_;
    auto reap = [pid] { return core::reap_child(pid, kShutdownBound); };
    co_await core::run_blocking(std::move(reap));
  }
  std::error_code ec;
  if (!downloads_dir_.empty()) fs::remove_all(downloads_dir_, ec);
}

asio::awaitable<BrowserContextPtr> launch_persistent_context(LaunchOptions opts) {
  auto exe = find_browser_executable(opts.executable);
  if (exe.empty())
    throw BrowserNotFoundError(opts.executable.empty()
                                   ? "No Chrome or Chromium found on PATH"
                                   : "Browser executable not found or not executable: " + opts.executable);
  if (opts.user_data_dir.empty())
    throw Error("launch_persistent_context: user_data_dir is required");
  std::error_code ec;
  fs::create_directories(opts.user_data_dir, ec);

  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<BrowserContext> ctx(new BrowserContext());
  ctx->opts_ = opts;
  auto proc = spawn_browser(exe, opts);
  ctx->pid_ = proc.pid;
  auto transport = std::make_shared<PipeTransport>(ex, proc.write_fd, proc.read_fd);
  ctx->conn_ = Connection::create(ex, transport);
  ctx->conn_->set_default_timeout(command_timeout_setting(opts.command_timeout));
  std::weak_ptr<BrowserContext> weak = ctx;
  ctx->conn_->on_attached = [weak](std::shared_ptr<Session> s, std::shared_ptr<Session> parent) {
    if (auto self = weak.lock()) self->attached(std::move(s), std::move(parent));
  };
  ctx->conn_->on_disconnect = [weak] {
    if (auto self = weak.lock()) self->disconnected();
  };

  auto root = ctx->conn_->root();
  root->on("Browser.downloadWillBegin", [weak](const Record& p) {
    auto self = weak.lock();
    if (!self) return;
    auto guid = p.value("guid", std::string());
    auto page = self->page_for_frame(p.value("frameId", std::string()));
    auto d = std::make_shared<Download>(
        self->conn_->executor(), page, guid, p.value("url", std::string()),
        p.value("suggestedFilename", std::string()), self->downloads_dir_ / guid);
    self->downloads_[guid] = d;
    if (page) page->emit_download(d);
    self->download_listeners_.emit(d);
  });
  root->on("Browser.downloadProgress", [weak](const Record& p) {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->downloads_.find(p.value("guid", std::string()));
    if (it == self->downloads_.end()) return;
    auto state = p.value("state", std::string());
    it->second->progress(state);
    if (state != "inProgress") self->downloads_.erase(it);
  });

  std::string failure;
  try {
    // The browser's first answer also tells that it started.
    co_await root->send("Browser.getVersion", Record::object(), Millis(30000));
    auto tmpl = (fs::temp_directory_path() / "zv-downloads-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) ctx->downloads_dir_ = tmpl;
    Record downloads = {{"behavior", "allowAndName"},
                        {"downloadPath", ctx->downloads_dir_.string()},
                        {"eventsEnabled", true}};
    co_await root->send("Browser.setDownloadBehavior", downloads);
    auto auto_attach = auto_attach_params();
    co_await root->send("Target.setAutoAttach", auto_attach);
    auto deadline = Deferred<bool>::deadline_after(Millis(30000));
    while (ctx->pages_.empty() || ctx->initialising_ > 0) {
      if (!ctx->is_connected()) throw ConnectionClosedError();
      co_await ctx->wait_pages_changed(deadline);
    }
  } catch (const Error& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    auto text = failure;
    if (ctx->is_connected())
      co_await ctx->close();
    else if (ctx->pid_ > 0 && !ctx->reaped_) {
      ctx->reaped_ = true;
      auto pid = ctx->pid_;
      auto reap = [pid] { return core::reap_child(pid, kShutdownBound); };
      co_await core::run_blocking(std::move(reap));
    }
    throw BrowserStartError("Browser did not start (" + exe + "): " + text);
  }
  co_return ctx;
}

}  // namespace zv::cdp
