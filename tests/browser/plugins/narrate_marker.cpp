// A `narrate` plug-in for the tests: its crop hands back the image with a marker of the
// fraction it was asked for appended, so a test can tell a cropped image from the original.
// Its panel narration takes the call's screenshot, appends {kwargs, png_bytes} as one JSON line
// to the file ZV_TEST_NARRATE_CALLS names, and answers the next entry of the JSON list in the
// file ZV_TEST_NARRATE_ANSWERS names (null once the list runs out); an entry {"error": text}
// fails the call with that text. Its phase-budget reset counts the calls
// (`zvtest_narrate_reset_count`).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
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

namespace {

int g_calls = 0;
int g_resets = 0;

zv::Record next_answer() {
  const char* path = std::getenv("ZV_TEST_NARRATE_ANSWERS");
  if (!path) return nullptr;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  zv::Record all = zv::Record::parse(text.str(), nullptr, false);
  const int at = g_calls++;
  if (!all.is_array() || at >= static_cast<int>(all.size())) return nullptr;
  return all[static_cast<size_t>(at)];
}

void record_call(const zv::Record& kwargs, size_t png_bytes) {
  const char* path = std::getenv("ZV_TEST_NARRATE_CALLS");
  if (!path) return;
  std::ofstream out(path, std::ios::app);
  out << zv::Record({{"kwargs", kwargs}, {"png_bytes", png_bytes}}).dump() << "\n";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void zv_narrate_panel(
    std::shared_ptr<zv::plugin::Call> call, zv::Record kwargs, zv::plugin::DoneWith<zv::Record> done) {
  call->page().screenshot([kwargs, done](std::exception_ptr err, zv::plugin::Screenshot shot) {
    if (err) {
      done(err, nullptr);
      return;
    }
    record_call(kwargs, shot.png.size());
    zv::Record answer = next_answer();
    if (answer.is_object() && answer.contains("error")) {
      done(std::make_exception_ptr(std::runtime_error(answer["error"].get<std::string>())), nullptr);
      return;
    }
    done(nullptr, answer);
  });
}

// The phase-budget reset: counted, and the count read back by the tests.
extern "C" __attribute__((visibility("default"))) void zv_narrate_reset_phase_budget() { ++g_resets; }
extern "C" __attribute__((visibility("default"))) int zvtest_narrate_reset_count() { return g_resets; }
