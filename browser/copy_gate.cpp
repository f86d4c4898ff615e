#include "browser/copy_gate.hpp"

#include <algorithm>
#include <chrono>

#include "browser/page_script.hpp"
#include "cdp/browser_context.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace zv::browser {

using namespace std::chrono_literals;

namespace {
constexpr cdp::Millis kPageClipboardWait{2000};
constexpr std::chrono::milliseconds kDesktopReadWait = 3s;
// Between two looks for a late copy.
constexpr std::chrono::milliseconds kLatePoll = 200ms;
}  // namespace

void log_not_done(const std::string& what) {
  core::log(what + " not done: it copies to the desktop clipboard, and the clipboard lock is not held");
}

asio::awaitable<void> empty_page_clipboard(const core::ClipboardLock& held, cdp::PagePtr page) {
  if (!held.held() || !page) co_return;
  try {
    (void)co_await page->evaluate("() => navigator.clipboard.writeText('')", kPageClipboardWait);
  } catch (...) {
    (void)ordinary_failure_text();
  }
}

asio::awaitable<std::string> read_page_clipboard(const core::ClipboardLock& held, cdp::PagePtr page) {
  if (!held.held() || !page) co_return std::string();
  try {
    const Record r = co_await page->evaluate("() => navigator.clipboard.readText()", kPageClipboardWait);
    if (r.is_string()) co_return r.get<std::string>();
  } catch (...) {
    (void)ordinary_failure_text();
  }
  co_return std::string();
}

PageBrowser browser_of(const cdp::PagePtr& page) {
  PageBrowser out;
  if (!page) return out;
  try {
    if (auto context = page->context()) {
      out.pid = context->pid();
      out.headful = !context->options().headless;
    }
  } catch (...) {
    (void)ordinary_failure_text();
  }
  return out;
}

asio::awaitable<core::OwnText> read_own_page_clipboard(const core::ClipboardLock& held, cdp::PagePtr page) {
  if (!held.held() || !page) co_return core::OwnText{};
  const PageBrowser browser = browser_of(page);
  core::OwnText out;
  if (!browser.headful || browser.pid <= 0) {
    out.text = co_await read_page_clipboard(held, page);
    co_return out;
  }
  // The page reads in any case: a page may act on its read.
  const core::ClipboardOwner before = co_await core::clipboard_owner_async();
  std::string text = co_await read_page_clipboard(held, page);
  if (!before.known) {
    out.text = std::move(text);
    co_return out;
  }
  const core::ClipboardOwner after = co_await core::clipboard_owner_async();
  const core::OwnerAllows allows = core::owner_allows(before, browser.pid);
  if (!(after == before) || allows == core::OwnerAllows::no) co_return out;
  out.text = std::move(text);
  out.taken_over = allows == core::OwnerAllows::taken_over;
  co_return out;
}

asio::awaitable<core::ArmedClipboard> arm_clipboards(const core::ClipboardLock& held, cdp::PagePtr page) {
  core::ArmedClipboard armed;
  if (!held.held()) co_return armed;
  // Both are read before either is emptied: in a headful browser the page's emptying empties
  // the desktop's too, and a page that is refused its clipboard reads nothing.
  armed.add(co_await core::get_clipboard_async(held));
  armed.add(co_await read_page_clipboard(held, page));
  co_await empty_page_clipboard(held, page);
  core::ArmedClipboard desktop = co_await core::_arm_clipboard_async(held);
  for (const auto& t : desktop.earlier) armed.add(t);
  armed.left = std::move(desktop.left);
  const std::string on_page = core::strip(co_await read_page_clipboard(held, page));
  if (!on_page.empty()) {
    if (!armed.holds(on_page)) core::_warn_clipboard_not_emptied_once();
    armed.add(on_page);
  }
  if (const pid_t own = browser_of(page).pid; own > 0) co_await core::run_blocking([own] { core::note_owner_arming(own); });
  co_return armed;
}

