// Whether a Gemini tab is generating (browser/generation.hpp says what every site's check
// shares).
#pragma once

#include <asio.hpp>

#include <string>

#include "cdp/page.hpp"

namespace zv::browser::gemini {

asio::awaitable<bool> verify_gemini_generating(cdp::PagePtr page);

}  // namespace zv::browser::gemini
