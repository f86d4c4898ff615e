/*
 * Gives the command line one narrow door to the core and supervisor layers: nearly each function
 * hands its call straight to the owning module and keeps no state here. The setters write the core
 * globals themselves, so a worker id or mode set through them is what the core's own code sees
 * from then on.
 */
#include "cli/standins.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/api_keys_env.hpp"
#include "core/banner.hpp"
#include "core/device_config.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "core/worker.hpp"
#include "supervisor/platform_probe.hpp"
#include "supervisor/supervisor_status.hpp"

namespace zv::cli::standin {

std::string checkout_invocation() { return std::string(core::_CHECKOUT_INVOCATION); }

std::string prog() { return core::_PROG; }

std::filesystem::path state_dir() { return core::_STATE_DIR; }

void ensure_state_dir() { core::make_state_dir(); }

std::filesystem::path program_dir() { return core::_program_dir(); }

// Asks the loader which file holds this very function, so the answer is the binary or library this
// code was linked into, whatever the working folder. Throws when the loader cannot name it, and
// canonical throws too when the named file no longer exists.
std::filesystem::path module_file_resolved() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&module_file_resolved), &info) != 0 && info.dli_fname)
    return std::filesystem::canonical(info.dli_fname);
  throw std::runtime_error("main module file not known");
}

std::filesystem::path env_file_default_path() { return core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH; }

std::filesystem::path profile_dir() { return core::PROFILE_DIR; }

std::filesystem::path running_version_path() { return core::_RUNNING_VERSION_PATH; }

void set_worker_id(int id) { core::WORKER_ID = id; }
int worker_id() { return core::WORKER_ID; }
void set_cli_mode(bool on) { core::_cli_mode = on; }
bool cli_mode() { return core::_cli_mode; }

std::string rule(std::string_view ch, std::string_view color, int max_width) {
  return core::_rule(ch, color, max_width);
}

void branded_header(std::string_view tagline_text, std::string_view tagline_color,
                    std::string_view tagline_gloss) {
  core::_branded_header(tagline_text, tagline_color, tagline_gloss);
}

std::string supervisor_platform() { return supervisor::_supervisor_platform(); }

bool supervisor_installed() { return supervisor::_supervisor_installed(); }

void migrate_state_to_home() { core::_migrate_state_to_home(); }
void migrate_legacy_api_keys() { core::_migrate_legacy_api_keys(); }

}  // namespace zv::cli::standin
