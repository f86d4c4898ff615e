// Whether an agent's tab is generating an answer right now, from live signals only: a stop
// control, a progress or loading element, a CSS animation running at this moment, a short
// list of status phrases. Text length is never evidence. The boolean checks scroll the page
// to the bottom first (the stop control of a running answer sits at the end of the thread)
// and never raise: a failure counts as not generating. Only a cancellation passes through.
#pragma once

#include <asio.hpp>

#include <string>

#include "browser/cdp/page.hpp"

namespace zv::browser {

// The host page, then the first Deep Research sandbox frame, which alone decides when the
// host page shows nothing.
asio::awaitable<bool> verify_chatgpt_generating(cdp::PagePtr page);
// Which host-page signal fires: "stop_composer:<label>", "card_stop:<card>",
// "card_progress:<card>", "generic_stop_label:<label>", "css_animation:<class>",
// "host_kw:<keyword>", "researching_ellipsis", "data_streaming_attr"; "no_hit" for none and
// "diag_error:<error type>" when the page could not be read.
asio::awaitable<std::string> _verify_chatgpt_generating_diag(cdp::PagePtr page);
asio::awaitable<bool> verify_gemini_generating(cdp::PagePtr page);
// Whether the tab may hold a Claude conversation ("/chat/<id>" or "/project/<id>"); an empty
// or unreadable address passes, so the gate only ever removes false positives.
bool _claude_conversation_url(const cdp::PagePtr& page);
// False with one WARN line while the tab is not on a conversation.
asio::awaitable<bool> verify_claude_generating(cdp::PagePtr page);

}  // namespace zv::browser
