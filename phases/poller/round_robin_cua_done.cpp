// What follows a computer-use "done": completion is accepted at the second consecutive
// reading (Claude at the first when its strict completion marker shows), then passes the
// vetoes of a premature done: a Gemini page with almost no sources and text early in the wait,
// and a Claude conversation without its report artifact (reverted early, nudged once late,
// then carded and parked). What passes is recorded; an empty recording is carded and parked.
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "browser/page_script.hpp"
#include "browser/progress.hpp"
#include "cloud/events.hpp"
#include "control/cards.hpp"
#include "control/decisions.hpp"
#include "control/failure_cards.hpp"
#include "control/followup.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "phases/poller/round_robin.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

namespace {

// Gemini's two minimums work together and a page must miss both to be vetoed. Claude's is the
// number of artifacts at which a "done" needs no completion marker.
constexpr long long kConfirmations = 2, kGeminiMinSources = 3, kGeminiMinText = 2000, kClaudeMinArtifacts = 2;
// The shares are fractions of wait_budget_sec(); the other three values are seconds.
constexpr double kBringForward = 120.0, kGeminiVetoShare = 0.7, kClaudeRevertShare = 0.8, kSetBack = 600.0,
                 kParkSec = 300.0;
constexpr auto kNudgeWait = 90s;
constexpr const char* kArtifactNudge =
    "Your research is incomplete \u2014 the final comprehensive report artifact is missing. Please produce the "
    "complete research document artifact now \u2014 include every section, finding, and source. This is the "
    "deliverable document, not the references list.";

long long whole(double s) { return static_cast<long long>(std::floor(s)); }
std::string minutes(double s) { return std::to_string(whole(s / 60.0)) + "m"; }

// Lower-cases the name and drops its spaces, so "ChatGPT" becomes "chatgpt".
std::string platform_of(const std::string& name) {
  std::string out;
  for (char c : core::to_lower_ascii(name))
    if (c != ' ') out += c;
  return out;
}

}  // namespace

