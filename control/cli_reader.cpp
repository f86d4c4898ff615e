#include "control/cli_reader.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/console.hpp"
#include "core/state.hpp"
#include "core/text.hpp"

namespace zv::control {

namespace {

std::atomic<bool> g_keys_open{false};
std::atomic<int> g_skippable_phase{-1};
std::atomic<int> g_own_end_pauses{0};

void post_resume(const PostFn& post) {
  post("request_resume", [] { _controls.request_resume(); });
}

void on_resume(const PostFn& post) {
  const int phase = _runtime.phase.load();
  const std::string reason = _controls.pause_reason.get();
  // Phase 1's paid-plan pause re-checks on a Retry as phase 0's do: a bare resume there
  // would go on with the Free plan.
  if ((phase == 0 && (reason == "pro_required" || reason == "login_required")) ||
      (phase == 1 && reason == "pro_required")) {
    const std::string p = std::to_string(phase);
    core::log("[CMD] resume → retry phase " + p + " (" + reason + ")");
    post("request_retry_phase " + p, [phase] { _controls.request_retry_phase(Record(phase)); });
    post_resume(post);
  } else if (reason == "agent_link_failed") {
    core::log("[CMD] resume → retry agent (link_failed alert)");
    post("set_agent_decision retry", [] { _controls.set_agent_decision("retry"); });
    post_resume(post);
  } else {
    core::log("[CMD] resume");
    post_resume(post);
  }
}

void on_skip(const PostFn& post) {
  const int phase = _runtime.phase.load();
  const std::string reason = _controls.pause_reason.get();
  if (reason == "agent_link_failed") {
    core::log("[CMD] skip → skip agent (link_failed alert)");
    post("set_agent_decision skip", [] { _controls.set_agent_decision("skip"); });
    post_resume(post);
  } else if (reason == "human_verification_required") {
    const std::string target = _controls.pause_target_agent.get();
    core::log("[CMD] skip → skip " + (target.empty() ? std::string("<unknown>") : target) +
              " agent (verification alert)");
    if (!target.empty()) {
      post("request_skip_agent " + target, [target] { _controls.request_skip_agent(target); });
    }
    post_resume(post);
  } else if (reason == "login_required" && !_controls.pause_target_agent.get().empty()) {
    const std::string target = _controls.pause_target_agent.get();
    core::log("[CMD] skip → skip " + target + " agent (login_required pause)");
    post("request_skip_agent " + target, [target] { _controls.request_skip_agent(target); });
    post_resume(post);
  } else if (reason == "cua_unavailable") {
    core::log(
        "[CMD] skip unavailable at cua_unavailable — vision/CUA is required infra. Fix the "
        "Anthropic key, then r) resume; or Ctrl+C to stop.");
  } else if (phase == 0) {
    core::log("[CMD] skip phase 0");
    post("request_skip_init_verify", [] { _controls.request_skip_init_verify(); });
  } else {
    core::log("[CMD] skip phase " + std::to_string(phase));
    post("request_skip_phase " + std::to_string(phase),
         [phase] { _controls.request_skip_phase(Record(phase)); });
    post_resume(post);
  }
}

void on_continue(const PostFn& post) {
  const std::string reason = _controls.pause_reason.get();
  if (reason == "pro_required") {
    core::log("[CMD] continue with Free");
    post("set_continue_anyway", [] { _controls.set_continue_anyway(); });
    return;
  }
  if (!_controls.pro_alert_emitted.empty() && !_controls.last_pro_agent.get().empty()) {
    const std::string agent = _controls.last_pro_agent.get();
    core::log("[CMD] continue with Free (non-blocking pro card, agent=" + agent + ")");
    post("request_pro_continue_free " + agent,
         [agent] { _controls.request_pro_continue_free(agent); });
    return;
  }
  core::log("[CMD] 'c' only valid at a pro_required card (current pause: '" +
            (reason.empty() ? std::string("none") : reason) + "', no live pro card)");
}

// "r" or "s" at a card that a phase decision wait waits on: the card's own Retry or Skip,
// through the same road as the web app's button.
void on_card_key(const Record& card, bool retry, const PostFn& post) {
  const Record button = card_key_button(card, retry);
  if (button.is_null()) {
    const std::string answers = card_answers(card);
    core::log(std::string("[CMD] this card has no ") + (retry ? "Retry" : "Skip") + " — " +
              (answers.empty() ? std::string("Ctrl+C to stop") : "type " + answers));
    return;
  }
  const std::string action = button["command"].value("action", std::string());
  core::log(std::string("[CMD] ") + (retry ? "resume" : "skip") + " → " + action + " (card)");
  run_agent_phase_command(action, button["command"], post, [] {});
}

// Whether a read of the terminal now would take a key: this process is in the terminal's
// foreground. A terminal that is not this process's controlling one stops no read.
bool in_foreground() {
  const pid_t fg = ::tcgetpgrp(STDIN_FILENO);
  return fg == -1 || fg == ::getpgrp();
}

constexpr int kNoKeyNowMs = 250;

// The next line typed at the terminal, nothing once input ended. It reads only while the run
// is in the terminal's foreground: a run the shell runs in the background (`&`, or Ctrl-Z then
// `bg`) takes no key now, and is never stopped for reading; what is typed once it is brought
// back (`fg`) is read then.
std::optional<std::string> next_line(std::string& pending) {
  for (;;) {
    if (const auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    if (!in_foreground()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kNoKeyNowMs));
      continue;
    }
    pollfd want{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&want, 1, kNoKeyNowMs);
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    if (ready <= 0 || !in_foreground()) continue;
    char chunk[512];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n > 0) {
      pending.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      if (pending.empty()) return std::nullopt;
      return std::exchange(pending, std::string());
    } else if (errno == EIO) {
      // Read from the background after all (the job was put back between the look and the
      // read): no key now.
      std::this_thread::sleep_for(std::chrono::milliseconds(kNoKeyNowMs));
    } else if (errno != EINTR && errno != EAGAIN) {
      throw std::system_error(errno, std::generic_category(), "read");
    }
  }
}