namespace {

bool holds(const std::vector<std::string>& texts, const std::string& v) {
  return std::find(texts.begin(), texts.end(), v) != texts.end();
}

// What the page itself writes to the clipboard (navigator.clipboard.writeText and write, and
// copy events: the text they set, or what was selected), kept in the page's main world from
// the first call on; each call empties the list.
constexpr const char* kOwnCopiesHook = R"JS(() => {
  const w = window;
  if (!w.__zvOwnCopies) {
    w.__zvOwnCopies = [];
    const own = (t) => { if (t) w.__zvOwnCopies.push(String(t)); };
    const c = navigator.clipboard;
    if (c && c.writeText) {
      const writeText = c.writeText.bind(c);
      c.writeText = (t) => { own(t); return writeText(t); };
    }
    if (c && c.write) {
      const write = c.write.bind(c);
      c.write = (items) => {
        try {
          for (const item of items || [])
            if (item && item.types && item.types.includes('text/plain'))
              item.getType('text/plain').then((b) => b.text()).then(own, () => {});
        } catch (e) {}
        return write(items);
      };
    }
    w.addEventListener('copy', (e) => {
      let t = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
      const x = e.target;
      if (!t && x && typeof x.value === 'string' && typeof x.selectionStart === 'number')
        t = x.value.substring(x.selectionStart, x.selectionEnd);
      own(t || String(document.getSelection() || ''));
    });
  }
  w.__zvOwnCopies.length = 0;
  return true;
})JS";
constexpr const char* kOwnCopies = "() => (window.__zvOwnCopies || []).map(String)";

asio::awaitable<std::vector<std::string>> own_copies(cdp::PagePtr page) {
  std::vector<std::string> out;
  if (!page) co_return out;
  try {
    const Record r = co_await page->evaluate(kOwnCopies, kPageClipboardWait);
    if (r.is_array())
      for (const auto& v : r)
        if (v.is_string()) out.push_back(core::strip(v.get<std::string>()));
  } catch (...) {
    (void)ordinary_failure_text();
  }
  co_return out;
}

asio::awaitable<void> hook_own_copies(cdp::PagePtr page) {
  if (!page) co_return;
  try {
    (void)co_await page->evaluate(kOwnCopiesHook, kPageClipboardWait);
  } catch (...) {
    (void)ordinary_failure_text();
  }
}

std::string site_of(const cdp::PagePtr& page) {
  if (!page) return std::string();
  try {
    return core::to_lower_ascii(core::url_hostname(page->url()).value_or(std::string()));
  } catch (...) {
    (void)ordinary_failure_text();
  }
  return std::string();
}

// Whether a read's text may be the browser's copy: the owner allowed it without a take-over,
// or the page wrote it (`own`). Another program's text right after the browser's copy is not.
bool browsers(const core::OwnText& read, const std::vector<std::string>& own) {
  return !read.taken_over || holds(own, core::strip(read.text));
}

// Keeps of `seen` only what the page itself wrote.
void own_only(CopyGuard::Copy& seen, const std::vector<std::string>& own) {
  std::erase_if(seen.texts, [&](const std::string& t) { return !holds(own, t); });
  if (!holds(own, seen.page)) seen.page.clear();
  if (!holds(own, seen.desktop)) seen.desktop.clear();
}

}  // namespace

RoadCopy::RoadCopy(cdp::PagePtr page, core::ClipboardWaitsPtr waits)
    : page_(std::move(page)),
      waits_(waits ? std::move(waits) : std::make_shared<core::ClipboardWaits>()),
      browser_(browser_of(page_)),
      site_(site_of(page_)) {}

asio::awaitable<void> RoadCopy::arm(const core::ClipboardLock& held, bool page_too) {
  armed_ = {};
  if (held.held()) {
    if (page_too)
      armed_ = co_await arm_clipboards(held, page_);
    else
      armed_ = co_await core::_arm_clipboard_async(held);
    if (const pid_t own = browser_.pid; own > 0 && !page_too)
      co_await core::run_blocking([own] { core::note_owner_arming(own); });
    core::step_arming(armed_, *waits_);
    co_await hook_own_copies(page_);
    // Where the owner cannot be known, this research's copy may land while another's looks.
    time_rules_ = !(co_await core::clipboard_owner_async()).known;
    if (time_rules_ && !site_.empty()) {
      core::mark_research_copy(site_, waits_->research, holder_);
      research_marked_ = true;
    }
  } else {
    core::step_arming(armed_, *waits_, false);
  }
  marked_ = false;
  (void)marked_now();
}

RoadCopy::~RoadCopy() { take_back(); }

