// One tab of the browser context.
#pragma once

#include <asio.hpp>

#include <cstdint>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cdp/connection.hpp"
#include "cdp/download.hpp"
#include "cdp/element_handle.hpp"
#include "cdp/file_chooser.hpp"
#include "cdp/frame.hpp"
#include "cdp/frame_manager.hpp"
#include "cdp/input.hpp"
#include "cdp/listeners.hpp"
#include "cdp/network.hpp"
#include "cdp/types.hpp"

namespace zv::cdp {

class BrowserContext;

// A back-end function a page can call: it gets the call's arguments (an array) and its
// value becomes the page's promise result; an exception rejects that promise.
using ExposedFunction = std::function<asio::awaitable<Record>(Record args)>;

class Page : public std::enable_shared_from_this<Page>, public ElementHost, private SessionSetup {
 public:
  // `router` answers the requests its routes catch (the context; empty: none are routed).
  Page(std::weak_ptr<BrowserContext> context, std::weak_ptr<RequestRouter> router,
       std::shared_ptr<Session> session);
  // The context's own routes answer the page's requests.
  Page(std::weak_ptr<BrowserContext> context, std::shared_ptr<Session> session);
  ~Page();

  std::shared_ptr<BrowserContext> context() const { return context_.lock(); }
  std::string url() const;
  bool is_closed() const { return closed_; }
  std::optional<Viewport> viewport_size() const { return viewport_; }

  // Loads `url`; `wait_until` is "commit", "domcontentloaded", "load" or "networkidle".
  // A failed load throws Error with the browser's net error text and the URL.
  asio::awaitable<void> goto_(std::string url) { return goto_(std::move(url), "load"); }
  asio::awaitable<void> goto_(std::string url, std::string wait_until,
                              Millis timeout = kDefaultTimeout);
  asio::awaitable<void> reload() { return reload("load"); }
  asio::awaitable<void> reload(std::string wait_until, Millis timeout = kDefaultTimeout);
  asio::awaitable<void> close();
  asio::awaitable<void> bring_to_front();

  FramePtr main_frame() const { return frames_ ? frames_->main_frame() : nullptr; }
  // Every frame of the page, the main frame first, then the tree in document order.
  std::vector<FramePtr> frames() const {
    return frames_ ? frames_->frames() : std::vector<FramePtr>{};
  }

  asio::awaitable<Record> evaluate(std::string script) {
    return main_frame()->evaluate(std::move(script));
  }
  asio::awaitable<Record> evaluate(std::string script, Record arg) {
    return main_frame()->evaluate(std::move(script), std::move(arg));
  }
  // The same with a ceiling of its own: past `timeout` it throws TimeoutError.
  asio::awaitable<Record> evaluate(std::string script, Millis timeout) {
    return main_frame()->evaluate(std::move(script), timeout);
  }
  asio::awaitable<Record> evaluate(std::string script, Record arg, Millis timeout) {
    return main_frame()->evaluate(std::move(script), std::move(arg), timeout);
  }
  asio::awaitable<ElementHandlePtr> query_selector(std::string s) {
    return main_frame()->query_selector(std::move(s));
  }
  asio::awaitable<std::vector<ElementHandlePtr>> query_selector_all(std::string s) {
    return main_frame()->query_selector_all(std::move(s));
  }
  asio::awaitable<ElementHandlePtr> wait_for_selector(std::string s,
                                                      Millis timeout = kDefaultTimeout,
                                                      bool visible = true) {
    return main_frame()->wait_for_selector(std::move(s), timeout, visible);
  }
  asio::awaitable<void> click(std::string s) { return main_frame()->click(std::move(s)); }
  asio::awaitable<void> click(std::string s, ClickOptions o) {
    return main_frame()->click(std::move(s), std::move(o));
  }
  asio::awaitable<void> hover(std::string s, Millis t = kDefaultTimeout) {
    return main_frame()->hover(std::move(s), t);
  }
  asio::awaitable<void> fill(std::string s, std::string text, Millis t = kDefaultTimeout) {
    return main_frame()->fill(std::move(s), std::move(text), t);
  }
  asio::awaitable<void> type(std::string s, std::string text, Millis delay = Millis(0),
                             Millis t = kDefaultTimeout) {
    return main_frame()->type(std::move(s), std::move(text), delay, t);
  }
  asio::awaitable<bool> is_visible(std::string s) { return main_frame()->is_visible(std::move(s)); }
  asio::awaitable<std::optional<std::string>> get_attribute(std::string s, std::string name) {
    return main_frame()->get_attribute(std::move(s), std::move(name));
  }
  asio::awaitable<void> set_input_files(std::string s, std::vector<std::string> paths,
                                        Millis t = kDefaultTimeout) {
    return main_frame()->set_input_files(std::move(s), std::move(paths), t);
  }

