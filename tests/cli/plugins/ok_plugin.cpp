// A plug-in that initialises: it leaves a marker file named by ZV_TEST_PLUGIN_MARKER (when
// set) so a test can see which copy was loaded, and calls the host's "zv_test_counter".
#include <cstdio>
#include <cstdlib>

#include "core/plugin_api.hpp"

extern "C" __attribute__((visibility("default"))) void zv_plugin_init(const zv_plugin_host* host) {
  if (host == nullptr) return;
  if (void* fn = host->lookup("zv_test_counter")) reinterpret_cast<void (*)()>(fn)();
  const char* marker = std::getenv("ZV_TEST_PLUGIN_MARKER");
  if (marker == nullptr) return;
  if (FILE* f = std::fopen(marker, "a")) {
    std::fprintf(f, "abi=%d\n", host->abi_version);
    std::fclose(f);
  }
}

extern "C" __attribute__((visibility("default"))) int zv_test_answer() { return 42; }
