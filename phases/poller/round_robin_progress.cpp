// The leg's publication of what the poller learned about an agent: the deduplicated
// "agent_progress" event with the history point and the snapshot that go with it, and at most
// one "heartbeat" a minute.
#include <map>
#include <string>
#include <utility>

#include "browser/progress.hpp"
#include "cloud/analytics.hpp"
#include "cloud/events.hpp"
#include "control/runtime.hpp"
#include "core/record_fields.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "phases/poller/round_robin.hpp"

namespace zv::phases {

namespace {

using core::field;
using core::list_at;
using core::list_len;

using browser::as_int;

constexpr size_t kMaxHistory = 240, kSnapUrls = 50, kSnapSections = 20, kSnapSteps = 15;
constexpr double kHeartbeatEvery = 60.0;

Record first(const Record& list, size_t n) {
  Record out = Record::array();
  for (const auto& v : list) {
    if (out.size() == n) break;
    out.push_back(v);
  }
  return out;
}
// The scrape's `sources` as it stands (0 when absent).
Record sources_of(const Record& snap) {
  const Record& v = field(snap, "sources");
  return v.is_null() ? Record(0) : v;
}
std::string text_of(const Record& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return core::dumps(v);
}

}  // namespace

std::string _p2_progress_key(const LegState& l) {
  const Record& s = l.progress;
  std::map<std::string, Record> k;  // sorted by key
  k["status"] = l._status_val;
  k["stage"] = l._p2_stage;
  k["sources"] = sources_of(s);
  k["partialTextLen"] = l._partial_text_len;
  k["sections_len"] = list_len(s, "sections");
  k["steps_len"] = list_len(s, "steps");
  k["elapsed_bucket"] = l.elapsed_sec >= 0 ? l.elapsed_sec / 30 : (l.elapsed_sec - 29) / 30;
  k["progress_label"] = core::cut_chars(l._progress_val, 80);
  k["tool_uses_len"] = list_len(s, "tool_uses");
  k["searches"] = as_int(field(s, "searches"));
  k["sections_done"] = as_int(field(s, "sections_done"));
  k["sections_total"] = as_int(field(s, "sections_total"));
  k["observed_sources"] = as_int(field(s, "observed_sources"));
  Record out = Record::object();
  for (auto& [key, v] : k) out[key] = std::move(v);
  return core::dumps(out);
}

void RoundRobinPoll::publish_progress(LegState& l) {
  const Record& s = l.progress;
  const std::string dedupe = "p2:" + l.key;
  const std::string key = _p2_progress_key(l);
  if (!core::_last_progress.is_object()) core::_last_progress = Record::object();
  auto it = core::_last_progress.find(dedupe);
  const bool same = it != core::_last_progress.end() && it->is_string() && it->get<std::string>() == key;
  if (!same) {
    core::_last_progress[dedupe] = key;
    Record data = Record::object();
    data["status"] = l._status_val.empty() ? std::string("generating") : l._status_val;
    data["progress"] = l._progress_val;
    if (!l._p2_stage.empty()) data["stage"] = l._p2_stage;
    data["sources"] = sources_of(s);
    data["sourceUrls"] = list_at(s, "source_urls");
    data["sourceItems"] = list_at(s, "source_items");
    data["sections"] = list_at(s, "sections");
    data["partialTextLen"] = l._partial_text_len;
    data["partialTextPreview"] = l._obs_preview;
    data["model"] = core::text_at(s, "model");
    data["thinking"] = core::text_at(s, "thinking");
    data["steps"] = list_at(s, "steps");
    data["plan"] = core::text_at(s, "plan");
    data["toolUses"] = list_at(s, "tool_uses");
    data["title"] = core::text_at(s, "title");
    data["visionNarration"] = l._vision_narration_p2;
    data["phaseSignal"] = l._vision_phase_signal_p2;
    data["panelOpen"] = core::truthy(field(s, "panel_open"));
    data["observedSources"] = as_int(field(s, "observed_sources"));
    data["searches"] = as_int(field(s, "searches"));
    data["sectionsDone"] = as_int(field(s, "sections_done"));
    data["sectionsTotal"] = as_int(field(s, "sections_total"));
    data["currentFocus"] = core::cut_chars(text_of(field(s, "progress")), 200);
    data["websitesCount"] = as_int(field(s, "searches"));
    data["artifactCount"] = as_int(field(s, "artifact_count"));
    data["elapsedSec"] = l.elapsed_sec;
    data["expectedMinutes"] = cloud::get_expected_minutes(2).json();
    data["scrapeOk"] = l.scrape_ok;
    cloud::emit_event("agent_progress", Record(2), l.key, std::move(data));
    try {
      Record point = Record::object();
      point["t"] = l.elapsed_sec * 1000;
      point["sources"] = as_int(field(s, "sources"));
      point["chars"] = l._partial_text_len;
      point["sections"] = list_len(s, "sections");
      point["searches"] = as_int(field(s, "searches"));
      point["sectionsDone"] = as_int(field(s, "sections_done"));
      point["sectionsTotal"] = as_int(field(s, "sections_total"));
      Record& history = control::_runtime.agent_progress_history;
      if (!history.is_object()) history = Record::object();
      Record& points = history[l.key];
      if (!points.is_array()) points = Record::array();
      points.push_back(std::move(point));
      if (points.size() > kMaxHistory)
        points.erase(points.begin(), points.begin() + static_cast<long>(points.size() - kMaxHistory));
    } catch (const std::exception&) {
    }
    try {
      Record snap = Record::object();
      snap["source_urls"] = first(list_at(s, "source_urls"), kSnapUrls);
      snap["sections"] = first(list_at(s, "sections"), kSnapSections);
      snap["steps"] = first(list_at(s, "steps"), kSnapSteps);
      snap["searches"] = as_int(field(s, "searches"));
      snap["observed_sources"] = as_int(field(s, "observed_sources"));
      snap["sources"] = as_int(field(s, "sources"));
      snap["partial_text_len"] = l._partial_text_len;
      snap["current_focus"] = core::cut_chars(text_of(field(s, "progress")), 200);
      Record& snaps = control::_runtime.agent_progress_snapshots;
      if (!snaps.is_object()) snaps = Record::object();
      snaps[l.key] = std::move(snap);
    } catch (const std::exception&) {
    }
  }
  if (now() - l.p->last_heartbeat >= kHeartbeatEvery) {
    cloud::emit_event("heartbeat", Record(2), l.key);
    l.p->last_heartbeat = now();
  }
}

}  // namespace zv::phases
