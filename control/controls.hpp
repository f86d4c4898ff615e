// The run-control surface: everything that reaches a run in flight (stop, pause, resume,
// decision-card answers, skip/retry/continue markers, extra context, configuration changes)
// is recorded here, and the run's phases, pollers and waits read it from here. One instance
// per process (`_controls`), reset at the start of every run; nothing on it is persisted.
//
// Every operation runs on the event loop's thread; other threads post their calls to the
// loop. The exceptions are the values those threads read (the pause texts, the paid-tier
// bookkeeping) and the skip markers the run-command listener tests and retires: those sit
// behind small locks that their writers also take.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/guarded.hpp"
#include "core/loop.hpp"
#include "core/record.hpp"

namespace zv::control {

class PipelineControls {
 public:
  static constexpr size_t MAX_EXTRA_CONTEXT_CHARS = 50000;

  PipelineControls() = default;
  PipelineControls(const PipelineControls&) = delete;
  PipelineControls& operator=(const PipelineControls&) = delete;

 private:
  // Declared first: the guarded members below are built on them.
  mutable std::mutex state_mu_;  // pause texts and paid-tier bookkeeping
  mutable std::mutex skip_mu_;   // skip markers and their classification

 public:
  // --- fields, in the order of creation ---
  core::Event stop_event;                 // set by request_stop only; cleared only by reset
  core::Event pause_event;                // the run is paused
  core::Event resume_event;               // a resume signal
  bool _awaiting_user = false;            // a phase decision wait is waiting for the user
  // The last phase-level card raised ({"phase", "title", "actions"}): what a phase decision
  // wait of that phase waits on. Loop thread only.
  Record last_phase_card = nullptr;
  std::deque<std::string> extra_context;  // undelivered user context, oldest first
  Record _config_updates = Record::object();
  std::optional<std::string> pending_agent_decision;  // "retry", "skip", "stop", "continue_chat"
  std::string pending_agent_decision_agent;
  bool skip_init_verify = false;
  bool retry_init_verify = false;
  std::set<std::string> cookie_trust_broken;
  std::set<std::string> login_pause_timeout_agents;
  std::map<std::string, std::string> hv_blocked;  // agent key -> verification wall's title
  GuardedSet<std::string> skipped_agents{skip_mu_};
  std::set<std::string> hv_auto_skipped;
  GuardedSet<std::string> user_skip_taps{skip_mu_};
  GuardedMap<std::string, std::string> auto_skip_reasons{skip_mu_};
  std::set<int> skipped_phases;
  bool continue_anyway = false;
  std::set<int> retry_phase_requested;
  std::set<std::string> retry_agents;
  std::set<std::string> retry_agents_hard;
  std::set<std::string> continue_partial_agents;
  std::set<std::string> poke_agents;
  std::set<std::string> wait_longer_agents;
  Guarded<std::string> pause_reason{state_mu_};
  Guarded<std::string> pause_target_agent{state_mu_};
  bool pro_warning_acknowledged = false;
  GuardedSet<std::pair<int, std::string>> pro_alert_emitted{state_mu_};  // (phase, agent key)
  std::map<std::string, bool> free_tier_consent;
  std::set<std::string> pro_ack_agents;
  Guarded<std::string> last_pro_agent{state_mu_};
  // The card a phase decision wait waits on right now (as `last_phase_card`), null when none:
  // the terminal reader answers it.
  Guarded<Record> waiting_card{state_mu_, nullptr};
  std::map<std::string, Record> chat_mode_pending;  // agent key -> {"since", "timeout"}
  // The stop is the user's (a Stop button, the local API's stop, the web app's discard): the
  // run ends through its stop exit whatever it was doing. Other stops (an update, a reset, a
  // cancel) end a run in a phase by their own roads.
  bool user_stop = false;
  // The stop came with the web app's discard: the research's status is the web app's
  // "terminated_by_user_discard", which the run's stop exit keeps.
  bool discarded = false;

  // --- stop, pause and resume ---
  void request_stop();
  // A pause the run raises itself (with a card, or at a failure): an answer to the card, or its
  // time-out, ends it. A non-empty reason replaces `pause_reason`; an empty one keeps it.
  void request_pause(std::string_view reason = {});
  // The user's Pause: the run stays paused until the user's Resume (or a stop); a card that
  // ends meanwhile ends only the pause it raised itself, and the run pauses when it ends.
  void request_user_pause();
  bool user_paused() const { return user_paused_; }
  // The user's Resume: ends every pause, the user's and a card's, and clears its reason and
  // target. A stop stays.
  void request_resume();
  // A card was answered or ran out: the pause it raised ends (its reason and target cleared);
  // the user's Pause, when one came, stays.
  void end_card_pause();
  bool is_stop() const;
  bool is_pause() const;
  bool is_stop_or_pause() const;
  // How long the run has been paused since the last reset, on the wait clock, the pause in
  // progress included: what a wait that counts active time takes off its elapsed time.
  std::chrono::steady_clock::duration paused_time() const;

