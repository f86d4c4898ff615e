// The state of the research run in flight that the phases, the pause and the resume share:
// phase and step, the live page of each agent with its status and chat URL, the run's
// starting inputs, per-agent modes, progress and findings, and the phase 2 to 3 handoff.
// One instance per process (`_runtime`), set up afresh at the start and end of every run;
// `snapshot` is what checkpoints save of it.
//
// Everything runs on the event loop's thread, except two values written or read elsewhere:
// `phase` (read by the command listener and the terminal reader) and `last_event_id` (set
// by the event emitter, which also runs on the listener's thread).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/guarded.hpp"
#include "core/loop.hpp"
#include "core/record.hpp"

namespace zv::cdp {
class Page;
}

namespace zv::control {

using PagePtr = std::shared_ptr<cdp::Page>;

// Agent key -> live page, in the order keys were first added (a key stored again keeps its
// place; one removed and added again goes last).
class PageMap {
 public:
  using Entry = std::pair<std::string, PagePtr>;
  void set(const std::string& key, PagePtr page);
  bool erase(const std::string& key);
  bool contains(const std::string& key) const;
  PagePtr get(const std::string& key) const;  // null when absent
  const std::vector<Entry>& items() const { return items_; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

 private:
  std::vector<Entry> items_;
};

class PipelineRuntime {
 public:
  PipelineRuntime() = default;
  PipelineRuntime(const PipelineRuntime&) = delete;
  PipelineRuntime& operator=(const PipelineRuntime&) = delete;

 private:
  mutable std::mutex event_id_mu_;

 public:
  // --- fields, in the order of creation (maps keep their insertion order) ---
  std::atomic<int> phase{0};
  std::string sub_state;  // "1_brief_generating", "2_parallel_polling", ...
  PageMap active_pages;
  Record agent_statuses = Record::object();   // agent key -> "generating", "done", ...
  Record agent_chat_urls = Record::object();  // kept after unregister_page
  Record agent_share_urls = Record::object();
  Record partial_text_lens = Record::object();  // nothing fills it; snapshots carry it
  Record original_inputs = Record::object();    // "topic", "pdf_paths", "brief"
  core::Task dispatcher_task;                   // the input dispatcher; empty when none
  bool restart_requested = false;
  bool claude_artifact_panel_open = false;
  Record agent_modes = Record::object();  // agent key -> {"requested", "actual", ...}
  Record agent_progress_snapshots = Record::object();
  Record agent_progress_history = Record::object();
  Record agent_findings = Record::object();
  Record p2_links_for_p3 = Record::object();
  Record p2_md_files_for_p3 = Record::array();
  Record agent_states = Record::object();
  Guarded<std::string> last_event_id{event_id_mu_};
  std::string last_failure_kind;  // "browser_crash", "login_interrupt"
  bool auto_skip_stuck = true;
  // Whether the current run is a retry of a failed one (set by the orchestrator).
  bool is_retry_attempt = false;

  // Fresh run state (new empty maps and lists), the observers' readings emptied and the
  // tier-escalation records cleared.
  void reset();
  // Records the live page, its chat URL (`url`, else the page's own) and "generating".
  void register_page(const std::string& platform, PagePtr page,
                     std::optional<std::string> url = std::nullopt);
  // Records the final status and forgets the live page; the chat URL stays.
  void unregister_page(const std::string& platform, const std::string& final_status = "done");
  // The checkpoint view: nine keys, JSON only.
  Record snapshot() const;
};

// The process-wide run state, created by the module load and never replaced.
extern PipelineRuntime _runtime;
// Load step: `_runtime` at its initial state, and the emitter's hooks into it installed.
void _init_runtime();
// The emitter's hooks into `_runtime` (its `last_event_id` and `phase`) alone.
void _install_runtime_hooks();

}  // namespace zv::control
