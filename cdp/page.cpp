/*
 * Drives one browser tab over its protocol session. The constructor only stores the session and
 * makes the input devices; initialize must follow, once a shared pointer owns the page, to create
 * the frame manager, subscribe to events and let the target run. Navigation sends a command and
 * then sleeps in wait_for_change, checking its condition again after each wake. Settings such as
 * routes, exposed functions and file chooser interception are kept as page state, so that prepare
 * can apply them to a further session. Once mark_closed has set closed_, most commands throw
 * TargetClosedError.
 */
#include "cdp/page.hpp"

#include <algorithm>
#include <atomic>

#include "cdp/browser_context.hpp"
#include "core/base64.hpp"
#include "core/loop.hpp"
#include "core/record.hpp"

// g++ 12 reports the coroutine frames of asio's awaitables as mismatched new/delete in long
// coroutines; they are allocated and freed by the same operator pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zv::cdp {

namespace {

constexpr const char* kBindingPrefix = "__zv_binding__";

// Counts up from 1 for the whole process; the atomic keeps numbers unique even if pages are made
// on several threads.
std::int64_t next_serial() {
  static std::atomic<std::int64_t> last{0};
  return ++last;
}

// The empty result for "commit" means there is no event to wait for, and goto_ and reload return
// early on it. Both call this before sending anything, so a misspelt value throws without
// navigating.
std::string lifecycle_event_for(const std::string& wait_until) {
  if (wait_until == "commit") return "";
  if (wait_until == "domcontentloaded") return "DOMContentLoaded";
  if (wait_until == "load") return "load";
  if (wait_until == "networkidle") return "networkIdle";
  throw Error("wait_until: expected one of (load|domcontentloaded|networkidle|commit), got " +
              wait_until);
}

// Builds the script that turns the browser's raw, string-only binding into a function returning a
// promise. For the name "add", a first call add(2, 3) sends {"id":1,"args":[2,3]} through
// "__zv_binding__add" and keeps its promise under id 1 until __zvDeliver settles it. The script
// removes the raw binding once it has taken it, and returns early where there is none. Both names
// go through dump, so quotes in them stay valid JavaScript.
std::string binding_installer(const std::string& name) {
  Record n = name, b = std::string(kBindingPrefix) + name;
  return "(() => {\n"
         "  const name = " +
         n.dump() + ", bindingName = " + b.dump() +
         ";\n"
         "  const binding = globalThis[bindingName];\n"
         "  if (typeof binding !== 'function') return;\n"
         "  try { delete globalThis[bindingName]; } catch (e) {}\n"
         "  let seq = 0;\n"
         "  const calls = new Map();\n"
         "  const fn = (...args) => new Promise((resolve, reject) => {\n"
         "    const id = ++seq;\n"
         "    calls.set(id, { resolve, reject });\n"
         "    binding(JSON.stringify({ id, args }));\n"
         "  });\n"
         "  Object.defineProperty(fn, '__zvDeliver', { value: (id, ok, value) => {\n"
         "    const c = calls.get(id);\n"
         "    if (!c) return;\n"
         "    calls.delete(id);\n"
         "    if (ok) c.resolve(value); else c.reject(new Error(value));\n"
         "  } });\n"
         "  globalThis[name] = fn;\n"
         "})();";
}

}  // namespace

// target_id_ is read from the session_ member because the parameter has been moved from by then;
// this relies on session_ being declared before target_id_.
Page::Page(std::weak_ptr<BrowserContext> context, std::weak_ptr<RequestRouter> router,
           std::shared_ptr<Session> session)
    : context_(std::move(context)),
      router_(std::move(router)),
      session_(std::move(session)),
      target_id_(session_->target_id()),
      serial_(next_serial()) {
  keyboard_ = std::make_unique<Keyboard>(session_);
  // The mouse holds a plain pointer to the keyboard. keyboard_ is declared first and so destroyed
  // last, which keeps that pointer valid for the mouse's whole life.
  mouse_ = std::make_unique<Mouse>(session_, keyboard_.get());
}

