/*
 * Runs the operations of an element handle by sending protocol commands about one remote object on
 * that object's session. Page-side work goes through `call`, which runs a function with the
 * element as `this`. Pointer and keyboard actions first poll `wait_actionable`, then act through
 * the host's mouse or keyboard; pointer actions ask for the element's position only after that
 * wait, because the wait may scroll. Quads are relative to the session's own frame, so the host's
 * frame offset is added before a point or box leaves here. An error that means a lost context is
 * reported as an element no longer attached.
 */
#include "cdp/element_handle.hpp"

#include <algorithm>
#include <filesystem>

#include "cdp/frame.hpp"
#include "cdp/input.hpp"
#include "cdp/page_scripts.hpp"
#include "core/loop.hpp"

namespace zv::cdp {

namespace {

// Wraps each value in the protocol's call-argument form: one selector "a" becomes [{"value":
// "a"}].
Record value_args(std::initializer_list<Record> values) {
  Record a = Record::array();
  for (auto& v : values) a.push_back({{"value", v}});
  return a;
}

std::string not_attached() { return "Element is not attached to the DOM"; }

// Check names handed to the state script by `wait_actionable`. Hover leaves out "enabled", so a
// disabled element can still be hovered; fill leaves out "stable", as it uses no coordinates.
const std::vector<std::string> kClickChecks = {"visible", "enabled", "stable"};
const std::vector<std::string> kHoverChecks = {"visible", "stable"};
const std::vector<std::string> kFillChecks = {"visible", "enabled", "editable"};
const std::vector<std::string> kVisibleCheck = {"visible"};

}  // namespace

// The handle owns `object_id`: its destructor releases the remote object, so two handles must not
// be built on the same id.
ElementHandle::ElementHandle(std::shared_ptr<Frame> frame, std::shared_ptr<Session> session,
                             std::string object_id)
    : frame_(std::move(frame)), session_(std::move(session)), object_id_(std::move(object_id)) {}

// Called by the actions after their waits, since the page can go away meanwhile. The returned
// pointer keeps the host alive while the caller awaits an input action.
std::shared_ptr<ElementHost> ElementHandle::host() const {
  auto h = frame_ ? frame_->host() : nullptr;
  if (!h) throw TargetClosedError();
  return h;
}

ElementHandle::~ElementHandle() {
  // A destructor cannot await, so the release is posted and its reply ignored.
  if (session_ && !session_->detached())
    session_->post("Runtime.releaseObject", {{"objectId", object_id_}});
}

// Returns the protocol's result object, not the bare value. With `by_value` the value is under
// "value", which is absent for undefined; without it, an object result carries an "objectId" that
// the caller then has to release or give to a handle. Promises are awaited before the reply comes.
asio::awaitable<Record> ElementHandle::call(const std::string& function, Record args,
                                            bool by_value) {
  if (session_->detached()) throw TargetClosedError();
  try {
    Record params = {
        {"functionDeclaration", function}, {"objectId", object_id_}, {"arguments", args},
        {"returnByValue", by_value},       {"awaitPromise", true},   {"userGesture", true}};
    auto r = co_await session_->send("Runtime.callFunctionOn", params);
    // A function that throws in the page still gets a successful reply, so this is checked apart
    // from ProtocolError. The exception's description is preferred to the general text.
    if (r.contains("exceptionDetails")) {
      auto& d = r["exceptionDetails"];
      std::string text = d.value("text", std::string("evaluation failed"));
      if (d.contains("exception") && d["exception"].contains("description"))
        text = d["exception"]["description"].get<std::string>();
      throw EvaluationError(text);
    }
    co_return r["result"];
  } catch (const ProtocolError& e) {
    if (is_context_lost(e)) throw Error(not_attached());
    throw;
  }
}

asio::awaitable<Record> ElementHandle::evaluate(std::string script) {
  auto r = co_await call(evaluation_function(script, true), Record::array(), true);
  // A script that returns undefined has no "value" and gives a default Record.
  co_return r.contains("value") ? r["value"] : Record();
}

asio::awaitable<Record> ElementHandle::evaluate(std::string script, Record arg) {
  Record args = value_args({arg});
  auto r = co_await call(evaluation_function(script, true), args, true);
  co_return r.contains("value") ? r["value"] : Record();
}

asio::awaitable<std::shared_ptr<ElementHandle>> ElementHandle::query_selector(
    std::string selector) {
  // The engine's source is wrapped in a function so that the element, as `this`, becomes the root
  // of the search. The last argument chooses between one match and all of them.
  auto fn = std::string("function (selector) { return (") + scripts::kSelectorEngine +
            ")(this, selector, false); }";
  Record args = value_args({selector});
  auto r = co_await call(fn, args, false);
  // No match comes back as null, which has no object id.
  if (!r.contains("objectId")) co_return nullptr;
  co_return std::make_shared<ElementHandle>(frame_, session_, r["objectId"].get<std::string>());
}

// The matches arrive as one remote array. A second command lists the array's properties to get an
// object id for each element, and each id then gets a handle of its own.
asio::awaitable<std::vector<std::shared_ptr<ElementHandle>>> ElementHandle::query_selector_all(
    std::string selector) {
  std::vector<std::shared_ptr<ElementHandle>> out;
  auto fn = std::string("function (selector) { return (") + scripts::kSelectorEngine +
            ")(this, selector, true); }";
  Record args = value_args({selector});
  auto r = co_await call(fn, args, false);
  if (!r.contains("objectId")) co_return out;
  Record own_props = {{"objectId", r["objectId"]}, {"ownProperties", true}};
  auto props = co_await session_->send("Runtime.getProperties", own_props);
  std::vector<std::pair<int, std::string>> items;
  for (auto& p : props["result"]) {
    auto name = p.value("name", std::string());
    // Keeps the array's index properties and skips others such as "length".
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (!p.contains("value") || !p["value"].contains("objectId")) continue;
    items.emplace_back(std::stoi(name), p["value"]["objectId"].get<std::string>());
  }
  // Sorted by number to restore the order of the array: as text, "10" would come before "2".
  std::sort(items.begin(), items.end());
  for (auto& [i, id] : items) out.push_back(std::make_shared<ElementHandle>(frame_, session_, id));
  // Releases only the array; the elements have their own ids and stay usable.
  session_->post("Runtime.releaseObject", {{"objectId", r["objectId"]}});
  co_return out;
}

asio::awaitable<bool> ElementHandle::is_visible() {
  try {
    auto r = co_await call(scripts::kIsVisible, Record::array(), true);
    co_return r.value("value", false);
  } catch (const TargetClosedError&) {
    // A closed target is still reported, while other errors, such as a detached element, count as
    // not visible.
    throw;
  } catch (const Error&) {
    co_return false;
  }
}

asio::awaitable<bool> ElementHandle::is_enabled() {
  Record checks = value_args({Record::array({"enabled"})});
  auto r = co_await call(scripts::kElementState, checks, true);
  // Any answer but "ok" means not enabled, a missing one included. Unlike in `is_visible`, errors
  // reach the caller.
  co_return r.value("value", std::string()) == "ok";
}

asio::awaitable<std::optional<std::string>> ElementHandle::get_attribute(std::string name) {
  Record args = value_args({name});
  std::string get_attr = "function (name) { return this.getAttribute(name); }";
  auto r = co_await call(get_attr, args, true);
  // A missing attribute is null and gives none; an attribute that is present but empty gives an
  // empty string.
  if (!r.contains("value") || !r["value"].is_string()) co_return std::nullopt;
  co_return r["value"].get<std::string>();
}

asio::awaitable<std::string> ElementHandle::inner_text() {
  std::string inner = "function () { return this.innerText; }";
  auto r = co_await call(inner, Record::array(), true);
  // Elements without innerText, such as SVG ones, give undefined and so an empty string.
  co_return r.contains("value") && r["value"].is_string() ? r["value"].get<std::string>()
                                                          : std::string();
}

asio::awaitable<std::string> ElementHandle::text_content() {
  std::string text = "function () { return this.textContent; }";
  auto r = co_await call(text, Record::array(), true);
  co_return r.contains("value") && r["value"].is_string() ? r["value"].get<std::string>()
                                                          : std::string();
}

asio::awaitable<void> ElementHandle::focus() {
  std::string focus = "function () { this.focus(); }";
  co_await call(focus, Record::array(), true);
}

asio::awaitable<void> ElementHandle::scroll_into_view_if_needed() {
  // A coroutine cannot await inside a catch handler, so the handler only sets this flag and the
  // second attempt runs after it.
  bool fallback = false;
  try {
    Record target = {{"objectId", object_id_}};
    co_await session_->send("DOM.scrollIntoViewIfNeeded", target);
  } catch (const ProtocolError& e) {
    if (is_context_lost(e)) throw Error(not_attached());
    fallback = true;
  }
  // Elements without a layout box cannot be scrolled to by the browser; ask the element.
  if (fallback) {
    std::string scroll_fn =
        "function () { this.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'}); }";
    co_await call(scroll_fn, Record::array(), true);
  }
}

asio::awaitable<std::optional<BoundingBox>> ElementHandle::bounding_box() {
  Record quads;
  try {
    Record target = {{"objectId", object_id_}};
    quads = co_await session_->send("DOM.getContentQuads", target);
  } catch (const ProtocolError& e) {
    if (is_context_lost(e)) throw Error(not_attached());
    co_return std::nullopt;
  }
  // No quads means no box, which is an answer here and not an error.
  if (!quads.contains("quads") || quads["quads"].empty()) co_return std::nullopt;
  auto& q = quads["quads"][0];
  // A quad is four corners as x, y pairs, with x at even indexes. Only the first quad counts, so
  // text wrapped over several lines gives the box of its first piece. Corners 10,20 110,20 110,50
  // 10,50 give x 10, y 20, width 100, height 30 before the offset.
  double minx = q[0], maxx = q[0], miny = q[1], maxy = q[1];
  for (int i = 0; i < 8; i += 2) {
    minx = std::min<double>(minx, q[i]);
    maxx = std::max<double>(maxx, q[i]);
    miny = std::min<double>(miny, q[i + 1]);
    maxy = std::max<double>(maxy, q[i + 1]);
  }
  auto h = host();
  auto [ox, oy] = co_await h->frame_offset(session_);
  co_return BoundingBox{minx + ox, miny + oy, maxx - minx, maxy - miny};
}

asio::awaitable<std::pair<double, double>> ElementHandle::clickable_point() {
  Record quads;
  try {
    Record target = {{"objectId", object_id_}};
    quads = co_await session_->send("DOM.getContentQuads", target);
  } catch (const ProtocolError& e) {
    if (is_context_lost(e)) throw Error(not_attached());
    throw Error("Element is not visible");
  }
  // Takes the first quad with a real area and returns the mean of its corners. For corners 10,20
  // 110,20 110,50 10,50 that is 60,35.
  for (auto& q : quads.value("quads", Record::array())) {
    double x = 0, y = 0;
    for (int i = 0; i < 8; i += 2) {
      x += q[i].get<double>() / 4;
      y += q[i + 1].get<double>() / 4;
    }
    double area = 0;
    for (int i = 0; i < 4; ++i) {
      // The shoelace formula; `% 8` joins the last corner back to the first. The sign depends on
      // the direction of the corners, hence the absolute value below.
      double x1 = q[2 * i], y1 = q[2 * i + 1], x2 = q[(2 * i + 2) % 8], y2 = q[(2 * i + 3) % 8];
      area += (x1 * y2 - x2 * y1) / 2;
    }
    if (std::abs(area) < 0.99) continue;
    auto h = host();
    auto [ox, oy] = co_await h->frame_offset(session_);
    co_return std::make_pair(x + ox, y + oy);
  }
  throw Error("Element is not visible");
}

// Polls until the checks and, if asked for, the hit test pass in the same round. `timeout` bounds
// only this polling, not the action that follows; 0 or less means no deadline, so it polls until
// success or an error.
asio::awaitable<void> ElementHandle::wait_actionable(const std::vector<std::string>& checks,
                                                     bool hit_test, Millis timeout,
                                                     const std::string& action) {
  auto start = Clock::now();
  auto deadline = Deferred<bool>::deadline_after(timeout);
  // Pauses in milliseconds after each failed round; the last one repeats.
  static constexpr int kBackoff[] = {0, 20, 100, 100, 500};
  Record check_list = Record::array();
  for (auto& c : checks) check_list.push_back(c);
  std::string last = "ok";
  for (int i = 0;; ++i) {
    Record args = value_args({check_list});
    auto r = co_await call(scripts::kElementState, args, true);
    last = r.value("value", std::string("ok"));
    // Retrying cannot bring a detached element back, so this ends the wait at once.
    if (last == "notattached") throw Error(not_attached());
    if (last == "ok") {
      // Scrolls even without a hit test, and before it, so that the test sees the element where
      // the action will find it.
      co_await scroll_into_view_if_needed();
      if (!hit_test) co_return;
      auto h = co_await call(scripts::kHitTarget, Record::array(), true);
      // Reuses `last`, so a failed hit test takes the same pause and error path as a failed check.
      last = h.value("value", std::string("ok"));
      if (last == "notattached") throw Error(not_attached());
      if (last == "ok") co_return;
    }
    auto wait = Millis(kBackoff[std::min(i, 4)]);
    // Gives up before a pause that would reach the deadline, so the error can come early. With
    // 1000 ms and instant replies, rounds run at 0, 0, 20, 120, 220 and 720; the next would be at
    // 1220, so it throws at 720.
    if (Clock::now() + wait >= deadline) {
      static const std::map<std::string, std::string> kWhy = {
          {"notvisible", "element is not visible"},
          {"disabled", "element is not enabled"},
          {"noteditable", "element is not editable"},
          {"unstable", "element is not stable"},
          {"intercepted", "another element would receive the click"}};
      auto it = kWhy.find(last);
      (void)start;
      throw TimeoutError("Timeout " + std::to_string(timeout.count()) + "ms exceeded.\n" + action +
                         ": " + (it == kWhy.end() ? last : it->second));
    }
    if (wait.count()) co_await core::sleep_for(wait);
  }
}

asio::awaitable<void> ElementHandle::click(ClickOptions opts) {
  if (!opts.force) {
    co_await wait_actionable(kClickChecks, true, opts.timeout, "click");
  } else {
    // Forcing skips the checks, but the point must still lie within the viewport to be clicked.
    co_await scroll_into_view_if_needed();
  }
  auto [x, y] = co_await clickable_point();
  auto h = host();
  co_await h->mouse().click(x, y, opts.button, opts.click_count, opts.delay);
}

asio::awaitable<void> ElementHandle::dblclick(ClickOptions opts) {
  if (!opts.force) co_await wait_actionable(kClickChecks, true, opts.timeout, "dblclick");
  auto [x, y] = co_await clickable_point();
  auto h = host();
  co_await h->mouse().dblclick(x, y, opts.button, opts.delay);
}

asio::awaitable<void> ElementHandle::hover(Millis timeout) {
  co_await wait_actionable(kHoverChecks, true, timeout, "hover");
  auto [x, y] = co_await clickable_point();
  auto h = host();
  co_await h->mouse().move(x, y);
}

asio::awaitable<void> ElementHandle::fill(std::string text, Millis timeout) {
  co_await wait_actionable(kFillChecks, false, timeout, "fill");
  // Selects first, so that the inserted text replaces the old content. With empty text there is
  // nothing to insert, and Delete removes the selection instead.
  co_await call(scripts::kSelectForFill, Record::array(), true);
  auto h = host();
  if (text.empty())
    co_await h->keyboard().press("Delete");
  else
    co_await h->keyboard().insert_text(text);
}

asio::awaitable<void> ElementHandle::type(std::string text, Millis delay, Millis timeout) {
  co_await wait_actionable(kVisibleCheck, false, timeout, "type");
  // Key events go to whatever has the focus in the page, not to this handle.
  co_await focus();
  auto h = host();
  co_await h->keyboard().type(text, delay);
}

asio::awaitable<void> ElementHandle::press(std::string key, Millis timeout) {
  co_await wait_actionable(kVisibleCheck, false, timeout, "press");
  co_await focus();
  auto h = host();
  co_await h->keyboard().press(key);
}

asio::awaitable<void> ElementHandle::set_input_files(std::vector<std::string> paths) {
  // The protocol would put several files on any input; the page only ever gets several
  // through an input that takes them.
  if (paths.size() > 1) {
    Record multiple = co_await evaluate("(el) => el.multiple === true");
    if (!(multiple.is_boolean() && multiple.get<bool>()))
      throw Error("Non-multiple file input can only accept single file");
  }
  Record files = Record::array();
  for (auto& p : paths) {
    // The protocol takes a missing path without a word and the page gets an empty file.
    std::error_code ec;
    // Every path is checked before the command is sent, so one bad path leaves the input
    // unchanged. Directories are refused too.
    if (!std::filesystem::is_regular_file(p, ec)) throw Error("File not found: " + p);
    // Made absolute because the browser is a separate process and need not share this one's
    // working directory.
    files.push_back(std::filesystem::absolute(p).string());
  }
  try {
    Record set_files = {{"files", files}, {"objectId", object_id_}};
    co_await session_->send("DOM.setFileInputFiles", set_files);
  } catch (const ProtocolError& e) {
    if (is_context_lost(e)) throw Error(not_attached());
    throw;
  }
}

}  // namespace zv::cdp
