/*
 * Runs phase 2 from the brief to the poller's results: the inputs are prepared, ChatGPT, Claude
 * and Gemini are launched one after another, and the agent records go to round-robin polling. One
 * Phase2Run carries inputs, pages and records from leg to leg. ChatGPT and Claude share a launch
 * routine driven by a table of fixed texts, while Gemini's submission and research start are
 * separate calls. The starter, verifier, tier readers and poller are reached through a replaceable
 * function table. Stop requests and skip markers come from the shared controls and are checked
 * between steps, so a launch the user ended raises no failure card.
 */
#include "phases/phase2/phase2.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>

#include "browser/chatgpt/generation.hpp"
#include "browser/claude/generation.hpp"
#include "browser/dom_tier.hpp"
#include "browser/hosts.hpp"
#include "browser/observers.hpp"
#include "browser/page_script.hpp"
#include "cloud/events.hpp"
#include "cloud/terminal_status.hpp"
#include "control/controls.hpp"
#include "control/failure_cards.hpp"
#include "control/notices.hpp"
#include "control/runtime.hpp"
#include "control/signin.hpp"
#include "core/console.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"
#include "phases/agent_start/start.hpp"
#include "phases/brief/sources_manifest.hpp"
#include "phases/hv/clearance.hpp"

namespace zv::phases {

namespace fs = std::filesystem;

namespace {

const std::string kRule(60, '=');

// The fixed values and texts of one launch leg.
struct LaunchLeg {
  // The key is the lower-case id used for events, controls and skip markers; the name is the
  // display name under which the record is stored in run.agents; the label prefixes the log lines.
  std::string_view key, name, label;
  std::string_view start_page;
  std::string_view prompt_system;
  std::string_view prompt_user;  // empty: Claude's directive, asked anew for every try
  browser::VerifyFn verify;
  std::string_view verify_name;
  // Host and conversation path joined, such as ChatGPT's host followed by "/c/", mark an open
  // conversation. They are searched for in lower-cased addresses, so both must be lower case
  // themselves.
  std::string_view host;
  std::string_view conversation_path;
  std::string_view header, starting, verified_text, running, handoff_text, failed_text;
};

// The pointer leads into a static table and stays valid across every suspension of a leg. The name
// is compared exactly, and anything but "ChatGPT" or "Claude" gives null.
const LaunchLeg* leg_of(const std::string& name) {
  static const LaunchLeg legs[] = {
      {"chatgpt", "ChatGPT", "2A", browser::hosts::chatgpt_start_page, outside::prompts::PROMPT_CHATGPT_DEEP_RESEARCH,
       "Enable Deep Research mode in ChatGPT. Do NOT type \u2014 just set up and focus input. Say 'ready for paste'.",
       &browser::chatgpt::verify_chatgpt_generating, "verify_chatgpt_generating", browser::hosts::chatgpt, "/c/",
       "--- 2A: ChatGPT Deep Research (already in ChatGPT) ---", "Opening ChatGPT Deep Research mode...",
       "ChatGPT Deep Research started and verified", "[2A] ChatGPT Deep Research is running \u2713",
       "ChatGPT DR submitted \u2014 verifying via round-robin polling",
       "ChatGPT setup/paste failed \u2014 agent did not start."},
      {"claude", "Claude", "2B", browser::hosts::claude_start_page, outside::prompts::PROMPT_CLAUDE_DEEP_RESEARCH, "",
       &browser::claude::verify_claude_generating, "verify_claude_generating", browser::hosts::claude, "/chat/",
       "--- 2B: Claude Deep Research ---", "Opening Claude with the latest Opus (Max effort) + Research tools...",
       "Claude deep research started and verified", "[2B] Claude is running \u2713",
       "Claude DR submitted \u2014 verifying via round-robin polling",
       "Claude setup/paste failed \u2014 agent did not start."},
  };
  for (const auto& l : legs)
    if (l.name == name) return &l;
  return nullptr;
}

std::mutex g_table_mu;
// Holds no value until set_phase2_neighbours is called; phase2_neighbours then builds the default
// table on each call.
std::optional<Phase2Neighbours> g_table;

// The page's address lower-cased; empty for no page or a failed read.
std::string lower_url(const cdp::PagePtr& page) {
  if (!page) return {};
  try {
    return core::to_lower_ascii(page->url());
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

// Milliseconds become fractional seconds, so 1500 ms gives 1.5.
double _p2_epoch_seconds() { return static_cast<double>(core::epoch_now_ms()) / 1000.0; }

namespace {

// Picks one way to tell the user why the leg failed, in this order: the card of
// _hv_setup_fail_card, a signed-out card, silence when a recent card is already up, and last the
// generic card. Whichever applies, the agent ends up with a skip marker and the reason
// "setup_failed".
asio::awaitable<void> failure_chain(Phase2Run& run, const LaunchLeg& leg, cdp::PagePtr page) {
  const std::string key(leg.key), name(leg.name), label(leg.label);
  core::log("[" + label + "] " + name + " setup failed", "ERROR");
  // Asked before this chain raises anything, so the answer speaks of a card from earlier and not
  // of one raised below.
  const bool recent = control::_agent_error_recently_carded(key);
  cloud::emit_event("agent_progress", Record(2), key,
                    Record{{"status", "failed"}, {"progress", std::string(leg.failed_text)}});
  const bool handled = co_await _hv_setup_fail_card(run.browser, page, key, label);
  if (!handled) {
    auto wall = co_await control::_page_shows_login_wall(page);
    if (wall) {
      // The sign-in wall is tested ahead of `recent`, so a signed-out page gets its own card even
      // when another card was raised shortly before.
      control::_controls.cookie_trust_broken.insert(key);
      core::log("[" + label + "] " + name + " shows " + *wall + " \u2014 session expired (stale cookie)", "WARN");
      control::FailAgentArgs args;
      args.details = name +
                     " is showing its sign-in page \u2014 the saved session expired. Sign in using the open browser "
                     "(or run the login command on the device), then Retry.";
      control::fail_agent(key, name + " looks signed out", std::move(args));
    } else if (recent) {
      core::log("[" + label + "] specific failure card already up \u2014 skipping the generic 'didn't start' card",
                "INFO");
    } else {
      control::FailAgentArgs args;
      args.details = name + " failed to launch after two tries. Retry to start it fresh, or Skip it.";
      control::fail_agent(key, name + " didn't start", std::move(args));
    }
  }
  try {
    // Reached on every branch, including the one where the first card handled the failure.
    control::_controls.skipped_agents.add(key);
    control::_controls.auto_skip_reasons.set(key, "setup_failed");
  } catch (const std::exception&) {
  }
}

// The file route: ChatGPT and Claude are given the user's files of every type, the others only
// PDF, Markdown, Word and text files. Whether the files of other types reached an agent is known
// once the launches are over: when neither of the two that were to run has started (its
// research verified or handed to the poller at its conversation), they reached none, and the
// user is told which. Where neither was to run, the run said so before the launches.
void say_files_no_started_agent_takes(const Phase2Run& run) {
  if (!run.enabled("chatgpt") && !run.enabled("claude")) return;
  for (const char* name : {"ChatGPT", "Claude"}) {
    const LaunchLeg& leg = *leg_of(name);
    const P2Agent* a = run.agents.find(name);
    // No record means the leg did not run, for instance after a stop, so this agent cannot have
    // received the files.
    if (!a || !run.enabled(std::string(leg.key))) continue;
    const std::string marker = std::string(leg.host) + std::string(leg.conversation_path);
    if (a->verified || core::to_lower_ascii(a->url).find(marker) != std::string::npos) return;
  }
  std::vector<std::string> names;
  for (const auto& p : run.source_paths) {
    const fs::path path(p);
    const std::string ext = core::to_lower_ascii(path.extension().string());
    // Of a.pdf, B.DOCX and data.csv only data.csv is listed, since the extension is compared in
    // lower case. A file without an extension is listed too.
    if (ext != ".pdf" && ext != ".md" && ext != ".docx" && ext != ".txt") names.push_back(path.filename().string());
  }
  if (names.empty()) return;
  std::string listed;
  for (const auto& n : names) listed += (listed.empty() ? "" : ", ") + n;
  core::log("Phase 2: neither ChatGPT nor Claude started — source(s) not given to any agent (only .pdf, .md, .docx "
            "and .txt are): " + listed,
            "WARN");
  control::emit_unsupported_sources_notice(2, names);
}

}  // namespace

bool Phase2Run::enabled(const std::string& key) const {
  // No list at all means every agent is enabled, whereas an empty list enables none.
  if (!enabled_agents) return true;
  return std::find(enabled_agents->begin(), enabled_agents->end(), key) != enabled_agents->end();
}

// Supplies the real functions when no table has been installed. The lambdas move their arguments
// on and return the callee's awaitable without awaiting it themselves.
Phase2Neighbours default_phase2_neighbours() {
  Phase2Neighbours t;
  t.start_agent_no_gemini_wait = [](browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
                                    std::string url, std::string prompt_system, std::string prompt_user,
                                    std::string brief, std::string label, std::string platform, bool verbose,
                                    std::optional<fs::path> brief_path, std::vector<std::string> source_paths,
                                    cdp::PagePtr reuse_page) {
    return start_agent_no_gemini_wait(std::move(browser), cua_client, std::move(url), std::move(prompt_system),
                                      std::move(prompt_user), std::move(brief), std::move(label), std::move(platform),
                                      verbose, std::move(brief_path), std::move(source_paths), std::move(reuse_page));
  };
  t.wait_until_verified = [](browser::VerifyFn verify_fn, cdp::PagePtr page, std::string label,
                             browser::VerifyOptions options) {
    return browser::wait_until_verified(std::move(verify_fn), std::move(page), std::move(label), std::move(options));
  };
  t.poll_all_agents_round_robin = [](NamedMap<P2Agent> agents, browser::BrowserPtr browser,
                                     const core::llm::AnthropicClient* cua_client, long long max_wait_min,
                                     long long poll_interval, bool verbose) {
    return poll_all_agents_round_robin(std::move(agents), std::move(browser), cua_client, max_wait_min,
                                       poll_interval, verbose);
  };
  t.gemini_dom_tier = &browser::_gemini_dom_tier;
  t.chatgpt_dom_tier = &browser::_chatgpt_dom_tier;
  t.gemini_research_start = &_p2_gemini_research_start;
  return t;
}

// Takes effect at the next phase2_neighbours call; a leg that already holds its copy keeps working
// with that one.
void set_phase2_neighbours(Phase2Neighbours table) {
  std::lock_guard lock(g_table_mu);
  g_table = std::move(table);
}

Phase2Neighbours phase2_neighbours() {
  {
    // The table is copied under the lock, so a replacement cannot change it while a caller uses
    // it. The inner block releases the lock before the default table is built.
    std::lock_guard lock(g_table_mu);
    if (g_table) return *g_table;
  }
  return default_phase2_neighbours();
}

std::optional<fs::path> _p2_brief_file() {
  auto tracks = core::_tracks_dir();
  if (!tracks) return std::nullopt;
  // Only the last component of the tracks folder is used: a tracks folder ending in run7 gives
  // run7/documents/brief.md below the queues folder. Without a tracks folder there is no path, and
  // the phase runs without a brief attachment.
  return core::_queues_dir() / tracks->filename() / "documents" / "brief.md";
}

// The gap before Claude and before Gemini. An unset or unparsable value gives 30; a parsed 0 is
// returned as it is and turns the gap off, because both callers wait only for values above zero.
long long _p2_stagger_seconds() {
  auto raw = core::env_value("VX_P2_STAGGER_SEC");
  if (!raw) return 30;
  if (auto v = core::parse_decimal_int(*raw)) return *v;
  core::log("VX_P2_STAGGER_SEC is not an integer \u2014 using 30", "WARN");
  return 30;
}

// Runs the ChatGPT or the Claude leg: at most two tries of start and verification, then one record
// in run.agents, then the message that fits the outcome. A second try follows only a start that
// succeeded but could not be verified. The name is taken by value, so it lives in the coroutine
// frame across the awaits.
asio::awaitable<void> _p2_launch_leg(Phase2Run& run, std::string name) {
  // The lookup is dereferenced at once, so the name must be one that leg_of knows; Gemini has its
  // own path.
  const LaunchLeg& leg = *leg_of(name);
  const std::string key(leg.key), label(leg.label);
  if (!run.enabled(key)) {
    core::log("");
    core::log("--- " + label + ": " + name + " SKIPPED (disabled in config) ---");
    co_return;
  }
  core::log("");
  core::log(std::string(leg.header));
  cloud::emit_event("agent_progress", Record(2), key,
                    Record{{"status", "starting"}, {"progress", std::string(leg.starting)}});
  cloud::_write_agent_terminal_status(key, "running", true);

  // ChatGPT's first try reuses the phase 1 tab.
  cdp::PagePtr warm;
  if (key == "chatgpt") {
    try {
      cdp::PagePtr current = run.browser ? run.browser->page : nullptr;
      // The tab is reused only if it is still open and its address contains ChatGPT's host.
      // Otherwise warm stays null and the starter gets no page to reuse.
      if (current && !current->is_closed() && lower_url(current).find(leg.host) != std::string::npos) warm = current;
    } catch (const std::exception&) {
      warm = nullptr;
    }
  }

  const Phase2Neighbours fns = phase2_neighbours();
  cdp::PagePtr page;
  bool verified = false;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (attempt == 2) {
      // A stop during the first try ends the leg: no fresh tab after it.
      if (control::_controls.is_stop()) break;
      core::log("[" + label + "] Retrying " + name + " (fresh tab)...", "WARN");
      // The first try's tab is closed before a fresh one opens, but the warm tab from phase 1 is
      // left open. A close that fails does not prevent the retry.
      if (page && page != warm) {
        try {
          co_await page->close();
        } catch (...) {
          (void)browser::ordinary_failure_text();
        }
      }
    }
    // Built inside the loop because the start call consumes it by move.
    std::string prompt_user =
        leg.prompt_user.empty() ? outside::models::p2_claude_setup_directive() : std::string(leg.prompt_user);
    // Only the first try may use the warm tab; the retry passes null to get a fresh one.
    cdp::PagePtr reuse = attempt == 1 ? warm : nullptr;
    auto started = co_await fns.start_agent_no_gemini_wait(
        run.browser, run.cua_client, std::string(leg.start_page), std::string(leg.prompt_system),
        std::move(prompt_user), run.brief_text, label, name, run.verbose, run.brief_path, run.source_paths,
        std::move(reuse));
    page = started.first;
    // Stored before the outcome is known, so Gemini's tab pass also visits a tab whose setup
    // failed.
    if (key == "chatgpt")
      run.chatgpt_page = page;
    else
      run.claude_page = page;
    // A start that reports failure is not tried again. The branches after the loop work out
    // whether an open conversation, a stop or a Skip accounts for it.
    if (!started.second) {
      verified = false;
      break;
    }
    browser::VerifyOptions options;
    options.browser = run.browser;
    options.cua_client = run.cua_client;
    options.max_retries = 15;
    options.interval = 3.0;
    options.verbose = run.verbose;
    verified = co_await fns.wait_until_verified(leg.verify, page, label, options);
    if (verified) break;
  }

  // Written whatever the outcome, so a failed agent also counts in the summary's total and reaches
  // the poller. The start time is taken here, after the tries, and so lies later than the
  // submission itself.
  P2Agent record;
  record.page = page;
  record.verified = verified;
  record.url = page ? page->url() : std::string();
  record.research_started_at = _p2_epoch_seconds();
  run.agents.set(name, record);

  const std::string marker = std::string(leg.host) + std::string(leg.conversation_path);
  if (verified) {
    cloud::emit_event("agent_progress", Record(2), key,
                      Record{{"status", "generating"}, {"stage", "researching"},
                             {"progress", std::string(leg.verified_text)}});
    core::log(std::string(leg.running));
    (void)co_await browser::inject_agent_observer(page, key);
  } else if (lower_url(page).find(marker) != std::string::npos) {
    // A negative verification alone is not a failure: an address with the conversation path shows
    // that a conversation was opened, so polling takes over while `verified` stays false. This
    // test precedes those for stop and Skip, so such an agent is reported as generating even if
    // one of them came in the meantime.
    core::log("[" + label + "] " + std::string(leg.verify_name) + " returned False but page is at " +
                  std::string(leg.conversation_path) + "<id> \u2014 handing off to round-robin polling (no fail_agent banner)",
              "WARN");
    cloud::emit_event("agent_progress", Record(2), key,
                      Record{{"status", "generating"}, {"stage", "researching"},
                             {"progress", std::string(leg.handoff_text)}});
    (void)co_await browser::inject_agent_observer(page, key);
  } else if (control::_controls.is_stop()) {
    // This branch and the next must come before failure_chain, which would raise a card for
    // something the user asked for and store "setup_failed" as the reason.
    core::log("[" + label + "] " + name + " setup ended on user stop \u2014 clean cancel, no failure banner");
  } else if (control::_controls.skipped_agents.contains(key)) {
    core::log("[" + label + "] " + name + " setup ended after a user Skip \u2014 no failure card");
  } else {
    co_await failure_chain(run, leg, page);
  }
}

// Awaits each leg before beginning the next, so the launches never overlap. Returns the poller's
// results, or an empty map when no leg left a record.
asio::awaitable<NamedMap<AgentResult>> run_phase2(browser::BrowserPtr browser,
                                                  const core::llm::AnthropicClient* cua_client,
                                                  std::string brief_text, bool verbose,
                                                  std::optional<std::vector<std::string>> enabled_agents) {
  Phase2Run run;
  run.browser = std::move(browser);
  run.cua_client = cua_client;
  run.brief_text = std::move(brief_text);
  run.verbose = verbose;
  run.enabled_agents = std::move(enabled_agents);

  // 1. Header.
  core::log(kRule);
  core::log("PHASE 2: Deep Research");
  if (run.enabled_agents && !run.enabled_agents->empty()) {
    Record list = Record::array();
    for (const auto& k : *run.enabled_agents) list.push_back(k);
    core::log("  Enabled agents: " + core::item_form(list));
  }
  core::log("  Sequence: ChatGPT \u2192 Claude \u2192 Gemini (submit+plan) \u2192 scrape-pass \u2192 Gemini (Start) \u2192 Poll all");
  core::log(kRule);

  // 2. Stale skip markers of the agents about to run.
  const std::vector<std::string> all = {"chatgpt", "gemini", "claude"};
  for (const auto& key : run.enabled_agents ? *run.enabled_agents : all) {
    // A marker left by an earlier failure would otherwise pass for a user Skip: a failed start
    // would end without a card, and Gemini's gate would stay shut after a good setup.
    if (!control::_controls.skipped_agents.contains(key)) continue;
    core::log("Phase 2: clearing stale skip marker for " + key + " (fresh launch)");
    control::_controls.consume_skip_marker(key);
  }

  // 3. The brief file. What is attached is what is pasted: the file holds the brief this phase
  // runs with, and so does the run state a hard retry reads it from.
  if (!control::_runtime.original_inputs.is_object()) control::_runtime.original_inputs = Record::object();
  // Set ahead of the file work, so the run state holds the current brief even when the file cannot
  // be written.
  control::_runtime.original_inputs["brief"] = run.brief_text;
  if (auto path = _p2_brief_file()) {
    try {
      run.brief_path = *path;
      fs::create_directories(path->parent_path());
      const std::string md = "# Research Brief\n\n" + run.brief_text;
      // The comparison covers the whole text, heading included. A read that yields nothing
      // compares unequal as well and leads to a write.
      if (core::read_file(*path) != std::optional<std::string>(md)) {
        core::write_file_atomic(*path, md);
        core::log("Wrote brief to disk for attachment: " + path->filename().string() + " (" +
                  std::to_string(core::char_count(run.brief_text)) + " chars)");
      } else {
        core::log("Using existing brief.md (" + std::to_string(fs::file_size(*path)) + " bytes)");
      }
    } catch (const std::exception& e) {
      core::log(std::string("Could not prepare brief.md for attachment: ") + e.what(), "WARN");
      // The path was set before the file work began, so it is cleared here; otherwise the legs
      // would be given a file that was not prepared. The brief text is still passed to each leg.
      run.brief_path.reset();
    }
  }

  // 4. The user sources.
  run.source_paths = _read_p2_source_paths();
  if (!run.source_paths.empty()) {
    Record names = Record::array();
    for (const auto& p : run.source_paths) names.push_back(fs::path(p).filename().string());
    core::log("Phase 2: delivering " + std::to_string(run.source_paths.size()) +
              " user source doc(s) to each agent: " + core::item_form(names));
  }

  // 5 to 9. The launches, one after another; a stop skips those left.
  const core::Event* stop = &control::_controls.stop_event;
  // Tests for a stop and logs the first leg left out; "2B" therefore means that Claude's and
  // Gemini's launches are both dropped.
  auto stopped = [](const char* before) {
    if (!control::_controls.is_stop()) return false;
    core::log(std::string("Phase 2: stop requested \u2014 skipping the launches from ") + before + " on");
    return true;
  };
  co_await _p2_launch_leg(run, "ChatGPT");
  // Read once and kept in the run, so the gaps before Claude and Gemini have the same length.
  run._p2_stagger_sec = _p2_stagger_seconds();
  bool halted = false;
  if (run.enabled("claude")) {
    core::log("");
    core::log("[Startup gap] Waiting " + std::to_string(run._p2_stagger_sec) + "s before opening Claude...");
    if (run._p2_stagger_sec > 0) (void)co_await core::sleep_for(std::chrono::seconds(run._p2_stagger_sec), stop);
  }
  // Asked after the gap, so a stop during the wait still prevents Claude's launch. A true result
  // also keeps the later check from running and logging a second stop line.
  halted = stopped("2B");
  if (!halted) co_await _p2_launch_leg(run, "Claude");
  if (!halted && !stopped("2C")) {
    const bool start_gemini = co_await _p2_gemini_submission(run);
    // A second stop check is needed because the submission can take long and its result says
    // nothing about a stop that came near its end.
    if (start_gemini && !stopped("2D")) {
      const Phase2Neighbours fns = phase2_neighbours();
      co_await fns.gemini_research_start(run);
    }
  }

  // 10. Summary.
  long long verified = 0;
  // Agents handed over by their address alone are not counted. With ChatGPT verified and Claude
  // handed over as the only records, the summary reads 1/2, although both are polled.
  for (const auto& [name, a] : run.agents)
    if (a.verified) ++verified;
  core::log("");
  core::log(kRule);
  core::log("Agents started. " + std::to_string(verified) + "/" + std::to_string(run.agents.size()) +
            " verified as running.");
  for (const auto& [name, a] : run.agents)
    core::log(fmt::format("  {:<10} {}  {}", name, a.verified ? "\u2713 running" : "\u2717 not verified",
                          core::cut_chars(a.url, 60)));
  core::log(kRule);
  // Must run before the hand-off below, which moves run.agents away.
  say_files_no_started_agent_takes(run);

  // 11. Hand-off.
  if (run.agents.empty()) {
    // A failed leg writes a record, so this point is reached only when no leg left one, as when
    // all agents are disabled.
    core::log("No agents to poll \u2014 all were disabled or skipped");
    co_return NamedMap<AgentResult>();
  }
  const Phase2Neighbours fns = phase2_neighbours();
  // run.agents is moved into the poller and must not be read afterwards.
  co_return co_await fns.poll_all_agents_round_robin(std::move(run.agents), run.browser, run.cua_client,
                                                     core::MAX_WAIT_DEEP, core::POLL_DEEP_RESEARCH, run.verbose);
}

}  // namespace zv::phases