// The context is copied into the first argument, not moved, because the second one locks it as
// well. An expired context gives an empty router.
Page::Page(std::weak_ptr<BrowserContext> context, std::shared_ptr<Session> session)
    : Page(context, std::weak_ptr<RequestRouter>(context.lock()), std::move(session)) {}

Page::~Page() = default;

std::string Page::url() const {
  auto main = frames_ ? frames_->main_frame() : nullptr;
  return main ? main->url() : std::string();
}

// The session stores these callbacks and the page owns its session, so strong captures would form
// a cycle and neither would be freed. Each callback locks its weak pointers and does nothing if an
// object has gone.
void Page::listen(const std::shared_ptr<Session>& s) {
  std::weak_ptr<Page> weak = weak_from_this();
  std::weak_ptr<Session> ws = s;
  s->on("Page.fileChooserOpened", [weak, ws](const Record& p) {
    auto self = weak.lock();
    auto sess = ws.lock();
    if (self && sess) self->file_chooser_opened(sess, p);
  });
  // An open dialog blocks the page's scripts until it is answered. The callback can't await, so
  // the answer is posted.
  s->on("Page.javascriptDialogOpening", [ws](const Record& p) {
    // Dialogs are dismissed (a page that asks before unloading is let go).
    if (auto sess = ws.lock()) {
      Record answer = {{"accept", p.value("type", std::string()) == "beforeunload"}};
      sess->post("Page.handleJavaScriptDialog", answer);
    }
  });
  s->on("Runtime.bindingCalled", [weak, ws](const Record& p) {
    auto self = weak.lock();
    auto sess = ws.lock();
    if (self && sess) self->binding_called(sess, p);
  });
  s->on("Fetch.requestPaused", [weak, ws](const Record& p) {
    auto self = weak.lock();
    auto sess = ws.lock();
    if (!self || !sess) return;
    if (auto router = self->router_.lock()) {
      router->request_paused(sess, p);
    } else {
      // With no router left nobody else would answer, and a paused request stays paused until a
      // command settles it, so it is let through.
      Record go_on = {{"requestId", p.value("requestId", std::string())}};
      sess->post("Fetch.continueRequest", go_on);
    }
  });
}

namespace {

Record fetch_all() { return {{"patterns", Record::array({{{"urlPattern", "*"}}})}}; }

}  // namespace

// Brings a session up to the page's present settings. Changes made later reach existing sessions
// through enable_routing, set_intercept_file_chooser and expose_function instead.
asio::awaitable<void> Page::prepare(std::shared_ptr<Session> s) {
  auto router = router_.lock();
  if (router && router->has_routes()) {
    auto patterns = fetch_all();
    co_await s->send("Fetch.enable", patterns);
  }
  if (intercept_file_chooser_) {
    Record intercept = {{"enabled", true}};
    co_await s->send("Page.setInterceptFileChooserDialog", intercept);
  }
  for (auto& [name, fn] : bindings_) co_await install_binding(s, name);
}

// Needs a shared pointer to the page to exist already, since it calls shared_from_this; that is
// why this work isn't done in the constructor.
asio::awaitable<void> Page::initialize(std::optional<Viewport> viewport) {
  viewport_ = viewport;
  // The frame manager sees the page only as the set-up of its frames' sessions.
  std::shared_ptr<SessionSetup> setup(shared_from_this(), static_cast<SessionSetup*>(this));
  frames_ = std::make_shared<FrameManager>(weak_from_this(), session_, setup);
  // Subscribed before the first command is awaited, so that events arriving during the set-up find
  // their handlers.
  listen(session_);
  co_await frames_->initialize();
  if (viewport) {
    Record metrics = {{"width", viewport->width},       {"height", viewport->height},
                      {"deviceScaleFactor", 1},         {"mobile", false},
                      {"screenWidth", viewport->width}, {"screenHeight", viewport->height}};
    co_await session_->send("Emulation.setDeviceMetricsOverride", metrics);
  }
  // Lets the page behave as focused even while its tab is in the background.
  Record focus_on = {{"enabled", true}};
  co_await session_->send("Emulation.setFocusEmulationEnabled", focus_on);
  auto router = router_.lock();
  if (router && router->has_routes()) {
    auto patterns = fetch_all();
    co_await session_->send("Fetch.enable", patterns);
  }
  // Has to stay last: a target that was held at its start begins to run here, and its first
  // scripts and requests should already meet the viewport, focus and routing set above.
  co_await session_->send("Runtime.runIfWaitingForDebugger");
}

