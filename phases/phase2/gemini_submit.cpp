// Phase 2 after Claude's leg: the gap before Gemini, Gemini's submission (leg 2C), the Free-tier
// checks of Gemini and ChatGPT, the first-wave pass over the tabs and the gate of leg 2D.
#include <chrono>
#include <string>

#include "browser/hosts.hpp"
#include "browser/page_script.hpp"
#include "cloud/events.hpp"
#include "cloud/terminal_status.hpp"
#include "control/controls.hpp"
#include "control/signin.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "outside/prompts.hpp"
#include "phases/phase2/phase2.hpp"

namespace zv::phases {

namespace {

using namespace std::chrono_literals;

// Used only in the log text of the first-wave pass; the real pause after each tab switch is the
// fixed one second there.
constexpr long long _FIRST_WAVE_SEC = 0;

// The status events of this leg go through here, so the phase number 2 is set in one place and
// callers give only the agent key and the data.
void progress(const char* key, Record data) { cloud::emit_event("agent_progress", Record(2), key, std::move(data)); }

// Decides whether a tier read is still wanted. An acknowledged warning rules it out for every
// agent, while a consent stored as true or a skip marker rules it out for this key alone. A
// consent entry that holds false counts as no consent, so the read still takes place.
bool tier_read_due(const std::string& key) {
  const auto& c = control::_controls;
  if (c.pro_warning_acknowledged) return false;
  auto it = c.free_tier_consent.find(key);
  if (it != c.free_tier_consent.end() && it->second) return false;
  return !c.skipped_agents.contains(key);
}

// The tier a reader gives; a failure reads "unsure".
asio::awaitable<std::string> tier_of(const TierFn& read, cdp::PagePtr page) {
  std::string tier = "unsure";
  // An unset reader ends like a failed one. The callers act on "free" only, so "unsure" leads to
  // no status at all.
  if (!read) co_return tier;
  try {
    tier = co_await read(std::move(page));
  } catch (...) {
    (void)browser::ordinary_failure_text();
    tier = "unsure";
  }
  co_return tier;
}

// Called when the start failed and no skip marker was set, so the marker written here stands for
// the setup failure and not for a user Skip.
asio::awaitable<void> gemini_failed(Phase2Run& run) {
  auto& c = control::_controls;
  core::log("[2C] Gemini setup/brief delivery failed \u2014 marking agent failed, skipping [2D] plan wait", "ERROR");
  progress("gemini", Record{{"status", "failed"},
                            {"progress", "Gemini setup/brief delivery failed \u2014 agent did not start."}});
  // A Gemini already in hv_blocked is not probed for a sign-in page, so this path leaves
  // cookie_trust_broken alone for it.
  if (!c.hv_blocked.count("gemini")) {
    auto wall = co_await control::_page_shows_login_wall(run.gemini_page);
    if (wall) {
      c.cookie_trust_broken.insert("gemini");
      core::log("[2C] Gemini shows " + *wall + " \u2014 session expired (stale cookie)", "WARN");
    }
  }
  P2Agent record;
  record.page = run.gemini_page;
  record.url = run.gemini_page ? run.gemini_page->url() : std::string();
  record.research_started_at = _p2_epoch_seconds();
  record.setup_failed = true;
  // The failed agent still gets a record. With Gemini as the only enabled agent, this record is
  // what makes run_phase2 go on to the poller instead of returning an empty map.
  run.agents.set("Gemini", record);
  try {
    // A later run_phase2 with Gemini enabled clears such a marker before its launches.
    c.skipped_agents.add("gemini");
    c.auto_skip_reasons.set("gemini", "setup_failed");
  } catch (const std::exception&) {
  }
  // The forced "running" of the leg would otherwise stand for the rest of the run when the start
  // raised no card of its own; a status a card or a wall skip wrote stays.
  if (cloud::recorded_agent_status("gemini") == std::optional<std::string>("running"))
    cloud::_write_agent_terminal_status("gemini", "errored", false, "setup_failed");
}

}  // namespace

// Returns true only when Gemini has a page, its setup succeeded and no skip is on record;
// run_phase2 takes that as the go for the research start. The ChatGPT tier check and the tab pass
// also run when Gemini is disabled or has failed, because they concern the other agents too.
asio::awaitable<bool> _p2_gemini_submission(Phase2Run& run) {
  const core::Event* stop = &control::_controls.stop_event;
  const Phase2Neighbours fns = phase2_neighbours();
  const bool enabled = run.enabled("gemini");

  // 1. The gap.
  if (enabled) {
    core::log("\n[Startup gap] Waiting " + std::to_string(run._p2_stagger_sec) + "s before opening Gemini...");
    // The result of the wait is dropped, since the is_stop check below decides whether the leg
    // goes on. A gap of zero means no wait.
    if (run._p2_stagger_sec > 0) (void)co_await core::sleep_for(std::chrono::seconds(run._p2_stagger_sec), stop);
  }

  // 2 to 5. Leg 2C.
  run.gemini_setup_ok = false;
  if (!enabled) {
    core::log("\n--- 2C: Gemini SKIPPED (disabled in config) ---");
  } else if (control::_controls.is_stop()) {
    core::log("Phase 2: stop requested \u2014 skipping the launches from 2C on");
    // Leaving here also passes over the tier check and the tab pass, and false keeps the research
    // start from running.
    co_return false;
  } else {
    core::log("\n--- 2C: Gemini Deep Research (submit + let it plan) ---");
    progress("gemini", Record{{"status", "starting"}, {"progress", "Opening Gemini and submitting research brief..."}});
    // gemini_failed replaces this status only if it still reads "running", so a more specific one
    // written in between survives.
    cloud::_write_agent_terminal_status("gemini", "running", true);
    auto started = co_await fns.start_agent_no_gemini_wait(
        run.browser, run.cua_client, std::string(browser::hosts::gemini_start_page),
        std::string(outside::prompts::PROMPT_GEMINI_DEEP_RESEARCH),
        "Enable Deep Research mode in Gemini. Do NOT type \u2014 just set up and focus input. Say 'ready for paste'.",
        run.brief_text, "2C", "Gemini", run.verbose, run.brief_path, run.source_paths, nullptr);
    // Kept even when the setup failed, because gemini_failed probes this page for a sign-in wall
    // and stores its address.
    run.gemini_page = started.first;
    run.gemini_setup_ok = started.second;
    if (run.gemini_setup_ok) {
      core::log("[2C] Gemini brief submitted \u2014 letting it generate research plan");
      progress("gemini", Record{{"status", "generating"}, {"stage", "planning"},
                                {"progress", "Gemini generating research plan..."}});
      if (tier_read_due("gemini")) {
        // The read only informs: "free" changes the progress text, while gemini_setup_ok and the
        // final gate stay as they are.
        const std::string tier = co_await tier_of(fns.gemini_dom_tier, run.gemini_page);
        if (tier == "free") {
          core::log("[2C] Gemini DOM tier reads FREE \u2014 passive Free-tier status (no pro_required card; run "
                    "continues on Free)");
          progress("gemini", Record{{"status", "generating"}, {"stage", "planning"},
                                    {"progress", "Running Gemini on the Free tier \u2014 Deep Research quality may be lower"}});
        }
      }
    } else if (control::_controls.skipped_agents.contains("gemini")) {
      // No record is added on this path, so a Gemini skipped during setup appears neither in the
      // summary nor in the poller's input.
      core::log("[2C] Gemini setup ended after a user Skip \u2014 no failure status");
    } else {
      co_await gemini_failed(run);
    }
  }

  // 6. ChatGPT's deferred tier check.
  if (const P2Agent* chatgpt = run.agents.find("ChatGPT")) {
    const std::string marker = std::string(browser::hosts::chatgpt) + "/c/";
    // The same test by which _p2_launch_leg hands an unverified tab to polling. The address is the
    // one stored when that leg ended, not the tab's present one.
    const bool alive = chatgpt->verified || core::to_lower_ascii(chatgpt->url).find(marker) != std::string::npos;
    if (alive && tier_read_due("chatgpt")) {
      const std::string tier = co_await tier_of(fns.chatgpt_dom_tier, run.chatgpt_page);
      if (tier == "free") {
        core::log("[2A] ChatGPT DOM tier reads FREE \u2014 passive Free-tier status (no pro_required card; run "
                  "continues on Free)");
        progress("chatgpt", Record{{"status", "generating"}, {"stage", "researching"},
                                   {"progress", "Running ChatGPT on the Free tier \u2014 Deep Research quality may be lower"}});
      }
    }
  }

  // 7. The first-wave pass: each tab to the front once; with no dwell it reads nothing.
  core::log("\n--- 2 first-wave (skipped \u2014 round-robin starts immediately) ---");
  const std::pair<const char*, cdp::PagePtr> visits[] = {
      {"ChatGPT", run.chatgpt_page}, {"Claude", run.claude_page}, {"Gemini", run.gemini_page}};
  for (const auto& [name, page] : visits) {
    // An agent that was disabled or never got a page has a null entry here.
    if (!page) continue;
    std::optional<std::string> failure;
    try {
      co_await run.browser->switch_to_page(page);
      (void)co_await core::sleep_for(1s, stop);
    } catch (...) {
      // Only the text leaves the handler; the warning and the continue follow below, so one tab
      // that cannot be brought forward does not keep the next from its turn.
      failure = browser::ordinary_failure_text();
    }
    if (failure) {
      core::log(std::string("  [First-wave] switch to ") + name + " failed: " + *failure, "WARN");
      continue;
    }
    core::log(std::string("  [First-wave] Dwelling on ") + name + " for " + std::to_string(_FIRST_WAVE_SEC) + "s...");
  }

  // 8. The gate of leg 2D.
  bool skipped = false;
  try {
    // Looked up anew, because a Skip can arrive during the tier reads or the tab pass, after the
    // setup had already succeeded.
    skipped = control::_controls.skipped_agents.contains("gemini");
  } catch (const std::exception&) {
    skipped = false;
  }
  co_return run.gemini_page && run.gemini_setup_ok && !skipped;
}

}  // namespace zv::phases
