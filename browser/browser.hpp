// The worker's handle on one real Google Chrome: the persistent context of one profile
// folder, its first page, the pages it opened or admitted, and the upload queue that feeds
// native file dialogs.
//
//   auto b = std::make_shared<Browser>(profile_dir);
//   co_await b->start();      // sweep, clean, launch, hooks, clipboard, deny-list
//   ... b->page ...
//   co_await b->close();      // never throws; `start` may run again on the same instance
//
// Everything runs on the process's event loop. Create instances with make_shared: the page
// hooks hold the instance weakly.
#pragma once

#include <asio.hpp>

#include <array>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/cdp.hpp"
#include "control/commands.hpp"
#include "core/paths.hpp"

namespace zv::browser {

// The automation driver as our layer has it: no process of its own, only the states of a
// started and a stopped driver. Stopping a driver that is not running is an error.
class Driver {
 public:
  static constexpr std::string_view kName = "zelvane-cdp";
  void start() { running_ = true; }
  void stop();
  bool running() const { return running_; }

 private:
  bool running_ = false;
};

// Run control reaches the run's browser through `control::RunBrowser`.
class Browser : public control::RunBrowser, public std::enable_shared_from_this<Browser> {
 public:
  explicit Browser(std::filesystem::path profile_dir, bool headless = false);

  // Hosts on which a new page may stay open (an entry or any subdomain of it).
  static constexpr std::array<std::string_view, 18> _POPUP_ALLOWED_HOSTS = {
      core::_CHATGPT_HOST,          core::_OPENAI_SIGNIN_HOST,
      core::_OPENAI_DOMAIN,         core::_CLAUDE_HOST,
      core::_CLAUDE_PUBLISH_HOST,   core::_ANTHROPIC_DOMAIN,
      core::_GEMINI_HOST,           core::_NOTEBOOKLM_HOST,
      core::_NOTEBOOKLM_HOST_ALT,   core::_GOOGLE_APEX_DOMAIN,
      core::_GOOGLE_ACCOUNTS_HOST,  core::_GOOGLE_MYACCOUNT_HOST,
      core::_GOOGLE_DOCS_HOST,      core::_GOOGLE_DRIVE_HOST,
      core::_GMAIL_HOST,            core::_YOUTUBE_HOST,
      core::_YOUTUBE_STUDIO_HOST,   core::_GOOGLE_SHORT_LINK_HOST};

  // Launches the session; throws when the launch or the first page fails. Does nothing while
  // the session's browser is still connected.
  asio::awaitable<void> start() override;
  // Closes the context and stops the driver; on a failure, kills this profile's Chrome.
  // Never throws and changes no field.
  asio::awaitable<void> close() override;
  // Set from the first `start` on, and kept after a close.
  bool context_set() const override { return context != nullptr; }
  // Every launch makes a context of its own.
  const void* launch_token() const override { return context.get(); }

  // The deny-list request handler registered for "**/*" (uses nothing of the instance).
  static asio::awaitable<void> _security_deny_route(cdp::Route route, cdp::Request request);

  // Subscribes the file-chooser handler on `page`, once per page.
  void _attach_file_handler(const cdp::PagePtr& page);
  // Closes `page` unless its address settles on an allowed host or it is a known page.
  asio::awaitable<void> _guard_popup(cdp::PagePtr page);
  // Answers one file dialog from the upload queue.
  asio::awaitable<void> _on_file_chooser(cdp::FileChooser chooser);

  // The queue for the next file dialogs: one entry, one more, none.
  void set_upload_file(const std::filesystem::path& path);
  void queue_upload_file(const std::filesystem::path& path);
  void clear_upload_file();

  bool is_known(const cdp::PagePtr& page) const { return _known_pages.count(page) > 0; }

  // --- input on the current tab (browser/input.cpp) ---
  // Coordinates are viewport pixels, passed on unchanged. Every failure of the layer reaches
  // the caller, except for `screenshot`.
  // The visible viewport as Base64 PNG text; "" when two attempts failed.
  asio::awaitable<std::string> screenshot();
  asio::awaitable<void> left_click(double x, double y);
  asio::awaitable<void> right_click(double x, double y);
  asio::awaitable<void> double_click(double x, double y);
  asio::awaitable<void> triple_click(double x, double y);
  asio::awaitable<void> middle_click(double x, double y);
  asio::awaitable<void> type_text(std::string text);
  asio::awaitable<void> key(std::string combo);
  asio::awaitable<void> mouse_move(double x, double y);
  asio::awaitable<void> scroll(double x, double y, std::string direction, double amount = 3);
  asio::awaitable<void> left_click_drag(double sx, double sy, double ex, double ey);

  // --- navigation and tabs (browser/tabs.cpp) ---
  // Loads `url` in the current tab; a missing or closed tab is replaced first, and a tab that
  // dies during the load gets one retry in a fresh tab.
  asio::awaitable<void> navigate(std::string url);
  // Opens a tab, makes it `page` at once, and loads `url` when given.
  asio::awaitable<cdp::PagePtr> new_tab(std::string url = {}) override;
  // Opens a throwaway tab for the caller, who closes it; `page` is left alone.
  asio::awaitable<cdp::PagePtr> open_isolated_tab(std::string url = {});
  // Sets `page`, then brings it to the front (a failure there reaches the caller).
  asio::awaitable<void> switch_to_page(cdp::PagePtr target);
  // The current tab's address; throws without a current tab.
  std::string current_url() const;

  std::string profile_dir;
  bool headless = false;
  std::shared_ptr<Driver> playwright;
  cdp::BrowserContextPtr context;
  cdp::PagePtr page;
  std::vector<std::string> _upload_queue;
  // Files the chooser handler has handed to a page, counted up for the life of the session.
  long long _chooser_files_set = 0;
  std::set<cdp::PagePtr> _known_pages;
  // Whether the latest publishing of a Claude artifact reached its computer-use route.
  bool _claude_publish_cua_used = false;

 private:
  static asio::awaitable<void> guard_popup(std::weak_ptr<Browser> self, cdp::PagePtr page);
  static asio::awaitable<void> answer_file_chooser(std::weak_ptr<Browser> self,
                                                   cdp::FileChooser chooser);
  void hook_context();
  // Adds `p` to the known pages and drops it again when it closes.
  void register_page(const cdp::PagePtr& p);
  asio::awaitable<cdp::PagePtr> open_registered_tab();

  std::set<std::weak_ptr<cdp::Page>, std::owner_less<std::weak_ptr<cdp::Page>>> file_hooked_;
  // Where the page hooks run their tasks: the loop `start` ran on.
  asio::any_io_executor ex_;
};

using BrowserPtr = std::shared_ptr<Browser>;

// True when `host` (lower-cased, a leading "www." dropped) is an allowed entry or a subdomain
// of one; one trailing dot (the fully qualified form) names the same host.
bool _popup_host_allowed(std::string_view host);

// A key combination of the computer tool ("ctrl+shift+t") in the layer's key names
// ("Control+Shift+t"); parts the tool table lacks are kept as they are, trimmed.
std::string _translate_key_combo(const std::string& combo);

// The unqualified class name of an error ("TargetClosedError"), for log lines.
std::string _error_type_name(const std::exception& e);

// Tests shorten the 30000 ms load time-out of `navigate` and the tab openers (no value
// restores it).
void _set_load_timeout_for_tests(std::optional<cdp::Millis> timeout);

}  // namespace zv::browser
