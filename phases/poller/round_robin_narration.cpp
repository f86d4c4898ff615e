// Two steps of the leg that read an agent's side panel off a screenshot: the panel narration
// (the `narrate` plug-in's reading fills gaps in the snapshot and gives the leg's progress
// event its sentence and phase signal; an acceptable sentence is also an "agent_narration"
// event) and, once per agent, the source URLs a vision model reads off the open panel.
// Neither ends the leg.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "browser/page_script.hpp"
#include "browser/progress.hpp"
#include "cloud/events.hpp"
#include "core/console.hpp"
#include "core/record_fields.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "phases/narrator/gate.hpp"
#include "phases/poller/poller.hpp"
#include "phases/poller/round_robin.hpp"
#include "phases/poller/round_robin_panels.hpp"

namespace zv::phases {

using browser::as_int;
using core::field;
using core::list_at;
using core::list_len;

namespace {

// Limits for the event text, the logged text and the stored URL list. A 200-character narration is
// stored whole on the leg, cut to 140 for the event and to 80 for the log line.
constexpr size_t kEventChars = 140, kLogChars = 80, kMaxUrls = 50;
// Seconds of leg time that stand in for a panel flag, because the Gemini test below has no
// open/closed state to look at.
constexpr double kGeminiVisionAfter = 120.0;


// The reading's confidence as a number (0 when it has none that reads as one), for the log.
double confidence_of(const Record& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    try {
      size_t used = 0;
      const std::string s = core::strip(v.get<std::string>());
      const double d = std::stod(s, &used);
      // std::stod accepts a numeric prefix, so the whole stripped text must have been used: "0.8"
      // gives 0.8, while "0.8 high" stops after three characters and falls through to 0. Text with
      // no number throws and also ends at 0.
      if (used == s.size()) return d;
    } catch (const std::exception&) {
    }
  }
  return 0.0;
}

}  // namespace

// Narration is due when the page has yielded almost nothing after 20 s, when a panel is open after
// 30 s, or on a forced tick. At 25 s with one step and no sources the first test holds; with one
// source it does not.
bool _p2_narration_due(const Record& progress, long long elapsed, long long poll_interval) {
  const long long steps_n = list_len(progress, "steps");
  const long long sources = as_int(field(progress, "sources"));
  const bool panel_open = core::truthy(field(progress, "panel_open"));
  bool due = (elapsed > 20 && steps_n < 2 && sources == 0) || (elapsed > 30 && panel_open);
  const long long n = _narrate_force_every_n();
  if (n > 0 && elapsed > 0) {
    // The divisor is held at 1 or more to rule out division by zero. With an interval of 30 and n
    // = 4, ages 120 to 149 give tick 4 and force a reading. Tick 0 is excluded because 0 % n is 0
    // and would force one at once.
    const long long tick = elapsed / std::max<long long>(1, poll_interval);
    if (tick > 0 && tick % n == 0) due = true;
  }
  return due;
}

VisionUrlMerge _merge_vision_urls(Record& progress, const std::vector<std::string>& urls) {
  VisionUrlMerge m;
  m.returned = urls.size();
  const Record& have = field(progress, "source_urls");
  // A copy, so progress stays untouched unless a new URL turns up, and replacing progress below
  // cannot disturb the list being built.
  Record joined = have.is_array() ? have : Record::array();
  m.existing = joined.size();
  for (const auto& url : urls)
    if (std::find(joined.begin(), joined.end(), Record(url)) == joined.end()) joined.push_back(url);
  if (joined.size() <= m.existing) return m;
  // Old URLs come first and new ones follow in the order given, so the cap drops from the tail: 48
  // held plus 5 new makes 53, of which 50 are kept and counted in "sources".
  if (!progress.is_object()) progress = Record::object();
  Record cut = Record::array();
  for (const auto& v : joined) {
    if (cut.size() == kMaxUrls) break;
    cut.push_back(v);
  }
  m.grew = true;
  m.kept = cut.size();
  progress["source_urls"] = std::move(cut);
  progress["sources"] = static_cast<long long>(m.kept);
  return m;
}

