// A stand-in for the self-healing plug-in, built by the tests and loaded through the host's
// plug-in loader from a temporary folder. It exports the toggle rule (with a count of its
// calls) and the entry table, whose answers a test scripts (zv_fake_mendrel_script, a JSON
// record) and whose calls it records with their arguments (zv_fake_mendrel_calls_json, a JSON
// list).
//
// Script keys:
//   "enabled", "act": the two switches (default true, false); "switch_throws": the master
//          switch raises.
//   "missing": names of entries the table leaves out ("probe_region", "is_enabled", ...).
//   "intents": the contracts `load_intents` answers (default: "chatgpt.select_model" and
//          "gemini.enable_deep_research" with platform and region).
//   "probe": CSS selector whose matches the probe reads off the page through the host's
//          evaluate, answered from a thread of the plug-in through `post` (default "button");
//          "probe_raise": text the probe fails with; "probe_throw": the entry itself throws.
//   "decision": the record `shadow_heal_decision` answers (default a match); "decision_raise".
//   "shadow_log_raise": the shadow log raises.
//   "capture": the capture switch (capture_snapshot is recorded either way, with `written`).
//   "heal": the result record `heal_once` answers; "heal_click": a selector it clicks first
//          through the host; "heal_check": it asks the caller's check and answers `healed`
//          from it; "heal_raise": text it fails with.
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/plugin_api.hpp"

namespace {

using zv::Record;
using namespace zv::plugin;

std::atomic<int> g_calls{0};
std::mutex g_mu;
Record g_script = Record::object();
Record g_log = Record::array();
std::string g_log_text;

Record script() {
  std::lock_guard lk(g_mu);
  return g_script;
}
void note(Record call) {
  std::lock_guard lk(g_mu);
  g_log.push_back(std::move(call));
}
bool has(const Record& s, const char* k) { return s.contains(k) && !s[k].is_null(); }

bool is_enabled() {
  Record s = script();
  note({{"fn", "is_enabled"}});
  if (s.value("switch_throws", false)) throw std::runtime_error("switch broke");
  return s.value("enabled", true);
}
bool act_enabled() {
  Record s = script();
  note({{"fn", "act_enabled"}});
  return s.value("enabled", true) && s.value("act", false);
}
Record load_intents() {
  Record s = script();
  note({{"fn", "load_intents"}});
  if (s.contains("intents")) return s["intents"];
  return {{"chatgpt.select_model",
           {{"platform", "chatgpt"}, {"intent_id", "select_model"}, {"type", "select"}, {"region", "composer"}}},
          {"gemini.enable_deep_research",
           {{"platform", "gemini"}, {"intent_id", "enable_deep_research"}, {"type", "toggle"}, {"region", "form"}}}};
}

void probe_region(std::shared_ptr<MendrelCall> call, Record region, DoneWith<Record> done) {
  Record s = script();
  note({{"fn", "probe_region"}, {"region", region}});
  if (s.value("probe_throw", false)) throw std::runtime_error("probe entry broke");
  if (has(s, "probe_raise")) {
    done(std::make_exception_ptr(std::runtime_error(s["probe_raise"].get<std::string>())), Record());
    return;
  }
  const std::string sel = s.value("probe", std::string("button"));
  const std::string js =
      "(sel) => Array.from(document.querySelectorAll(sel)).map((e) => ({role: e.getAttribute('role') || "
      "e.tagName.toLowerCase(), accessible_name: e.getAttribute('aria-label') || '', text: "
      "(e.textContent || '').trim(), attrs: {}, bounds: null, visible: e.offsetParent !== null}))";
  call->page().evaluate(js, sel, [call, done](std::exception_ptr err, Record value) {
    // Hand the answer over from a thread of the plug-in's own, as a real probe that locks its
    // overlay would.
    std::thread([call, done, err, value] { call->post([done, err, value] { done(err, value); }); }).detach();
  });
}

Record shadow_heal_decision(const Record& snapshot, const Record& intent) {
  Record s = script();
  note({{"fn", "shadow_heal_decision"}, {"snapshot", snapshot}, {"intent", intent}});
  if (has(s, "decision_raise")) throw std::runtime_error(s["decision_raise"].get<std::string>());
  if (s.contains("decision")) return s["decision"];
  return {{"ui_fingerprint", "0123456789ab"},
          {"match_found", true},
          {"match_confidence", 0.75},
          {"match_reason", "name"},
          {"inferred_selector", {{"by", "css"}, {"value", "button.x"}}}};
}

void shadow_log(const Record& record) {
  Record s = script();
  note({{"fn", "shadow_log"}, {"record", record}});
  if (has(s, "shadow_log_raise")) throw std::runtime_error(s["shadow_log_raise"].get<std::string>());
}

void capture_snapshot(const std::string& platform, const std::string& intent_id, const Record& snapshot,
                      std::optional<bool> outcome_pass, std::optional<std::string> fingerprint) {
  Record s = script();
  note({{"fn", "capture_snapshot"},
        {"platform", platform},
        {"intent", intent_id},
        {"count", snapshot.size()},
        {"outcome_pass", outcome_pass ? Record(*outcome_pass) : Record()},
        {"fingerprint", fingerprint ? Record(*fingerprint) : Record()},
        {"written", s.value("enabled", true) && s.value("capture", false)}});
}

void heal_once(std::shared_ptr<MendrelCall> call, HealArgs args, DoneWith<Record> done) {
  Record s = script();
  note({{"fn", "heal_once"},
        {"intent", args.intent},
        {"confirmed_off", args.confirmed_off},
        {"do_act", args.do_act},
        {"has_check", static_cast<bool>(args.check_active)}});
  if (has(s, "heal_raise")) throw std::runtime_error(s["heal_raise"].get<std::string>());
  Record result = s.value("heal", Record{{"tier", "heal"}, {"acted", false}, {"healed", false}, {"reason", "no_candidate"}});
  auto answer = [call, done, result, check = args.check_active, ask = s.value("heal_check", false)]() {
    if (!ask || !check) {
      done(nullptr, result);
      return;
    }
    check([done, result](std::exception_ptr err, bool on) mutable {
      if (err) {
        done(nullptr, Record{{"tier", "heal"}, {"acted", true}, {"healed", false}, {"reason", "error:check"}});
        return;
      }
      result["healed"] = on;
      result["reason"] = on ? "verified" : "act_did_not_satisfy_predicate";
      done(nullptr, result);
    });
  };
  if (has(s, "heal_click")) {
    call->page().click(s["heal_click"].get<std::string>(), [answer, done](std::exception_ptr err) {
      if (err) {
        done(nullptr, Record{{"tier", "heal"}, {"acted", false}, {"healed", false}, {"reason", "click_failed"}});
        return;
      }
      answer();
    });
    return;
  }
  answer();
}

MendrelApi g_api;

}  // namespace