// Safe to repeat, as only the first call has an effect. The flag is set before the listeners run,
// so they see is_closed() as true and a nested call returns at once.
void Page::mark_closed() {
  if (closed_) return;
  closed_ = true;
  if (frames_) frames_->detach_all();
  close_listeners_.emit(shared_from_this());
}

// Sleeps until the next lifecycle event or the session's detachment, whichever comes first. The
// wake doesn't say which it was or whether it matters to the caller, so callers loop and test
// their own condition. Both subscriptions are dropped on either way out, including a time-out.
asio::awaitable<void> Page::wait_for_change(Clock::time_point deadline, const std::string& what) {
  Deferred<bool> changed(session_->connection() ? session_->connection()->executor()
                                                : core::loop().get_executor());
  auto id = frames_->on_lifecycle([changed]() mutable { changed.resolve(true); });
  auto did = session_->on_detached([changed]() mutable { changed.resolve(true); });
  try {
    co_await changed.wait(deadline, what);
  } catch (...) {
    frames_->remove_listener(id);
    session_->off(did);
    throw;
  }
  frames_->remove_listener(id);
  session_->off(did);
}

asio::awaitable<void> Page::wait_load(const std::string& frame_id, const std::string& loader,
                                      const std::string& event, Millis timeout,
                                      const std::string& url) {
  // Fixed once before the loop, so a busy page that wakes it often can't extend the wait.
  auto deadline = Deferred<bool>::deadline_after(timeout);
  for (;;) {
    if (closed_) throw TargetClosedError();
    // Looked up by id in each round, because the frame may have been detached while this was
    // asleep.
    auto fr = frame(frame_id);
    if (!fr) throw Error("Navigating frame was detached");
    if (fr->reached(loader, event)) co_return;
    co_await wait_for_change(deadline, "Timeout " + std::to_string(timeout.count()) +
                                           "ms exceeded.\nnavigating to \"" + url +
                                           "\", waiting until \"" + event + "\"");
  }
}

asio::awaitable<void> Page::goto_(std::string url, std::string wait_until, Millis timeout) {
  if (closed_) throw TargetClosedError();
  auto event = lifecycle_event_for(wait_until);
  auto start = Clock::now();
  // The frame id is taken before the first suspension and used for both the command and the wait.
  auto fid = main_frame()->id();
  Record r;
  try {
    Record navigate = {{"url", url}, {"frameId", fid}};
    r = co_await session_->send("Page.navigate", navigate, timeout);
  } catch (const TimeoutError&) {
    throw TimeoutError("Timeout " + std::to_string(timeout.count()) +
                       "ms exceeded.\nnavigating to \"" + url + "\"");
  }
  // A failed load comes back as a normal reply with errorText set, not as a protocol error.
  auto error_text = r.value("errorText", std::string());
  if (!error_text.empty()) throw Error(error_text + " at " + url);
  auto loader = r.value("loaderId", std::string());
  // The protocol omits the loader id for a navigation within the same document, such as to a
  // fragment. No new document loads then, so waiting for its events would be pointless.
  if (loader.empty() || event.empty()) co_return;
  // What the command used is taken off the budget: with 30000 ms given and 1200 spent, 28800 are
  // left. A positive timeout never falls below 1 ms here, so a used-up budget isn't confused with
  // the 0 passed on for a timeout of zero or less.
  auto left =
      timeout.count() <= 0
          ? Millis(0)
          : std::max(Millis(1), timeout - std::chrono::duration_cast<Millis>(Clock::now() - start));
  co_await wait_load(fid, loader, event, left, url);
}

