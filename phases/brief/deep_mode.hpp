// The last look at an agent's composer before Send: is the platform still in the mode the run
// needs (ChatGPT and Gemini: Deep Research; Claude: the phase-2 model family and the Research
// tool)? When it dropped, that platform's set-up runs once and the composer is read again.
#pragma once

#include <asio.hpp>

#include <string>

#include "cdp/page.hpp"
#include "core/record.hpp"

namespace zv::phases {

// {platform, active} ({platform, active, hasExtended, researchOn} for Claude). `platform` is
// lower-cased; any platform but the three is not measured and reads active. A failure to
// measure is a WARN line and reads active, so it never holds the send back. With `reactivate`
// false nothing on the page is changed. With the self-healing plug-in's switch on, every
// measured intent is observed; Gemini alone may try one heal (its act switch on) after a
// re-activation left it off. Raises only a cancellation.
asio::awaitable<Record> ensure_deep_mode_active(cdp::PagePtr page, std::string platform, std::string label,
                                                bool reactivate = true);

}  // namespace zv::phases
