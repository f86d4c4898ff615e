// The sign-in pause on a work tab: a phase whose own tab turned out to be signed out shows the
// "login_required" card, pauses the run and watches that tab. Signing in inside the tab
// resumes the run by itself; Retry re-checks the tab on the work page at once; Skip, or 120
// polls without an answer, drops the platform; Stop ends the wait. Every wait is a timer of
// the wait clock and every probe an awaited page call, so the loop's other tasks go on.
#pragma once

#include <asio.hpp>

#include <optional>
#include <string>

#include "cdp/page.hpp"

namespace zv::control {

// Poll cycles of the pause; each starts with a 5 s wait.
inline constexpr int _WORK_TAB_LOGIN_MAX_LOOPS = 120;

// The steps of one pause and the values they share; made afresh for every call.
class WorkTabLoginPause {
 public:
  WorkTabLoginPause(cdp::PagePtr page, std::string agent_key, int phase, std::string label,
                    std::string work_url);

  // Progress line, the login card (its decision id kept for the next card), the pause with
  // the agent as its target, "pipeline_paused" and the card's durable copy.
  void _card_and_pause(const std::string& message);
  // True when the tab shows no wall and still none 3 s later; a closed tab is never clear.
  asio::awaitable<bool> _wall_settled_gone();
  // Sends the tab to the work URL (a failed load is logged and the tab probed where it is),
  // waits 4 s and runs the settled test.
  asio::awaitable<bool> _confirm_on_work_page();
  // Lifts the platform's distrust and time-out mark, retracts the durable card and tells the
  // tile the sign-in was confirmed. Does not resume the run.
  void _restore_trust();
  // Whether the tab is on the work URL's host or a subdomain of it (a closed tab is not).
  bool _on_work_host() const;

  const cdp::PagePtr page;
  const std::string agent_key;
  const int phase;
  const std::string label;
  const std::string work_url;
  const std::string _wt_login_msg;
  const std::string _wt_alert_id;
  std::optional<std::string> _wt_decision_id;
};

// The card message after a Retry that found the wall still up.
std::string _wt_repause_msg(const std::string& label);

// "ok" (sign-in confirmed on the work page), "skipped" (Skip, or the polls ran out; the agent
// stays in `skipped_agents`) or "stop". `work_url` is the page the phase works on.
asio::awaitable<std::string> _work_tab_login_pause(cdp::PagePtr page, std::string agent_key,
                                                   int phase, std::string label, std::string work_url);

// The computer's host name as the operating system reports it (empty when it has none).
std::string _machine_name();

}  // namespace zv::control