asio::awaitable<void> Page::reload(std::string wait_until, Millis timeout) {
  if (closed_) throw TargetClosedError();
  auto event = lifecycle_event_for(wait_until);
  // Read before the command goes out. Afterwards the new document may already have committed, and
  // the loop below would wait for yet another change.
  auto old_loader = main_frame()->loader_id();
  auto fid = main_frame()->id();
  auto start = Clock::now();
  co_await session_->send("Page.reload", Record::object(), timeout);
  if (event.empty()) co_return;
  auto deadline = Deferred<bool>::deadline_after(timeout);
  // Wait for the new document to commit, then for its load event.
  while (main_frame()->loader_id() == old_loader) {
    if (closed_) throw TargetClosedError();
    co_await wait_for_change(
        deadline, "Timeout " + std::to_string(timeout.count()) + "ms exceeded.\nreloading");
  }
  auto left =
      timeout.count() <= 0
          ? Millis(0)
          : std::max(Millis(1), timeout - std::chrono::duration_cast<Millis>(Clock::now() - start));
  // Waits on the new loader's id, so events the old document reached don't count.
  co_await wait_load(fid, main_frame()->loader_id(), event, left, url());
}

asio::awaitable<void> Page::close() {
  if (closed_) co_return;
  auto conn = session_->connection();
  // Without a connection no closing event can arrive any more, so the page marks itself closed.
  if (!conn || conn->closed()) {
    mark_closed();
    co_return;
  }
  try {
    Record close_target = {{"targetId", target_id_}};
    co_await conn->root()->send("Target.closeTarget", close_target);
  } catch (const ProtocolError&) {
    // If the page closed on its own while the command was under way, the error only says the
    // target is gone, and the aim is met.
    if (!closed_) throw;
  }
  auto deadline = Deferred<bool>::deadline_after(Millis(10000));
  // The reply alone doesn't end the call: it returns after mark_closed has set the flag, so the
  // close listeners have been started by then.
  while (!closed_)
    co_await wait_for_change(deadline, "Timeout 10000ms exceeded while closing the page");
}

asio::awaitable<void> Page::bring_to_front() {
  if (closed_) throw TargetClosedError("bring_to_front");
  co_await session_->send("Page.bringToFront");
}

namespace {

// Resolves once the page has drawn its next frame.
constexpr const char* kNextFrame =
    "function () { return new Promise((resolve) => requestAnimationFrame(() => resolve(true))); }";

}  // namespace

