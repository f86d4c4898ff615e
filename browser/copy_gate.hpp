// The one way to a page step that writes the desktop clipboard: the click of a control that
// copies (a Copy link or Create link button, a publish-and-copy press) or an input action of a
// computer-use mission that may copy. A page's copy lands on the desktop's one clipboard, where
// another worker that holds the clipboard lock may be about to read its own copy back, so such a
// step runs only under the held lock. Without it the step never starts, and the road takes its
// link from the page (a read-only share field, the page's own address) or reports it missing.
//
//   const bool clicked = co_await browser::copying(lock, tag + "Copy link", [&] { return button->click(); });
//
// A mission holds the lock only around its inputs, not for the model's turns: it runs without
// the lock and hands a CopyGuard to the action executor, which asks the guard before and after
// each input action; the guard reads each copy for its mission and keeps it.
//
//   auto guard = std::make_shared<browser::CopyGuard>(tag + "The share mission", waits);
//   opts.copy_guard = guard;                          // the mission's agent loop
//   co_await agent_loop(client, browser, system, mission, opts);
//   std::string link = guard->latest(is_link);        // empty when nothing was copied
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cdp/page.hpp"
#include "core/clipboard.hpp"
#include "core/console.hpp"

namespace zv::browser {

template <class F>
using CopyingValue = typename std::invoke_result_t<F&>::value_type;

// What a gated step gives: for a step without a value, whether it ran; otherwise its value, or
// nothing when it did not run.
template <class F>
using CopyingResult =
    std::conditional_t<std::is_void_v<CopyingValue<F>>, bool, std::optional<CopyingValue<F>>>;

// Logs "<what> not done: it copies to the desktop clipboard, and the clipboard lock is not
// held": the line of a step that copies and was not taken for want of the lock.
void log_not_done(const std::string& what);

// Runs `step()` (a callable giving an awaitable) when `held` is held. Without the held lock it
// logs the not-done line (log_not_done) and runs nothing. What the step raises passes through.
template <class F>
asio::awaitable<CopyingResult<F>> copying(const core::ClipboardLock& held, std::string what, F step) {
  if (!held.held()) {
    log_not_done(what);
    co_return CopyingResult<F>{};
  }
  if constexpr (std::is_void_v<CopyingValue<F>>) {
    co_await step();
    co_return true;
  } else {
    co_return CopyingResult<F>(co_await step());
  }
}

// The page's own clipboard (navigator.clipboard in the page's main world), each call bounded at
// 2 s of real time; without the held lock, or without a page, they do nothing (read the empty
// text). Failures are ignored; a cancellation passes.
asio::awaitable<void> empty_page_clipboard(const core::ClipboardLock& held, cdp::PagePtr page);
asio::awaitable<std::string> read_page_clipboard(const core::ClipboardLock& held, cdp::PagePtr page);

// The browser process of `page` (BrowserContext::pid; 0 when the page has none), and whether
// its window is on the desktop (a headful browser's page clipboard is the desktop's).
struct PageBrowser {
  pid_t pid = 0;
  bool headful = false;
};
PageBrowser browser_of(const cdp::PagePtr& page);

// The page's clipboard as read_page_clipboard gives it, when its text is its own browser's: in
// a headful browser, where the page reads the desktop's clipboard, the owner is read around it
// (core::clipboard_owner) and another program's text reads empty; one the owner allows only
// through a take-over says so (it counts only when the page wrote it). Without the owner rule,
// and in a headless browser, the text as read.
asio::awaitable<core::OwnText> read_own_page_clipboard(const core::ClipboardLock& held, cdp::PagePtr page);

// Empties both clipboards right before an action that should copy: the page's first (in a
// headful browser it is the desktop's), then the desktop's (core::_arm_clipboard_async, which
// looks for a text put back). Gives every text either clipboard held before the emptying and
// what either still held once it was done (what the page's still held is said in the arming's
// one WARN line): none of it is ever a copy of that action. Nothing is done without the held
// lock (the empty set).
asio::awaitable<core::ArmedClipboard> arm_clipboards(const core::ClipboardLock& held, cdp::PagePtr page);

// A share road's own copy control (a Copy link or Create link button), whose copy the road
// reads back itself under the held lock. Its arming empties the clipboards (the desktop's, and
// with `page_too` the page's first) and excludes, beyond what that emptying found, every text
// any earlier emptying of the road's step found (waits, see core::step_arming) and every copy
// another research took on this device. Where another step's late-copy mark of the page's
// site stands (at the arming or at the read), or, where the owner cannot be known, another
// research's mark of it (core::another_research_marked; the road leaves its own at its arming,
// until it takes its copy or ends), only what the page itself wrote since the arming counts, as
// in a mission: another research's late copy on the same platform is never this road's. Under the owner rule the road reads through its own reads (poll, read_desktop,
// read_page), which take a text only while the owner allows it for the page's browser; one
// allowed only because another program took the clipboard over from the browser right after
// its copy is taken only when the page wrote it (a manager keeping the copy, never a program
// that put its own text then). A text the road takes (take) is noted as its research's copy.
//
//   browser::RoadCopy road(page, waits);
//   co_await road.arm(lock);
//   ... click, read with road.armed() and road.poll() (or road.read_desktop, road.read_page) ...
//   if (!text.empty() && co_await road.take(lock, text)) url = text;
class RoadCopy {
 public:
  RoadCopy(cdp::PagePtr page, core::ClipboardWaitsPtr waits);
  // Its reads note into the road itself.
  RoadCopy(const RoadCopy&) = delete;
  RoadCopy& operator=(const RoadCopy&) = delete;
  // Takes its research's mark back (see core::mark_research_copy).
  ~RoadCopy();
  // Nothing is done without the held lock (nothing is then excluded but what the step knows).
  asio::awaitable<void> arm(const core::ClipboardLock& held, bool page_too = false);
  const core::ArmedClipboard& armed() const { return armed_; }
  // The poll of core::_read_clipboard_after_copy for this road's copy (`poll` with the page's
  // browser and the road's note of take-overs), and the one-read forms: the desktop's within
  // `bound` (core::get_own_clipboard_within) and the page's (read_own_page_clipboard).
  core::ClipboardPoll poll(core::ClipboardPoll poll = {});
  asio::awaitable<std::string> read_desktop(const core::ClipboardLock& held, std::chrono::milliseconds bound);
  asio::awaitable<std::string> read_page(const core::ClipboardLock& held);
  // Whether `text`, read after the click, is the control's copy: not one the arming excludes,
  // one the page wrote where the road's read had it only through a take-over, and, under a
  // mark, one the page wrote; a text taken is noted (core::note_taken_copies).
  asio::awaitable<bool> take(const core::ClipboardLock& held, const std::string& text);

