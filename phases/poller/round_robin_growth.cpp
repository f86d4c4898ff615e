// Growth tracking on every leg that reaches it: the leg values the later steps read, the
// growth clock (the largest text length and source count seen), the live hard cap, and when
// the output has stayed flat too long a read-only computer-use arbiter that tells stuck from
// slow. Only a stuck verdict acts: ChatGPT and Claude get one silent reload first, then (or
// for Gemini at once) the [Retry][Skip] card. Growth, a later "working" verdict, the user's
// poke and wait-longer restart the clock and cancel the card's deadline. A failing probe, or
// an answer without a verdict line, is "working": no card ever follows from the probe itself.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

#include "browser/cua/agent_loop.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/observers.hpp"
#include "browser/page_script.hpp"
#include "browser/progress.hpp"
#include "cloud/events.hpp"
#include "cloud/pending_decision.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/failure_cards.hpp"
#include "control/followup.hpp"
#include "control/runtime.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/record_fields.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"
#include "phases/poller/round_robin.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

namespace {

using browser::as_int;

// Upper limit passed to the reload call itself. A reload that fails lands in the catch of the
// stuck branch, and the card follows.
constexpr auto kReloadLimit = 30000ms;
// Waited between the reload and the verify call. The reload is only awaited up to
// domcontentloaded, when a page's scripts may still be drawing the conversation.
constexpr auto kAfterReload = 5s;
constexpr int kArbiterTurns = 3;
constexpr const char* kPokeText = "Please continue \u2014 output the rest of your research.";

long long whole(double s) { return static_cast<long long>(std::floor(s)); }
// Rounds down to full minutes, so 599 seconds shows as 9m.
std::string minutes(double s) { return std::to_string(whole(s / 60.0)) + "m"; }

// Returns a reference either into `r` or to one shared null record when `r` is no object or lacks
// the key. It never inserts a key, and `r` must outlive the result.
const Record& field(const Record& r, const char* key) {
  static const Record none;
  if (!r.is_object()) return none;
  auto it = r.find(key);
  return it == r.end() ? none : *it;
}

// The comparison is exact and case-sensitive, so callers pass text that is already lower-cased.
bool one_of(const std::string& v, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (v == w) return true;
  return false;
}

// The arbiter's computer-use leg: three read-only turns on the agent's tab.
asio::awaitable<Record> _stuck_probe_cua(const core::llm::AnthropicClient* client, browser::BrowserPtr browser,
                                         std::string agent_key, cdp::PagePtr page, bool verbose) {
  // The parameters are taken by value, so the coroutine frame owns them across its suspensions.
  // The client is the exception: it is a raw pointer and must outlive the run. The throw happens
  // when the coroutine is run, not when it is created.
  if (!client) throw std::runtime_error("no computer-use client");
  browser::AgentLoopOptions opts;
  opts.model = outside::models::CUA_MODEL;
  opts.max_iterations = kArbiterTurns;
  opts.verbose = verbose;
  opts.phase = 2;
  opts.agent_name = std::move(agent_key);
  opts.target_page = std::move(page);
  co_return co_await browser::agent_loop(*client, std::move(browser), std::string(outside::prompts::PROMPT_DIAGNOSE),
                                         _STUCK_MISSION, std::move(opts));
}

// The stuck card's withdrawal: a warning in the card's place, then its durable copy retracted.
void withdraw_stuck_card(const std::string& key, const std::string& error, const std::string& details) {
  // The two halves have separate try blocks, so a failing warning event does not keep the stored
  // decision from being cleared. Neither failure reaches the poll.
  try {
    cloud::emit_event("pipeline_warning", Record(2), key,
                      Record{{"error", error},
                             {"details", details},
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
}

}  // namespace

// The answer words are a contract with _arbiter_says_stuck, which searches for "conclusion:"
// followed by stuck or working. If the phrase changes here but not in that pattern, every answer
// reads as "working" and no stuck card is raised.
const char* const _STUCK_MISSION =
    "This deep-research agent has shown NO new output to our scrapers for several minutes. Decide whether it is "
    "GENUINELY STUCK or merely SLOW.\n"
    "Look at the page: is there SUBSTANTIAL research output visible \u2014 a populated report, many "
    "sources/citations, long generated text \u2014 even if a spinner is still running? Or is there only an EMPTY "
    "/ PLACEHOLDER / loading state (e.g. 'Preparing\u2026', a skeleton) that looks frozen?\n"
    "IMPORTANT \u2014 planning is NOT stuck: if the page shows a research plan being drafted or already drafted "
    "('Generating research plan', a streaming plan outline, a plan with a 'Start research' button, an active "
    "stop/streaming control), answer 'CONCLUSION: working' \u2014 plan generation legitimately takes 10+ minutes "
    "with zero sources and zero findings.\n"
    "Answer 'CONCLUSION: stuck' ONLY if there is essentially no real research output AND no plan activity (empty "
    "/ placeholder / frozen). Answer 'CONCLUSION: working' if substantial output is visible OR a counter / "
    "progress indicator is actively climbing OR plan generation is visible. If unsure, answer 'CONCLUSION: "
    "working'.";

// Only the first match counts: "CONCLUSION: working, not CONCLUSION: stuck" gives false, while
// "Conclusion : STUCK" gives true. An answer with no match also gives false.
bool _arbiter_says_stuck(const std::string& text) {
  static const core::Regex verdict(R"(conclusion\s*:\s*(stuck|working))");
  const std::string lowered = core::to_lower_ascii(text);  // the match views it
  auto m = verdict.search(lowered);
  return m && m->str(1) == "stuck";
}

// True means a confirmed stuck verdict. A missing dispatcher, an exception and an unclear answer
// give false, which makes growth() restart the clock instead of raising a card.
asio::awaitable<bool> RoundRobinPoll::stuck_arbiter(LegState& l) {
  const std::string mission = _STUCK_MISSION;
  std::string failure;
  try {
    browser::HotspotStep step;
    step.hotspot_id = "poll-stuck-arbiter";
    step.phase = 2;
    step.platform = l.key;
    step.current_step = "round_robin_stuck_arbiter";
    step.context_hint = "P2 stuck arbiter for " + l.name + " at " + minutes(l.elapsed) +
                        " \u2014 substantial output vs empty/frozen";
    step.expected_outcome = "'CONCLUSION: stuck' or 'CONCLUSION: working'";
    // Everything is captured by copy, so the factory holds no reference to the leg. The probe
    // coroutine copies the values again into its own frame and does not depend on the lambda
    // staying alive.
    step.cua_coro_factory = [client = cua_client, b = browser, key = l.key, page = l.p->page, v = verbose] {
      return _stuck_probe_cua(client, b, key, page, v);
    };
    step.mission_prompt = std::string(outside::prompts::PROMPT_DIAGNOSE) + "\n\nTASK: " + mission;
    step.read_only = true;
    if (!fns.shadow_observed_cua) {
      missing_neighbour("_shadow_observed_cua");
      co_return false;
    }
    // The local copy stays in this frame for the whole await, so replacing the member meanwhile
    // does not touch the callable in use.
    DispatchFn dispatch = fns.shadow_observed_cua;
    Record r = co_await dispatch(l.p->page, std::move(step));
    co_return _arbiter_says_stuck(core::text_at(r, "text"));
  } catch (...) {
    failure = browser::ordinary_failure_text();
  }
  core::log("[" + l.name + "] Stuck-arbiter CUA probe failed (" + failure +
                ") \u2014 treating as WORKING (conservative; no false card / auto-skip)",
            "WARN");
  co_return false;
}

// Ends the leg in two cases: the live hard cap ended it, or a reload brought the agent back.
// Otherwise it returns go_on, even after raising a card, so a waiting poke or wait-longer request
// is still handled in the same leg.
asio::awaitable<LegStep> RoundRobinPoll::growth(LegState& l) {
  PendingAgent& p = *l.p;
  auto& c = control::_controls;
  const std::string tag = "[" + l.name + "] ";

  // 1. The leg values. A successful scrape without a status leaves `_status_val` empty.
  const Record& snap = l.progress;
  // Serves the leg values only. The clocks further down call now() again, because the awaits in
  // between can take long.
  const double t = now();
  // A failed scrape counts as "generating", which is not one of the active statuses below. Failing
  // scrapes therefore do not hold off the stuck check.
  l._status_val = l.scrape_ok ? core::text_at(snap, "status") : std::string("generating");
  l._progress_val = l.scrape_ok ? core::text_at(snap, "progress") : std::string();
  // Fallback when the scrape gave no progress text: 754 seconds after the start it reads
  // "Researching... (12m elapsed)".
  if (l._progress_val.empty()) l._progress_val = "Researching... (" + minutes(t - p.start_time) + " elapsed)";
  l.elapsed_sec = whole(t - p.start_time);
  const Record obs = p.page ? browser::get_observer_state(p.page) : Record::object();
  const long long obs_len = as_int(field(obs, "observer_text_len"));
  // The larger reading wins, so growth seen by only one of the two sources still counts: 1200
  // scraped and 3400 observed gives 3400.
  l._partial_text_len = std::max(as_int(field(snap, "partial_text_len")), obs_len);
  l._obs_preview = core::text_at(obs, "observer_preview");
  p.observer_text_len = obs_len;
  l._src_count = std::max(as_int(field(snap, "sources")), as_int(field(snap, "observed_sources")));

  // 2. Growth: strictly above the largest values seen.
  if (!p.last_growth_time) p.last_growth_time = p.start_time;
  // Either value is enough. The marks never fall, so a text that shrinks from 5000 to 3000 and
  // climbs back to 4500 is no growth, while 5001 is.
  if (l._partial_text_len > p.last_growth_len || l._src_count > p.last_growth_sources) {
    p.last_growth_len = std::max(p.last_growth_len, l._partial_text_len);
    p.last_growth_sources = std::max(p.last_growth_sources, l._src_count);
    p.last_growth_time = now();
    // Zero stands for no outstanding alert. Clearing the warning time as well lifts the throttle,
    // so a new stall after this recovery is judged by the no-growth window again.
    if (p.stuck_alerted_at != 0.0) {
      p.stuck_alerted_at = 0.0;
      p.stuck_warned_at = 0.0;
      control::_disarm_registry(l.key);
      core::log(tag + "Recovered after a stuck alert (growth resumed) \u2014 retracting card, cancelling auto-skip",
                "INFO");
      withdraw_stuck_card(l.key, l.name + " resumed", l.name + " started producing output again.");
    }
  }

  // 3. The clocks and the active statuses.
  const double no_growth = now() - p.growth_time();
  const double since_warning = now() - p.stuck_warned_at;
  const std::string status_lc = core::to_lower_ascii(l._status_val);
  const std::string phase_lc = l.scrape_ok ? core::to_lower_ascii(core::text_at(snap, "phase")) : std::string();
  // An active status holds off the arbiter but does not restart the growth clock. When the status
  // changes after a long flat stretch, the check can fire in that same leg. A planning phase
  // counts whatever the status says.
  l.status_is_active = one_of(status_lc, {"planning", "thinking", "researching", "searching"}) || phase_lc == "planning";

  // 4. The live hard cap.
  if (co_await live_hard_cap(l) != LegStep::go_on) co_return LegStep::end_leg;

  // 5 to 8. The stuck check and the arbiter.
  if (no_growth > static_cast<double>(STUCK_NO_GROWTH_SEC) && l.elapsed > static_cast<double>(STUCK_MIN_ELAPSED_SEC) &&
      since_warning > static_cast<double>(STUCK_WARN_THROTTLE_SEC) && !l.status_is_active) {
    // All four limits are strict and must hold together. The age test uses l.elapsed, which this
    // method does not set, and not the l.elapsed_sec computed above.
    core::log(tag + "No observed growth for " + minutes(no_growth) + " (elapsed " + minutes(l.elapsed) +
                  ") \u2014 CUA arbiter deciding stuck-vs-slow",
              "WARN");
    if (co_await stuck_arbiter(l)) {
      // Taken after the arbiter has answered, so the throttle window starts at the verdict and not
      // at the question. The second field marks the alert that later growth or a "working" verdict
      // withdraws.
      p.stuck_warned_at = now();
      p.stuck_alerted_at = p.stuck_warned_at;
      core::log(tag + "CUA arbiter: CONFIRMED STUCK", "WARN");
      if (RELOAD_SAFE.count(l.name) && !p._reload_rescue_used && p.page) {
        // Set before the reload, so a reload that throws also uses up the one chance. The flag
        // lives on the record, and a hard retry builds a new record.
        p._reload_rescue_used = true;
        core::log(tag + "stuck \u2014 reloading the tab once before carding it", "WARN");
        bool generating = false;
        std::string failure;
        bool failed = false;
        try {
          co_await p.page->reload("domcontentloaded", kReloadLimit);
          co_await core::wait_clock().sleep(kAfterReload);
          auto vf = fns.verify_fns.find(l.name);
          // Without a verify function for this agent `generating` stays false, and the reload is
          // followed by the card.
          if (vf != fns.verify_fns.end() && vf->second) {
            browser::VerifyFn verify = vf->second;
            generating = co_await verify(p.page);
          }
        } catch (...) {
          failure = browser::ordinary_failure_text();
          failed = true;
        }
        if (failed) {
          core::log(tag + "stuck-reload failed (" + failure + ") \u2014 carding", "WARN");
          generating = false;
        }
        if (generating) {
          // The flat stretch before the reload must not count against the recovered agent, or the
          // next leg could call the arbiter again. The largest length and source count stay as
          // they were.
          p.last_growth_time = now();
          p.last_heartbeat = *p.last_growth_time;
          // Only the alert mark is cleared. stuck_warned_at keeps its time, so the throttle still
          // spaces out the next arbiter run after this silent recovery.
          p.stuck_alerted_at = 0.0;
          core::log(tag + "recovered after reload \u2014 still generating, no card raised (silent self-heal)", "INFO");
          // The leg's values were read before the reload, so the later steps do not run on them. A
          // poke or wait-longer request is not consumed here and waits for a later leg.
          co_return LegStep::end_leg;
        }
        core::log(tag + "still stuck after the reload \u2014 raising the [Retry][Skip] card", "WARN");
      } else {
        core::log(tag + "raising the [Retry][Skip] card (no reload rescue available for this agent)", "WARN");
      }
      control::FailAgentArgs card;
      card.details = l.name +
                     " stopped producing output \u2014 likely a platform-side glitch. Retry to restart it, or Skip "
                     "to continue without it.";
      // Without a configured deadline the field keeps its default.
      if (auto deadline = stuck_card_deadline_ms()) card.auto_skip_deadline = *deadline;
      // The record is not taken out of the poll here, which is what lets later growth withdraw the
      // card.
      control::fail_agent(l.key, l.name + " seems stuck", std::move(card));
    } else {
      core::log(tag +
                    "CUA arbiter: WORKING \u2014 output visible despite flat scrape; resetting growth clock (no "
                    "stuck alert)",
                "INFO");
      // The next arbiter run needs a full no-growth window again. Without this the check would
      // fire on each following leg, because a "working" verdict does not start the throttle.
      p.last_growth_time = now();
      // Reached when an earlier stuck verdict still stands and the arbiter, asked again after the
      // throttle, now disagrees.
      if (p.stuck_alerted_at != 0.0) {
        p.stuck_alerted_at = 0.0;
        p.stuck_warned_at = 0.0;
        control::_disarm_registry(l.key);
        core::log(tag + "WORKING re-verdict after a stuck alert \u2014 retracting card, cancelling auto-skip", "INFO");
        withdraw_stuck_card(l.key, l.name + " is working",
                            l.name + " was re-checked and is still working \u2014 earlier alert withdrawn.");
      }
    }
  }

  // 9. The user's poke.
  if (c.consume_poke_agent(l.key)) {
    core::log(tag + "User poked \u2014 sending 'please continue' follow-up", "INFO");
    std::string failure;
    bool failed = false;
    try {
      if (browser) co_await browser->switch_to_page(p.page);
      (void)co_await control::paste_followup(p.page, kPokeText, core::to_lower_ascii(l.name), l.name + "-poke");
    } catch (...) {
      failure = browser::ordinary_failure_text();
      failed = true;
    }
    if (failed) core::log(tag + "Poke failed: " + failure, "WARN");
    // Runs after a failed paste too: the request is already consumed, and the user's action alone
    // earns the agent a new window.
    p.last_growth_time = now();
    p.stuck_alerted_at = 0.0;
    p.stuck_warned_at = 0.0;
    control::_disarm_registry(l.key);
  }

  // 10. Wait longer: the growth clock restarts, so the budget is one more no-growth window.
  if (c.consume_wait_longer_agent(l.key)) {
    core::log(tag + "User granted another " + std::to_string(STUCK_NO_GROWTH_SEC / 60) +
                  " min of no-growth budget",
              "INFO");
    // This comes after the stuck check, so a grant that arrived while the arbiter was running
    // still cancels the deadline of a card raised in this same leg.
    p.last_growth_time = now();
    p.stuck_alerted_at = 0.0;
    p.stuck_warned_at = 0.0;
    control::_disarm_registry(l.key);
  }

  // 11. The stage the progress event shows.
  const std::string stage_status = status_lc.empty() ? std::string("generating") : status_lc;
  // The planning phase wins over the status. An empty status counts as "generating" and so shows
  // "researching", while a finished, waiting or failed one leaves the stage empty.
  if (phase_lc == "planning")
    l._p2_stage = "planning";
  else if (!one_of(stage_status, {"done", "complete", "completed", "waiting", "queued", "error", "failed"}))
    l._p2_stage = "researching";
  else
    l._p2_stage.clear();
  co_return LegStep::go_on;
}

}  // namespace zv::phases