// Repeats the capture until it succeeds, waiting for the page's next frame between tries. All
// tries and waits share one deadline.
asio::awaitable<std::string> Page::screenshot(ScreenshotOptions opts) {
  if (closed_) throw TargetClosedError();
  if (opts.type != "png" && opts.type != "jpeg")
    throw Error("screenshot: unsupported type " + opts.type);
  const auto timed_out = [&] {
    return TimeoutError("Timeout " + std::to_string(opts.timeout.count()) +
                        "ms exceeded.\ntaking page screenshot");
  };
  // No time-out of its own: the connection's command ceiling, as a single command has.
  auto conn = session_->connection();
  const Millis ceiling = opts.timeout.count() > 0 ? opts.timeout
                         : conn                   ? conn->default_timeout()
                                                  : kDefaultCommandTimeout;
  const auto deadline = Clock::now() + ceiling;
  // Time remaining for the next command: with a ceiling of 5000 ms and 1200 used, 3800. It throws
  // the time-out itself when nothing is left, which is what ends the retry loop.
  const auto left = [&] {
    auto l = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (l.count() <= 0) throw timed_out();
    return l;
  };
  Record r;
  for (;;) {
    // C++ forbids co_await inside a catch handler, so the handler just sets this flag and the wait
    // for a frame happens after it.
    bool no_frame_yet = false;
    try {
      Record capture = {{"format", opts.type}, {"captureBeyondViewport", false}};
      r = co_await session_->send("Page.captureScreenshot", capture, left());
    } catch (const TimeoutError&) {
      throw timed_out();
    } catch (const ProtocolError& e) {
      // The capture draws a surface of its own (the launch's CDPScreenshotNewSurface), which a
      // page whose compositor has drawn nothing since it was opened or navigated (seen on a
      // busy machine) refuses: after its next frame it can.
      if (!main_frame() ||
          e.protocol_message().find("Unable to capture screenshot") == std::string::npos)
        throw;
      no_frame_yet = true;
    }
    if (!no_frame_yet) break;
    auto frame = main_frame();
    auto no_args = Record::array();
    const auto wait = left();
    try {
      // Runs in the isolated world, apart from the page's own script globals.
      co_await frame->call_in_world(World::Isolated, kNextFrame, std::move(no_args), true, wait);
    } catch (const TimeoutError&) {
      throw timed_out();
    } catch (const EvaluationError&) {
    } catch (const ProtocolError&) {
      // The document went meanwhile: the capture is asked again as it is.
    }
  }
  auto png = core::base64_decode(r.value("data", std::string()));
  if (!png) throw Error("screenshot: the browser sent no image");
  co_return std::move(*png);
}

// The order matters: the raw binding must exist before the installer looks for it, and the script
// for new documents is registered before the loaded ones are visited, so a document created in
// between gets it too.
asio::awaitable<void> Page::install_binding(std::shared_ptr<Session> s, std::string name) {
  // Bindings reach documents created later only while the runtime domain is on, so a page
  // with exposed functions keeps it on (pages without keep it off).
  co_await s->send("Runtime.enable");
  Record binding = {{"name", std::string(kBindingPrefix) + name}};
  co_await s->send("Runtime.addBinding", binding);
  auto installer = binding_installer(name);
  Record on_new_document = {{"source", installer}};
  co_await s->send("Page.addScriptToEvaluateOnNewDocument", on_new_document);
  // Documents already loaded get it now.
  for (auto& f : frames())
    if (f->session() == s) {
      try {
        std::string install_now = "function () {" + installer + "}";
        // The main world is where the page's own scripts run, so they can see the function. A
        // frame that fails, for example by navigating away, doesn't stop the others.
        co_await f->call_in_world(World::Main, install_now, Record::array(), true);
      } catch (const Error&) {
      }
    }
}

asio::awaitable<void> Page::expose_function(std::string name, ExposedFunction fn) {
  if (closed_) throw TargetClosedError();
  if (bindings_.count(name)) throw Error("Function \"" + name + "\" has been already registered");
  // Stored before the first await. A second registration of the name then throws while this one is
  // still in progress, and prepare includes the function for sessions set up meanwhile.
  bindings_[name] = std::move(fn);
  auto sessions = frames_->sessions();
  for (auto& s : sessions) co_await install_binding(s, name);
}