extern "C" __attribute__((visibility("default"))) void zv_plugin_init(const zv_plugin_host*) {}

extern "C" __attribute__((visibility("default"))) const char* zv_mendrel_decide_toggle(
    int target_active, int opposite_confirmed) {
  ++g_calls;
  if (target_active) return "skip";
  if (opposite_confirmed) return "act";
  return "ambiguous";
}

extern "C" __attribute__((visibility("default"))) int zv_fake_mendrel_calls() { return g_calls; }

extern "C" __attribute__((visibility("default"))) void zv_fake_mendrel_script(const char* json) {
  std::lock_guard lk(g_mu);
  g_script = Record::parse(json);
  g_log = Record::array();
}

extern "C" __attribute__((visibility("default"))) const char* zv_fake_mendrel_calls_json() {
  std::lock_guard lk(g_mu);
  g_log_text = g_log.dump();
  return g_log_text.c_str();
}

extern "C" __attribute__((visibility("default"))) const MendrelApi* zv_mendrel_api() {
  Record s = script();
  Record missing = s.value("missing", Record::array());
  auto gone = [&](const char* name) {
    for (const auto& m : missing)
      if (m == name) return true;
    return false;
  };
  g_api = MendrelApi{};
  if (!gone("is_enabled")) g_api.is_enabled = &is_enabled;
  if (!gone("act_enabled")) g_api.act_enabled = &act_enabled;
  if (!gone("load_intents")) g_api.load_intents = &load_intents;
  if (!gone("probe_region")) g_api.probe_region = &probe_region;
  if (!gone("shadow_heal_decision")) g_api.shadow_heal_decision = &shadow_heal_decision;
  if (!gone("shadow_log")) g_api.shadow_log = &shadow_log;
  if (!gone("capture_snapshot")) g_api.capture_snapshot = &capture_snapshot;
  if (!gone("heal_once")) g_api.heal_once = &heal_once;
  return &g_api;
}

// The host's table types must match the symbols.
static_assert(sizeof(zv_mendrel_decide_toggle_fn) == sizeof(&zv_mendrel_decide_toggle));
static_assert(std::is_same_v<MendrelApiFn, decltype(&zv_mendrel_api)>);
