#include "cli/module_load.hpp"
#include "cli/self_update.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "browser/cua/hotspot_hints.hpp"
#include "browser/hooks.hpp"
#include "browser/login_check.hpp"
#include "cli/pair_stages.hpp"
#include "cli/version.hpp"
#include "cloud/analytics.hpp"
#include "cloud/end_writes.hpp"
#include "cloud/outbox.hpp"
#include "cloud/device_meta.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/ordered_writer.hpp"
#include "control/browser_pause.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/followup.hpp"
#include "control/runtime.hpp"
#include "core/console.hpp"
#include "core/context_strip.hpp"
#include "core/interrupt.hpp"
#include "core/paths.hpp"
#include "core/plugins.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "core/titles.hpp"
#include "core/worker.hpp"
#include "outside/auth.hpp"
#include "outside/models.hpp"
#include "phases/brief/artifact.hpp"
#include "phases/brief/paste.hpp"
#include "phases/extraction/hooks.hpp"
#include "phases/poller/round_robin.hpp"
#include "phases/recording/record_agent.hpp"
#include "phases/restart/restart.hpp"
#include "serve/job_worker.hpp"
#include "serve/device_commands.hpp"
#include "serve/queue_load.hpp"
#include "serve/rehydrate.hpp"
#include "phases/setup/chatgpt.hpp"
#include "phases/setup/claude.hpp"
#include "phases/setup/gemini.hpp"
#include "run/hand_over.hpp"
#include "run/pipeline.hpp"
#include "run/phase0.hpp"
#include "run/stages.hpp"
#include "serve/run_context.hpp"
#include "serve/server.hpp"
#include "supervisor/platform_probe.hpp"
#include "supervisor/ports.hpp"
#include "supervisor/processes.hpp"
#include "serve/server_exit.hpp"
#include "serve/version_hooks.hpp"
#include "phases/narrator/narrator.hpp"
#include "phases/narrator/text_call.hpp"

