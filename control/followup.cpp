#include "control/followup.hpp"

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cdp/errors.hpp"
#include "cdp/page.hpp"
#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/task_failure.hpp"
#include "core/console.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"

namespace zv::control {

namespace {

using namespace std::chrono_literals;

VerifiedPasteFn& paste_hook() {
  static VerifiedPasteFn hook;
  return hook;
}

constexpr const char* kSendButtonSelectors[] = {
    R"(button[data-testid="send-button"])", R"(button[aria-label="Send prompt"])",
    R"(button[aria-label="Send"])", R"(button[aria-label="Send message"])",
    R"(button[aria-label="Submit"])"};

// The last resort: the first enabled button whose label speaks of sending or submitting.
constexpr const char* kSendButtonScript = R"JS(() => {
  for (const b of document.querySelectorAll('button')) {
    const label = (b.getAttribute('aria-label') || '').toLowerCase();
    if ((label.includes('send') || label.includes('submit')) && !b.disabled) {
      b.click();
      return true;
    }
  }
  return false;
})JS";

asio::awaitable<void> sleep_seconds(double s) {
  co_await core::wait_clock().sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s)));
}

cdp::FramePtr top_frame(const PagePtr& page) {
  if (!page || page->is_closed()) throw cdp::TargetClosedError();
  auto frame = page->main_frame();
  if (!frame) throw cdp::TargetClosedError("no main frame");
  return frame;
}

// Clicks the first enabled button of one selector; true when it clicked.
asio::awaitable<bool> click_if_enabled(PagePtr page, std::string selector) {
  auto button = co_await page->query_selector(std::move(selector));
  if (!button) co_return false;
  const bool enabled = co_await button->is_enabled();
  if (!enabled) co_return false;
  co_await button->click();
  co_return true;
}

asio::awaitable<bool> send_by_button(PagePtr page) {
  for (const char* selector : kSendButtonSelectors) {
    std::exception_ptr failure;
    bool clicked = false;
    try {
      clicked = co_await click_if_enabled(page, selector);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await pass_cancellation(failure);
      continue;
    }
    if (clicked) {
      co_await sleep_seconds(1.0);
      co_return true;
    }
  }
  std::exception_ptr failure;
  bool sent = false;
  try {
    Record r = co_await top_frame(page)->evaluate_isolated(kSendButtonScript);
    sent = core::truthy(r);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await pass_cancellation(failure);
    co_return false;
  }
  co_return sent;
}

std::string status_of(const std::string& key) {
  const Record& statuses = _runtime.agent_statuses;
  if (!statuses.is_object() || !statuses.contains(key)) return "generating";
  const Record& s = statuses[key];
  return s.is_string() ? s.get<std::string>() : core::plain_form(s);
}

