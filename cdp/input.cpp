#include "cdp/input.hpp"

#include <map>

#include "core/loop.hpp"

namespace zv::cdp {

namespace {

constexpr int kAlt = 1, kControl = 2, kMeta = 4, kShift = 8;

int modifier_bit(const std::string& key) {
  if (key == "Alt") return kAlt;
  if (key == "Control") return kControl;
  if (key == "Meta") return kMeta;
  if (key == "Shift") return kShift;
  return 0;
}

const std::map<std::string, KeyDefinition>& key_table() {
  static const std::map<std::string, KeyDefinition> table = [] {
    std::map<std::string, KeyDefinition> t;
    auto add = [&](KeyDefinition d) { t.emplace(d.key, d); };
    for (char c = 'a'; c <= 'z'; ++c) {
      std::string code = std::string("Key") + char(c - 'a' + 'A');
      add({std::string(1, c), code, c - 'a' + 65, std::string(1, c)});
      add({std::string(1, char(c - 'a' + 'A')), code, c - 'a' + 65,
           std::string(1, char(c - 'a' + 'A'))});
    }
    const char* shifted_digits = ")!@#$%^&*(";
    for (int d = 0; d <= 9; ++d) {
      std::string code = "Digit" + std::to_string(d);
      add({std::to_string(d), code, 48 + d, std::to_string(d)});
      add({std::string(1, shifted_digits[d]), code, 48 + d, std::string(1, shifted_digits[d])});
    }
    struct P {
      const char* key;
      const char* shifted;
      const char* code;
      int kc;
    };
    for (auto p :
         {P{"-", "_", "Minus", 189}, P{"=", "+", "Equal", 187}, P{"[", "{", "BracketLeft", 219},
          P{"]", "}", "BracketRight", 221}, P{"\\", "|", "Backslash", 220},
          P{";", ":", "Semicolon", 186}, P{"'", "\"", "Quote", 222}, P{",", "<", "Comma", 188},
          P{".", ">", "Period", 190}, P{"/", "?", "Slash", 191}, P{"`", "~", "Backquote", 192}}) {
      add({p.key, p.code, p.kc, p.key});
      add({p.shifted, p.code, p.kc, p.shifted});
    }
    add({"Enter", "Enter", 13, "\r"});
    add({"Tab", "Tab", 9, ""});
    add({"Backspace", "Backspace", 8, ""});
    add({"Delete", "Delete", 46, ""});
    add({"Escape", "Escape", 27, ""});
    add({" ", "Space", 32, " "});
    add({"ArrowUp", "ArrowUp", 38, ""});
    add({"ArrowDown", "ArrowDown", 40, ""});
    add({"ArrowLeft", "ArrowLeft", 37, ""});
    add({"ArrowRight", "ArrowRight", 39, ""});
    add({"Home", "Home", 36, ""});
    add({"End", "End", 35, ""});
    add({"PageUp", "PageUp", 33, ""});
    add({"PageDown", "PageDown", 34, ""});
    add({"Insert", "Insert", 45, ""});
    add({"CapsLock", "CapsLock", 20, ""});
    add({"ContextMenu", "ContextMenu", 93, ""});
    for (int f = 1; f <= 12; ++f)
      add({"F" + std::to_string(f), "F" + std::to_string(f), 111 + f, ""});
    add({"Shift", "ShiftLeft", 16, "", 1});
    add({"Control", "ControlLeft", 17, "", 1});
    add({"Alt", "AltLeft", 18, "", 1});
    add({"Meta", "MetaLeft", 91, "", 1});
    return t;
  }();
  return table;
}

// The key a printable key gives with Shift held ("t" -> "T", "1" -> "!").
std::string shifted(const std::string& key) {
  static const std::map<std::string, std::string> kShifted = [] {
    std::map<std::string, std::string> m;
    for (char c = 'a'; c <= 'z'; ++c) m[std::string(1, c)] = std::string(1, char(c - 'a' + 'A'));
    const char* plain = "0123456789-=[]\\;',./`";
    const char* shift = ")!@#$%^&*(_+{}|:\"<>?~";
    for (int i = 0; plain[i] && shift[i]; ++i)
      m[std::string(1, plain[i])] = std::string(1, shift[i]);
    return m;
  }();
  auto it = kShifted.find(key);
  return it == kShifted.end() ? key : it->second;
}

int button_bit(const std::string& b) {
  if (b == "left") return 1;
  if (b == "right") return 2;
  if (b == "middle") return 4;
  return 0;
}

}  // namespace

std::optional<KeyDefinition> key_definition(const std::string& name) {
  auto& t = key_table();
  if (auto it = t.find(name); it != t.end()) return it->second;
  if (name == "Space") return t.at(" ");
  if (name == "Esc") return t.at("Escape");
  if (name == "Return") return t.at("Enter");
  if (name == "ControlOrMeta") return t.at("Control");
  return std::nullopt;
}

std::vector<std::string> split_chord(const std::string& keys) {
  std::vector<std::string> parts;
  std::string cur;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    char c = keys[i];
    if (c == '+' && !cur.empty()) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

asio::awaitable<void> Keyboard::down(std::string key) { return down(std::move(key), {}); }

asio::awaitable<void> Keyboard::down(std::string key, std::vector<std::string> commands) {
  if (modifiers_ & kShift) key = shifted(key);
  auto def = key_definition(key);
  if (!def) throw Error("Unknown key: \"" + key + "\"");
  int bit = modifier_bit(def->key);
  modifiers_ |= bit;
  std::string text = def->text;
  // With Control, Alt or Meta held a key is a shortcut and types nothing.
  if (modifiers_ & (kControl | kAlt | kMeta)) text.clear();
  Record p{{"type", text.empty() ? "rawKeyDown" : "keyDown"},
           {"modifiers", modifiers_},
           {"windowsVirtualKeyCode", def->key_code},
           {"code", def->code},
           {"key", def->key},
           {"location", def->location},
           {"autoRepeat", false},
           {"isKeypad", false}};
  if (!text.empty()) {
    p["text"] = text;
    p["unmodifiedText"] = text;
  }
  if (!commands.empty()) p["commands"] = commands;
  co_await session_->send("Input.dispatchKeyEvent", p);
}

asio::awaitable<void> Keyboard::up(std::string key) {
  if (modifiers_ & kShift) key = shifted(key);
  auto def = key_definition(key);
  if (!def) throw Error("Unknown key: \"" + key + "\"");
  modifiers_ &= ~modifier_bit(def->key);
  Record key_up = {
      {"type", "keyUp"},   {"modifiers", modifiers_}, {"windowsVirtualKeyCode", def->key_code},
      {"code", def->code}, {"key", def->key},         {"location", def->location}};
  co_await session_->send("Input.dispatchKeyEvent", key_up);
}

asio::awaitable<void> Keyboard::press(std::string keys, Millis delay) {
  return press(std::move(keys), {}, delay);
}

asio::awaitable<void> Keyboard::press(std::string keys, std::vector<std::string> commands,
                                      Millis delay) {
  auto parts = split_chord(keys);
  if (parts.empty()) throw Error("Unknown key: \"" + keys + "\"");
  for (auto& p : parts)
    if (!key_definition(p)) throw Error("Unknown key: \"" + p + "\"");
  auto key = parts.back();
  parts.pop_back();
  for (auto& m : parts) co_await down(m);
  co_await down(key, std::move(commands));
  if (delay.count()) co_await core::sleep_for(delay);
  co_await up(key);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) co_await up(*it);
}

asio::awaitable<void> Keyboard::type(std::string text, Millis delay) {
  // Walk code points: a character with a key is a key stroke, any other is inserted.
  std::size_t i = 0;
  bool first = true;
  while (i < text.size()) {
    unsigned char c = text[i];
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 1;
    std::string ch = text.substr(i, len);
    i += len;
    // The pause between strokes goes through the program's wait clock, as its other waits do.
    if (!first && delay.count()) co_await core::wait_clock().sleep(delay);
    first = false;
    if (ch == "\n" || ch == "\r") ch = "Enter";
    if (auto def = key_definition(ch); def && len == 1) {
      co_await down(ch);
      co_await up(ch);
    } else {
      co_await insert_text(ch);
    }
  }
}

asio::awaitable<void> Keyboard::insert_text(std::string text) {
  Record insert = {{"text", text}};
  co_await session_->send("Input.insertText", insert);
}

asio::awaitable<void> Mouse::move(double x, double y, int steps) {
  double fx = x_, fy = y_;
  steps = std::max(1, steps);
  for (int i = 1; i <= steps; ++i) {
    x_ = fx + (x - fx) * i / steps;
    y_ = fy + (y - fy) * i / steps;
    Record moved = {{"type", "mouseMoved"},
                    {"x", x_},
                    {"y", y_},
                    {"button", "none"},
                    {"buttons", buttons_},
                    {"modifiers", keyboard_->modifiers()}};
    co_await session_->send("Input.dispatchMouseEvent", moved);
  }
}

asio::awaitable<void> Mouse::down(std::string button, int click_count) {
  buttons_ |= button_bit(button);
  Record pressed = {{"type", "mousePressed"},
                    {"x", x_},
                    {"y", y_},
                    {"button", button},
                    {"buttons", buttons_},
                    {"clickCount", click_count},
                    {"modifiers", keyboard_->modifiers()}};
  co_await session_->send("Input.dispatchMouseEvent", pressed);
}

asio::awaitable<void> Mouse::up(std::string button, int click_count) {
  buttons_ &= ~button_bit(button);
  Record released = {{"type", "mouseReleased"},
                     {"x", x_},
                     {"y", y_},
                     {"button", button},
                     {"buttons", buttons_},
                     {"clickCount", click_count},
                     {"modifiers", keyboard_->modifiers()}};
  co_await session_->send("Input.dispatchMouseEvent", released);
}

asio::awaitable<void> Mouse::click(double x, double y, std::string button, int click_count,
                                   Millis delay) {
  co_await move(x, y);
  for (int n = 1; n <= click_count; ++n) {
    co_await down(button, n);
    if (delay.count()) co_await core::sleep_for(delay);
    co_await up(button, n);
  }
}

asio::awaitable<void> Mouse::dblclick(double x, double y, std::string button, Millis delay) {
  co_await click(x, y, button, 2, delay);
}

asio::awaitable<void> Mouse::wheel(double delta_x, double delta_y) {
  Record wheel = {
      {"type", "mouseWheel"}, {"x", x_},           {"y", y_},
      {"deltaX", delta_x},    {"deltaY", delta_y}, {"modifiers", keyboard_->modifiers()}};
  co_await session_->send("Input.dispatchMouseEvent", wheel);
}

}  // namespace zv::cdp