asio::awaitable<void> RoundRobinPoll::panel_narration(LegState& leg) {
  // Cleared before the first return, so a leg with no usable reading carries no earlier sentence
  // or signal.
  leg._vision_narration_p2.clear();
  leg._vision_phase_signal_p2.clear();
  PendingAgent& p = *leg.p;
  const long long age = static_cast<long long>(std::floor(now() - p.start_time));
  if (!_p2_narration_due(leg.progress, age, core::POLL_DEEP_RESEARCH)) co_return;
  if (!fns.narrate_panel) {
    missing_neighbour("narrate_panel");
    co_return;
  }
  NarrateFn narrate = fns.narrate_panel;
  browser::NarrateArgs args;
  args.agent = leg.key;
  args.phase = 2;
  args.workflow_name = leg.name;
  args.last_dom_progress = core::strip(core::text_at(leg.progress, "progress"));
  args.last_dom_sources = as_int(field(leg.progress, "sources"));
  args.last_dom_steps_n = list_len(leg.progress, "steps");
  // Taken before args is moved into the call, since the merge still needs the page's own progress
  // text afterwards.
  const std::string stripped = args.last_dom_progress;

  Record reading;
  std::string failure;
  bool failed = false;
  try {
    reading = co_await narrate(p.page, std::move(args));
  } catch (...) {
    // The helper takes no argument and depends on the exception being handled, so it has to run
    // inside the handler.
    failure = browser::ordinary_failure_text();
    failed = true;
  }
  if (failed) {
    core::log("[" + leg.name + "] narrate failed: " + failure, "DEBUG");
    co_return;
  }
  if (!reading.is_object() || reading.empty()) co_return;

  std::string narration, signal;
  if (!_merge_narration(leg.progress, reading, stripped, narration, signal)) co_return;  // under 0.3
  core::log("[" + leg.name + "] narrate hit: phase_signal=" + signal +
                fmt::format(" conf={:.2f}", confidence_of(field(reading, "confidence"))) +
                " steps+=" + std::to_string(list_len(reading, "steps")) + " narration=\"" +
                core::cut_chars(narration, kLogChars) + "\"",
            "INFO");
  // Stored ahead of the acceptance test, so a sentence refused as an event still reaches the leg.
  leg._vision_narration_p2 = narration;
  leg._vision_phase_signal_p2 = signal;

  // The test runs on the cut text, which is exactly what would be sent.
  const std::string text = core::cut_chars(narration, kEventChars);
  if (text.empty() || !_is_acceptable_narration(text)) co_return;
  try {
    cloud::emit_event("agent_narration", Record(2), leg.key, Record{{"text", text}});
  } catch (...) {
    core::log("[" + leg.name + "] agent_narration emit failed: " + browser::ordinary_failure_text(), "DEBUG");
  }
}

asio::awaitable<void> RoundRobinPoll::vision_source_urls(LegState& leg) {
  // On unless the variable is set to something other than "1".
  if (core::env_value("VX_VISION_URL_EXTRACT").value_or("1") != "1") co_return;
  PendingAgent& p = *leg.p;
  if (p.vision_urls_done) co_return;
  // The ChatGPT and Claude flags are kept by the panel steps, so those two wait for an open panel;
  // Gemini waits for time alone.
  const bool panel_up = (leg.name == "ChatGPT" && p.chatgpt_activity_panel_open) ||
                        (leg.name == "Claude" && p.artifact_panel_open) ||
                        (leg.name == "Gemini" && leg.elapsed > kGeminiVisionAfter);
  if (!panel_up) co_return;
  // Returning here, or above while no panel is up, leaves vision_urls_done unset, so a later leg
  // can still make the one attempt.
  if (!fns.extract_source_urls_via_vision) {
    missing_neighbour("extract_source_urls_via_vision");
    co_return;
  }
  VisionUrlsFn extract = fns.extract_source_urls_via_vision;
  std::string failure;
  bool failed = false;
  try {
    const std::vector<std::string> urls =
        co_await extract(p.page, leg.key, as_int(field(leg.progress, "sources")));
    if (!urls.empty()) {
      const VisionUrlMerge m = _merge_vision_urls(leg.progress, urls);
      if (m.grew)
        core::log(fmt::format("[{}] vision-urls extracted {} URLs (DOM had {}, union now {})", leg.name, m.returned,
                              m.existing, m.kept),
                  "INFO");
    }
  } catch (...) {
    failure = browser::ordinary_failure_text();
    failed = true;
  }
  if (failed) core::log("[" + leg.name + "] vision-urls failed: " + failure, "WARN");
  p.vision_urls_done = true;  // one attempt per agent, whatever came of it
}

}  // namespace zv::phases
