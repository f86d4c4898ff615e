#include "phases/phase1/composer.hpp"

#include <chrono>
#include <filesystem>

#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"

namespace zv::phases {

namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  co_await core::wait_clock().sleep(d);
}

// Whether the page shows any user message.
constexpr const char* kSentCheckJs =
    "() => document.querySelectorAll('[data-message-author-role=\"user\"]').length > 0";

std::string file_name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Whether a file input's accept list admits a PDF (no list admits anything).
constexpr const char* kAcceptsPdfJs = R"JS((el) => {
  const accept = String(el.getAttribute('accept') || '').trim().toLowerCase();
  if (!accept) return true;
  return accept.split(',').map((t) => t.trim())
      .some((t) => ['.pdf', 'application/pdf', 'application/*', '*/*', '*'].includes(t));
})JS";

// How long the input route waits for the page to show the file, and how often it looks.
constexpr auto kTakenWait = 3s;
constexpr auto kTakenStep = 500ms;

// Whether the page shows the file by its whole name outside the conversation's messages and
// the side bar: a chip's text (the composer's form, or a tray the page draws beside it) or a
// shown control's label (its Remove button). Another file whose name holds this one
// ("data.pdf" for "a.pdf") does not count, nor a message, a past chat's title or a hidden
// label that names the file.
constexpr const char* kShowsFileJs = R"JS((name) => {
  if (!name) return false;
  const part = /[\p{L}\p{N}_.\-]/u, tail = /[\p{L}\p{N}_\-]/u;
  const whole = (text) => {
    text = String(text || '');
    for (let i = text.indexOf(name); i >= 0; i = text.indexOf(name, i + 1)) {
      const before = i > 0 ? text[i - 1] : '', after = text[i + name.length] || '';
      if (!(before && part.test(before)) && !(after && tail.test(after))) return true;
    }
    return false;
  };
  const elsewhere = (e) => !!(e && e.closest('[data-message-author-role], nav, aside'));
  // Hidden by display, visibility or opacity, on the label or above it, is not shown.
  const shown = (e) => !!e && (!e.checkVisibility || e.checkVisibility({opacityProperty: true, visibilityProperty: true}));
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const owner = n.parentElement;
    if (whole(n.nodeValue) && !elsewhere(owner) && shown(owner)) return true;
  }
  return Array.from(document.querySelectorAll('[aria-label]'))
      .some((b) => !elsewhere(b) && shown(b) && whole(b.getAttribute('aria-label')));
})JS";

// Whether the page shows `name` as an attachment within the wait.
asio::awaitable<bool> shows_attachment(cdp::PagePtr page, std::string name) {
  const auto until = core::wait_clock().now() + kTakenWait;
  for (;;) {
    Record shown = co_await browser::eval_script(page, kShowsFileJs, Record(name));
    if (shown.is_boolean() && shown.get<bool>()) co_return true;
    if (core::wait_clock().now() >= until) co_return false;
    co_await pause(kTakenStep);
  }
}

}  // namespace

const std::vector<std::string> _CHATGPT_OVERLAY_SELECTORS = {
    "button:has-text(\"Okay\")", "button:has-text(\"Got it\")", "button:has-text(\"Dismiss\")",
    "[aria-label=\"Close\"]"};
const std::vector<std::string> _CHATGPT_COMPOSER_SELECTORS = {
    "#prompt-textarea", "div[contenteditable=\"true\"]#prompt-textarea",
    "textarea[placeholder*=\"Message\"]", "div[contenteditable=\"true\"][data-placeholder]"};
const std::vector<std::string> _CHATGPT_SEND_SELECTORS = {
    "button[data-testid=\"send-button\"]", "button[aria-label=\"Send prompt\"]",
    "button[aria-label=\"Send\"]"};
const std::vector<std::string> _CHATGPT_ATTACH_SELECTORS = {
    "button[aria-label=\"Attach files\"]", "button[aria-label=\"Attach\"]",
    "button[data-testid=\"upload-button\"]"};