void RoadCopy::take_back() {
  if (!research_marked_) return;
  research_marked_ = false;
  core::take_back_research_copy(site_, holder_);
}

bool RoadCopy::marked_now() {
  if (!marked_ && !site_.empty())
    marked_ = core::late_copy_marked(site_, waits_->name) ||
              (time_rules_ && core::another_research_marked(site_, waits_->research));
  return marked_;
}

void RoadCopy::note(const core::OwnText& read) {
  const std::string v = core::strip(read.text);
  if (v.empty()) return;
  std::erase(taken_over_, v);
  if (read.taken_over) taken_over_.push_back(v);
}

core::ClipboardPoll RoadCopy::poll(core::ClipboardPoll poll) {
  poll.own = browser_.pid;
  poll.taken_over = &taken_over_;
  return poll;
}

asio::awaitable<std::string> RoadCopy::read_desktop(const core::ClipboardLock& held, std::chrono::milliseconds bound) {
  if (!held.held()) co_return std::string();
  const core::OwnText read = co_await core::get_own_clipboard_within(held, bound, browser_.pid);
  note(read);
  co_return read.text;
}

asio::awaitable<std::string> RoadCopy::read_page(const core::ClipboardLock& held) {
  const core::OwnText read = co_await read_own_page_clipboard(held, page_);
  note(read);
  co_return read.text;
}

asio::awaitable<bool> RoadCopy::take(const core::ClipboardLock& held, const std::string& text) {
  const std::string v = core::strip(text);
  if (v.empty() || armed_.holds(v)) co_return false;
  if (holds(taken_over_, v) && !holds(co_await own_copies(page_), v)) {
    core::log("[clipboard] A text another program put on the clipboard right after this browser's copy is not the "
              "page's copy");
    co_return false;
  }
  if (marked_now() && !holds(co_await own_copies(page_), v)) {
    core::log("[clipboard] A text on the clipboard that the page did not write is not its copy (another mission on " +
              site_ + " may still copy late)");
    co_return false;
  }
  if (held.held()) core::note_taken_copies(held, waits_->research, {v});
  take_back();
  co_return true;
}

bool CopyGuard::marked_now() {
  if (!marked_ && !site_.empty())
    marked_ = core::late_copy_marked(site_, waits_->name) ||
              (time_rules_ && core::another_research_marked(site_, waits_->research));
  return marked_;
}

CopyGuard::~CopyGuard() { take_back(); }

void CopyGuard::take_back() {
  if (!research_marked_) return;
  research_marked_ = false;
  core::take_back_research_copy(site_, holder_);
}

asio::awaitable<bool> CopyGuard::before_input(cdp::PagePtr page, std::string action) {
  if (lock_.held()) {
    // Another input of this mission holds it right now (the vision leg's calls may overlap):
    // its copy is not to be emptied away.
    ++inputs_;
    co_return true;
  }
  if (refused_) co_return false;
  try {
    lock_ = co_await core::acquire_clipboard_lock(waits_);
  } catch (const core::ClipboardBusy& e) {
    refused_ = true;
    core::log(what_ + ": '" + action + "' not done: it may copy to the desktop clipboard, and the clipboard lock was "
                  "not had (" + e.what() + ") — the mission ends",
              "WARN");
    co_return false;
  } catch (...) {
    // The mission's own time ran out while the lock was held elsewhere.
    refused_ = true;
    core::log(what_ + ": '" + action + "' not done: the mission ended while it waited for the clipboard lock",
              "WARN");
    throw;
  }
  taken_ = core::wait_clock().now();
  ++inputs_;
  ++inputs_made_;
  // Nobody else had the clipboard since the step's last hold let it go, and that hold's watch
  // saw no copy: what landed on the clipboard since is that hold's late copy.
  const bool late_may_be_ours =
      waits_->last_hold != 0 && lock_.hold() == waits_->last_hold + 1 && waits_->last_watch_empty;
  if (site_.empty()) site_ = site_of(page);
  if (browser_.pid <= 0) browser_ = browser_of(page);
  try {
    co_await arm_hold(page, late_may_be_ours);
  } catch (...) {
    end_input();
    throw;
  }
  co_return true;
}

