#include "control/runtime.hpp"

#include <algorithm>

#include "cdp/page.hpp"
#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/tier_escalation.hpp"
#include "core/state.hpp"

namespace zv::control {

PipelineRuntime _runtime;

void PageMap::set(const std::string& key, PagePtr page) {
  for (auto& [k, v] : items_) {
    if (k == key) {
      v = std::move(page);
      return;
    }
  }
  items_.emplace_back(key, std::move(page));
}

bool PageMap::erase(const std::string& key) {
  return std::erase_if(items_, [&](const Entry& e) { return e.first == key; }) > 0;
}

bool PageMap::contains(const std::string& key) const {
  return std::any_of(items_.begin(), items_.end(), [&](const Entry& e) { return e.first == key; });
}

PagePtr PageMap::get(const std::string& key) const {
  for (const auto& [k, v] : items_) {
    if (k == key) return v;
  }
  return nullptr;
}

void PipelineRuntime::reset() {
  phase = 0;
  sub_state.clear();
  active_pages = PageMap();
  agent_statuses = Record::object();
  agent_chat_urls = Record::object();
  agent_share_urls = Record::object();
  partial_text_lens = Record::object();
  original_inputs = Record::object();
  dispatcher_task = core::Task();
  restart_requested = false;
  claude_artifact_panel_open = false;
  agent_modes = Record::object();
  agent_progress_snapshots = Record::object();
  agent_progress_history = Record::object();
  agent_findings = Record::object();
  p2_links_for_p3 = Record::object();
  p2_md_files_for_p3 = Record::array();
  agent_states = Record::object();
  last_event_id.set({});
  last_failure_kind.clear();
  auto_skip_stuck = true;
  is_retry_attempt = false;
  // No reading of an earlier run's pages may survive into this one.
  core::_agent_streams.clear();
  reset_tier_escalations();
}

void PipelineRuntime::register_page(const std::string& platform, PagePtr page,
                                    std::optional<std::string> url) {
  active_pages.set(platform, page);
  if (url && !url->empty()) {
    agent_chat_urls[platform] = *url;
  } else if (page) {
    // The tab may be closing or navigating: it is still registered, without a URL.
    try {
      agent_chat_urls[platform] = page->url();
    } catch (...) {
    }
  }
  agent_statuses[platform] = "generating";
}

void PipelineRuntime::unregister_page(const std::string& platform,
                                      const std::string& final_status) {
  agent_statuses[platform] = final_status;
  active_pages.erase(platform);
}

Record PipelineRuntime::snapshot() const {
  Record tiers = Record::object();
  try {
    for (const auto& [key, base] : core::_tier_escalations.items()) {
      if (auto rec = std::dynamic_pointer_cast<const TierEscalation>(base))
        tiers[key] = rec->to_dict();
    }
  } catch (...) {
    tiers = Record::object();
  }
  Record out = Record::object();
  out["phase"] = phase.load();
  out["sub_state"] = sub_state;
  out["agent_chat_urls"] = agent_chat_urls;
  out["agent_statuses"] = agent_statuses;
  out["partial_text_lens"] = partial_text_lens;
  out["original_inputs"] = original_inputs;
  out["agent_states"] = agent_states;
  out["last_event_id"] = last_event_id.get();
  out["tier_escalation_history"] = std::move(tiers);
  return out;
}

void _init_runtime() {
  _runtime.reset();
  _install_runtime_hooks();
}

void _install_runtime_hooks() {
  // set_emitter_hooks replaces the whole table: keep what other owners installed.
  auto hooks = cloud::emitter_hooks();
  hooks.set_last_event_id = [](const std::string& id) { _runtime.last_event_id.set(id); };
  hooks.set_runtime_phase = [](int p) { _runtime.phase = p; };
  hooks.run_discarded = [] { return _controls.discarded; };
  cloud::set_emitter_hooks(std::move(hooks));
}

}  // namespace zv::control
