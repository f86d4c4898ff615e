// A plug-in whose initialisation fails with an error of its own.
#include <stdexcept>

#include "core/plugin_api.hpp"

extern "C" __attribute__((visibility("default"))) void zv_plugin_init(const zv_plugin_host*) {
  throw std::runtime_error("selector store unavailable");
}
