#include "control/browser_pause.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/failure_cards.hpp"
#include "control/pause_checkpoint.hpp"
#include "control/task_failure.hpp"
#include "core/console.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "core/state.hpp"
#include "core/text.hpp"

namespace zv::control {

namespace {

using namespace std::chrono_literals;

AuthCheckFn& auth_hook() {
  static AuthCheckFn hook;
  return hook;
}

// The installed check, or the rule for a check that cannot decide: signed in, said once.
asio::awaitable<std::optional<std::string>> session_expiry(PagePtr page, std::string platform) {
  AuthCheckFn fn = auth_hook();  // alive until the check ends
  if (!fn) {
    core::log("[auth-check] " + platform + ": no session check available — counted as signed in",
              "WARN");
    co_return std::nullopt;
  }
  co_return co_await fn(std::move(page), std::move(platform));
}

// "chatgpt" -> "Chatgpt": the first letter upper-cased, the others lower-cased.
std::string capitalised(const std::string& key) {
  std::string out = core::to_lower_ascii(key);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

Record map_or_empty(const Record& ckpt, const char* key) {
  if (ckpt.contains(key) && ckpt[key].is_object()) return ckpt[key];
  return Record::object();
}

// Puts the checkpoint's state back into the run state (a missing or empty one changes nothing).
void restore_from(const std::optional<Record>& ckpt) {
  if (!ckpt || !core::truthy(*ckpt)) return;
  if (!ckpt->is_object()) {
    core::log("[resume] pause checkpoint ignored: not an object", "WARN");
    return;
  }
  const Record& c = *ckpt;
  if (c.contains("phase") && c["phase"].is_number_integer()) _runtime.phase = c["phase"].get<int>();
  _runtime.sub_state = c.contains("sub_state") && c["sub_state"].is_string()
                           ? c["sub_state"].get<std::string>()
                           : "";
  _runtime.agent_chat_urls = map_or_empty(c, "agent_chat_urls");
  _runtime.agent_statuses = map_or_empty(c, "agent_statuses");
  _runtime.original_inputs = map_or_empty(c, "original_inputs");
}

bool is_done(const std::string& agent) {
  const Record& statuses = _runtime.agent_statuses;
  if (!statuses.contains(agent)) return true;  // no status counts as done
  const Record& s = statuses[agent];
  return s.is_string() && s.get<std::string>() == "done";
}

enum class Reopen { Restored, Expired };

// The card of an agent whose session ended while the browser was closed. Raised after
// "pipeline_resumed", which withdraws every open card: raised before it, the card would be
// gone the moment the user could see it.
void raise_expired_card(const std::string& agent) {
  const std::string who = capitalised(agent);
  fail_agent(agent, who + " session expired",
             {.details = who + " signed out. Sign back in using the open browser, then Retry — or "
                               "Skip it."});
}

// Steps 5.3 to 5.6 for one agent; ordinary failures are the caller's to log.
asio::awaitable<Reopen> reopen_agent(std::shared_ptr<RunBrowser> browser, std::string agent,
                                     Record url_value, std::shared_ptr<PageMap> result) {
  if (!url_value.is_string()) throw std::invalid_argument("the saved chat URL is not a text");
  const std::string url = url_value.get<std::string>();
  PagePtr page = co_await browser->new_tab(url);
  co_await core::wait_clock().sleep(3s);
  auto expired = co_await session_expiry(page, agent);
  if (expired) {
    core::log("[resume] " + *expired, "ERROR");
    // The card is raised once the resume is announced (`raise_expired_card`).
    co_return Reopen::Expired;  // the tab stays open on the sign-in page, unregistered
  }
  result->set(agent, page);
  _runtime.register_page(agent, page, url);
  core::log("[resume] " + agent + " restored at " + core::cut_chars(url, 80));
  co_return Reopen::Restored;
}

}  // namespace

void set_auth_check_hook(AuthCheckFn fn) { auth_hook() = std::move(fn); }
AuthCheckFn auth_check_hook() { return auth_hook(); }

asio::awaitable<bool> pause_and_close_browser(std::shared_ptr<RunBrowser> browser,
                                              std::filesystem::path queue_dir, int phase,
                                              Record extra_kwargs) {
  _runtime.phase = phase;
  save_pause_checkpoint(queue_dir, extra_kwargs);
  cloud::emit_event("pipeline_paused", Record(phase), {},
                    Record{{"snapshot", _runtime.snapshot()}});
  if (browser) {
    std::exception_ptr failure;
    try {
      if (browser->context_set()) {
        core::log("[pause] Closing browser for resource-efficient pause...");
        co_await browser->close();
      }
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await pass_cancellation(failure);
      core::log("[pause] Browser close error: " + exception_text(failure), "WARN");
    }
  }
  _runtime.active_pages.clear();
  co_await _controls.wait_if_paused();
  co_return _controls.is_stop();
}

asio::awaitable<PageMap> resume_browser_from_checkpoint(std::shared_ptr<RunBrowser> browser,
                                                        std::filesystem::path queue_dir) {
  restore_from(load_pause_checkpoint(queue_dir));
  core::log("[resume] Relaunching browser for phase " + std::to_string(_runtime.phase.load()) +
            " (" + (_runtime.sub_state.empty() ? std::string("idle") : _runtime.sub_state) + ")");
  if (!browser) throw std::invalid_argument("no browser to relaunch");
  co_await browser->start();

  auto result = std::make_shared<PageMap>();
  std::vector<std::string> expired;
  std::vector<std::pair<std::string, Record>> saved;
  if (_runtime.agent_chat_urls.is_object())
    for (const auto& [agent, url] : _runtime.agent_chat_urls.items())
      saved.emplace_back(agent, url);
  for (size_t i = 0; i < saved.size(); ++i) {
    const std::string agent = saved[i].first;
    if (is_done(agent)) continue;
    if (!core::truthy(saved[i].second)) continue;
    std::exception_ptr failure;
    try {
      if (co_await reopen_agent(browser, agent, saved[i].second, result) == Reopen::Expired)
        expired.push_back(agent);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await pass_cancellation(failure);
      core::log("[resume] " + agent + " reopen failed: " + exception_text(failure), "WARN");
    }
  }

  core::_last_progress = Record::object();
  Record restored = Record::array();
  for (const auto& [agent, page] : result->items()) restored.push_back(agent);
  cloud::emit_event("pipeline_resumed", Record(_runtime.phase.load()), {},
                    Record{{"restored", restored}});
  for (const auto& agent : expired) raise_expired_card(agent);
  clear_pause_checkpoint(queue_dir);
  co_return std::move(*result);
}

}  // namespace zv::control
