// The plug-in's registration point: the initialisation the host calls when it opens the
// library, the crop, the panel narration, the budget reset, the metrics and the log sink
// setter. Nothing else is exported.
#include <string>

#include "core/plugin_api.hpp"
#include "core/plugin_narrate.hpp"
#include "plugins/narrate/log.hpp"
#include "plugins/narrate/panel.hpp"
#include "plugins/narrate/png_crop.hpp"
#include "plugins/narrate/settings.hpp"

#define ZV_EXPORT extern "C" __attribute__((visibility("default")))

// Reads the settings and binds the host's functions the first time; a library opened again by
// another caller keeps its settings and metrics. Throws when a numeric setting does not parse or
// the host lacks a model id or its HTTP client.
ZV_EXPORT void zv_plugin_init(const zv_plugin_host* host) { zv::narrate::init_once(host); }

ZV_EXPORT int zv_narrate_crop_right_fraction(const unsigned char* png, size_t len, double fraction,
                                             zv_bytes_sink sink, void* ctx) {
  if (png == nullptr || sink == nullptr) return 1;
  try {
    auto out = zv::narrate::crop_right(
        std::string_view(reinterpret_cast<const char*>(png), len), fraction);
    if (!out) return 1;
    sink(ctx, reinterpret_cast<const unsigned char*>(out->data()), out->size());
    return 0;
  } catch (...) {
    return 1;
  }
}

ZV_EXPORT void zv_narrate_panel(std::shared_ptr<zv::plugin::Call> call, zv::Record kwargs,
                                zv::plugin::DoneWith<zv::Record> done) {
  zv::narrate::narrate_panel(std::move(call), std::move(kwargs), std::move(done));
}

ZV_EXPORT void zv_narrate_reset_phase_budget() { zv::narrate::reset_phase_budget(); }

ZV_EXPORT void zv_narrate_get_metrics(zv_bytes_sink sink, void* ctx) {
  if (sink == nullptr) return;
  std::string text = zv::core::dumps_compact(zv::narrate::get_metrics());
  sink(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

ZV_EXPORT void zv_narrate_set_log_sink(const zv::plugin::LogSink* sink) {
  zv::narrate::set_log_sink(sink);
}
