// A stand-in for the `vision` plug-in, built by the tests and loaded through the host's
// plug-in loader from a temporary folder. It speaks the host's plug-in interface only, does
// what the test scripts (zv_fake_vision_script, a JSON record) and records every call's
// arguments (zv_fake_vision_calls, a JSON list).
//
// Script keys:
//   "mode": the vision mode; "mode_throws": true makes the mode query raise.
//   "missing": entry names the table leaves out ("act_loop", "observe_only", ...).
//   "act": {"action", "reason"}: the act loop's answer; with "click": [x, y] it first takes a
//          screenshot and clicks there; "hang": true never answers until cancelled;
//          "until_abort": true answers only once should_abort() is true; "raise": text fails.
//   "shadow": "observe" (run the leg, give its outcome), "fail_before" (fail without the leg),
//          "fail_after" (run the leg, then fail), "fail_during" (start the leg, fail at once),
//          "fail_before_late_leg" (fail without the leg, then ask for the leg after a host timer).
//   "observe": "record" (answer after a host timer of "observe_delay_s"), "raise" (fail
//          after it), "throw" (raise from the entry).
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/plugin_api.hpp"

namespace {

using zv::Record;
using namespace zv::plugin;

std::mutex g_mu;
Record g_script = Record::object();
Record g_calls = Record::array();
std::string g_calls_text;

Record script() {
  std::lock_guard lk(g_mu);
  return g_script;
}

void note(Record call) {
  std::lock_guard lk(g_mu);
  g_calls.push_back(std::move(call));
}

Record opt(const std::optional<std::string>& v) { return v ? Record(*v) : Record(nullptr); }

std::string is_vision_enabled() {
  note({{"fn", "is_vision_enabled"}});
  Record s = script();
  if (s.value("mode_throws", false)) throw std::runtime_error("mode query broke");
  return s.value("mode", std::string("off"));
}

ActResult act_answer(const Record& act) {
  return {act.value("action", std::string()), act.value("reason", std::string())};
}

void poll_abort(std::shared_ptr<Call> call, ActArgs args, DoneWith<ActResult> done, Record act) {
  if (args.should_abort && args.should_abort()) {
    note({{"fn", "act_aborted"}});
    done(nullptr, act_answer(act));
    return;
  }
  call->sleep(0.002, [call, args, done, act](std::exception_ptr err) {
    if (err) {
      done(err, {});
      return;
    }
    poll_abort(call, args, done, act);
  });
}

void act_loop(std::shared_ptr<Call> call, ActArgs args, DoneWith<ActResult> done) {
  note({{"fn", "act_loop"},
        {"flow_context", args.flow_context},
        {"hotspot_id", args.hotspot_id},
        {"mission_prompt", opt(args.mission_prompt)},
        {"run_id", opt(args.run_id)},
        {"high_stakes", args.high_stakes},
        {"max_steps", args.max_steps},
        {"read_only", args.read_only},
        {"should_abort", static_cast<bool>(args.should_abort)}});
  Record act = script().value("act", Record::object());
  if (act.contains("raise")) {
    done(std::make_exception_ptr(std::runtime_error(act["raise"].get<std::string>())), {});
    return;
  }
  if (act.value("hang", false)) {
    call->on_cancel([done] {
      note({{"fn", "act_cancelled"}});
      done(std::make_exception_ptr(std::runtime_error("act loop cancelled")), {});
    });
    return;
  }
  if (act.value("until_abort", false)) {
    poll_abort(call, std::move(args), std::move(done), act);
    return;
  }
  if (act.contains("click")) {
    double x = act["click"][0].get<double>();
    double y = act["click"][1].get<double>();
    call->page().screenshot([call, done, act, x, y](std::exception_ptr err, Screenshot shot) {
      if (err) {
        done(err, {});
        return;
      }
      note({{"fn", "screenshot"},
            {"png_bytes", shot.png.size()},
            {"width_css", shot.width_css},
            {"height_css", shot.height_css},
            {"dpr", shot.dpr}});
      call->page().click(x, y, [done, act](std::exception_ptr err2) {
        note({{"fn", "clicked"}, {"ok", !err2}});
        if (err2) {
          done(err2, {});
          return;
        }
        done(nullptr, act_answer(act));
      });
    });
    return;
  }
  done(nullptr, act_answer(act));
}

void shadow_observe_then_cua(std::shared_ptr<Call> call, ShadowArgs args,
                             DoneWith<Record> done) {
  note({{"fn", "shadow"},
        {"flow_context", args.flow_context},
        {"hotspot_id", args.hotspot_id},
        {"run_id", opt(args.run_id)}});
  std::string how = script().value("shadow", std::string("observe"));
  auto leg = args.cua_leg;
  if (how == "fail_before" || how == "fail_before_late_leg") {
    done(std::make_exception_ptr(std::runtime_error("no vision client")), Record());
    if (how == "fail_before_late_leg")
      call->sleep(0.01, [leg](std::exception_ptr) {
        leg([](std::exception_ptr err, Record) { note({{"fn", "leg_done"}, {"raised", !!err}}); });
      });
    return;
  }
  if (how == "fail_during") {
    leg([](std::exception_ptr err, Record) { note({{"fn", "leg_done"}, {"raised", !!err}}); });
    done(std::make_exception_ptr(std::runtime_error("observation broke")), Record());
    return;
  }
  leg([call, done, how](std::exception_ptr err, Record r) {
    note({{"fn", "leg_done"}, {"raised", !!err}});
    if (how == "fail_after") {
      done(std::make_exception_ptr(std::runtime_error("shadow record failed")), Record());
      return;
    }
    done(err, std::move(r));  // the leg's own outcome, its exception unchanged
  });
}

void observe_only(std::shared_ptr<Call> call, ObserveArgs args, DoneWith<Record> done) {
  note({{"fn", "observe_only"},
        {"flow_context", args.flow_context},
        {"hotspot_id", args.hotspot_id},
        {"run_id", opt(args.run_id)},
        {"dom_ground_truth", args.dom_ground_truth}});
  Record s = script();
  std::string how = s.value("observe", std::string("record"));
  if (how == "throw") throw std::runtime_error("observation could not start");
  double delay = s.value("observe_delay_s", 0.0);
  call->sleep(delay, [done, how](std::exception_ptr err) {
    note({{"fn", "observe_done"}, {"cancelled", !!err}});
    if (how == "raise") {
      done(std::make_exception_ptr(std::runtime_error("page closed")), Record());
      return;
    }
    done(nullptr, Record{{"source", "dom_success"}});
  });
}

void reset_default_metrics() { note({{"fn", "reset_default_metrics"}}); }

VisionApi g_api;

}  // namespace

