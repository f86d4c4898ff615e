// Speed of the browser layer against one headless Chromium: an evaluate round trip, a
// trusted click, a selector wait, a viewport screenshot, and the first three sent straight
// down the pipe without the layer. Each reports the median and the 99th percentile of single
// operations; a layer row whose raw-pipe row ran before it in the same run also reports
// `x_raw_pipe`, its median over the raw pipe's (the layer's overhead), the evaluate also
// `x_same_command`, its median over its own protocol command sent by hand (the layer's cost
// beside what the browser spends on that command), and the screenshot its median in display
// frames (`frames`, 16.7 ms each).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <map>
#include <string>
#include <vector>

#include "cdp/cdp.hpp"
#include "core/loop.hpp"
#include "core/proc.hpp"

namespace cdp = zv::cdp;
namespace fs = std::filesystem;

namespace {

// Runs one operation on the loop, on this thread, until it ends. Its end is a flag its
// completion sets, not a future: the driver adds no lock, shared state or wake-up of its own
// to the operation's time.
template <class T>
T run(asio::awaitable<T> aw) {
  auto& io = zv::core::loop();
  struct End {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  };
  auto end = std::make_shared<End>();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(aw), [end](std::exception_ptr e) {
      end->error = e;
      end->done = true;
    });
  } else {
    asio::co_spawn(io, std::move(aw), [end](std::exception_ptr e, T v) {
      end->error = e;
      if (!e) end->value = std::move(v);
      end->done = true;
    });
  }
  io.restart();
  while (!end->done) {
    io.run_one_for(std::chrono::milliseconds(20));
    if (io.stopped()) io.restart();
  }
  if (end->error) std::rethrow_exception(end->error);
  if constexpr (!std::is_void_v<T>) return std::move(*end->value);
}

std::string chromium() {
  if (const char* v = std::getenv("ZV_TEST_CHROMIUM"); v && *v) return v;
  if (::access("/usr/lib/chromium/chromium", X_OK) == 0) return "/usr/lib/chromium/chromium";
  return cdp::find_browser_executable();
}

fs::path temp_profile(const char* tag) {
  auto p = fs::temp_directory_path() /
           (std::string("zv-bench-") + tag + "-" + std::to_string(::getpid()));
  fs::create_directories(p / "tmp");
  return p;
}

// A quiet headless launch whose profile and temporary files all live under `dir`.
cdp::LaunchOptions bench_options(const fs::path& dir) {
  cdp::LaunchOptions o;
  o.executable = chromium();
  o.user_data_dir = (dir / "profile").string();
  o.headless = true;
  o.quiet = true;
  o.env["TMPDIR"] = (dir / "tmp").string();
  return o;
}

const char* kPage =
    "data:text/html,<button id=b style='width:200px;height:60px'>Go</button>"
    "<script>window.n=0;document.getElementById('b').onclick=()=>n++</script>";

struct Shared {
  cdp::BrowserContextPtr ctx;
  cdp::PagePtr page;
  fs::path dir;
};

// Never destroyed: the exit handler closes the browser and removes its folder (a static's
// destructor would run before a handler registered while it was being built).
Shared& shared() {
  static Shared* s = [] {
    auto* x = new Shared;
    x->dir = temp_profile("layer");
    auto o = bench_options(x->dir);
    o.viewport = {1280, 800};
    x->ctx = run(cdp::launch_persistent_context(o));
    x->page = x->ctx->pages().front();
    run(x->page->goto_(kPage));
    std::atexit([] {
      auto& s = shared();
      run(s.ctx->close());
      std::error_code ec;
      fs::remove_all(s.dir, ec);
    });
    return x;
  }();
  return *s;
}

double median_of(std::vector<double> us) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

// Every single operation's time of each raw-pipe row in this run, all its repetitions pooled:
// what the layer's row of the same operation is divided by.
std::map<std::string, std::vector<double>>& raw_samples() {
  static std::map<std::string, std::vector<double>> samples;
  return samples;
}

constexpr double kFrameUs = 1e6 / 60;

std::vector<double> report(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return us;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return us;
}

template <class F>
std::vector<double> timed(benchmark::State& state, F&& op) {
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    op();
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  return report(state, std::move(us));
}

// A raw-pipe row: keeps its times for the layer's row of the same operation.
template <class F>
void timed_raw(benchmark::State& state, const std::string& op_name, F&& op) {
  auto us = timed(state, std::forward<F>(op));
  auto& pool = raw_samples()[op_name];
  pool.insert(pool.end(), us.begin(), us.end());
}

