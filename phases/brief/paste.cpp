/*
 * Puts a long text into a chat composer and reports success only after _verify_paste_landed has
 * confirmed it. verified_paste_brief runs a number of attempts; each finds the composer anew and
 * tries one to three strategies in a fixed order, stopping at the first that verifies. A strategy
 * reports nothing itself: it acts on the page or raises. The clipboard strategies hold the shared
 * clipboard lock from a write until its paste, and _write_page_clipboard refuses to run without
 * it. The chord, permission and selector helpers keep platform and system differences out of the
 * strategies.
 */
#include "phases/brief/paste.hpp"

#include <chrono>
#include <map>

#include "browser/claude/composer_scripts.hpp"
#include "browser/page_script.hpp"
#include "core/clipboard.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "phases/brief/artifact.hpp"

namespace zv::phases {

namespace {

using namespace std::chrono_literals;

// Spent on each selector in turn, so a page where nothing matches costs up to 8 x 1.5 = 12 s with
// the generic list and 7.5 s with Gemini's five.
constexpr auto kSelectorWait = std::chrono::milliseconds(1500);
// The comparison is strict: 4000 characters skip the chunked strategy, while 4001 go through it as
// chunks of 2000, 2000 and 1.
constexpr std::size_t kChunkAbove = 4000;  // characters
constexpr std::size_t kChunkSize = 2000;
constexpr auto kTypeDelay = std::chrono::milliseconds(2);
// A chunked paste of a long brief takes longer than another worker waits for the clipboard
// lock: it holds the lock for this long at most, then lets a waiter in (whose tries come every
// 50 ms) before it goes on.
constexpr auto kChunkLockHold = std::chrono::seconds(5);
// Long enough for about five tries of a waiter that polls every 50 ms.
constexpr double kChunkLockYield = 0.25;  // seconds

asio::awaitable<void> pause(double seconds) {
  co_await core::wait_clock().sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
}

// The text cut into slices of `size` code points.
std::vector<std::string> chunks_of(std::string_view text, std::size_t size) {
  std::vector<std::string> out;
  std::size_t i = 0, start = 0, n = 0;
  while (i < text.size()) {
    // A byte that cannot be decoded is stepped over and counts as one, so the loop moves on with
    // malformed text too.
    if (!core::utf8_next(text, i)) ++i;
    // Counting code points keeps a cut from falling inside a multi-byte character: with size 2,
    // "aéb" (four bytes) gives "aé", three bytes long, and then "b".
    if (++n == size) {
      out.emplace_back(text.substr(start, i - start));
      start = i;
      n = 0;
    }
  }
  // The remainder becomes a shorter last slice. A text that divides evenly has none, and an empty
  // text gives no slices at all.
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

asio::awaitable<void> select_all(cdp::PagePtr page) {
  EditChord chord = _edit_chord("select_all");
  co_await _press_chord(page, std::move(chord));
}

asio::awaitable<void> paste(cdp::PagePtr page) {
  EditChord chord = _edit_chord("paste");
  co_await _press_chord(page, std::move(chord));
}

asio::awaitable<cdp::ElementHandlePtr> find_composer(cdp::PagePtr page,
                                                     const std::vector<std::string>& selectors) {
  for (const auto& sel : selectors) {
    try {
      auto el = co_await page->wait_for_selector(sel, kSelectorWait, true);
      if (el) co_return el;
    } catch (...) {
      // The text is dropped, but the call stays: it is what lets a cancellation out of this
      // handler. Any other failure, such as a selector that timed out, moves on to the next one.
      browser::ordinary_failure_text();
    }
  }
  co_return nullptr;
}

// Click, select all, delete: the start of the chunked and the keyboard strategies.
asio::awaitable<void> clear_composer(cdp::PagePtr page, cdp::ElementHandlePtr composer) {
  co_await composer->click();
  co_await pause(0.2);
  co_await select_all(page);
  co_await pause(0.1);
  co_await page->keyboard().press("Delete");
  co_await pause(0.1);
}

asio::awaitable<void> strategy_clipboard(cdp::PagePtr page, cdp::ElementHandlePtr composer,
                                         std::string text) {
  co_await composer->click();
  co_await pause(0.3);
  // No Delete follows, unlike in clear_composer: the single paste replaces the selection, and with
  // it whatever an earlier attempt left.
  co_await select_all(page);
  co_await pause(0.1);
  co_await _grant_clipboard_permission(page);
  // From the write until the paste has had its time, no other worker's copy can come between.
  core::ClipboardLock lock = co_await core::acquire_clipboard_lock();
  co_await _write_page_clipboard(lock, page, std::move(text));
  co_await pause(0.3);
  co_await paste(page);
  co_await pause(2.0);
}

asio::awaitable<void> strategy_chunked(cdp::PagePtr page, cdp::ElementHandlePtr composer,
                                       std::string text, std::string label) {
  // The composer must be emptied once before the loop, because each chunk is added at the caret
  // behind the one before it. Selecting all between chunks would make each paste overwrite the
  // last.
  co_await clear_composer(page, composer);
  auto chunks = chunks_of(text, kChunkSize);
  core::log("[" + label + "] Chunked paste: " + std::to_string(chunks.size()) + " chunks of " +
            std::to_string(kChunkSize) + " chars (total " +
            std::to_string(core::char_count(text)) + ")");
  // Each chunk goes from its write to its paste under the lock; the lock is given up between
  // chunks once it has been held for kChunkLockHold.
  auto& clock = core::wait_clock();
  // Starts out not held, so the first pass through the loop acquires it.
  core::ClipboardLock lock;
  auto held_since = clock.now();
  for (auto& chunk : chunks) {
    // Tested between chunks, so the lock is not given up between a write and its paste. The two
    // pauses alone take 0.35 s a chunk, so one hold covers at most 15 chunks (15 x 0.35 = 5.25 s),
    // or 30000 characters.
    if (lock.held() && clock.now() - held_since >= kChunkLockHold) {
      lock.release();
      co_await pause(kChunkLockYield);
    }
    if (!lock.held()) {
      lock = co_await core::acquire_clipboard_lock();
      held_since = clock.now();
    }
    co_await _write_page_clipboard(lock, page, std::move(chunk));
    co_await pause(0.15);
    co_await paste(page);
    co_await pause(0.2);
  }
  // Released before the final wait: the last chunk has been pasted and had its 0.2 s, and the page
  // settling needs no clipboard.
  lock.release();
  co_await pause(1.5);
}

asio::awaitable<void> strategy_keyboard(cdp::PagePtr page, cdp::ElementHandlePtr composer,
                                        std::string text) {
  co_await clear_composer(page, composer);
  // Three ways of entering the text, each tried only if the one before raised: insert it in one
  // go, fill the element, type it key by key. None uses the clipboard, so no lock is taken.
  bool done = false;
  try {
    co_await page->keyboard().insert_text(text);
    done = true;
  } catch (...) {
    browser::ordinary_failure_text();
  }
  if (!done) {
    try {
      co_await composer->fill(text);
      done = true;
    } catch (...) {
      browser::ordinary_failure_text();
    }
  }
  if (!done) {
    // Typed key by key, a newline would act as Enter, which in a chat composer sends the message;
    // the line breaks are given up to prevent that. An exception from this last way goes to the
    // caller.
    std::string flat = text;
    for (auto& c : flat)
      if (c == '\n') c = ' ';
    co_await composer->type(std::move(flat), kTypeDelay);
  }
  co_await pause(1.5);
}

}  // namespace

const std::vector<std::string>& _paste_selectors(std::string_view platform_key) {
  // Order matters, since find_composer takes the first selector that yields an element; specific
  // ones therefore stand before broad ones such as "textarea". The tables are static, so the
  // returned reference stays valid.
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"gemini",
       {R"(rich-textarea div[contenteditable="true"])", R"(div[contenteditable="true"][data-placeholder])",
        R"(div[contenteditable="true"])", "textarea", R"([aria-label*="prompt"])"}},
      {"chatgpt", {"#prompt-textarea", "textarea", R"(div[contenteditable="true"])", ".ProseMirror"}},
      {"claude", {".ProseMirror", R"(div[contenteditable="true"])", "textarea"}},
  };
  static const std::vector<std::string> generic = {
      "#prompt-textarea",
      R"(rich-textarea div[contenteditable="true"])",
      ".ProseMirror",
      R"(div[contenteditable="true"][data-placeholder])",
      R"(div[contenteditable="true"])",
      "textarea",
      // Only text inputs: a label naming the message also sits on the Send button.
      R"([contenteditable="true"][aria-label*="message"])",
      R"([contenteditable="true"][aria-label*="Message"])",
  };
  // Keys are matched exactly, so the caller passes the name trimmed and in lower case; an unknown
  // name gets the generic list.
  auto it = table.find(platform_key);
  return it == table.end() ? generic : it->second;
}

