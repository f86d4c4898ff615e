// Speed of the shared helpers: the record writer, PCRE2 search, and hand-offs to and from
// the event loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/loop.hpp"
#include "core/record.hpp"
#include "core/regex.hpp"

namespace {

// Grows the document until its dump reaches 1 MiB, or 100,000 events at the latest. Each pass
// dumps everything so far to measure it, which is slow but happens before the timed loop. The long
// fractions from dividing by 7 and the non-ASCII text make the writer do more than copy plain
// ASCII.
zv::Record megabyte_document() {
  zv::Record doc;
  auto& events = doc["events"] = zv::Record::array();
  for (int i = 0; doc.dump().size() < (1 << 20) && i < 100000; ++i)
    events.push_back({{"seq", i},
                      {"type", "progress"},
                      {"ratio", i / 7.0},
                      {"text", "Recherche über Märkte 研究 " + std::to_string(i)}});
  return doc;
}

void BM_DumpsOneMegabyte(benchmark::State& state) {
  auto doc = megabyte_document();
  size_t bytes = 0;
  for (auto _ : state) {
    auto s = zv::core::dumps(doc);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DumpsOneMegabyte)->Unit(benchmark::kMillisecond);

// The one URL sits at the very end, so each search has to pass the whole text before it matches.
void BM_RegexSearchOneMegabyte(benchmark::State& state) {
  std::string text;
  while (text.size() < (1 << 20)) text += "Die Forschung zeigt Wachstum von 3,5 % im Jahr. ";
  text += "Sources: https://example.org/report";
  static const zv::core::Regex re(R"(https?://[^\s)]+)");
  for (auto _ : state) benchmark::DoNotOptimize(re.search(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RegexSearchOneMegabyte)->Unit(benchmark::kMicrosecond);

void BM_RunBlockingRoundTrip(benchmark::State& state) {
  asio::io_context ctx;
  for (auto _ : state) {
    asio::co_spawn(ctx, zv::core::run_blocking([] { return 1; }), asio::detached);
    ctx.run();
    // A run() that ends for lack of work leaves the context stopped; without restart() the next
    // run() would return at once.
    ctx.restart();
  }
}
BENCHMARK(BM_RunBlockingRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_PostToLoopLatency(benchmark::State& state) {
  // Keeps the loop running while no hand-off is queued.
  auto guard = asio::make_work_guard(zv::core::loop());
  std::thread loop_thread([] { zv::core::run_loop(); });
  std::mutex mu;
  std::condition_variable cv;
  for (auto _ : state) {
    bool done = false;
    zv::core::post_to_loop([&] {
      // The lambda borrows this iteration's locals, which is sound because the wait below ends
      // only once done is set under the lock.
      std::lock_guard lk(mu);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
  guard.reset();
  zv::core::loop().stop();
  loop_thread.join();
}
BENCHMARK(BM_PostToLoopLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
