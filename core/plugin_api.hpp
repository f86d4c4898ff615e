// The one registration point of a plug-in (vision, mendrel): the host opens the plug-in's
// shared library and calls its `zv_plugin_init` with a small table through which the
// plug-in reaches the host's services (for example the Anthropic key resolver). A plug-in
// reports a failed initialisation by throwing a std::exception.
#pragma once

extern "C" {

struct zv_plugin_host {
  int abi_version;
  // The host function registered under `name`, or null when the host has none.
  void* (*lookup)(const char* name);
};

typedef void (*zv_plugin_init_fn)(const zv_plugin_host* host);

}  // extern "C"

#define ZV_PLUGIN_ABI_VERSION 1
#define ZV_PLUGIN_INIT_SYMBOL "zv_plugin_init"

// Names under which the host registers the functions a plug-in may look up. Their types are
// the zv::plugin function types named beside them (below).
#define ZV_HOST_RESOLVE_API_KEY "resolve_api_key"        // ResolveApiKeyFn
#define ZV_HOST_VISION_LIGHT_MODEL "VISION_LIGHT_MODEL"  // ModelIdFn
#define ZV_HOST_VISION_HEAVY_MODEL "VISION_HEAVY_MODEL"  // ModelIdFn
#define ZV_HOST_HTTP_REQUEST "http_request"              // HttpRequestFn
#define ZV_HOST_RESOLVE_GEMINI_API_KEY "resolve_gemini_api_key"  // ResolveGeminiKeyFn
#define ZV_HOST_GEMINI_NARRATE_MODEL "GEMINI_NARRATE"              // ModelIdFn
#define ZV_HOST_GEMINI_NARRATE_FALLBACK_MODEL "GEMINI_NARRATE_FALLBACK"  // ModelIdFn

// ---------------------------------------------------------------------------------------------
// The `vision` plug-in's entry points. The plug-in exports ZV_VISION_API_SYMBOL, a function
// without arguments returning its table; the host resolves it once per loaded plug-in. A null
// entry is an entry the plug-in lacks: the host treats calling it as that call raising.
//
// Asynchronous entries work by completion callbacks, never by coroutines across the library
// boundary: the host hands each call a `Call` (the page, a timer, a hand-off to its loop and the
// call's cancellation) and a `Done` callback that the plug-in calls exactly once, on the host's
// loop. A plug-in may also report a failure by throwing from the entry itself.
//
// Records are `zv::Record` (nlohmann::ordered_json); both sides are built with the same
// compiler and standard library, so the C++ types below may cross the boundary.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/record.hpp"

#define ZV_VISION_API_VERSION 2
#define ZV_VISION_API_SYMBOL "zv_vision_api"
// Optional: `void zv_vision_set_log_sink(const zv::plugin::LogSink*)` routes every line of the
// plug-in's logger "vision" to the sink (null restores the default: warnings and errors to
// standard error, info and debug nowhere).
#define ZV_VISION_LOG_SINK_SYMBOL "zv_vision_set_log_sink"

namespace zv::plugin {

// --- host functions ----------------------------------------------------------------------------

// The Anthropic key the host resolves (its web-app keys, then the environment), or no value.
// Blocking: it may read Firestore, so a plug-in calls it from a thread of its own.
using ResolveApiKeyFn = std::optional<std::string> (*)();
// The Gemini key the host resolves (its web-app keys, then the environment), or empty text.
// Blocking, like the Anthropic one; it raises nothing.
using ResolveGeminiKeyFn = std::string (*)();
// A model identifier bound when the host loaded its model settings.
using ModelIdFn = const char* (*)();

// One blocking HTTP exchange over the host's client (the host has libcurl; a plug-in does not
// load it). Called from a plug-in's own thread, never from the host's loop.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double timeout_s = 30.0;  // whole exchange
  double connect_timeout_s = 10.0;
};

enum class HttpErrorKind { None, Timeout, Connect, Other };

struct HttpAnswer {
  // Present whenever the server answered (any status): status above 0.
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  HttpErrorKind error_kind = HttpErrorKind::None;
  std::string error;  // transport failure, secrets removed
};