 private:
  cdp::PagePtr page_;
  core::ClipboardWaitsPtr waits_;
  PageBrowser browser_;
  std::string site_;
  bool marked_ = false;
  // Where the owner cannot be known (its arming's look): its research's mark, left at its
  // arming under its own holder name, until it takes its copy or ends.
  bool time_rules_ = false;
  bool research_marked_ = false;
  std::string holder_ = core::_new_clipboard_waits_name();
  bool marked_now();
  void take_back();
  core::ArmedClipboard armed_;
  // The texts whose latest read the owner allowed only through a take-over.
  std::vector<std::string> taken_over_;
  void note(const core::OwnText& read);
};

// The clipboard lock of one computer-use mission that may copy. The mission runs without the
// lock; the action executor asks the guard before and after each input action (a click, a key,
// typing, a drag) and nothing else, so the model's turns, retry sleeps, Pauses, scrolls and
// waits never run under it.
//
// Before an input action the guard takes the lock (waiting at most the lock's wait) and
// empties the desktop clipboard and the page's, so that whatever reads non-empty afterwards
// came from this mission. A desktop whose clipboard manager puts its last entry back on every
// emptying keeps a text there: the guard notes what both clipboards held before the emptying
// and what they hold once it is done (and for a short look after it), and a text equal to one
// of those is never a copy of this input. After the action it keeps the lock while a copy may
// still land: a "create link, then copy" control waits for its site's server first, so the
// guard watches both clipboards until LATE_COPY_WAIT has passed after the action (on the wait
// clock, whole under a cut clock: the site's answer is real time). Every new text that landed
// is kept for this mission (copies()), and the lock goes before the model's next turn, copy or
// not.
//
// What bounds one hold: the look at both clipboards and their emptying (the arming's settle,
// ARM_SETTLE, and its looks after it), the input itself (each browser command is bounded by
// the command time-out, 30 s unless set otherwise), the executor's settle and its screenshot,
// then the watch, which ends LATE_COPY_WAIT after the input and never later than HOLD_CAP after
// the lock's taking. So a hung renderer can keep the lock for about a minute; a sibling that
// waits past the lock's own wait (30 s) gives up and says "clipboard busy". The callers take
// the mission's copy from the guard, never from the clipboard after the mission, and look at it
// on every way the mission ends, its cap included.
//
// When the lock is not had within its wait (another holder kept it, or no folder gives one),
// the action is not done, the mission is to end, and every later input is refused at once: the
// lock is not waited for twice in one mission. A wait that the mission's own cap ends is said
// in one WARN line and ends the mission by its time-out. Each wait that ends without the lock
// is told to `waits` (the step's tally) when one is given, and every copy the guard keeps is
// kept in that tally too (ClipboardWaits::copies), so a step whose cap cut a call short still
// finds what the call's missions copied. On the loop only.
//
// Where the desktop names the clipboard's owner (core::clipboard_owner), a desktop text, and
// a headful page's clipboard text, counts only while the page's own browser process or a
// descendant owns the clipboard (read around the text): a manager's put-back, a sibling
// worker's late copy and the user's own copy are never the mission's, at any delay. A text whose
// owner took the clipboard over from the browser right after its copy (core::OwnerAllows::
// taken_over) counts only when the page wrote it: a manager keeping the copy, never the user's
// copy or another program's text landing then.
//
// Every arming excludes, beyond what its own emptying found, what each earlier emptying of the
// mission's step found (its other inputs, its other missions, its road's own copy controls)
// and what another research took as its copy on this device lately (core::step_arming); so
// does the grace.
//
// A copy that lands after its watch is still its own mission's, and no other's:
// - when the mission's step had the clipboard last (no other holder took the lock since its
//   last input's hold, see ClipboardLock::hold), a new text found on the clipboard at its next
//   input, or at its next pass's first one, landed there from that earlier input: it is kept as
//   that input's copy, not taken for "not new";
// - a mission whose last input's watch saw no copy takes the clipboard once more at its end
//   (finish) and looks without emptying either: what landed since that input, or lands during
//   GRACE, is the mission's copy. When another holder has the clipboard then, the mission
//   leaves its mark (below) and waits up to GRACE for it, inside the grace's bound; when another
//   holder had it since that input, only what the mission's own page wrote since counts. The
//   grace ends within HOLD_CAP of the last input's taking and GRACE_MARGIN before the mission's
//   own cap (ends_by) and before the bound its step puts around it (ClipboardWaits::ends_by);
// - what its own page wrote (its own-copies list) after an input whose watch saw no copy is that
//   input's copy at the mission's next input, before the arming starts the list anew, and in its
//   grace, when the clipboard no longer holds it, whoever held the clipboard meanwhile (checked
//   by the step's exclusions as any copy, and noted as the research's copy);
// - where the owner cannot be known, every arming leaves its research's mark of the page's site
//   (core::mark_research_copy), taken back once the mission has its copy or ends: while another
//   research's mark stands, the mission takes only what its own page wrote;
// - when it lets the clipboard go without its copy (or ends without one any other way: its
//   cap, a failure), it leaves the late-copy mark of its page's site beside the lock's file
//   (core::mark_late_copy): for LATE_COPY_MARK_TIME any other step's mission on that site
//   takes only what its own page wrote (navigator.clipboard.writeText or write, a copy event),
//   not what only the desktop's clipboard holds; a mark left while a watch runs counts for all
//   that watch saw.
class CopyGuard {
 public:
  // How long after an input a copy it made is still waited for.
  static constexpr std::chrono::milliseconds LATE_COPY_WAIT{2000};
  // The latest end of one input's watch, from the lock's taking.
  static constexpr std::chrono::seconds HOLD_CAP{20};
  // How long a mission that ended without its copy keeps the clipboard for it (its sleeps
  // between looks on the wait clock), and how long before the mission's own cap that ends.
  static constexpr std::chrono::seconds GRACE{3};
  static constexpr std::chrono::seconds GRACE_MARGIN{1};

