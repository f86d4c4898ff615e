// What the three conversation share extractors share: the clipboard lock taken or waived with
// one WARN line, the page's clipboard emptied and read in the page's own world, the desktop
// clipboard read off the loop, and the failure texts.
#pragma once

#include <asio.hpp>

#include <string>
#include <utility>

#include "cdp/page.hpp"
#include "core/clipboard.hpp"

namespace zv::phases::share_kit {

// The machine-wide clipboard lock; when another holder keeps it for the whole wait, one WARN
// line "<tag>share-link read runs without the clipboard lock: <why>" and no lock.
asio::awaitable<core::ClipboardLock> lock_clipboard(std::string tag);

// navigator.clipboard.writeText('') in the page's world, at most 2 s; failures ignored.
asio::awaitable<void> empty_page_clipboard(cdp::PagePtr page);
// navigator.clipboard.readText() in the page's world, at most 2 s; empty text on a failure.
asio::awaitable<std::string> read_page_clipboard(cdp::PagePtr page);
// The desktop clipboard (trimmed) read on the abandonable pool, waited for at most 3 s;
// empty text on a failure or a time-out.
asio::awaitable<std::string> read_os_clipboard();

// Inside a catch handler: (type name, text) of the exception being handled; a cancellation
// (or what is no std::exception) is rethrown.
std::pair<std::string, std::string> current_failure();

}  // namespace zv::phases::share_kit