// Text owed to agents whose paste failed after an earlier agent of the same pass got it,
// in the order it was owed.
class OwedTexts {
 public:
  const std::string* find(const std::string& key) const {
    for (const auto& [k, v] : items_)
      if (k == key) return &v;
    return nullptr;
  }
  void add(const std::string& key, const std::string& text) {
    for (auto& [k, v] : items_) {
      if (k == key) {
        v += "\n\n" + text;
        return;
      }
    }
    items_.emplace_back(key, text);
  }
  void erase(const std::string& key) {
    std::erase_if(items_, [&](const auto& e) { return e.first == key; });
  }
  // Forgets agents that are no longer live.
  void keep_only(const PageMap& live) {
    std::erase_if(items_, [&](const auto& e) { return !live.contains(e.first); });
  }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// What the dispatcher keeps between its passes.
struct DispatchState {
  OwedTexts owed;
  // Agent -> the status it had when its "finished before dispatch" line was written: the
  // line is written once per agent and status.
  std::map<std::string, std::string> warned;
  // Set when a pass gave the new text back because no agent could take it: what the buffer
  // and the agents looked like then. No new pass pops the text until that has changed.
  std::optional<std::string> stalled_on;
};

// The buffer and each live agent's status and stop indicator, as one comparable text.
asio::awaitable<std::string> dispatch_fingerprint() {
  Record f = Record::array({_controls.peek_extra_context()});
  const std::vector<PageMap::Entry> live = _runtime.active_pages.items();
  for (const auto& [key, page] : live) {
    const std::string status = status_of(key);
    bool indicator = false;
    if (status == "generating") indicator = co_await is_agent_generating(page, key);
    f.push_back(Record::array({key, status, indicator}));
  }
  co_return f.dump();
}

enum class StepResult { Sent, Passed, Failed };

// ChatGPT's chat of phase 1 once a choice to write the brief has come: what the user sends
// now is the brief they write (or context for phase 2), never a follow-up of that chat.
bool chat_left_for_brief(const std::string& key) {
  return key == "chatgpt" && _runtime.phase.load() == 1 && _controls.brief_line_drawn();
}

// One agent of a pass. `note` (when not 0) is the note of the text on its way into ChatGPT's
// chat of phase 1: it is marked landed on a send. Ordinary errors are the caller's to log; a
// cancellation passes.
asio::awaitable<StepResult> agent_step(std::string key, PagePtr page, std::string message, std::uint64_t note,
                                       std::shared_ptr<DispatchState> state) {
  const std::string status = status_of(key);
  if (status != "generating") co_return StepResult::Passed;
  const bool generating = co_await is_agent_generating(page, key);
  if (!generating) {
    auto warned = state->warned.find(key);
    if (warned == state->warned.end() || warned->second != status) {
      state->warned[key] = status;
      core::log("[dispatcher] " + key +
                    " finished before dispatch — skipping (will be handled on next pause/resume)",
                "WARN");
    }
    co_return StepResult::Passed;
  }
  if (chat_left_for_brief(key)) co_return StepResult::Passed;
  const bool sent = co_await paste_followup(page, message, key, "dispatcher-" + key);
  if (!sent) {
    core::log("[dispatcher] Failed to send follow-up to " + key, "WARN");
    co_return StepResult::Failed;
  }
  if (note) _controls.note_landed(note);
  cloud::emit_event("user_input_dispatched", Record(_runtime.phase.load()), key,
                    Record{{"chars", core::char_count(message)}});
  core::log("[dispatcher] Sent follow-up to " + key);
  co_return StepResult::Sent;
}

// Whether the pass's text goes into ChatGPT's chat of phase 1, which the brief stage reads: it
// is then noted as it leaves the buffer.
bool into_brief_chat(const std::vector<PageMap::Entry>& pass) {
  if (_runtime.phase.load() != 1) return false;
  for (const auto& [key, page] : pass)
    if (key == "chatgpt") return true;
  return false;
}

asio::awaitable<void> dispatch_pass(std::shared_ptr<DispatchState> state) {
  OwedTexts* owed = &state->owed;
  bool live_generating = false;
  for (const auto& [key, page] : _runtime.active_pages.items())
    if (status_of(key) == "generating" && !chat_left_for_brief(key)) live_generating = true;
  if (!live_generating) co_return;  // the text waits for a live agent, or for the next phase

  const std::vector<PageMap::Entry> pass = _runtime.active_pages.items();
  std::string fresh;
  // The text meant for ChatGPT's chat of phase 1 leaves the buffer as a note, in one step: the
  // brief stage, whenever it takes the notes, and the run folder count it once.
  std::uint64_t note = 0;
  if (!_controls.peek_extra_context().empty()) {
    if (into_brief_chat(pass))
      std::tie(fresh, note) = _controls.pop_into_note();
    else
      fresh = _controls.pop_extra_context();
  }
  if (fresh.empty() && owed->empty()) co_return;
  if (!fresh.empty()) {
    Record keys = Record::array();
    for (const auto& [key, page] : _runtime.active_pages.items()) keys.push_back(key);
    core::log("[dispatcher] Dispatching " + std::to_string(core::char_count(fresh)) + " chars to " +
              core::item_form(keys));
  }

  bool fresh_delivered = false;
  bool paste_failed = false;
  bool returned = false;  // the note's text went back to the buffer
  // The noted text did not go into the chat: back to the buffer unless the brief stage took it.
  enum class Back { none, returned, stage_took };
  auto not_into_chat = [&](const std::string& key) {
    if (!note || key != "chatgpt") return Back::none;
    if (_controls.note_back_to_buffer(std::exchange(note, 0))) {
      returned = true;
      return Back::returned;
    }
    core::log("[dispatcher] The brief stage has taken the text meant for " + key);
    fresh_delivered = true;
    return Back::stage_took;
  };
  for (size_t i = 0; i < pass.size(); ++i) {
    const std::string key = pass[i].first;
    std::string message;
    if (const std::string* due = owed->find(key)) message = *due;
    if (!fresh.empty()) message = message.empty() ? fresh : message + "\n\n" + fresh;
    if (message.empty()) continue;

    std::exception_ptr failure;
    StepResult result = StepResult::Passed;
    try {
      result = co_await agent_step(key, pass[i].second, message, key == "chatgpt" ? note : 0, state);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await pass_cancellation(failure);
      core::log("[dispatcher] Error dispatching to " + key + ": " + exception_text(failure), "WARN");
      owed->erase(key);
      not_into_chat(key);
      continue;
    }
    if (result == StepResult::Sent) {
      owed->erase(key);
      if (!fresh.empty()) fresh_delivered = true;
      if (key == "chatgpt") note = 0;
      continue;
    }
    if (result == StepResult::Passed) {
      owed->erase(key);  // no longer generating: nothing is held for it
      not_into_chat(key);
      continue;
    }
    if (not_into_chat(key) == Back::stage_took) co_return;
    // A failed paste ends the pass. The failed agent and the untried ones are still owed
    // the new text when someone already got it; otherwise it goes back to the buffer whole.
    if (!fresh.empty() && fresh_delivered) {
      for (size_t j = i; j < pass.size(); ++j) owed->add(pass[j].first, fresh);
      co_return;
    }
    paste_failed = true;
    break;
  }
  if (fresh.empty() || fresh_delivered) co_return;
  // Back in front of whatever arrived during the pass, so the texts keep their order.
  if (!returned) _controls.return_context(fresh);
  // No agent could take it (none failed, all passed it by): wait for a change before the
  // next attempt rather than popping it again every pass.
  if (!paste_failed) state->stalled_on = co_await dispatch_fingerprint();
}

}  // namespace

