// The vision plug-in's tests: its static library loaded in process through its own entry point
// with a host table of the test's, a call of the host's kind run on the process loop, and the
// plug-in's log lines.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/loop.hpp"
#include "core/plugin_api.hpp"
#include "core/plugins.hpp"
#include "plugins/vision/client.hpp"
#include "plugins/vision/log.hpp"
#include "testkit/testkit.hpp"

extern "C" void zv_plugin_init(const zv_plugin_host* host);

namespace zv::vision::test {

inline constexpr const char* kLight = "claude-peer-light";
inline constexpr const char* kHeavy = "claude-peer-heavy";
inline constexpr const char* kKey = "sk-ant-vision-test";

// The host table a test loads the plug-in with: the model identifiers, the host's own HTTP
// client, and a key resolver the test scripts (counting its calls and the threads it ran on).
class TestHost {
 public:
  TestHost() { current() = this; }
  ~TestHost() {
    if (current() == this) current() = nullptr;
  }

  std::map<std::string, void*> fns = {
      {ZV_HOST_VISION_LIGHT_MODEL, reinterpret_cast<void*>(+[]() -> const char* { return kLight; })},
      {ZV_HOST_VISION_HEAVY_MODEL, reinterpret_cast<void*>(+[]() -> const char* { return kHeavy; })},
      {ZV_HOST_HTTP_REQUEST, reinterpret_cast<void*>(&core::_host_http_request)},
      {ZV_HOST_RESOLVE_API_KEY, reinterpret_cast<void*>(&TestHost::resolve)},
  };

  // What the resolver answers; `gate`, when set, holds it until released.
  void answer(std::optional<std::string> key, bool raise = false) {
    std::lock_guard lk(mu_);
    key_ = std::move(key);
    raise_ = raise;
  }
  void hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  int resolver_calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::thread::id> resolver_threads() const {
    std::lock_guard lk(mu_);
    return threads_;
  }

  const zv_plugin_host* table() const { return &table_; }
  // Loads the plug-in (its entry point) with this table: fresh settings, no process-wide client.
  void load() const { zv_plugin_init(&table_); }

 private:
  static TestHost*& current() {
    static TestHost* host = nullptr;
    return host;
  }
  static void* lookup(const char* name) {
    TestHost* h = current();
    if (!h || !name) return nullptr;
    auto it = h->fns.find(name);
    return it == h->fns.end() ? nullptr : it->second;
  }
  static std::optional<std::string> resolve() {
    TestHost* h = current();
    if (!h) return std::nullopt;
    std::unique_lock lk(h->mu_);
    ++h->calls_;
    h->threads_.push_back(std::this_thread::get_id());
    h->cv_.wait(lk, [h] { return !h->held_; });
    if (h->raise_) throw std::runtime_error("keystore locked");
    return h->key_;
  }

  zv_plugin_host table_{ZV_PLUGIN_ABI_VERSION, &TestHost::lookup};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> key_;
  bool raise_ = false;
  bool held_ = false;
  int calls_ = 0;
  std::vector<std::thread::id> threads_;
};

// One call of the host's kind on the process loop, over a page that only takes screenshots
// (the image and viewport the test gives).
class LoopCall final : public plugin::Call, public plugin::Page,
                       public std::enable_shared_from_this<LoopCall> {
 public:
  plugin::Screenshot shot{"\x89PNG\r\n\x1a\n-test-image", 1280, 800, 1.0};
  std::optional<std::string> screenshot_error;
  int screenshots = 0;

  plugin::Page& page() override { return *this; }
  void screenshot(plugin::DoneWith<plugin::Screenshot> done) override {
    ++screenshots;
    auto s = shot;
    auto e = screenshot_error;
    post([done, s, e] {
      if (e) done(std::make_exception_ptr(std::runtime_error(*e)), {});
      else done(nullptr, s);
    });
  }
  void click(double, double, plugin::Done done) override { post([done] { done(nullptr); }); }
  void wheel(double, double, plugin::Done done) override { post([done] { done(nullptr); }); }
  void type(std::string, int, plugin::Done done) override { post([done] { done(nullptr); }); }
  void press(std::string, plugin::Done done) override { post([done] { done(nullptr); }); }
  bool is_closed() const override { return false; }

  void sleep(double seconds, plugin::Done done) override {
    auto timer = std::make_shared<asio::steady_timer>(core::loop());
    timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(seconds)));
    timers_.push_back(timer);
    timer->async_wait([timer, done](const std::error_code& ec) {
      done(ec ? std::make_exception_ptr(std::runtime_error("cancelled")) : nullptr);
    });
  }
  void post(std::function<void()> fn) override { asio::post(core::loop(), std::move(fn)); }
  void on_cancel(std::function<void()> fn) override {
    if (cancelled_) post(std::move(fn));
    else cancel_fns_.push_back(std::move(fn));
  }
  bool cancelled() const override { return cancelled_; }

  // The host stops waiting: its timers end and the plug-in is told.
  void cancel() {
    cancelled_ = true;
    for (auto& t : timers_) t->cancel();
    auto fns = std::move(cancel_fns_);
    cancel_fns_.clear();
    for (auto& fn : fns) fn();
  }
  ~LoopCall() override {
    for (auto& t : timers_) t->cancel();
  }

 private:
  bool cancelled_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> timers_;
  std::vector<std::function<void()>> cancel_fns_;
};

// Runs the process loop until `pred` holds; false when `limit` passed first.
inline bool pump_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto& io = core::loop();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs the loop until nothing is ready to run.
inline void drain() {
  auto& io = core::loop();
  io.restart();
  while (io.poll() > 0) io.restart();
}

// The outcome of one completion callback (shared with the callback, so it may be copied).
template <class T>
class Outcome {
 public:
  plugin::DoneWith<T> done() {
    auto d = d_;
    return [d](std::exception_ptr e, T v) {
      ++d->times;
      d->err = e;
      d->value = std::move(v);
    };
  }
  bool fired() const { return d_->times > 0; }
  int times() const { return d_->times; }
  std::exception_ptr err() const { return d_->err; }
  const T& value() const { return d_->value; }
  // Pumps the loop until it fired; fails the test when it did not.
  const T& wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    EXPECT_TRUE(pump_until([this] { return fired(); }, limit)) << "no completion";
    return d_->value;
  }
  std::string error() const {
    return d_->err ? error_type_name(d_->err) + ": " + error_text(d_->err) : std::string();
  }

 private:
  struct Data {
    int times = 0;
    std::exception_ptr err;
    T value{};
  };
  std::shared_ptr<Data> d_ = std::make_shared<Data>();
};

// Every line of the plug-in's logger while it lives.
class LogLines {
 public:
  LogLines() {
    plugin::LogSink sink = [this](const std::string& level, const std::string& message) {
      std::lock_guard lk(mu_);
      lines_.push_back(level + " " + message);
    };
    set_log_sink(&sink);
  }
  ~LogLines() { set_log_sink(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A client built with an explicit key under the current load.
inline std::shared_ptr<VisionClient> client_with_key(ClientOptions o = {}) {
  if (!o.api_key) o.api_key = kKey;
  Outcome<std::shared_ptr<VisionClient>> built;
  VisionClient::build(std::make_shared<LoopCall>(), std::move(o), built.done());
  auto c = built.wait();
  EXPECT_FALSE(built.err()) << built.error();
  return c;
}

}  // namespace zv::vision::test
