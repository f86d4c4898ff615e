#include "browser/cua/actions.hpp"

#include <algorithm>
#include <stdexcept>

#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/text.hpp"

namespace zv::browser {

using namespace std::chrono_literals;

namespace {

// Text typed key by key at most; longer text is inserted in one go.
constexpr size_t kTypeLimit = 200;
// What the typing fallback keeps when inserting fails.
constexpr size_t kTypeFallbackLimit = 2000;

// A value as the console line shows it: numbers as sent (integers without a decimal point),
// text as it is.
std::string plain(const Record& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

const Record& required(const Record& params, const char* key) {
  if (!params.is_object() || !params.contains(key))
    throw std::out_of_range(std::string("'") + key + "'");
  return params[key];
}

const Record& optional_value(const Record& params, const char* key, const Record& fallback) {
  if (params.is_object() && params.contains(key) && !params[key].is_null()) return params[key];
  return fallback;
}

struct Point {
  Record x, y;
  double dx() const { return x.get<double>(); }
  double dy() const { return y.get<double>(); }
};

Point unpack(const Record& pair) {
  if (!pair.is_array() || pair.size() != 2)
    throw std::invalid_argument("coordinate is not a pair of two values: " + pair.dump());
  return Point{pair[0], pair[1]};
}

asio::awaitable<void> watch_first(const core::Event* a, const core::Event* b,
                                  std::shared_ptr<core::Event> fired) {
  co_await core::wait_first(*a, *b);
  fired->set();
}

constexpr double kLongestWaitSeconds = 86400;

// Sleeps `seconds`, ending early when `stop` or `abort` is set.
asio::awaitable<void> sleep_unless(double seconds, const core::Event* stop,
                                   const core::Event* abort) {
  // The length comes from the model: no wait (NaN too) or a day at most, clamped before the
  // conversion so a huge number cannot overflow it.
  if (!(seconds > 0)) co_return;
  seconds = std::min(seconds, kLongestWaitSeconds);
  auto d = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
  if (!stop || !abort) {
    const core::Event* one = stop ? stop : abort;
    if (one) {
      co_await core::sleep_for(d, one);
    } else {
      co_await core::wait_clock().sleep(d);
    }
    co_return;
  }
  auto fired = std::make_shared<core::Event>();
  auto ex = co_await asio::this_coro::executor;
  auto watcher = core::Task::start(ex, watch_first(stop, abort, fired));
  std::exception_ptr err;
  try {
    co_await fired->wait(d);
  } catch (...) {
    err = std::current_exception();
  }
  watcher.cancel();
  co_await watcher.wait();
  if (err) std::rethrow_exception(err);
}

// The text of the focused field (an input's or text area's value, an editable element's text,
// through open shadow roots and same-origin frames); null when the focus is on no field.
constexpr const char* kFieldTextJs = R"JS(() => {
  let e = document.activeElement;
  for (let i = 0; e && i < 8; ++i) {
    if (e.shadowRoot && e.shadowRoot.activeElement) { e = e.shadowRoot.activeElement; continue; }
    let inner = null;
    try { inner = e.tagName === 'IFRAME' && e.contentDocument ? e.contentDocument.activeElement : null; }
    catch (_) { inner = null; }
    if (!inner) break;
    e = inner;
  }
  if (!e) return null;
  if (e.tagName === 'TEXTAREA' || e.tagName === 'INPUT') return String(e.value);
  if (e.isContentEditable) return String(e.innerText);
  return null;
})JS";

asio::awaitable<std::optional<std::string>> field_text(cdp::PagePtr page) {
  Record r = co_await eval_script(page, kFieldTextJs);
  if (!r.is_string()) co_return std::nullopt;
  co_return r.get<std::string>();
}

// How long the field is read before an insert: a page too busy to answer soon will not take
// the insert in time either, and the read must not add a whole command time-out to it. The
// bound is the browser command's own (real time); the read runs in the page's world, where
// the layer's commands take a time-out, and reads only the field's own properties.
constexpr cdp::Millis kReadBeforeBound{2000};

asio::awaitable<std::optional<std::string>> field_text_within(cdp::PagePtr page, cdp::Millis bound) {
  Record r = co_await page->evaluate(kFieldTextJs, bound);
  if (!r.is_string()) co_return std::nullopt;
  co_return r.get<std::string>();
}

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A text in the form a field shows it: a rich editor's text gives a paragraph break as blank
// lines and a doubled space as a no-break space, so line ends become one "\n" and no-break
// spaces plain spaces. With `until`, stops once that many bytes of the form are made and
// gives (in `cut`) how much of `text` they came from, the line ends folded into the last one
// included.
std::string field_form(const std::string& text, size_t until = std::string::npos, size_t* cut = nullptr) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const bool line_end = text[i] == '\n' || text[i] == '\r';
    if (out.size() >= until && !(line_end && !out.empty() && out.back() == '\n')) break;
    if (line_end) {
      if (out.empty() || out.back() != '\n') out += '\n';
      ++i;
    } else if (text.compare(i, 2, "\xC2\xA0") == 0) {
      out += ' ';
      i += 2;
    } else {
      out += text[i++];
    }
  }
  if (cut) *cut = i;
  return out;
}