// Answers false when the hook is missing or throws, so a broken marker check can never accept a
// completion; the caller falls back to votes and artifact counts. `strict` is passed through: true
// for skipping the second vote, false for excusing a missing artifact.
asio::awaitable<bool> RoundRobinPoll::modern_marker(cdp::PagePtr page, bool strict) {
  if (!fns.claude_modern_marker) {
    missing_neighbour("_claude_modern_marker");
    co_return false;
  }
  ModernMarkerFn marker = fns.claude_modern_marker;
  bool found = false;
  try {
    found = co_await marker(std::move(page), strict);
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
  co_return found;
}

// Runs after a "done" reading and moves through votes, vetoes and recording, returning at the
// first stage that is not satisfied. A return before the recording leaves the agent pending,
// either for another check or parked on a decision.
asio::awaitable<void> RoundRobinPoll::cua_done_confirmation(LegState& l) {
  PendingAgent& p = *l.p;
  const std::string tag = "[" + l.name + "] ";

  // The votes.
  ++p.done_count;
  // For one vote to be enough, the agent must be Claude and the strict marker must show. The &&
  // skips the marker call for the other agents.
  if (p.done_count < kConfirmations) {
    if (l.name == "Claude" && co_await modern_marker(p.page, true)) {
      core::log(tag + "CUA says done (1/2) + modern completion marker in DOM \u2014 accepting without a second CUA pass",
                "INFO");
      p.done_count = kConfirmations;
    } else {
      core::log(tag + "CUA says done (" + std::to_string(p.done_count) + "/2 confirmations)", "INFO");
      // Backdates the check so that the second vote comes 120 s sooner: an interval of 300 s would
      // leave 180 s to wait.
      p.last_cua_check = now() - kBringForward;
      co_return;
    }
  }
  core::log(tag + "CUA confirms complete \u2713 (" + minutes(l.elapsed) + ")", "INFO");
  const double wait_sec = wait_budget_sec();

  // Gemini: almost no sources and text early in the wait is still researching.
  if (l.name == "Gemini" && l.elapsed < kGeminiVetoShare * wait_sec) {
    // Set inside the try and acted on after it, so a scrape that throws leaves it false and the
    // confirmation goes on.
    bool reverted = false;
    try {
      auto it = fns.scrape_fns.find("Gemini");
      if (it != fns.scrape_fns.end() && it->second) {
        ScrapeFn scrape = it->second;
        const Record snap = co_await scrape(p.page);
        const long long sources = browser::as_int(core::field(snap, "sources"));
        const long long text = browser::as_int(core::field(snap, "partial_text_len"));
        const long long steps = core::list_len(snap, "steps");
        // Both have to be low: 2 sources with 1999 characters reverts, but 3 sources, or 2000
        // characters, is enough to pass. The step count is only logged.
        if (sources < kGeminiMinSources && text < kGeminiMinText) {
          core::log("[Gemini] CUA says done but only " + std::to_string(sources) + " sources, " +
                        std::to_string(text) + " chars, " + std::to_string(steps) + " steps at " +
                        minutes(l.elapsed) + " \u2014 likely still researching. Reverting.",
                    "WARN");
          p.done_count = 0;
          // A full interval starts here, unlike after a first vote: a vetoed page is expected to
          // need more time.
          p.last_cua_check = now();
          cloud::emit_event("agent_progress", Record(2), "gemini",
                            Record{{"status", "generating"},
                                   {"progress", "Still researching \u2014 " + std::to_string(sources) + " sources so far"},
                                   {"elapsedSec", whole(l.elapsed)}});
          reverted = true;
        }
      }
    } catch (...) {
      (void)browser::ordinary_failure_text();  // the veto is abandoned; the confirmation stands
    }
    if (reverted) co_return;
  }

  // Claude: the report artifact has to be there, or the completion marker.
  if (l.name == "Claude") {
    // Starts at the passing value, and a failed count returns to it, so a missing or throwing
    // counter never blocks a report.
    long long art_count = kClaudeMinArtifacts;
    if (fns.count_claude_artifacts) {
      CountFn count = fns.count_claude_artifacts;
      try {
        art_count = co_await count(p.page);
      } catch (...) {
        (void)browser::ordinary_failure_text();
        art_count = kClaudeMinArtifacts;
      }
    } else {
      missing_neighbour("_count_claude_artifacts");
    }
    // Asked after the count but outranks it: with the marker showing, one artifact, or none, is
    // accepted.
    const bool marker = co_await modern_marker(p.page, false);
    if (marker) {
      core::log("[Claude] Modern completion marker detected \u2014 accepting 1-artifact layout (art_count=" +
                    std::to_string(art_count) + ")",
                "INFO");
      try {
        cloud::emit_event("agent_completion_detected", Record(2), "claude",
                          Record{{"layout", "1-artifact-modern"}, {"art_count", art_count}});
      } catch (...) {
        (void)browser::ordinary_failure_text();
      }
    } else if (art_count < kClaudeMinArtifacts && l.elapsed < kClaudeRevertShare * wait_sec) {
      // Early band. With a 3600 s budget it lasts until 2880 s; a "done" with too few artifacts
      // before then only resets the votes.
      core::log("[Claude] CUA says done but only " + std::to_string(art_count) + " artifact(s) at " +
                    minutes(l.elapsed) + " \u2014 likely still researching. Reverting.",
                "WARN");
      p.done_count = 0;
      p.last_cua_check = now();
      cloud::emit_event("agent_progress", Record(2), "claude",
                        Record{{"status", "generating"},
                               {"progress", "Still researching \u2014 only " + std::to_string(art_count) +
                                                " artifact(s) so far"},
                               {"elapsedSec", whole(l.elapsed)}});
      co_return;
    } else if (art_count < kClaudeMinArtifacts && !p.nudged_artifact) {
      // Set before the message is sent, so a nudge that fails is not repeated either; the next
      // shortfall past the early band goes to the card.
      p.nudged_artifact = true;
      std::string failure;
      bool failed = false;
      try {
        cloud::emit_event("agent_progress", Record(2), "claude",
                          Record{{"status", "nudging"}, {"progress", "Nudging Claude to publish artifact 2 (90s)\u2026"}});
        if (browser) co_await browser->switch_to_page(p.page);
        (void)co_await control::paste_followup(p.page, kArtifactNudge, "claude", "Claude-nudge-artifact");
        core::log("[Claude] Sent artifact-2 nudge \u2014 waiting 90s", "INFO");
        co_await core::wait_clock().sleep(kNudgeWait);
      } catch (...) {
        failure = browser::ordinary_failure_text();
        failed = true;
      }
      if (failed) core::log("[Claude] Artifact nudge failed: " + failure, "WARN");
      p.done_count = 0;
      p.last_cua_check = now();
      // Rewrites the start so that 600 s of the budget remain. With a 3600 s budget the agent now
      // counts as 3000 s in, already past the 2880 s early band, so another "done" without the
      // report raises the card. This applies after a failed nudge too.
      p.start_time = now() - wait_sec + kSetBack;
      co_return;
    } else if (art_count < kClaudeMinArtifacts) {
      core::log("[Claude] Hard-fail: " + minutes(l.elapsed) + " elapsed with only " + std::to_string(art_count) +
                    " artifact(s) \u2014 final document missing",
                "ERROR");
      // Raising the card may fail without stopping the park that follows, so the agent is parked
      // either way.
      try {
        control::DecisionArgs card;
        card.intent = "agent_link_failed";
        card.event_name = "agent_link_failed";
        card.phase = 2;
        card.agent = "claude";
        card.facts = Record{{"title", "Couldn't get Claude's report link"},
                            {"details", "Claude finished but we couldn't grab its result link."}};
        Record actions = Record::array();
        // The actions come as a separate container, so they are moved one by one into the JSON
        // array the card expects.
        for (auto& a : control::_alert_actions_for("agent_link_failed", 2, "claude")) actions.push_back(std::move(a));
        card.actions = std::move(actions);
        card.alert_id = "phase2_agent_link_claude";
        card.extra = Record{{"attempts", 1},
                            {"lastError",
                             "Claude produced its sources but not the full report. Retry to let it finish, or Skip it."}};
        (void)control::emit_decision(std::move(card));
      } catch (...) {
        (void)browser::ordinary_failure_text();
      }
      // Returns without recording, so no result is stored for Claude while the question is open.
      p.awaiting_decision = Record{{"kind", "claude_2artifact_hf"}, {"key", "claude"}, {"since", now()}, {"timeout", kParkSec}};
      co_return;
    }
  }

  // The recording.
  AgentResult res = co_await record_agent(l);
  // Any status other than "done" counts as empty, including the "failed" record that record_agent
  // makes when its hook is missing. recorded() takes the agent out of pending, so p is not used
  // after that call.
  if (core::text_at(res.record, "status") == "done") {
    recorded(l, std::move(res), "CUA-confirmed extraction complete \u2014 ");
    co_return;
  }
  ++p.empty_retries;
  core::log(tag + "CUA said done but extraction empty (attempt " + std::to_string(p.empty_retries) +
                ") \u2014 surfacing user decision",
            "WARN");
  const std::string key = platform_of(l.name);
  // Unlike the page-marker path, this one has no silent second extraction: the first empty result
  // already raises the card.
  control::FailAgentArgs card;
  card.details = l.name + " finished but came back empty. Retry to run it fresh, or Skip it.";
  control::fail_agent(key, "Couldn't read " + l.name + "'s report", std::move(card));
  // Keeps the elapsed time, in whole seconds, as it stood when the agent was parked.
  p._empty_elapsed_at_park = static_cast<double>(whole(l.elapsed));
  p.awaiting_decision = Record{{"kind", "extract_empty_cua"}, {"key", key}, {"since", now()}, {"timeout", kParkSec}};
}

}  // namespace zv::phases