asio::awaitable<void> CopyGuard::arm_hold(cdp::PagePtr page, bool late_may_be_ours) {
  left_ = {};
  marked_ = false;
  // What the page wrote since this mission's last input, which saw no copy, before this hold's
  // hook starts the list anew: that input's copy even when another holder's emptying took it
  // off the clipboard meanwhile.
  const bool owed = owes_copy_;
  owes_copy_ = false;
  std::vector<std::string> written_since;
  if (owed) written_since = co_await own_copies(page);
  const size_t kept_before = copies_.size();
  // Under another mission's mark, only what this page wrote since its last hold may be its
  // late copy (read before the emptying starts the page's list anew).
  std::vector<std::string> own;
  if (late_may_be_ours && marked_now()) own = co_await own_copies(page);
  // Where the desktop names the owner, only what the owner allows for this browser now may be
  // that late copy; what another program took it over with, only when the page wrote it.
  std::optional<std::vector<std::string>> owned;
  if (late_may_be_ours && browser_.pid > 0 && (co_await core::clipboard_owner_async()).known) {
    const core::OwnText read = co_await core::get_own_clipboard_async(lock_, browser_.pid);
    const core::OwnText page_read = co_await read_own_page_clipboard(lock_, page);
    std::vector<std::string> written;
    if (read.taken_over || page_read.taken_over) written = co_await own_copies(page);
    owned.emplace();
    for (const auto& r : {read, page_read})
      if (browsers(r, written)) owned->push_back(core::strip(r.text));
    std::erase(*owned, std::string());
  }
  // What the step's earlier emptyings found, and what other researches took, before this
  // hold's own emptying joins them: none of it is the last input's late copy either.
  const core::ArmedClipboard before = core::step_exclusions(*waits_);
  // Only a copy made from here on counts: what either clipboard held before is not this
  // mission's, and neither is what a desktop's clipboard manager puts back once they are
  // emptied, however late it does, nor a put-back still due from any earlier emptying of the
  // step, nor another research's copy.
  left_ = co_await arm_clipboards(lock_, page);
  std::vector<std::string> found = left_.earlier;
  core::step_arming(left_, *waits_);
  armed_owner_ = co_await core::clipboard_owner_async();
  co_await hook_own_copies(page);
  // Where the owner cannot be known, this mission's copy may land while another research's
  // mission or road looks: its mark stands from here until the mission has its copy or ends.
  time_rules_ = !armed_owner_.known;
  if (time_rules_ && copies_sent_ && !copied() && !site_.empty()) {
    core::mark_research_copy(site_, waits_->research, holder_);
    research_marked_ = true;
  }
  if (late_may_be_ours) {
    if (owned) std::erase_if(found, [&](const std::string& t) { return !holds(*owned, t); });
    keep_late(found, own, before);
  }
  if (owed && copies_.size() == kept_before) keep_written(written_since, before);
}

void CopyGuard::keep_written(const std::vector<std::string>& written, const core::ArmedClipboard& before) {
  const auto newest = std::find_if(written.rbegin(), written.rend(), [](const std::string& t) { return !t.empty(); });
  if (newest == written.rend()) return;
  // A text that was there before the last input's emptying, another research's copy and a
  // put-back of any earlier emptying of the step are no copy, whoever wrote them.
  if (holds(waits_->last_earlier, *newest) || before.holds(*newest)) return;
  core::log(what_ + ": its page copied after its input's watch, and the clipboard no longer holds it — the page's "
                "own copy is kept for that input");
  keep(Copy{.texts = {*newest}});
}

asio::awaitable<bool> CopyGuard::owned_since_arming(const std::string& text, const std::vector<std::string>& own) {
  // The arming's own emptying may take the selection from the browser right after the page's:
  // only the browser itself owning it then counts.
  if (!armed_owner_.known || browser_.pid <= 0 || core::owned_by(armed_owner_, browser_.pid)) co_return false;
  const core::ClipboardOwner now = co_await core::clipboard_owner_async();
  if (!now.known) co_return false;
  const core::OwnerAllows allows = core::owner_allows(now, browser_.pid);
  co_return allows == core::OwnerAllows::yes || (allows == core::OwnerAllows::taken_over && holds(own, text));
}

