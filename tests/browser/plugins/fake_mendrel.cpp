// A stand-in for the self-healing plug-in: only its toggle rule, and a count of the calls the
// host made to it.
#include <atomic>

#include "core/plugin_api.hpp"

namespace {
std::atomic<int> g_calls{0};
}

extern "C" __attribute__((visibility("default"))) void zv_plugin_init(const zv_plugin_host*) {}

extern "C" __attribute__((visibility("default"))) const char* zv_mendrel_decide_toggle(
    int target_active, int opposite_confirmed) {
  ++g_calls;
  if (target_active) return "skip";
  if (opposite_confirmed) return "act";
  return "ambiguous";
}

extern "C" __attribute__((visibility("default"))) int zv_fake_mendrel_calls() { return g_calls; }

// The host's table type must match the symbol.
static_assert(sizeof(zv_mendrel_decide_toggle_fn) == sizeof(&zv_mendrel_decide_toggle));
