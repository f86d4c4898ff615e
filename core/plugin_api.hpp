// The one registration point of a plug-in (vision, mendrel): the host opens the plug-in's
// shared library and calls its `zv_plugin_init` with a small table through which the
// plug-in reaches the host's services (for example the Anthropic key resolver). A plug-in
// reports a failed initialisation by throwing a std::exception.
#pragma once

extern "C" {

struct zv_plugin_host {
  int abi_version;
  // The host function registered under `name`, or null when the host has none.
  void* (*lookup)(const char* name);
};

typedef void (*zv_plugin_init_fn)(const zv_plugin_host* host);

}  // extern "C"

#define ZV_PLUGIN_ABI_VERSION 1
#define ZV_PLUGIN_INIT_SYMBOL "zv_plugin_init"
