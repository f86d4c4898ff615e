// Getting past a human-verification wall. Nothing here solves a wall: a wall that passes by
// itself (a challenge that clears once the browser has been checked) is waited for, and one
// that does not is handed to the user, who solves it in the open browser window while the run
// is paused on the "human_verification_required" card (Resume re-checks, Skip drops the
// platform). Every wait is a timer of the wait clock and every probe an awaited page call.
#pragma once

#include <asio.hpp>

#include <optional>
#include <string>

#include "browser/browser.hpp"
#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"

namespace zv::phases {

// Re-probes of a wall before the user is asked: one every 3 s for up to 30 s.
inline constexpr int _HV_SELF_CLEAR_PROBES = 10;
// The wall's title in `hv_blocked` when the page has none.
inline constexpr const char* _HV_DEFAULT_TITLE = "Human verification challenge";

// The steps of one clearance and the values they share; made afresh for every call.
class HvClearance {
 public:
  HvClearance(browser::BrowserPtr browser, cdp::PagePtr page, std::string platform,
              std::string label, int phase, std::string kind, bool verbose);

  // Stop, or the platform's skip marker.
  bool _interrupted() const;
  // One probe; true when the tab shows no wall (a wall found keeps its title and kind).
  asio::awaitable<bool> _probe_clear();
  // No wall now and none 3 s later.
  asio::awaitable<bool> _clear_twice();
  // `hv_blocked`, the card (its decision id kept for the next one), its durable copy, the
  // pause with the platform as its target, and "pipeline_paused".
  void _card_and_pause(const std::string& message);
  // The wall is gone: `hv_blocked` and the card dropped, and a phase 2 tab set up again.
  asio::awaitable<bool> _cleared();

  const browser::BrowserPtr browser;
  const cdp::PagePtr page;
  const std::string key;
  const std::string label;
  const int phase;
  const bool verbose;
  const std::string _hv_alert_id;
  std::string kind;
  std::string title;
  std::optional<std::string> _hv_decision_id;
};

// The card's message while the wall stands, and after a Resume that found it still up.
std::string _hv_card_msg(const std::string& label, const std::string& kind);
std::string _hv_repause_msg(const std::string& label);

// True once the wall on `page` is gone (by itself within 30 s, or solved by the user while
// the run is paused); false on Stop, on the platform's Skip, and when the card's window
// passes with auto-skip on (the platform is then auto-skipped). `cua_client` is not used.
asio::awaitable<bool> wait_for_verification_clearance(browser::BrowserPtr browser,
                                                      const core::llm::AnthropicClient* cua_client,
                                                      cdp::PagePtr page, std::string platform,
                                                      std::string label, int phase, std::string kind,
                                                      bool verbose = false);

// The gate after a navigation, on the browser's current page: true when no wall is there or
// the wall was cleared (also when the detection itself failed), false when the caller must
// end its phase. A failed clearance is run once more, silently, after 3 s, except for a
// Cloudflare wall.
asio::awaitable<bool> check_hv_gate(browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
                                    std::string platform, std::string label, int phase, bool verbose = false);

// After a failed phase 2 set-up: true when the failure stood on a verification wall (one on
// the page now, or one recorded in `hv_blocked`), which is then dealt with here (auto-skip,
// or the Skip-only card); false otherwise. `label` is the step's tag ("2A").
asio::awaitable<bool> _hv_setup_fail_card(browser::BrowserPtr browser, cdp::PagePtr page,
                                          std::string key, std::string label);

}  // namespace zv::phases
