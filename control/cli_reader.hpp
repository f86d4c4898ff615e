// The terminal command reader of a command-line run: r, s and c typed at the terminal become
// the same `_controls` requests as the web app's buttons, chosen by the current pause.
#pragma once

#include <string>

#include "control/commands.hpp"
#include "core/loop.hpp"

namespace zv::control {

// Starts the daemon thread "cli-cmd-reader" when standard input is a terminal; otherwise
// does nothing. Every request is handed to the loop through `post`.
void _start_cli_command_reader(PostFn post = loop_poster());

// Whether a key typed at the terminal can still reach the run: the reader runs and its input
// has not ended. Cards that wait at the terminal take their unanswered end at once without it.
bool _cli_keys_can_come();
// Set while no key can come (before the reader starts, when it cannot, and once its input
// ended); the reader's own state, which tests set too.
core::Event& _cli_keys_closed();
void _set_cli_keys_open(bool open);
// The words a card says where no key can come.
inline constexpr const char* kNoAnswerFromHere =
    "no answer can come from here (standard input is not a terminal or at its end)";

// While a wait that ends at its phase's skip runs with no card (phase 3's audio retry waits,
// phase 0's sign-in checks), `s` typed at the terminal skips it as the key table says; any other
// time, a key with no card waiting for it does nothing.
class SkippableWait {
 public:
  explicit SkippableWait(int phase);
  ~SkippableWait();
  SkippableWait(const SkippableWait&) = delete;
  SkippableWait& operator=(const SkippableWait&) = delete;

 private:
  int before_;
};
// The phase whose skippable wait runs now; -1 when none does.
int _skippable_wait_phase();

// Held by a pause that takes its own unanswered end (the work tab's sign-in pause, the
// verification pause): where input ends during it, that end comes, not the run's stop.
class PauseWithItsOwnEnd {
 public:
  PauseWithItsOwnEnd();
  ~PauseWithItsOwnEnd();
  PauseWithItsOwnEnd(const PauseWithItsOwnEnd&) = delete;
  PauseWithItsOwnEnd& operator=(const PauseWithItsOwnEnd&) = delete;
};

// The run is at the terminal and no key can come.
bool _no_key_can_come();
// True where a card or pause at the terminal can get no answer (the run is at the terminal and
// no key can come); it then says so for `title`: the card takes its unanswered end at once.
bool _no_answer_can_come(const std::string& title);

// One typed line: logs what it does and posts its requests. Lines that are blank do nothing.
void _handle_cli_command(const std::string& line, const PostFn& post);

}  // namespace zv::control