// Takes a call from the page to its back-end function. Bindings without the prefix, unknown names
// and payloads that aren't a JSON object are ignored: "__zv_binding__add" leads to "add".
void Page::binding_called(std::shared_ptr<Session> s, const Record& p) {
  auto binding = p.value("name", std::string());
  if (binding.rfind(kBindingPrefix, 0) != 0) return;
  auto name = binding.substr(std::string(kBindingPrefix).size());
  auto it = bindings_.find(name);
  if (it == bindings_.end()) return;
  auto payload = parse_message(p.value("payload", std::string()));
  if (!payload || !payload->is_object()) return;
  auto call_id = payload->value("id", 0);
  Record args = payload->value("args", Record::array());
  int ctx_id = p.value("executionContextId", 0);
  auto fn = it->second;
  auto conn = s->connection();
  if (!conn) return;
  // The function may take long, so it runs in its own coroutine and the event callback returns at
  // once. It works on copies of the function and arguments and holds the session, not the page.
  asio::co_spawn(
      conn->executor(),
      [s, fn, name, call_id, args, ctx_id]() -> asio::awaitable<void> {
        bool ok = true;
        Record value;
        try {
          value = co_await fn(args);
        } catch (const std::exception& e) {
          ok = false;
          // The exception's text travels as the value with ok false, and __zvDeliver rejects the
          // page's promise with it.
          value = e.what();
        }
        try {
          Record a = Record::array(
              {{{"value", name}}, {{"value", call_id}}, {{"value", ok}}, {{"value", value}}});
          Record deliver = {
              {"functionDeclaration",
               "function (name, id, ok, value) { const f = globalThis[name]; if (f && f.__zvDeliver) "
               "f.__zvDeliver(id, ok, value); }"},
              {"executionContextId", ctx_id},
              {"arguments", a}};
          co_await s->send("Runtime.callFunctionOn", deliver);
        } catch (const Error&) {
          // The calling document is gone.
        }
      },
      asio::detached);
}

void Page::file_chooser_opened(std::shared_ptr<Session> s, const Record& p) {
  auto fr = frame(p.value("frameId", std::string()));
  FileChooser chooser(shared_from_this(), fr, s, p.value("backendNodeId", 0),
                      p.value("mode", std::string()) == "selectMultiple");
  filechooser_listeners_.emit(chooser);
}

// Sessions can vanish while others are awaited, so an error on one is dropped and the rest still
// get the setting.
asio::awaitable<void> Page::set_intercept_file_chooser(bool on) {
  auto sessions = frames_->sessions();
  for (auto& s : sessions) {
    try {
      Record intercept = {{"enabled", on}};
      co_await s->send("Page.setInterceptFileChooserDialog", intercept);
    } catch (const Error&) {
    }
  }
}

asio::awaitable<void> Page::enable_routing() {
  auto sessions = frames_->sessions();
  for (auto& s : sessions) {
    // Only a closed target is tolerated here; other errors reach the caller, as requests on that
    // session would pass unrouted.
    try {
      auto patterns = fetch_all();
      co_await s->send("Fetch.enable", patterns);
    } catch (const TargetClosedError&) {
    }
  }
}

ListenerId Page::on_close(std::function<void(std::shared_ptr<Page>)> fn) {
  return close_listeners_.add(std::move(fn));
}

// The first listener turns interception on. The flag is set at once, so further listeners don't
// send it again and prepare applies it to new sessions. The commands run in a coroutine of their
// own, which keeps the page alive until they finish.
ListenerId Page::on_filechooser(std::function<void(FileChooser)> fn) {
  auto id = filechooser_listeners_.add(std::move(fn));
  if (!intercept_file_chooser_) {
    intercept_file_chooser_ = true;
    if (auto conn = session_->connection())
      asio::co_spawn(
          conn->executor(),
          [self = shared_from_this()]() -> asio::awaitable<void> {
            co_await self->set_intercept_file_chooser(true);
          },
          asio::detached);
  }
  return id;
}

ListenerId Page::on_download(std::function<void(DownloadPtr)> fn) {
  return download_listeners_.add(std::move(fn));
}

// The id may belong to any of the three lists, so it is tried on each. Interception is switched
// off only when this call removed the last file chooser listener, which gives choosers back to the
// browser's own dialog.
void Page::remove_listener(ListenerId id) {
  close_listeners_.remove(id);
  download_listeners_.remove(id);
  if (filechooser_listeners_.remove(id) && filechooser_listeners_.empty() &&
      intercept_file_chooser_ && !closed_) {
    intercept_file_chooser_ = false;
    if (auto conn = session_->connection())
      asio::co_spawn(
          conn->executor(),
          [self = shared_from_this()]() -> asio::awaitable<void> {
            co_await self->set_intercept_file_chooser(false);
          },
          asio::detached);
  }
}

}  // namespace zv::cdp