extern "C" __attribute__((visibility("default"))) void zv_plugin_init(const zv_plugin_host*) {}

extern "C" __attribute__((visibility("default"))) const VisionApi* zv_vision_api() {
  Record missing = script().value("missing", Record::array());
  auto has = [&](const char* name) {
    for (const auto& m : missing)
      if (m == name) return false;
    return true;
  };
  note({{"fn", "zv_vision_api"}});
  g_api.version = ZV_VISION_API_VERSION;
  g_api.is_vision_enabled = has("is_vision_enabled") ? &is_vision_enabled : nullptr;
  g_api.act_loop = has("act_loop") ? &act_loop : nullptr;
  g_api.shadow_observe_then_cua =
      has("shadow_observe_then_cua") ? &shadow_observe_then_cua : nullptr;
  g_api.observe_only = has("observe_only") ? &observe_only : nullptr;
  g_api.ACT_MAX_STEPS_DEFAULT = has("ACT_MAX_STEPS_DEFAULT") ? 8 : 0;
  g_api.reset_default_metrics = has("reset_default_metrics") ? &reset_default_metrics : nullptr;
  return &g_api;
}

extern "C" __attribute__((visibility("default"))) void zv_fake_vision_script(const char* json) {
  Record s = Record::parse(json);
  std::lock_guard lk(g_mu);
  g_script = std::move(s);
}

extern "C" __attribute__((visibility("default"))) const char* zv_fake_vision_calls() {
  std::lock_guard lk(g_mu);
  g_calls_text = g_calls.dump();
  return g_calls_text.c_str();
}
