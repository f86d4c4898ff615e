// The browser and its one persistent context on a profile folder: launch, pages, routing,
// cookies, permissions, downloads and the clean shutdown.
#pragma once

#include <asio.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cdp/connection.hpp"
#include "cdp/launcher.hpp"
#include "cdp/listeners.hpp"
#include "cdp/network.hpp"
#include "cdp/page.hpp"

namespace zv::cdp {

// A protocol session on one page, for commands the layer has no operation for.
//
// Browser-wide commands ("Browser.*", such as Browser.grantPermissions) go to the context's
// own browser session: the browser drops what a session set (permission grants included)
// when that session detaches, and a grant must outlive the session it was asked through.
class CDPSession {
 public:
  CDPSession(std::shared_ptr<Session> s, std::shared_ptr<Session> browser)
      : s_(std::move(s)), browser_(std::move(browser)) {}
  asio::awaitable<Record> send(std::string method) {
    return send(std::move(method), Record::object());
  }
  // `timeout` 0: the connection's command time-out.
  asio::awaitable<Record> send(std::string method, Record params, Millis timeout = Millis(0));
  asio::awaitable<void> detach();
  std::shared_ptr<Session> session() const { return s_; }

 private:
  std::shared_ptr<Session> s_;
  std::weak_ptr<Session> browser_;
};

class BrowserContext : public std::enable_shared_from_this<BrowserContext>, public RequestRouter {
 public:
  ~BrowserContext();

  // The open pages, in the order they appeared.
  std::vector<PagePtr> pages() const;
  asio::awaitable<PagePtr> new_page(Millis timeout = kDefaultTimeout);

  // Every request of every page and frame of the context whose URL matches `glob` goes to
  // `handler` (the last route added is asked first). A request the handler leaves
  // unanswered continues.
  asio::awaitable<void> route(std::string glob, RouteHandler handler);

  // Cookies of every site in the profile, as records with name, value, domain, path,
  // expires (-1 for session cookies), httpOnly, secure, sameSite.
  asio::awaitable<std::vector<Record>> cookies();
  asio::awaitable<void> add_cookies(std::vector<Record> cookies);
  // Removes the cookies with this name (and, when given, this domain, compared exactly).
  asio::awaitable<void> clear_cookies(std::optional<std::string> name) {
    return clear_cookies(std::move(name), std::nullopt);
  }
  asio::awaitable<void> clear_cookies(std::optional<std::string> name,
                                      std::optional<std::string> domain);

  // Grants permissions ("clipboard-read", "clipboard-write", "geolocation", "notifications",
  // ... or the protocol's own names) for `origin`, or browser-wide when none is given.
  asio::awaitable<void> grant_permissions(std::vector<std::string> permissions) {
    return grant_permissions(std::move(permissions), std::nullopt);
  }
  asio::awaitable<void> grant_permissions(std::vector<std::string> permissions,
                                          std::optional<std::string> origin);
  asio::awaitable<std::shared_ptr<CDPSession>> new_cdp_session(PagePtr page);

  // Closes the browser with Browser.close and waits for its process to end.
  asio::awaitable<void> close();
  bool is_connected() const;
  // True when the browser ended without `close` (crashed or killed).
  bool crashed() const { return crashed_; }
  pid_t pid() const { return pid_; }
  const LaunchOptions& options() const { return opts_; }

  // A new page of the context (tab or popup), once it is ready.
  ListenerId on_page(std::function<void(PagePtr)> fn);
  // The browser went away; `crashed` tells a crash from a requested close.
  ListenerId on_close(std::function<void(bool crashed)> fn);
  // Every download the browser begins, on any of its pages (or none known), after the page's
  // own listeners.
  ListenerId on_download(std::function<void(DownloadPtr)> fn);
  void remove_listener(ListenerId id);

  // Internal.
  std::shared_ptr<Connection> connection() const { return conn_; }
  bool has_routes() const override { return !routes_.empty(); }
  void request_paused(std::shared_ptr<Session> s, const Record& p) override;
  PagePtr page_for_frame(const std::string& frame_id) const;
  const std::filesystem::path& downloads_dir() const { return downloads_dir_; }

  friend asio::awaitable<std::shared_ptr<BrowserContext>> launch_persistent_context(
      LaunchOptions opts);

 private:
  BrowserContext() = default;
  void attached(std::shared_ptr<Session> s, std::shared_ptr<Session> parent);
  asio::awaitable<void> init_page(PagePtr page);
  void disconnected();
  void reap();
  asio::awaitable<void> wait_pages_changed(Clock::time_point deadline);
  void pages_changed();

  LaunchOptions opts_;
  std::shared_ptr<Connection> conn_;
  pid_t pid_ = -1;
  bool closing_ = false, crashed_ = false, reaped_ = false;
  std::vector<PagePtr> pages_;
  int initialising_ = 0;
  std::vector<std::string> explicit_targets_;  // targets attached for new_cdp_session
  std::vector<std::pair<std::string, RouteHandler>> routes_;
  std::map<std::string, DownloadPtr> downloads_;
  std::filesystem::path downloads_dir_;
  std::vector<Deferred<bool>> change_waiters_;
  Listeners<PagePtr> page_listeners_;
  Listeners<bool> close_listeners_;
  Listeners<DownloadPtr> download_listeners_;
};

using BrowserContextPtr = std::shared_ptr<BrowserContext>;

// Starts the browser on `opts.user_data_dir` and gives its persistent context once the
// first page is ready. Throws Error when no browser is found or it does not start.
asio::awaitable<BrowserContextPtr> launch_persistent_context(LaunchOptions opts);

}  // namespace zv::cdp
