// One research run as a served worker's job runs it, in a process of its own that the
// end-to-end test starts, watches and may kill. It loads the module, aims the browser launch
// at the test Chromium, connects to Firestore with the device's stored credentials, and calls
// `run_pipeline` with the job worker's keywords, under a scaled wait clock.
//
//   zvtest_e2e_driver SPEC.json
//     {"program_dir": "...",                      run folders go under <program_dir>/queues
//      "browser": {"executable", "args": [...], "log"},
//      "clock_divisor": 20,
//      "job": {"topic", "email", "config", "run_id", "uid", "research_id"} or {"resume_dir", ...},
//      "await_dispatch": true}                     wait for the hand-over POST before leaving
//
// Exit codes: 0 the run returned, 2 a bad spec, 3 no Firestore client, 4 the run threw.
#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>

#include "browser/launch_options.hpp"
#include "cli/module_load.hpp"
#include "cloud/connection.hpp"
#include "cloud/fe_trigger.hpp"
#include "cloud/ordered_writer.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/record.hpp"
#include "core/record_fields.hpp"
#include "run/pipeline.hpp"
#include "testkit/wait_clocks.hpp"

namespace {

using zv::Record;

std::optional<std::string> opt_text(const Record& job, const char* key) {
  if (!job.contains(key) || !job[key].is_string()) return std::nullopt;
  return job[key].get<std::string>();
}

// The job worker's keywords, from the job record.
zv::run::RunParams params_of(const Record& job) {
  zv::run::RunParams p;
  p.topic = zv::core::text_at(job, "topic");
  p.verbose = true;
  p.email = opt_text(job, "email").value_or("");
  if (auto dir = opt_text(job, "resume_dir")) p.resume_dir = std::filesystem::path(*dir);
  if (job.contains("config") && !job["config"].is_null()) p.config = job["config"];
  p.run_id = opt_text(job, "run_id");
  p.uid = opt_text(job, "uid");
  p.research_id = opt_text(job, "research_id");
  return p;
}

std::mutex g_mu;
std::condition_variable g_cv;
int g_dispatches = 0;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SPEC.json\n", argv[0]);
    return 2;
  }
  auto spec = zv::core::parse_record(zv::core::read_file(argv[1]).value_or(""));
  if (!spec || !spec->is_object()) {
    std::fprintf(stderr, "unreadable spec %s\n", argv[1]);
    return 2;
  }
  zv::cli::load_module(argc, argv);
  zv::core::_set_program_dir_for_tests(zv::core::text_at(*spec, "program_dir"));
  zv::core::_init_paths();

  const Record browser = spec->value("browser", Record::object());
  zv::browser::_set_launch_override_for_tests(zv::browser::LaunchOverride{
      zv::core::text_at(browser, "executable"),
      browser.value("args", Record::array()).get<std::vector<std::string>>(),
      zv::core::text_at(browser, "log")});
  zv::testkit::ScaledClock clock(spec->value("clock_divisor", 20));

  zv::cloud::detail::on_dispatch_done = [] {
    std::lock_guard lock(g_mu);
    ++g_dispatches;
    g_cv.notify_all();
  };
  if (!zv::cloud::init_firebase()) {
    std::fprintf(stderr, "no Firestore client from the stored credentials\n");
    return 3;
  }

  int status = 0;
  auto& io = zv::core::loop();
  auto run = asio::co_spawn(io, zv::run::run_pipeline(params_of(spec->value("job", Record::object()))),
                            asio::use_future);
  while (run.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  try {
    run.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "run_pipeline threw: %s\n", e.what());
    status = 4;
  }
  if (spec->value("await_dispatch", false)) {
    std::unique_lock lock(g_mu);
    if (!g_cv.wait_for(lock, std::chrono::seconds(120), [] { return g_dispatches > 0; }))
      std::fprintf(stderr, "no hand-over dispatch ended\n");
  }
  zv::cloud::drain_writers_at_exit(std::chrono::seconds(60));
  std::fflush(stdout);
  return status;
}
