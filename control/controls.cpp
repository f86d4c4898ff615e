/*
 * Holds what the user has asked of the run until the run's waits take it. A request stores its
 * marker or flag first and then releases the pause, so that a woken wait finds the answer; the
 * consume methods take a marker once, and `poll_agent_decision` folds the pending answers for an
 * agent into one word by a fixed priority. Extra context moves separately, from a capped buffer
 * into numbered notes and sometimes back, and the methods that move it call the keeper afterwards.
 * `reset` clears this state for another run.
 */
#include "control/controls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "cloud/terminal_status.hpp"
#include "control/keys.hpp"
#include "core/console.hpp"
#include "core/text.hpp"

namespace zv::control {

PipelineControls _controls;

void _init_controls() { _controls.reset(); }

// Clears the pause, then signals the resume; the pause's reason and target stay.
void PipelineControls::mark_paused() {
  // A second pause on top of a running one keeps the first start, so overlapping time counts once:
  // a card at 10 s, a user's Pause at 15 s and the end at 30 s make 20 s.
  if (!paused_since_) paused_since_ = core::wait_clock().now();
}

void PipelineControls::mark_unpaused() {
  // Ending a pause that is not running adds nothing, so callers need not test for one first.
  if (!paused_since_) return;
  paused_before_ += core::wait_clock().now() - *paused_since_;
  paused_since_.reset();
}

std::chrono::steady_clock::duration PipelineControls::paused_time() const {
  auto total = paused_before_;
  // A pause still running counts up to now: 20 s from earlier pauses and 5 s of the current one
  // give 25 s.
  if (paused_since_) total += core::wait_clock().now() - *paused_since_;
  return total;
}

// Ends the pause a card raised, then signals the resume; a user's Pause stays on, so that a
// pause wait woken by the signal goes on waiting for the user's Resume.
void PipelineControls::release_pause() {
  if (!user_paused_) {
    pause_event.clear();
    mark_unpaused();
  }
  resume_event.set();
}

// The pause and resume events are left alone, so a wait on a pause has to watch the stop event as
// well.
void PipelineControls::request_stop() { stop_event.set(); }

void PipelineControls::request_pause(std::string_view reason) {
  // An empty reason keeps the text already set instead of blanking it.
  if (!reason.empty()) pause_reason.set(std::string(reason));
  pause_event.set();
  mark_paused();
}

void PipelineControls::request_user_pause() {
  // This flag makes `release_pause` leave the pause on, so an answer to a card cannot undo the
  // user's own Pause.
  user_paused_ = true;
  pause_event.set();
  mark_paused();
}

void PipelineControls::request_resume() {
  // Dropping the flag is what sets this apart from `end_card_pause`: the pause ends here whoever
  // raised it.
  user_paused_ = false;
  {
    std::lock_guard lk(state_mu_);  // a reader sees both texts cleared, or neither
    pause_reason.set_locked({});
    pause_target_agent.set_locked({});
  }
  // The event is cleared before the resume is signalled; in the other order a woken wait could
  // still see the pause as on.
  pause_event.clear();
  mark_unpaused();
  resume_event.set();
}

void PipelineControls::end_card_pause() {
  {
    std::lock_guard lk(state_mu_);
    pause_reason.set_locked({});
    pause_target_agent.set_locked({});
  }
  // With a user's Pause on, the card's reason and target are gone by now but the pause itself
  // continues.
  release_pause();
}

bool PipelineControls::is_stop() const { return stop_event.is_set(); }
bool PipelineControls::is_pause() const { return pause_event.is_set(); }
bool PipelineControls::is_stop_or_pause() const { return is_stop() || is_pause(); }

void PipelineControls::set_agent_decision(std::string_view decision, std::string_view agent) {
  if (decision != "retry" && decision != "skip" && decision != "stop" &&
      decision != "continue_chat")
    return;
  // There is one slot for all agents: a newer decision replaces an unread one, even one meant for
  // another agent. The agent is stored as its key because `poll_agent_decision` compares keys.
  pending_agent_decision = std::string(decision);
  pending_agent_decision_agent = agent_key(agent);
}

std::optional<std::string> PipelineControls::pop_agent_decision() {
  auto taken = std::move(pending_agent_decision);
  // A moved-from optional still holds a value, so without this reset the decision would look
  // pending again with unspecified text.
  pending_agent_decision.reset();
  pending_agent_decision_agent.clear();
  return taken;
}

namespace {

std::string joined(const std::deque<std::string>& entries) {
  // Entries are separated by a blank line, and no entries give the empty text.
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += entries[i];
  }
  return out;
}

// Drops the oldest entries (never the last one) while the texts together pass the cap, and
// their arrival numbers with them.
void drop_oldest_over_cap(std::deque<std::string>& texts, std::deque<std::uint64_t>& arrivals) {
  size_t total = 0;
  for (const auto& e : texts) total += core::char_count(e);
  constexpr size_t cap = PipelineControls::MAX_EXTRA_CONTEXT_CHARS;
  // The count is in characters and leaves out the separators. With a cap of 10, entries of 6, 5
  // and 4 total 15; dropping the 6 leaves 9 and ends the loop. Callers cut each new entry to the
  // cap, so the one that remains fits.
  while (total > cap && texts.size() > 1) {
    const size_t dropped = core::char_count(texts.front());
    texts.pop_front();
    // Both queues lose their front together, which needs them to be equally long; callers run
    // `align` first, as popping an empty deque is undefined.
    arrivals.pop_front();
    total -= dropped;
    core::log(fmt::format("[extra_context] Dropped oldest entry ({} chars) — cap {}", dropped, cap),
              "WARN");
  }
}

// The arrival numbers as long as the entries: an entry put in the buffer by other means counts
// as the oldest.
void align(const std::deque<std::string>& texts, std::deque<std::uint64_t>& arrivals) {
  while (arrivals.size() > texts.size()) arrivals.pop_front();
  while (arrivals.size() < texts.size()) arrivals.push_front(0);
}

}  // namespace