void CopyGuard::keep_late(const std::vector<std::string>& found, const std::vector<std::string>& own,
                          const core::ArmedClipboard& before) {
  Copy late;
  for (const auto& t : found)
    if (!holds(waits_->last_earlier, t) && !before.holds(t) && (!marked_ || holds(own, t))) late.texts.push_back(t);
  if (late.texts.empty()) return;
  core::log(what_ + ": a copy landed after its input's watch, while nobody else had the clipboard — it is "
                "kept for that input");
  keep(std::move(late));
}

void CopyGuard::keep(Copy c) {
  if (c.texts.empty()) return;
  // Another research on this device never takes them for its own.
  if (lock_.held()) core::note_taken_copies(lock_, waits_->research, c.texts);
  waits_->copies.push_back(c.texts);
  copies_.push_back(std::move(c));
  take_back();
}

void CopyGuard::end_input() {
  if (inputs_ > 0) --inputs_;
  if (inputs_ > 0) return;
  if (lock_.held()) {
    waits_->last_hold = lock_.hold();
    waits_->last_earlier = left_.earlier;
    // A hold let go without its watch (a failed or cancelled input) saw no copy.
    if (!watched_) waits_->last_watch_empty = true;
    owes_copy_ = waits_->last_watch_empty;
  }
  watched_ = false;
  lock_.release();
}

void CopyGuard::let_go(bool without_copy) {
  if (inputs_ <= 1) {
    waits_->last_watch_empty = without_copy;
    watched_ = true;
  }
  end_input();
}

asio::awaitable<void> CopyGuard::watch(cdp::PagePtr page, std::chrono::steady_clock::time_point deadline,
                                       core::ArmedClipboard not_new, Copy& seen,
                                       std::chrono::steady_clock::duration sleeps,
                                       std::optional<std::chrono::steady_clock::duration> whole_passes) {
  auto& clock = core::wait_clock();
  std::chrono::steady_clock::duration slept{};
  // The longest pass of reads so far (a watch that ends by its deadline begins no pass it could
  // not finish by then: on a busy machine one pass takes long).
  auto longest = whole_passes.value_or(std::chrono::steady_clock::duration::zero());
  if (whole_passes && clock.now() + longest >= deadline) co_return;
  std::vector<std::string> own;
  auto note = [&](std::string v, std::string& newest, bool fresh) {
    v = core::strip(v);
    // Empty, or what the emptying left: no copy of this input (unless this browser wrote it
    // anew since).
    if (v.empty() || (not_new.holds(v) && !fresh)) return;
    if (!holds(seen.texts, v)) seen.texts.push_back(v);
    newest = std::move(v);
  };
  try {
    for (;;) {
      const auto pass_began = clock.now();
      core::OwnText read;
      try {
        read = co_await core::get_own_clipboard_within(lock_, kDesktopReadWait, browser_.pid);
      } catch (...) {
        (void)ordinary_failure_text();
      }
      const core::OwnText page_read = co_await read_own_page_clipboard(lock_, page);
      own = co_await own_copies(page);
      // What another program took the clipboard over with right after this browser's copy is
      // the input's copy only when the page wrote it: a manager keeping the copy, not the
      // user's copy or another program's text landing then.
      std::string desktop = browsers(read, own) ? read.text : std::string();
      std::string on_page = browsers(page_read, own) ? page_read.text : std::string();
      // A text the emptying left, which this browser has since written anew: its copy.
      bool fresh = false;
      if (!core::strip(desktop).empty() && not_new.holds(desktop))
        fresh = co_await owned_since_arming(core::strip(desktop), own);
      // Every new text of either clipboard is kept for the input, and the newest of each. A
      // control that copies two different texts in one watch gives neither (sole_copies): the
      // second could be another page's late copy.
      note(std::move(on_page), seen.page, fresh && browser_.headful);
      note(std::move(desktop), seen.desktop, fresh);
      // A mark left while this watch runs counts for what it saw before too.
      if (marked_now()) own_only(seen, own);
      longest = std::max(longest, clock.now() - pass_began);
      if (clock.now() >= deadline || slept >= sleeps) break;
      if (whole_passes && clock.now() + kLatePoll + longest >= deadline) break;
      co_await clock.sleep(kLatePoll);
      slept += kLatePoll;
    }
  } catch (...) {
    if (marked_now()) own_only(seen, own);
    throw;
  }
}

