// The main module's one ordered initialisation, the optional plug-ins it opens, and the
// direct-run wrapper of the command-line entry.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zv::core {

// A plug-in library opened from the installation's own folder.
class Plugin {
 public:
  Plugin(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  const std::string& name() const { return name_; }
  // An exported symbol of the plug-in, or null.
  void* symbol(const char* name) const;

 private:
  std::string name_;
  void* handle_;
};

// The loaded plug-ins; null when loading failed (the layer is then off for the process).
extern std::shared_ptr<Plugin> _vision;
extern std::shared_ptr<Plugin> mendrel;

// Ctrl+C reaching the entry, as an exception (the direct-run wrapper prints the two phrases
// and exits with 130).
struct KeyboardInterrupt {};
// A command ending the process with its own status.
struct SystemExit {
  int code = 0;
};

// Opens lib<name>.so in `dir` and runs its `zv_plugin_init`. Ordinary failures (not found,
// no init symbol, init threw) come back as null with the loader's or the plug-in's text in
// `error`; KeyboardInterrupt and SystemExit pass through.
std::shared_ptr<Plugin> _load_plugin(std::string_view name, const std::filesystem::path& dir,
                                     std::string* error);

// Host functions that plug-ins may look up by name through their host table.
void register_host_function(std::string_view name, void* fn);

// The module load: every module-level value of every subsystem, in one fixed order. Called
// once by the launcher before the command-line entry; a second call does nothing. Throws the
// error of the first step that fails (for example InvalidSettingError).
void load_module(int argc, char** argv);
bool module_loaded();

// Runs the command-line entry after a complete load. Ctrl+C (SIGINT, or KeyboardInterrupt
// thrown by a command) prints an empty line and "  Cancelled.  Re-run when ready." with both
// phrases dimmed, and exits with 130; SystemExit ends with its code; the entry's own result is
// the exit status. Everything else passes through.
int direct_run(int argc, char** argv, int (*entry)(int, char**));

// The text printed on Ctrl+C (colours per `_USE_COLOR`).
std::string _cancelled_text();

}  // namespace zv::core
