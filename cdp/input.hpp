// Trusted keyboard and mouse input of one page (sent to its top-level session, also for
// out-of-process frames, in viewport coordinates).
#pragma once

#include <asio.hpp>

#include <memory>
#include <optional>
#include <string>

#include "cdp/connection.hpp"

namespace zv::cdp {

struct KeyDefinition {
  std::string key;   // KeyboardEvent.key
  std::string code;  // KeyboardEvent.code
  int key_code = 0;  // windowsVirtualKeyCode
  std::string text;  // text the key types, empty for none
  int location = 0;
};

// The definition of a key name ("Enter", "ArrowUp", "a", "A", "F5", " "...); none when unknown.
std::optional<KeyDefinition> key_definition(const std::string& name);

class Keyboard {
 public:
  explicit Keyboard(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  asio::awaitable<void> down(std::string key);
  asio::awaitable<void> down(std::string key, std::vector<std::string> commands);
  asio::awaitable<void> up(std::string key);
  // A key or a chord such as "Control+Shift+t": modifiers down in order, the key pressed,
  // modifiers up in reverse order.
  asio::awaitable<void> press(std::string keys, Millis delay = Millis(0));
  // The same, with editor commands ("selectAll", "paste") sent along with the key's press,
  // as macOS Chrome needs for its Meta shortcuts.
  asio::awaitable<void> press(std::string keys, std::vector<std::string> commands,
                              Millis delay = Millis(0));
  // One key stroke per character, `delay` apart; characters without a key are inserted.
  asio::awaitable<void> type(std::string text, Millis delay = Millis(0));
  // Inserts text as an input method would, without key events.
  asio::awaitable<void> insert_text(std::string text);

  int modifiers() const { return modifiers_; }

 private:
  std::shared_ptr<Session> session_;
  int modifiers_ = 0;
};

class Mouse {
 public:
  Mouse(std::shared_ptr<Session> session, Keyboard* keyboard)
      : session_(std::move(session)), keyboard_(keyboard) {}

  asio::awaitable<void> move(double x, double y, int steps = 1);
  asio::awaitable<void> down() { return down("left"); }
  asio::awaitable<void> down(std::string button, int click_count = 1);
  asio::awaitable<void> up() { return up("left"); }
  asio::awaitable<void> up(std::string button, int click_count = 1);
  asio::awaitable<void> click(double x, double y) { return click(x, y, "left"); }
  asio::awaitable<void> click(double x, double y, std::string button, int click_count = 1,
                              Millis delay = Millis(0));
  asio::awaitable<void> dblclick(double x, double y) { return dblclick(x, y, "left"); }
  asio::awaitable<void> dblclick(double x, double y, std::string button, Millis delay = Millis(0));
  asio::awaitable<void> wheel(double delta_x, double delta_y);

 private:
  std::shared_ptr<Session> session_;
  Keyboard* keyboard_;
  double x_ = 0, y_ = 0;
  int buttons_ = 0;
};

// Splits a chord at "+" ("Control+Shift+t" -> Control, Shift, t; a trailing "+" names the
// plus key itself).
std::vector<std::string> split_chord(const std::string& keys);

}  // namespace zv::cdp