EditChord _edit_chord(std::string_view action, std::string_view os) {
  const bool mac = os == "Darwin";
  // Any action other than "paste" is taken as select all, so a misspelt name selects instead of
  // failing.
  const bool paste = action == "paste";
  const std::string key = paste ? "v" : "a";
  // On macOS the editing command travels with the keys, because key events sent through the
  // DevTools protocol do not trigger it there by themselves. Paste gives Meta+v with "paste" on
  // Darwin, and Control+v with no command elsewhere.
  if (mac) return {"Meta+" + key, {paste ? "paste" : "selectAll"}};
  return {"Control+" + key, {}};
}

EditChord _edit_chord(std::string_view action) {
  return _edit_chord(action, core::_supervisor_platform());
}

asio::awaitable<void> _press_chord(cdp::PagePtr page, EditChord chord) {
  co_await page->keyboard().press(std::move(chord.keys), std::move(chord.commands));
}

asio::awaitable<void> _write_page_clipboard(const core::ClipboardLock& held, cdp::PagePtr page,
                                           std::string text) {
  // The page's clipboard is the desktop's in a browser on the desktop.
  if (!held.held()) throw core::ClipboardBusy("clipboard lock not held");
  // The text goes in as an argument and is not spliced into the script, so quotes and line breaks
  // in the brief need no escaping.
  Record arg = std::move(text);
  co_await browser::eval_script(page, "text => navigator.clipboard.writeText(text)",
                                std::move(arg));
}

