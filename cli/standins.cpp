#include "cli/standins.hpp"

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/text.hpp"

namespace zv::cli::standin {

namespace {

int g_worker_id = 1;
bool g_cli_mode = false;

std::filesystem::path home_dir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  return "/";
}

// The first word of this process's command line.
std::string argv0() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.substr(0, all.find('\0'));
}

int terminal_columns() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

std::string checkout_invocation() { return "./" + std::string(core::_LAUNCHER_FILE_NAME); }

std::string prog() {
  try {
    std::string name = argv0();
    auto slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    std::string lower = core::to_lower_ascii(name);
    if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0) lower.resize(lower.size() - 4);
    if (lower == "zelvane") return "zelvane";
  } catch (...) {
  }
  return checkout_invocation();
}

std::filesystem::path state_dir() { return home_dir() / ".zelvane"; }

void ensure_state_dir() {
  auto dir = state_dir();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  std::filesystem::create_directories(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "mkdir " + dir.string());
}

std::filesystem::path program_dir() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&program_dir), &info) != 0 && info.dli_fname)
    return std::filesystem::absolute(info.dli_fname).parent_path();
  return std::filesystem::current_path();
}

std::filesystem::path module_file_resolved() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&module_file_resolved), &info) != 0 && info.dli_fname)
    return std::filesystem::canonical(info.dli_fname);
  throw std::runtime_error("main module file not known");
}

std::filesystem::path env_file_default_path() { return program_dir() / ".vx-supervisor.env"; }

std::filesystem::path profile_dir() { return home_dir() / ".zelvane" / "browser-profile"; }

void set_worker_id(int id) { g_worker_id = id; }
int worker_id() { return g_worker_id; }
void set_cli_mode(bool on) { g_cli_mode = on; }
bool cli_mode() { return g_cli_mode; }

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
  return std::filesystem::exists(home_dir() / ".config" / "systemd" / "user" / "vxresearch-supervisor.service", ec);
}

void migrate_state_to_home() {}
void migrate_legacy_api_keys() {}

}  // namespace zv::cli::standin
