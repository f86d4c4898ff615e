/*
 * Runs a UI step's computer-use leg alone, with a vision observer beside it, or as the safety net
 * behind a vision act loop. _shadow_observed_cua asks the plug-in's table for its mode, builds the
 * flow context from the step and its hint row, and hands over to dispatch_act or dispatch_shadow.
 * Plug-in entries answer through a completion callback, which the coroutines await as a Pending
 * value. In shadow mode a shared LegState keeps the leg from starting twice, even when the plug-in
 * fails or asks again. A success on the page takes a separate path: a background observation whose
 * outcome is dropped.
 */
#include "browser/cua/hotspot.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "browser/browser.hpp"
#include "cdp/errors.hpp"
#include "browser/cua/host_call.hpp"
#include "browser/cua/hotspot_hints.hpp"
#include "control/controls.hpp"
#include "control/tier_escalation.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/plugins.hpp"
#include "core/record_fields.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace zv::browser {

const std::vector<std::pair<std::string, std::string>> _HOTSPOT_TO_OP = {
    {"7c", "open_activity_panel"},
    {"7c-p1", "open_activity_panel_p1"},
    {"7d", "open_artifact_1"},
    {"p2-share", "p2_share_extract"},
    {"p3-audio-customize", "p3_audio_customize"},
    {"p3-audio-download", "p3_audio_download"},
    {"p3-share", "p3_notebook_share"},
};

// --- the plug-in's table ---------------------------------------------------------------------

namespace {

// The table of a plug-in without one (or of another version): every entry missing.
const plugin::VisionApi kNoEntries{};

// Guards the two variables below, which change together: g_api means something only for the
// plug-in that g_api_owner refers to.
std::mutex g_api_mu;
// Weak, so that the cache does not keep a replaced plug-in alive.
std::weak_ptr<core::Plugin> g_api_owner;
const plugin::VisionApi* g_api = nullptr;

// Compares control blocks, not object addresses. The weak_ptr keeps its control block allocated,
// so a plug-in loaded later cannot match a dead one by reusing its memory.
bool same_owner(const std::weak_ptr<core::Plugin>& a, const std::shared_ptr<core::Plugin>& b) {
  return !a.owner_before(b) && !b.owner_before(a) && !a.expired();
}

}  // namespace

// Gives null only when no plug-in is loaded. A plug-in whose table is absent, throws or has
// another version yields kNoEntries, so a caller with a non-null result must still test an entry
// before calling it. The result is cached per plug-in, the empty table included, so a failed
// lookup is not tried again for the same one.
const plugin::VisionApi* _vision_api() {
  std::shared_ptr<core::Plugin> plugin = core::_vision;
  if (!plugin) return nullptr;
  std::lock_guard lk(g_api_mu);
  if (g_api && same_owner(g_api_owner, plugin)) return g_api;
  const plugin::VisionApi* table = &kNoEntries;
  if (auto fn = reinterpret_cast<plugin::VisionApiFn>(plugin->symbol(ZV_VISION_API_SYMBOL))) {
    try {
      const plugin::VisionApi* t = fn();
      if (t && t->version == ZV_VISION_API_VERSION) table = t;
    } catch (...) {
      // a table that cannot be read is a plug-in without entries
    }
  }
  g_api_owner = plugin;
  g_api = table;
  return g_api;
}

namespace {

[[noreturn]] void missing_entry(const char* name) {
  throw std::runtime_error(std::string("vision plug-in has no ") + name + " entry");
}

// Throws when the entry is missing; both callers turn that, like a throw from the plug-in itself,
// into a mode without vision.
std::string vision_mode(const plugin::VisionApi* api) {
  if (!api->is_vision_enabled) missing_entry("is_vision_enabled");
  return api->is_vision_enabled();
}

std::string error_type(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return _error_type_name(ex);
  } catch (...) {
    return "Exception";
  }
}

std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const core::TimeoutError&) {
    return "";  // a time-out carries no text of its own
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "";
  }
}

std::optional<std::string> run_id() { return core::env_value("VX_RUN_ID"); }

using Clock = std::chrono::steady_clock;
using detail::notify;

