// The optional plug-ins: shared libraries opened from the installation's own folder, each handed
// the host table of functions it may look up.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_api.hpp"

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

// Opens lib<name>.so in `dir` and runs its `zv_plugin_init`; before that, when the library
// exports `zv_<name>_set_log_sink`, its logger is routed into the program's log
// (`_plugin_log_line`). Ordinary failures (not found,
// no init symbol, init threw) come back as null with the loader's or the plug-in's text in
// `error`; KeyboardInterrupt and SystemExit pass through.
std::shared_ptr<Plugin> _load_plugin(std::string_view name, const std::filesystem::path& dir,
                                     std::string* error);

// Host functions that plug-ins may look up by name through their host table.
void register_host_function(std::string_view name, void* fn);
// The host functions of core/plugin_api.hpp that nobody has registered (the module load
// registers every one).
std::vector<std::string> unregistered_host_functions();

// One line of a plug-in's logger in the program's log, at its level ("WARNING" as "WARN").
void _plugin_log_line(const std::string& level, const std::string& message);

// The host functions behind ZV_HOST_HTTP_REQUEST and ZV_HOST_RESOLVE_API_KEY: one exchange over
// `http_request` (blocking), and `resolve_api_key` without a command-line key (blocking).
void _host_http_request(const plugin::HttpRequest& request, plugin::HttpAnswer* answer);
std::optional<std::string> _host_resolve_api_key();
// Behind ZV_HOST_RESOLVE_GEMINI_API_KEY: `resolve_gemini_api_key` (blocking).
std::string _host_resolve_gemini_api_key();

}  // namespace zv::core