asio::awaitable<void> CopyGuard::after_input(cdp::PagePtr page) {
  if (!lock_.held()) {
    end_input();
    co_return;
  }
  auto& clock = core::wait_clock();
  // The site's answer before a late copy is real time: the wait is whole on any clock.
  const auto deadline = std::min(clock.now() + core::io_bound(LATE_COPY_WAIT), taken_ + core::io_bound(HOLD_CAP));
  Copy seen;
  try {
    co_await watch(page, deadline, left_, seen);
  } catch (...) {
    // The mission's cap (or a cancellation) cut the watch short: what had landed is still this
    // mission's copy.
    end_watch(std::move(seen), false);
    throw;
  }
  end_watch(std::move(seen), false);
}

void CopyGuard::end_watch(Copy seen, bool found_before) {
  const bool none = seen.texts.empty() && !found_before;
  keep(std::move(seen));
  let_go(none);
}

asio::awaitable<void> CopyGuard::finish(cdp::PagePtr page, bool look) {
  if (finished_ || inputs_ > 0) co_return;
  finished_ = true;
  try {
    if (look) co_await grace(page);
  } catch (...) {
    leave_mark();
    take_back();
    throw;
  }
  leave_mark();
  take_back();
}

void CopyGuard::ends_by(std::chrono::steady_clock::time_point when) { ends_by_ = when; }

asio::awaitable<void> CopyGuard::grace(cdp::PagePtr page) {
  // Only a mission sent to copy that made inputs and whose last watch saw nothing.
  if (!copies_sent_ || copied() || refused_ || inputs_made_ == 0 || waits_->last_hold == 0 ||
      !waits_->last_watch_empty)
    co_return;
  auto& clock = core::wait_clock();
  // Inside the last hold's cap, so a sibling that began waiting then still has the lock well
  // within its own wait, and never past the mission's own cap.
  auto until = taken_ + core::io_bound(HOLD_CAP);
  // And inside every bound around the mission: its own cap and its step's.
  for (const auto end : {ends_by_, waits_->ends_by})
    if (end != std::chrono::steady_clock::time_point{}) until = std::min(until, end - core::io_bound(GRACE_MARGIN));
  if (until - clock.now() < kLatePoll) co_return;
  // A sibling that holds the lock now goes first: this mission's mark keeps its late copy from
  // the sibling's looks meanwhile, and it waits for the lock up to GRACE more, inside the
  // grace's bound (polling slower than an input's wait, so a sibling's next input still goes
  // first).
  lock_ = core::try_clipboard_lock();
  if (!lock_.held()) {
    leave_mark(true);
    std::chrono::steady_clock::duration waited{};
    do {
      if (waited >= GRACE || until - clock.now() < 2 * kLatePoll) {
        // What the page itself wrote since that input is its copy all the same: reading the
        // page's own list takes no clipboard.
        keep_written(co_await own_copies(page), core::step_exclusions(*waits_));
        if (!copied()) core::log(what_ + ": the clipboard stayed another mission's — it ends without its copy");
        co_return;
      }
      co_await clock.sleep(kLatePoll);
      waited += kLatePoll;
      lock_ = core::try_clipboard_lock();
    } while (!lock_.held());
  }
  // Another holder had the clipboard since the last input (or the holds are not counted): its
  // emptying may have taken this copy, and what it left is not this mission's, so only what
  // this page itself wrote since that input counts.
  const bool others_since = lock_.hold() == 0 || lock_.hold() != waits_->last_hold + 1;
  ++inputs_;
  Copy seen;
  try {
    // A look without emptying: what landed since the last input is its copy, and a text that
    // differs from what both clipboards hold now, if it comes during the grace. Under another
    // mission's mark, only what this page wrote.
    const auto look_began = clock.now();
    marked_ = others_since;
    std::vector<std::string> own;
    if (marked_now()) own = co_await own_copies(page);
    left_ = {};
    core::OwnText read;
    try {
      read = co_await core::get_own_clipboard_within(lock_, kDesktopReadWait, browser_.pid);
    } catch (...) {
      (void)ordinary_failure_text();
    }
    const core::OwnText page_read = co_await read_own_page_clipboard(lock_, page);
    left_.add(read.text);
    left_.add(page_read.text);
    armed_owner_ = co_await core::clipboard_owner_async();
    // Neither a text of any earlier emptying of the step (a manager's put-back still due lands
    // now as well as later) nor another research's copy is the last input's, or new; nor what
    // another program took the clipboard over with, unless the page wrote it.
    const core::ArmedClipboard before = core::step_exclusions(*waits_);
    std::vector<std::string> found = left_.earlier;
    if (read.taken_over || page_read.taken_over) {
      const std::vector<std::string> written = co_await own_copies(page);
      for (const auto& r : {read, page_read})
        if (!browsers(r, written)) std::erase(found, core::strip(r.text));
    }
    core::step_arming(left_, *waits_, false);
    keep_late(found, own, before);
    // What the page wrote since that input, when the clipboard no longer holds it (another
    // holder's emptying took it): that input's copy all the same.
    if (!copied()) keep_written(co_await own_copies(page), before);
    if (!copied()) {
      core::log(what_ + ": no copy yet — it keeps the clipboard a few seconds more for one");
      co_await watch(page, until, left_, seen, GRACE, clock.now() - look_began);
    }
  } catch (...) {
    end_watch(std::move(seen), copied());
    throw;
  }
  end_watch(std::move(seen), copied());
}

