// One served worker for the process tests: the request intake's listener, the job worker and
// a recording run, on the device the test paired in its HOME (the emulators named in the
// environment). Usage: zvtest_serve_worker <worker id> <run hold ms> [<hold after claim ms>]
// Each run writes devices/<device>/test_runs/<research id>-<pid> {worker, pid, researchId}
// and then holds. "READY" on standard output once the listener is up.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cloud/connection.hpp"
#include "cloud/research_doc.hpp"
#include "control/controls.hpp"
#include "core/device_config.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "core/worker.hpp"
#include "outside/auth.hpp"
#include "serve/intake.hpp"
#include "serve/job_worker.hpp"
#include "serve/server_exit.hpp"

using namespace zv;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <worker id> <run hold ms> [<hold after claim ms>]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  core::WORKER_ID = std::stoi(argv[1]);
  const long long hold_ms = std::stoll(argv[2]);
  const long long claim_hold_ms = argc > 3 ? std::stoll(argv[3]) : 0;
  core::_init_paths();
  core::_init_queue_state();
  control::_init_controls();
  outside::auth::v2_flow::init_auth();
  serve::_install_server_exit_hook();
  if (!cloud::init_firebase()) {
    std::fprintf(stderr, "no Firestore client\n");
    return 3;
  }
  if (claim_hold_ms > 0)
    serve::detail::after_claim = [claim_hold_ms](const std::string& doc_id) {
      std::printf("CLAIMED %s\n", doc_id.c_str());
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(claim_hold_ms));
    };
  const std::string device = core::load_device_id().value_or("");
  serve::set_run_slot([hold_ms, device](run::RunParams p) -> asio::awaitable<void> {
    const std::string rid = p.research_id.value_or("");
    auto db = cloud::_firebase_db.load();
    auto write = [db, device, rid] {
      db->document("devices/" + device + "/test_runs/" + rid + "-" + std::to_string(::getpid()))
          .set({{"worker", core::WORKER_ID}, {"pid", static_cast<long long>(::getpid())}, {"researchId", rid}});
    };
    co_await core::run_blocking(std::move(write));
    co_await core::wait_clock().sleep(std::chrono::milliseconds(hold_ms));
  });
  auto handles = serve::setup_job_worker();
  serve::start_firestore_start_listener(handles.queue);
  std::printf("READY\n");
  std::fflush(stdout);
  core::run_loop();
  return 0;
}
