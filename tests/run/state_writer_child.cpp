// A worker process for the run-state file tests: records phase durations, or rewrites a run
// folder's checkpoint and meta record and the analytics history in a loop until killed.
//   state_writer_child record <count>
//   state_writer_child rewrite <run folder>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cloud/analytics.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "run/checkpoint.hpp"
#include "run/meta.hpp"

int main(int argc, char** argv) {
  using namespace zv;
  if (argc < 3) return 2;
  core::_init_paths();
  const std::string mode = argv[1];
  if (mode == "record") {
    const int count = std::atoi(argv[2]);
    for (int i = 0; i < count; ++i) cloud::record_phase_duration(i % 4, 60 + i, "w" + std::to_string(::getpid()));
    return 0;
  }
  if (mode == "rewrite") {
    const std::filesystem::path dir = argv[2];
    // Files large enough that each write takes a while, so kills land inside writes.
    core::write_file_atomic(dir / "documents" / "chatgpt.md",
                            "# Report\n" + std::string(2000, 'r') + " https://a.test/x\n");
    const std::string topic(2 << 20, 't');
    if (!std::filesystem::exists(core::ANALYTICS_PATH)) {
      Record runs = Record::array();
      for (int i = 0; i < 4000; ++i)
        runs.push_back(Record{{"phase", 1}, {"agent", "seed"}, {"durationSec", 60}, {"timestamp", i}});
      std::filesystem::create_directories(core::ANALYTICS_PATH.parent_path());
      core::write_file_atomic(core::ANALYTICS_PATH, core::dumps_indented(Record{{"runs", runs}}, 2));
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    for (long i = 0;; ++i) {
      run::save_checkpoint(dir, 1 + static_cast<int>(i % 3), Record{{"topic", topic}, {"round", i}});
      cloud::record_phase_duration(static_cast<int>(i % 4), 30.0 + static_cast<double>(i));
      run::save_meta_with(dir, topic, static_cast<int>(i % 4), "ongoing", std::nullopt, {});
    }
  }
  return 2;
}