// Called after a change, so that the keeper can read the new state. If it throws a standard
// exception, the change in memory stands and only a warning is logged.
void PipelineControls::kept() {
  if (!keeper_) return;
  std::function<void()> keeper = keeper_;  // alive through the call, whatever it replaces
  try {
    keeper();
  } catch (const std::exception& e) {
    core::log(std::string("[extra_context] could not be kept in the run folder: ") + e.what(), "WARN");
  }
}

void PipelineControls::set_context_keeper(std::function<void()> keeper) { keeper_ = std::move(keeper); }

void PipelineControls::add_context(std::string_view text) {
  if (text.empty()) return;
  align(extra_context, context_arrival_);
  extra_context.push_back(core::cut_chars(text, MAX_EXTRA_CONTEXT_CHARS));
  // Numbers start at 1, which leaves 0 for entries that count as older than any numbered one.
  context_arrival_.push_back(++context_arrivals_);
  drop_oldest_over_cap(extra_context, context_arrival_);
  kept();
}

void PipelineControls::return_context(std::string_view text) {
  if (text.empty()) return;
  align(extra_context, context_arrival_);
  extra_context.push_front(core::cut_chars(text, MAX_EXTRA_CONTEXT_CHARS));
  // Returned text goes to the front with number 0, so it falls before any brief line. Being the
  // front entry, it is also the first to be dropped if the buffer is now over its cap.
  context_arrival_.push_front(0);
  drop_oldest_over_cap(extra_context, context_arrival_);
  kept();
}

std::string PipelineControls::pop_extra_context() {
  std::string out = joined(extra_context);
  // Noted before the clear, so that taking from an empty buffer does not call the keeper.
  const bool changed = !extra_context.empty();
  extra_context.clear();
  context_arrival_.clear();
  if (changed) kept();
  return out;
}

// The line is the number of the latest arrival. After three added texts it is 3, so a fourth,
// numbered 4, falls behind it; drawing again moves the line up to the newest text.
void PipelineControls::draw_brief_line() { brief_line_ = context_arrivals_; }
void PipelineControls::forget_brief_line() { brief_line_.reset(); }
bool PipelineControls::brief_line_drawn() const { return brief_line_.has_value(); }