asio::awaitable<bool> submit_chatgpt_direct(browser::BrowserPtr browser, std::string prompt) {
  cdp::PagePtr page = browser->page;
  try {
    co_await pause(2s);
    for (const auto& sel : _CHATGPT_OVERLAY_SELECTORS) {
      try {
        auto button = co_await page->query_selector(sel);
        if (button && co_await button->is_visible()) {
          co_await button->click();
          co_await pause(500ms);
        }
      } catch (const std::exception&) {
        core::rethrow_if_cancelled();
      }
    }
    cdp::ElementHandlePtr composer;
    for (const auto& sel : _CHATGPT_COMPOSER_SELECTORS) {
      try {
        composer = co_await page->wait_for_selector(sel, Millis(5000), true);
      } catch (const std::exception&) {
        core::rethrow_if_cancelled();
      }
      if (composer) break;
    }
    if (!composer) {
      core::log("Direct submit: no textarea found", "WARN");
      co_return false;
    }
    co_await composer->click();
    co_await pause(300ms);
    bool entered = false;
    try {
      co_await page->keyboard().insert_text(prompt);
      entered = true;
    } catch (const std::exception&) {
      core::rethrow_if_cancelled();
    }
    if (!entered) {
      try {
        co_await composer->fill(prompt);
        entered = true;
      } catch (const std::exception&) {
        core::rethrow_if_cancelled();
      }
    }
    if (!entered) co_await page->keyboard().type(prompt, Millis(5));
    co_await pause(500ms);
    cdp::ElementHandlePtr send;
    for (const auto& sel : _CHATGPT_SEND_SELECTORS) {
      try {
        auto button = co_await page->query_selector(sel);
        if (button && co_await button->is_enabled()) send = button;
      } catch (const std::exception&) {
        core::rethrow_if_cancelled();
      }
      if (send) break;
    }
    if (send)
      co_await send->click();
    else
      co_await page->keyboard().press("Enter");
    co_await pause(2s);
    Record sent = co_await browser::eval_script(page, kSentCheckJs);
    if (sent.is_boolean() && sent.get<bool>()) {
      core::log("Direct submit: message sent \u2713", "INFO");
      co_return true;
    }
    co_return false;
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    core::log(std::string("Direct submit failed: ") + e.what(), "WARN");
    co_return false;
  }
}

asio::awaitable<bool> attach_pdf_chatgpt(browser::BrowserPtr browser, std::string pdf_path) {
  cdp::PagePtr page = browser->page;
  const std::string name = file_name(pdf_path);
  try {
    // The first input that takes PDFs (an image-only input would drop it), and only once the
    // page shows the file as attached.
    cdp::ElementHandlePtr input;
    std::vector<cdp::ElementHandlePtr> inputs = co_await page->query_selector_all("input[type=\"file\"]");
    for (auto& candidate : inputs) {
      Record accepts = co_await candidate->evaluate(kAcceptsPdfJs);
      if (accepts.is_boolean() && accepts.get<bool>()) {
        input = std::move(candidate);
        break;
      }
    }
    if (input) {
      std::vector<std::string> files{pdf_path};
      co_await input->set_input_files(std::move(files));
      if (co_await shows_attachment(page, name)) {
        core::log("Attached PDF via hidden input: " + name, "INFO");
        co_return true;
      }
      core::log("PDF set on the file input but not shown as attached: " + name, "WARN");
    }
    browser->set_upload_file(pdf_path);
    for (const auto& sel : _CHATGPT_ATTACH_SELECTORS) {
      try {
        auto button = co_await page->query_selector(sel);
        if (button && co_await button->is_visible()) {
          const long long before = browser->_chooser_files_set;
          co_await button->click();
          co_await pause(3s);
          const bool taken = browser->_chooser_files_set > before;
          browser->clear_upload_file();
          if (!taken) {
            // A button that opened a menu (or nothing) leaves the file out: say so, and let
            // the caller's computer-use attach run.
            core::log("Attach button clicked but no file chooser took: " + name, "WARN");
            co_return false;
          }
          core::log("Attached PDF via button click: " + name, "INFO");
          co_return true;
        }
      } catch (const std::exception&) {
        core::rethrow_if_cancelled();
      }
    }
    browser->clear_upload_file();
    core::log("Could not find attachment button for: " + name, "WARN");
    co_return false;
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    browser->clear_upload_file();
    core::log(std::string("PDF attachment failed: ") + e.what(), "WARN");
    co_return false;
  }
}

}  // namespace zv::phases
