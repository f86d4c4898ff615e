// The waits of the run-control surface: the pause wait, the two decision waits and the
// sleep in slices. They read the loop's monotonic clock and sleep through the wait clock,
// so a stop, pause or request is noticed within one poll and tests can run them on
// simulated time.
#include <cmath>
#include <optional>
#include <cstdio>

#include "cloud/pending_decision.hpp"
#include "control/cli_reader.hpp"
#include "control/controls.hpp"
#include "control/keys.hpp"
#include "core/console.hpp"
#include "core/state.hpp"
#include "core/text.hpp"

namespace zv::control {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDecisionPoll = std::chrono::milliseconds(500);

Clock::duration seconds_to_duration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// `now` + `seconds`, saturating: a non-positive or NaN time-out is due at once.
Clock::time_point deadline_after(Clock::time_point now, double seconds) {
  if (!(seconds > 0)) return now;
  const double room = std::chrono::duration<double>(Clock::time_point::max() - now).count();
  if (seconds >= room) return Clock::time_point::max();
  return now + seconds_to_duration(seconds);
}

// Publishes the card a phase wait waits on, for the terminal reader, and puts back what it
// found on every way out, cancellation included.
struct WaitingCard {
  WaitingCard(PipelineControls& c, Record card) : c(c), before(c.waiting_card.get()) {
    c.waiting_card.set(std::move(card));
  }
  ~WaitingCard() { c.waiting_card.set(std::move(before)); }
  WaitingCard(const WaitingCard&) = delete;
  WaitingCard& operator=(const WaitingCard&) = delete;
  PipelineControls& c;
  Record before;
};

std::string lower_label(const Record& button, const char* fallback) {
  std::string label = button.is_object() && button.contains("label") && button["label"].is_string()
                          ? core::strip(button["label"].get<std::string>())
                          : std::string();
  if (label.empty()) label = fallback;
  return core::to_lower_ascii(label);
}

// The card a wait of `phase` waits on: the last phase card raised for that phase, else one
// with the two answers the wait takes.
Record card_waited_on(const Record& last, int phase) {
  if (last.is_object() && last.value("phase", Record()) == Record(phase)) return last;
  auto button = [phase](const char* id, const char* label, const char* action) {
    return Record{
        {"id", id}, {"label", label}, {"command", Record{{"action", action}, {"phase", phase}}}};
  };
  return Record{{"phase", phase},
                {"title", "Phase " + std::to_string(phase) + " is waiting for your decision"},
                {"actions", Record::array({button("retry", "Retry", "retry_phase"),
                                           button("skip", "Skip", "skip_phase")})}};
}

}  // namespace

std::string pause_menu(const std::string& reason, const std::string& target_agent) {
  const std::string a = target_agent.empty() ? "agent" : target_agent;
  std::string header, actions;
  if (reason == "login_required") {
    header = "[PAUSE] login_required — log in via the open browser, then:";
    actions = "  r) resume (re-check after login)   s) skip phase";
  } else if (reason == "pro_required") {
    header = "[PAUSE] pro_required — upgrade in the browser, then:";
    actions = "  r) resume (re-check after upgrade)   s) skip phase   c) continue with Free";
  } else if (reason == "agent_link_failed") {
    header = "[PAUSE] agent_link_failed — " + a + " link failed.";
    actions = "  r) resume (retry " + a + ")   s) skip " + a;
  } else if (reason == "human_verification_required") {
    header = "[PAUSE] human_verification_required — solve in browser for " + a + ", then:";
    actions = "  r) resume (re-check verification)   s) skip " + a;
  } else if (reason == "cua_unavailable") {
    header = "[PAUSE] cua_unavailable — fix Anthropic key/cap, then:";
    actions = "  r) resume (retry CUA)   (Ctrl+C to stop — vision/CUA is required infrastructure)";
  } else if (!reason.empty()) {
    header = "[PAUSE] " + reason + " — waiting.";
    actions = "  r) resume   s) skip phase";
  } else {
    header = "[PAUSE] pipeline paused — waiting.";
    actions = "  r) resume   s) skip phase";
  }
  return "\n" + header + "\n" + actions + "\n> \n";
}

Record card_button_for(const Record& card, std::string_view action) {
  if (!card.is_object() || !card.contains("actions") || !card["actions"].is_array()) return nullptr;
  for (const auto& b : card["actions"]) {
    if (!b.is_object() || !b.contains("command") || !b["command"].is_object()) continue;
    const Record& cmd = b["command"];
    if (cmd.contains("action") && cmd["action"].is_string() &&
        cmd["action"].get<std::string>() == action)
      return b;
  }
  return nullptr;
}

Record card_key_button(const Record& card, bool retry) {
  Record b = card_button_for(card, retry ? "retry_phase" : "skip_phase");
  return b.is_null() ? card_button_for(card, retry ? "retry_agent" : "skip_agent") : b;
}

std::string card_answers(const Record& card) {
  std::string answers;
  const Record retry = card_key_button(card, true);
  const Record skip = card_key_button(card, false);
  if (!retry.is_null()) answers += "r) " + lower_label(retry, "retry");
  if (!skip.is_null())
    answers += (answers.empty() ? "" : "   ") + std::string("s) ") + lower_label(skip, "skip");
  return answers;
}

std::string card_menu(const Record& card) {
  std::string title = card.is_object() && card.contains("title") && card["title"].is_string()
                          ? card["title"].get<std::string>()
                          : std::string();
  if (title.empty()) title = "a card is waiting";
  const std::string answers = card_answers(card);
  return "\n[CARD] " + title + " — waiting for your answer:\n  " +
         (answers.empty() ? "Ctrl+C to stop" : answers) + "\n> \n";
}

