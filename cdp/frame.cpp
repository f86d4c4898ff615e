#include "cdp/frame.hpp"

#include <algorithm>
#include <map>

#include "cdp/page.hpp"
#include "cdp/page_scripts.hpp"
#include "core/loop.hpp"

namespace zv::cdp {

namespace {

constexpr const char* kWorldName = "__zv_world__";

std::string describe_exception(const Record& details) {
  if (details.contains("exception")) {
    auto& ex = details["exception"];
    if (ex.contains("description") && ex["description"].is_string())
      return ex["description"].get<std::string>();
    if (ex.contains("value"))
      return ex["value"].is_string() ? ex["value"].get<std::string>() : ex["value"].dump();
  }
  return details.value("text", std::string("evaluation failed"));
}

}  // namespace

bool is_context_lost(const ProtocolError& e) {
  const auto& m = e.protocol_message();
  for (const char* s :
       {"Cannot find context with specified id", "Execution context was destroyed",
        "Cannot find default execution context", "Could not find object with given id",
        "Inspected target navigated or closed", "No frame for given id found",
        "Frame with the given id was not found",
        "Node with given id does not belong to the document", "No node with given id found",
        "Cannot find execution context"})
    if (m.find(s) != std::string::npos) return true;
  return false;
}

std::string evaluation_function(const std::string& script, bool with_element) {
  std::string body = script;
  // A trailing semicolon would end the parenthesised expression early.
  while (!body.empty() &&
         (body.back() == ';' || std::isspace(static_cast<unsigned char>(body.back()))))
    body.pop_back();
  std::string call = with_element ? "__zvValue(this, __zvArg)" : "__zvValue(__zvArg)";
  return "function (__zvArg) {\nconst __zvValue = (\n" + body +
         "\n);\nreturn typeof __zvValue === 'function' ? " + call + " : __zvValue;\n}";
}

Frame::Frame(std::weak_ptr<Page> page, std::string id, std::string parent_id,
             std::shared_ptr<Session> session)
    : page_(std::move(page)),
      id_(std::move(id)),
      parent_id_(std::move(parent_id)),
      session_(std::move(session)) {}

std::shared_ptr<Frame> Frame::parent_frame() const {
  auto p = page_.lock();
  return p && !parent_id_.empty() ? p->frame(parent_id_) : nullptr;
}

std::vector<std::shared_ptr<Frame>> Frame::child_frames() const {
  auto p = page_.lock();
  if (!p) return {};
  return p->frame_manager().child_frames(id_);
}

std::shared_ptr<ElementHost> Frame::host() const { return page_.lock(); }

void Frame::set_session(std::shared_ptr<Session> s) {
  session_ = std::move(s);
  forget_contexts();
}

void Frame::forget_contexts() {
  isolated_ctx_ = 0;
  main_object_.clear();
  engine_.clear();
}

Millis Frame::ceiling(Millis timeout) const {
  if (timeout.count() > 0) return timeout;
  auto conn = session_->connection();
  return conn ? conn->default_timeout() : kDefaultCommandTimeout;
}

asio::awaitable<std::string> Frame::engine() {
  if (!engine_.empty()) co_return engine_;
  auto s = session_;
  auto ctx = co_await isolated_context();
  Record params = {{"expression", scripts::engine_source()},
                   {"contextId", ctx},
                   {"objectGroup", "zv"},
                   {"returnByValue", false}};
  auto r = co_await s->send("Runtime.evaluate", params);
  if (r.contains("exceptionDetails"))
    throw EvaluationError(describe_exception(r["exceptionDetails"]));
  auto id = r["result"].value("objectId", std::string());
  if (id.empty()) throw Error("the page refused the layer's helpers");
  if (s == session_ && ctx == isolated_ctx_) engine_ = id;
  co_return id;
}

void Frame::navigated(const Record& f) {
  url_ = f.value("url", std::string()) + f.value("urlFragment", std::string());
  name_ = f.value("name", std::string());
  auto loader = f.value("loaderId", std::string());
  if (loader != loader_id_) {
    loader_id_ = loader;
    std::erase_if(lifecycle_, [&](auto& e) { return e.first != loader; });
  }
  forget_contexts();
}

void Frame::lifecycle(const std::string& loader, const std::string& name) {
  if (name == "init") {
    std::erase_if(lifecycle_, [&](auto& e) { return e.first != loader; });
    return;
  }
  lifecycle_.emplace_back(loader, name);
}

bool Frame::reached(const std::string& loader, const std::string& name) const {
  for (auto& [l, n] : lifecycle_)
    if ((loader.empty() || l == loader) && n == name) return true;
  return false;
}

asio::awaitable<int> Frame::isolated_context() {
  if (isolated_ctx_) co_return isolated_ctx_;
  auto s = session_;
  Record world = {{"frameId", id_}, {"worldName", kWorldName}, {"grantUniveralAccess", true}};
  auto r = co_await s->send("Page.createIsolatedWorld", world);
  if (s == session_) isolated_ctx_ = r.value("executionContextId", 0);
  co_return r.value("executionContextId", 0);
}

asio::awaitable<std::string> Frame::main_world_object() {
  if (!main_object_.empty()) co_return main_object_;
  auto s = session_;
  std::string obj;
  bool is_root = s->target_id() == id_;  // the session's own top frame
  if (is_root) {
    Record doc = {{"expression", "document"}, {"objectGroup", "zv"}};
    auto r = co_await s->send("Runtime.evaluate", doc);
    obj = r["result"].value("objectId", std::string());
  } else {
    // A same-process child frame: its document, resolved without a context, lives in the
    // frame's own main world.
    Record frame = {{"frameId", id_}};
    auto owner = co_await s->send("DOM.getFrameOwner", frame);
    Record describe = {{"backendNodeId", owner["backendNodeId"]}, {"pierce", false}};
    auto desc = co_await s->send("DOM.describeNode", describe);
    auto& node = desc["node"];
    if (!node.contains("contentDocument")) throw Error("frame has no document yet");
    Record resolve = {{"backendNodeId", node["contentDocument"]["backendNodeId"]},
                      {"objectGroup", "zv"}};
    auto res = co_await s->send("DOM.resolveNode", resolve);
    obj = res["object"].value("objectId", std::string());
  }
  if (obj.empty()) throw Error("no document in frame");
  if (s == session_) main_object_ = obj;
  co_return obj;
}

asio::awaitable<Record> Frame::call_in_world(World world, const std::string& function, Record args,
                                             bool by_value, Millis timeout) {
  return call_on(world == World::Main ? Target::Main : Target::Isolated, function, std::move(args),
                 by_value, timeout);
}

asio::awaitable<Record> Frame::call_on(Target target, const std::string& function, Record args,
                                       bool by_value, Millis timeout) {
  // One ceiling for the whole call, retries after a replaced document included.
  timeout = ceiling(timeout);
  auto deadline = Clock::now() + timeout;
  for (int attempt = 0;; ++attempt) {
    if (detached_) throw TargetClosedError("frame was detached");
    auto s = session_;
    Record params{{"functionDeclaration", function},
                  {"arguments", args},
                  {"returnByValue", by_value},
                  {"awaitPromise", true},
                  {"userGesture", true}};
    try {
      const auto remaining = [&] {
        return std::max(Millis(1), std::chrono::duration_cast<Millis>(deadline - Clock::now()));
      };
      // The first call after a navigation looks the world up first: under the same ceiling.
      if (target == Target::Isolated && !isolated_ctx_) {
        Record world = {{"frameId", id_}, {"worldName", kWorldName}, {"grantUniveralAccess", true}};
        auto made = co_await s->send("Page.createIsolatedWorld", world, remaining());
        if (s == session_) isolated_ctx_ = made.value("executionContextId", 0);
      } else if (target == Target::Main && main_object_.empty() && s->target_id() == id_) {
        Record doc = {{"expression", "document"}, {"objectGroup", "zv"}};
        auto found = co_await s->send("Runtime.evaluate", doc, remaining());
        const std::string obj = found["result"].value("objectId", std::string());
        if (obj.empty()) throw Error("no document in frame");
        if (s == session_) main_object_ = obj;
      }
      // The frame's known world is taken as it stands; only one not known yet is looked up.
      if (target == Target::Isolated && isolated_ctx_)
        params["executionContextId"] = isolated_ctx_;
      else if (target == Target::Isolated)
        params["executionContextId"] = co_await isolated_context();
      else if (target == Target::Engine && !engine_.empty())
        params["objectId"] = engine_;
      else if (target == Target::Engine)
        params["objectId"] = co_await engine();
      else if (!main_object_.empty())
        params["objectId"] = main_object_;
      else
        params["objectId"] = co_await main_world_object();
      auto left = remaining();
      auto r = co_await s->send("Runtime.callFunctionOn", std::move(params), left);
      if (r.contains("exceptionDetails"))
        throw EvaluationError(describe_exception(r["exceptionDetails"]));
      co_return std::move(r["result"]);
    } catch (const TimeoutError&) {
      throw TimeoutError("Timeout " + std::to_string(timeout.count()) +
                         "ms exceeded while evaluating in the page");
    } catch (const ProtocolError& e) {
      if (!is_context_lost(e) || attempt >= 4) throw;
      if (s == session_) forget_contexts();
    }
    // The document is being replaced: give the navigation a moment before asking again.
    co_await core::sleep_for(Millis(20 * (attempt + 1)));
  }
}

namespace {

// A by-value result's value, moved out of the protocol's result object.
Record value_of(Record r) {
  auto v = r.find("value");
  return v != r.end() ? std::move(*v) : Record();
}

Record arg_list(const std::optional<Record>& arg) {
  Record a = Record::array();
  if (arg) a.push_back({{"value", *arg}});
  return a;
}

}  // namespace

asio::awaitable<Record> Frame::evaluate(std::string script) {
  return evaluate(std::move(script), Millis(0));
}

asio::awaitable<Record> Frame::evaluate(std::string script, Millis timeout) {
  auto fn = evaluation_function(script, false);
  auto r = co_await call_in_world(World::Main, fn, Record::array(), true, timeout);
  co_return value_of(std::move(r));
}

asio::awaitable<Record> Frame::evaluate(std::string script, Record arg) {
  return evaluate(std::move(script), std::move(arg), Millis(0));
}

asio::awaitable<Record> Frame::evaluate(std::string script, Record arg, Millis timeout) {
  auto fn = evaluation_function(script, false);
  auto args = arg_list(arg);
  auto r = co_await call_in_world(World::Main, fn, std::move(args), true, timeout);
  co_return value_of(std::move(r));
}

asio::awaitable<Record> Frame::evaluate_isolated(std::string script) {
  return evaluate_isolated(std::move(script), std::nullopt);
}

asio::awaitable<Record> Frame::evaluate_isolated(std::string script, std::optional<Record> arg) {
  auto fn = evaluation_function(script, false);
  auto args = arg_list(arg);
  auto r = co_await call_in_world(World::Isolated, fn, std::move(args), true);
  co_return value_of(std::move(r));
}

namespace {

constexpr const char* kQueryOne = "function (s) { return this.query(document, s, false); }";
constexpr const char* kQueryAll = "function (s) { return this.query(document, s, true); }";
constexpr const char* kWaitFor =
    "function (s, visible, timeout) { return this.waitFor(document, s, visible, timeout); }";
constexpr const char* kActionPoint =
    "function (s, checks, timeout) { return this.actionPoint(document, s, checks, timeout); }";
constexpr const char* kIsVisibleSelector =
    "function (s) { const el = this.query(document, s, false); return !!el && this.visible(el); }";
// Room for the round trip around a wait that the page bounds itself.
constexpr Millis kPageWaitMargin{5000};

Record value_list(std::initializer_list<Record> values) {
  Record a = Record::array();
  for (const auto& v : values) a.push_back({{"value", v}});
  return a;
}

std::string why_not_ready(const std::string& last) {
  static const std::map<std::string, std::string> kWhy = {
      {"notvisible", "element is not visible"},
      {"disabled", "element is not enabled"},
      {"noteditable", "element is not editable"},
      {"unstable", "element is not stable"},
      {"notattached", "element is not attached to the DOM"},
      {"intercepted", "another element would receive the click"}};
  auto it = kWhy.find(last);
  return it == kWhy.end() ? last : it->second;
}

}  // namespace

asio::awaitable<ElementHandlePtr> Frame::query_selector(std::string selector) {
  auto s = session_;
  Record args = value_list({selector});
  auto r = co_await call_on(Target::Engine, kQueryOne, args, false, Millis(0));
  if (!r.contains("objectId")) co_return nullptr;
  co_return std::make_shared<ElementHandle>(shared_from_this(), s,
                                            r["objectId"].get<std::string>());
}

asio::awaitable<std::vector<ElementHandlePtr>> Frame::query_selector_all(std::string selector) {
  std::vector<ElementHandlePtr> out;
  auto s = session_;
  Record args = value_list({selector});
  auto r = co_await call_on(Target::Engine, kQueryAll, args, false, Millis(0));
  if (!r.contains("objectId")) co_return out;
  auto array_id = r["objectId"].get<std::string>();
  Record own_props = {{"objectId", array_id}, {"ownProperties", true}};
  auto props = co_await s->send("Runtime.getProperties", own_props);
  std::vector<std::pair<int, std::string>> items;
  for (auto& p : props["result"]) {
    auto name = p.value("name", std::string());
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (!p.contains("value") || !p["value"].contains("objectId")) continue;
    items.emplace_back(std::stoi(name), p["value"]["objectId"].get<std::string>());
  }
  std::sort(items.begin(), items.end());
  for (auto& [i, id] : items)
    out.push_back(std::make_shared<ElementHandle>(shared_from_this(), s, id));
  s->post("Runtime.releaseObject", {{"objectId", array_id}});
  co_return out;
}

asio::awaitable<ElementHandlePtr> Frame::wait_element(const std::string& selector, Millis timeout,
                                                      bool visible) {
  // The page polls for the element itself until the deadline; a document replaced meanwhile
  // (a navigation) is waited in again, with what is left.
  timeout = ceiling(timeout);
  auto deadline = Clock::now() + timeout;
  auto timed_out = [&] {
    return TimeoutError("Timeout " + std::to_string(timeout.count()) +
                        "ms exceeded.\nwaiting for locator(\"" + selector + "\")" +
                        (visible ? " to be visible" : ""));
  };
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() <= 0) throw timed_out();
    Record args = value_list({selector, visible, left.count()});
    Record r;
    try {
      r = co_await call_on(Target::Engine, kWaitFor, args, false, left + kPageWaitMargin);
    } catch (const TimeoutError&) {
      throw timed_out();
    } catch (const EvaluationError&) {
      throw;
    } catch (const TargetClosedError&) {
      throw;
    } catch (const ProtocolError& e) {
      if (!is_context_lost(e)) throw;
      r = Record::object();
    }
    if (r.contains("objectId"))
      co_return std::make_shared<ElementHandle>(shared_from_this(), session_,
                                                r["objectId"].get<std::string>());
    if (r.value("subtype", std::string()) == "null" || Clock::now() >= deadline) throw timed_out();
    co_await core::sleep_for(Millis(20));
  }
}