  // --- the agent-decision slot ---
  // Records "retry", "skip", "stop" or "continue_chat" (exactly) for the agent's key; any
  // other answer is dropped. Releases no pause.
  void set_agent_decision(std::string_view decision, std::string_view agent = {});
  // Takes the pending answer, whatever agent it is for.
  std::optional<std::string> pop_agent_decision();

  // --- extra context and configuration updates ---
  void add_context(std::string_view text);
  std::string pop_extra_context();
  // Puts popped text back as the oldest entry (a dispatch that found no taker).
  void return_context(std::string_view text);
  std::string peek_extra_context() const;
  // The line between the context the user sent before choosing to write the brief and the
  // brief itself, drawn when the command of that choice arrives (a Skip of phase 1, which
  // "Write my own" also is, or a skip of ChatGPT; a skip of the sign-in check is no such
  // choice): what arrived up to then is context, what arrives after it the brief.
  void draw_brief_line();
  // Takes the context that arrived before the line, all of it when no line was drawn, and
  // leaves what came after; the line is used up.
  std::string pop_context_before_brief_line();
  // Rubs the line out: the choice it marks came to nothing (the brief was finished first).
  void forget_brief_line();
  // Whether a choice to write the brief has drawn the line and it is not used up yet: the
  // dispatcher then sends nothing more into ChatGPT's chat of phase 1.
  bool brief_line_drawn() const;
  void update_config(const Record& updates);
  Record pop_config_updates();

  // --- what ChatGPT's chat took while it wrote the brief ---
  // The context the dispatcher sends into that chat, and what a restart of the brief added to
  // ChatGPT's prompt, oldest first: phase 1 takes it as used once a brief comes from that chat,
  // and keeps it for phase 2 when none does. A text is noted before its paste starts, so that
  // a text in flight when the stage takes the notes is counted once.
  // Takes the whole buffer (as `pop_extra_context`) and notes it, in one step, as a text on its
  // way into the chat: the text and the note's number (0 when the buffer was empty).
  std::pair<std::string, std::uint64_t> pop_into_note();
  // The noted text landed in the chat.
  void note_landed(std::uint64_t note);
  // The noted text did not go into the chat: when the note is still there, its text goes back
  // in front of the buffer and the note goes, in one step, and the result is true; false when
  // the brief stage took the note already, and with it the text.
  bool note_back_to_buffer(std::uint64_t note);
  // As `note_back_to_buffer`, for the newest note of exactly `text`.
  bool note_text_back_to_buffer(std::string_view text);
  // Notes text that ChatGPT's prompt took (a restart's, a regeneration's input).
  void note_taken_for_brief(std::string_view text);
  struct SentForBrief {
    std::string landed;     // in the chat
    std::string in_flight;  // on its way there, or lost on the way
  };
  // Takes every note, joined by a blank line.
  SentForBrief take_sent_for_brief();
  // The noted texts, oldest first, without taking them.
  std::vector<std::string> sent_for_brief() const;
  // The buffered entries, oldest first.
  std::vector<std::string> buffered_entries() const;

  // Called on the loop after each change of the buffer or of the notes: the run keeps them in
  // its folder. It stays set whatever takes the buffer or the notes (the run decides, by what it
  // hands the keeper, when the folder stops keeping them); an empty function removes it, and so
  // does `reset`, which changes nothing the folder keeps. A failure of the keeper is logged and
  // leaves the change done.
  void set_context_keeper(std::function<void()> keeper);

  // --- phase 0 verification ---
  void request_skip_init_verify();
  void request_retry_init_verify();

  // --- one-shot markers: requests (each but the Free-tier one releases the pause) ---
  void request_retry_agent(std::string_view agent);
  void request_retry_agent_hard(std::string_view agent);
  void request_continue_partial(std::string_view agent);
  void request_poke_agent(std::string_view agent);
  void request_wait_longer_agent(std::string_view agent);
  void request_pro_continue_free(std::string_view agent);
  void request_skip_agent(std::string_view agent);
  void request_skip_phase(const Record& phase);
  void request_retry_phase(const Record& phase);
  void set_continue_anyway();

