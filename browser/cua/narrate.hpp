// The `narrate` plug-in as the browser layer reaches it: one handle, opened at the first call
// that needs it (a failed open is tried again at the next call), and the panel narration of
// an agent's tab through the plug-in's asynchronous entry.
#pragma once

#include <asio.hpp>

#include <memory>
#include <string>

#include "cdp/page.hpp"
#include "core/plugins.hpp"
#include "core/record.hpp"

namespace zv::browser {

// The plug-in's handle, opening it from the program's folder when it is not open yet; null
// when it cannot be opened. Call on the loop.
std::shared_ptr<core::Plugin> _narrate_plugin();
// Tests: the handle later calls use; null opens the plug-in again at the next call.
void _set_narrate_plugin_for_tests(std::shared_ptr<core::Plugin> plugin);

// The keyword arguments of a narration.
struct NarrateArgs {
  std::string agent;
  Record phase;
  std::string workflow_name;
  std::string last_dom_progress;
  long long last_dom_sources = 0;
  long long last_dom_steps_n = 0;
};

// The plug-in's narration record of `page`, or null when it has nothing to say. Raises when
// the plug-in cannot be opened or lacks the entry, and what the plug-in reports as its error;
// a cancelled caller cancels the call.
asio::awaitable<Record> narrate_panel(cdp::PagePtr page, NarrateArgs args);

}  // namespace zv::browser
