// The page-level tier of brief delivery: the verified paste of a long text into an agent's
// composer, never sent. True means it landed; false hands the job to the computer-use paste.
//
//   bool ok = co_await verified_paste_brief(page, brief, "gemini", "Gemini");
#pragma once

#include <asio.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "cdp/page.hpp"
#include "core/clipboard.hpp"

namespace zv::phases {

// Composer selectors by platform key, tried in order; every other key gets the generic list.
const std::vector<std::string>& _paste_selectors(std::string_view platform_key);

// The editing shortcut for "select_all" or "paste" on the platform named as
// core::_supervisor_platform() names it: Meta with the editor command Chrome needs on macOS
// ("Darwin"), Control elsewhere.
struct EditChord {
  std::string keys;
  std::vector<std::string> commands;
};
EditChord _edit_chord(std::string_view action, std::string_view os);
// The chord for the running system.
EditChord _edit_chord(std::string_view action);
// Presses `chord` on the page's keyboard.
asio::awaitable<void> _press_chord(cdp::PagePtr page, EditChord chord);

// Writes `text` to the page's clipboard (the page's own clipboard write, the text passed as
// the script's argument). Throws the page's failure.
asio::awaitable<void> _write_page_clipboard(const core::ClipboardLock& held, cdp::PagePtr page,
                                           std::string text);

// Pastes `brief_text` into the composer of `page` and verifies it, in at most `max_retries`
// attempts: Strategy A (the clipboard) on every platform; on Gemini also the chunked
// clipboard (texts over 4000 characters) and the keyboard. Every clipboard write and its
// paste hold the machine-wide clipboard lock. Nothing is sent. A cancellation passes through.
asio::awaitable<bool> verified_paste_brief(cdp::PagePtr page, std::string brief_text,
                                           std::string platform, std::string label,
                                           int max_retries = 1);

}  // namespace zv::phases
