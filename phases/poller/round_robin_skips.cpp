// The tick's skip step. Skip markers come from three kinds
// of producer, told apart here: the hands-off skip of a verification wall (already published
// and closed by its producer), internal markers of steps that dropped an agent themselves
// (their failure card and status stay as the producer left them), and the user's Skip (the
// partial text, "skipped_by_user", "agent_skipped" and the tab closed). Each marker standing
// when the step starts is retired; one added meanwhile waits for the next tick.
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "browser/page_script.hpp"
#include "cloud/events.hpp"
#include "cloud/terminal_status.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/console.hpp"
#include "core/naming.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "phases/hv/autoskip.hpp"
#include "phases/poller/round_robin.hpp"

namespace zv::phases {

namespace {

// Agent key -> display name of the agents the poller knows.
std::optional<std::string> _skip_name_map(const std::string& key) {
  static const std::map<std::string, std::string> names = {
      {"chatgpt", "ChatGPT"}, {"gemini", "Gemini"}, {"claude", "Claude"}};
  auto it = names.find(key);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// A result record of a skip: no page, the record's URL, whole seconds of age.
AgentResult skip_record(const std::string& status, std::string text, const PendingAgent& p, double now_s) {
  return AgentResult{Record{{"status", status},
                            {"text", std::move(text)},
                            {"url", p.url},
                            {"page", nullptr},
                            {"elapsed_sec", static_cast<long long>(std::floor(now_s - p.start_time))}},
                     nullptr};
}

bool done_with_text(const AgentResult* r) {
  return r && core::text_at(r->record, "status") == "done" && !core::text_at(r->record, "text").empty();
}

}  // namespace

asio::awaitable<void> RoundRobinPoll::step_off(cdp::PagePtr page) {
  if (!browser || !page || browser->page != page) co_return;
  cdp::PagePtr other;
  for (const auto& [name, p] : pending)
    if (p->page && p->page != page && !p->page->is_closed()) {
      other = p->page;
      break;
    }
  if (!other) co_return;
  try {
    co_await browser->switch_to_page(other);
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
}

asio::awaitable<void> RoundRobinPoll::skips() {
  auto& c = control::_controls;
  const std::set<std::string> markers = c.skipped_agents.items();
  for (const std::string& key : markers) {
    const std::optional<std::string> name = _skip_name_map(key);
    const bool polled = name && pending.contains(*name);

    // A verification wall's hands-off skip wins over a tap: its producer has published it.
    if (c.hv_auto_skipped.count(key)) {
      if (polled) {
        results.set(*name, skip_record("skipped_auto_hv", "", *pending.at(*name), now()));
        pending.erase(*name);
      }
      c.consume_skip_marker(key);
      continue;
    }

    // An internal marker: the producer's failure status and card stay up.
    if (!c.user_skip_taps.contains(key)) {
      std::string reason = c.auto_skip_reasons.get(key).value_or("");
      c.auto_skip_reasons.erase(key);
      if (reason.empty()) reason = "internal_marker";
      if (polled) {
        results.set(*name, skip_record("failed_setup", "", *pending.at(*name), now()));
        pending.erase(*name);
        core::log("[" + *name + "] dropped from the poll set (" + reason +
                      ") \u2014 NOT a user skip; failed status + Retry/Skip card stay up",
                  "INFO");
      } else {
        core::log("[" + name.value_or(key) + "] internal skip marker consumed (" + reason +
                      ") \u2014 no user_skip emit (source already reported failed/skipped honestly)",
                  "INFO");
      }
      c.consume_skip_marker(key);
      continue;
    }

    if (!name) {  // a key the poller does not know
      c.consume_skip_marker(key);
      continue;
    }

    if (polled) {
      PendingPtr p = pending.at(*name);
      const AgentResult* recorded = results.find(*name);
      if (done_with_text(recorded)) {
        core::log("[" + *name + "] Skip on an already-completed agent \u2014 keeping the recorded " +
                      std::to_string(core::char_count(core::text_at(recorded->record, "text"))) +
                      "-char report; dropping the leftover poll stub only",
                  "INFO");
        cdp::PagePtr page = p->page;
        pending.erase(*name);
        c.consume_skip_marker(key);
        if (page) {
          co_await step_off(page);
          co_await _close_skipped_agent_tab(browser, page, key, *name, false, "done");
        }
        continue;
      }
      std::string partial;
      if (c.hv_blocked.count(key)) {
        core::log("[" + *name +
                      "] Skipped by user \u2014 verification-walled tab, skipping partial extraction (hands-off)",
                  "WARN");
      } else {
        core::log("[" + *name + "] Skipped by user \u2014 extracting partial output", "WARN");
        std::string failure;
        bool failed = false;
        try {
          if (browser) co_await browser->switch_to_page(p->page);
          partial = co_await extract(*name, p->page);
        } catch (...) {
          failure = browser::ordinary_failure_text();
          failed = true;
        }
        if (failed) {
          core::log("[" + *name + "] Skip-extract failed: " + failure, "WARN");
          partial.clear();
        }
      }
      const long long chars = core::char_count(partial);
      results.set(*name, skip_record("skipped_by_user", std::move(partial), *p, now()));
      pending.erase(*name);
      cloud::emit_event("agent_skipped", Record(2), key, Record{{"reason", "user_skip"}, {"partial_chars", chars}});
      co_await step_off(p->page);  // the extraction made it the current page
      co_await _close_skipped_agent_tab(browser, p->page, key, *name);
      c.consume_skip_marker(key);
      continue;
    }

    // The agent left the poll set before the Skip came. Completion is decided before its
    // leftover tab is closed, so a completed agent keeps its run status "done" and a later
    // resume does not reopen it.
    const std::optional<std::string> persisted = cloud::recorded_agent_status(key);
    const AgentResult* left = results.find(*name);
    const bool left_done = done_with_text(left);
    const bool completed = persisted == std::optional<std::string>("complete") || left_done;
    cdp::PagePtr left_page = control::_runtime.active_pages.get(key);
    if (!left_page)
      if (const P2Agent* handed = agents.find(*name)) left_page = handed->page;
    if (left_page) {
      core::log("[" + *name + "] Skipped by user after leaving the poll set \u2014 closing its leftover tab", "INFO");
      co_await step_off(left_page);
      co_await _close_skipped_agent_tab(browser, left_page, key, *name, false, completed ? "done" : "skipped");
    }
    if (completed) {
      core::log("[" + *name + "] Skip after leaving poll \u2014 agent already completed (persisted=" +
                    (persisted ? "'" + *persisted + "'" : std::string("None")) +
                    ", results_done=" + (left_done ? "True" : "False") +
                    "); keeping the report, not greying the tile",
                "INFO");
    } else {
      if (AgentResult* r = results.find(*name); r && r->record.is_object() && !r->record.empty())
        r->record["status"] = "skipped_by_user";
      cloud::emit_event("agent_skipped", Record(2), key, Record{{"reason", "user_skip_after_leaving_poll"}});
    }
    c.consume_skip_marker(key);
  }
}

}  // namespace zv::phases