// A layer row: its median over the raw pipe's for the same operation (`x_raw_pipe`) and, for
// the evaluate, over the layer's own command sent by hand (`x_same_command`), for each row
// that ran.
template <class F>
void timed_layer(benchmark::State& state, std::vector<std::string> op_names, F&& op) {
  auto us = timed(state, std::forward<F>(op));
  if (us.empty()) return;
  const char* counters[] = {"x_raw_pipe", "x_same_command"};
  for (std::size_t i = 0; i < op_names.size() && i < 2; ++i) {
    auto raw = raw_samples().find(op_names[i]);
    if (raw == raw_samples().end() || raw->second.empty()) continue;
    state.counters[counters[i]] = median_of(us) / median_of(raw->second);
  }
}

// The same evaluate as raw protocol messages on the pipe: no connection, sessions or
// coroutines, a blocking write and a read up to the reply.
class RawPipe {
 public:
  RawPipe() {
    dir_ = temp_profile("raw");
    proc_ = cdp::spawn_browser(chromium(), bench_options(dir_));
    auto targets = call(R"({"id":1,"method":"Target.getTargets"})", 1);
    auto info = zv::Record::parse(targets);
    std::string target;
    for (auto& t : info["result"]["targetInfos"])
      if (t["type"] == "page") target = t["targetId"];
    auto attached = zv::Record::parse(
        call(R"({"id":2,"method":"Target.attachToTarget","params":{"targetId":")" + target +
                 R"(","flatten":true}})",
             2));
    session_ = attached["result"]["sessionId"];
    call(with_session(3, "Page.navigate", zv::Record{{"url", kPage}}), 3);
    // Until the page's button is there.
    for (int id = 4;; ++id) {
      auto r = zv::Record::parse(
          call(with_session(id, "Runtime.evaluate",
                            zv::Record{{"expression", "!!document.getElementById('b')"},
                                       {"returnByValue", true}}),
               id));
      if (r["result"]["result"].value("value", false)) break;
      ::usleep(10000);
    }
  }
  ~RawPipe() {
    send(R"({"id":99,"method":"Browser.close"})");
    zv::core::reap_child(proc_.pid, std::chrono::seconds(20));
    ::close(proc_.write_fd);
    ::close(proc_.read_fd);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The selector wait by hand: one query that gives the element's handle.
  std::string query(int id) {
    return call(with_session(id, "Runtime.evaluate",
                             zv::Record{{"expression", "document.querySelector('#b')"}}),
                id);
  }
  // The click by hand: the element's centre after one animation frame (the stability check),
  // then the three mouse events, each answered before the next.
  void click(int& id) {
    ++id;
    auto r = zv::Record::parse(call(
        with_session(id, "Runtime.evaluate",
                     zv::Record{{"expression",
                                 "new Promise((r) => { const el = document.querySelector('#b');"
                                 " el.getBoundingClientRect(); requestAnimationFrame(() => {"
                                 " const b = el.getBoundingClientRect();"
                                 " r({x: b.left + b.width / 2, y: b.top + b.height / 2}); }); })"},
                                {"awaitPromise", true},
                                {"returnByValue", true}}),
        id));
    auto& v = r["result"]["result"]["value"];
    double x = v.value("x", 0.0), y = v.value("y", 0.0);
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
      zv::Record params{{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
      if (std::string(type) == "mouseMoved") params["button"] = "none";
      ++id;
      call(with_session(id, "Input.dispatchMouseEvent", params), id);
    }
  }
  // The command the layer's evaluate sends (Runtime.callFunctionOn on the document, awaiting
  // a promise, with a user gesture), by hand: what the browser itself spends on it.
  std::string layer_command(int id) {
    if (document_.empty()) {
      auto r = zv::Record::parse(
          call(with_session(id, "Runtime.evaluate",
                            zv::Record{{"expression", "document"}, {"objectGroup", "zv"}}),
               id));
      document_ = r["result"]["result"].value("objectId", std::string());
      ++id;
    }
    zv::Record params{{"functionDeclaration", cdp::evaluation_function("1", false)},
                      {"arguments", zv::Record::array()},
                      {"returnByValue", true},
                      {"awaitPromise", true},
                      {"userGesture", true},
                      {"objectId", document_}};
    return call(with_session(id, "Runtime.callFunctionOn", params), id);
  }
  std::string evaluate(int id) {
    return call(
        R"({"id":)" + std::to_string(id) + R"(,"sessionId":")" + session_ +
            R"(","method":"Runtime.evaluate","params":{"expression":"1","returnByValue":true}})",
        id);
  }

 private:
  void send(const std::string& msg) {
    std::string m = msg + '\0';
    size_t off = 0;
    while (off < m.size()) {
      auto n = ::write(proc_.write_fd, m.data() + off, m.size() - off);
      if (n <= 0) return;
      off += size_t(n);
    }
  }
  // Reads messages until the reply with this id.
  std::string call(const std::string& msg, int id) {
    send(msg);
    std::string want = "\"id\":" + std::to_string(id) + ",";
    for (;;) {
      auto nul = buf_.find('\0');
      while (nul == std::string::npos) {
        char chunk[65536];
        auto n = ::read(proc_.read_fd, chunk, sizeof chunk);
        if (n <= 0) return {};
        buf_.append(chunk, size_t(n));
        nul = buf_.find('\0');
      }
      std::string one = buf_.substr(0, nul);
      buf_.erase(0, nul + 1);
      if (one.rfind("{" + want, 0) == 0) return one;
    }
  }
  std::string with_session(int id, const char* method, const zv::Record& params) {
    zv::Record m{{"id", id}, {"sessionId", session_}, {"method", method}, {"params", params}};
    return m.dump();
  }
  fs::path dir_;
  cdp::BrowserProcess proc_;
  std::string session_, buf_, document_;
};