void set_verified_paste_hook(VerifiedPasteFn fn) { paste_hook() = std::move(fn); }
VerifiedPasteFn verified_paste_hook() { return paste_hook(); }

asio::awaitable<bool> verified_paste_brief(PagePtr page, std::string text, std::string platform,
                                           std::string label, int max_retries) {
  VerifiedPasteFn fn = paste_hook();  // alive until the paste ends, whatever replaces the hook
  if (!fn) co_return false;
  co_return co_await fn(std::move(page), std::move(text), std::move(platform), std::move(label),
                        max_retries);
}

std::string_view stop_indicator_selectors(std::string_view platform) {
  const std::string key = core::to_lower_ascii(platform);
  if (key == "chatgpt")
    return R"(button[data-testid="stop-button"], button[aria-label*="Stop"], [data-testid*="loading"])";
  if (key == "gemini")
    return R"(button[aria-label*="Stop"], [role="button"][aria-label*="stop" i], [jsname] [role="progressbar"], [data-is-streaming="true"], .loading-indicator, .streaming)";
  if (key == "claude") return R"(button[aria-label*="Stop"], [data-testid*="stop"])";
  return R"(button[aria-label*="Stop"])";
}

asio::awaitable<bool> is_agent_generating(PagePtr page, std::string platform) {
  std::exception_ptr failure;
  bool found = false;
  try {
    auto el =
        co_await top_frame(page)->query_selector(std::string(stop_indicator_selectors(platform)));
    found = el != nullptr;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await pass_cancellation(failure);
    co_return false;
  }
  co_return found;
}

asio::awaitable<bool> paste_followup(PagePtr page, std::string text, std::string platform,
                                     std::string label) {
  std::exception_ptr failure;
  try {
    if (!page) throw cdp::TargetClosedError("no page to paste into");
    std::exception_ptr key_failure;
    try {
      co_await page->keyboard().press("End");
    } catch (const std::exception&) {
      key_failure = std::current_exception();
    }
    if (key_failure) co_await pass_cancellation(key_failure);
    co_await sleep_seconds(0.3);
    const bool pasted = co_await verified_paste_brief(page, text, platform, label, 2);
    if (!pasted) co_return false;
    co_return co_await send_by_button(page);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  co_await pass_cancellation(failure);
  core::log("[paste_followup] " + label + ": " + exception_text(failure), "WARN");
  co_return false;
}

asio::awaitable<void> run_input_dispatcher(double poll_interval) {
  core::log("[dispatcher] Mid-run input dispatcher started");
  auto state = std::make_shared<DispatchState>();
  std::exception_ptr cancelled;
  try {
    for (;;) {
      co_await sleep_seconds(poll_interval);
      if (_controls.is_stop()) co_return;
      if (_controls.is_pause()) continue;
      state->owed.keep_only(_runtime.active_pages);
      if (_controls.peek_extra_context().empty() && state->owed.empty()) continue;
      if (_runtime.active_pages.empty()) continue;
      if (state->stalled_on) {
        const std::string now = co_await dispatch_fingerprint();
        if (now == *state->stalled_on && state->owed.empty()) continue;
        state->stalled_on.reset();
      }
      co_await dispatch_pass(state);
    }
  } catch (...) {
    if (!core::is_cancellation(std::current_exception())) throw;
    cancelled = std::current_exception();
  }
  core::log("[dispatcher] Cancelled");
  std::rethrow_exception(cancelled);
}

asio::awaitable<bool> _send_by_button(PagePtr page) { co_return co_await send_by_button(std::move(page)); }

}  // namespace zv::control
