// A handle on one element of a frame (an object of the layer's isolated world there).
#pragma once

#include <asio.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cdp/connection.hpp"
#include "cdp/types.hpp"

namespace zv::cdp {

class Frame;
class Keyboard;
class Mouse;

// What an element handle needs of its page: the trusted input devices and where the frames of
// a session sit in the viewport (out-of-process frames are offset, input goes to the top).
class ElementHost {
 public:
  virtual ~ElementHost() = default;
  virtual Keyboard& keyboard() = 0;
  virtual Mouse& mouse() = 0;
  virtual asio::awaitable<std::pair<double, double>> frame_offset(std::shared_ptr<Session> s) = 0;
};

class ElementHandle : public std::enable_shared_from_this<ElementHandle> {
 public:
  ElementHandle(std::shared_ptr<Frame> frame, std::shared_ptr<Session> session,
                std::string object_id);
  ~ElementHandle();

  std::shared_ptr<Frame> owner_frame() const { return frame_; }
  const std::string& object_id() const { return object_id_; }

  // Runs `script` (a function, called with the element and `arg`, or an expression) in the
  // layer's isolated world and returns its value.
  asio::awaitable<Record> evaluate(std::string script);
  asio::awaitable<Record> evaluate(std::string script, Record arg);

  asio::awaitable<std::shared_ptr<ElementHandle>> query_selector(std::string selector);
  asio::awaitable<std::vector<std::shared_ptr<ElementHandle>>> query_selector_all(
      std::string selector);

  // Trusted pointer and keyboard actions after the actionability checks (attached, visible,
  // stable, enabled, receives events), retried until `timeout`.
  asio::awaitable<void> click() { return click(ClickOptions{}); }
  asio::awaitable<void> click(ClickOptions opts);
  asio::awaitable<void> dblclick() { return dblclick(ClickOptions{}); }
  asio::awaitable<void> dblclick(ClickOptions opts);
  asio::awaitable<void> hover(Millis timeout = kDefaultTimeout);
  asio::awaitable<void> fill(std::string text, Millis timeout = kDefaultTimeout);
  asio::awaitable<void> type(std::string text, Millis delay = Millis(0),
                             Millis timeout = kDefaultTimeout);
  asio::awaitable<void> press(std::string key, Millis timeout = kDefaultTimeout);
  asio::awaitable<void> focus();
  asio::awaitable<void> scroll_into_view_if_needed();

  asio::awaitable<bool> is_visible();
  asio::awaitable<bool> is_enabled();
  asio::awaitable<std::optional<std::string>> get_attribute(std::string name);
  asio::awaitable<std::string> inner_text();
  asio::awaitable<std::string> text_content();
  asio::awaitable<std::optional<BoundingBox>> bounding_box();
  // Gives files to an <input type=file>; more than one only to an input marked `multiple`.
  asio::awaitable<void> set_input_files(std::vector<std::string> paths);

  // Internal: the call behind the operations above (returns the protocol's result object).
  asio::awaitable<Record> call(const std::string& function, Record args, bool by_value = true);

 private:
  asio::awaitable<void> wait_actionable(const std::vector<std::string>& checks, bool hit_test,
                                        Millis timeout, const std::string& action);
  asio::awaitable<std::pair<double, double>> clickable_point();
  std::shared_ptr<ElementHost> host() const;

  std::shared_ptr<Frame> frame_;
  std::shared_ptr<Session> session_;
  std::string object_id_;
};

using ElementHandlePtr = std::shared_ptr<ElementHandle>;

}  // namespace zv::cdp