asio::awaitable<ElementHandlePtr> Frame::wait_for_selector(std::string selector, Millis timeout,
                                                           bool visible) {
  co_return co_await wait_element(selector, timeout, visible);
}

namespace {

Millis left_of(Millis timeout, Clock::time_point start) {
  if (timeout.count() <= 0) return timeout;
  return std::max(Millis(1), timeout - std::chrono::duration_cast<Millis>(Clock::now() - start));
}

// The element action ran with what was left of the time-out; report the caller's.
TimeoutError retimed(const TimeoutError& e, Millis timeout, const std::string& selector) {
  std::string what = e.what();
  auto dot = what.find('.');
  std::string rest = dot == std::string::npos ? std::string() : what.substr(dot + 1);
  return TimeoutError("Timeout " + std::to_string(timeout.count()) + "ms exceeded." + rest +
                      "\nlocator(\"" + selector + "\")");
}

}  // namespace

asio::awaitable<void> Frame::click(std::string selector, ClickOptions opts) {
  auto start = Clock::now();
  auto total = ceiling(opts.timeout);
  auto page = page_.lock();
  if (!page) throw TargetClosedError();
  // The page's own top frame: finding the element, the actionability checks, scrolling it into
  // view and its click point are one call into the page; then the trusted mouse events.
  // Child frames (whose points need their frame's offset) and forced clicks take the handle.
  if (!opts.force && page->main_frame().get() == this && session_ == page->session()) {
    Record checks = Record::array({"visible", "enabled", "stable"});
    Record args = value_list({selector, checks, total.count()});
    Record r;
    try {
      r = co_await call_on(Target::Engine, kActionPoint, args, true, total + kPageWaitMargin);
    } catch (const TimeoutError&) {
      throw TimeoutError("Timeout " + std::to_string(total.count()) +
                         "ms exceeded.\nclick\nlocator(\"" + selector + "\")");
    }
    const Record v = r.value("value", Record::object());
    if (v.value("timeout", false)) {
      auto last = v.value("last", std::string());
      if (last == "notfound")
        throw TimeoutError("Timeout " + std::to_string(total.count()) +
                           "ms exceeded.\nwaiting for locator(\"" + selector + "\")");
      throw TimeoutError("Timeout " + std::to_string(total.count()) + "ms exceeded.\nclick: " +
                         why_not_ready(last) + "\nlocator(\"" + selector + "\")");
    }
    co_await page->mouse().click(v.value("x", 0.0), v.value("y", 0.0), opts.button,
                                 opts.click_count, opts.delay);
    co_return;
  }
  auto el = co_await wait_element(selector, total, false);
  opts.timeout = left_of(total, start);
  try {
    co_await el->click(opts);
  } catch (const TimeoutError& e) {
    throw retimed(e, total, selector);
  }
}

