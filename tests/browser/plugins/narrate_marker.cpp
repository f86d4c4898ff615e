// A `narrate` plug-in for the tests: its crop hands back the image with a marker of the
// fraction it was asked for appended, so a test can tell a cropped image from the original.
#include <cstdio>
#include <string>

#include "core/plugin_api.hpp"
#include "core/plugin_narrate.hpp"

extern "C" __attribute__((visibility("default"))) void zv_plugin_init(const zv_plugin_host*) {}

extern "C" __attribute__((visibility("default"))) int zv_narrate_crop_right_fraction(
    const unsigned char* png, size_t len, double fraction, zv_bytes_sink sink, void* ctx) {
  char mark[32];
  int n = std::snprintf(mark, sizeof mark, "|cropped:%.2f", fraction);
  sink(ctx, png, len);
  sink(ctx, reinterpret_cast<const unsigned char*>(mark), static_cast<size_t>(n));
  return 0;
}
