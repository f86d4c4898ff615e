// Skipping an agent without a person's answer: the notice texts, the classification of an
// unresolved agent's result, the one finalisation every auto-skip goes through, the hands-off
// skip of a tab held by a human-verification wall, and the closing of a skipped agent's tab.
#pragma once

#include <asio.hpp>

#include <string>
#include <tuple>

#include "browser/browser.hpp"
#include "cdp/page.hpp"
#include "core/record.hpp"

namespace zv::phases {

// The notice of an auto-skip: the copy key's sentence about `name` (for "stuck", the name, a
// blank and `why`), then " — skipped so your run can finish. The other agents aren't
// affected.". An unknown copy key raises std::invalid_argument.
std::string _autoskip_details(const std::string& copy_key, const std::string& name,
                              const std::string& why = "");

// (reason, copy key, why) for an unresolved agent's result status (case ignored).
std::tuple<std::string, std::string, std::string> autoskip_reason_for_status(const std::string& status);

// Releases the agent's page from the run state (`final_status` as its status; a failure there
// is ignored), then closes the tab unless it is absent or closed, preserved or the last page
// of its context. A tab that is the browser's current page is stepped off first (another
// agent's live tab, else any other open tab, becomes current); it stays only when that fails.
// Never raises.
asio::awaitable<void> _close_skipped_agent_tab(browser::BrowserPtr browser, cdp::PagePtr page,
                                               std::string platform_key, std::string label,
                                               bool preserve_tab = false,
                                               std::string final_status = "skipped");

// The keywords of `_finalize_agent_autoskip`; `reason` and `copy_key` must be given.
struct AutoskipArgs {
  std::string reason;
  std::string copy_key;
  std::string partial;
  std::string url;
  double elapsed_sec = 0;
  std::string why;
  int phase = 2;
  // The phase's result records by name; when given, the entry under `results_name` (else
  // the name) becomes the auto-skipped record.
  Record* results = nullptr;
  std::string results_name;
  std::string final_status = "skipped";
};

// The one auto-skip finalisation: the result record (when asked), "agent_skipped", the
// informational "pipeline_warning" notice, then the tab closed. Leaves the caller's pending
// agents alone.
asio::awaitable<void> _finalize_agent_autoskip(browser::BrowserPtr browser, cdp::PagePtr page,
                                               std::string key, std::string name, AutoskipArgs args);

// The hands-off skip of an agent whose tab stayed behind a verification wall, once per
// agent: the agent joins `hv_auto_skipped` and `skipped_agents`, "agent_skipped" and the
// notice go out, the pause is released when asked, the pending decision is retracted and the
// tab closed. The wall itself is never touched. A second call logs at DEBUG only.
asio::awaitable<void> _hv_auto_skip_finalize(browser::BrowserPtr browser, cdp::PagePtr page,
                                             std::string key, std::string label, int phase = 2,
                                             bool preserve_tab = false, bool release_pause = false);

}  // namespace zv::phases