  // One input's copy: the newest text each clipboard read (trimmed) once it had landed (either
  // may be empty), and every new text that landed after the input, oldest first.
  struct Copy {
    std::string page, desktop;
    std::vector<std::string> texts;
  };

  // `what` names the mission in log lines ("[Gemini] The share mission").
  // `copies`: the mission is sent to copy (false for one that only works beside a control that
  // copies: it leaves no mark).
  explicit CopyGuard(std::string what, core::ClipboardWaitsPtr waits = nullptr, bool copies = true)
      : what_(std::move(what)),
        waits_(waits ? std::move(waits) : std::make_shared<core::ClipboardWaits>()),
        copies_sent_(copies) {}
  CopyGuard(const CopyGuard&) = delete;
  CopyGuard& operator=(const CopyGuard&) = delete;
  // Takes its research's mark back.
  ~CopyGuard();

  // Before an input action `action` on `page`: true when it may be done (the lock held, the
  // clipboards emptied when the lock was taken now); false when it must not (the lock not had;
  // one WARN line naming the action, the first time). After a true answer the caller ends the
  // input with after_input, or with end_input on a way out that skips it.
  asio::awaitable<bool> before_input(cdp::PagePtr page, std::string action);
  // After that action: watches for its copy up to LATE_COPY_WAIT, keeps what landed, and lets
  // the lock go.
  asio::awaitable<void> after_input(cdp::PagePtr page);
  // Lets the input's hold go without looking (a failed or cancelled input).
  void end_input();
  // At the mission's end (after its loop's last turn), once: the grace (unless `look` is
  // false: a stopped mission ends at once), then the mark above.
  asio::awaitable<void> finish(cdp::PagePtr page, bool look = true);
  // The mission's own cap ends it at `when` (on the wait clock): the grace ends before it.
  void ends_by(std::chrono::steady_clock::time_point when);
  // The mission ended without its last turn (its cap, a failure, a cancellation): the mark
  // when it has no copy. Once, like finish.
  void abandon();