// The act leg: the plug-in's act loop on `page`, until it answers or this task is cancelled.
asio::awaitable<plugin::ActResult> act_leg(const plugin::VisionApi* api, cdp::PagePtr page,
                                           plugin::ActArgs args, CopyGuardPtr guard) {
  if (!api->act_loop) missing_entry("act_loop");
  auto ex = co_await asio::this_coro::executor;
  auto call = std::make_shared<HostCall>(std::move(page), ex);
  // Set before the act loop starts, so that the first input already goes through the guard.
  call->set_copy_guard(std::move(guard));
  auto pending = std::make_shared<Pending<plugin::ActResult>>();
  auto done = completion(pending);
  try {
    api->act_loop(call, std::move(args), done);
  } catch (...) {
    // A throw out of the plug-in's call goes through the same callback as an answer, so
    // await_answer is the one place where failures come out.
    done(std::current_exception(), {});
  }
  co_return co_await await_answer(call, pending);
}

// --- the computer-use leg as the shadow observer runs it ---------------------------------------

struct LegState {
  CuaFactory factory;
  // Goes true once and never back. start_leg and the direct fallback in dispatch_shadow both set
  // it, and it is what keeps the leg from running twice.
  bool started = false;
  // Set after result or err is stored, so a waiter that wakes finds the outcome in place.
  core::Event finished;
  std::optional<Record> result;
  std::exception_ptr err;
  core::Task task;
};

asio::awaitable<void> leg_body(std::shared_ptr<LegState> leg, plugin::DoneWith<Record> done) {
  try {
    leg->result = co_await leg->factory();
  } catch (...) {
    leg->err = std::current_exception();
  }
  leg->finished.set();
  // Comes last: a plug-in that acts on the answer at once finds the leg finished. It gets a copy
  // of the record, because leg_outcome moves the original out.
  notify(done, leg->err, leg->result ? *leg->result : Record());
}

void start_leg(std::shared_ptr<LegState> leg, const asio::any_io_executor& ex,
               plugin::DoneWith<Record> done) {
  if (leg->started) {
    // the leg runs once: a second start is refused
    auto err = std::make_exception_ptr(std::logic_error("computer-use leg already started"));
    // Posted, not called, so that the plug-in's callback does not run inside its own call to
    // cua_leg.
    asio::post(ex, [done = std::move(done), err] { notify(done, err, Record()); });
    return;
  }
  leg->started = true;
  leg->task = core::Task::start(ex, leg_body(leg, std::move(done)));
}

// Waits for a started leg to end and gives its own outcome. A cancelled caller cancels the leg
// and waits for it to unwind.
asio::awaitable<Record> leg_outcome(std::shared_ptr<LegState> leg) {
  std::exception_ptr cancelled;
  try {
    co_await leg->finished.wait();
  } catch (...) {
    // co_await is not allowed in a handler, so the exception is kept and the unwinding is done
    // below.
    cancelled = std::current_exception();
  }
  if (cancelled) {
    leg->task.cancel();
    // Without the reset, the cancellation already received would make the next co_await throw at
    // once, and nobody would wait for the leg to unwind.
    co_await asio::this_coro::reset_cancellation_state();
    co_await leg->task.wait();
    std::rethrow_exception(cancelled);
  }
  if (leg->err) std::rethrow_exception(leg->err);
  co_return leg->result ? std::move(*leg->result) : Record();
}