RawPipe& raw_pipe() {
  static RawPipe raw;
  return raw;
}

// Each raw-pipe row runs before the layer's row of the same operation, so that the layer's
// row can say its ratio to it.
void BM_RawPipeEvaluateConstant(benchmark::State& state) {
  static int id = 100;
  timed_raw(state, "evaluate", [&] { benchmark::DoNotOptimize(raw_pipe().evaluate(++id)); });
}
BENCHMARK(BM_RawPipeEvaluateConstant)->Unit(benchmark::kMicrosecond);

// The layer's own command by hand: the layer row's `x_same_command` is its median over this
// one's, the layer's cost beside the browser's.
void BM_RawPipeLayerEvaluateCommand(benchmark::State& state) {
  static int id = 3000000;
  timed_raw(state, "evaluate_command",
            [&] { benchmark::DoNotOptimize(raw_pipe().layer_command(id += 2)); });
}
BENCHMARK(BM_RawPipeLayerEvaluateCommand)->Unit(benchmark::kMicrosecond);

void BM_CdpEvaluateConstant(benchmark::State& state) {
  auto page = shared().page;
  timed_layer(state, {"evaluate", "evaluate_command"},
              [&] { benchmark::DoNotOptimize(run(page->evaluate("1"))); });
}
BENCHMARK(BM_CdpEvaluateConstant)->Unit(benchmark::kMicrosecond);

void BM_RawPipeTrustedClick(benchmark::State& state) {
  static int id = 1000000;
  timed_raw(state, "click", [&] { raw_pipe().click(id); });
}
BENCHMARK(BM_RawPipeTrustedClick)->Unit(benchmark::kMicrosecond);

void BM_CdpTrustedClick(benchmark::State& state) {
  auto page = shared().page;
  timed_layer(state, {"click"}, [&] { run(page->click("#b")); });
}
BENCHMARK(BM_CdpTrustedClick)->Unit(benchmark::kMicrosecond);

void BM_RawPipeWaitForSelector(benchmark::State& state) {
  static int id = 2000000;
  timed_raw(state, "selector", [&] { benchmark::DoNotOptimize(raw_pipe().query(++id)); });
}
BENCHMARK(BM_RawPipeWaitForSelector)->Unit(benchmark::kMicrosecond);

void BM_CdpWaitForSelector(benchmark::State& state) {
  auto page = shared().page;
  timed_layer(state, {"selector"},
              [&] { benchmark::DoNotOptimize(run(page->wait_for_selector("#b"))); });
}
BENCHMARK(BM_CdpWaitForSelector)->Unit(benchmark::kMicrosecond);

// The launch's new-surface capture makes a viewport screenshot one frame: `frames` is the
// median in frames of 16.7 ms.
void BM_CdpViewportScreenshot(benchmark::State& state) {
  auto page = shared().page;
  auto us = timed(state, [&] { benchmark::DoNotOptimize(run(page->screenshot())); });
  if (!us.empty()) state.counters["frames"] = median_of(us) / kFrameUs;
}
BENCHMARK(BM_CdpViewportScreenshot)->Unit(benchmark::kMillisecond);

}  // namespace