  // A copy landed during the mission.
  bool copied() const { return !copies_.empty(); }
  // Every copy of the mission, oldest first.
  const std::vector<Copy>& copies() const { return copies_; }
  // The mission's copied text (trimmed) that `accept` takes (any non-empty text without one):
  // that of the newest input whose watch saw exactly one such text. An input after which two
  // different such texts landed (another page's late copy beside this one's) is not taken.
  // Empty when none.
  std::string latest(const std::function<bool(const std::string&)>& accept = {}) const;
  // The longest copied text (trimmed), in characters, of at least `min_chars`: of the inputs
  // whose watch saw exactly one such text (as with latest, two different ones after one input
  // are another page's copy beside this one's, and neither is taken). Empty when none.
  std::string longest(size_t min_chars = 0) const;
  // An input was refused for want of the lock: the mission is to end.
  bool refused() const { return refused_; }
  // The lock is held now (only between before_input and the end of that input).
  bool holding() const { return lock_.held(); }

 private:
  std::string what_;
  core::ClipboardWaitsPtr waits_;
  core::ClipboardLock lock_;
  std::chrono::steady_clock::time_point taken_{};
  int inputs_ = 0;  // inputs between their before_input and their end
  std::vector<Copy> copies_;
  // What the clipboards held before the emptying and once it was done (arm_clipboards): never
  // a copy of this hold's input.
  core::ArmedClipboard left_;
  bool refused_ = false;
  bool copies_sent_ = true;
  bool finished_ = false;
  int inputs_made_ = 0;
  bool watched_ = false;  // the hold being let go had its watch
  // A late-copy mark of the page's site stood when the lock was taken: only the page's own
  // writes count.
  bool marked_ = false;
  bool mark_left_ = false;
  // This mission's last input let the clipboard go without a copy: what its page wrote since is
  // that input's copy (keep_written), at its next input's arming or in its grace.
  bool owes_copy_ = false;
  // Where the owner cannot be known (the last arming's look): the research's mark this guard
  // left at its armings (core::mark_research_copy), taken back once it has its copy or ends.
  bool time_rules_ = false;
  bool research_marked_ = false;
  std::string holder_ = core::_new_clipboard_waits_name();
  void take_back();
  std::string site_;
  std::chrono::steady_clock::time_point ends_by_{};
  // The page's browser (its process owns the mission's copies), and the clipboard's owner once
  // the hold's emptying was done (or its grace began): a text this browser owns since, when
  // another owned it then, is a new copy even when an earlier one had the same text.
  PageBrowser browser_;
  core::ClipboardOwner armed_owner_;
  // Whether the browser owns the clipboard now and did not when the hold's emptying was done
  // (or another program took it over from the browser since, with `text`, which the page wrote:
  // it is in `own`).
  asio::awaitable<bool> owned_since_arming(const std::string& text, const std::vector<std::string>& own);

