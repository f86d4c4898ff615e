// The single-page completion poller: waits on one tab until the answer generating in it is
// finished. Each tick runs the exits (tab gone, stop, skips, pause, extra context), the
// heartbeat, the progress step (scrape, ChatGPT's activity panel, the stall window, the panel
// narration and the "agent_progress" event), then the completion check: a not-generating
// reading must repeat, survive a computer-use look at the screen and a page re-check 3 s later;
// while the page claims to generate, a flat answer is looked at by computer use after 5
// minutes and raises `_BriefStreamStalled` after 20. Whatever the page shows, the poll ends by
// its own limit (`max_wait_min` of unpaused time) with `_PollLimitReached`, a
// `_BriefStreamStalled` of its own kind, so the caller's card can say the answer is still
// being written.
//
// Every time figure and every sleep goes through `core::wait_clock()`, so a test clock steps
// through hours of ticks. `SinglePagePoll` holds one call's state; its steps are member
// functions, so a test drives one step or a whole tick.
#pragma once

#include <asio.hpp>

#include <optional>
#include <string>

#include "browser/browser.hpp"
#include "cdp/page.hpp"
#include "browser/cua/verify_loop.hpp"
#include "browser/observers.hpp"
#include "core/llm/anthropic.hpp"
#include "core/record.hpp"

namespace zv::phases {

// The poll's own limit ran out while the answer was still being written (no stall): a
// `_BriefStreamStalled` to callers that treat both alike, told apart by those that do not.
class _PollLimitReached : public browser::_BriefStreamStalled {
 public:
  using browser::_BriefStreamStalled::_BriefStreamStalled;
};

struct PollArgs {
  cdp::PagePtr page;
  // True while the page generates. Pass `&browser::verify_chatgpt_generating` itself (not a
  // wrapper) for ChatGPT: the safety net then asks which signal fired.
  browser::VerifyFn verify_fn;
  std::string label;           // "[" label "]" starts every log line; selects the scraper
  double poll_interval = 30;   // seconds of the pause that ends a tick
  double max_wait_min = 0;     // the poll's limit in minutes of unpaused waiting; 0: none
  browser::BrowserPtr browser;                             // with `cua_client`, for computer use
  const core::llm::AnthropicClient* cua_client = nullptr;  // must outlive the poll
  bool verbose = false;
  int phase = 2;
};

// Seconds on the wait clock (monotonic).
double _poll_now();

class SinglePagePoll {
 public:
  explicit SinglePagePoll(PollArgs args);

  // The whole wait: true on a confirmed completion, false on every early exit. Raises
  // `_BriefStreamStalled` on a stall and what the unguarded steps raise.
  asio::awaitable<bool> run();
  // One tick: a value when the poll ends with it, none to go on with the next.
  asio::awaitable<std::optional<bool>> tick();

  // --- steps of a tick, in order; false ends the poll ---
  bool check_tab();
  bool check_stop();
  bool check_agent_skip();
  bool check_phase_skip();
  asio::awaitable<bool> handle_pause();
  // Raises `_PollLimitReached` once `max_wait_min` of unpaused time has passed.
  void check_limit() const;
  void heartbeat();
  // The guarded progress step; nothing when the label has no scraper.
  asio::awaitable<void> progress();
  enum class Confirm { complete, next_tick, tail, generating };
  asio::awaitable<Confirm> confirm();
  // True on a confirmed completion; raises the stall.
  asio::awaitable<bool> safety_net_and_stall();
  asio::awaitable<void> tail();

  // --- parts of the progress step ---
  // Collapse check, open attempt, computer-use opener and walk on `snap` (phase-1 labels).
  asio::awaitable<void> panel_work(Record& snap, long long elapsed_sec);
  struct Merged {
    long long partial_len = 0;
    long long sources = 0;
    long long steps_sig = 0;
    std::string preview;
  };
  // The observer merge of the snapshot with the page's stream record.
  static Merged observer_merge(const Record& snap, const Record& observer);
  // The stall-window update.
  void update_window(long long merged_len, long long sources, long long steps_sig);
  // Whether a narration is due on this tick.
  bool narration_due(const Record& snap, long long elapsed_sec) const;
  // The narration merge and the event; `narration` is the plug-in's answer (null: none).
  void publish(Record& snap, long long elapsed_sec, const Merged& merged, const Record& narration);

  // --- the per-call state (names as the poll's vocabulary has them) ---
  PollArgs args;
  std::string agent_key;
  double wait_start;
  int consecutive_not_generating = 0;
  bool cua_checked = false;
  double last_heartbeat;
  double paused_sec = 0.0;  // time spent in pauses, outside the limit
  bool _panel_open_done = false;
  int _panel_dom_misses = 0;
  int _panel_cua_attempts = 0;
  int _panel_poll_cycles = 0;
  int _panel_reopens = 0;
  double _last_panel_walk = 0.0;  // 0: never
  long long last_seen_len = 0, last_seen_sources = 0, last_seen_steps_sig = 0;
  std::optional<double> stall_window_start;
  static constexpr double STALL_THRESHOLD_SEC = 1200;
  static constexpr double SAFETY_NET_CUA_SEC = 300;
  bool safety_net_cua_asked = false;
  double _safety_net_next_check = 0.0;
  // The poll ended on the user's skip of its phase (the marker it took).
  bool phase_skipped = false;

 private:
  std::string tag() const { return "[" + args.label + "]"; }
  long long elapsed() const;
  asio::awaitable<void> scroll_to_bottom();
  asio::awaitable<void> open_attempt(long long elapsed_sec);
  asio::awaitable<void> cua_opener(long long elapsed_sec);
  asio::awaitable<void> panel_walk(Record& snap);
};

asio::awaitable<bool> poll_until_done(PollArgs args);
asio::awaitable<bool> poll_until_done(cdp::PagePtr page, browser::VerifyFn verify_fn,
                                      std::string label, double poll_interval, double max_wait_min,
                                      browser::BrowserPtr browser = nullptr,
                                      const core::llm::AnthropicClient* cua_client = nullptr,
                                      bool verbose = false, int phase = 2);

// --- rules of the steps, pure ---

// The confirmation's verdict on a lower-cased diagnosis text: "complete" or "generating".
std::string _confirm_verdict(const std::string& diag_text);
// Merges an activity-panel walk into the snapshot; true when the walk listed links or steps
// (the step then logs what it found).
bool _merge_panel_walk(Record& snap, const Record& walk);
// Merges a narration of confidence 0.3 or more into the snapshot; the narration texts go to
// `narration_out` and `signal_out`. False (nothing changed) below that confidence.
bool _merge_narration(Record& snap, const Record& narration, const std::string& stripped_progress,
                      std::string& narration_out, std::string& signal_out);
// GEMINI_NARRATE_FORCE_EVERY_N, read at the call: default 2, and 2 with one WARN line per
// distinct value that is not a whole number.
long long _narrate_force_every_n();
// The progress fingerprint: the sorted-keys JSON of the 14 fields.
std::string _progress_fingerprint(const Record& snap, long long merged_len, long long elapsed_sec,
                                  const std::string& vision_narration);

}  // namespace zv::phases
