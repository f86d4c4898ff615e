// ChatGPT's composer by page selectors only: sending one prompt, and attaching one PDF. Both
// act on the tab that is current when they start, turn every page failure into false and one
// WARN line, and let a cancellation of the calling task pass. False is the caller's signal to
// fall back to computer use.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "browser/browser.hpp"

namespace zv::phases {

// Overlay buttons, composer, send button: each list is tried in its order.
extern const std::vector<std::string> _CHATGPT_OVERLAY_SELECTORS;
extern const std::vector<std::string> _CHATGPT_COMPOSER_SELECTORS;
extern const std::vector<std::string> _CHATGPT_SEND_SELECTORS;
extern const std::vector<std::string> _CHATGPT_ATTACH_SELECTORS;

// Dismisses overlays, enters `prompt` in the composer (text insertion, else fill, else typing),
// sends it (the first enabled send button, else Enter) and answers whether the page then
// shows a user message.
asio::awaitable<bool> submit_chatgpt_direct(browser::BrowserPtr browser, std::string prompt);

// Hands `pdf_path` to the page: set on the first file input that accepts a PDF, true once
// the page shows the file as attached (within 3 s); otherwise (no such input, or the file not
// shown) queued for the file chooser that an attach button opens. The button route is true
// only when the chooser took the file within the 3 s wait; the queue is empty after it either
// way.
asio::awaitable<bool> attach_pdf_chatgpt(browser::BrowserPtr browser, std::string pdf_path);

}  // namespace zv::phases