std::string PipelineControls::pop_context_before_brief_line() {
  // Taking the line also removes it, so it serves one call. With no line drawn the whole buffer is
  // taken.
  const auto line = std::exchange(brief_line_, std::nullopt);
  if (!line) return pop_extra_context();
  align(extra_context, context_arrival_);
  std::deque<std::string> before;
  // Numbers never fall from front to back, zeros first, so the loop can stop at the first later
  // entry. With numbers 0, 2, 3, 4 and a line at 3, three entries are taken and the 4 stays.
  while (!extra_context.empty() && context_arrival_.front() <= *line) {
    before.push_back(std::move(extra_context.front()));
    extra_context.pop_front();
    context_arrival_.pop_front();
  }
  if (!before.empty()) kept();
  return joined(before);
}

std::pair<std::string, std::uint64_t> PipelineControls::pop_into_note() {
  std::string text = joined(extra_context);
  // Note number 0 means that there was nothing to send; real notes start at 1.
  if (text.empty()) return {std::string(), 0};
  extra_context.clear();
  context_arrival_.clear();
  sent_notes_.push_back(Note{++notes_made_, text, false});
  kept();
  return {std::move(text), notes_made_};
}

// An unknown number changes nothing. The keeper is not called, since no text has moved.
void PipelineControls::note_landed(std::uint64_t note) {
  for (auto& n : sent_notes_)
    if (n.id == note) n.landed = true;
}

bool PipelineControls::note_back_to_buffer(std::uint64_t note) {
  const auto it = std::find_if(sent_notes_.begin(), sent_notes_.end(), [&](const Note& n) { return n.id == note; });
  if (it == sent_notes_.end()) return false;
  align(extra_context, context_arrival_);
  extra_context.push_front(core::cut_chars(it->text, MAX_EXTRA_CONTEXT_CHARS));
  context_arrival_.push_front(0);
  drop_oldest_over_cap(extra_context, context_arrival_);
  // Erased only after its text was copied to the buffer, because the erase invalidates `it`.
  sent_notes_.erase(it);
  kept();
  return true;
}

bool PipelineControls::note_text_back_to_buffer(std::string_view text) {
  // Searches from the newest note, so of two notes with equal text the later one goes back. The
  // loop must end at the first match, as the call erases from the deque or list being walked.
  for (auto it = sent_notes_.rbegin(); it != sent_notes_.rend(); ++it)
    if (it->text == text) return note_back_to_buffer(it->id);
  return false;
}

void PipelineControls::note_taken_for_brief(std::string_view text) {
  if (text.empty()) return;
  // Recorded as landed from the start, so `take_sent_for_brief` puts it with the delivered texts
  // and not with those in flight.
  sent_notes_.push_back(Note{++notes_made_, std::string(text), true});
  kept();
}

PipelineControls::SentForBrief PipelineControls::take_sent_for_brief() {
  SentForBrief out;
  for (const auto& n : sent_notes_) {
    // Each group keeps the order of sending: notes A (landed), B (not landed) and C (landed) give
    // A and C joined in one text and B in the other.
    std::string& into = n.landed ? out.landed : out.in_flight;
    into += (into.empty() ? "" : "\n\n") + n.text;
  }
  const bool changed = !sent_notes_.empty();
  sent_notes_.clear();
  if (changed) kept();
  return out;
}

std::vector<std::string> PipelineControls::sent_for_brief() const {
  std::vector<std::string> out;
  for (const auto& n : sent_notes_) out.push_back(n.text);
  return out;
}

std::vector<std::string> PipelineControls::buffered_entries() const {
  return {extra_context.begin(), extra_context.end()};
}

std::string PipelineControls::peek_extra_context() const { return joined(extra_context); }

void PipelineControls::update_config(const Record& updates) {
  if (!updates.is_object()) return;
  // Merges by top-level key and the later value wins: {"a":1,"b":2} followed by {"b":3} gives
  // {"a":1,"b":3}. A nested object is replaced whole.
  for (const auto& [k, v] : updates.items()) _config_updates[k] = v;
}