using HttpRequestFn = void (*)(const HttpRequest& request, HttpAnswer* answer);

// A line of the plug-in's logger: its level ("DEBUG", "INFO", "WARNING", "ERROR") and text.
using LogSink = std::function<void(const std::string& level, const std::string& message)>;
using SetLogSinkFn = void (*)(const LogSink* sink);

// --- the vision entries ------------------------------------------------------------------------

// Completion of one asynchronous operation: a null error is success.
using Done = std::function<void(std::exception_ptr)>;
template <class T>
using DoneWith = std::function<void(std::exception_ptr, T)>;

// A viewport screenshot: PNG bytes, the viewport's size in CSS pixels at that moment (0 by 0
// when the page reports none) and the page's device pixel ratio.
struct Screenshot {
  std::string png;
  int width_css = 0;
  int height_css = 0;
  double dpr = 1.0;
};

// The tab a vision call works on, implemented by the host over its browser layer, so that the
// plug-in never links the DevTools layer. Every operation completes through its callback on the
// host's loop; its error is the browser layer's own (a closed page, a detached target). Once
// the call it belongs to has ended or been cancelled, an operation fails with the host's
// cancellation.
class Page {
 public:
  virtual ~Page() = default;
  virtual void screenshot(DoneWith<Screenshot> done) = 0;
  // Coordinates in CSS pixels of the viewport, fractions kept.
  virtual void click(double x, double y, Done done) = 0;
  virtual void wheel(double delta_x, double delta_y, Done done) = 0;
  // `delay_ms` between keystrokes.
  virtual void type(std::string text, int delay_ms, Done done) = 0;
  // One key or a chord in the driver's notation ("Enter", "Control+a").
  virtual void press(std::string key, Done done) = 0;
  virtual bool is_closed() const = 0;
};

// One call of an entry point, as the host runs it.
class Call {
 public:
  virtual ~Call() = default;
  virtual Page& page() = 0;
  // Completes after `seconds` on the host's loop timer, or with the host's cancellation.
  virtual void sleep(double seconds, Done done) = 0;
  // Runs `fn` on the host's loop; safe from any thread (a worker thread of the plug-in hands
  // a model answer back this way).
  virtual void post(std::function<void()> fn) = 0;
  // Runs `fn` on the host's loop when the host cancels the call (its time-out, a cancelled
  // caller); at once when it already is. The plug-in then stops and may call its `Done` with
  // any error: the host has stopped waiting.
  virtual void on_cancel(std::function<void()> fn) = 0;
  virtual bool cancelled() const = 0;
};

// The terminal action of an act loop: "declare_success", "escalate_to_cua", "declare_failure"
// or another verb, and its text.
struct ActResult {
  std::string action;
  std::string reason;
};

struct ActArgs {
  Record flow_context;
  std::string hotspot_id;
  std::optional<std::string> mission_prompt;
  std::optional<std::string> run_id;
  bool high_stakes = false;
  int max_steps = 0;
  bool read_only = false;
  // True while the run is asked to stop or pause; asked before every step, on the host's loop.
  std::function<bool()> should_abort;
};

struct ShadowArgs {
  Record flow_context;
  std::string hotspot_id;
  std::optional<std::string> run_id;
  // Starts the computer-use leg; `done` gets its result record or the leg's own exception
  // (the same std::exception_ptr, to be passed on unchanged). It runs at most once.
  std::function<void(DoneWith<Record>)> cua_leg;
};

struct ObserveArgs {
  Record flow_context;
  std::string hotspot_id;
  std::optional<std::string> run_id;
  Record dom_ground_truth = Record::object();
};

struct VisionApi {
  int version = ZV_VISION_API_VERSION;
  // The vision mode: "off", "shadow", "tier2" or "tier3".
  std::string (*is_vision_enabled)() = nullptr;
  void (*act_loop)(std::shared_ptr<Call> call, ActArgs args, DoneWith<ActResult> done) = nullptr;
  // Gives the leg's result, or the leg's own exception when the leg raised.
  void (*shadow_observe_then_cua)(std::shared_ptr<Call> call, ShadowArgs args,
                                  DoneWith<Record> done) = nullptr;
  // Gives the appended observation record.
  void (*observe_only)(std::shared_ptr<Call> call, ObserveArgs args,
                       DoneWith<Record> done) = nullptr;
  // The act loop's default step cap; 0 when the plug-in has none.
  int ACT_MAX_STEPS_DEFAULT = 0;
  // Empties the ledger of the process-wide vision client at a run's start; builds none.
  void (*reset_default_metrics)() = nullptr;
};

