#include "plugins/mendrel/switches.hpp"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

namespace zv::mendrel {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Set and not empty.
std::optional<std::string> override_of(const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string trim_lower(std::string s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  s = s.substr(b, e - b + 1);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// Any function of this library: its address names the file it was loaded from.
void own_marker() {}

}  // namespace

bool _flag_on(const char* name, const char* fallback) {
  std::string v = trim_lower(env(name).value_or(fallback ? fallback : "0"));
  return !(v.empty() || v == "0" || v == "false" || v == "no");
}

bool is_enabled() { return _flag_on("VX_MENDREL_ENABLED"); }
bool act_enabled() { return is_enabled() && _flag_on("VX_MENDREL_ACT"); }
bool capture_enabled() { return is_enabled() && _flag_on("VX_MENDREL_CAPTURE"); }

std::filesystem::path home_dir() {
  if (auto h = override_of("HOME")) return *h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir)
    return out->pw_dir;
  return "/";
}

std::filesystem::path _state_dir() {
  if (auto v = override_of("VX_MENDREL_STATE_DIR")) return std::filesystem::path(*v);
  return home_dir() / ".zelvane";
}

std::filesystem::path _selectors_path() {
  if (auto v = override_of("VX_MENDREL_SELECTORS")) return std::filesystem::path(*v);
  return _state_dir() / "selectors.json";
}

std::filesystem::path _lock_path() { return _state_dir() / ".mendrel.lock"; }
std::filesystem::path _audit_log_path() { return _state_dir() / "mendrel-audit.log"; }

std::filesystem::path _intents_path() {
  if (auto v = override_of("VX_MENDREL_INTENTS")) return std::filesystem::path(*v);
  std::filesystem::path own;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_marker), &info) && info.dli_fname && *info.dli_fname)
    own = info.dli_fname;
  std::error_code ec;
  auto real = std::filesystem::weakly_canonical(std::filesystem::absolute(own, ec), ec);
  if (!ec) own = real;
  return own.parent_path() / "mendrel_intents.json";
}

std::string _shadow_log_path() {
  if (auto v = override_of("VX_MENDREL_SHADOW_LOG")) return *v;
  return (std::filesystem::path("logs") / "mendrel_shadow.jsonl").string();
}

std::string _capture_log_path() {
  if (auto v = override_of("VX_MENDREL_CAPTURE_LOG")) return *v;
  return (std::filesystem::path("logs") / "mendrel_capture.jsonl").string();
}

}  // namespace zv::mendrel