asio::awaitable<Record> dispatch_shadow(const plugin::VisionApi* api, cdp::PagePtr page,
                                        HotspotStep step, Record ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto leg = std::make_shared<LegState>();
  leg->factory = step.cua_coro_factory;
  std::exception_ptr failure;
  std::shared_ptr<HostCall> call;
  try {
    if (!api->shadow_observe_then_cua) missing_entry("shadow_observe_then_cua");
    call = std::make_shared<HostCall>(page, ex);
    auto pending = std::make_shared<Pending<Record>>();
    auto done = completion(pending);
    plugin::ShadowArgs args;
    args.flow_context = std::move(ctx);
    args.hotspot_id = step.hotspot_id;
    args.run_id = run_id();
    // The closure shares `leg`, so a request that comes after the dispatch has returned still
    // finds live state to test.
    args.cua_leg = [leg, ex](plugin::DoneWith<Record> d) { start_leg(leg, ex, std::move(d)); };
    try {
      api->shadow_observe_then_cua(call, std::move(args), done);
    } catch (...) {
      done(std::current_exception(), Record());
    }
    (void)co_await await_answer(call, pending);
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancellation here may be the dispatch's own or the leg's error handed back by the plug-in.
  // The same exception_ptr in leg->err marks the second case, which falls through to leg_outcome
  // and is rethrown there as the leg's outcome.
  if (failure && core::is_cancellation(failure) && !(leg->finished.is_set() && leg->err == failure)) {
    // the dispatch itself was cancelled: the leg goes with it
    if (leg->started && !leg->finished.is_set()) {
      leg->task.cancel();
      co_await asio::this_coro::reset_cancellation_state();
      co_await leg->task.wait();
    }
    std::rethrow_exception(failure);
  }
  // Once the leg has started, its own outcome is the answer, whatever the plug-in reported:
  // the leg never runs twice.
  if (leg->started) co_return co_await leg_outcome(leg);
  std::string why = failure ? error_text(failure) : "the computer-use leg was not run";
  core::log("[shadow:" + step.hotspot_id + "] shadow path failed, falling back to direct CUA: " + why,
            "WARN");
  // The direct run is the leg: a late request from the plug-in must not start a second one.
  leg->started = true;
  co_return co_await step.cua_coro_factory();
}

asio::awaitable<Record> dispatch_act(const plugin::VisionApi* api, cdp::PagePtr page,
                                     HotspotStep step, Record ctx) {
  const std::string& id = step.hotspot_id;
  std::optional<plugin::ActResult> act;
  std::exception_ptr failure;
  try {
    int cap = 0;
    // Read-only wins over the step's own limit: with act_max_steps 5 and read_only set, the cap is
    // 1. A limit of 0 means unset and takes the plug-in's default, and a default of 0 or less
    // counts as a missing entry.
    if (step.read_only) {
      cap = 1;
    } else if (step.act_max_steps != 0) {
      cap = step.act_max_steps;
    } else {
      if (api->ACT_MAX_STEPS_DEFAULT <= 0) missing_entry("ACT_MAX_STEPS_DEFAULT");
      cap = api->ACT_MAX_STEPS_DEFAULT;
    }
    plugin::ActArgs args;
    args.flow_context = std::move(ctx);
    args.hotspot_id = id;
    if (!step.mission_prompt.empty()) args.mission_prompt = step.mission_prompt;
    args.run_id = run_id();
    args.high_stakes = step.high_stakes;
    args.max_steps = cap;
    args.read_only = step.read_only;
    // Both a stop and a pause ask the act loop to end, but only a stop ends the step below; after
    // a pause the step goes on to the remaining checks.
    args.should_abort = [] { return control::_controls.is_stop() || control::_controls.is_pause(); };
    auto limit = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(0.0, step.act_timeout_s)));
    act = co_await core::with_timeout(act_leg(api, page, std::move(args), step.copy_guard), limit);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Must come before the fallback: a cancelled step may not start the computer-use leg.
    if (core::is_cancellation(failure)) std::rethrow_exception(failure);
    core::log("[act:" + id + "] act path failed (" + error_type(failure) + ": " +
                  core::cut_chars(error_text(failure), 120) + ") — CUA safety net takes over",
              "WARN");
  }
  // Tested before the act result, so a stop gives "stopped" even when the act loop has just
  // declared success.
  if (control::_controls.is_stop()) {
    Record stopped = Record::object();
    stopped["status"] = "stopped";
    stopped["text"] = "";
    co_return stopped;
  }
  if (act && act->action == "declare_success") {
    // The returned text contains success_text, compared without regard to ASCII case. With
    // success_text "panel open", the reason "Panel open now" stays as it is and "done" becomes
    // "panel open | vision: done".
    std::string text = act->reason;
    if (!step.success_text.empty() &&
        core::to_lower_ascii(text).find(core::to_lower_ascii(step.success_text)) ==
            std::string::npos)
      text = step.success_text + " | vision: " + text;
    core::log("[act:" + id + "] Vision completed the mission — CUA not needed");
    Record r = Record::object();
    r["status"] = "vision_success";
    r["text"] = text;
    r["vision_acted"] = true;
    co_return r;
  }
  if (act) {
    core::log("[act:" + id + "] Vision → " + (act->action.empty() ? "?" : act->action) + " (" +
              core::cut_chars(act->reason, 120) + ") — CUA safety net takes over");
  }
  if (step.copy_guard && step.copy_guard->refused()) {
    core::log("[act:" + id + "] the clipboard lock was not had — no CUA safety net", "WARN");
    Record busy = Record::object();
    busy["status"] = "clipboard_busy";
    busy["text"] = "";
    co_return busy;
  }
  // The act loop may have moved the page on without declaring success, and this is the last point
  // to notice before computer use repeats the work. A record ends the step, while none or a null
  // record lets the leg run.
  if (step.pre_cua_net_probe) {
    std::optional<Record> veto;
    std::exception_ptr probe_err;
    try {
      veto = co_await step.pre_cua_net_probe();
    } catch (...) {
      probe_err = std::current_exception();
    }
    if (probe_err) {
      if (core::is_cancellation(probe_err)) std::rethrow_exception(probe_err);
      core::log("[act:" + id + "] pre-CUA-net probe errored (" + error_text(probe_err) +
                    ") — proceeding to CUA net",
                "WARN");
    } else if (veto && !veto->is_null()) {
      core::log("[act:" + id +
                "] pre-CUA-net probe vetoed the safety net (state already advanced) — skipping CUA");
      co_return std::move(*veto);
    }
  }
  co_return co_await step.cua_coro_factory();
}

}  // namespace

