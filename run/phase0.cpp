/*
 * Runs the checks that come before the research: it starts the automation browser, probes the
 * vision model, judges each chosen platform's sign-in and, for some, its plan, and looks for an
 * API key. `run_phase0` takes these steps in that order, and a step that answers false makes it
 * set `ctx.ended` and return without a `phase_complete` event. A step that needs the user raises a
 * card, waits, then reads the outcome from the shared flags in `control::_controls`, a Stop before
 * the others. The platform checks share one `Preflight`, which keeps a platform's tab from one
 * attempt to the next. Sign-in and plan checks run in a task of their own, so that a Stop can cut
 * them short.
 */
#include "run/phase0.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <utility>

#include "browser/browser.hpp"
#include "browser/cua/availability.hpp"
#include "browser/cua/vision_login.hpp"
#include "browser/cua/vision_tier.hpp"
#include "browser/login_check.hpp"
#include "cdp/errors.hpp"
#include "cdp/page.hpp"
#include "cloud/events.hpp"
#include "cloud/pending_decision.hpp"
#include "cloud/research_doc.hpp"
#include "control/cards.hpp"
#include "control/cli_reader.hpp"
#include "control/commands.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/failure_cards.hpp"
#include "control/login_pause.hpp"
#include "control/pro_alerts.hpp"
#include "core/api_keys.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "phases/links/security.hpp"

