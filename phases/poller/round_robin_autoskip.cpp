// The poller's automatic ends of an agent: the sweep of due stuck-card deadlines after every
// tick, the hard caps of a parked and of a live agent, and the exit sweep that greys the
// agents whose failure card went unanswered. All go through `_finalize_agent_autoskip`.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "browser/page_script.hpp"
#include "cloud/terminal_status.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/runtime.hpp"
#include "core/console.hpp"
#include "core/epoch_clock.hpp"
#include "core/naming.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "phases/hv/autoskip.hpp"
#include "phases/poller/round_robin.hpp"

namespace zv::phases {

namespace {

// Rounds down, so 59.9 becomes 59; the results carry elapsed time in whole seconds.
long long whole(double seconds) { return static_cast<long long>(std::floor(seconds)); }
// Part minutes are dropped: 3599 seconds prints as "59m", and anything under a minute as "0m".
std::string minutes(double seconds) { return std::to_string(whole(seconds / 60.0)) + "m"; }

// The entry's deadline in epoch milliseconds, or none.
std::optional<double> deadline_of(const Record& entry) {
  // A non-object entry, a missing deadline and a non-numeric one all give none, which the sweep
  // treats as not due.
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("deadline");
  if (it == entry.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The recoverability as the warning prints it: quoted, or None when there is none.
std::string printed(const Record& entry) {
  auto it = entry.find("recoverability");
  if (it == entry.end() || it->is_null()) return "None";
  return "'" + (it->is_string() ? it->get<std::string>() : core::dumps(*it)) + "'";
}

}  // namespace

asio::awaitable<std::string> RoundRobinPoll::extract(std::string name, cdp::PagePtr page) {
  // An unregistered name makes at() throw. The exception surfaces where the coroutine is awaited,
  // so salvage and the stop's collection handle it like any failed extraction.
  ExtractFn fn = fns.extract_fns.at(name);
  co_return co_await fn(std::move(page), browser, cua_client, name, verbose);
}

// Gives the text the agent has so far, or an empty string when the tab is walled or the extraction
// fails; the caller cannot tell these apart. `loud` only decides whether those two cases are
// logged.
asio::awaitable<std::string> RoundRobinPoll::salvage(std::string name, std::string wall_key, cdp::PagePtr page,
                                                     bool loud) {
  // This check comes before the tab switch, so a walled tab is neither brought forward nor read.
  if (control::_controls.hv_blocked.count(wall_key)) {
    if (loud)
      core::log("[" + name + "] Auto-skip \u2014 verification-walled tab, skipping partial extraction (hands-off)",
                "WARN");
    co_return std::string();
  }
  std::string text, failure;
  bool failed = false;
  try {
    if (browser) co_await browser->switch_to_page(page);
    text = co_await extract(name, page);
  } catch (...) {
    failure = browser::ordinary_failure_text();
    failed = true;
  }
  if (!failed) co_return text;
  if (loud) core::log("[" + name + "] Auto-skip salvage extract failed: " + failure, "WARN");
  co_return std::string();
}

// Fills the argument struct for `_finalize_agent_autoskip` and copies what it wrote into
// `results`. It does not touch `pending`: a caller working on a polled agent must erase the entry
// itself.
asio::awaitable<void> RoundRobinPoll::finalize(std::string name, std::string key, cdp::PagePtr page,
                                               std::string reason, std::string copy_key, std::string partial,
                                               std::string url, double elapsed_sec, std::string why) {
  Record written = Record::object();
  AutoskipArgs a;
  a.reason = std::move(reason);
  a.copy_key = std::move(copy_key);
  a.partial = std::move(partial);
  a.url = std::move(url);
  a.elapsed_sec = elapsed_sec;
  a.why = std::move(why);
  a.phase = 2;
  // `written` lives in this coroutine's frame, so the pointer stays valid until the awaited call
  // below has finished.
  a.results = &written;
  a.results_name = name;
  co_await step_off(page);  // a salvage made it the current page
  co_await _finalize_agent_autoskip(browser, std::move(page), std::move(key), name, std::move(a));
  // If nothing was written under this name, the earlier result stays as it was. The new one is
  // stored without a tab.
  if (written.contains(name)) results.set(name, AgentResult{written[name], nullptr});
}

std::optional<long long> RoundRobinPoll::stuck_card_deadline_ms() const {
  // A window of 0 or less arms nothing: the card waits for a person, as every other window
  // of 0 does.
  if (!control::_runtime.auto_skip_stuck || AUTO_SKIP_UNACTED_SEC <= 0) return std::nullopt;
  // Seconds become milliseconds after the window is added: at now() = 1000.25 with a 600-second
  // window the deadline is 1600250. The sweep compares it with epoch_now_ms, so now() has to count
  // from the same epoch.
  return static_cast<long long>(std::floor((now() + static_cast<double>(AUTO_SKIP_UNACTED_SEC)) * 1000.0));
}

// Walks the registered decisions, picks the due ones that belong to a polled agent and carry the
// "recoverable" class, and for each salvages, finalizes, disarms and erases, one agent after
// another.
asio::awaitable<void> RoundRobinPoll::_fire_due_autoskips() {
  auto& c = control::_controls;
  if (!control::_runtime.auto_skip_stuck || c.is_stop() || c.is_pause()) co_return;
  // Both clocks are read once for the whole sweep. An entry that falls due while another agent is
  // being salvaged waits for a later call.
  const double now_s = now();
  const double now_ms = static_cast<double>(core::epoch_now_ms());
  // Registry entries name the agent by its normalized key while `pending` uses the display name;
  // this map leads back from one to the other.
  std::map<std::string, std::string> name_of;
  for (const auto& [name, p] : pending) name_of[core::normalize_agent_key(name)] = name;

  // The loop walks a copy because the awaits and the disarming below can change the live registry
  // in the middle of the iteration.
  const Record snapshot = control::_pending_decisions;
  if (!snapshot.is_object()) co_return;
  for (const auto& [did, entry] : snapshot.items()) {
    const auto deadline = deadline_of(entry);
    // A deadline equal to the current millisecond already counts as due.
    if (!deadline || now_ms < *deadline) continue;
    const std::string agent = core::text_at(entry, "agent");
    if (agent.empty() || !name_of.count(agent)) continue;
    const std::string name = name_of[agent];
    // `name_of` is not updated during the sweep, so a second due entry of an agent that was just
    // finalized stops here.
    if (!pending.contains(name)) continue;
    if (core::text_at(entry, "recoverability") != "recoverable") {
      core::log("[" + name + "] registry firer saw a " + printed(entry) +
                    " armed entry \u2014 skipping (only the recoverable stuck card fires here; other classes "
                    "fire loop-locally)",
                "WARN");
      continue;
    }
    // The shared pointer keeps the agent's state alive across the awaits, even if its entry leaves
    // `pending` meanwhile.
    PendingPtr p = pending.at(name);
    if (p->parked()) continue;  // its park's window or the parked cap ends it
    const double age = now_s - p->start_time;
    core::log("[" + name + "] Auto-skip \u2014 the [Retry][Skip] card sat unanswered past its deadline (elapsed " +
                  minutes(age) + "). Salvaging partial output, closing tab, continuing other agents.",
              "WARN");
    std::string partial = co_await salvage(name, agent, p->page, true);
    // The salvage suspends, so the card may have been answered or the agent may have finished by
    // now. Both are looked up again in the live containers, and the salvaged text is dropped if
    // either is gone.
    if (!control::_pending_decisions.contains(did) || !pending.contains(name)) {
      core::log("[" + name +
                    "] Auto-skip aborted \u2014 card resolved during salvage (user acted / agent recovered "
                    "mid-extract)",
                "INFO");
      continue;
    }
    co_await finalize(name, agent, p->page, "auto_skip_stuck_no_response", "stuck", std::move(partial), p->url,
                      static_cast<double>(whole(age)), "stayed frozen with no response");
    control::_disarm_registry(agent);
    pending.erase(name);
  }
}

// Ends a parked agent once its elapsed time reaches the cap; reaching it exactly is enough. Unlike
// live_hard_cap, it does not consult auto_skip_stuck itself.
asio::awaitable<LegStep> RoundRobinPoll::parked_hard_cap(LegState& leg) {
  const Record* park = leg.p->park();
  std::string park_key = park ? core::text_at(*park, "key") : std::string();
  // The park may be registered under a key other than the leg's own. That key serves the wall
  // check and the disarming, while finalize gets the leg's key. Without a park record or key, both
  // are the same.
  if (park_key.empty()) park_key = leg.key;
  if (leg.elapsed < static_cast<double>(PER_AGENT_HARD_CAP_SEC)) co_return LegStep::go_on;
  core::log("[" + leg.name + "] Parked agent hit the " + std::to_string(PER_AGENT_HARD_CAP_SEC) +
                "s hard cap \u2014 auto-skipping (the card went unanswered too long)",
            "WARN");
  // `park_key` was copied out above, so nothing below needs the park record once the decision is
  // cleared.
  leg.p->awaiting_decision = nullptr;
  std::string partial = co_await salvage(leg.name, park_key, leg.p->page, false);
  co_await finalize(leg.name, leg.key, leg.p->page, "auto_skip_hard_cap", "hard_cap_parked", std::move(partial),
                    leg.p->url, static_cast<double>(whole(leg.elapsed)), "");
  control::_disarm_registry(park_key);
  pending.erase(leg.name);
  co_return LegStep::end_leg;
}

double RoundRobinPoll::wait_budget_sec() const {
  // The smaller limit wins: a max_wait_min of 30 gives 1800 seconds unless the hard cap is lower.
  return std::min(static_cast<double>(max_wait_min) * 60.0, static_cast<double>(PER_AGENT_HARD_CAP_SEC));
}

asio::awaitable<LegStep> RoundRobinPoll::live_hard_cap(LegState& leg) {
  if (!control::_runtime.auto_skip_stuck || leg.elapsed < static_cast<double>(PER_AGENT_HARD_CAP_SEC))
    co_return LegStep::go_on;
  // Integer division drops the remainder, so a cap of 5430 seconds would read "90-min". The same
  // wording goes to the log and to finalize.
  const std::string why = "ran past the " + std::to_string(PER_AGENT_HARD_CAP_SEC / 60) + "-min limit";
  core::log("[" + leg.name + "] Auto-skip \u2014 " + why + " (elapsed " + minutes(leg.elapsed) +
                "). Salvaging partial output, closing tab, continuing other agents.",
            "WARN");
  std::string partial = co_await salvage(leg.name, leg.key, leg.p->page, true);
  co_await finalize(leg.name, leg.key, leg.p->page, "auto_skip_hard_cap", "stuck", std::move(partial), leg.p->url,
                    static_cast<double>(whole(leg.elapsed)), why);
  pending.erase(leg.name);
  co_return LegStep::end_leg;
}

// Goes through every configured agent, not just the polled ones, and finalizes those that ended in
// failure without any text. It relies on both the recorded status and the result in memory.
asio::awaitable<void> RoundRobinPoll::_finalize_unresolved_autoskips() {
  if (!control::_runtime.auto_skip_stuck) co_return;
  const std::map<std::string, std::string> persisted_all = cloud::recorded_agent_statuses();
  for (const auto& [name, agent] : agents) {
    const std::string key = core::normalize_agent_key(name);
    const AgentResult* found = results.find(name);
    // An agent that never got a result is treated as an empty record, so the recorded status alone
    // can still select it below.
    const Record result = found ? found->record : Record::object();
    const std::string status = core::to_lower_ascii(core::text_at(result, "status"));
    auto it = persisted_all.find(key);
    const std::string persisted = it == persisted_all.end() ? std::string() : it->second;
    // A recorded final status outranks whatever the result in memory says.
    if (persisted == "complete" || persisted == "skipped") continue;
    // Any text keeps the agent out of the sweep, even under a failed status; so do the finished
    // and partial statuses without text.
    if (!core::text_at(result, "text").empty() || status == "done" || status == "complete" ||
        status == "completed" || status == "done_partial" || status == "partial")
      continue;
    if (!(persisted == "errored" || status == "failed_setup" || status == "not_verified")) continue;
    std::string reason, copy_key, why;
    // The reason comes from the status in memory, which may be empty when only the recorded
    // "errored" brought the agent here.
    std::tie(reason, copy_key, why) = autoskip_reason_for_status(status);
    core::log("[" + name + "] Auto-skip finalize \u2014 " + why +
                  " and its Retry/Skip alert went unanswered; greying the tile + closing the tab so it matches "
                  "a normal skip (bug 2.5). [status=" +
                  (status.empty() ? "?" : status) + " persisted=" + (persisted.empty() ? "?" : persisted) + "]",
              "WARN");
    std::string url = core::text_at(result, "url");
    if (url.empty()) url = agent.url;
    double elapsed = 0;
    if (auto e = result.find("elapsed_sec"); e != result.end() && e->is_number())
      elapsed = static_cast<double>(whole(e->get<double>()));
    // The partial text is passed empty because agents with text were already passed over above.
    co_await finalize(name, key, agent.page, reason, copy_key, "", url, elapsed, "");
  }
}

}  // namespace zv::phases
