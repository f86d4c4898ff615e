// The plug-in's registration point: the initialisation the host calls when it opens the
// library, the entry table, the toggle rule as a plain C function and the log sink setter.
// Nothing else is exported.
#include <optional>

#include "core/plugin_api.hpp"
#include "plugins/mendrel/drift.hpp"
#include "plugins/mendrel/heal.hpp"
#include "plugins/mendrel/intents.hpp"
#include "plugins/mendrel/log.hpp"
#include "plugins/mendrel/logs.hpp"
#include "plugins/mendrel/match.hpp"
#include "plugins/mendrel/probe.hpp"
#include "plugins/mendrel/switches.hpp"
#include "plugins/mendrel/toggle.hpp"

#define ZV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bool entry_is_enabled() { return zv::mendrel::is_enabled(); }
bool entry_act_enabled() { return zv::mendrel::act_enabled(); }
zv::Record entry_load_intents() { return zv::mendrel::load_intents(); }
zv::Record entry_shadow_heal_decision(const zv::Record& snap, const zv::Record& intent) {
  return zv::mendrel::shadow_heal_decision(snap, intent);
}
void entry_shadow_log(const zv::Record& rec) {
  try {
    zv::mendrel::shadow_log(rec);
  } catch (...) {
  }
}
void entry_capture_snapshot(const std::string& platform, const std::string& intent_id, const zv::Record& snap,
                            std::optional<bool> outcome_pass, std::optional<std::string> fingerprint) {
  try {
    zv::mendrel::capture_snapshot(platform, intent_id, snap, outcome_pass.value_or(false), fingerprint);
  } catch (...) {
  }
}
zv::Record entry_drift_canary(const zv::Record& records, const zv::Record& baseline) {
  return zv::mendrel::drift_canary(records, baseline);
}
zv::Record entry_drift_baseline(const zv::Record& records) { return zv::mendrel::drift_baseline(records); }
zv::Record entry_promotion_candidates(const zv::Record& selectors) {
  return zv::mendrel::promotion_candidates(selectors);
}

zv::plugin::MendrelApi make_table() {
  zv::plugin::MendrelApi t;
  t.is_enabled = &entry_is_enabled;
  t.act_enabled = &entry_act_enabled;
  t.load_intents = &entry_load_intents;
  t.probe_region = &zv::mendrel::probe_region;
  t.shadow_heal_decision = &entry_shadow_heal_decision;
  t.shadow_log = &entry_shadow_log;
  t.capture_snapshot = &entry_capture_snapshot;
  t.heal_once = &zv::mendrel::heal_once;
  t.drift_canary = &entry_drift_canary;
  t.drift_baseline = &entry_drift_baseline;
  t.promotion_candidates = &entry_promotion_candidates;
  return t;
}

}  // namespace

// Nothing to set up: the switches and paths are read at every call.
ZV_EXPORT void zv_plugin_init(const zv_plugin_host*) {}

ZV_EXPORT const zv::plugin::MendrelApi* zv_mendrel_api() {
  static const zv::plugin::MendrelApi table = make_table();
  return &table;
}

ZV_EXPORT const char* zv_mendrel_decide_toggle(int target_active, int opposite_confirmed) {
  return zv::mendrel::decide_toggle(target_active != 0, opposite_confirmed != 0);
}

ZV_EXPORT void zv_mendrel_set_log_sink(const zv::plugin::LogSink* sink) {
  zv::mendrel::set_log_sink(sink);
}
