// The plug-in's registration point: the initialisation the host calls when it opens the
// library, its table of entries, and the log sink setter. Nothing else is exported.
#include "core/plugin_api.hpp"
#include "plugins/vision/act.hpp"
#include "plugins/vision/default_client.hpp"
#include "plugins/vision/log.hpp"
#include "plugins/vision/observe.hpp"
#include "plugins/vision/records.hpp"

namespace {

using namespace zv::vision;

std::string mode_entry() { return is_vision_enabled(); }

void reset_entry() { reset_default_metrics(); }

// The loop's terminal verb and its text reach the host; the rest of the result stays here.
void act_entry(std::shared_ptr<zv::plugin::Call> call, zv::plugin::ActArgs args,
               zv::plugin::DoneWith<zv::plugin::ActResult> done) {
  act_loop(std::move(call), std::move(args), [done](std::exception_ptr err, ActionResult r) {
    done(err, zv::plugin::ActResult{std::move(r.action), std::move(r.reason)});
  });
}

const zv::plugin::VisionApi kApi = [] {
  zv::plugin::VisionApi api;
  api.version = ZV_VISION_API_VERSION;
  api.is_vision_enabled = &mode_entry;
  api.act_loop = &act_entry;
  api.shadow_observe_then_cua = &shadow_observe_then_cua;
  api.observe_only = &observe_only;
  api.ACT_MAX_STEPS_DEFAULT = ACT_MAX_STEPS_DEFAULT;
  api.reset_default_metrics = &reset_entry;
  return api;
}();

}  // namespace

// Binds what the plug-in needs of the host (model identifiers, HTTP client, key resolver) and
// its one setting; writes no file, logs no line and builds no client. Throws when the host
// lacks a model identifier or the HTTP client.
extern "C" __attribute__((visibility("default"))) void zv_plugin_init(const zv_plugin_host* host) {
  load(host);
  _forget_default_client();
}

extern "C" __attribute__((visibility("default"))) const zv::plugin::VisionApi* zv_vision_api() {
  return &kApi;
}

extern "C" __attribute__((visibility("default"))) void zv_vision_set_log_sink(
    const zv::plugin::LogSink* sink) {
  set_log_sink(sink);
}
