// The event emitter: its cost on the calling thread, and the event loop's lag while 10,000
// events are appended to a Firestore emulator; and how long a run's terminal-status writes take.
// All but the first need $FIRESTORE_EMULATOR_HOST (start one with
// tests/peers/emulators/firestore.sh).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/firestore.hpp"
#include "cloud/ordered_writer.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/terminal_status.hpp"
#include "core/device_config.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "testkit/loop_lag.hpp"

namespace {

using namespace std::chrono_literals;
namespace cloud = zv::cloud;
namespace firebase = zv::firebase;

// Without Firestore: building the record, the side-effect tests and the ring append.
void BM_EmitEventInMemory(benchmark::State& state) {
  zv::core::init_tracks("bench_run");
  cloud::_firebase_db.store(nullptr);
  for (auto _ : state)
    cloud::emit_event("agent_progress", zv::Record(2), "chatgpt",
                      zv::Record{{"status", "working"}, {"progress", "Reading"}});
  zv::core::clear_tracks();
}
BENCHMARK(BM_EmitEventInMemory);

// A paired device in a throw-away HOME, so that appends carry a device id (without one every
// append logs a WARN line, and the benchmark would measure those).
void pair_bench_device() {
  static bool done = [] {
    auto home =
        std::filesystem::temp_directory_path() / ("zv-events-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    zv::core::_init_paths();
    zv::core::save_device_config(std::string("bench-device"), std::string("bench-owner"));
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("zv-events-bench-" + std::to_string(::getpid())),
                                  ec);
    });
    return true;
  }();
  (void)done;
}

std::shared_ptr<firebase::FirestoreClient> emulator_client() {
  const char* host = std::getenv("FIRESTORE_EMULATOR_HOST");
  if (!host || !*host) return nullptr;
  pair_bench_device();
  return std::make_shared<firebase::FirestoreClient>(
      firebase::FirestoreOptions{.project = "demo-events-bench", .emulator_host = std::string(host)});
}

// With Firestore: the caller's share of one emit (the append is queued, not awaited).
void BM_EmitEventQueued(benchmark::State& state) {
  auto db = emulator_client();
  if (!db) {
    state.SkipWithError("FIRESTORE_EMULATOR_HOST is not set");
    return;
  }
  cloud::_firebase_db.store(db);
  cloud::set_run_identity("bench-user", "bench-research");
  zv::core::init_tracks("bench_run");
  for (auto _ : state)
    cloud::emit_event("agent_progress", zv::Record(2), "chatgpt",
                      zv::Record{{"status", "working"}});
  cloud::event_writer().drain(std::chrono::minutes(10));
  zv::core::clear_tracks();
  cloud::clear_run_identity();
  cloud::_firebase_db.store(nullptr);
}
BENCHMARK(BM_EmitEventQueued)->Iterations(2000);

// A 10 ms repeating timer on the loop while 10,000 events are emitted and appended: its
// lateness (median and p99) and the time until the last append landed.
void BM_LoopLagDuring10kAppends(benchmark::State& state) {
  auto db = emulator_client();
  if (!db) {
    state.SkipWithError("FIRESTORE_EMULATOR_HOST is not set");
    return;
  }
  cloud::_firebase_db.store(db);
  cloud::set_run_identity("bench-user", "bench-lag");
  zv::core::init_tracks("bench_run");
  for (auto _ : state) {
    std::vector<double> late_ms = zv::testkit::loop_lateness_during_flood(10000, 100);
    std::sort(late_ms.begin(), late_ms.end());
    if (!late_ms.empty()) {
      state.counters["lag_median_ms"] = late_ms[late_ms.size() / 2];
      state.counters["lag_p99_ms"] = late_ms[late_ms.size() * 99 / 100];
    }
  }
  zv::core::clear_tracks();
  cloud::clear_run_identity();
  cloud::_firebase_db.store(nullptr);
}
BENCHMARK(BM_LoopLagDuring10kAppends)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The terminal-status writes of a whole run, handed in at once: six phases and four agents, each
// "running" then "complete" (20 writes, one after another on the status writer); the time until
// the last has landed.
void BM_RunOfTerminalStatusWrites(benchmark::State& state) {
  auto db = emulator_client();
  if (!db) {
    state.SkipWithError("FIRESTORE_EMULATOR_HOST is not set");
    return;
  }
  cloud::_firebase_db.store(db);
  int n = 0;
  for (auto _ : state) {
    const std::string rid = "bench-status-" + std::to_string(n++);
    db->document(cloud::research_doc_path("bench-user", rid))
        .set(zv::Record{{"status", "running"}});
    cloud::set_run_identity("bench-user", rid);
    for (const char* status : {"running", "complete"}) {
      for (int phase = 0; phase < 6; ++phase) cloud::_write_phase_terminal_status(phase, status);
      for (const char* agent : {"chatgpt", "gemini", "claude", "notebooklm"})
        cloud::_write_agent_terminal_status(agent, status, true, "", "");
    }
    cloud::status_writer().drain(std::chrono::minutes(1));
  }
  state.counters["writes"] = 20;
  cloud::clear_run_identity();
  cloud::_firebase_db.store(nullptr);
}
BENCHMARK(BM_RunOfTerminalStatusWrites)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