// What `after` holds that `before` did not, as one run between their common start and end
// (cut at whole characters); empty when nothing was added.
std::string added_text(const std::string& before, const std::string& after) {
  if (after.size() <= before.size()) return std::string();
  size_t p = 0;
  while (p < before.size() && before[p] == after[p]) ++p;
  while (p > 0 && p < after.size() && continuation_byte(after[p])) --p;
  size_t s = 0;
  while (s < before.size() - p && before[before.size() - 1 - s] == after[after.size() - 1 - s]) ++s;
  while (s > 0 && continuation_byte(after[after.size() - s])) --s;
  return after.substr(p, after.size() - p - s);
}

// A long text in one insert. When the insert fails, the field is read again: only a tail that
// the reads before and after prove missing is typed (all of it when the field did not change),
// at most kTypeFallbackLimit characters; when a read fails or the field changed otherwise,
// nothing more is typed and the model is told, since a busy page may still take the insert.
asio::awaitable<void> insert_long_text(Browser& browser, std::string text, ActionContext& ctx) {
  const size_t length = core::char_count(text);
  std::optional<std::string> before;
  cdp::PagePtr page = browser.page;
  try {
    if (!page) throw cdp::TargetClosedError("the session has no current tab");
    try {
      before = co_await field_text_within(page, kReadBeforeBound);
    } catch (const std::exception&) {
      core::rethrow_if_cancelled();
    }
    co_await page->keyboard().insert_text(text);
    co_return;
  } catch (const std::exception&) {
    core::rethrow_if_cancelled();
  }
  std::optional<std::string> after;
  if (before && page) {
    try {
      after = co_await field_text(page);
    } catch (const std::exception&) {
      core::rethrow_if_cancelled();
    }
  }
  if (!before || !after) {
    core::log("Text insert failed and the field could not be read " + std::string(before ? "after" : "before") +
                  " it \u2014 typing nothing more (the page may still take the text)",
              "WARN");
    ctx.note = "The text insert timed out and what the field took could not be read; nothing more was typed. "
               "Look at the field before typing again: it may hold the text.";
    co_return;
  }
  const std::string was = field_form(*before), now = field_form(*after), want = field_form(text);
  if (now != was) {
    const std::string landed = added_text(was, now);
    if (landed.empty() || want.compare(0, landed.size(), landed) != 0) {
      core::log("Text insert failed and the field changed in another way \u2014 typing nothing more", "WARN");
      ctx.note = "The text insert timed out and the field changed, but not by the start of the text; nothing "
                 "more was typed. Look at the field before typing again.";
      co_return;
    }
    size_t cut = 0;
    field_form(text, landed.size(), &cut);
    text.erase(0, cut);
    const size_t rest = core::char_count(text);
    core::log("Text insert timed out but the field took " + std::to_string(length - rest) + " of " +
                  std::to_string(length) + " characters" +
                  (rest ? " \u2014 typing the other " + std::to_string(rest) : std::string()),
              "WARN");
    if (text.empty()) co_return;
  }
  const size_t rest = core::char_count(text);
  if (rest > kTypeFallbackLimit) {
    // The model must learn that the rest of its text is missing.
    core::log("Text insert failed \u2014 typing only the first " + std::to_string(kTypeFallbackLimit) + " of " +
                  std::to_string(rest) + " characters",
              "WARN");
    ctx.note = "Only the first " + std::to_string(kTypeFallbackLimit) + " of " + std::to_string(rest) +
               " characters were typed; the rest was cut.";
  }
  co_await browser.type_text(core::cut_chars(text, kTypeFallbackLimit));
}

struct Click {
  const char* name;
  asio::awaitable<void> (Browser::*op)(double, double);
};

constexpr Click kClicks[] = {
    {"left_click", &Browser::left_click},     {"right_click", &Browser::right_click},
    {"double_click", &Browser::double_click}, {"triple_click", &Browser::triple_click},
    {"middle_click", &Browser::middle_click}, {"mouse_move", &Browser::mouse_move}};

}  // namespace

