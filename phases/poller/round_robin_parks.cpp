// The first step of every leg, before anything touches the agent's page: a tab behind a
// verification wall is skipped hands-off (auto-skip on) or left idle (off); a parked agent's
// answer is polled once, without waiting, and an answer or the park's run-out window hands the
// decision on; any other agent counts a poll cycle and has its tab brought to the front.
#include <string>
#include <utility>

#include "browser/page_script.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "control/windows.hpp"
#include "core/console.hpp"
#include "core/record_fields.hpp"
#include "phases/hv/autoskip.hpp"
#include "phases/poller/round_robin.hpp"

namespace zv::phases {

asio::awaitable<LegStep> RoundRobinPoll::walls_and_parks(LegState& l) {
  auto& c = control::_controls;
  PendingAgent& p = *l.p;

  // A walled tab that is not parked: its wall is never touched.
  if (c.hv_blocked.count(l.key) && !p.parked()) {
    if (control::_runtime.auto_skip_stuck) {
      core::log("[" + l.name +
                    "] walled tab (hv_blocked) reached the poll leg \u2014 hands-off skip (grey + close), never "
                    "touching the wall",
                "WARN");
      co_await _hv_auto_skip_finalize(browser, p.page, l.key, l.name, 2);
      results.set(l.name, AgentResult{Record{{"status", "skipped_auto_hv"},
                                             {"text", ""},
                                             {"url", p.url},
                                             {"page", nullptr},
                                             {"elapsed_sec", l.elapsed_sec}},
                                      nullptr});
      pending.erase(l.name);
    } else {
      core::log("[" + l.name +
                    "] walled tab (hv_blocked) \u2014 idling the poll leg (auto-skip off; Skip-only card stays "
                    "up, wall untouched)",
                "DEBUG");
    }
    co_return LegStep::end_leg;
  }

  if (p.parked()) {
    if (co_await parked_hard_cap(l) != LegStep::go_on) co_return LegStep::end_leg;
    const Record park = p.awaiting_decision;
    std::string park_key = core::text_at(park, "key");
    if (park_key.empty()) park_key = l.key;
    const std::string verdict = c.poll_agent_decision(park_key);
    if (verdict == "stop") co_return LegStep::end_legs;  // the park stays; the next tick stops
    if (verdict == "pending" && !control::park_window_elapsed(&park, now())) co_return LegStep::end_leg;
    p.awaiting_decision = nullptr;
    const std::string kind = core::text_at(park, "kind");
    const std::string action = verdict == "pending" ? std::string("timeout") : verdict;
    core::log("[" + l.name + "] Parked decision resolved (kind=" + kind + ", action=" + action + ")", "INFO");
    if (action == "skip") {
      c.request_skip_agent(park_key);  // the next tick's skip step records it
      co_return LegStep::end_leg;
    }
    if (!fns.resolve_parked_agent_decision) {
      missing_neighbour("_resolve_parked_agent_decision");
      co_return LegStep::end_leg;
    }
    ResolveParkFn resolve = fns.resolve_parked_agent_decision;
    // The resolver's set-backs count from the wait in whole minutes, held under the hard cap.
    const auto wait_min = static_cast<long long>(wait_budget_sec() / 60.0);
    (void)co_await resolve(kind, action, l.p, l.name, park_key, l.elapsed, browser, cua_client, &results, &pending,
                           &fns.extract_fns, wait_min, verbose);
    co_return LegStep::end_leg;
  }

  ++p.poll_cycles;
  std::string failure;
  bool failed = false;
  try {
    if (browser) co_await browser->switch_to_page(p.page);
  } catch (...) {
    failure = browser::ordinary_failure_text();
    failed = true;
  }
  if (failed) core::log("[" + l.name + "] switch_to_page at cursor start failed: " + failure, "WARN");
  co_return LegStep::go_on;
}

}  // namespace zv::phases