  // Makes `fn` callable as `window[name](...)` in every frame of the page, now and after
  // navigations. A second registration of the same name throws Error.
  asio::awaitable<void> expose_function(std::string name, ExposedFunction fn);

  // PNG bytes of the viewport.
  asio::awaitable<std::string> screenshot() { return screenshot(ScreenshotOptions{}); }
  asio::awaitable<std::string> screenshot(ScreenshotOptions opts);

  Keyboard& keyboard() override { return *keyboard_; }
  Mouse& mouse() override { return *mouse_; }

  // Events, delivered on the loop.
  ListenerId on_close(std::function<void(std::shared_ptr<Page>)> fn);
  ListenerId on_filechooser(std::function<void(FileChooser)> fn);
  ListenerId on_download(std::function<void(DownloadPtr)> fn);
  void remove_listener(ListenerId id);

  // Internal.
  std::shared_ptr<Session> session() const { return session_; }
  const std::string& target_id() const { return target_id_; }
  // A number of this page object alone, never given to another page of the process.
  std::int64_t serial() const { return serial_; }
  asio::awaitable<void> initialize(std::optional<Viewport> viewport);
  void mark_closed();
  FramePtr frame(const std::string& id) const { return frames_ ? frames_->frame(id) : nullptr; }
  const FrameManager& frame_manager() const { return *frames_; }
  asio::awaitable<void> enable_routing();
  void emit_download(DownloadPtr d) { download_listeners_.emit(std::move(d)); }
  // Offset of a session's frames inside the page's viewport (out-of-process frames).
  asio::awaitable<std::pair<double, double>> session_offset(std::shared_ptr<Session> s) {
    return frames_->session_offset(std::move(s));
  }
  asio::awaitable<std::pair<double, double>> frame_offset(std::shared_ptr<Session> s) override {
    return frames_->session_offset(std::move(s));
  }

 private:
  void listen(const std::shared_ptr<Session>& s) override;
  asio::awaitable<void> prepare(std::shared_ptr<Session> s) override;
  asio::awaitable<void> install_binding(std::shared_ptr<Session> s, std::string name);
  void binding_called(std::shared_ptr<Session> s, const Record& p);
  void file_chooser_opened(std::shared_ptr<Session> s, const Record& p);
  asio::awaitable<void> set_intercept_file_chooser(bool on);
  asio::awaitable<void> wait_for_change(Clock::time_point deadline, const std::string& what);
  asio::awaitable<void> wait_load(const std::string& frame_id, const std::string& loader,
                                  const std::string& event, Millis timeout, const std::string& url);

  std::weak_ptr<BrowserContext> context_;
  std::weak_ptr<RequestRouter> router_;
  std::shared_ptr<Session> session_;
  std::string target_id_;
  std::int64_t serial_;
  std::optional<Viewport> viewport_;
  std::shared_ptr<FrameManager> frames_;
  std::map<std::string, ExposedFunction> bindings_;
  std::unique_ptr<Keyboard> keyboard_;
  std::unique_ptr<Mouse> mouse_;
  bool closed_ = false;
  bool intercept_file_chooser_ = false;
  Listeners<std::shared_ptr<Page>> close_listeners_;
  Listeners<FileChooser> filechooser_listeners_;
  Listeners<DownloadPtr> download_listeners_;
};

using PagePtr = std::shared_ptr<Page>;

}  // namespace zv::cdp
