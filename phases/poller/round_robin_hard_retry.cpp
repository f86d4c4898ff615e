// The tick's hard-retry step: each recorded Retry of an agent restarts it from scratch (its
// whole set-up again) while the others keep running, and the agent re-enters the poll with a
// fresh record. A retry that comes after the agent finished, is confirming its report or was
// skipped only replaces the stale card; one for an agent that never reached the poll seeds a
// record first; a record is restarted at most twice, the first time in its warm tab.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "browser/page_script.hpp"
#include "cdp/browser_context.hpp"
#include "cloud/events.hpp"
#include "cloud/pending_decision.hpp"
#include "cloud/terminal_status.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/failure_cards.hpp"
#include "control/runtime.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/log_text.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "phases/poller/round_robin.hpp"

namespace zv::phases {

namespace {

// Compared with the number of the restart about to happen: requests 1 and 2 restart the agent, and
// request 3 takes the cap branch.
constexpr long long kMaxHardRetries = 2;

// The keys match the control sets and events, the names match `pending` and `results`. Requests
// are handled in this order, and a key not listed here has its request dropped.
constexpr std::pair<const char*, const char*> _hard_name_map[] = {
    {"chatgpt", "ChatGPT"}, {"gemini", "Gemini"}, {"claude", "Claude"}};

// A give-up record of this step.
AgentResult gave_up(const char* status) {
  // The record has no text, and its status is neither done nor skipped, so it does not by itself
  // make a later Retry count as too late. It holds no page either, so that Retry has no tab to
  // recover.
  return AgentResult{
      Record{{"status", status}, {"text", ""}, {"url", ""}, {"page", nullptr}, {"elapsed_sec", 0}}, nullptr};
}

// Keeps a missing status apart from an empty one in the log: None against ''.
std::string quoted_or_none(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "None"; }

// A null page counts as closed, and so does one that throws when asked. Such a tab is then neither
// recovered nor reused.
bool closed(const cdp::PagePtr& page) {
  try {
    return !page || page->is_closed();
  } catch (...) {
    (void)browser::ordinary_failure_text();
    return true;
  }
}

}  // namespace

// Whether `page` stays open when a restart leaves it: the browser's main page, or the last
// page of its context (an error while counting: no).
static bool keep_open(const browser::BrowserPtr& browser, const cdp::PagePtr& page) {
  // Callers pass a non-null page, since its context is read next.
  if (browser && browser->page == page) return true;
  try {
    auto ctx = page->context();
    // Tabs are counted in the page's own context. A page without a context is not kept open.
    return ctx && ctx->pages().size() <= 1;
  } catch (...) {
    (void)browser::ordinary_failure_text();
    return false;
  }
}

// An empty result covers both a missing restart function and a set-up that returned nothing;
// hard_retries() drops the agent in either case. Exceptions pass through to the caller, which
// handles them separately.
asio::awaitable<std::optional<RestartResult>> RoundRobinPoll::restart_agent(std::string name, std::string brief_text,
                                                                            std::optional<std::string> brief_path,
                                                                            cdp::PagePtr reuse_page) {
  if (!fns.restart_phase2_agent) {
    missing_neighbour("_restart_phase2_agent");
    co_return std::nullopt;
  }
  RestartFn restart = fns.restart_phase2_agent;
  co_return co_await restart(std::move(name), browser, cua_client, std::move(brief_text), std::move(brief_path),
                             verbose, std::move(reuse_page));
}

// Agents are handled one after another: a restart is awaited to its end before the next agent's
// request is looked at. Each request is consumed once, whichever branch it then takes.
asio::awaitable<void> RoundRobinPoll::hard_retries() {
  auto& c = control::_controls;
  // A retry for an agent this poll has no leg for is consumed by nobody: dropped, or it would
  // cut every dwell short for the rest of the poll.
  for (const std::string& key : std::set<std::string>(c.retry_agents_hard)) {
    const bool known = std::any_of(std::begin(_hard_name_map), std::end(_hard_name_map),
                                   [&](const auto& entry) { return key == entry.first; });
    if (known) continue;
    // The loop walks a copy of the set, because erasing from the set being walked would invalidate
    // its iterator.
    c.retry_agents_hard.erase(key);
    core::log("[phase2] Dropped a retry for an unknown agent: " + core::shown_form(key), "WARN");
  }
  for (const auto& [key_c, name_c] : _hard_name_map) {
    const std::string key = key_c, name = name_c, tag = "[" + name + "] ";

    // A parked agent's request is its park's answer.
    if (const PendingPtr* rec = pending.find(name); rec && (*rec)->parked()) continue;
    // Consumed only after the parked test, so a parked agent's request stays recorded for its park
    // to read.
    if (!c.consume_retry_agent_hard(key)) continue;
    // Done before the long steps, so the old card's deadline does not run on while the agent is
    // being restarted.
    control::_disarm_registry(key);

    // A retry that comes after the agent finished, is finishing or was skipped.
    const AgentResult* recorded = results.find(name);
    const Record rec_done = recorded ? recorded->record : Record::object();
    const std::optional<std::string> persisted = cloud::recorded_agent_status(key);
    PendingPtr inflight = pending.contains(name) ? pending.at(name) : nullptr;
    const bool inflight_done = inflight && inflight->finishing();
    const std::string rec_status = core::text_at(rec_done, "status");
    const std::string rec_status_lc = core::to_lower_ascii(rec_status);
    // The stored status and this run's result are both asked, and either one is enough to refuse
    // the restart.
    const bool terminal_skip = persisted == std::optional<std::string>("skipped") ||
                               rec_status_lc == "skipped_by_user" || rec_status_lc == "auto_skipped";
    const std::string rec_text = core::text_at(rec_done, "text");
    // A result marked "done" with empty text does not count as finished by itself, so a Retry for
    // it goes on to a restart.
    if (persisted == std::optional<std::string>("complete") || (rec_status == "done" && !rec_text.empty()) ||
        inflight_done || terminal_skip) {
      core::log(tag +
                    "Hard retry ignored \u2014 the agent already completed, is finishing, or was skipped "
                    "(persisted=" +
                    quoted_or_none(persisted) + ", recorded=" +
                    quoted_or_none(rec_done.contains("status") ? std::optional<std::string>(rec_status)
                                                               : std::nullopt) +
                    ", " + std::to_string(core::char_count(rec_text)) +
                    " chars, inflight_done=" + (inflight_done ? "True" : "False") +
                    ", terminal_skip=" + (terminal_skip ? "True" : "False") + "). Clearing the stale card instead.",
                "INFO");
      // The event and the clearing of the stored decision are guarded separately, so one still
      // happens when the other fails.
      try {
        cloud::emit_event(
            "pipeline_warning", Record(2), key,
            Record{{"error", name + " already finished"},
                   {"details", name + " completed its research before the retry was processed \u2014 nothing to retry."},
                   {"actions", Record::array()},
                   {"alert_id", control::_agent_error_alert_id(key, 2)},
                   {"auto_clear_on_resume", true}});
      } catch (...) {
        (void)browser::ordinary_failure_text();
      }
      try {
        cloud::_clear_pending_decision(key);
      } catch (...) {
        (void)browser::ordinary_failure_text();
      }
      // The card has been replaced, so the mark that one was shown is taken off the record still
      // in flight.
      if (inflight) inflight->failed_alert_emitted = false;
      continue;
    }

    // An agent that failed before it reached the poll: a fresh record first.
    if (!inflight) {
      // The tab of the failed attempt is taken over only if it is still open; the first restart
      // can then reuse it.
      cdp::PagePtr recovered = recorded ? recorded->page : nullptr;
      if (closed(recovered)) recovered = nullptr;
      core::log(tag + "Hard retry requested for agent that failed pre-pending \u2014 seeding pending stub" +
                    (recovered ? " (recovered its still-open tab)" : ""),
                "INFO");
      // The stub gives the code below one path for both cases: the cap reads its count, and the
      // tab choice reads its page. A successful restart replaces it.
      auto stub = std::make_shared<PendingAgent>();
      stub->page = recovered;
      stub->url = "";
      stub->start_time = now();
      stub->last_heartbeat = now();
      stub->last_cua_check = now();
      pending.set(name, stub);
    }

    // The cap.
    PendingPtr p = pending.at(name);
    // The new number is stored only on the rebuilt record. It belongs to the record, so an agent
    // that was dropped and is retried later starts counting anew on a fresh stub.
    const long long hard_count = p->hard_retry_count + 1;
    if (hard_count > kMaxHardRetries) {
      if (closed(p->page)) {
        core::log(tag + "Hard retry cap + dead tab \u2014 failing agent", "WARN");
        // Decides the card: [Retry][Skip] is offered only while another agent is still
        // researching.
        const control::OtherAgents others = others_than(name);
        if (others == control::OtherAgents::researching) {
          control::FailAgentArgs card;
          card.details = name + " kept failing and its browser tab closed. Retry to start it fresh, or Skip it and keep the others.";
          control::fail_agent(key, name + " couldn't recover", std::move(card));
        } else {
          // No other agent keeps the poll going: it ends with the others' reports, and a Retry
          // or a Skip would reach nobody.
          control::emit_agent_tab_closed(2, key, name, others);
        }
        // Leaving `pending` and storing a result go together, so the agent is no longer polled but
        // still has an outcome.
        pending.erase(name);
        results.set(name, gave_up("hard_retry_exhausted_dead_tab"));
      } else {
        core::log(tag + "Hard retry cap hit (tab still alive) \u2014 queuing soft retry", "WARN");
        // With a live tab the request is handed over as a soft retry. The record, its tab and its
        // count stay as they are.
        c.retry_agents.insert(key);
      }
      continue;
    }

    // The restart.
    core::log(tag + "Hard retry #" + std::to_string(hard_count) + " \u2014 closing tab, re-running setup", "WARN");
    std::string brief_text;
    // The text given at the start of the run comes first. An entry that is missing or not a string
    // leaves it empty, and the file is tried below.
    if (auto it = control::_runtime.original_inputs.find("brief");
        it != control::_runtime.original_inputs.end() && it->is_string())
      brief_text = it->get<std::string>();
    std::optional<std::string> brief_path;
    // The path is set only if the file exists, and it is passed to the restart even when the text
    // is already known.
    if (const std::filesystem::path folder = run_folder(); !folder.empty()) {
      const std::filesystem::path file = folder / "documents" / "brief.md";
      // With the error code, a file system error reads as "no such file". The throwing form would
      // leave this coroutine, as no try block surrounds it.
      std::error_code ec;
      if (std::filesystem::exists(file, ec)) brief_path = file.string();
    }
    if (brief_text.empty() && brief_path) {
      core::FileReadError why;
      if (auto text = core::read_file_or_error(*brief_path, why)) {
        brief_text = std::move(*text);
        core::log(tag + "Hard retry: brief text recovered from disk (" + std::to_string(core::char_count(brief_text)) +
                      " chars \u2014 original_inputs had none)",
                  "INFO");
      } else {
        // The restart still goes ahead, with an empty text and the path.
        core::log(tag + "Hard retry: brief.md read failed (" + std::string(why.call) + ": " + std::strerror(why.err) +
                      ")",
                  "WARN");
      }
    }

    cdp::PagePtr old = p->page;
    // Restart 1 with an open tab reuses it. Restart 2, or a tab already closed, gives null, so the
    // set-up gets no tab to work in.
    cdp::PagePtr reuse = (old && hard_count < 2 && !closed(old)) ? old : nullptr;
    if (reuse) {
      core::log(tag + "Hard retry #" + std::to_string(hard_count) +
                    ": reusing the warm tab (same-tab New chat) \u2014 no cold navigation",
                "INFO");
    } else if (old) {
      // A failure while closing the old tab is swallowed, because it must not stop the restart.
      try {
        if (keep_open(browser, old)) {
          core::log(tag + "Hard retry: keeping the old tab open (main/last tab) \u2014 the restart opens a fresh one",
                    "INFO");
        } else if (!old->is_closed()) {
          co_await old->close();
        }
      } catch (...) {
        (void)browser::ordinary_failure_text();
      }
    }

    std::optional<RestartResult> restarted;
    std::string failure;
    bool raised = false;
    try {
      // The old record stays in `pending` during this await and is replaced or erased only once
      // the outcome is known.
      restarted = co_await restart_agent(name, brief_text, brief_path, reuse);
    } catch (...) {
      failure = browser::ordinary_failure_text();
      raised = true;
    }
    if (raised) {
      core::log(tag + "Hard retry setup crashed: " + failure, "ERROR");
      // The agent leaves the poll below, but a Retry from this card still works: the next request
      // finds no record and seeds a new stub.
      control::FailAgentArgs card;
      card.details = name + " hit an error while restarting. Retry to try again, or Skip it.";
      control::fail_agent(key, name + " couldn't restart", std::move(card));
      pending.erase(name);
      results.set(name, gave_up("hard_retry_failed"));
      continue;
    }
    if (!restarted) {
      core::log(tag + "Hard retry returned None \u2014 dropping agent", "WARN");
      pending.erase(name);
      results.set(name, gave_up("hard_retry_failed"));
      continue;
    }
    cdp::PagePtr new_page = restarted->page;

    // The warm tab the restart did not use.
    if (reuse && new_page && new_page != reuse) {
      // Decided only now, when the fresh tab exists. If both share a context, the warm tab is no
      // longer its last page and can be closed, unless it is the browser's main page.
      try {
        if (!reuse->is_closed() && !keep_open(browser, reuse)) {
          core::log(tag + "Hard retry: reuse fell back to a fresh tab \u2014 closing the orphaned warm tab", "INFO");
          co_await reuse->close();
        }
      } catch (...) {
        (void)browser::ordinary_failure_text();
      }
    }

    // The rebuilt record.
    auto rebuilt = std::make_shared<PendingAgent>();
    // One reading for all three clocks, so the restarted agent's age, heartbeat and check interval
    // start together.
    const double t = now();
    rebuilt->page = new_page;
    rebuilt->url = new_page ? new_page->url() : std::string();
    rebuilt->start_time = t;
    rebuilt->last_heartbeat = t;
    rebuilt->last_cua_check = t;
    // The only value carried over. Growth marks, stuck times, the used reload and any park start
    // from their defaults, as the old ones describe the abandoned attempt.
    rebuilt->hard_retry_count = hard_count;
    // The map and this function share the record, so the park set below also reaches the poll.
    pending.set(name, rebuilt);
    // Replaces the page known for this key, which may be a tab that was just closed.
    control::_runtime.register_page(key, new_page, rebuilt->url);

    auto& chat = c.chat_mode_pending;
    if (auto it = chat.find(key); it != chat.end()) {
      // Copied before the erase, which destroys the stored entry. Erasing it means the park is set
      // up once.
      const Record entry = it->second;
      chat.erase(it);
      // A field that is missing or not a number gives the fallback: an entry with since 100 and a
      // text as timeout becomes since 100 and timeout 1800.
      auto number = [&](const char* field, double fallback) {
        auto f = entry.is_object() ? entry.find(field) : entry.end();
        return entry.is_object() && f != entry.end() && f->is_number() ? f->get<double>() : fallback;
      };
      // The waiting time counts from the entry's own `since`, not from the end of the restart.
      rebuilt->awaiting_decision = Record{
          {"kind", "chat_mode"}, {"key", key}, {"since", number("since", now())}, {"timeout", number("timeout", 1800.0)}};
      core::log(tag + "parked kind=chat_mode after hard-retry (submitted in chat mode, awaiting keep/skip)", "INFO");
    }

    if (restarted->verified) {
      co_await attach_observer(new_page, key);
      // A failing event changes nothing about the restart: the record is already in the poll.
      try {
        cloud::emit_event("agent_progress", Record(2), key,
                          Record{{"status", "generating"},
                                 {"stage", "researching"},
                                 {"progress", name + " restarted (hard retry #" + std::to_string(hard_count) +
                                                  ") \u2014 running"}});
      } catch (...) {
        (void)browser::ordinary_failure_text();
      }
      core::log(tag + "Hard retry successful \u2713", "INFO");
    } else {
      // The agent stays in `pending` all the same, but without the observer and the progress event
      // that a verified restart gets here.
      core::log(tag + "Hard retry tab opened but not verified yet \u2014 polling will re-check", "WARN");
    }
  }
}

}  // namespace zv::phases