void CopyGuard::abandon() {
  finished_ = true;
  leave_mark();
  take_back();
}

void CopyGuard::leave_mark(bool waiting) {
  if (mark_left_ || !copies_sent_ || copied() || inputs_made_ == 0 || site_.empty()) return;
  mark_left_ = true;
  // Its copy may still land: the next mission of this site takes only its own page's copy.
  core::mark_late_copy(site_, waits_->name);
  const std::string others = " s a mission on " + site_ + " takes only what its own page copies";
  if (waiting)
    core::log(what_ + ": no copy yet, and another mission has the clipboard — it waits a few seconds for it; for "
                      "the next " + std::to_string(core::LATE_COPY_MARK_TIME.count()) + others);
  else
    core::log(what_ + ": ended without its copy — for the next " + std::to_string(core::LATE_COPY_MARK_TIME.count()) +
              others);
}


namespace {

// Of each input's new texts, those `accept` takes (distinct, trimmed); an input with two of
// them is said in one line under `what` and gives none.
std::vector<std::string> sole_copies(const std::vector<std::vector<std::string>>& copies,
                                     const std::function<bool(const std::string&)>& accept, const std::string& what) {
  std::vector<std::string> sole(copies.size());
  for (size_t i = 0; i < copies.size(); ++i) {
    std::vector<std::string> taken;
    for (const auto& text : copies[i]) {
      std::string v = core::strip(text);
      if (!v.empty() && (!accept || accept(v)) && !holds(taken, v)) taken.push_back(std::move(v));
    }
    if (taken.size() == 1) {
      sole[i] = std::move(taken.front());
    } else if (taken.size() > 1) {
      core::log(what + ": " + std::to_string(taken.size()) +
                    " different copies landed after one input (another page's copy among them) — neither is taken",
                "WARN");
    }
  }
  return sole;
}

std::vector<std::vector<std::string>> texts_of(const std::vector<CopyGuard::Copy>& copies) {
  std::vector<std::vector<std::string>> texts;
  texts.reserve(copies.size());
  for (const auto& c : copies) texts.push_back(c.texts);
  return texts;
}

}  // namespace

std::string latest_copy(const std::vector<std::vector<std::string>>& copies,
                        const std::function<bool(const std::string&)>& accept, const std::string& what) {
  const std::vector<std::string> sole = sole_copies(copies, accept, what);
  for (auto c = sole.rbegin(); c != sole.rend(); ++c)
    if (!c->empty()) return *c;
  return std::string();
}

std::string CopyGuard::latest(const std::function<bool(const std::string&)>& accept) const {
  return latest_copy(texts_of(copies_), accept, what_);
}

std::string CopyGuard::longest(size_t min_chars) const {
  const std::vector<std::string> sole = sole_copies(
      texts_of(copies_), [min_chars](const std::string& v) { return core::char_count(v) >= min_chars; }, what_);
  std::string best;
  size_t best_len = 0;
  for (const auto& v : sole) {
    const size_t n = core::char_count(v);
    if (n > best_len) {
      best = v;
      best_len = n;
    }
  }
  return best;
}

}  // namespace zv::browser
