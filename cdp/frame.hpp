// One frame of a page: the main frame, a same-process child frame or an out-of-process
// frame with a session of its own.
#pragma once

#include <asio.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cdp/connection.hpp"
#include "cdp/element_handle.hpp"

namespace zv::cdp {

class Page;

// Where a script runs: the page's own world (sees the page's globals) or the layer's
// isolated world (shares the DOM only, invisible to the page).
enum class World { Main, Isolated };

class Frame : public std::enable_shared_from_this<Frame> {
 public:
  Frame(std::weak_ptr<Page> page, std::string id, std::string parent_id,
        std::shared_ptr<Session> session);

  const std::string& id() const { return id_; }
  std::string url() const { return url_; }
  std::string name() const { return name_; }
  bool is_detached() const { return detached_; }
  std::shared_ptr<Page> page() const { return page_.lock(); }
  std::shared_ptr<Frame> parent_frame() const;
  std::vector<std::shared_ptr<Frame>> child_frames() const;

  // Runs `script` in the page's own world: a function is called with `arg` (passed as data,
  // never written into the script), an expression is evaluated; promises are awaited and
  // the value comes back as a record. A page exception throws EvaluationError.
  asio::awaitable<Record> evaluate(std::string script);
  asio::awaitable<Record> evaluate(std::string script, Record arg);
  // With a ceiling of their own (otherwise the connection's command time-out holds): past
  // `timeout` they throw TimeoutError.
  asio::awaitable<Record> evaluate(std::string script, Millis timeout);
  asio::awaitable<Record> evaluate(std::string script, Record arg, Millis timeout);
  // The same in the layer's isolated world.
  asio::awaitable<Record> evaluate_isolated(std::string script);
  asio::awaitable<Record> evaluate_isolated(std::string script, std::optional<Record> arg);

  // The first element matching `selector` (no waiting), or null.
  asio::awaitable<ElementHandlePtr> query_selector(std::string selector);
  asio::awaitable<std::vector<ElementHandlePtr>> query_selector_all(std::string selector);
  // Waits until an element matches and is visible (`visible` false: just attached).
  asio::awaitable<ElementHandlePtr> wait_for_selector(std::string selector,
                                                      Millis timeout = kDefaultTimeout,
                                                      bool visible = true);

  // Selector forms of the element actions: wait for the element, then act.
  asio::awaitable<void> click(std::string selector) {
    return click(std::move(selector), ClickOptions{});
  }
  asio::awaitable<void> click(std::string selector, ClickOptions opts);
  asio::awaitable<void> hover(std::string selector, Millis timeout = kDefaultTimeout);
  asio::awaitable<void> fill(std::string selector, std::string text,
                             Millis timeout = kDefaultTimeout);
  asio::awaitable<void> type(std::string selector, std::string text, Millis delay = Millis(0),
                             Millis timeout = kDefaultTimeout);
  asio::awaitable<bool> is_visible(std::string selector);
  asio::awaitable<std::optional<std::string>> get_attribute(std::string selector, std::string name);
  asio::awaitable<void> set_input_files(std::string selector, std::vector<std::string> paths,
                                        Millis timeout = kDefaultTimeout);

  // Internal.
  std::shared_ptr<Session> session() const { return session_; }
  // The input devices and viewport offsets of the frame's page, for its element handles.
  std::shared_ptr<ElementHost> host() const;
  // Calls `function` with `this` bound to a handle of the world (the document) and `args`;
  // returns the protocol's result object.
  asio::awaitable<Record> call_in_world(World world, const std::string& function, Record args,
                                        bool by_value, Millis timeout = Millis(0));
  asio::awaitable<int> isolated_context();
  const std::string& parent_id() const { return parent_id_; }
  const std::string& loader_id() const { return loader_id_; }
  bool reached(const std::string& loader, const std::string& name) const;

 private:
  // The frame tree's bookkeeping, done by the page's FrameManager only.
  friend class FrameManager;
  void set_session(std::shared_ptr<Session> s);
  void navigated(const Record& frame);
  void navigated_within_document(std::string url) { url_ = std::move(url); }
  void detach() { detached_ = true; }
  void lifecycle(const std::string& loader, const std::string& name);
  void forget_contexts();

  enum class Target { Main, Isolated, Engine };
  asio::awaitable<Record> call_on(Target target, const std::string& function, Record args,
                                  bool by_value, Millis timeout);
  asio::awaitable<std::string> main_world_object();
  // The layer's page-side helpers in the isolated world, installed once per document.
  asio::awaitable<std::string> engine();
  asio::awaitable<ElementHandlePtr> wait_element(const std::string& selector, Millis timeout,
                                                 bool visible);
  Millis ceiling(Millis timeout) const;

  std::weak_ptr<Page> page_;
  std::string id_, parent_id_;
  std::shared_ptr<Session> session_;
  std::string url_, name_, loader_id_;
  bool detached_ = false;
  int isolated_ctx_ = 0;
  std::string main_object_, engine_;
  std::vector<std::pair<std::string, std::string>> lifecycle_;  // (loader, event) of this document
};

using FramePtr = std::shared_ptr<Frame>;

// Builds the function declaration that evaluates `script` the way the evaluate operations
// do (exported for tests). `with_element`: the function gets the element as first argument.
std::string evaluation_function(const std::string& script, bool with_element);

// True for protocol errors that mean the frame's document (and its contexts) went away.
bool is_context_lost(const ProtocolError& e);

}  // namespace zv::cdp
