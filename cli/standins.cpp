#include "cli/standins.hpp"

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/paths.hpp"
#include "core/state.hpp"
#include "core/worker.hpp"

namespace zv::cli::standin {

namespace {

int terminal_columns() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

std::string checkout_invocation() { return std::string(core::_CHECKOUT_INVOCATION); }

std::string prog() { return core::_PROG; }

std::filesystem::path state_dir() { return core::_STATE_DIR; }

void ensure_state_dir() { core::make_state_dir(); }

std::filesystem::path program_dir() { return core::_program_dir(); }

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
  int width = std::max(10, std::min(max_width, terminal_columns() - 4));
  std::string bar;
  for (int i = 0; i < width; ++i) bar += ch;
  return core::_c(color, bar);
}

void branded_header(std::string_view tagline_text, std::string_view tagline_color, std::string_view tagline_gloss) {
  using namespace core;
  std::string bar = rule("\u2501");
  std::string out;
  out += "\n";
  out += "  " + bar + "\n";
  out += "\n";
  out += std::string(19, ' ') + _c(_BOLD + _ACCENT, "ZELVANE") + "\n";
  out += std::string(16, ' ') + _c(tagline_color, "\u25c6") + "  " + _c(tagline_color, tagline_text) + " " +
         _c(_DIM, "\u00b7") + " " + _c(_DIM, tagline_gloss) + "\n";
  out += "\n";
  out += "  " + bar + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

std::string supervisor_platform() { return "Linux"; }

bool supervisor_installed() {
  std::error_code ec;
  return std::filesystem::exists(core::_SUPERVISOR_UNIT_PATH, ec);
}

void migrate_state_to_home() {}
void migrate_legacy_api_keys() {}

}  // namespace zv::cli::standin
