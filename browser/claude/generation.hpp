// Whether a Claude tab is generating, on a conversation only (browser/generation.hpp says
// what every site's check shares).
#pragma once

#include <asio.hpp>

#include <string>

#include "cdp/page.hpp"

namespace zv::browser::claude {

// Whether the tab may hold a Claude conversation ("/chat/<id>" or "/project/<id>"); an empty
// or unreadable address, or no tab, passes, so the gate only ever removes false positives.
bool _claude_conversation_url(const cdp::PagePtr& page);
// False with one WARN line while the tab is not on a conversation.
asio::awaitable<bool> verify_claude_generating(cdp::PagePtr page);

}  // namespace zv::browser::claude
