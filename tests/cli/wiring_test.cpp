// The program's wiring: the module load, exactly as the launcher calls it, fills every hook
// table, slot and neighbour table of every folder, each member with a function. Nothing is
// installed here; a member the load leaves empty is named.
#include <gmock/gmock.h>

#include "browser/extraction_hooks.hpp"
#include "browser/hooks.hpp"
#include "cli/module_load.hpp"
#include "cli/pair.hpp"
#include "cloud/device_meta.hpp"
#include "cloud/events.hpp"
#include "cloud/outbox.hpp"
#include "cloud/resting.hpp"
#include "control/alert_copy.hpp"
#include "control/browser_pause.hpp"
#include "control/card_hooks.hpp"
#include "control/commands.hpp"
#include "control/followup.hpp"
#include "core/cloud_hooks.hpp"
#include "core/context_strip.hpp"
#include "core/plugins.hpp"
#include "core/titles.hpp"
#include "phases/hv/setup_table.hpp"
#include "phases/model_policy.hpp"
#include "phases/phase2/phase2.hpp"
#include "phases/poller/round_robin.hpp"
#include "run/phase0.hpp"
#include "run/pipeline.hpp"
#include "run/stages.hpp"
#include "serve/job_worker.hpp"
#include "serve/server.hpp"
#include "serve/version_hooks.hpp"
#include "testkit/testkit.hpp"

namespace zv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both statics live until the process ends, so the temporary home still exists, and HOME still
// names it, while the tables filled here stay in use after the return. The variable is built
// second and so goes first, before the directory it points to.
void load_as_the_launcher_does() {
  static testkit::TempDir home;
  static testkit::ScopedEnv h("HOME", home.path().string());
  char arg0[] = "zelvane";
  char* argv[] = {arg0, nullptr};
  // The capture has to end before the assertion below; the text is dropped, since only the load's
  // effect on the tables matters here.
  testing::internal::CaptureStdout();
  cli::load_module(1, argv);
  testing::internal::GetCapturedStdout();
  // A fatal assertion ends only this helper. The calling test goes on to its table checks with the
  // failure already recorded.
  ASSERT_TRUE(cli::module_loaded());
}

// The load must come first: both arrays below read the hooks once, while they are being
// initialised, and would keep the empty state otherwise.
TEST(Wiring, TheModuleLoadFillsEveryTable) {
  load_as_the_launcher_does();
  // An empty list means a complete table. On a mismatch the matcher prints the list, so the
  // message carries the names of the missing members next to the table's name.
  struct Table {
    const char* name;
    std::vector<std::string> unset;
  } tables[] = {
      {"core::CloudHooks", unset_members(core::cloud_hooks())},
      {"core::CascadeModels", unset_members(core::_cascade_models())},
      {"core::VersionHooks", unset_members(core::_version_hooks())},
      {"core host functions", core::unregistered_host_functions()},
      {"cloud::DeviceMetaServices", unset_members(cloud::_device_meta_services())},
      {"cloud::EmitterHooks", unset_members(cloud::emitter_hooks())},
      {"cloud::QueueEstimates", unset_members(cloud::queue_estimates())},
      {"control::CardHooks", unset_members(control::card_hooks())},
      {"browser::BrowserHooks", unset_members(browser::browser_hooks())},
      {"browser::ExtractionHooks", unset_members(browser::extraction_hooks())},
      {"phases::RoundRobinNeighbours", unset_members(phases::round_robin_neighbours())},
      {"phases::Phase2Neighbours", unset_members(phases::phase2_neighbours())},
      {"phases::ModelPolicy", unset_members(phases::p2_policy())},
      {"run::RunHooks", unset_members(run::run_hooks())},
      {"run::StagePhaseCalls", unset_members(run::stage_phase_calls())},
      {"serve::ServeHooks", unset_members(serve::serve_hooks())},
      {"serve::ServeSlots", unset_members(serve::serve_slots())},
      {"serve::VersionHooks", unset_members(serve::version_hooks())},
  };
  // A non-fatal check, so one run reports every incomplete table.
  for (const auto& t : tables) EXPECT_THAT(t.unset, IsEmpty()) << t.name;

  // A slot is a single callable with no members to name, so a yes or no is enough. The casts ask
  // whether something is stored and call nothing.
  struct Slot {
    const char* name;
    bool set;
  } slots[] = {
      {"control::ServerExitHook", static_cast<bool>(control::server_exit_hook())},
      {"control::AuthCheckFn", static_cast<bool>(control::auth_check_hook())},
      {"control::TextNarratorFn", static_cast<bool>(control::text_narrator())},
      {"control::VerifiedPasteFn", static_cast<bool>(control::verified_paste_hook())},
      {"serve::RunSlot", static_cast<bool>(serve::run_slot())},
      {"serve::RescanSlot", static_cast<bool>(serve::rescan_slot())},
      {"cli::PairStages", static_cast<bool>(cli::pair_stages())},
      {"cloud::outbox handing-over check", static_cast<bool>(cloud::outbox::handing_over_check())},
  };
  for (const auto& s : slots) EXPECT_TRUE(s.set) << s.name;

  // The Deep Research set-up that a reloaded tab runs again, for each site.
  EXPECT_THAT(phases::setup_entry_keys(), ElementsAre("chatgpt", "claude", "gemini"));
  // The run's stages after its set-up, in order.
  using StageFn = asio::awaitable<void> (*)(run::RunContext&);
  // Stored callables cannot be compared with one another, so the plain function pointers are taken
  // out and compared instead.
  std::vector<StageFn> stages;
  for (const auto& stage : run::run_stages()) {
    // This yields null unless the stage holds exactly this pointer type; a lambda, for example,
    // gives null. The null is kept in the list so that the mismatch shows at its own position.
    const StageFn* fn = stage.target<StageFn>();
    stages.push_back(fn ? *fn : nullptr);
  }
  // Checks the count as well as the order: an extra, missing or swapped stage fails.
  EXPECT_THAT(stages, ElementsAre(&run::run_phase0, &run::run_phase1_stage, &run::run_phase2_stage,
                                  &run::run_phase3_stage, &run::run_end_stage));
}

}  // namespace
}  // namespace zv