asio::awaitable<void> PipelineControls::wait_if_paused() {
  if (!pause_event.is_set()) co_return;
  if (core::_cli_mode && !_cli_keys_can_come()) {
    // Nothing can answer the pause: the run ends here rather than waiting for ever.
    const std::string reason = pause_reason.get();
    core::log("[PAUSE] " + (reason.empty() ? std::string("pipeline paused") : reason) + " — " +
                  kNoAnswerFromHere + ": the run ends here",
              "WARN");
    user_stop = true;
    request_stop();
    co_return;
  }
  if (core::_cli_mode) {
    const std::string menu = pause_menu(pause_reason.get(), pause_target_agent.get());
    std::fwrite(menu.data(), 1, menu.size(), stdout);
    std::fflush(stdout);
  } else {
    core::log("Pipeline paused — waiting for resume or stop...");
  }
  // Whatever ends the pause clears it before it signals the resume: a pause still set on the
  // way out came after that (a Pause right behind a Resume, or the user's Pause that outlives a
  // card) and holds the run on.
  while (pause_event.is_set()) {
    // A resume left over from an earlier pause must not end this one.
    resume_event.clear();
    co_await core::wait_first(stop_event, resume_event);
    if (stop_event.is_set()) {
      core::log("Stop received while paused");
      co_return;
    }
  }
  core::log("Resumed from pause");
}

asio::awaitable<std::string> PipelineControls::await_phase_decision(int phase, double timeout) {
  auto& clock = core::wait_clock();
  const auto deadline = deadline_after(clock.now(), timeout);
  AwaitingUser awaiting(*this);
  WaitingCard card(*this, card_waited_on(last_phase_card, phase));
  // At the terminal with no key to come, the card ends as unanswered at once.
  auto unanswerable = [&] {
    if (!core::_cli_mode || _cli_keys_can_come()) return false;
    const Record shown = waiting_card.get();
    const std::string title = shown.is_object() && shown.contains("title") && shown["title"].is_string()
                                  ? shown["title"].get<std::string>()
                                  : std::string("a card");
    core::log("[CARD] " + title + " — " + kNoAnswerFromHere + ": it ends as unanswered", "WARN");
    if (pause_event.is_set()) end_card_pause();
    return true;
  };
  if (unanswerable()) co_return "timeout";
  if (core::_cli_mode) {
    const std::string menu = card_menu(waiting_card.get());
    std::fwrite(menu.data(), 1, menu.size(), stdout);
    std::fflush(stdout);
  }
  const Record p = phase;
  while (clock.now() < deadline) {
    if (stop_event.is_set()) co_return "stop";
    if (unanswerable()) co_return "timeout";
    const char* answer = consume_retry_phase(p) ? "retry" : consume_phase_skip(p) ? "skip" : nullptr;
    if (answer) {
      // The card is answered: its saved copy must not bring it back on the web app's reload.
      cloud::_clear_pending_decision_of_phase(phase);
      co_return answer;
    }
    co_await clock.sleep(kDecisionPoll);
  }
  // Nobody answered: a pause raised with the card must not outlive it (the user's stays).
  if (pause_event.is_set()) end_card_pause();
  co_return "timeout";
}

asio::awaitable<std::string> PipelineControls::await_agent_decision(std::string agent,
                                                                    double timeout, Record card) {
  const std::string key = agent_key(agent);
  auto& clock = core::wait_clock();
  const auto deadline = deadline_after(clock.now(), timeout);
  // The card this wait answers, for the terminal's keys.
  std::optional<WaitingCard> shown;
  if (card.is_object()) {
    shown.emplace(*this, card);
    if (core::_cli_mode && _cli_keys_can_come()) {
      const std::string menu = card_menu(card);
      std::fwrite(menu.data(), 1, menu.size(), stdout);
      std::fflush(stdout);
    }
  }
  while (clock.now() < deadline) {
    if (stop_event.is_set()) co_return "stop";
    // At the terminal with no key to come, nobody answers: the wait's end comes at once.
    if (core::_cli_mode && !_cli_keys_can_come()) {
      if (card.is_object())
        core::log("[CARD] " + card.value("title", std::string("a card")) + " — " + kNoAnswerFromHere +
                      ": it ends as unanswered",
                  "WARN");
      co_return "timeout";
    }
    if (consume_retry_agent(key)) co_return "retry";
    if (consume_retry_agent_hard(key)) co_return "retry";
    if (consume_wait_longer_agent(key)) co_return "wait_longer";
    if (consume_continue_partial(key)) co_return "continue_partial";
    if (consume_continue_anyway()) co_return "continue_anyway";
    if (skipped_agents.contains(key)) co_return "skip";
    co_await clock.sleep(kDecisionPoll);
  }
  co_return "timeout";
}

asio::awaitable<std::optional<std::string>> PipelineControls::interruptible_sleep(
    double seconds, double check_interval, std::optional<Record> skip_phase) {
  // A slice that is not positive would never finish the sleep.
  if (!(check_interval > 0)) throw std::invalid_argument("check_interval must be positive");
  auto& clock = core::wait_clock();
  double elapsed = 0;
  while (elapsed < seconds) {
    const double slice = std::min(check_interval, seconds - elapsed);
    co_await clock.sleep(seconds_to_duration(slice));
    elapsed += slice;
    if (stop_event.is_set()) co_return "stop";
    if (pause_event.is_set()) co_return "pause";
    if (skip_phase) {
      auto n = phase_number(*skip_phase);
      if (n && skipped_phases.count(*n)) co_return "skip";
    }
  }
  co_return std::nullopt;
}

}  // namespace zv::control