// --- dispatch -----------------------------------------------------------------------------------

int _attempts_for_hotspot(std::string_view hotspot_id, std::string_view platform) {
  std::string op;
  for (const auto& [id, name] : _HOTSPOT_TO_OP)
    if (id == hotspot_id) op = name;
  if (op.empty()) return 1;
  // The record is looked up by operation and platform. An absent record, or one with no number
  // under "cua", gives 1; a stored 0 also becomes 1, and a stored 3 stays 3.
  auto rec = control::find_tier_escalation(control::_tier_key(op, platform));
  if (!rec) return 1;
  long long count = 0;
  if (rec->attempts.is_object()) {
    auto it = rec->attempts.find("cua");
    if (it != rec->attempts.end() && it->is_number()) count = it->get<long long>();
  }
  return static_cast<int>(std::max<long long>(1, count));
}

bool _act_tier_armed() {
  const plugin::VisionApi* api = _vision_api();
  if (!api) return false;
  try {
    return vision_mode(api) == "tier2";
  } catch (...) {
    return false;
  }
}

// For example, budgets of 90 and 30.5 seconds give 120500 when the tier is armed. An empty list
// gives 0 either way.
std::int64_t _act_pad_ms(std::initializer_list<double> budgets_s) {
  if (!_act_tier_armed()) return 0;
  double sum = 0;
  for (double b : budgets_s) sum += b;
  return static_cast<std::int64_t>(sum * 1000);
}

namespace {

// The flow context record the vision legs read: the step's own texts, the hint row's where the
// step leaves them empty, and the hint row's success signals.
template <typename Step>
Record flow_context(const Step& step, const Record& hint, std::string context_hint, int attempts) {
  Record ctx = Record::object();
  ctx["workflow_name"] = step.hotspot_id;
  ctx["phase"] = step.phase;
  ctx["platform"] = step.platform;
  ctx["current_step"] = step.current_step;
  ctx["expected_outcome"] = !step.expected_outcome.empty()
                                ? step.expected_outcome
                                : core::text_at(hint, "expected_outcome");
  ctx["context_hint"] = std::move(context_hint);
  // The hint is const and may be the empty record, so the key is tested before it is read.
  // Anything but an array is replaced by an empty one, so the plug-in gets an array either way.
  ctx["success_signals"] = hint.contains("success_signals") && hint["success_signals"].is_array()
                               ? hint["success_signals"]
                               : Record::array();
  ctx["attempts"] = attempts;
  return ctx;
}

}  // namespace

Record _dispatch_flow_context(const HotspotStep& step) {
  const Record& hint = _hotspot_hint(step.hotspot_id);
  // With a row, its hint leads and the step's detail follows: "Click Send." and "poll 4" give
  // "Click Send. (run detail: poll 4)". Without one the step's text stands alone.
  std::string hint_text = core::text_at(hint, "context_hint");
  std::string context_hint = hint_text.empty()
                                 ? step.context_hint
                                 : hint_text + " (run detail: " + step.context_hint + ")";
  return flow_context(step, hint, std::move(context_hint),
                      _attempts_for_hotspot(step.hotspot_id, step.platform));
}

asio::awaitable<Record> _shadow_observed_cua(cdp::PagePtr page, HotspotStep step) {
  const plugin::VisionApi* api = _vision_api();
  std::string mode = "off";
  if (api) {
    try {
      mode = vision_mode(api);
    } catch (...) {
      mode = "off";  // a failing mode query is the mode "off"
    }
  }
  // Any mode other than these two, an unknown one included, runs the leg alone, with no flow
  // context built.
  if (mode != "shadow" && mode != "tier2") co_return co_await step.cua_coro_factory();
  Record ctx = _dispatch_flow_context(step);
  if (mode == "tier2")
    co_return co_await dispatch_act(api, std::move(page), std::move(step), std::move(ctx));
  co_return co_await dispatch_shadow(api, std::move(page), std::move(step), std::move(ctx));
}

