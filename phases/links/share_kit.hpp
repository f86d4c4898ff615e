// What the three conversation share extractors share: the clipboard lock taken, or its absence
// said in one WARN line, the page's clipboard emptied and read in the page's own world, the desktop
// clipboard read off the loop, and the failure texts.
#pragma once

#include <asio.hpp>

#include <functional>
#include <string>
#include <utility>

#include "cdp/page.hpp"
#include "core/clipboard.hpp"

namespace zv::phases::share_kit {

// The machine-wide clipboard lock; when another holder keeps it for the whole wait, one WARN
// line "<tag>clipboard busy — nothing is copied, the share link is read from the page only
// (<why>)" and a lock not held. Every step below does nothing (reads the empty text) without
// the held lock: another worker's copied link never passes for this one's. A control that
// copies goes through browser::copying with the same lock, and a mission's input through its
// browser::CopyGuard, so that without the lock nothing of this call lands on the clipboard
// another worker is reading.
asio::awaitable<core::ClipboardLock> lock_clipboard(std::string tag, core::ClipboardWaitsPtr waits = nullptr);

// Empties the page's clipboard and the desktop's (browser::arm_clipboards), so that only a copy
// made afterwards is read. Gives what either held before the emptying and what stayed or came
// back (a clipboard manager's entry put back, see core::_arm_clipboard_async): a read that gives any
// of it, however late, is no copy. The empty set without the lock.
asio::awaitable<core::ArmedClipboard> arm_clipboards(const core::ClipboardLock& held, cdp::PagePtr page);
// navigator.clipboard.writeText('') in the page's world, at most 2 s; failures ignored.
asio::awaitable<void> empty_page_clipboard(const core::ClipboardLock& held, cdp::PagePtr page);
// navigator.clipboard.readText() in the page's world, at most 2 s; empty text on a failure.
asio::awaitable<std::string> read_page_clipboard(const core::ClipboardLock& held, cdp::PagePtr page);
// The desktop clipboard (trimmed) read on the abandonable pool, waited for at most 3 s;
// empty text on a failure or a time-out.
asio::awaitable<std::string> read_os_clipboard(const core::ClipboardLock& held);
// core::_read_clipboard_after_copy under the held lock; (empty, empty) without it.
asio::awaitable<std::pair<std::string, std::string>> read_after_copy(
    const core::ClipboardLock& held, std::function<bool(const std::string&)> accept);

// Inside a catch handler: (type name, text) of the exception being handled; a cancellation
// (or what is no std::exception) is rethrown.
std::pair<std::string, std::string> current_failure();

}  // namespace zv::phases::share_kit