asio::awaitable<void> Frame::hover(std::string selector, Millis timeout) {
  auto start = Clock::now();
  auto el = co_await wait_element(selector, timeout, false);
  try {
    co_await el->hover(left_of(timeout, start));
  } catch (const TimeoutError& e) {
    throw retimed(e, timeout, selector);
  }
}

asio::awaitable<void> Frame::fill(std::string selector, std::string text, Millis timeout) {
  auto start = Clock::now();
  auto el = co_await wait_element(selector, timeout, false);
  try {
    co_await el->fill(std::move(text), left_of(timeout, start));
  } catch (const TimeoutError& e) {
    throw retimed(e, timeout, selector);
  }
}

asio::awaitable<void> Frame::type(std::string selector, std::string text, Millis delay,
                                  Millis timeout) {
  auto start = Clock::now();
  auto el = co_await wait_element(selector, timeout, false);
  try {
    co_await el->type(std::move(text), delay, left_of(timeout, start));
  } catch (const TimeoutError& e) {
    throw retimed(e, timeout, selector);
  }
}

asio::awaitable<bool> Frame::is_visible(std::string selector) {
  Record args = value_list({selector});
  auto r = co_await call_on(Target::Engine, kIsVisibleSelector, args, true, Millis(0));
  co_return r.value("value", false);
}

asio::awaitable<std::optional<std::string>> Frame::get_attribute(std::string selector,
                                                                 std::string name) {
  auto el = co_await wait_element(selector, kDefaultTimeout, false);
  co_return co_await el->get_attribute(std::move(name));
}

asio::awaitable<void> Frame::set_input_files(std::string selector, std::vector<std::string> paths,
                                             Millis timeout) {
  auto el = co_await wait_element(selector, timeout, false);
  co_await el->set_input_files(std::move(paths));
}

}  // namespace zv::cdp