namespace zv::cli {

using namespace zv::core;

namespace {

bool g_loaded = false;

bool has_fd(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Steps 4 and 5: a plug-in that fails leaves its layer off and says so in one line.
std::shared_ptr<Plugin> load_optional_plugin(std::string_view name,
                                             std::string_view failure_prefix) {
  std::string error;
  auto plugin = _load_plugin(name, _program_dir(), &error);
  if (!plugin && has_fd(STDOUT_FILENO)) {
    std::string line = std::string(failure_prefix) + error + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
  return plugin;
}

// Step 6: whole lines reach the terminal or log file at once. Bytes pass through unchanged
// (text is UTF-8 throughout the program).
void set_up_streams() {
  if (has_fd(STDOUT_FILENO)) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  if (has_fd(STDERR_FILENO)) std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

}  // namespace

bool module_loaded() { return g_loaded; }

void install_brief_delivery_hooks() {
  zv::browser::set_browser_hooks({.grant_clipboard_permission = &zv::phases::_grant_clipboard_permission});
  zv::control::set_verified_paste_hook(&zv::phases::verified_paste_brief);
}

void register_host_functions() {
  //    The vision plug-in's model identifiers, key resolver and HTTP client.
  register_host_function(ZV_HOST_VISION_LIGHT_MODEL, reinterpret_cast<void*>(+[]() -> const char* {
                           return outside::models::VISION_LIGHT_MODEL.c_str();
                         }));
  register_host_function(ZV_HOST_VISION_HEAVY_MODEL, reinterpret_cast<void*>(+[]() -> const char* {
                           return outside::models::VISION_HEAVY_MODEL.c_str();
                         }));
  register_host_function(ZV_HOST_RESOLVE_API_KEY, reinterpret_cast<void*>(&_host_resolve_api_key));
  register_host_function(ZV_HOST_HTTP_REQUEST, reinterpret_cast<void*>(&_host_http_request));
  //    The narration plug-in (opened on first use) finds its models and key resolver the same way.
  register_host_function(ZV_HOST_GEMINI_NARRATE_MODEL, reinterpret_cast<void*>(+[]() -> const char* {
                           return outside::models::GEMINI_NARRATE.c_str();
                         }));
  register_host_function(ZV_HOST_GEMINI_NARRATE_FALLBACK_MODEL,
                         reinterpret_cast<void*>(+[]() -> const char* {
                           return outside::models::GEMINI_NARRATE_FALLBACK.c_str();
                         }));
  register_host_function(ZV_HOST_RESOLVE_GEMINI_API_KEY,
                         reinterpret_cast<void*>(&_host_resolve_gemini_api_key));
}

void install_program_hooks() {
  //    Core's title and summary cascade asks the outside module `models` for its models.
  _set_cascade_models({.claude = [] { return outside::models::TITLE_HAIKU; },
                       .gemini = [] { return outside::models::GEMINI_TEXT; }});
  //    The API keys and the title and summary writers read and write through the process's
  //    Firestore client and the current run's identity.
  zv::cloud::_install_research_doc_hooks();
  zv::cloud::_init_end_writes();  // the outbox's rule of a status end
  zv::run::_init_hand_over();     // the outbox's rule of a hand-over, and its check of a folder handing over
  zv::serve::_init_job_end_rule();  // the outbox's rule of a job's end
  zv::serve::_init_run_folder_name_rule();  // the outbox's rule of a take-up's run folder name
  zv::serve::_init_rehydrate_stop_rule();  // the outbox's rule of a start-up stop, and its folder's records
  //    The command banners read the device document through the client or as the device user.
  zv::cloud::_install_device_meta_services();
  //    The emitter: the run state's event id and phase, the decision cards' disarm (and the
  //    blocker cards of computer use), the phase durations.
  zv::control::_install_runtime_hooks();
  zv::control::_init_decision_cards();
  zv::cloud::_init_analytics();
  //    The "Next" block's update row asks the command line's version check.
  _set_version_hooks({.newer_version = [] { return _newer_version_notice(); },
                      .installed_version = [] { return _zv_version(); }});
  //    The resume asks the session checks whether a reopened conversation is signed in.
  zv::control::set_auth_check_hook(&zv::browser::session_expiry);
  //    Brief delivery: the browser's clipboard grant, and the verified paste of follow-ups.
  install_brief_delivery_hooks();
  //    The page readers' HTML-to-Markdown conversion and selector route.
  zv::phases::install_extraction_hooks();
  //    The Phase 2 poller's report extractors, its recording of a finished agent (and its
  //    parked decisions), and its hard restart of one agent.
  {
    auto table = zv::phases::default_round_robin_neighbours();
    zv::phases::install_recording_neighbours(table);
    zv::phases::install_restart_neighbours(table);
    zv::phases::set_round_robin_neighbours(std::move(table));
  }
  //    The device queue: the rest keep-alive's position and estimate, and the emitter's
  //    recompute of the waiting requests after a phase start.
  zv::serve::_install_queue_hooks();
  //    The Deep Research set-ups that a reloaded tab runs again (the set-up table's entries).
  zv::phases::_register_chatgpt_setup();
  zv::phases::_register_gemini_setup();
  zv::phases::_register_claude_setup();
  //    Run control's stops end the worker through the intake's exit.
  zv::serve::_install_server_exit_hook();
  //    The start-up attaches the device-command listener.
  zv::serve::_install_device_commands();
  //    The start-up's background loops and its recovery of interrupted runs, and the rescan the
  //    job worker launches after every job.
  zv::serve::_install_recovery();
  //    The worker's heartbeat and update reports read the versions and the waiter's pid here.
  zv::serve::set_version_hooks({.device_version_fields = [] { return _device_version_fields(); },
                                .device_version_fields_fresh = [] { return _device_version_fields(true); },
                                .installed_version = [] { return _zv_version(); },
                                .serving_version = [] { return _serving_version(); },
                                .pid_alive = [](long long pid) { return _pid_alive(pid); }});
  //    The worker's banner and port probe ask the supervisor layer.
  zv::serve::set_serve_hooks({.detect_supervised = [] { return zv::supervisor::_detect_supervised(); },
                              .wait_for_port_free = [](int port, double max_wait_s) {
                                return zv::supervisor::_wait_for_port_free(port, max_wait_s);
                              },
                              .enumerate_research_py_procs = [] {
                                std::vector<zv::serve::ProgramProc> out;
                                for (const auto& p : zv::supervisor::_enumerate_research_py_procs())
                                  out.push_back({static_cast<long long>(p.pid), p.role});
                                return out;
                              },
                              .perform_self_update = [](bool force_check, bool restart_after) {
                                return _perform_self_update(force_check, restart_after);
                              }});
  //    The run binds its research document through the intake's per-run context.
  zv::run::set_run_hooks(
      {.setup_firestore_run =
           [](const std::string& uid, const std::string& research_id, const std::string& run_id,
              std::optional<std::int64_t> request_ms) {
             zv::serve::setup_firestore_run(uid, research_id, std::nullopt, run_id, request_ms);
           },
       .teardown_firestore_run = [] { zv::serve::teardown_firestore_run(); }});
  //    The run's stages after its set-up, in order.
  zv::run::set_run_stages({zv::run::run_phase0, zv::run::run_phase1_stage, zv::run::run_phase2_stage,
                           zv::run::run_phase3_stage, zv::run::run_end_stage});
  //    The alert copy's text-model call is the narrator's.
  zv::phases::install_text_narrator();
  //    The emitter starts the live narrator at each phase start and stops it at the end.
  zv::phases::install_narrator_hooks();
  //    Pairing goes on after its handshake with On Startup, the keys, the sign-ins and Ready.
  set_pair_stages(&_continue_pair_stages_2_to_5);
}

void read_environment_settings() {
  outside::models::init_models();
  outside::auth::v2_flow::init_auth();
  _read_int_settings();
  _read_security_settings();
}

void load_module(int argc, char** argv) {
  if (g_loaded) return;

  // 1. The standard facilities are linked with the module: nothing to load at run time.

  // 2. Prompt texts of the computer-use missions (outside module `prompts`): constants linked
  //    with the module, nothing to bind at run time.
  // 3. Model identifiers and model-policy functions (outside module `models`).
  outside::models::init_models();
  //    The account-link module's project id, web API key and web-app address.
  outside::auth::v2_flow::init_auth();

  // 4, 5. The optional plug-ins (each routed into the program's log as it opens), and the host
  //       functions they look up.
  register_host_functions();
  _vision = load_optional_plugin("vision", "[vision] import failed (shadow disabled): ");
  mendrel =
      load_optional_plugin("mendrel", "[mendrel] import failed (self-heal shadow disabled): ");

  // 6. Console streams.
  set_up_streams();

  // 7. Worker 1's browser profile.
  _init_profile_dir();
  // 8. How to run the program again.
  _PROG = _prog_name(argc > 0 ? argv[0] : nullptr);
  // 9. The command-line entry replaces it for a numbered worker.
  WORKER_ID = 1;

  // 10. The remaining module-level state, in this order. A later subsystem adds the call
  //     that creates its own state at its place below.
  _init_use_color();     // whether standard output is a terminal
  _read_int_settings();  // screen size, polling and time limits
  _init_paths();         // path constants of the state and program folders
  _init_queue_state();   // `_QUEUE_STATE` and the three locks
  _cli_mode = false;
  zv::control::_init_controls();  // `_controls`
  zv::control::_init_runtime();   // `_runtime`
  _init_tier_escalations();       // `_tier_escalations`
  _read_security_settings();      // `_SECURITY_DENY_HOSTS` and the two security switches
  _init_recent_events();          // `_recent_events`
  zv::browser::_init_hotspot_hints();  // `_HOTSPOT_VISION_HINTS`, "1a-select-pro" from the policy
  _init_boot_version();  // `_BOOT_VERSION`; empty when the version lookup fails

  // 11. Every hook table, slot and neighbour table.
  install_program_hooks();

  g_loaded = true;
}

namespace {

// An error that escaped the command: one line on standard error (what failed; the error's own
// text carries the fix where one is known) and status 1, never an abort.
int report_command_failure(const std::string& what) {
  std::fflush(stdout);
  std::string line = (_PROG.empty() ? std::string("zelvane") : _PROG) + ": error: " +
                     (what.empty() ? std::string("the command failed with an unknown error") : what);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace

std::string _cancelled_text() {
  return "\n  " + _c(_DIM, "Cancelled.") + "  " + _c(_DIM, "Re-run when ready.") + "\n";
}

int direct_run(int argc, char** argv, int (*entry)(int, char**)) {
  const std::string cancelled = _cancelled_text();
  // Ctrl+C sets the interrupt event; the command unwinds and ends with KeyboardInterrupt.
  install_interrupt_handler(cancelled);
  int status = 0;
  bool interrupted = false;
  try {
    status = entry(argc, argv);
    interrupted = interrupt_requested();
  } catch (const KeyboardInterrupt&) {
    interrupted = true;
  } catch (const SystemExit& e) {
    status = e.code;
  } catch (const std::exception& e) {
    status = report_command_failure(e.what());
  } catch (...) {
    status = report_command_failure("");
  }
  if (interrupted) {
    std::fflush(stdout);
    std::fputs(cancelled.c_str(), stdout);
    std::fflush(stdout);
    status = 130;
  }
  // Events and statuses queued just before the end still reach Firestore (within a bound); what
  // the outbox has not landed yet stays in its file for the next start.
  cloud::drain_writers_at_exit();
  cloud::outbox::stop_trying();
  return status;
}

}  // namespace zv::cli
