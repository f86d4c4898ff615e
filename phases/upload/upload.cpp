#include "phases/upload/upload.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <vector>

#include "browser/cua/agent_loop.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/page_script.hpp"
#include "cloud/events.hpp"
#include "cloud/research_doc.hpp"
#include "control/controls.hpp"
#include "control/failure_cards.hpp"
#include "control/login_pause.hpp"
#include "control/notices.hpp"
#include "control/runtime.hpp"
#include "control/signin.hpp"
#include "core/clipboard.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"
#include "phases/hv/clearance.hpp"
#include "phases/links/links.hpp"
#include "phases/links/notebooklm_share.hpp"
#include "phases/notebooklm/census.hpp"
#include "phases/notebooklm/missions.hpp"
#include "phases/notebooklm/page_controls.hpp"

namespace zv::phases {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void progress(const std::string& status, const std::string& stage, const std::string& text) {
  cloud::emit_event("agent_progress", Record(3), "notebooklm",
                    Record{{"status", status}, {"stage", stage}, {"progress", text}});
}

void audit_documents(const fs::path& queue_dir) {
  try {
    const fs::path docs = queue_dir / "documents";
    if (!fs::is_directory(docs)) {
      core::log("Phase 3: queue_dir/documents does not exist — no MDs", "WARN");
      return;
    }
    std::vector<fs::path> mds;
    for (auto& e : fs::directory_iterator(docs))
      if (e.is_regular_file() && e.path().extension() == ".md") mds.push_back(e.path());
    std::sort(mds.begin(), mds.end());
    std::string list;
    for (auto& p : mds)
      list += (list.empty() ? "" : ", ") + p.filename().string() + "=" + std::to_string(fs::file_size(p)) + "b";
    core::log("Phase 3: queue MDs on disk: " + (list.empty() ? std::string("(none)") : list));
  } catch (const std::exception& e) {
    core::log(std::string("Phase 3: MD-on-disk audit failed: ") + e.what(), "DEBUG");
  }
}

asio::awaitable<Record> rename_cua(std::optional<core::llm::AnthropicClient> client, browser::BrowserPtr browser,
                                   std::string title, bool verbose) {
  return _nlm_mission(std::move(client), std::move(browser), std::string(outside::prompts::PROMPT_NOTEBOOKLM_RENAME),
                      "Rename this notebook to: " + title +
                          ". If Ctrl+A does not select the existing text, TRIPLE-CLICK the title field to select "
                          "it first.",
                      8, verbose);
}

// The rename: the page's own title field first, then the rename mission (its answer unread).
asio::awaitable<void> rename(browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
                             cdp::PagePtr tab, std::string title, bool verbose) {
  core::log("Renaming notebook to '" + title + "'...");
  progress("renaming", "notebook", "Renaming notebook to '" + title + "'…");
  if (co_await _nlm_dom_rename(tab, title)) co_return;
  browser::HotspotStep step;
  step.hotspot_id = "nlm-rename";
  step.phase = 3;
  step.platform = "notebooklm";
  step.current_step = "rename_notebook";
  step.context_hint = "rename the notebook to '" + title +
                      "': click the notebook title, clear it (triple-click to select), type the new name, press Enter";
  step.expected_outcome = "the notebook is titled '" + title + "'";
  step.mission_prompt = std::string(outside::prompts::PROMPT_NOTEBOOKLM_RENAME);
  step.act_timeout_s = 90.0;
  std::optional<core::llm::AnthropicClient> client;
  if (cua_client) client = *cua_client;
  step.cua_coro_factory = [client, browser, title, verbose] { return rename_cua(client, browser, title, verbose); };
  (void)co_await browser::_shadow_observed_cua(browser->page, std::move(step));
}

// The share step: the tab's address, then the public link when the share dialog gives one.
asio::awaitable<std::string> share(browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
                                   bool verbose) {
  progress("sharing", "notebook", "Setting notebook to 'Anyone with the link can view'…");
  std::string url = browser->current_url();
  try {
    core::log("NotebookLM: opening share dialog to set 'Anyone with link'...");
    LinkExtractOptions opts;
    opts.verbose = verbose;
    auto waits = std::make_shared<core::ClipboardWaits>();
    opts.clipboard_waits = waits;
    LinkResult r = co_await extract_notebooklm_url(browser, cua_client, opts);
    const bool notebook = is_notebooklm_url(r.url);
    // A step of the share that waited for the clipboard in vain: the research is told which
    // link it keeps instead, and why.
    if (!r.verified && waits->give_ups > 0)
      control::emit_clipboard_busy_notice(
          3, "notebooklm", "NotebookLM's share link",
          "The research keeps the notebook's address, which may open only for this account.", waits->longest);
    if (notebook) {
      url = r.url;
      if (r.verified)
        core::log("NotebookLM public share OK (DOM-verified): " + url);
      else
        core::log("NotebookLM share link OK but public access NOT DOM-verified — the link may be private: " + url,
                  "WARN");
    } else {
      core::log("NotebookLM public share uncertain — falling back to tab URL '" + url +
                    "': " + (r.error.empty() ? std::string("no reason reported") : r.error),
                "WARN");
    }
    Record entries = {{"url", url}};
    if (!notebook) entries["share"] = "fallback";
    browser::DomSuccess seen;
    seen.hotspot_id = "p3-share";
    seen.phase = 3;
    seen.platform = "notebooklm";
    seen.current_step = "open_share_set_public_get_link";
    seen.dom_ground_truth = browser::_gt_from_box(Record(nullptr), entries);
    browser::_observe_dom_success(browser->page, std::move(seen));
  } catch (...) {
    core::log("NotebookLM public share flow error: " + browser::ordinary_failure_text() + " — falling back to tab URL",
              "WARN");
  }
  co_return url;
}

// The attempt's notebook tab afresh after a check that broke on it: reloaded, or, when that
// fails, its address opened again in a new tab (then the current one). The page to read.
asio::awaitable<cdp::PagePtr> reload_notebook(browser::BrowserPtr browser, cdp::PagePtr tab) {
  cdp::PagePtr page = tab;
  std::string address;
  try {
    if (page) address = page->url();
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
  try {
    if (!page || page->is_closed()) throw cdp::TargetClosedError("no notebook tab");
    co_await page->reload("domcontentloaded", cdp::Millis(15000));
    co_await core::sleep_for(3s);
    co_return page;
  } catch (...) {
    core::log("[NotebookLM] notebook reload failed (" + browser::ordinary_failure_text() + ") — opening it again",
              "WARN");
  }
  if (is_notebooklm_url(address)) {
    try {
      page = co_await browser->new_tab(address);
      co_await core::sleep_for(3s);
    } catch (...) {
      core::log("[NotebookLM] notebook could not be opened again: " + browser::ordinary_failure_text(), "WARN");
    }
  }
  co_return page;
}

bool reads_as_login(const std::string& error) {
  const std::string l = core::to_lower_ascii(error);
  for (const char* w : {"login", "signin", "auth", "unauthor"})
    if (l.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

fs::path _write_links_json(const fs::path& queue_dir, const Record& links) {
  const fs::path path = queue_dir / "links.json";
  core::write_file_atomic(path, core::dumps_indented(links.is_object() ? links : Record::object(), 2, true));
  return path;
}

asio::awaitable<Record> run_phase3_upload(browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
                                          const NamedMap<AgentResult>* results, std::string topic, fs::path queue_dir, bool verbose) {
  const std::string rule(60, '=');
  core::log(rule);
  core::log("PHASE 3: NotebookLM Upload");
  core::log(rule);
  audit_documents(queue_dir);

  auto& rt = control::_runtime;
  const auto empty = [](const Record& r) { return r.is_null() || r.empty(); };
  if (empty(rt.p2_links_for_p3) && empty(rt.p2_md_files_for_p3)) _build_phase2_to_phase3_handoff(results, queue_dir);
  Record links = rt.p2_links_for_p3.is_object() ? rt.p2_links_for_p3 : Record::object();
  std::vector<fs::path> md_files;
  if (rt.p2_md_files_for_p3.is_array())
    for (auto& f : rt.p2_md_files_for_p3)
      if (f.is_string()) md_files.emplace_back(f.get<std::string>());
  core::log("Phase 3: hydrated " + std::to_string(links.size()) + " share links + " +
            std::to_string(md_files.size()) + " MDs from P2 handoff");
  core::log("Links saved: " + _write_links_json(queue_dir, links).string());

  std::string notebook_url;
  bool user_skipped = false;  // the user's Skip at the upload card: no notebook for this run
  int attempt = 0;
  cdp::PagePtr tab;
  while (!md_files.empty() && attempt <= 2) {
    if (control::_controls.skipped_agents.contains("notebooklm")) {
      core::log("Phase 3: NotebookLM was skipped earlier this run — not re-attempting the upload");
      break;
    }
    core::log("\n--- Uploading " + std::to_string(md_files.size()) + " MDs to NotebookLM (attempt " +
              std::to_string(attempt + 1) + "/3) ---");
    std::string error;
    bool failed = false, gate_failed = false, leave = false;
    try {
      tab = co_await browser->new_tab(kNotebookLmHome);
      co_await core::sleep_for(4s);
      if (cua_client && !co_await check_hv_gate(browser, cua_client, "notebooklm", "NotebookLM", 3, verbose)) {
        core::log("Phase 3: HV gate on NotebookLM could not be cleared — retrying or aborting", "ERROR");
        gate_failed = true;
      } else {
        std::optional<std::string> wall = co_await control::_work_tab_signed_out(tab, "notebooklm", "NotebookLM");
        if (wall) {
          std::string answer = co_await control::_work_tab_login_pause(tab, "notebooklm", 3, "NotebookLM", kNotebookLmHome);
          if (answer == "stop" || answer == "skipped") {
            core::log("Phase 3: NotebookLM login pause ended '" + answer + "' — proceeding without the notebook",
                      "WARN");
            leave = true;
          }
        }
        if (!leave) {
          progress("uploading", "uploading", "Uploading " + std::to_string(md_files.size()) + " source(s)…");
          std::set<std::string> confirmed = co_await _nlm_dom_upload_sources(browser, tab, md_files);
          co_await _nlm_cua_upload_remaining(browser, cua_client, verbose, tab, md_files, confirmed);
          std::set<std::string> missing;
          std::string verify_error;
          try {
            missing = co_await _verify_and_repair_nlm_sources(browser, cua_client, md_files, verbose);
          } catch (...) {
            verify_error = browser::ordinary_failure_text();
          }
          if (!verify_error.empty()) {
            // The check could not say what arrived, and the page it broke on may show nothing:
            // one settled census of the notebook loaded afresh decides. A census that cannot
            // read the page knows nothing: the sources count as unknown, not as missing.
            core::log("[NotebookLM] source verify/repair skipped (non-fatal): " + verify_error, "WARN");
            cdp::PagePtr page = co_await reload_notebook(browser, tab);
            if (page && page != tab) {
              // The notebook opened again: the rename and the share go on there, the old tab goes.
              try {
                if (tab && !tab->is_closed()) co_await tab->close();
              } catch (...) {
                (void)browser::ordinary_failure_text();
              }
              tab = page;
            }
            std::vector<std::string> names;
            for (auto& f : md_files) names.push_back(f.filename().string());
            NlmCensus c = co_await _nlm_census_settled(page, names, 6, 6.0);
            if (c.failed) {
              core::log("[NotebookLM] source census could not read the notebook — its sources count as unknown, "
                        "not missing",
                        "WARN");
            } else {
              for (auto& n : names)
                if (!c.present.count(n)) missing.insert(n);
            }
          }
          if (!missing.empty())
            throw std::runtime_error("notebook is missing " + std::to_string(missing.size()) +
                                     " source(s) after upload + repair: " +
                                     _nlm_quoted_list({missing.begin(), missing.end()}));
          // The rename's and the share's fallbacks work on the current tab: the attempt's.
          if (tab && browser->page != tab && !tab->is_closed()) {
            try {
              co_await browser->switch_to_page(tab);
            } catch (...) {
              core::log("[NotebookLM] could not bring the notebook tab to the front: " +
                            browser::ordinary_failure_text(),
                        "WARN");
            }
          }
          co_await rename(browser, cua_client, tab, cloud::smart_title(topic), verbose);
          notebook_url = co_await share(browser, cua_client, verbose);
          core::log("NotebookLM: " + notebook_url);
          if (is_notebooklm_url(notebook_url))
            (void)co_await emit_validated_link(3, "notebooklm", notebook_url, "NotebookLM Notebook");
          leave = true;
        }
      }
    } catch (...) {
      failed = true;
      error = browser::ordinary_failure_text();
      if (error.empty()) error = "an error without a message";
      notebook_url.clear();
    }
    if (gate_failed) {
      ++attempt;
      continue;
    }
    if (!failed) break;  // success, or a login pause that ended the phase

    core::log("NotebookLM upload error: " + error, "ERROR");
    const bool login = reads_as_login(error);
    const int retries_left = std::max(0, 2 - attempt);
    control::FailPhaseArgs card;
    card.title = login ? "Sign in to NotebookLM" : "NotebookLM upload failed";
    card.details = login ? "NotebookLM signed out. Sign back in using the open browser, then Retry."
                         : "We couldn't upload the reports to NotebookLM. Retry to try again, or Skip it.";
    card.agent = "notebooklm";
    card.can_retry = retries_left > 0;
    control::fail_phase(3, card);
    if (retries_left <= 0) {
      core::log("Phase 3: No NotebookLM retries left — proceeding without it", "WARN");
      break;
    }
    const std::string decision = co_await control::_controls.await_phase_decision(3);
    core::log("Phase 3 upload decision: " + decision);
    if (decision != "retry") {
      user_skipped = decision == "skip";
      break;
    }
    ++attempt;
    if (tab) {
      try {
        co_await tab->close();
      } catch (...) {
        (void)browser::ordinary_failure_text();
      }
    }
    try {
      cloud::emit_event("phase_restart", Record(3), "",
                        Record{{"reason", "user_retry_notebooklm_upload"}, {"attempt", attempt + 1}});
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
  }
  if (md_files.empty()) core::log("No MD files to upload to NotebookLM", "WARN");
  Record files = Record::array();
  for (auto& f : md_files) files.push_back(f.string());
  Record out{{"links", links}, {"notebook_url", notebook_url}, {"md_files", files}};
  if (user_skipped) out["user_skipped"] = true;
  co_return out;
}

}  // namespace zv::phases