namespace zv::run {

namespace fs = std::filesystem;

namespace {

// The wait between a tab's navigation and the reading of its URL: a site may redirect to its
// sign-in page after the document has loaded, and an earlier reading would miss that.
constexpr auto kSettle = std::chrono::milliseconds(4000);
// Bounds the reload of a tab that is already open. Running out of time is no failure there:
// `guarded_check` goes on with whatever the tab shows.
constexpr cdp::Millis kReloadTimeout{15000};

// Guards `spacing_gen`, which isn't thread-safe itself. Both functions that touch the generator
// hold this lock while they do.
std::mutex& spacing_mu() {
  static std::mutex mu;
  return mu;
}
// Seeded from the system's random source on first use; `_seed_preflight_spacing` can replace that
// with a fixed sequence. The caller must hold `spacing_mu`.
std::mt19937& spacing_gen() {
  static std::mt19937 gen{std::random_device{}()};
  return gen;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// `agent` is a platform key such as "gemini", or "system" for a step that belongs to no platform.
void progress(const std::string& agent, const std::string& status, const std::string& text) {
  cloud::emit_event("agent_progress", Record(0), agent, Record{{"status", status}, {"progress", text}});
}

void reason_event(const char* type, const std::string& reason) {
  cloud::emit_event(type, Record(0), {}, Record{{"reason", reason}});
}

// A stop heard in a wait of phase 0: the run's end announces it (once, and never an update's)
// and ends its card.
void stop_heard(const std::string& where) { core::log("Phase 0: stop heard (" + where + ") — the run ends here"); }

// phase 0 "ongoing" on the research document (a blocking write, off the loop).
asio::awaitable<void> write_phase_ongoing() {
  // The closure captures nothing, so it can run on another thread without depending on the
  // coroutine's state.
  auto write = [] {
    cloud::_update_firestore_research(Record{{"phase", 0}, {"currentPhase", 0}, {"status", "ongoing"}});
  };
  co_await core::run_blocking(std::move(write));
}

// Returns nothing about why the wait ended. The caller must read `is_stop` first and then the
// skip, retry or continue flags to learn what the user chose.
asio::awaitable<void> pause_and_wait(const std::string& pause_reason, const std::string& event_reason) {
  control::_controls.request_pause(pause_reason);
  reason_event("pipeline_paused", event_reason);
  co_await control::_controls.wait_if_paused();
}

Record one(const std::string& s) { return Record::array({s}); }

// Expects a URL already in lower case, as `guarded_check` passes it. A fragment counts wherever it
// stands in the URL, the path and query included.
bool on_signin_page(const std::string& url_lower) {
  for (auto fragment : core::_LOGIN_HOST_NEGATIVES)
    if (contains(url_lower, fragment)) return true;
  return false;
}

// Takes a null tab as nothing to do, and swallows a failed close because a leftover tab must not
// end the phase. A cancellation also arrives as an exception, so it is raised again here rather
// than lost with the rest.
asio::awaitable<void> close_quietly(cdp::PagePtr tab) {
  if (!tab) co_return;
  try {
    co_await tab->close();
  } catch (const std::exception&) {
    core::rethrow_if_cancelled();
  }
}

// The check tabs of the phase.
struct Preflight {
  std::map<std::string, cdp::PagePtr> tabs;  // platform key -> tab
  // Counts the tabs opened so far and isn't lowered when one is dropped, so a tab reopened after a
  // sign-in still waits its spacing.
  int opened = 0;
  // Set once the user skips verification. It ends the platform loop and keeps `run_phase0` from
  // reporting that all sessions were verified.
  bool global_skip = false;
};

// Takes a platform's tab out of the map and closes it.
asio::awaitable<void> drop_tab(Preflight& st, const std::string& key) {
  // The tab leaves the map before the close is awaited, so the map doesn't hold a closing tab and
  // no iterator is kept across the suspension. With the key gone, the next `guarded_check` opens a
  // fresh tab instead of reloading.
  auto it = st.tabs.find(key);
  if (it == st.tabs.end()) co_return;
  cdp::PagePtr tab = it->second;
  st.tabs.erase(it);
  co_await close_quietly(std::move(tab));
}

// --- the launch loop ---------------------------------------------------------------------------

// True once the browser runs; false after the stop exit.
asio::awaitable<bool> launch_browser(RunContext& ctx) {
  for (;;) {
    // C++ allows no `co_await` inside a catch block, so the handlers just copy the error's text
    // and kind out, and the card and the wait for the user follow after them.
    std::string error;
    // Stays `unknown` for an exception of another type; `browser_launch_details` then has to go by
    // the words of the message.
    LaunchFailure kind = LaunchFailure::unknown;
    try {
      co_await ctx.browser->start();
      co_return true;
    } catch (const cdp::BrowserNotFoundError& e) {
      core::rethrow_if_cancelled();
      error = e.what();
      kind = LaunchFailure::not_found;
    } catch (const cdp::BrowserStartError& e) {
      core::rethrow_if_cancelled();
      error = e.what();
      kind = LaunchFailure::started;
    } catch (const std::exception& e) {
      core::rethrow_if_cancelled();
      error = e.what();
    }
    core::log("Phase 0 browser launch failed: " + core::cut_chars(error, 200) + " — awaiting user decision",
              "ERROR");
    control::FailPhaseArgs args;
    args.error = "Couldn't start the browser";
    args.reason = browser_launch_details(error, kind);
    args.agent = "system";
    // The button's command is what comes back as the "retry" answer below. This card waits through
    // `await_phase_decision`, not through the pause that the other cards of this phase use.
    args.actions = Record::array({Record{{"id", "retry"},
                                         {"label", "Retry"},
                                         {"style", "primary"},
                                         {"command", Record{{"action", "retry_phase"}, {"phase", 0}}}}});
    control::fail_phase(0, std::move(args));
    const std::string answer = co_await control::_controls.await_phase_decision(0);
    if (answer == "retry") {
      core::log("Phase 0 browser launch: user requested retry");
      cloud::emit_event("phase_restart", Record(0), {},
                        Record{{"reason", "user_retry_browser_launch"}, {"attempt", 0}});
      continue;
    }
    core::log("Phase 0 browser launch: user " + answer + " — terminating pipeline");
    // A Stop is just logged, since the run's end announces it. Another answer is announced here
    // with its name in the reason: an answer "skip" would give "user_skip_browser_launch".
    if (answer == "stop")
      stop_heard("user_stop_browser_launch");
    else
      reason_event("pipeline_stopped", "user_" + answer + "_browser_launch");
    co_return false;
  }
}

// --- the computer-use check --------------------------------------------------------------------

// True once the model service answered; false after a stop exit.
asio::awaitable<bool> check_computer_use(RunContext& ctx) {
  auto& c = control::_controls;
  for (;;) {
    if (c.is_stop()) {
      stop_heard("user_stop_cua_probe");
      co_return false;
    }
    progress("system", "checking", "Checking vision/CUA availability…");
    // Holds the failure's text until the handler has ended, as the pause below can't be awaited
    // inside it. Other exception types are not caught here and leave `run_phase0`.
    std::optional<std::string> unavailable;
    try {
      co_await browser::_probe_cua_available(ctx.cua_client.get());
    } catch (const browser::CuaUnavailableError& e) {
      unavailable = e.what();
    }
    if (!unavailable) {
      // Clears the error mark now that the service has answered. A failure to erase it is ignored,
      // so that it can't turn a passed probe into a failed phase.
      try {
        core::_QUEUE_STATE.erase("_errored");
      } catch (...) {
      }
      // A Stop heard while the probe ran ends phase 0 here, not as a complete phase.
      if (c.is_stop()) {
        stop_heard("user_stop_cua_probe");
        co_return false;
      }
      co_return true;
    }
    core::log("Phase 0: CUA availability probe failed — " + *unavailable, "ERROR");
    control::FailPhaseArgs args;
    args.title = "AI service unavailable";
    args.details = core::_anthropic_key_card_copy("probe");
    args.agent = "system";
    args.intent = "cua_unavailable";
    args.extra = Record{{"alert_id", "phase0_cua_unavailable"}};
    control::fail_phase(0, std::move(args));
    co_await pause_and_wait("cua_unavailable", "cua_unavailable");
    if (c.is_stop()) {
      stop_heard("stopped during cua_unavailable");
      co_return false;
    }
    reason_event("pipeline_resumed", "retry");
    // However the pause ended, short of a Stop, the loop probes again. Both retry marks are
    // cleared first: left set, `retry_init_verify` would make `signed_out` take a later plain
    // resume for a retry.
    c.consume_retry_phase(Record(0));
    c.retry_init_verify = false;
  }
}

// --- the per-platform check --------------------------------------------------------------------

enum class Settled { done, skip_all, stopped };

// Opens (or reloads) the platform's tab, lets it settle and judges it: the URL first, then the
// vision check. Raises what the tab or the model raised.
asio::awaitable<bool> guarded_check(RunContext& ctx, const PreflightPlatform& pf, Preflight& st) {
  // A key without a login entry gets a blank page, whose judgement is then left to the vision
  // check.
  const auto* entry = browser::login_platform(pf.key);
  const std::string root = entry ? entry->root : "about:blank";
  cdp::PagePtr tab;
  // A tab is still in the map when the previous attempt ended with the model unavailable. The
  // signed-out and Free-plan paths drop theirs before the check is repeated.
  if (auto it = st.tabs.find(pf.key); it != st.tabs.end()) {
    tab = it->second;
    try {
      // A failed or slow reload is ignored: the page on show is judged all the same, and a page
      // that isn't signed in still leads to the sign-in card.
      co_await tab->goto_(root, "domcontentloaded", kReloadTimeout);
    } catch (const std::exception&) {
      core::rethrow_if_cancelled();
    }
  } else {
    tab = co_await ctx.browser->new_tab(root);
    // Counted and stored after `new_tab` has succeeded, so a failed opening changes neither the
    // count nor the map, and the next attempt opens a tab again.
    ++st.opened;
    st.tabs[pf.key] = tab;
  }
  co_await core::wait_clock().sleep(kSettle);
  std::string url;
  try {
    url = core::to_lower_ascii(tab->url());
  } catch (const std::exception&) {
    url.clear();
  }
  // A sign-in address settles the question without a model call. Another address proves nothing by
  // itself, since a site can show a signed-out page at its root, so the vision check decides.
  if (on_signin_page(url)) {
    core::log("Phase 0: " + pf.label + " on login URL (" + core::cut_chars(url, 60) + ") — not logged in");
    co_return false;
  }
  co_return co_await browser::verify_login_cua(tab, pf.key, ctx.cua_client.get());
}

// A step of the checks in a task of its own, whose outcome the caller reads once `done` is set.
struct StepRun {
  // Set after `error` has been written, so whoever sees it set can read the final outcome. The
  // step and its caller share this object through a `shared_ptr`.
  core::Event done;
  std::exception_ptr error;
};

// Catches everything, a cancellation included, so that `done` is set on every way out and the
// exception reaches the caller through `out` rather than ending the task. `body` is taken by
// value, so it lives as long as this coroutine.
asio::awaitable<void> run_step(std::function<asio::awaitable<void>()> body, std::shared_ptr<StepRun> out) {
  try {
    co_await body();
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done.set();
}

// `body` until it ends or a Stop comes: a Stop cancels it at once (a model call in flight is
// left to the abandonable pool) and answers false. Raises what the body raised.
asio::awaitable<bool> unless_stopped(std::function<asio::awaitable<void>()> body) {
  auto out = std::make_shared<StepRun>();
  auto ex = co_await asio::this_coro::executor;
  core::Task task = core::Task::start(ex, run_step(std::move(body), out));
  int first = 0;
  // An exception of the wait itself, such as the caller's own cancellation, is kept here because
  // the task must be cancelled and awaited before it can be raised again.
  std::exception_ptr outer;
  try {
    first = co_await core::wait_first(out->done, control::_controls.stop_event);
  } catch (...) {
    outer = std::current_exception();
  }
  // `first` is 1 when the stop event won. If the step had finished by then as well, its outcome is
  // used: with `first` 1 and `done` set, `stopped` is false and the function goes on to answer
  // true or raise the step's error.
  const bool stopped = outer || (first == 1 && !out->done.is_set());
  if (stopped) task.cancel();
  // A cancelled caller still waits for the step to unwind: it uses the caller's state.
  if (outer) co_await asio::this_coro::reset_cancellation_state();
  // Must come before any return or throw: the step holds pointers into the caller's frames, which
  // would dangle if the caller unwound first. The reset above matters because a coroutine still
  // marked as cancelled would throw at its next `co_await`, which is this one.
  co_await task.wait();
  // The order decides which outcome wins: the caller's own exception, then the Stop, then the
  // step's error. The error of a step cancelled by a Stop is thus dropped rather than raised.
  if (outer) std::rethrow_exception(outer);
  if (stopped) co_return false;
  if (out->error) std::rethrow_exception(out->error);
  co_return true;
}

// Takes pointers, which stay valid because `unless_stopped` waits for the step to unwind before it
// returns. The answer goes into a shared object, as a step's body itself returns nothing.
asio::awaitable<void> check_into(RunContext* ctx, const PreflightPlatform* pf, Preflight* st,
                                 std::shared_ptr<bool> signed_in) {
  *signed_in = co_await guarded_check(*ctx, *pf, *st);
}

asio::awaitable<void> tier_into(cdp::PagePtr tab, std::string key, const core::llm::AnthropicClient* client,
                                std::shared_ptr<std::string> tier) {
  *tier = co_await browser::_cua_pro_tier_call(std::move(tab), std::move(key), client);
}

// `guarded_check` unless a Stop comes first (nullopt).
asio::awaitable<std::optional<bool>> check_unless_stopped(RunContext& ctx, const PreflightPlatform& pf,
                                                          Preflight& st) {
  auto signed_in = std::make_shared<bool>(false);
  // The lambda is no coroutine itself: it calls `check_into`, whose frame holds its own copies of
  // the arguments. A coroutine lambda would read its captures through the closure and need it
  // alive at every resumption.
  std::function<asio::awaitable<void>()> body = [&ctx, &pf, &st, signed_in] {
    return check_into(&ctx, &pf, &st, signed_in);
  };
  // An empty optional means stopped, which the caller must tell apart from false, a finished check
  // that found the platform signed out.
  if (!co_await unless_stopped(std::move(body))) co_return std::nullopt;
  co_return *signed_in;
}

// The plan check of a signed-in platform unless a Stop comes first (nullopt).
asio::awaitable<std::optional<std::string>> tier_unless_stopped(cdp::PagePtr tab, std::string key,
                                                                const core::llm::AnthropicClient* client) {
  auto tier = std::make_shared<std::string>();
  std::function<asio::awaitable<void>()> body = [tab, key, client, tier] { return tier_into(tab, key, client, tier); };
  if (!co_await unless_stopped(std::move(body))) co_return std::nullopt;
  co_return *tier;
}

// The Pro card of a Free plan and what the user made of it: nullopt for "check again".
asio::awaitable<std::optional<Settled>> free_plan(const PreflightPlatform& pf, Preflight& st, int attempt) {
  // Retry is read before "continue anyway", and a resume with neither counts as accepting the Free
  // plan. Only the retry path returns nullopt and has the platform checked again.
  auto& c = control::_controls;
  core::log("Phase 0: " + pf.label + " on Free tier — emitting pro_required alert");
  progress(pf.key, "not_pro", pf.label + ": Pro NOT detected — Phase output will be degraded");
  control::_emit_pro_required_alert(0, pf.key, "phase0/platform=" + pf.key);
  co_await pause_and_wait("pro_required", "pro_required");
  if (c.is_stop()) {
    stop_heard("user_stop_pro_required");
    co_return Settled::stopped;
  }
  if (c.consume_retry_phase(Record(0))) {
    core::log("Phase 0: user clicked Retry on " + pf.label + " pro_required — re-verifying");
    reason_event("pipeline_resumed", "pro_retry");
    // Drops the tab so that the next check loads the site afresh and can show a plan bought in the
    // meantime.
    co_await drop_tab(st, pf.key);
    // `check_platform` raises its counter on the next turn, so the text names the coming attempt:
    // after attempt 1 it says "attempt 2".
    cloud::emit_event("phase_start", Record(0), {},
                      Record{{"description", "Re-checking " + pf.label + " after Pro retry (attempt " +
                                                 std::to_string(attempt + 1) + ")"}});
    co_await write_phase_ongoing();
    co_return std::nullopt;
  }
  // Set for an explicit continue and for a plain resume alike. `check_platform` reads it before
  // each plan check, so accepting Free on one platform also ends the plan checks of those after
  // it.
  c.pro_warning_acknowledged = true;
  if (c.consume_continue_anyway()) {
    core::log("Phase 0: user opted into Free — suppressing further Pro alerts this run");
    control::_clear_pro_required_alerts(0);
    reason_event("pipeline_resumed", "continue_with_free");
    progress(pf.key, "free_acknowledged", pf.label + ": continuing on Free (user-acknowledged)");
  } else {
    core::log("Phase 0: pro_required pause resumed without explicit choice — treating as Free-acknowledged");
    control::_clear_pro_required_alerts(0);
    reason_event("pipeline_resumed", "resume");
  }
  co_return Settled::done;
}

// The sign-in card, its pause and what the user made of it: nullopt for "check again".
asio::awaitable<std::optional<Settled>> signed_out(const PreflightPlatform& pf, Preflight& st, int attempt) {
  auto& c = control::_controls;
  progress(pf.key, "needs_login", pf.label + ": login required ✗");
  const std::string message = pf.label + " needs a login. Sign in using the open browser, then Retry.";
  // One id for each platform, for example "phase0_login_required_gemini". The card and the
  // persisted decision carry the same id, so they refer to the same alert.
  const std::string alert_id = "phase0_login_required_" + pf.key;
  Record actions = Record::array();
  for (auto& b : control::_alert_actions_for("login_required", 0)) actions.push_back(std::move(b));
  control::DecisionArgs d;
  d.intent = "login_required";
  d.event_name = "login_required";
  d.phase = 0;
  d.facts = Record{{"title", message}, {"details", ""}};
  d.actions = std::move(actions);
  d.alert_id = alert_id;
  Record extra = Record::object();
  extra["platforms"] = one(pf.key);
  extra["platformLabels"] = one(pf.label);
  extra["machineName"] = control::_machine_name();
  extra["attempt"] = attempt;
  extra["message"] = message;
  d.extra = std::move(extra);
  control::emit_decision(std::move(d));

  c.request_pause("login_required");
  reason_event("pipeline_paused", "login_required");
  Record payload = Record::object();
  payload["kind"] = "login_required";
  payload["phase"] = 0;
  payload["platforms"] = one(pf.key);
  payload["platformLabels"] = one(pf.label);
  payload["machineName"] = control::_machine_name();
  payload["attempt"] = attempt;
  payload["message"] = message;
  payload["alert_id"] = alert_id;
  // Persisted before the wait, so the open question is on record while the run is paused, and
  // cleared as soon as the wait returns, before the outcome is read: stop, skip and retry need no
  // clearing of their own.
  cloud::_persist_pending_decision(payload);
  co_await c.wait_if_paused();
  cloud::_clear_pending_decision();

  if (c.is_stop()) {
    stop_heard("stopped during login_required");
    co_return Settled::stopped;
  }
  // The flag is read and left set, because `check_platforms` and the summary in `run_phase0` look
  // at it afterwards.
  if (c.skip_init_verify) {
    core::log("Phase 0: SKIP_INIT_VERIFY during " + pf.label + " — skipping remaining platforms");
    co_return Settled::skip_all;
  }
  // A retry can come as a retry of the phase or as the `retry_init_verify` flag. Both are folded
  // into the flag, which is cleared below so that it counts for one re-check.
  if (c.consume_retry_phase(Record(0))) c.retry_init_verify = true;
  const bool retry = c.retry_init_verify;
  const std::string how = retry ? "retry" : "resume";
  reason_event("pipeline_resumed", how);
  // A plain resume re-checks the platform too, on a fresh tab. A retry additionally announces the
  // phase's start and writes its status again.
  co_await drop_tab(st, pf.key);
  if (retry) {
    c.retry_init_verify = false;
    cloud::emit_event("phase_start", Record(0), {},
                      Record{{"description",
                              "Re-checking " + pf.label + " (attempt " + std::to_string(attempt + 1) + ")"}});
    co_await write_phase_ongoing();
  }
  core::log("Phase 0: resumed (" + how + ") — re-checking " + pf.label);
  co_return std::nullopt;
}

// The attempt loop of one platform.
asio::awaitable<Settled> check_platform(RunContext& ctx, const PreflightPlatform& pf, Preflight& st) {
  auto& c = control::_controls;
  int attempt = 0;
  for (;;) {
    ++attempt;
    if (c.skip_init_verify) co_return Settled::skip_all;
    // Spaces out newly opened tabs. The first one opens at once, and a tab still in the map is
    // reloaded without a wait. With ChatGPT's tab open, Gemini's waits between 2.5 and 4.5
    // seconds.
    if (st.opened > 0 && !st.tabs.count(pf.key))
      co_await core::wait_clock().sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(_next_preflight_spacing())));
    core::log("Phase 0: checking " + pf.label + " (attempt " + std::to_string(attempt) + ")");
    progress(pf.key, "checking", "Verifying " + pf.label + " login…");

    // Starts false, so a check that fails with an ordinary exception ends in the sign-in card and
    // not in a silent pass. An unavailable model is held apart in `unavailable`, because signing
    // in wouldn't help there.
    bool signed_in = false;
    std::optional<std::string> unavailable;
    try {
      const std::optional<bool> checked = co_await check_unless_stopped(ctx, pf, st);
      if (!checked) {
        core::log("Phase 0: stop requested during the " + pf.label + " sign-in check — ending phase 0");
        stop_heard("stopped during login check");
        co_return Settled::stopped;
      }
      signed_in = *checked;
    } catch (const browser::CuaUnavailableError& e) {
      unavailable = e.what();
    } catch (const std::exception& e) {
      core::rethrow_if_cancelled();
      core::log("Phase 0: login check failed for " + pf.key + ": " + e.what(), "WARN");
    }

    if (unavailable) {
      core::log("Phase 0: CUA unavailable for " + pf.label + ": " + *unavailable, "ERROR");
      control::FailPhaseArgs args;
      args.title = "AI service unavailable";
      args.details = core::_anthropic_key_card_copy("login_walk", pf.label);
      args.agent = pf.key;
      args.intent = "cua_unavailable";
      args.extra = Record{{"alert_id", "phase0_cua_unavailable_" + pf.key}};
      control::fail_phase(0, std::move(args));
      co_await pause_and_wait("cua_unavailable", "cua_unavailable");
      if (c.is_stop()) {
        stop_heard("stopped during cua_unavailable");
        co_return Settled::stopped;
      }
      if (c.skip_init_verify) {
        core::log("Phase 0: SKIP_INIT_VERIFY during cua_unavailable — bailing CUA loop");
        co_return Settled::skip_all;
      }
      // Whatever resumed the run, the platform is checked again with the retry marks cleared. Its
      // tab, if one was opened, stays in the map, so the next turn reloads it.
      c.consume_retry_phase(Record(0));
      c.retry_init_verify = false;
      continue;
    }

    if (!signed_in) {
      auto settled = co_await signed_out(pf, st, attempt);
      if (settled) co_return *settled;
      continue;
    }

    progress(pf.key, "ok", pf.label + ": logged in ✓");
    const bool tiered = std::find(browser::_PRO_TIER_PLATFORMS.begin(), browser::_PRO_TIER_PLATFORMS.end(),
                                  pf.key) != browser::_PRO_TIER_PLATFORMS.end();
    // Three cases end the check after the sign-in: a platform without a plan check, no model
    // client, and a Free plan the user has already accepted.
    if (!tiered || !ctx.cua_client || c.pro_warning_acknowledged) co_return Settled::done;
    progress(pf.key, "checking_tier", pf.label + ": checking subscription tier…");
    std::string tier;
    try {
      const std::optional<std::string> checked =
          co_await tier_unless_stopped(st.tabs[pf.key], pf.key, ctx.cua_client.get());
      if (!checked) {
        core::log("Phase 0: stop requested during the " + pf.label + " plan check — ending phase 0");
        stop_heard("stopped during tier check");
        co_return Settled::stopped;
      }
      tier = *checked;
    } catch (const browser::CuaUnavailableError& e) {
      // Without the model the plan can't be told. The sign-in is already confirmed, so this counts
      // as "unsure" and the run goes on as if on Pro, with no card.
      core::log("Phase 0: CUA unavailable during " + pf.label + " tier check — assuming Pro: " + e.what(), "WARN");
      tier = "unsure";
    }
    if (tier == "pro") {
      core::log("Phase 0: " + pf.label + " Pro detected ✓");
      progress(pf.key, "pro_ok", pf.label + ": Pro tier ✓");
      co_return Settled::done;
    }
    if (tier == "free") {
      auto settled = co_await free_plan(pf, st, attempt);
      if (settled) co_return *settled;
      continue;
    }
    // Reached by every answer other than "pro" and "free", an unexpected one included, so an
    // unclear plan doesn't hold up the run.
    core::log("Phase 0: " + pf.label + " tier UNSURE — assuming Pro (fail-open)");
    co_return Settled::done;
  }
}

// The platform loop; false after a stop exit.
asio::awaitable<bool> check_platforms(RunContext& ctx, const std::vector<PreflightPlatform>& platforms,
                                      Preflight& st) {
  auto& c = control::_controls;
  // The checks end at a skip of the phase (`s` at the terminal too, with no card up).
  const control::SkippableWait skippable(0);
  for (const auto& pf : platforms) {
    // Catches a skip that was set between two platforms. The remaining ones are then just logged,
    // whereas a skip reported by `check_platform` leaves the loop at once.
    if (st.global_skip || c.skip_init_verify) {
      st.global_skip = true;
      core::log("Phase 0: SKIP_INIT_VERIFY — skipping remaining platform " + pf.label);
      continue;
    }
    const Settled settled = co_await check_platform(ctx, pf, st);
    if (settled == Settled::stopped) co_return false;
    if (settled == Settled::skip_all) {
      st.global_skip = true;
      progress("system", "Skipped", "Verification skipped by user");
      break;
    }
  }
  co_return true;
}

// --- the key check -----------------------------------------------------------------------------

// True when the phase goes on; false after the stop exit.
asio::awaitable<bool> check_key() {
  // Looking up the key can block, so it runs off the event loop, like the status write.
  auto resolve = [] { return core::resolve_api_key(std::nullopt); };
  const std::optional<std::string> key = co_await core::run_blocking(std::move(resolve));
  if (key && !key->empty()) co_return true;
  const std::string missing = core::_anthropic_key_card_copy("missing");
  const Record env_errors = Record::array({missing});
  Record actions = Record::array();
  for (auto& b : control::_alert_actions_for("env_missing_key", 0)) actions.push_back(std::move(b));
  control::DecisionArgs d;
  d.intent = "env_missing_key";
  // The missing key travels as a `login_required` event, told apart by its intent, its empty
  // platform lists and the text in `envErrors`.
  d.event_name = "login_required";
  d.phase = 0;
  d.facts = Record{{"title", missing}, {"details", ""}};
  d.actions = std::move(actions);
  d.alert_id = "phase0_env_check";
  Record extra = Record::object();
  extra["platforms"] = Record::array();
  extra["platformLabels"] = Record::array();
  extra["machineName"] = control::_machine_name();
  extra["envErrors"] = env_errors;
  extra["attempt"] = 1;
  extra["message"] = missing;
  d.extra = std::move(extra);
  control::emit_decision(std::move(d));

  Record payload = Record::object();
  payload["kind"] = "login_required";
  payload["phase"] = 0;
  payload["platforms"] = Record::array();
  payload["platformLabels"] = Record::array();
  payload["machineName"] = control::_machine_name();
  payload["envErrors"] = env_errors;
  payload["attempt"] = 1;
  payload["message"] = missing;
  payload["alert_id"] = "phase0_env_check";
  cloud::_persist_pending_decision(payload);

  co_await pause_and_wait("", "login_required");
  if (control::_controls.is_stop()) {
    stop_heard("stopped during env_error");
    co_return false;
  }
  reason_event("pipeline_resumed", "retry");
  co_return true;
}

}  // namespace

std::vector<PreflightPlatform> preflight_platforms(const std::optional<Record>& config,
                                                   const std::set<int>& skip_phases) {
  Record agents = Record::object();
  if (config && config->is_object() && config->contains("agents")) agents = (*config)["agents"];
  // Only an explicit boolean false turns an agent off. A missing key, null, 0 or the string
  // "false" leaves it on, and so does an `agents` value that is no object.
  auto on = [&](const char* key) {
    if (!agents.is_object() || !agents.contains(key)) return true;
    const Record& v = agents[key];
    return !(v.is_boolean() && !v.get<bool>());
  };
  // The order of this list is the order in which the platforms are checked. NotebookLM has no
  // switch under `agents`: it is left out when phase 3 is skipped.
  std::vector<PreflightPlatform> out;
  if (on("chatgpt")) out.push_back({"ChatGPT", "chatgpt"});
  if (on("gemini")) out.push_back({"Gemini", "gemini"});
  if (on("claude")) out.push_back({"Claude", "claude"});
  if (!skip_phases.count(3)) out.push_back({"NotebookLM", "notebooklm"});
  return out;
}

std::string browser_launch_details(std::string_view error_text, LaunchFailure kind) {
  const std::string e = core::to_lower_ascii(std::string(error_text));
  static const std::string not_set_up = "The automation browser isn't set up on this machine. Reinstall it, then Retry.";
  static const std::string failed =
      "The automation browser couldn't start. Retry — if it keeps failing, check the setup on this machine.";
  // Tested before `kind`, because a profile in use needs its own advice whatever the failure was
  // called: "Profile is in use" with `started` still gives the text about closing other windows.
  if (contains(e, "profile") && (contains(e, "lock") || contains(e, "in use") || contains(e, "singleton")))
    return "The automation browser is already open elsewhere. Close any other research runs or browser "
           "windows, then Retry.";
  // Every launch error names the browser: only the session layer's kind tells a missing one
  // from one that ran and failed.
  if (kind == LaunchFailure::not_found) return not_set_up;
  if (kind == LaunchFailure::started) return failed;
  // Reached with kind `unknown`, where the words are all there is to go by. "Chromium exited"
  // gives the set-up text here, while the same message with `started` has already returned the
  // other one.
  if (contains(e, "executable") || contains(e, "chromium") || contains(e, "browser")) return not_set_up;
  return failed;
}

// A config without the setting, or one that is no object, skips the login check: `{}` gives true.
// The checks run only when the setting is there with a falsy value.
bool skip_verify_pref(const Record& pipeline_config) {
  if (!pipeline_config.is_object() || !pipeline_config.contains("skipInitVerify")) return true;
  return core::truthy(pipeline_config["skipInitVerify"]);
}

// After the same seed the same sequence of gaps follows, which makes the spacing repeatable.
void _seed_preflight_spacing(std::uint32_t seed) {
  std::lock_guard lock(spacing_mu());
  spacing_gen().seed(seed);
}

double _next_preflight_spacing() {
  std::lock_guard lock(spacing_mu());
  // Built anew on each call, so no state outlives a reseeding. The gap is in seconds, from 2.5 up
  // to but not including 4.5.
  std::uniform_real_distribution<double> d(2.5, 4.5);
  return d(spacing_gen());
}

asio::awaitable<void> run_phase0(RunContext& ctx) {
  auto& c = control::_controls;
  // A delivery file already in the folder is left as it is, so what an earlier run of the folder
  // recorded there isn't touched.
  if (!fs::exists(ctx.queue_dir / "delivery.json")) ctx.update_delivery(Record::object());

  ctx.browser = std::make_shared<browser::Browser>(core::_profile_dir(core::WORKER_ID), false);
  // Published before the browser starts, so code that reads the reference can reach it during the
  // launch too.
  control::_active_browser_ref.store(ctx.browser);
  ctx._captured_failure_kind.clear();

  cloud::emit_event("phase_start", Record(0), {}, Record{{"description", "Verifying environment + logins"}});
  co_await write_phase_ongoing();
  // A Stop or a cancel heard as the phase began (during its first write) ends the run before
  // its browser starts: a Stop through the run's stop exit, a cancel with its own status.
  if (c.is_stop()) {
    core::log("Stop requested as Phase 0 began — the run ends before its browser starts", "WARN");
    ctx.ended = true;
    co_return;
  }
  // Taken after the first status write. The time spent waiting for the user at cards counts
  // towards the reported duration.
  const auto started = core::wait_clock().now();
  progress("system", "Launching", "Starting Chromium browser with automation profile…");

  const bool launched = co_await launch_browser(ctx);
  if (!launched) {
    ctx.ended = true;
    co_return;
  }

  // Runs before any platform tab is opened, so the sign-in checks judge the sessions as the scrub
  // leaves them. Its failure is logged and the phase goes on; a cancellation is raised again.
  try {
    co_await phases::_scrub_persisted_google_auth(ctx.browser->context, "run_start",
                                                  "run start: pre-pipeline auth scrub");
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    core::log(std::string("[security] run-start scrub failed (non-fatal): ") + e.what(), "WARN");
  }

  std::vector<PreflightPlatform> platforms = preflight_platforms(ctx.params.config, ctx.cfg.skip_phases);
  // Comes before the skip preference is read, so the model is probed even when the login checks
  // are bypassed. Only a run without platforms goes without the probe.
  if (!platforms.empty()) {
    const bool usable = co_await check_computer_use(ctx);
    if (!usable) {
      ctx.ended = true;
      co_return;
    }
  }

  const bool skip_pref = skip_verify_pref(ctx.pipeline_config);
  if (skip_pref) {
    core::log("Phase 0: skipInitVerify=true — bypassing login verification per user pref");
    progress("system", "Skipped", "Login verification skipped (per your pipeline settings)");
    // With the list empty, `check_platforms` has nothing to loop over and answers true, and the
    // "Finalizing" message below is not sent.
    platforms.clear();
  }

  Preflight st;
  const bool checked = co_await check_platforms(ctx, platforms, st);
  if (!checked) {
    ctx.ended = true;
    co_return;
  }
  if (!st.global_skip && !platforms.empty())
    progress("system", "Finalizing", "All sessions verified — handing off to the research phases…");

  // Runs after a skipped verification as well: skipping the logins doesn't skip the key.
  const bool keyed = co_await check_key();
  if (!keyed) {
    ctx.ended = true;
    co_return;
  }

  // The current page is the last check tab opened, when there was one; it stays.
  const cdp::PagePtr current = ctx.browser->page;
  // Closes the check tabs except the browser's current page, which later work can go on using. A
  // tab that fails to close is ignored.
  for (auto& [key, tab] : st.tabs)
    if (tab != current) co_await close_quietly(tab);
  st.tabs.clear();

  // Hears a Stop that came during the key lookup or the closing of the tabs, so that a stopped run
  // isn't reported as a completed phase.
  if (c.is_stop()) {
    ctx.ended = true;
    co_return;
  }
  std::string summary;
  // A skip takes precedence, even if some platforms had passed before it. Without one, four
  // checked platforms give "Preflight passed — 4 platform(s) ready".
  if (skip_pref || c.skip_init_verify)
    summary = "Preflight skipped — trusting existing sessions";
  else if (!platforms.empty())
    summary = "Preflight passed — " + std::to_string(platforms.size()) + " platform(s) ready";
  else
    summary = "Preflight complete";
  // The cast cuts off the fraction: 61.9 seconds are reported as 61.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(core::wait_clock().now() - started);
  cloud::emit_event("phase_complete", Record(0), {},
                    Record{{"durationSec", static_cast<long long>(seconds.count())}, {"summary", summary}});
}

}  // namespace zv::run