using VisionApiFn = const VisionApi* (*)();

}  // namespace zv::plugin

// ---------------------------------------------------------------------------------------------
// The `mendrel` plug-in's entry points (self-healing selectors). The plug-in exports
// ZV_MENDREL_API_SYMBOL, a function without arguments returning its table; the host resolves it
// once per loaded plug-in, as it does the vision table. A null entry is an entry the plug-in
// lacks: the host reads a missing `is_enabled` or `act_enabled` as off and treats calling any
// other missing entry as that call raising. A plug-in reports a failure by throwing from an
// entry (synchronous ones) or through `Done` (asynchronous ones).
//
// Environment switches the plug-in reads at every call (never cached): VX_MENDREL_ENABLED (the
// master switch), VX_MENDREL_ACT (heals may click), VX_MENDREL_CAPTURE (snapshot capture),
// VX_MENDREL_INTENTS (intent manifest), VX_MENDREL_SHADOW_LOG and VX_MENDREL_CAPTURE_LOG (the
// two JSON-lines files; logs/mendrel_shadow.jsonl and logs/mendrel_capture.jsonl under the
// working directory by default), VX_MENDREL_STATE_DIR and VX_MENDREL_SELECTORS (the state
// folder, ~/.zelvane, and its selector overlay).
#define ZV_MENDREL_API_VERSION 1
#define ZV_MENDREL_API_SYMBOL "zv_mendrel_api"
// Optional: `void zv_mendrel_set_log_sink(const zv::plugin::LogSink*)` routes every line of the
// plug-in's logger "mendrel" to the sink (null restores the default: warnings and errors to
// standard error, info and debug nowhere).
#define ZV_MENDREL_LOG_SINK_SYMBOL "zv_mendrel_set_log_sink"

namespace zv::plugin {

// The tab a `mendrel` call reads or presses, implemented by the host over its browser layer.
// Operations complete through their callbacks on the host's loop, with the browser layer's own
// error (a closed page, a detached target); once the call has ended or been cancelled they fail
// with the host's cancellation.
class MendrelPage {
 public:
  virtual ~MendrelPage() = default;
  // Evaluates `script`, a function expression such as "(arg) => ...", in the page's main
  // document (an isolated world that shares the DOM), called with `arg` as its one argument;
  // gives its JSON value (null for undefined). An exception of the script is an error.
  virtual void evaluate(std::string script, Record arg, DoneWith<Record> done) = 0;
  // A trusted click (scroll into view, press and release at the centre) on the first element
  // matching the CSS selector; an error when none matches or it cannot be pressed in time.
  virtual void click(std::string selector, Done done) = 0;
  virtual bool is_closed() const = 0;
};

// One asynchronous `mendrel` call as the host runs it; the same contract as `Call` above
// (timer, hand-off to the loop, cancellation), over a `MendrelPage`. The plug-in may leave the
// loop for its own thread (to lock and write its selector overlay, up to 15 s) and come back
// through `post`.
class MendrelCall {
 public:
  virtual ~MendrelCall() = default;
  virtual MendrelPage& page() = 0;
  virtual void sleep(double seconds, Done done) = 0;
  virtual void post(std::function<void()> fn) = 0;
  virtual void on_cancel(std::function<void()> fn) = 0;
  virtual bool cancelled() const = 0;
};

// The caller's own outcome check of an intent: whether its target state now holds. Called on
// the host's loop; it completes through `done` (on the loop), with an error when the check
// raised.
using CheckActive = std::function<void(DoneWith<bool> done)>;

struct HealArgs {
  // The intent contract, as `load_intents` gave it.
  Record intent;
  // Null for a "select" intent; a "toggle" intent without one counts as not active.
  CheckActive check_active;
  // True only on a positive reading that the control is in the opposite (off) state.
  bool confirmed_off = false;
  // False: stop before any click with reason "shadow_no_act".
  bool do_act = false;
};

struct MendrelApi {
  int version = ZV_MENDREL_API_VERSION;