  // Whether another step's late-copy mark of the page's site stands (looked up until it does).
  bool marked_now();
  // The mark of a mission sent to copy that made inputs and has no copy; once. `waiting`: left
  // before its grace waits for the lock, not at its end.
  void leave_mark(bool waiting = false);

  void keep(Copy c);
  // Right after the lock's taking: empties both clipboards for this hold (left_) and, when
  // `late_may_be_ours`, keeps as the last input's copy what landed since the step's last hold.
  asio::awaitable<void> arm_hold(cdp::PagePtr page, bool late_may_be_ours);
  // Keeps as the last input's copy the newest text of `written` (what the page wrote since that
  // input's arming) unless the arming's exclusions or `before` hold it.
  void keep_written(const std::vector<std::string>& written, const core::ArmedClipboard& before);
  // Keeps as the last input's copy the texts of `found` that were not there before its
  // emptying nor are held by `before` (the step's earlier emptyings' texts and the other
  // researches' copies; under a mark, only those in `own`, the page's own writes).
  void keep_late(const std::vector<std::string>& found, const std::vector<std::string>& own,
                 const core::ArmedClipboard& before);
  // The grace of a mission whose last watch saw no copy (see finish).
  asio::awaitable<void> grace(cdp::PagePtr page);
  // The watch of one hold until `deadline`, or until its sleeps between looks make `sleeps`:
  // every new text, excluding `not_new`; under a mark, only what the page itself wrote. With
  // `whole_passes` (how long a look took just before) it ends by `deadline` itself: it begins no
  // look that the longest one so far would carry past it.
  asio::awaitable<void> watch(cdp::PagePtr page, std::chrono::steady_clock::time_point deadline,
                              core::ArmedClipboard not_new, Copy& seen,
                              std::chrono::steady_clock::duration sleeps = kNoSleepCap,
                              std::optional<std::chrono::steady_clock::duration> whole_passes = std::nullopt);
  static constexpr std::chrono::steady_clock::duration kNoSleepCap = std::chrono::steady_clock::duration::max();
  // Lets the hold go and tells the step's tally how it ended.
  void let_go(bool without_copy);
  // Keeps what a watch saw and lets the clipboard go; the input saw no copy when the watch saw
  // none and nothing was found before it (`found_before`).
  void end_watch(Copy seen, bool found_before);
};

// The same choice over copies kept elsewhere (a step's tally): of `copies` (each one input's
// new texts, oldest input first), the text of the newest input that saw exactly one text
// `accept` takes; an input with two different such texts is said in one line under `what` and
// skipped. Empty when none.
std::string latest_copy(const std::vector<std::vector<std::string>>& copies,
                        const std::function<bool(const std::string&)>& accept, const std::string& what);

using CopyGuardPtr = std::shared_ptr<CopyGuard>;

}  // namespace zv::browser
