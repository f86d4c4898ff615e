/*
 * Turns the plug-in's callback entry into something a coroutine can await: the arguments are
 * packed into a Record, the entry is started with a completion bound to a shared pending slot, and
 * the caller then awaits that slot.
 */
#include "browser/cua/narrate.hpp"

#include <stdexcept>

#include "browser/cua/host_call.hpp"
#include "core/paths.hpp"
#include "core/plugin_narrate.hpp"

namespace zv::browser {

namespace {

std::shared_ptr<core::Plugin> g_narrate;

}  // namespace

std::shared_ptr<core::Plugin> _narrate_plugin() {
  if (!g_narrate) {
    std::string error;
    g_narrate = core::_load_plugin("narrate", core::_program_dir(), &error);
  }
  return g_narrate;
}

void _set_narrate_plugin_for_tests(std::shared_ptr<core::Plugin> plugin) { g_narrate = std::move(plugin); }

asio::awaitable<Record> narrate_panel(cdp::PagePtr page, NarrateArgs args) {
  // This copy lives in the coroutine frame, so the handle stays open across the suspension even if
  // g_narrate is replaced meanwhile.
  auto plugin = _narrate_plugin();
  if (!plugin) throw std::runtime_error("narrate plug-in not available");
  auto entry = reinterpret_cast<plugin::NarratePanelFn>(plugin->symbol(ZV_NARRATE_PANEL_SYMBOL));
  if (!entry) throw std::runtime_error("narrate plug-in has no narrate_panel entry");
  Record kwargs = Record::object();
  kwargs["agent"] = args.agent;
  kwargs["phase"] = args.phase;
  kwargs["workflow_name"] = args.workflow_name;
  kwargs["last_dom_progress"] = args.last_dom_progress;
  kwargs["last_dom_sources"] = args.last_dom_sources;
  kwargs["last_dom_steps_n"] = args.last_dom_steps_n;
  auto ex = co_await asio::this_coro::executor;
  auto call = std::make_shared<HostCall>(std::move(page), ex);
  auto pending = std::make_shared<Pending<Record>>();
  auto done = completion(pending);
  try {
    entry(call, std::move(kwargs), done);
  } catch (...) {
    // A throw from the entry itself goes through the same completion as a reported error, so both
    // reach the caller from await_answer.
    done(std::current_exception(), Record());
  }
  co_return co_await await_answer(call, pending);
}

}  // namespace zv::browser
