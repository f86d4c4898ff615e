// The rescues of an agent that stopped before its research began: Skip on Claude's question
// cards, one reply to Claude's clarifying questions, and up to three nudges to a Gemini that
// acknowledged the brief and did not start. A rescue that took effect ends the leg.
#include <string>
#include <utility>

#include "browser/page_script.hpp"
#include "cloud/events.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "phases/poller/round_robin.hpp"

namespace zv::phases {

namespace {

constexpr long long _Q_SKIP_TOTAL_CAP = 8;
constexpr double kClarifyFrom = 180, kClarifyTo = 2700, kKickoffFrom = 45, kKickoffTo = 600, kNudgeSpacing = 180;
constexpr long long kClarifyMaxChars = 3000;
constexpr long long kKickoffNudges = 3;  // the number of the hard restart's nudge texts

void restart_clocks(PendingAgent& p, double t) {
  p.start_time = t;
  p.last_heartbeat = t;
  p.last_growth_time = t;
  p.stuck_warned_at = 0;
  p.last_artifact_scrape = 0;
}

}  // namespace

// Whether Claude's research panel is open on the right: a wide right-hand artifact panel whose
// first 500 characters hold at most one navigation word.
const char* const _CLAUDE_RESEARCH_PANEL_JS = R"JS(() => {
  const sels = ['[class*="artifact-panel" i]', '[data-testid*="artifact-panel"]',
    '[role="complementary"][class*="artifact" i]', '[class*="right-panel"][class*="artifact" i]',
    '[class*="side-panel"][class*="artifact" i]', 'div[class*="artifact"][class*="open" i]'];
  const seen = new Set();
  const vw = window.innerWidth || document.documentElement.clientWidth;
  const nav = /\b(new chat|recents|recent|projects|search|topic generator|starred|home|chats|chat)\b/gi;
  for (const sel of sels) {
    for (const el of document.querySelectorAll(sel)) {
      if (seen.has(el)) continue;
      seen.add(el);
      const r = el.getBoundingClientRect();
      if (r.width < 400 || r.right < vw * 0.5) continue;
      const text = (el.innerText || '').slice(0, 500);
      const marks = (text.match(nav) || []).length;
      if (marks >= 2) continue;
      return true;
    }
  }
  return false;
})JS";

asio::awaitable<LegStep> RoundRobinPoll::rescues(LegState& l) {
  PendingAgent& p = *l.p;
  if (l.name == "Claude") {
    // Question cards.
    if (p.question_card_skips < _Q_SKIP_TOTAL_CAP) {
      long long skips = 0;
      if (!fns.claude_skip_question_cards) {
        missing_neighbour("_claude_skip_question_cards");
      } else {
        SkipCardsFn skip = fns.claude_skip_question_cards;
        try {
          skips = co_await skip(p.page, l.name);
        } catch (...) {
          (void)browser::ordinary_failure_text();
          skips = 0;
        }
      }
      if (skips > 0) {
        p.question_card_skips += skips;
        cloud::emit_event("agent_progress", Record(2), "claude",
                          Record{{"status", "generating"},
                                 {"progress", "Claude asked " + std::to_string(skips) +
                                                  " clarifying question(s) \u2014 skipped them so the research starts."}});
        restart_clocks(p, now());
        co_return LegStep::end_leg;
      }
    }
    // The clarification reply, once per record.
    if (!p.claude_clarification_replied && l.elapsed >= kClarifyFrom && l.elapsed <= kClarifyTo) {
      std::string failure;
      bool failed = false, sent = false;
      try {
        sent = co_await clarification_reply(l);
      } catch (...) {
        failure = browser::ordinary_failure_text();
        failed = true;
      }
      if (failed) core::log("[" + l.name + "] Clarification-check failed (non-fatal): " + failure, "DEBUG");
      if (sent) {
        restart_clocks(p, now());
        co_return LegStep::end_leg;
      }
    }
  }
  if (l.name == "Gemini" && p.gemini_kickoff_nudge_count < kKickoffNudges && l.elapsed >= kKickoffFrom &&
      l.elapsed <= kKickoffTo &&
      (p.gemini_last_kickoff_nudge_at == 0.0 || now() - p.gemini_last_kickoff_nudge_at >= kNudgeSpacing)) {
    std::string failure;
    bool failed = false, sent = false;
    try {
      sent = co_await kickoff_nudge(l);
    } catch (...) {
      failure = browser::ordinary_failure_text();
      failed = true;
    }
    if (failed) core::log("[" + l.name + "] Gemini-kickoff-check failed (non-fatal): " + failure, "DEBUG");
    if (sent) {
      p.last_heartbeat = now();
      co_return LegStep::end_leg;
    }
  }
  co_return LegStep::go_on;
}

