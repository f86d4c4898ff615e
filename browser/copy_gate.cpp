#include "browser/copy_gate.hpp"

#include <algorithm>
#include <chrono>

#include "browser/page_script.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"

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
  co_return armed;
}

namespace {

bool holds(const std::vector<std::string>& texts, const std::string& v) {
  return std::find(texts.begin(), texts.end(), v) != texts.end();
}

}  // namespace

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
  left_ = {};
  try {
    // Only a copy made from here on counts: what either clipboard held before is not this
    // mission's, and neither is what a desktop's clipboard manager puts back once they are
    // emptied, however late it does.
    left_ = co_await arm_clipboards(lock_, page);
  } catch (...) {
    end_input();
    throw;
  }
  co_return true;
}

void CopyGuard::end_input() {
  if (inputs_ > 0) --inputs_;
  if (inputs_ == 0) lock_.release();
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
  // Keeps what landed (any new text) for the mission and for the step's tally.
  auto keep = [&] {
    if (seen.texts.empty()) return;
    if (waits_) waits_->copies.push_back(seen.texts);
    copies_.push_back(std::move(seen));
  };
  auto note = [&](std::string v, std::string& newest) {
    v = core::strip(v);
    // Empty, or what the emptying left: no copy of this input.
    if (v.empty() || left_.holds(v)) return;
    if (!holds(seen.texts, v)) seen.texts.push_back(v);
    newest = std::move(v);
  };
  try {
    for (;;) {
      std::string desktop;
      try {
        desktop = co_await core::get_clipboard_within(lock_, kDesktopReadWait);
      } catch (...) {
        (void)ordinary_failure_text();
      }
      std::string on_page = co_await read_page_clipboard(lock_, page);
      // Every new text of either clipboard is kept for the input, and the newest of each. A
      // control that copies two different texts in one watch gives neither (sole_copies): the
      // second could be another page's late copy.
      note(std::move(on_page), seen.page);
      note(std::move(desktop), seen.desktop);
      if (clock.now() >= deadline) break;
      co_await clock.sleep(kLatePoll);
    }
  } catch (...) {
    // The mission's cap (or a cancellation) cut the watch short: what had landed is still this
    // mission's copy.
    keep();
    end_input();
    throw;
  }
  keep();
  end_input();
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