std::string _field_form(const std::string& text) { return field_form(text); }

asio::awaitable<std::optional<std::string>> execute_action(Browser& browser, std::string action,
                                                           Record params, ActionContext* context) {
  if (action == "screenshot") co_return std::nullopt;
  ActionContext local;
  ActionContext& ctx = context ? *context : local;
  ctx.note.clear();
  ctx.refused = false;

  // Input that may copy waits for the mission's clipboard guard; a mouse move, a scroll and a
  // wait copy nothing.
  CopyGuard* guard = nullptr;
  if (ctx.copy_guard && (action == "type" || action == "key" || action == "left_click_drag" ||
                         (action != "mouse_move" && std::any_of(std::begin(kClicks), std::end(kClicks),
                                                                [&](const Click& c) { return action == c.name; }))))
    guard = ctx.copy_guard;
  if (guard) {
    const bool may = co_await guard->before_input(browser.page, action);
    if (!may) {
      ctx.refused = true;
      ctx.shot_page = browser.page;
      co_return std::string();
    }
  }
  // The input's hold ends on every way out: a cancelled or failing input lets the lock go too.
  struct InputHold {
    CopyGuard* guard;
    ~InputHold() {
      if (guard) guard->end_input();
    }
  } hold{guard};

  bool skip_settle = false;
  try {
    const Click* click = nullptr;
    for (const auto& c : kClicks)
      if (action == c.name) click = &c;
    if (click) {
      auto p = unpack(required(params, "coordinate"));
      core::log_action(action, "(" + plain(p.x) + ", " + plain(p.y) + ")");
      co_await (browser.*(click->op))(p.dx(), p.dy());
    } else if (action == "type") {
      const Record& value = required(params, "text");
      if (!value.is_string()) throw std::invalid_argument("text has no length: " + value.dump());
      std::string text = value.get<std::string>();
      const size_t length = core::char_count(text);
      core::log_action("type", std::to_string(length) + " chars");
      if (length <= kTypeLimit) {
        co_await browser.type_text(text);
      } else {
        co_await insert_long_text(browser, std::move(text), ctx);
      }
    } else if (action == "key") {
      Record empty = "";
      const Record* combo = &optional_value(params, "key", empty);
      if (combo->is_string() && combo->get<std::string>().empty())
        combo = &optional_value(params, "text", empty);
      std::string keys = plain(*combo);
      if (keys.empty()) {
        core::log("Empty key — skipping", "WARN");
        skip_settle = true;
      } else {
        core::log_action("key", keys);
        co_await browser.key(keys);
      }
    } else if (action == "scroll") {
      Record default_point = Record::array({640, 400});
      Record down = "down", three = 3;
      auto p = unpack(optional_value(params, "coordinate", default_point));
      std::string direction = plain(optional_value(params, "scroll_direction", down));
      const Record& amount = optional_value(params, "scroll_amount", three);
      core::log_action("scroll", "(" + plain(p.x) + "," + plain(p.y) + ") " + direction);
      co_await browser.scroll(p.dx(), p.dy(), direction, amount.get<double>());
    } else if (action == "left_click_drag") {
      Record origin = Record::array({0, 0});
      auto s = unpack(optional_value(params, "start_coordinate", origin));
      auto e = unpack(optional_value(params, "coordinate", origin));
      core::log_action("drag", "(" + plain(s.x) + "," + plain(s.y) + ")->(" + plain(e.x) + "," +
                                   plain(e.y) + ")");
      co_await browser.left_click_drag(s.dx(), s.dy(), e.dx(), e.dy());
    } else if (action == "wait") {
      Record one = 1;
      const Record& duration = optional_value(params, "duration", one);
      core::log_action("wait", plain(duration) + "s");
      co_await sleep_unless(duration.get<double>(), ctx.stop, ctx.abort);
    } else {
      core::log("Unknown action: " + action, "WARN");
    }
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    core::log("Action '" + action + "' failed: " + e.what() + " — continuing", "WARN");
  }
  if (!skip_settle) co_await core::wait_clock().sleep(500ms);
  ctx.shot_page = browser.page;
  std::string shot = co_await browser.screenshot();
  if (guard) {
    // The guard waits for a late copy, keeps it and lets the lock go before the model's turn.
    hold.guard = nullptr;
    co_await guard->after_input(browser.page);
  }
  co_return shot;
}

}  // namespace zv::browser
