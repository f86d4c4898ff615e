// The stream observer inside ChatGPT's Deep Research sandbox frame, where the report is drawn
// (browser/observers.hpp holds the observers every site shares).
#pragma once

#include <asio.hpp>

#include "cdp/page.hpp"

namespace zv::browser::chatgpt {

// Installs the frame observer in the page's first Deep Research sandbox frame; false without
// one, or when the evaluation fails (one WARN line).
asio::awaitable<bool> inject_chatgpt_dr_iframe_observer(cdp::PagePtr page);

}  // namespace zv::browser::chatgpt
