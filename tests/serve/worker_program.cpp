// One served worker for the process tests: the request intake's listener, the job worker and
// a recording run, on the device the test paired in its HOME (the emulators named in the
// environment). Usage:
//   zvtest_serve_worker <worker id> <run hold ms> [<hold after claim ms>] [--stop-exit]
//                       [--api <port>] [--liveness] [--serve <port>] [--scale <n>]
// Each run writes devices/<device>/test_runs/<research id>-<pid> {worker, pid, researchId} (with
// its own folders, also resumeDir and runId)
// and then holds (a hold of -1: until the file release-<research id> appears in HOME).
// "READY" on standard output once the listener is up. With --stop-exit a run
// ends the way a Stop does: it emits a burst of events on its research, starts a child with a
// grandchild and a protected child ("CHILDREN <grandchild> <child> <protected>"), prints the
// device document ("DEVICE <json>"), schedules the server's exit twice and prints
// "EXIT SCHEDULED"; the process then ends by itself. With --api it serves the local API on
// the port (0: one the OS picks) and prints "API <port>" before "READY". With --liveness it runs
// the relink and reconnect loops, and on worker 1 the heartbeat. With --serve the whole served
// worker runs on the port instead (the start-up, its loops, the banner, the API), with a
// device-command subscription that does nothing and, with --hang-supervised, a supervised check
// that never answers; "READY" comes before its start-up, "SERVED watch=<held|cleared>" once it
// has returned (after Ctrl+C), "SERVE FAILED" when it raised. With --break-listen the served
// API's listening socket is shut down once the file break-listen appears in HOME, as a socket
// that fails under a running server. With --scale every wait of the worker's own clock takes 1/n of
// its length (the exit's delay is real time). The version fields the worker publishes are
// {version "9.9.9-test", updateAvailable null, sourceCheckout true}. With --late-first-rescan
// the first idle rescan waits 50 s more. With --fault STEP[#N]:KIND the worker meets a fault
// at the Nth time (1st by default) it comes to a step of a request's road (the option may be
// given more than once): STEP "claim" (a claim won), "hand-off" (right
// before the hand-off's transaction), "read-back" (right before the read-backs of a hand-off
// whose commit failed) or "funnel" (right before the enqueue funnel reads the research); KIND
// "unavailable" (the step's store call fails before it is sent), "unavailable-after" or
// "deadline-after" (it fails after the store took it), each optionally "*N" for N calls in a
// row, and each armed on the thread of the step's own call; "dropped" (the client is dropped as
// the heartbeat drops it) or "kill" (the worker prints "AT <step>" and stops there, for the test
// to kill it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/research_doc.hpp"
#include "control/commands.hpp"
#include "control/controls.hpp"
#include "core/device_config.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/proc.hpp"
#include "core/state.hpp"
#include "core/worker.hpp"
#include "outside/auth.hpp"
#include "firebase/thread_faults.hpp"
#include "serve/enqueue.hpp"
#include "serve/intake.hpp"
#include "serve/heartbeat.hpp"
#include "serve/job_worker.hpp"
#include "serve/local_api.hpp"
#include "serve/rehydrate.hpp"
#include "serve/server.hpp"
#include "core/interrupt.hpp"
#include "serve/reconnect.hpp"
#include "serve/recovery_loops.hpp"
#include "serve/relink.hpp"
#include "serve/server_exit.hpp"
#include "serve/version_hooks.hpp"
#include "testkit/wait_clocks.hpp"

using namespace zv;

