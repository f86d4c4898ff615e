// Hotspot dispatch: the one place where a UI step named by a hotspot id reaches computer use.
// By the vision plug-in's mode the step's computer-use run goes alone ("off", "tier3", no
// plug-in), runs with a vision observer beside it ("shadow"), or comes after a vision act leg
// that may finish the step first ("tier2"). Also the success-path observer, which asks the
// vision layer in the background what it would have done on a screen where a page script
// succeeded, and the ground-truth records it carries.
//
//   Record r = co_await _shadow_observed_cua(page, {.hotspot_id = "poll-diagnose", .phase = 2,
//       .platform = "chatgpt", .current_step = "diagnose", .context_hint = detail,
//       .cua_coro_factory = [b, c] { return my_cua_leg(b, c); }});
//
// Legs and probes are coroutine functions taking their inputs by value, wrapped in a plain
// lambda: a capturing coroutine lambda's captures die with the factory.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "browser/copy_gate.hpp"
#include "cdp/page.hpp"
#include "core/plugin_api.hpp"
#include "core/record.hpp"

namespace zv::browser {

// The computer-use leg: its awaited value is a computer-use result record {status, text}.
using CuaFactory = std::function<asio::awaitable<Record>()>;
// A look at the page before the safety net: a record to return instead of running it, or none.
using NetProbe = std::function<asio::awaitable<std::optional<Record>>()>;

// The keyword parameters of a dispatch; the first six have no default.
struct HotspotStep {
  std::string hotspot_id;
  Record phase;
  std::string platform;
  std::string current_step;
  std::string context_hint;
  CuaFactory cua_coro_factory;
  std::string expected_outcome;
  std::string mission_prompt;
  std::string success_text;
  bool high_stakes = false;
  bool read_only = false;
  double act_timeout_s = 90.0;
  int act_max_steps = 0;
  NetProbe pre_cua_net_probe;
  // A step that may copy: the vision act leg's input goes through this guard as the
  // computer-use leg's does (the leg's factory hands the same guard to its loop), and when the
  // guard refused an input the safety net does not run ({"status": "clipboard_busy"}).
  CopyGuardPtr copy_guard;
};

// Hotspot id -> operation of its tier-escalation record.
extern const std::vector<std::pair<std::string, std::string>> _HOTSPOT_TO_OP;

// Dispatches one hotspot step. Raises what the computer-use leg raises (its own time-out
// included) and cancellation; failures of the vision side and of the probe are caught.
asio::awaitable<Record> _shadow_observed_cua(cdp::PagePtr page, HotspotStep step);

// The flow context record of a dispatch (the hint row's texts, the attempt count).
Record _dispatch_flow_context(const HotspotStep& step);

// The computer-use escalations recorded for the hotspot's operation and agent; at least 1.
int _attempts_for_hotspot(std::string_view hotspot_id, std::string_view platform);
// Whether the vision act leg runs in front of computer use ("tier2").
bool _act_tier_armed();
// The act limits of the legs inside an outer limit, in milliseconds (truncated); 0 unless the
// act tier is armed.
std::int64_t _act_pad_ms(std::initializer_list<double> budgets_s = {});

// --- success-path observer ---

struct DomSuccess {
  std::string hotspot_id;
  Record phase;
  std::string platform;
  std::string current_step;
  std::optional<Record> dom_ground_truth;
  std::string expected_outcome;
};

// After a page-script success: schedules one background vision observation of `page` and
// returns at once. Must be called on the loop; never raises. Off unless
// VX_VISION_OBSERVE_SUCCESS was on at load and the plug-in is loaded.
void _observe_dom_success(cdp::PagePtr page, DomSuccess step);
// The flow context record of an observation.
Record _observe_flow_context(const DomSuccess& step);

// Ground truth of a click: {true_x_ratio, true_y_ratio} of the box's centre in the viewport
// (4 decimals, none when unknown), then `entries` in their order (an entry named like a ratio
// replaces it). The box is {cx, cy, vw, vh} or none.
Record _gt_from_box(const Record& box, const Record& entries = Record::object());
// Ground truth of an activity-panel opener's click result {bbox, label, clickedTag, scope}.
Record _dom_gt_from_res(const Record& result);

// --- the plug-in's table ---

// The loaded `vision` plug-in's entry points, resolved once per loaded plug-in; null when no
// plug-in is loaded or it has no table of this version.
const plugin::VisionApi* _vision_api();

}  // namespace zv::browser
