// Getting a finished report out as the platform's own Markdown download: a computer-use run
// clicks the site's download control, the report tab's download event catches the file the
// click produces, and its text comes back. No page selectors, no clipboard: the mission text
// decides what is clicked. Every failure ends in empty text, the caller's signal to try its
// next way.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "browser/browser.hpp"
#include "cdp/page.hpp"
#include "core/clipboard.hpp"
#include "core/llm/anthropic.hpp"

namespace zv::phases {

struct CuaDownloadOptions {
  int max_iterations = 12;                // model turns of the run
  double cua_timeout_s = 180.0;           // the cap of the whole run
  long long download_timeout_ms = 195000; // the wait for the first download or the run's end
  long long min_chars = 500;              // the shortest text accepted
  bool verbose = false;                   // handed on to the computer-use loop
  // The mission is sent to a control right beside a Copy control: a misclick there would copy,
  // so its inputs go through a browser::CopyGuard and nothing lands on the desktop clipboard
  // without the lock.
  bool beside_copy_control = false;
  // The calling tier's tally of that guard's waits for the lock (the tier's busy notice counts
  // them); none when null.
  core::ClipboardWaitsPtr clipboard_waits;
};

// After the run, a download its last click started may still land within this.
inline constexpr std::chrono::seconds kCuaDownloadGrace{15};
// The longest wait for the browser to finish writing the first download.
inline constexpr std::chrono::seconds kCuaDownloadFinishBound{60};
// The largest file read; a larger one is a failed read.
inline constexpr std::uintmax_t kCuaDownloadReadCap = 64ull * 1024 * 1024;

// The whole text of the first file downloaded in `page` during the call, unchanged, or empty
// text. Without a browser or a client it returns at once, touching nothing. Every download of
// the call is deleted (an unfinished one cancelled in the browser) before the result comes
// back; a cancellation of the caller passes through after that clean-up.
asio::awaitable<std::string> _extract_via_cua_download(
    cdp::PagePtr page, browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
    std::string label, std::string cua_prompt, std::string cua_user_msg,
    CuaDownloadOptions options = {});

// The file at `p` as text: invalid UTF-8 becomes U+FFFD, nothing else changes. Throws when it
// cannot be opened or read, or holds more than kCuaDownloadReadCap bytes. Blocking.
std::string _read_md(const std::filesystem::path& p);

}  // namespace zv::phases