Record PipelineControls::pop_config_updates() {
  Record out = std::move(_config_updates);
  // Set back to an object because the moved-from value is not to be relied on, and `update_config`
  // indexes it by key.
  _config_updates = Record::object();
  if (!out.is_object()) out = Record::object();
  return out;
}

// No choice to write the brief: the line is drawn where that choice comes, if it does.
void PipelineControls::request_skip_init_verify() {
  skip_init_verify = true;
  release_pause();
}

void PipelineControls::request_retry_init_verify() {
  retry_init_verify = true;
  release_pause();
}

// Repeated requests before a consume collapse into one marker. False means an empty key, and
// callers then leave the pause alone.
bool PipelineControls::request_agent_marker(std::set<std::string>& set, std::string_view agent) {
  std::string key = agent_key(agent);
  if (key.empty()) return false;
  set.insert(std::move(key));
  return true;
}

bool PipelineControls::consume_agent_marker(std::set<std::string>& set, std::string_view agent) {
  return set.erase(agent_key(agent)) > 0;
}

void PipelineControls::request_retry_agent(std::string_view agent) {
  if (request_agent_marker(retry_agents, agent)) release_pause();
}
void PipelineControls::request_retry_agent_hard(std::string_view agent) {
  if (request_agent_marker(retry_agents_hard, agent)) release_pause();
}
void PipelineControls::request_continue_partial(std::string_view agent) {
  if (request_agent_marker(continue_partial_agents, agent)) release_pause();
}
void PipelineControls::request_poke_agent(std::string_view agent) {
  if (request_agent_marker(poke_agents, agent)) release_pause();
}
void PipelineControls::request_wait_longer_agent(std::string_view agent) {
  if (request_agent_marker(wait_longer_agents, agent)) release_pause();
}
// Nothing is paused while a Free-tier card is up: the pause is left alone.
void PipelineControls::request_pro_continue_free(std::string_view agent) {
  request_agent_marker(pro_ack_agents, agent);
}

void PipelineControls::request_skip_agent(std::string_view agent) {
  std::string key = agent_key(agent);
  if (key.empty()) return;
  {
    // One lock covers both sets, so a reader holding it sees the skip and the user's tap together.
    std::lock_guard lk(skip_mu_);
    skipped_agents.insert_locked(key);
    user_skip_taps.insert_locked(key);
  }
  // As with skipping phase 1 below, context added up to now is set apart for
  // `pop_context_before_brief_line`, and later text stays in the buffer.
  if (key == "chatgpt") draw_brief_line();
  release_pause();
}

void PipelineControls::request_skip_phase(const Record& phase) {
  auto n = phase_number(phase);
  // A value without a phase number is ignored entirely: no marker, and the pause stays.
  if (!n) return;
  skipped_phases.insert(*n);
  if (*n == 1) draw_brief_line();
  release_pause();
}

void PipelineControls::request_retry_phase(const Record& phase) {
  auto n = phase_number(phase);
  if (!n) return;
  retry_phase_requested.insert(*n);
  release_pause();
}

void PipelineControls::set_continue_anyway() {
  continue_anyway = true;
  release_pause();
}

bool PipelineControls::consume_retry_agent(std::string_view agent) {
  return consume_agent_marker(retry_agents, agent);
}
bool PipelineControls::consume_retry_agent_hard(std::string_view agent) {
  return consume_agent_marker(retry_agents_hard, agent);
}
bool PipelineControls::consume_continue_partial(std::string_view agent) {
  return consume_agent_marker(continue_partial_agents, agent);
}
bool PipelineControls::consume_poke_agent(std::string_view agent) {
  return consume_agent_marker(poke_agents, agent);
}
bool PipelineControls::consume_wait_longer_agent(std::string_view agent) {
  return consume_agent_marker(wait_longer_agents, agent);
}
bool PipelineControls::consume_pro_continue_free(std::string_view agent) {
  return consume_agent_marker(pro_ack_agents, agent);
}

