/*
 * Gives the generation checks a common sequence: scroll down, wait 300 ms, run the site's script
 * and reduce its answer to a boolean.
 */
#include "browser/generation.hpp"

#include <chrono>

#include "browser/page_script.hpp"
#include "core/loop.hpp"

namespace zv::browser {

namespace {

constexpr auto kSettle = std::chrono::milliseconds(300);

constexpr const char* kScrollWindow = R"JS(() => {
  window.scrollTo(0, document.body.scrollHeight);
})JS";

}  // namespace

asio::awaitable<void> generation_settle() { co_await core::sleep_for(kSettle); }

std::string generation_text(const Record& r) { return r.is_string() ? r.get<std::string>() : ""; }

asio::awaitable<bool> scrolled_generation_check(cdp::PagePtr page, const char* script) {
  // Nothing is caught here, so an exception from either script run reaches the caller, which must
  // handle it.
  co_await eval_script(page, kScrollWindow);
  co_await generation_settle();
  co_return core::truthy(co_await eval_script(page, script));
}

}  // namespace zv::browser