asio::awaitable<bool> verified_paste_brief(cdp::PagePtr page, std::string brief_text,
                                           std::string platform, std::string label,
                                           int max_retries) {
  const std::string tag = "[" + label + "] ";
  const bool is_claude = core::to_lower_ascii(platform) == "claude";
  const std::string platform_key = core::to_lower_ascii(core::strip(platform));
  const auto& selectors = _paste_selectors(platform_key);
  const std::string of = "/" + std::to_string(max_retries);

  for (int attempt = 1; attempt <= max_retries; ++attempt) {
    if (attempt > 1) core::log(tag + "paste retry " + std::to_string(attempt) + of);

    // Skipped on the first attempt, when no earlier try of this call can have left an attachment
    // behind.
    if (is_claude && attempt > 1) {
      try {
        Record cleared = co_await browser::eval_script(
            page, std::string(browser::claude::js::_CLAUDE_CLEAR_STALE_ATTACHMENTS_JS));
        const long long n = cleared.is_number() ? cleared.get<long long>() : 0;
        if (n > 0) {
          core::log(tag + "Cleared " + std::to_string(n) + " stale attachment(s) before retry");
          co_await pause(0.5);
        }
      } catch (...) {
        browser::ordinary_failure_text();
      }
    }

    // The browser's clipboard write needs a focused document, hence the tab is brought forward
    // first. It is best effort: if it fails, the strategies still run.
    try {
      co_await page->bring_to_front();
      co_await pause(0.5);
    } catch (...) {
      browser::ordinary_failure_text();
    }

    // Looked up again in each attempt, because the page may have replaced the element since the
    // last one.
    cdp::ElementHandlePtr composer = co_await find_composer(page, selectors);
    if (!composer) {
      core::log(tag + "Composer not found (attempt " + std::to_string(attempt) + of + ")", "WARN");
      co_await pause(0.5);
      continue;
    }

    // Strategy A: the whole text through the clipboard and one paste.
    try {
      // brief_text is copied here, since the checks and the later strategies still need it.
      co_await strategy_clipboard(page, composer, brief_text);
    } catch (...) {
      core::log(tag + "Strategy A (clipboard) raised: " + browser::ordinary_failure_text(), "WARN");
    }
    // Checked even if the strategy raised, as the text may have landed before the failure.
    // Returning at once also keeps the next strategy from clearing a good paste.
    if (co_await _verify_paste_landed(page, brief_text, platform, label, "clipboard"))
      co_return true;

    // Strategy A.5: Gemini drops long pastes; 2000 characters at a time.
    if (platform_key == "gemini" && core::char_count(brief_text) > kChunkAbove) {
      try {
        co_await strategy_chunked(page, composer, brief_text, label);
      } catch (...) {
        core::log(tag + "Strategy A.5 (chunked clipboard) raised: " +
                      browser::ordinary_failure_text(),
                  "WARN");
      }
      if (co_await _verify_paste_landed(page, brief_text, platform, label, "chunked-clipboard"))
        co_return true;
    }

    // Strategy B: the keyboard.
    if (platform_key == "gemini") {
      bool raised = false;
      try {
        co_await strategy_keyboard(page, composer, brief_text);
      } catch (...) {
        core::log(tag + "Strategy B (keyboard) raised: " + browser::ordinary_failure_text(), "WARN");
        raised = true;
      }
      // A keyboard strategy that raised is not verified, unlike the clipboard ones; the attempt
      // ends here after the usual pause.
      if (raised) {
        co_await pause(1.0);
        continue;
      }
      if (co_await _verify_paste_landed(page, brief_text, platform, label, "keyboard"))
        co_return true;
    }

    // For platforms other than Gemini an attempt is the single clipboard paste, and control comes
    // straight here when it did not verify.
    co_await pause(1.0);
  }

  // With max_retries at 0 or below the loop does not run, and the clamp makes the message say 0
  // attempts instead of a negative number.
  core::log(tag + "DOM paste failed after " + std::to_string(max_retries < 0 ? 0 : max_retries) +
                " attempt(s) — caller should run CUA fallback",
            "WARN");
  co_return false;
}

}  // namespace zv::phases
