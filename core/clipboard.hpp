// The operating system's clipboard through its command-line tools (wl-clipboard on Wayland,
// xclip on X11), and the arm-then-poll protocol that tells a fresh copy from a stale one.
#pragma once

#include <asio/awaitable.hpp>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::core {
// --- the machine-wide clipboard lock ---
//
// Every worker's browser on one desktop shares the OS clipboard, so whoever writes it and then
// pastes or reads it back holds this lock from the write to the last read: an advisory flock on
// one file in the state folder and on the state folder itself, which every process of the user
// takes alike. Where the state folder's file system gives no locks, the lock is held on every
// spot of the machine that is there, each again a file and its folder:
// `/run/user/<uid>/zelvane-clipboard.lock` (when that folder is the user's own) and
// `/tmp/zelvane-<uid>/clipboard.lock` (a 0700 folder of the user's). Holding all of them keeps
// two holders apart when the runtime folder comes or goes during a hold; holding the folder as
// well as the file keeps them apart when the file is removed or replaced during a hold (a
// cleaner, a user), since the next taker's new file still sits in a locked folder. Each acquire
// touches what it locked, so no cleaner takes it for old. Where none of them gives a lock, the
// lock is never held.
//
//   ClipboardLock lock = co_await acquire_clipboard_lock();   // throws ClipboardBusy
//   ... write, paste, wait ...
//   lock.release();                                            // or let it go out of scope

// The file the lock is held on first: `.clipboard.lock` in the state folder.
std::filesystem::path _clipboard_lock_path();

// The roots of the machine's spots: the runtime folders' parent and the temporary folder.
struct ClipboardSpotRoots {
  std::filesystem::path runtime = "/run/user";
  std::filesystem::path tmp = "/tmp";
};
extern ClipboardSpotRoots _clipboard_spot_roots;

// How long an acquire tries before it gives up.
inline constexpr std::chrono::seconds CLIPBOARD_LOCK_WAIT{30};