  // The master switch (VX_MENDREL_ENABLED: any value but empty, "0", "false" or "no", trimmed
  // and lower-cased). Off makes every other entry inert.
  bool (*is_enabled)() = nullptr;
  // True only when `is_enabled` and VX_MENDREL_ACT are both on. Never raises.
  bool (*act_enabled)() = nullptr;

  // A fresh copy of the intent contracts: {intent id: {platform, intent_id, type ("toggle" or
  // "select"), region, outcome_predicate, signal_hints, irreversible, tier_sequence}}, from
  // the manifest or the built-in set. Never raises.
  Record (*load_intents)() = nullptr;

  // A read-only probe of `region` (a region name: "composer", "menu", "form", "document",
  // "dialog"; or a spec record {scopeSel, scopeClimb, candSel, cap, includeHidden}): gives a
  // list of at most 40 (or `cap`) element records {role, accessible_name, text, attrs, bounds,
  // visible}; an empty list when the page script fails. Fails (through `done` or by throwing)
  // for an unknown region name ("unknown probe region: " + its quoted form) or a region that
  // is neither ("region must be a REGIONS key or a spec dict").
  void (*probe_region)(std::shared_ptr<MendrelCall> call, Record region,
                       DoneWith<Record> done) = nullptr;

  // Pure: {ui_fingerprint, match_found} and, on a match, {match_confidence, match_reason,
  // match_role, match_name, inferred_selector, strategy_rank}. Malformed input raises.
  Record (*shadow_heal_decision)(const Record& snapshot, const Record& intent) = nullptr;

  // Appends {ts, ...the record's fields in order} as one JSON line to the shadow log when the
  // master switch is on. Never raises.
  void (*shadow_log)(const Record& record) = nullptr;

  // Appends {ts, platform, intent, ui_fingerprint, outcome_pass, snapshot} to the capture log
  // when VX_MENDREL_CAPTURE and the master switch are on; `fingerprint` none: computed from the
  // snapshot. Never raises.
  void (*capture_snapshot)(const std::string& platform, const std::string& intent_id,
                           const Record& snapshot, std::optional<bool> outcome_pass,
                           std::optional<std::string> fingerprint) = nullptr;

  // One bounded heal attempt; gives {intent, tier, acted, healed, reason, fingerprint?,
  // strategy?}. Never fails: an error inside becomes reason "error:" + its message.
  void (*heal_once)(std::shared_ptr<MendrelCall> call, HealArgs args,
                    DoneWith<Record> done) = nullptr;

  // Pure reports for an operator's tool (the host calls none). Per intent of a batch of shadow
  // records: {n, found_rate, mean_confidence, fingerprints, top_reason, verdict}; `baseline`
  // ({intent: mean confidence}, may be null) turns a drop of more than 0.15 into "drift".
  Record (*drift_canary)(const Record& records, const Record& baseline) = nullptr;
  // {intent: mean_confidence} of a known-good batch.
  Record (*drift_baseline)(const Record& records) = nullptr;
  // The trusted overlay entries [{key, strategy, success_count, promoted_ts}], most successes
  // first.
  Record (*promotion_candidates)(const Record& selectors) = nullptr;
};

using MendrelApiFn = const MendrelApi* (*)();

}  // namespace zv::plugin

// ---------------------------------------------------------------------------------------------
// The `mendrel` plug-in's toggle rule, exported as a plain C function: "skip" when the wanted
// state is already on (target_active non-zero), else "act" when the opposite state is
// confirmed, else "ambiguous". The answer is a static text owned by the plug-in. A loaded
// plug-in without this symbol counts as absent for the rule: the host applies it inline.
extern "C" {
typedef const char* (*zv_mendrel_decide_toggle_fn)(int target_active, int opposite_confirmed);
}
#define ZV_MENDREL_DECIDE_TOGGLE_SYMBOL "zv_mendrel_decide_toggle"