namespace {

// The events a stopping run emits just before its exit.
constexpr int kStopEvents = 40;

// A run's Stop: its last events, the children the exit must deal with, the exit (asked twice).
void stop_and_exit(const std::string& device, const std::string& uid, const std::string& rid) {
  core::init_tracks("run_" + rid);
  cloud::set_run_identity(uid, rid);
  for (int i = 0; i < kStopEvents; ++i)
    cloud::emit_event("agent_progress", Record(2), "claude", Record{{"progress", "stopping " + std::to_string(i)}});
  const std::filesystem::path pidfile = std::filesystem::path(std::getenv("HOME")) / ("grandchild-" + rid + ".pid");
  auto child = core::spawn_detached({"/bin/sh", "-c", "sleep 300 & echo $! > \"$1\"; wait", "sh", pidfile.string()});
  auto kept = core::spawn_detached({"/bin/sleep", "300"});
  if (!child || !kept) {
    std::printf("SPAWN FAILED\n");
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!core::read_file(pidfile).value_or("").ends_with("\n") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string grandchild = core::read_file(pidfile).value_or("0\n");
  std::printf("CHILDREN %s %d %d\n", grandchild.substr(0, grandchild.size() - 1).c_str(), *child, *kept);
  const Record dev = cloud::_firebase_db.load()->document("devices/" + device).get().data();
  std::printf("DEVICE %s\n", dev.dump().c_str());
  control::_schedule_server_exit("stop", {.delay_sec = 3.0, .protect_pids = {static_cast<long long>(*kept)}});
  control::_schedule_server_exit("stop");
  std::printf("EXIT SCHEDULED\n");
  std::fflush(stdout);
}

// Waits for HOME/break-listen, then shuts down this process's listening socket on `port`.
void break_listen_when_asked(int port) {
  const std::filesystem::path flag = std::filesystem::path(std::getenv("HOME")) / "break-listen";
  while (!std::filesystem::exists(flag)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0 || ntohs(a.sin_port) != port) continue;
    ::shutdown(fd, SHUT_RDWR);
    std::printf("LISTEN BROKEN\n");
    std::fflush(stdout);
  }
}

// The --fault options of this worker.
struct Fault {
  std::string step, kind;
  int nth = 1;
  int count = 1;  // calls the store fault fails ("KIND*N")
  int seen = 0;
};
std::vector<Fault> g_faults;

void parse_fault(const std::string& spec) {
  Fault f;
  const size_t colon = spec.find(':');
  std::string step = spec.substr(0, colon);
  if (const size_t hash = step.find('#'); hash != std::string::npos) {
    f.nth = std::stoi(step.substr(hash + 1));
    step = step.substr(0, hash);
  }
  f.step = step;
  f.kind = colon == std::string::npos ? "" : spec.substr(colon + 1);
  if (const size_t star = f.kind.find('*'); star != std::string::npos) {
    f.count = std::stoi(f.kind.substr(star + 1));
    f.kind = f.kind.substr(0, star);
  }
  g_faults.push_back(std::move(f));
}

// A store fault armed on the calling thread alone, so that no other call of the worker (a
// rescan, a device write) takes it.
void arm(const Fault& f, const std::string& method) {
  using firebase::FaultWhen;
  using firebase::StatusCode;
  if (f.kind == "unavailable")
    firebase::inject_fault_on_this_thread(method, StatusCode::UNAVAILABLE, f.count, FaultWhen::before_send);
  else if (f.kind == "unavailable-after")
    firebase::inject_fault_on_this_thread(method, StatusCode::UNAVAILABLE, f.count, FaultWhen::after_reply);
  else if (f.kind == "deadline-after")
    firebase::inject_fault_on_this_thread(method, StatusCode::DEADLINE_EXCEEDED, f.count, FaultWhen::after_reply);
}

// The funnel's store fault, armed by its step and set on the thread of its read.
std::atomic<const Fault*> g_funnel_fault{nullptr};

// The worker comes to `step`: an armed fault strikes there once, a store fault on the step's own
// call (the hand-off's and its read-backs' run on the thread that comes to the step).
void at_step(const std::string& step) {
  for (Fault& f : g_faults) {
    if (f.step != step || ++f.seen != f.nth) continue;
    if (f.kind == "kill") {
      std::printf("AT %s\n", step.c_str());
      std::fflush(stdout);
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    } else if (f.kind == "dropped") {
      cloud::_firebase_down_reason = cloud::DownReason::Transient;
      cloud::_firebase_db.store(nullptr);
    } else if (step == "funnel") {
      g_funnel_fault = &f;
    } else {
      arm(f, step == "read-back" ? "BatchGetDocuments" : "Commit");
    }
  }
}

bool faulted(const std::string& step) {
  for (const Fault& f : g_faults)
    if (f.step == step) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <worker id> <run hold ms> [<hold after claim ms>] [--stop-exit]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  core::WORKER_ID = std::stoi(argv[1]);
  const long long hold_ms = std::stoll(argv[2]);
  long long claim_hold_ms = 0;
  // --scale N: every wait of the worker's own clock takes 1/N of its length. --recovery: the
  // served worker also runs its background loops and recovers interrupted runs at start-up.
  // --program-dir D: `queues` lies in D/queues, and each run makes its run folder there and
  // records the folder it resumes (`resumeDir`).
  bool recovery = false;
  bool late_first_rescan = false;
  std::string program_dir;
  bool stop_exit = false;
  std::optional<int> api_port;
  bool liveness = false;
  std::optional<int> serve_port;
  bool hang_supervised = false;
  bool break_listen = false;
  std::optional<testkit::ScaledClock> clock;
  for (int i = 3; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--stop-exit")
      stop_exit = true;
    else if (std::string_view(argv[i]) == "--liveness")
      liveness = true;
    else if (std::string_view(argv[i]) == "--serve" && i + 1 < argc)
      serve_port = std::stoi(argv[++i]);
    else if (std::string_view(argv[i]) == "--hang-supervised")
      hang_supervised = true;
    else if (std::string_view(argv[i]) == "--break-listen")
      break_listen = true;
    else if (std::string_view(argv[i]) == "--scale" && i + 1 < argc)
      clock.emplace(std::stoi(argv[++i]));
    else if (std::string_view(argv[i]) == "--api" && i + 1 < argc)
      api_port = std::stoi(argv[++i]);
    else if (std::string_view(argv[i]) == "--recovery")
      recovery = true;
    else if (std::string_view(argv[i]) == "--late-first-rescan")
      late_first_rescan = true;
    else if (std::string_view(argv[i]) == "--program-dir" && i + 1 < argc)
      program_dir = argv[++i];
    else if (std::string_view(argv[i]) == "--fault" && i + 1 < argc)
      parse_fault(argv[++i]);
    else
      claim_hold_ms = std::stoll(argv[i]);
  }
  // Without --program-dir, the test's own program folder (ZV_TEST_PROGRAM_DIR), never the build's.
  if (!program_dir.empty())
    core::_set_program_dir_for_tests(program_dir);
  else if (const char* dir = std::getenv("ZV_TEST_PROGRAM_DIR"); dir && *dir)
    core::_set_program_dir_for_tests(dir);
  if (late_first_rescan) {
    // The first idle rescan comes 50 s late (on the worker's clock): a request the test puts in
    // the queue goes the listener's road, not the rescan's.
    serve::detail::rescan_jitter_sec = [first = true, jitter = serve::detail::rescan_jitter_sec]() mutable {
      if (!first) return jitter();
      first = false;
      return 50.0;
    };
  }
  core::_init_paths();
  core::_init_queue_state();
  control::_init_controls();
  outside::auth::v2_flow::init_auth();
  serve::_install_server_exit_hook();
  serve::set_version_hooks({.device_version_fields = [] {
    return Record{{"version", "9.9.9-test"}, {"updateAvailable", Record()}, {"sourceCheckout", true}};
  }});
  if (!serve_port && !cloud::init_firebase()) {
    std::fprintf(stderr, "no Firestore client\n");
    return 3;
  }
  if (claim_hold_ms > 0 || faulted("claim"))
    serve::detail::after_claim = [claim_hold_ms](const std::string& doc_id) {
      if (claim_hold_ms > 0) {
        std::printf("CLAIMED %s\n", doc_id.c_str());
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(claim_hold_ms));
      }
      at_step("claim");
    };
  if (faulted("hand-off")) serve::detail::before_hand_off = [](const std::string&) { at_step("hand-off"); };
  if (faulted("read-back")) serve::detail::before_hand_off_read_back = [] { at_step("read-back"); };
  if (faulted("funnel")) {
    // The kill and the dropped client before the funnel looks for the client; a store fault on
    // the thread of its read.
    serve::detail::before_funnel_read = [] { at_step("funnel"); };
    serve::detail::at_funnel_read = [] {
      if (const Fault* f = g_funnel_fault.exchange(nullptr)) arm(*f, "BatchGetDocuments");
    };
  }
  const std::string device = core::load_device_id().value_or("");
  const bool own_folders = !program_dir.empty();
  serve::set_run_slot([hold_ms, device, stop_exit, own_folders](run::RunParams p) -> asio::awaitable<void> {
    const std::string rid = p.research_id.value_or("");
    auto db = cloud::_firebase_db.load();
    Record record{{"worker", core::WORKER_ID}, {"pid", static_cast<long long>(::getpid())}, {"researchId", rid}};
    if (own_folders) {
      record["resumeDir"] = p.resume_dir ? p.resume_dir->string() : std::string();
      record["runId"] = p.run_id.value_or("");
      if (!p.resume_dir && p.run_id) std::filesystem::create_directories(core::_queues_dir() / *p.run_id);
    }
    auto write = [db, device, rid, record] {
      db->document("devices/" + device + "/test_runs/" + rid + "-" + std::to_string(::getpid())).set(record);
    };
    co_await core::run_blocking(std::move(write));
    if (stop_exit) {
      auto stop = [device, uid = p.uid.value_or(""), rid] { stop_and_exit(device, uid, rid); };
      co_await core::run_blocking(std::move(stop));
    }
    if (hold_ms >= 0) {
      // Held for its length on the worker's clock, or until a Stop ends it as it ends a run (the
      // exit after a Stop waits for the run).
      for (long long left = hold_ms; left > 0 && !control::_controls.is_stop(); left -= 50)
        co_await core::wait_clock().sleep(std::chrono::milliseconds(std::min(left, 50LL)));
    } else {
      const std::filesystem::path release = std::filesystem::path(std::getenv("HOME")) / ("release-" + rid);
      while (!std::filesystem::exists(release)) co_await core::wait_clock().sleep(std::chrono::milliseconds(50));
    }
    // A run that was not stopped ends as one at its hand-over does: the research "ongoing" with
    // `beDone` (else the worker ends a research its run left open).
    if (!control::_controls.is_stop() && p.uid && !rid.empty()) {
      auto handed_over = [uid = *p.uid, rid] { cloud::_update_research_doc(uid, rid, Record{{"beDone", true}}); };
      co_await core::run_blocking(std::move(handed_over));
    }
  });
  if (serve_port) {
    core::install_interrupt_handler("");
    core::_PROG = "zelvane";
    if (recovery) serve::_install_recovery();
    serve::ServeSlots slots = serve::serve_slots();
    slots.start_device_command_listener = [](const std::string&, const std::string& dev) {
      // The served start-up attaches it after the snapshot's jobs were restored, when a fault of
      // the funnel may have dropped the client.
      auto db = cloud::_firebase_db.load();
      if (!db) return std::optional<firebase::ListenerRegistration>();
      return std::optional<firebase::ListenerRegistration>(
          db->collection("devices/" + dev + "/commands").on_snapshot([](const firebase::WatchSnapshot&) {}));
    };
    serve::set_serve_slots(std::move(slots));
    if (hang_supervised)
      serve::set_serve_hooks({.detect_supervised = [] {
        std::this_thread::sleep_for(std::chrono::hours(1));
        return true;
      }});
    if (break_listen) std::thread([port = *serve_port] { break_listen_when_asked(port); }).detach();
    bool returned = false;
    asio::co_spawn(core::loop(), serve::run_server(*serve_port), [&returned](std::exception_ptr e) {
      if (e) std::printf("SERVE FAILED\n");
      returned = !e;
      core::loop().stop();
    });
    std::printf("READY\n");
    std::fflush(stdout);
    core::run_loop();
    std::printf("SERVED watch=%s\n", serve::_device_cmd_watch ? "held" : "cleared");
    std::fflush(stdout);
    // The hanging supervised check still holds a pool thread that an ordinary exit would join.
    std::_Exit(returned ? 0 : 1);
  }
  auto handles = serve::setup_job_worker();
  serve::start_firestore_start_listener(handles.queue);
  std::unique_ptr<serve::LocalApi> api;
  if (api_port) {
    api = std::make_unique<serve::LocalApi>(*api_port);
    if (const std::string error = api->bind(); !error.empty()) {
      std::fprintf(stderr, "cannot bind the local API: %s\n", error.c_str());
      return 4;
    }
    std::printf("API %d\n", api->port());
    std::thread([raw = api.get()] { raw->serve(); }).detach();
  }
  std::vector<core::Task> loops;
  if (liveness) {
    if (core::WORKER_ID == 1) loops.push_back(core::Task::start(serve::_heartbeat_loop()));
    loops.push_back(core::Task::start(serve::_revoked_recovery_loop()));
    loops.push_back(core::Task::start(serve::_firebase_reconnect_loop()));
  }
  std::printf("READY\n");
  std::fflush(stdout);
  core::run_loop();
  return 0;
}