void reader(const PostFn& post) {
  // An error here must not leave the thread: it ends the reader, the run goes on.
  try {
    std::string pending;
    while (auto line = next_line(pending)) _handle_cli_command(*line, post);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cli-cmd-reader: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "cli-cmd-reader: unknown error\n");
  }
  _set_cli_keys_open(false);
  core::log(std::string("[CMD] end of input — ") + kNoAnswerFromHere +
                ": a card takes its unanswered end at once; Ctrl+C to stop",
            "WARN");
  // A pause waits for an answer and has no end of its own: with no answer to come, the run
  // ends there.
  if (!_controls.pause_event.is_set()) return;
  post("end of input at a pause", [] {
    // A sign-in or verification pause takes its own unanswered end, as any card does.
    if (g_own_end_pauses.load() > 0) return;
    if (_controls.pause_event.is_set() && !_controls.is_stop()) {
      core::log("[PAUSE] " + std::string(kNoAnswerFromHere) + " — the run ends here", "WARN");
      _controls.user_stop = true;
      _controls.request_stop();
    }
  });
}

}  // namespace

SkippableWait::SkippableWait(int phase) : before_(g_skippable_phase.exchange(phase)) {}
SkippableWait::~SkippableWait() { g_skippable_phase.store(before_); }
int _skippable_wait_phase() { return g_skippable_phase.load(); }

PauseWithItsOwnEnd::PauseWithItsOwnEnd() { ++g_own_end_pauses; }
PauseWithItsOwnEnd::~PauseWithItsOwnEnd() { --g_own_end_pauses; }

bool _no_key_can_come() { return core::_cli_mode && !_cli_keys_can_come(); }

bool _no_answer_can_come(const std::string& title) {
  if (!_no_key_can_come()) return false;
  core::log("[CARD] " + (title.empty() ? std::string("a card") : title) + " — " + kNoAnswerFromHere +
                ": it ends as unanswered",
            "WARN");
  return true;
}

bool _cli_keys_can_come() { return g_keys_open.load(); }

core::Event& _cli_keys_closed() {
  static auto* closed = [] {
    auto* e = new core::Event();  // outlives static destruction: the reader may still set it
    e->set();
    return e;
  }();
  return *closed;
}

void _set_cli_keys_open(bool open) {
  g_keys_open.store(open);
  if (open)
    _cli_keys_closed().clear();
  else
    _cli_keys_closed().set();
}

void _handle_cli_command(const std::string& line, const PostFn& post) {
  const std::string cmd = core::to_lower_ascii(core::strip(line));
  if (cmd.empty()) return;
  const bool r = cmd == "r" || cmd == "resume", s = cmd == "s" || cmd == "skip";
  if (r || s) {
    if (const Record card = _controls.waiting_card.get(); card.is_object()) {
      on_card_key(card, r, post);
      return;
    }
    // A key with nothing waiting for it does nothing, now or later: it is not kept for a card
    // that comes after it. Only a wait that ends at its phase's skip takes `s` without a card.
    if (!_controls.pause_event.is_set() && _controls.pause_reason.get().empty() &&
        !(s && _skippable_wait_phase() >= 0)) {
      core::log("[CMD] no card is waiting for an answer — r and s answer a card once one asks");
      return;
    }
  }
  if (r) {
    on_resume(post);
  } else if (s) {
    on_skip(post);
  } else if (cmd == "c" || cmd == "continue") {
    on_continue(post);
  } else {
    core::log("[CMD] unknown — type r/s (resume/skip); c at pro_required pauses; Ctrl+C to stop");
  }
}

void _start_cli_command_reader(PostFn post) {
  if (!::isatty(STDIN_FILENO)) return;
  // One reader per process: a run started again (the silent retry) keeps the first, and no
  // two threads read the terminal at once.
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  // A read from the background fails (EIO) instead of stopping the whole run.
  ::signal(SIGTTIN, SIG_IGN);
  _set_cli_keys_open(true);
  std::thread t([post = std::move(post)] { reader(post); });
  // Named before start returns, so the thread is known by its name from the first moment.
  pthread_setname_np(t.native_handle(), "cli-cmd-reader");
  t.detach();
}

}  // namespace zv::control
