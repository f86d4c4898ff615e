// Publishing the Claude artifact open in the right panel and reading back its public address,
// by the panel's own controls first (the address shown as a link, an input, the page text, or
// copied by its copy-link control), then by a computer-use mission. Only an https address on
// the publishing host counts, except a mission's answer naming an app-host address, which is
// taken as it stands (callers verify it before they use it).
#pragma once

#include <asio.hpp>

#include <string>
#include <string_view>

#include "browser/browser.hpp"
#include "browser/copy_gate.hpp"
#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"
#include "core/record.hpp"

namespace zv::phases {

// The publish mission: the computer-use loop with the publish prompt, 10 turns, no cap of its
// own, its input through `guard` when one is given; the loop's record unchanged.
asio::awaitable<Record> _publish_cua(browser::BrowserPtr browser, core::llm::AnthropicClient client,
                                     bool verbose, browser::CopyGuardPtr guard = nullptr);

// An address in a mission's answer: the first https address on the publishing host under
// /artifacts/ (lower-case hex and hyphens), else the first https address on either host up to
// white space with trailing .,;:!?)]}'" dropped; empty text when there is none.
std::string _claude_published_url_in_answer(std::string_view text);

// The public address of the open artifact, or empty text. Sets
// `browser->_claude_publish_cua_used` false at the start and true once the mission route
// begins. Failures of the page controls are logged and absorbed; what the mission's dispatch
// raises reaches the caller. The copy-link press and the mission copy to the desktop
// clipboard, so they run only under the held clipboard lock: the press holds it from arming
// to its read, the mission around each of its inputs until the copy it makes is read
// (browser::CopyGuard), never through its model's turns. When the lock stays busy through its wait (one WARN line, not waited for
// twice), only the addresses the page shows count, and the mission does not run or ends at
// the input it would have done.
// Each wait for the lock that ends without it is told to `waits` when given.
asio::awaitable<std::string> publish_open_claude_artifact(
    cdp::PagePtr page, browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
    bool verbose = false, core::ClipboardWaitsPtr waits = nullptr);

}  // namespace zv::phases