// The lock stayed held by someone else for the whole wait (its text is "clipboard busy"), or
// no folder gives a lock ("clipboard lock unavailable: " and the state folder's reason), or a
// clipboard step was called without a held lock ("clipboard lock not held").
class ClipboardBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether `e` says another holder kept the lock for the whole wait (not a lock that no folder
// gives, nor a step called without the lock).
inline bool held_elsewhere(const ClipboardBusy& e) { return std::string_view(e.what()) == "clipboard busy"; }

struct ClipboardLockAccess;

// A held lock; releasing it (or its end) lets the next holder in. Movable, not copyable. Only
// an acquire makes a held one.
class ClipboardLock {
 public:
  ClipboardLock() = default;
  ClipboardLock(ClipboardLock&& o) noexcept : fds_(std::exchange(o.fds_, {})), hold_(std::exchange(o.hold_, 0)) {}
  ClipboardLock& operator=(ClipboardLock&& o) noexcept;
  ClipboardLock(const ClipboardLock&) = delete;
  ClipboardLock& operator=(const ClipboardLock&) = delete;
  ~ClipboardLock() { release(); }

  bool held() const { return !fds_.empty(); }
  void release();
  // The number of this hold among every taking of the lock on this device (see
  // clipboard_hold_count_path); 0 when it is not held or the count could not be kept.
  std::uint64_t hold() const { return hold_; }

 private:
  friend struct ClipboardLockAccess;
  std::vector<int> fds_;
  std::uint64_t hold_ = 0;
};

// The lock's marks, beside its file in the state folder, read and written by every process of
// the user alike:
// - every taking of the lock counts itself in `.clipboard.holds`, so a holder that finds its
//   hold numbered one above its own last one knows that nobody else had the clipboard between;
// - `.clipboard.late-<platform>` says that a mission of that platform (a site's host name) let
//   the clipboard go without the copy it was sent for, at the epoch time it holds: that copy
//   may still land on the desktop clipboard while the next mission of the platform watches it.
std::filesystem::path clipboard_hold_count_path();
std::filesystem::path late_copy_mark_path(const std::string& platform);

// How long a late-copy mark stands.
inline constexpr std::chrono::seconds LATE_COPY_MARK_TIME{60};

// Leaves the late-copy mark of `platform`, naming `by` (the mission's step, so that its own
// next pass is not kept from its copy): one line, "<epoch ms> <by>", put in place whole (a
// reader sees the old mark or the new one). Failures are said in one WARN line.
void mark_late_copy(const std::string& platform, const std::string& by);
// Whether a late-copy mark of `platform` stands that `by` did not leave: one whose time is
// less than LATE_COPY_MARK_TIME ago. A mark that does not read as one (cut short, garbled), or
// whose time is ahead of the clock, stands for nothing.
bool late_copy_marked(const std::string& platform, const std::string& by);

// Where the clipboard's owner cannot be known, every arming of a mission or a road of a
// research leaves that research's mark for its site, for as long as its copy may still land
// (its watch, the model's turns, its grace): one file per holder (the guard or road that armed)
// beside the lock's file, `.clipboard.arm-<site>~<holder>`, holding "<end epoch ms> <research>",
// put in place whole. While another research's mark of a site stands, a mission or road of that
// site takes only what its own page wrote since its arming. A research never honours its own
// marks. The holder takes its mark back once it has its copy or ends; a mark whose end has
// passed (a holder that died) is removed by whoever reads it.
inline constexpr std::chrono::seconds RESEARCH_MARK_TIME{60};
std::filesystem::path research_mark_path(const std::string& site, const std::string& holder);
// Leaves (or renews) `holder`'s mark of `site` for `research`, ending RESEARCH_MARK_TIME from
// now. Failures are said in one WARN line per process.
void mark_research_copy(const std::string& site, const std::string& research, const std::string& holder);
// Takes `holder`'s mark of `site` back (nothing when there is none).
void take_back_research_copy(const std::string& site, const std::string& holder);
// Whether a mark of `site` that another research than `research` left stands now; the marks
// whose end has passed, or that do not read as marks, are removed on the way.
bool another_research_marked(const std::string& site, const std::string& research);

// A name no other tally of any process has had (the process's id and a count).
std::string _new_clipboard_waits_name();
// The research a tally's copies are this device's copies of: the current run's research id,
// else this process's own name for the research it runs (its pid and a random part, the same
// for every step of the process).
std::string _clipboard_research();

// The waits for the lock of one step (a share link with the missions it runs, an extraction
// tier): each wait that ended without the lock while another holder kept it, through the whole
// wait or until the waiter's own time limit (a mission's cap) or a cancellation ended it, and
// the longest such wait on the wait clock. The step's notice says that wait and counts only
// its own give-ups. The step's missions' guards also keep here every copy they took (each
// input's new texts, oldest first), so that the step finds them when its own cap cut a call
// short. On the loop only.
struct ClipboardWaits {
  // The step's name in late-copy marks (see mark_late_copy): this process's and this tally's,
  // never another's.
  std::string name = _new_clipboard_waits_name();
  // The research whose copies the step takes (see note_taken_copies).
  std::string research = _clipboard_research();
  int give_ups = 0;
  std::chrono::steady_clock::duration longest{};
  std::vector<std::vector<std::string>> copies;
  // The last input hold of the step's missions, for their next input or pass: its number (see
  // ClipboardLock::hold), what the clipboards held before its emptying, and whether its watch
  // ended without a copy.
  std::uint64_t last_hold = 0;
  std::vector<std::string> last_earlier;
  bool last_watch_empty = false;
  // Every text either clipboard held before any emptying of the step (each input of each of
  // its missions, each try of a road's own copy control), oldest first: a clipboard manager's
  // put-back still due from an earlier emptying reads as new to a later arming that found the
  // clipboard empty, so none of them is ever a copy of the step.
  std::vector<std::string> emptied;
  // The end of the bound the step puts around its missions (on the wait clock; none when the
  // time point is the epoch): no mission's grace outlives it.
  std::chrono::steady_clock::time_point ends_by{};
  void gave_up(std::chrono::steady_clock::duration waited) {
    ++give_ups;
    if (waited > longest) longest = waited;
  }
};
using ClipboardWaitsPtr = std::shared_ptr<ClipboardWaits>;

// Takes the lock, trying again every 50 ms on the wait clock while another holder has it, for
// at most CLIPBOARD_LOCK_WAIT of real time (`io_bound`); then throws
// ClipboardBusy("clipboard busy"). The state folder is created when missing; taking the lock
// outside it is said once per process (WARN), as is a lock that no folder gives and a
// temporary folder's spot that is not the user's own (named with its owner). A cancelled
// task's wait ends by cancellation. A wait that gives up is told to `waits` when given.
asio::awaitable<ClipboardLock> acquire_clipboard_lock(ClipboardWaitsPtr waits = nullptr);

// How many acquires of this process have given up because another holder kept the lock: for
// the whole wait, or until the waiter's own time limit (a mission's cap) or a cancellation
// ended the wait. A step that copies compares it before and after to tell that a give-up cost
// it something. Any thread.
std::uint64_t clipboard_busy_give_ups();

// One try, no wait: the held lock, or a lock not held when another holder has it or no folder
// gives one.
ClipboardLock try_clipboard_lock();

// Every read, write and clear of the desktop clipboard takes the held clipboard lock (below) as
// its first argument and refuses with ClipboardBusy("clipboard lock not held") when the lock
// given is not held: no worker reaches the clipboard while another one uses it.


// Says once per process (WARN) that the clipboard still held text after it was emptied.
void _warn_clipboard_not_emptied_once();

// Platform labels for which the missing-tool warning has been logged; only grows.
extern std::set<std::string> _clipboard_tool_missing_warned;

// The clipboard's text, trimmed; the empty text on any failure (never raises for a tool
// failure). Blocks its thread while the tool runs (at most 5 s per tool).
std::string get_clipboard(const ClipboardLock& held);

// Empties the clipboard: wl-copy, and xclip when wl-copy is missing, fails or times out;
// silent on failure. Blocks its thread (at most 5 s per tool).
void clear_clipboard(const ClipboardLock& held);

// What the clipboards held before an arming emptied them, and what stayed there or came back
// while it looked (trimmed, distinct, never empty). None of it is a copy made after the arming,
// however late it shows up again: a desktop's clipboard manager puts its last entry back when
// it sees the clipboard empty, some of them a good while later, so a text that was there before
// the emptying says nothing about the action that followed. A caller that empties the page's
// clipboard too adds what that one held.
struct ArmedClipboard {
  std::vector<std::string> earlier;
  // What the desktop clipboard still held once the arming was done (empty when it emptied).
  std::string left;
  // The hashes (copy_hash) of what other researches took as their copies on this device
  // lately (taken_by_others), when the step's arming added them (step_arming).
  std::vector<std::string> taken;

  // Whether `text` (trimmed) is one of the earlier texts, or another research's copy.
  bool holds(std::string_view text) const;
  // Adds `text` (trimmed) unless it is empty or already there.
  void add(std::string_view text);
};

// Arming: _arm_clipboard_async (below) empties the clipboard right before the action that
// should copy, so that anything new read afterwards came from that action. It first reads what
// the clipboard holds. xclip returns before the owner it leaves behind holds the selection, so
// arming reads back until the clipboard reads empty, for at most ARM_SETTLE; then it looks
// ARM_LOOKS times more, 50 ms apart, for a text put back at once. Gives what the clipboard held
// before the emptying and what stayed or came back while it looked; the caller never takes any
// of it for a new copy. A clipboard that did not stay empty is said in one WARN line per
// process. It is the one arming: every road, mission and test arms through it.
inline constexpr std::chrono::milliseconds ARM_SETTLE{2000};
inline constexpr int ARM_LOOKS = 5;

// --- what a step's armings exclude beyond their own ---
//
// Every copy a research took from the clipboard (a road's own read, a mission's kept copy) is
// noted in `.clipboard.taken` beside the lock's file, which every worker of the user reads and
// writes under the clipboard lock: one line per copy, "<epoch ms> <copy_hash> <research>". For
// TAKEN_COPY_TIME no other research takes the same text: a manager's put-back of it, or a
// sibling's late copy that the sibling took at its next look, is never another research's
// link. A research's own earlier copy stays its own (a Resume that shares the same link
// again). Only the hash of a text is kept, never the text.

inline constexpr std::chrono::minutes TAKEN_COPY_TIME{10};

std::filesystem::path taken_copies_path();

// The SHA-256 of `text` trimmed, in hexadecimal.
std::string copy_hash(std::string_view text);

// Notes `texts` (trimmed, the empty ones left out) as `research`'s copies now, under the held
// lock: the file is read, its entries older than TAKEN_COPY_TIME and the lines that do not
// read as entries (a file cut short or garbled) are left out, and it is put in place whole.
// Failures are said in one WARN line per process.
void note_taken_copies(const ClipboardLock& held, const std::string& research, const std::vector<std::string>& texts);

// The hashes of the copies other researches than `research` took in the last
// TAKEN_COPY_TIME (distinct); none when the file is missing or reads as nothing.
std::vector<std::string> taken_by_others(const std::string& research);

// Widens the arming `armed` just made (or a look without emptying, with `emptying` false) to
// its step: it also excludes every text the step's earlier emptyings found (waits.emptied) and
// every copy another research took lately; an emptying's own earlier texts join the step's.
void step_arming(ArmedClipboard& armed, ClipboardWaits& waits, bool emptying = true);
// What the step excludes before a new arming of its own: its emptyings' texts and the other
// researches' copies.
ArmedClipboard step_exclusions(const ClipboardWaits& waits);

// The forms for coroutines: the same tools run on the blocking pool, so the loop goes on
// while they do. The arming's read-back waits on the wait clock.
asio::awaitable<std::string> get_clipboard_async(const ClipboardLock& held);
asio::awaitable<void> clear_clipboard_async(const ClipboardLock& held);
asio::awaitable<ArmedClipboard> _arm_clipboard_async(const ClipboardLock& held);
// The read on the abandonable pool, waited for at most `bound` of real time; the empty text on
// a time-out (the abandoned read's text goes nowhere).
asio::awaitable<std::string> get_clipboard_within(const ClipboardLock& held, std::chrono::milliseconds bound);

// --- the clipboard's owner ---
//
// Where the desktop names the program that owns its clipboard (on X11 the CLIPBOARD
// selection's owner window, and that window's client process through the X server's X
// Resource extension), a desktop text is a copy of this worker's browser only while that
// browser's process, or one of its descendants, owns it: a clipboard manager's put-back, a
// sibling worker's late copy and the user's own copy are never taken, at any delay. Where it
// cannot (a Wayland session, no X display, an X server without the extension, a display
// reached over TCP, or an X server whose process ids are another namespace's: the server
// names this process with another pid), the owner rule never rejects a text and the time rules
// alone decide. The X libraries (libxcb-res, libxcb, and libxcb-xfixes for the owner's changes)
// are opened on first use; without the first two the device uses the time rules too. Which
// rule the device uses is said once per process.

// What the owner look found. `known` is false where the desktop cannot name the owner (`why`
// says why); `pid` is 0 when the selection has no owner. `change` numbers the owner's change
// the look saw where the X server tells them (XFIXES), 0 where it does not: a text of a
// program that took the selection over right after this browser's copy is still the browser's
// when its page wrote it (a manager keeping the copy, see owner_allows).
struct ClipboardOwner {
  bool known = false;
  std::uint32_t window = 0;
  pid_t pid = 0;
  std::uint64_t change = 0;
  std::string why;
  // Under the owner rule, why the owner's changes are not followed (libxcb-xfixes or the
  // XFIXES extension missing: a manager's take-over is not told); empty where they are.
  std::string unfollowed;
  bool operator==(const ClipboardOwner& o) const {
    return known == o.known && window == o.window && pid == o.pid && change == o.change;
  }
};

// The owner of the desktop clipboard now. Blocks its thread (one short X round trip).
ClipboardOwner clipboard_owner();
// Follows the owner's changes from now on where the desktop tells them (the look
// clipboard_owner makes, without its line about the rule). Blocks its thread.
void follow_clipboard_owner();

// Whether the owner rule holds on this desktop (the first look decides it for the display it
// reads; said once per process), with the reason when it does not.
bool clipboard_owner_rule(std::string* why = nullptr);
// The look clipboard_owner makes, without its line about the rule (for a report that says the
// rule itself). Blocks its thread.
ClipboardOwner clipboard_owner_look();

// Whether `pid` is `root` or one of its descendants (the parent chain read from /proc).
bool process_within(pid_t pid, pid_t root);

// Turns the owner look off: the device uses the time rules as where the owner cannot be known.
// For tests; the look reads this at each call.
extern std::atomic<bool> _clipboard_owner_look_off;

// How `owner` allows a text as a copy of the browser `own` (its process id; 0 for no browser
// known).
enum class OwnerAllows {
  no,   // another program owns the selection
  yes,  // the browser or a descendant owns it; always without the owner rule, or without `own`
  // Another program took the selection over from the browser or a descendant: the owner's
  // changes since the browser's last arming (note_owner_arming) lead back from this owner to the
  // browser's own change with nothing unknown between (one manager or several, at any delay). A
  // manager keeping the browser's copy does that with the copy's text, but so does any program
  // that puts a text of its own after the copy (the user's copy, a sibling's late one): the text
  // is the browser's only when its page wrote it, which the caller asks the page.
  taken_over,
};
OwnerAllows owner_allows(const ClipboardOwner& owner, pid_t own);
// Right after an arming for the browser `own` emptied the clipboards: a change of that browser
// before now leads no take-over back to it. Blocks its thread (one owner look).
void note_owner_arming(pid_t own);
// Whether the browser `own` or a descendant is the owner itself (no take-over counts); false
// without the owner rule or without `own`.
bool owned_by(const ClipboardOwner& owner, pid_t own);

// A desktop text read for the browser `own`, and whether the owner allowed it only through a
// take-over (OwnerAllows::taken_over): then it counts only when the browser's page wrote it.
struct OwnText {
  std::string text;
  bool taken_over = false;
};

// The desktop clipboard's text when the owner allows it for the browser `own` (read around the
// text: owner, text, owner again, the same, allowing it the same way), else the empty text; with
// `own` 0 or without the owner rule, the text as get_clipboard reads it. Blocks its thread.
OwnText get_own_clipboard(const ClipboardLock& held, pid_t own);
asio::awaitable<OwnText> get_own_clipboard_async(const ClipboardLock& held, pid_t own);
// The same read on the abandonable pool, waited for at most `bound` of real time; the empty
// text on a time-out, as get_clipboard_within.
asio::awaitable<OwnText> get_own_clipboard_within(const ClipboardLock& held, std::chrono::milliseconds bound,
                                                  pid_t own);
// The owner look on the blocking pool.
asio::awaitable<ClipboardOwner> clipboard_owner_async();

// Polls the clipboard until a value passes `accept` (any non-empty text when absent).
// Returns (accepted, seen): the first accepted value or empty, and the last non-empty value.
// A value the arming found (`armed`, see _arm_clipboard_async), at whichever read it comes back, is
// no copy and is neither accepted nor seen. Each read runs on the blocking pool.
struct ClipboardPoll {
  int tries = 4;
  double delay = 0.25;  // seconds between reads
  // The browser whose copy is read (its process id): under the owner rule a text only counts
  // while the owner allows it for that browser (get_own_clipboard).
  pid_t own = 0;
  // Where given, a text the owner allows only through a take-over is read and noted here, for
  // the caller to ask the page whether it wrote it (a later read of the same text that the
  // browser's own ownership allows takes it off); without it such a text is no copy.
  std::vector<std::string>* taken_over = nullptr;
};
asio::awaitable<std::pair<std::string, std::string>> _read_clipboard_after_copy(
    const ClipboardLock& held, std::function<bool(const std::string&)> accept = {},
    ClipboardPoll poll = {}, ArmedClipboard armed = ArmedClipboard());

// Logs the missing-tool warning once per platform label.
void _warn_clipboard_tool_missing_once(const std::string& platform_label,
                                       const std::vector<std::string>& tried);

}  // namespace zv::core
