// Whether a ChatGPT tab is generating: the host page's signals, then its Deep Research frame
// (browser/generation.hpp says what every site's check shares).
#pragma once

#include <asio.hpp>

#include <string>

#include "cdp/page.hpp"

namespace zv::browser::chatgpt {

// The host page, then the first Deep Research sandbox frame, which alone decides when the
// host page shows nothing.
asio::awaitable<bool> verify_chatgpt_generating(cdp::PagePtr page);
// Which host-page signal fires: "stop_composer:<label>", "card_stop:<card>",
// "card_progress:<card>", "generic_stop_label:<label>", "css_animation:<class>",
// "host_kw:<keyword>", "researching_ellipsis", "data_streaming_attr"; "no_hit" for none and
// "diag_error:<error type>" when the page could not be read.
asio::awaitable<std::string> _verify_chatgpt_generating_diag(cdp::PagePtr page);

}  // namespace zv::browser::chatgpt