// --- success-path observer ---------------------------------------------------------------------

namespace {

asio::awaitable<void> observe_task(const plugin::VisionApi* api, std::shared_ptr<HostCall> call,
                                   plugin::ObserveArgs args) {
  auto pending = std::make_shared<Pending<Record>>();
  auto done = completion(pending);
  try {
    api->observe_only(call, std::move(args), done);
  } catch (...) {
    done(std::current_exception(), Record());
  }
  try {
    (void)co_await await_answer(call, pending);
  } catch (...) {
    // the observation's outcome is taken and dropped: nobody waits for it
  }
}

}  // namespace

Record _observe_flow_context(const DomSuccess& step) {
  const Record& hint = _hotspot_hint(step.hotspot_id);
  return flow_context(step, hint, core::text_at(hint, "context_hint"), 1);
}

void _observe_dom_success(cdp::PagePtr page, DomSuccess step) {
  const plugin::VisionApi* api = _vision_api();
  if (!api || !core::observe_success_enabled()) return;
  try {
    Record ctx = _observe_flow_context(step);
    if (!api->observe_only) missing_entry("observe_only");
    plugin::ObserveArgs args;
    args.flow_context = std::move(ctx);
    args.hotspot_id = step.hotspot_id;
    args.run_id = run_id();
    args.dom_ground_truth = step.dom_ground_truth && core::truthy(*step.dom_ground_truth)
                                ? *step.dom_ground_truth
                                : Record::object();
    auto ex = core::loop().get_executor();
    auto call = std::make_shared<HostCall>(std::move(page), ex);
    core::Task::start(ex, observe_task(api, std::move(call), std::move(args)));
  } catch (const std::exception& e) {
    core::log("[observe:" + step.hotspot_id + "] schedule failed (non-fatal): " + e.what(), "WARN");
  } catch (...) {
    core::log("[observe:" + step.hotspot_id + "] schedule failed (non-fatal): ", "WARN");
  }
}

// --- ground truth ------------------------------------------------------------------------------

namespace {

// Rounded to 4 decimals on the exact binary value, a tie to the even digit (printf's rounding).
double round4(double v) {
  // For example, 0.123456 gives 0.1235, and 40 / 1280 = 0.03125, an exact tie, gives 0.0312.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return std::strtod(buf, nullptr);
}

double number(const Record& box, const char* key) {
  auto it = box.find(key);
  if (it == box.end() || !it->is_number()) throw std::invalid_argument(key);
  return it->get<double>();
}

}  // namespace

Record _gt_from_box(const Record& box_in, const Record& entries) {
  const Record box = box_in.is_object() ? box_in : Record::object();
  Record x = nullptr;
  Record y = nullptr;
  if (core::truthy(box, "vw") && core::truthy(box, "vh")) {
    // Both ratios are given or neither is: one missing or non-numeric field of the four makes both
    // null. With cx 960, cy 333, vw 1280 and vh 720 they are 0.75 and 0.4625.
    try {
      double cx = number(box, "cx");
      double cy = number(box, "cy");
      double vw = number(box, "vw");
      double vh = number(box, "vh");
      double rx = round4(cx / vw);
      double ry = round4(cy / vh);
      x = rx;
      y = ry;
    } catch (const std::exception&) {
      x = nullptr;
      y = nullptr;
    }
  }
  Record gt = Record::object();
  gt["true_x_ratio"] = x;
  gt["true_y_ratio"] = y;
  if (entries.is_object())
    for (const auto& [k, v] : entries.items()) gt[k] = v;
  return gt;
}

Record _dom_gt_from_res(const Record& result) {
  const Record res = result.is_object() ? result : Record::object();
  // A missing key reads as null, so the record carries label, clickedTag and scope even when the
  // click result lacks them, and a missing bbox gives null ratios.
  auto get = [&](const char* key) -> Record {
    auto it = res.find(key);
    return it == res.end() ? Record(nullptr) : *it;
  };
  Record entries = Record::object();
  entries["label"] = get("label");
  entries["clickedTag"] = get("clickedTag");
  entries["scope"] = get("scope");
  return _gt_from_box(get("bbox"), entries);
}

}  // namespace zv::browser
