// Two steps of every leg: the session-expiry check (a sign-out confirmed by two looks more
// than 120 s apart raises the agent's Retry / Skip card and parks it) and the progress scrape
// that gives the leg its snapshot.
#include <string>
#include <utility>

#include "browser/page_script.hpp"
#include "control/failure_cards.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "phases/poller/round_robin.hpp"

namespace zv::phases {

namespace {

constexpr double kAuthCheckEvery = 120.0;
constexpr long long kConfirmations = 2;
constexpr double kSignedOutPark = 1800.0;

std::string platform_of(const std::string& name) {
  std::string out;
  for (char c : core::to_lower_ascii(name))
    if (c != ' ') out += c;
  return out;
}

}  // namespace

asio::awaitable<LegStep> RoundRobinPoll::session_check(LegState& leg) {
  PendingAgent& p = *leg.p;
  const double t = now();
  if (!(t - p.last_auth_check > kAuthCheckEvery)) co_return LegStep::go_on;
  // Stamped first: a slow or failing probe is still asked at most once per interval.
  p.last_auth_check = t;
  std::pair<bool, std::string> answer{false, std::string()};
  if (fns.detect_session_expiry) {
    SessionExpiryFn probe = fns.detect_session_expiry;
    answer = co_await probe(p.page, platform_of(leg.name), leg.name);
  }
  bool expired = answer.first;
  const std::string& reason = answer.second;
  p.session_expiry_hits = expired ? p.session_expiry_hits + 1 : 0;
  if (expired && p.session_expiry_hits < kConfirmations) {
    core::log("[" + leg.name + "] Possible session expiry (" + reason +
                  ") \u2014 waiting for 2nd confirmation before alerting",
              "WARN");
    expired = false;
  }
  if (!expired) co_return LegStep::go_on;
  core::log("[" + leg.name + "] Session expired mid-run (" + reason + ") \u2014 confirmed by 2 consecutive checks",
            "WARN");
  p.session_expiry_hits = 0;
  control::FailAgentArgs card;
  card.details = leg.name + " got logged out mid-run. Sign back in using the open browser, then Retry \u2014 or Skip it.";
  control::fail_agent(leg.key, leg.name + " signed out", std::move(card));
  p.awaiting_decision = Record{{"kind", "session_expiry"}, {"key", leg.key}, {"since", t}, {"timeout", kSignedOutPark}};
  co_return LegStep::end_leg;
}

asio::awaitable<void> RoundRobinPoll::progress_scrape(LegState& leg) {
  leg.progress = Record::object();
  leg.scrape_ok = false;
  auto it = fns.scrape_fns.find(leg.name);
  if (it == fns.scrape_fns.end() || !it->second) co_return;
  ScrapeFn scrape = it->second;
  std::string failure;
  try {
    Record snap = co_await scrape(leg.p->page);
    leg.progress = snap.is_object() ? std::move(snap) : Record::object();
    leg.scrape_ok = true;
    co_return;
  } catch (...) {
    failure = browser::ordinary_failure_text();
  }
  core::log("[" + leg.name + "] DOM scrape failed: " + failure, "WARN");
}

}  // namespace zv::phases