void PipelineControls::consume_skip_marker(std::string_view agent) {
  const std::string key = agent_key(agent);
  if (key.empty()) return;
  // The marker, the tap and the automatic reason go under one lock, so that no reader holding it
  // finds a reason without its skip.
  std::lock_guard lk(skip_mu_);
  skipped_agents.erase_locked(key);
  user_skip_taps.erase_locked(key);
  auto_skip_reasons.erase_locked(key);
}

bool PipelineControls::consume_phase_skip(const Record& phase) {
  auto n = phase_number(phase);
  return n && skipped_phases.erase(*n) > 0;
}

// The phase runs again from here: its status says so only now that a wait took the Retry, so
// that a Retry that came after its card ended leaves the phase as it was.
bool PipelineControls::consume_retry_phase(const Record& phase) {
  auto n = phase_number(phase);
  if (!n || retry_phase_requested.erase(*n) == 0) return false;
  cloud::_write_phase_terminal_status(*n, "running");
  return true;
}

bool PipelineControls::consume_continue_anyway() {
  const bool was = continue_anyway;
  continue_anyway = false;
  return was;
}

std::string PipelineControls::poll_agent_decision(std::string_view agent) {
  const std::string key = agent_key(agent);
  // The order of these tests is the priority. Stop and skip are only read and so repeat on each
  // poll, while the other answers are used up: with a soft retry and a skip both pending, the
  // first poll gives "retry" and the next "skip".
  if (stop_event.is_set()) return "stop";
  if (consume_retry_agent(key)) return "retry";
  if (consume_retry_agent_hard(key)) return "retry";
  if (consume_wait_longer_agent(key)) return "wait_longer";
  if (consume_continue_partial(key)) return "continue_partial";
  if (skipped_agents.contains(key)) return "skip";
  // A decision for another agent stays in the slot until that agent is polled.
  if (pending_agent_decision && !pending_agent_decision->empty() &&
      pending_agent_decision_agent == key) {
    std::string decision = std::move(*pending_agent_decision);
    pending_agent_decision.reset();
    pending_agent_decision_agent.clear();
    // "continue_chat" is reported under the word "continue_anyway"; the separate `continue_anyway`
    // flag is not touched.
    return decision == "continue_chat" ? "continue_anyway" : decision;
  }
  return "pending";
}

// The note counter is not restarted, so a note number kept from before the reset does not match a
// new note.
void PipelineControls::reset() {
  stop_event.clear();
  pause_event.clear();
  resume_event.clear();
  user_paused_ = false;
  paused_since_.reset();
  paused_before_ = {};
  _awaiting_user = false;
  last_phase_card = nullptr;
  {
    std::lock_guard lk(state_mu_);
    pause_reason.set_locked({});
    pause_target_agent.set_locked({});
    waiting_card.set_locked(nullptr);
  }
  // Cleared directly, without `kept()`, so the old keeper is not told of the emptied buffer. The
  // keeper is dropped as well and has to be set again after a reset.
  extra_context.clear();
  sent_notes_.clear();
  keeper_ = nullptr;
  context_arrival_.clear();
  // The counter and the brief line must restart together: an old line at 5 would claim the first
  // five texts of the new count.
  context_arrivals_ = 0;
  brief_line_.reset();
  _config_updates = Record::object();
  pending_agent_decision.reset();
  pending_agent_decision_agent.clear();
  skip_init_verify = false;
  retry_init_verify = false;
  cookie_trust_broken.clear();
  login_pause_timeout_agents.clear();
  hv_blocked.clear();
  {
    std::lock_guard lk(skip_mu_);
    skipped_agents.clear_locked();
    user_skip_taps.clear_locked();
    auto_skip_reasons.clear_locked();
  }
  hv_auto_skipped.clear();
  skipped_phases.clear();
  continue_anyway = false;
  pro_warning_acknowledged = false;
  user_stop = false;
  discarded = false;
  pro_alert_emitted.clear();
  free_tier_consent.clear();
  pro_ack_agents.clear();
  last_pro_agent.set({});
  chat_mode_pending.clear();
  retry_phase_requested.clear();
  retry_agents.clear();
  retry_agents_hard.clear();
  continue_partial_agents.clear();
  poke_agents.clear();
  wait_longer_agents.clear();
}

}  // namespace zv::control