  // --- ... and their consumes: true once per request ---
  bool consume_retry_agent(std::string_view agent);
  bool consume_retry_agent_hard(std::string_view agent);
  bool consume_continue_partial(std::string_view agent);
  bool consume_poke_agent(std::string_view agent);
  bool consume_wait_longer_agent(std::string_view agent);
  bool consume_pro_continue_free(std::string_view agent);
  // Retires an agent's skip marker together with its user-tap record and auto-skip reason.
  void consume_skip_marker(std::string_view agent);
  bool consume_phase_skip(const Record& phase);
  bool consume_retry_phase(const Record& phase);
  bool consume_continue_anyway();

  // One non-blocking check of everything that can decide a parked agent: "stop", "retry",
  // "wait_longer", "continue_partial", "skip", "continue_anyway" or "pending".
  std::string poll_agent_decision(std::string_view agent);

  // --- waits (the only operations that suspend their caller) ---
  // Holds a paused run until a resume or a stop; returns at once when not paused.
  asio::awaitable<void> wait_if_paused();
  // "stop", "retry", "skip" or "timeout"; polls every 0.5 s.
  asio::awaitable<std::string> await_phase_decision(int phase, double timeout = 86400.0);
  // "stop", "retry", "wait_longer", "continue_partial", "continue_anyway", "skip" or
  // "timeout"; polls every 0.5 s.
  // With `card`, the card the wait answers: at the terminal its menu prints and r and s take
  // its Retry and Skip.
  asio::awaitable<std::string> await_agent_decision(std::string agent, double timeout = 300.0,
                                                    Record card = nullptr);
  // Sleeps in slices of `check_interval` (positive) seconds: "stop", "pause" or "skip" (of
  // `skip_phase`) after the slice in which it is noticed, no value once the time has passed.
  asio::awaitable<std::optional<std::string>> interruptible_sleep(
      double seconds, double check_interval = 10, std::optional<Record> skip_phase = {});

  // Every field back to its initial value, in place.
  void reset();

 private:
  void release_pause();
  bool user_paused_ = false;  // the pause in progress includes the user's Pause
  // Each entry's arrival number (0 for text put back), beside `extra_context`; the arrivals
  // so far; and the brief line, as the last arrival before it.
  std::deque<std::uint64_t> context_arrival_;
  std::uint64_t context_arrivals_ = 0;
  std::optional<std::uint64_t> brief_line_;
  struct Note {
    std::uint64_t id;
    std::string text;
    bool landed;
  };
  std::vector<Note> sent_notes_;
  std::uint64_t notes_made_ = 0;
  std::function<void()> keeper_;
  void kept();
  // The pause's start and end on the wait clock, for `paused_time`.
  void mark_paused();
  void mark_unpaused();
  std::optional<std::chrono::steady_clock::time_point> paused_since_;  // the pause in progress
  std::chrono::steady_clock::duration paused_before_{};                // the pauses that ended
  bool request_agent_marker(std::set<std::string>& set, std::string_view agent);
  static bool consume_agent_marker(std::set<std::string>& set, std::string_view agent);
};

// Marks, for its scope, that a card waits for the user's answer (`_awaiting_user` of
// `_controls`): the phase budget leaves the card's answers to it, and the job watchdog does
// not count the wait. The mark it found is put back on every way out, cancellation included.
class AwaitingUser {
 public:
  explicit AwaitingUser(PipelineControls& c) : flag_(c._awaiting_user), before_(c._awaiting_user) { flag_ = true; }
  ~AwaitingUser() { flag_ = before_; }
  AwaitingUser(const AwaitingUser&) = delete;
  AwaitingUser& operator=(const AwaitingUser&) = delete;

 private:
  bool& flag_;
  bool before_;
};

// The terminal menu that the pause wait prints in a command-line run.
std::string pause_menu(const std::string& reason, const std::string& target_agent);

// The terminal menu of a card that a phase decision wait waits on: its title and the keys
// that answer it, "r)" for its Retry and "s)" for its Skip (each by the card's own label).
std::string card_menu(const Record& card);
// The keys that answer the card, as its menu lists them ("r) retry   s) skip"); empty when
// neither answers it.
std::string card_answers(const Record& card);
// The card's button whose command is `action` ("retry_phase" or "skip_phase"); null when the
// card has none.
Record card_button_for(const Record& card, std::string_view action);
// The button a key answers: for r (`retry`) the card's retry_phase button, else its
// retry_agent one; for s its skip_phase, else its skip_agent one; null when it has neither.
Record card_key_button(const Record& card, bool retry);

// The process-wide surface, created by the module load and never replaced.
extern PipelineControls _controls;
// Load step: `_controls` at its initial state.
void _init_controls();

}  // namespace zv::control
