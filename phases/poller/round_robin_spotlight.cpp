// Three small steps of every leg: the spotlight of the latest response (at most every 30 s
// per agent), the Gemini start re-check while its generation is unconfirmed, and the Gemini
// start watch that clicks a late Start research button at most three times.
#include <string>
#include <utility>

#include "browser/page_script.hpp"
#include "cloud/events.hpp"
#include "core/console.hpp"
#include "phases/poller/round_robin.hpp"

namespace zv::phases {

namespace {

// Seconds between spotlights of one agent; the stamp sits in that agent's own record, so agents
// never delay each other. The comparison is strict: stamped at 100.0, an agent is due again only
// after 130.0.
constexpr double kSpotlightEvery = 30.0;
// Click counts 0, 1 and 2 still click; a count of 3 ends the watch. The log line writes "/3" and
// "3 clicks" as plain text, so change those along with this value.
constexpr long long kWatchClicks = 3;

void gemini_progress(const char* text) {
  cloud::emit_event("agent_progress", Record(2), "gemini",
                    Record{{"status", "generating"}, {"stage", "researching"}, {"progress", text}});
}

}  // namespace

// insert() reports false for a name already in the set, so an absent step is logged once per poll
// object and not again on each leg.
void RoundRobinPoll::missing_neighbour(const std::string& entry) {
  if (!_missing_warned.insert(entry).second) return;
  core::log("[round-robin] " + entry + " is not installed \u2014 the step does nothing", "WARN");
}

asio::awaitable<void> RoundRobinPoll::attach_observer(cdp::PagePtr page, std::string key) {
  if (!fns.inject_agent_observer) co_return;
  // The callable is copied into this coroutine's frame, so it stays alive while the call is
  // suspended even if the table entry is replaced meanwhile. The other steps below copy theirs for
  // the same reason.
  AttachFn attach = fns.inject_agent_observer;
  try {
    (void)co_await attach(std::move(page), std::move(key));
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
}

// The spotlight runs for each agent; the two steps after it are Gemini's alone. Those two hang on
// separate flags in the pending record, and a flag that stays set is what makes the next leg try
// again.
asio::awaitable<void> RoundRobinPoll::spotlight_and_start_watch(LegState& l) {
  PendingAgent& p = *l.p;
  // Spotlight: stamped first, so a failing call waits its 30 s too.
  if (now() - p.last_spotlight_at > kSpotlightEvery) {
    p.last_spotlight_at = now();
    if (!fns.spotlight_latest_response) {
      missing_neighbour("_spotlight_latest_response");
    } else {
      SpotlightFn spot = fns.spotlight_latest_response;
      try {
        co_await spot(p.page, l.name);
      } catch (...) {
        (void)browser::ordinary_failure_text();
      }
    }
  }
  if (l.name != "Gemini") co_return;

  // The re-check of a Gemini handed over with its click confirmed and its generation not.
  if (p.needs_start_verify) {
    // Stays false when no check is installed or the check throws; the flag then stays set and the
    // next leg asks again.
    bool confirmed = false;
    try {
      auto it = fns.verify_fns.find("Gemini");
      if (it != fns.verify_fns.end() && it->second) {
        browser::VerifyFn verify = it->second;
        confirmed = co_await verify(p.page);
      }
    } catch (...) {
      (void)browser::ordinary_failure_text();
      confirmed = false;
    }
    if (confirmed) {
      p.needs_start_verify = false;
      gemini_progress("Gemini Deep Research plan created and started");
      core::log("[2D] Gemini is researching \u2713 (confirmed on round-robin re-check)", "INFO");
      co_await attach_observer(p.page, "gemini");
    }
  }

  // The watch of a Gemini handed over without a confirmed Start research click.
  if (!p.gemini_watch_start) co_return;
  // The outcome leaves the try block in these flags, so the log line and the observer come after
  // it, once the watch state is settled.
  std::string failure;
  bool failed = false;
  bool attach = false;
  try {
    // A completion already counted proves that the research ran, which spares the page probe.
    bool running = p.done_count > 0;
    if (!running) {
      if (fns.gemini_research_started) {
        BoolPageFn started = fns.gemini_research_started;
        running = co_await started(p.page);
      } else {
        missing_neighbour("_gemini_research_started");
      }
    }
    if (running) {
      p.gemini_watch_start = false;
      core::log("[Gemini] Watch-start: research is running/complete (auto-started without a Start click) \u2014 "
                "watch cleared \u2713",
                "INFO");
      gemini_progress("Gemini started its research \u2014 monitoring");
      attach = true;
    } else {
      bool enabled = false;
      if (fns.gemini_start_present) {
        BoolPageFn present = fns.gemini_start_present;
        enabled = co_await present(p.page);
      } else {
        missing_neighbour("_GEMINI_START_PRESENT_JS");
      }
      if (enabled) {
        // The count is read before the click and stored after it, so a click that throws uses up
        // none of the three.
        const long long wc = p.gemini_watch_click_count;
        if (wc < kWatchClicks) {
          if (fns.gemini_click_start) {
            BoolPageFn click = fns.gemini_click_start;
            (void)co_await click(p.page);
          } else {
            missing_neighbour("_GEMINI_CLICK_START_JS");
          }
          p.gemini_watch_click_count = wc + 1;
          core::log("[Gemini] Watch-start: late 'Start research' appeared \u2014 clicked #" + std::to_string(wc + 1) +
                        "/3 (watch stays armed; next leg verifies it took)",
                    "INFO");
          // Only the first click restarts the clocks, since the research can begin no earlier than
          // that. Later clicks leave them alone, so repeated clicking cannot stretch the agent's
          // time. One reading of the clock keeps all three stamps equal.
          if (wc == 0) {
            const double t = now();
            p.start_time = t;
            p.last_heartbeat = t;
            p.last_growth_time = t;
          }
        } else {
          p.gemini_watch_start = false;
          core::log("[Gemini] Watch-start: enabled 'Start research' persisted after 3 clicks \u2014 clearing watch "
                    "(arbiter/hard-cap takes over)",
                    "WARN");
        }
      }
    }
  } catch (...) {
    // A page probe or click that throws has not touched gemini_watch_start, so the watch is still
    // armed for the next leg.
    failure = browser::ordinary_failure_text();
    failed = true;
  }
  if (failed) core::log("[Gemini] Watch-start probe failed (non-fatal): " + failure, "DEBUG");
  if (attach) co_await attach_observer(p.page, "gemini");
}

}  // namespace zv::phases