asio::awaitable<bool> RoundRobinPoll::clarification_reply(LegState& l) {
  PendingAgent& p = *l.p;
  if (!p.page) co_return false;  // no tab: nothing to read, nothing to answer
  auto vit = fns.verify_fns.find("Claude");
  if (vit != fns.verify_fns.end() && vit->second) {
    browser::VerifyFn verify = vit->second;
    if (co_await verify(p.page)) co_return false;  // generating: later legs look again
  }
  bool panel = false;
  try {
    Record r = co_await browser::eval_script(p.page, _CLAUDE_RESEARCH_PANEL_JS);
    panel = r.is_boolean() && r.get<bool>();
  } catch (...) {
    (void)browser::ordinary_failure_text();
    panel = false;
  }
  if (panel) co_return false;
  if (!fns.claude_asking_clarification) {
    missing_neighbour("_claude_asking_clarification");
    co_return false;
  }
  ClarificationFn asking = fns.claude_asking_clarification;
  const ClarificationReading reading = co_await asking(p.page);
  const long long chars = static_cast<long long>(core::char_count(reading.last_text));
  if (!reading.matched || reading.questions < 2 || chars <= 0 || chars >= kClarifyMaxChars) co_return false;
  core::log("[" + l.name + "] Clarification scenario detected \u2014 sign-off matched, " +
                std::to_string(reading.questions) + " '?'s, " + std::to_string(chars) +
                " chars. Auto-sending defer reply.",
            "INFO");
  cloud::emit_event("agent_progress", Record(2), "claude",
                    Record{{"status", "generating"},
                           {"progress", "Claude was asking for clarification \u2014 auto-replied to continue research."}});
  bool sent = false;
  if (fns.claude_send_clarification_reply) {
    SendFn send = fns.claude_send_clarification_reply;
    p.claude_clarification_replied = true;  // one attempt per record, sent or not
    sent = co_await send(p.page, l.name);
  } else {
    p.claude_clarification_replied = true;
    missing_neighbour("_claude_send_clarification_reply");
  }
  co_return sent;
}

asio::awaitable<bool> RoundRobinPoll::kickoff_nudge(LegState& l) {
  PendingAgent& p = *l.p;
  if (!fns.gemini_kickoff_pending) {
    missing_neighbour("_gemini_kickoff_pending");
    co_return false;
  }
  KickoffPendingFn probe = fns.gemini_kickoff_pending;
  const std::pair<bool, std::string> state = co_await probe(p.page);
  if (!state.first) co_return false;
  const long long idx = p.gemini_kickoff_nudge_count;
  const std::string nth = std::to_string(idx + 1) + "/" + std::to_string(kKickoffNudges);
  core::log("[" + l.name + "] Kickoff-stall detected (" + state.second + ") \u2014 sending nudge #" + nth + ".", "INFO");
  cloud::emit_event("agent_progress", Record(2), "gemini",
                    Record{{"status", "generating"},
                           {"progress", "Gemini stalled after ACK \u2014 auto-nudge #" + nth + " to start research."}});
  bool sent = false;
  if (fns.gemini_send_kickoff_nudge) {
    NudgeFn nudge = fns.gemini_send_kickoff_nudge;
    sent = co_await nudge(p.page, l.name, idx);
  } else {
    missing_neighbour("_gemini_send_kickoff_nudge");
  }
  // The attempt counts and starts its spacing, sent or not.
  p.gemini_kickoff_nudge_count = idx + 1;
  p.gemini_last_kickoff_nudge_at = now();
  co_return sent;
}

}  // namespace zv::phases
